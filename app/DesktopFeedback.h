#pragma once

#include "window/Feedback.h"

#include <QList>
#include <QPointer>
#include <QString>

class QMessageBox;
struct ca_context;

namespace kvr {

// Beeps are the desktop's event sounds, the bell where the sound library is missing, and
// nothing at all on a machine with neither a sound device nor a sound server; boxes are
// critical message boxes. The sound library is loaded at the first beep, not at start-up: it
// brings half a dozen codec libraries with it, and most sessions never beep.
class TDesktopFeedback : public IFeedback {
 public:
  // `soundDevices` is where the kernel's sound devices are (a test points it elsewhere).
  explicit TDesktopFeedback(QString soundDevices = QStringLiteral("/dev/snd"));
  ~TDesktopFeedback() override;

  void ErrorBeep() override;
  void SuccessBeep() override;
  void MessageBox(const QString& text, const QString& title, bool owned,
                  const QString& detail = {}) override;
  void DismissBoxes() override;

 private:
  void Play(const char* eventId);
  bool LoadSound();

  QString m_soundDevices;
  bool m_soundTried = false;
  bool m_silent = false;  // nothing can sound here
  ca_context* m_sound = nullptr;
  QList<QPointer<QMessageBox>> m_open;
};

}  // namespace kvr
