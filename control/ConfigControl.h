// The logic of the main window: the port, the presence poll, Write and Read.
#pragma once

#include "control/ConfigState.h"
#include "control/ConfigView.h"
#include "control/Feedback.h"

#include <QLocale>
#include <QTimer>

namespace kvr {

struct TPollReply;

// Everything runs on the window's thread. Every wait dispatches events, so any handler may run
// inside another's exchange; Write and Read keep the buttons disabled and the poll stopped for
// their whole duration, and each step after a wait looks again at what may have changed.
class TConfigControl {
 public:
  // timer1 clears status panel 1, timer2 polls, timer3 runs the auto-write.
  TConfigControl(TConfigState& state, IConfigView& view, IFeedback& feedback, QTimer& timer1,
                 QTimer& timer2, QTimer& timer3, const QLocale& locale);

  bool OpenConfiguredPort(const QString& name);
  void ConnectAtStart();
  void SetupBoxChange();

  void Timer1Timer();
  void Timer2Timer();
  void Timer3Timer();
  void Button1Click();
  void Button2Click();

  void Write();
  void Read();
  void SetBusy(bool busy);

  // The main window is closing (after its settings were saved): the port is closed, no timer
  // starts again, and an exchange that is still waiting ends without further boxes or beeps.
  void Shutdown();

 private:
  void Start(QTimer& timer);
  void ErrorBeep();
  void SuccessBeep();
  void Box(const char* text, const char* title, bool owned = true);
  void SetStatus(const char* text);
  void AutoWriteCheck();
  void ApplyPollReply(const TPollReply& reply);

  TConfigState& S;
  IConfigView& m_view;
  IFeedback& m_feedback;
  QTimer& m_timer1;
  QTimer& m_timer2;
  QTimer& m_timer3;
  QLocale m_locale;
  // Changes whenever the port is closed or opened, so a poll that waited across such a change
  // does not read the new port's bytes as its answer.
  unsigned m_portGeneration = 0;
  bool m_shutDown = false;
};

}  // namespace kvr
