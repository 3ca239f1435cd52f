#pragma once

#include "window/Feedback.h"

#include <QList>
#include <QPointer>

class QMessageBox;
struct ca_context;

namespace kvr {

// Beeps are the desktop's event sounds, the bell where there is no sound system; boxes are
// critical message boxes. The sound library is loaded at the first beep, not at start-up: it
// brings half a dozen codec libraries with it, and most sessions never beep.
class TDesktopFeedback : public IFeedback {
 public:
  TDesktopFeedback();
  ~TDesktopFeedback() override;

  void ErrorBeep() override;
  void SuccessBeep() override;
  void MessageBox(const QString& text, const QString& title, bool owned,
                  const QString& detail = {}) override;
  void DismissBoxes() override;

 private:
  void Play(const char* eventId);
  bool LoadSound();

  bool m_soundTried = false;
  ca_context* m_sound = nullptr;
  QList<QPointer<QMessageBox>> m_open;
};

}  // namespace kvr
