#include "control/PresenceMonitor.h"

namespace kvr {

TPresenceMonitor::TPresenceMonitor(TModuleSession& session, IPresenceSchedule& schedule,
                                   IPresenceEvents& events, TAwayRule awayRule)
    : m_session(session), m_schedule(schedule), m_events(events), m_awayRule(awayRule) {}

bool TPresenceMonitor::ReconnectIfBack() {
  if (m_session.Busy() || !m_session.DeviceBack()) return false;
  Reconnect(false);
  return true;
}

void TPresenceMonitor::Reconnect(bool thenPoll) {
  const bool wasPresent = m_session.Present();
  m_session.Reconnect([this, wasPresent, thenPoll](bool back) {
    if (!back) return;
    m_away = false;
    m_events.PortBack(wasPresent);
    m_schedule.StartPolling();
    if (thenPoll) Poll();
  });
}

void TPresenceMonitor::PollDue() {
  if (m_session.Busy()) return;
  if (m_session.DeviceLost()) {
    if (m_awayRule == TAwayRule::ForgetAtOnce && !m_away) {
      m_away = true;
      const bool wasPresent = m_session.Present();
      m_session.ForgetModule();
      m_events.PortAway(wasPresent);
    }
    // Reopened by the name it was given, so an adapter plugged in again, or a new virtual module
    // under the same name, carries on; where no device events come (no udev) this is what
    // notices it. The poll that found it then runs on the reopened port.
    if (m_session.DeviceBack()) return Reconnect(true);
    // Under CountDown the poll runs while the device is away: it goes unanswered.
    if (m_awayRule == TAwayRule::ForgetAtOnce) return;
  }
  Poll();
}

void TPresenceMonitor::Poll() {
  m_session.Poll([this](const TPollResult& poll) {
    switch (poll.outcome) {
      case TPollResult::Outcome::Answered:
        m_events.Answered(poll.reply, !poll.wasPresent);
        // Once per appearance: a write that succeeded holds until the module is lost, and one
        // that failed is tried again on the next answer.
        if (m_session.AutoWriteDue() && m_events.AutoWriteWanted()) m_schedule.StartWriteDelay();
        break;
      case TPollResult::Outcome::Lost:
        m_events.Gone(poll.wasPresent);
        break;
      case TPollResult::Outcome::Skipped:
      case TPollResult::Outcome::Ignored:
      case TPollResult::Outcome::Missed:
      case TPollResult::Outcome::Flooded:
        break;  // nothing changes yet
    }
  });
}

void TPresenceMonitor::WriteDelayOver() {
  m_schedule.StopWriteDelay();
  m_events.WriteDue();
}

void TTimerSchedule::StartWriteDelay() {
  if (m_write->Pending() || m_stopped) return;
  m_write->CallAfter(timing::AutoWriteDelayMs, [this] { m_monitor->WriteDelayOver(); });
}

void TTimerSchedule::ArmPoll(int ms) {
  m_poll->CallAfter(ms, [this] {
    ArmPoll(timing::PollIntervalMs);
    m_monitor->PollDue();
  });
}

}  // namespace kvr
