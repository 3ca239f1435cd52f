// The main window's side of the module session and the presence monitor: it turns their
// results into the window's texts, panels, beeps, boxes and timers.
#pragma once

#include "control/ModuleSession.h"
#include "control/PresenceMonitor.h"
#include "protocol/Frequency.h"
#include "window/ConfigView.h"
#include "window/Feedback.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QTimer>

#include <functional>
#include <optional>

namespace kvr {

// A Write that sent its frame, or tried to: what the window's record of writes keeps.
struct TWriteReport {
  QString port;  // the port the Write began on
  TPollReply module;
  TModuleParams params;  // the values written
  TWriteResult result;
  qint64 elapsedMs = 0;    // from the Write's start to its result
  bool automatic = false;  // AutoWrite's, not the button's
};

// Told of every Write that got as far as its frame, by button or by AutoWrite, as soon as its
// result is known and before the window shows it.
class IWriteObserver {
 public:
  virtual ~IWriteObserver() = default;
  virtual void WriteEnded(const TWriteReport& report) = 0;
  // The module that was present has been declared gone.
  virtual void ModuleGone() {}
};

// Everything runs on the window's thread. An exchange is steps on the session's timer, so the
// window's events run between its steps, never inside one; what a click, a change of port or the
// closing of the window means for the exchange under way is decided here.
class TConfigControl final : private IPresenceSchedule, private IPresenceEvents {
 public:
  // timer1 clears status panel 1, timer2 polls, timer3 runs the auto-write.
  TConfigControl(TModuleSession& session, IConfigView& view, IFeedback& feedback, QTimer& timer1,
                 QTimer& timer2, QTimer& timer3, const QLocale& locale);

  // Opens `name`; `then` follows once the port is open, or has failed to open, unless another
  // port was chosen (or the window closed) first. A port another program holds is tried again
  // until it lets go; `retry` is such a try, which says nothing while the port is still held.
  void OpenConfiguredPort(const QString& name, std::function<void(TOpenResult::Outcome)> then = {},
                          bool retry = false);
  // Selects and opens the remembered port, or the first one.
  void ConnectAtStart(const QString& rememberedPort);
  // The user picked another entry of the port list.
  void PortChosen();
  // The port list changed: if the open port's device had vanished and is back, reopens it.
  void ReconnectIfBack();
  // The chosen port was busy (another program holds it): tries it again, quietly, until its
  // holder lets go. PortRetryMs apart while the port is still wanted.
  void PortRetryDue();
  bool WaitingForPort() const { return m_portRetry.isActive(); }
  static constexpr int PortRetryMs = 1000;

  // The timers' ends.
  void StatusExpired();
  void PollDue();
  void AutoWriteDue();

  // What the user asks for. A Read or Write the user starts takes the place of a pending
  // auto-write.
  void WriteAsked();
  void ReadAsked();
  // Reads the module and compares it with the controls, which it leaves as they are: a short
  // routine result on status panel 1 when every field matches, else a box listing each field
  // that differs as expected and found.
  void VerifyAsked();

  // The designed operations, as the buttons and the auto-write run them.
  void Write();
  void Read();
  void SetBusy(bool busy);

  // None by default; the observer must outlive the controller's last Write.
  void SetWriteObserver(IWriteObserver* observer) { m_writeObserver = observer; }

  // The main window is closing (after its settings were saved): the exchange under way is
  // dropped, the port closed, the boxes closed, and no timer starts again.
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
  void WriteDue() override {
    m_autoWriteDue = true;
    Write();
  }
  void PortAway(bool) override {}
  void PortBack(bool wasPresent) override;

  // Whether a Read, Write or Verify may take the line now.
  bool TakeLine();
  void WriteEnded(const TWriteResult& write);
  void ReadEnded(const TReadResult& read);
  void VerifyEnded(const TReadResult& read, const TModuleParams& expected);
  // The last step of a Read or Verify, after any box: the buttons come back and the module
  // gets three more polls.
  void ReadFinished();

  void Start(QTimer& timer);
  void ErrorBeep() { m_feedback.ErrorBeep(); }
  void SuccessBeep() { m_feedback.SuccessBeep(); }
  // Shows a box; false when the window was closed while it was open, and nothing may follow.
  bool Box(const char* text, const char* title, bool owned = true,
           const QString& detail = QString());
  void SetStatus(const char* text);
  // The controls' parameters, as a Write sends them; nothing when the frequency text is not one
  // a Write takes, with the reason in `typed`.
  std::optional<TModuleParams> ControlParams(TFrequencyInput& typed) const;
  // The designed box for a frequency text a Write does not take; false as Box.
  bool FrequencyBox(const TFrequencyInput& typed);
  // Whether a port is open with a module present; else the error beep and the designed box.
  bool ModuleToRead();
  // The designed box for no open port, with why the chosen port did not open under it.
  void NoPortBox();
  // A reply or echo that never came: who else has the port open may have taken it.
  QString WithOtherReaders(const QString& why, const TExchangeResult& result) const;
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
  // Why the chosen port did not open, while it is not open; shown under "Couldn't find serial
  // port!!" and on hovering over status panel 0.
  QString m_portFailure;
  QTimer m_portRetry;

  // The Write under way: where it began, what it sends, and when it began.
  QString m_writePort;
  std::optional<TModuleParams> m_writeParams;
  TFrequencyInput m_writeFrequency;
  QElapsedTimer m_writeClock;
  bool m_writeAutomatic = false;  // AutoWrite's, not the button's
  bool m_autoWriteDue = false;    // the next Write is AutoWrite's
};

}  // namespace kvr
