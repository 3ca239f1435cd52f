/*
 * Fills each part of the options that the caller left empty with the real one, while a part passed
 * in is used as it is and stays the caller's.
 */
#include "app/AppShell.h"
#include "app/DesktopFeedback.h"
#include "app/Unit1.h"
#include "serial/PortDiscovery.h"
#include "serial/SerialLink.h"
#include "settings/SettingsStore.h"

using namespace kvr;

void TForm1::FillInRealParts() {
  if (!m_options.feedback) {
    m_ownFeedback = std::make_unique<TDesktopFeedback>();
    m_options.feedback = m_ownFeedback.get();
  }
  if (m_options.settingsPath.isEmpty()) m_options.settingsPath = SettingsFilePath();
  if (!m_options.enumeratePorts) m_options.enumeratePorts = EnumerateSerialPorts;
  if (!m_options.link) {
    m_ownLink = std::make_unique<TSerialLink>();
    m_options.link = m_ownLink.get();
  }
  // The timer comes from the step clock, so the clock is made first and kept in a member beside
  // it.
  if (!m_options.stepTimer) {
    m_stepClock = std::make_unique<TStepClock>();
    m_ownStepTimer = m_stepClock->NewTimer();
    m_options.stepTimer = m_ownStepTimer.get();
  }
}
