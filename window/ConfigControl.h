// The main window's side of the module session and the presence monitor: it turns their
// results into the window's texts, panels, beeps, boxes and timers.
#pragma once

#include "control/ModuleSession.h"
#include "control/PresenceMonitor.h"
#include "window/ConfigView.h"
#include "window/Feedback.h"

#include <QLocale>
#include <QTimer>

namespace kvr {

// A Write that sent its frame, or tried to: what the window's record of writes keeps.
struct TWriteReport {
  QString port;  // the port the Write began on
  TPollReply module;
  TModuleParams params;  // the values written
  TWriteResult result;
  qint64 elapsedMs = 0;  // from the Write's start to its result
};

// Told of every Write that got as far as its frame, by button or by AutoWrite, as soon as its
// result is known and before the window shows it.
class IWriteObserver {
 public:
  virtual ~IWriteObserver() = default;
  virtual void WriteEnded(const TWriteReport& report) = 0;
};

// Everything runs on the window's thread. Every wait dispatches events, so a click, a change of
// port or the closing of the window may run inside an exchange; the session keeps each exchange
// on the port it started on and keeps polls off the line while a Read or Write runs.
class TConfigControl final : private IPresenceSchedule, private IPresenceEvents {
 public:
  // timer1 clears status panel 1, timer2 polls, timer3 runs the auto-write.
  TConfigControl(TModuleSession& session, IConfigView& view, IFeedback& feedback, QTimer& timer1,
                 QTimer& timer2, QTimer& timer3, const QLocale& locale);

  TOpenResult::Outcome OpenConfiguredPort(const QString& name);
  // Selects and opens the remembered port, or the first one.
  void ConnectAtStart(const QString& rememberedPort);
  void SetupBoxChange();
  // The port list changed: if the open port's device had vanished and is back, reopens it.
  void ReconnectIfBack();

  void Timer1Timer();
  void Timer2Timer();
  void Timer3Timer();
  void Button1Click();
  void Button2Click();

  void Write();
  // None by default; the observer must outlive the controller's last Write.
  void SetWriteObserver(IWriteObserver* observer) { m_writeObserver = observer; }
  void Read();
  // Reads the module and compares it with the controls, which it leaves as they are: a short
  // routine result on status panel 1 when every field matches, else a box listing each field
  // that differs as expected and found.
  void VerifyModule();
  void SetBusy(bool busy);

  // The main window is closing (after its settings were saved): the port is closed, no timer
  // starts again, and an exchange that is still waiting ends without further boxes or beeps.
  void Shutdown();

 private:
  // Timer2 runs the monitor's poll and Timer3 its auto-write delay.
  void StartPolling() override { Start(m_timer2); }
  void StopPolling() override { m_timer2.stop(); }
  void StartWriteDelay() override { Start(m_timer3); }
  void StopWriteDelay() override { m_timer3.stop(); }

  void Answered(const TPollReply& reply, bool detected) override;
  void Gone(bool wasPresent) override;
  bool AutoWriteWanted() override { return m_view.AutoWriteTicked(); }
  void WriteDue() override { Write(); }
  void PortAway(bool) override {}
  void PortBack(bool wasPresent) override;

  void Start(QTimer& timer);
  void ErrorBeep();
  void SuccessBeep();
  void Box(const char* text, const char* title, bool owned = true,
           const QString& detail = QString());
  void SetStatus(const char* text);
  std::optional<TModuleParams> ParamsToWrite();
  // Whether a port is open with a module present; else the error beep and the designed box.
  bool ModuleToRead();
  void ShowRxTranscript();

  TModuleSession& m_session;
  IConfigView& m_view;
  IFeedback& m_feedback;
  QTimer& m_timer1;
  QTimer& m_timer2;
  QTimer& m_timer3;
  QLocale m_locale;
  TPresenceMonitor m_monitor;
  bool m_shutDown = false;
  IWriteObserver* m_writeObserver = nullptr;
};

}  // namespace kvr
