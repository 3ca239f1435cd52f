// When to talk to the module: the presence poll, the module's three polls of grace, the one
// write each appearance of a module gets, and what a vanished device means. The window and
// kvrctl's production line drive the same monitor, each with a clock of its own, so the two
// cannot drift apart on when they poll, when they write and when a module counts as new.
//
// The monitor has no user interface and no clock. It asks its driver to start and stop two
// timers and reports plain events; the exchanges themselves are the module session's.
#pragma once

#include "control/ModuleSession.h"
#include "control/StepTimer.h"

#include <memory>

namespace kvr {

namespace timing {

inline constexpr int PollIntervalMs = 200;   // five presence polls a second
inline constexpr int AutoWriteDelayMs = 50;  // from the poll that found a module to its write

}  // namespace timing

// The two timers the monitor runs on. Starting a timer that already runs leaves it on its
// current interval; only a start from the stopped state begins a new one.
class IPresenceSchedule {
 public:
  virtual ~IPresenceSchedule() = default;
  // PollDue every PollIntervalMs until stopped.
  virtual void StartPolling() = 0;
  virtual void StopPolling() = 0;
  // WriteDelayOver once, AutoWriteDelayMs from the start.
  virtual void StartWriteDelay() = 0;
  virtual void StopWriteDelay() = 0;
};

// What the monitor tells its driver. Called on the driver's thread, from inside the monitor's
// calls.
class IPresenceEvents {
 public:
  virtual ~IPresenceEvents() = default;
  // A poll was answered; `detected` when the module was absent until this answer.
  virtual void Answered(const TPollReply& reply, bool detected) = 0;
  // The countdown ran out: the module is gone. `wasPresent` is false when the loss step comes
  // round again with nobody there (every 256 silent polls).
  virtual void Gone(bool wasPresent) = 0;
  // Whether this appearance of a module, found and not yet written, is to be written now.
  virtual bool AutoWriteWanted() = 0;
  // The delay after the detection has run out: the driver writes now.
  virtual void WriteDue() = 0;
  // The port's device vanished (ForgetAtOnce only); `wasPresent` as for Gone.
  virtual void PortAway(bool wasPresent) = 0;
  // The port was reopened after its device came back; `wasPresent` says whether a module was
  // present when it went.
  virtual void PortBack(bool wasPresent) = 0;
};

class TPresenceMonitor {
 public:
  // What a vanished device means until it is back. Either way a reopened port carries a new
  // appearance: whatever module is on it then is detected and written afresh.
  enum class TAwayRule {
    // The polls go on unanswered and the module is declared gone by its countdown, as a module
    // that fell silent would be: the window shows it the same way.
    CountDown,
    // The module is forgotten at once and no poll runs until the device is back. An unattended
    // line must not take a module found on the reopened port for the one already written.
    ForgetAtOnce,
  };

  TPresenceMonitor(TModuleSession& session, IPresenceSchedule& schedule, IPresenceEvents& events,
                   TAwayRule awayRule);

  // The port was opened (or left open with the line it had): the poll starts.
  void PortOpened() { m_schedule.StartPolling(); }
  // No port is open: nothing to poll.
  void PortClosed() { m_schedule.StopPolling(); }

  // The poll's timer ran out: checks on the device and polls once. A tick that finds the line
  // taken by another exchange has nothing to do.
  void PollDue();
  // The auto-write's delay ran out.
  void WriteDelayOver();
  // A Read or Write the user started takes the place of a pending auto-write, which would only
  // find the line taken.
  void CancelPendingWrite() { m_schedule.StopWriteDelay(); }

  // If the port's device had vanished and a device of its name is there again, reopens it (the
  // line must be free). True when a reopening began.
  bool ReconnectIfBack();

  // The driver's Read or Write has reached its last step (its boxes and beeps included): the
  // module gets three more polls before it can be declared gone, the exchange having stood in
  // for them. A Write given up before anything was sent never gets here.
  void ExchangeFinished() { m_session.RestartMissCountdown(); }

  // The polls stop while an exchange runs; resuming starts a fresh interval unless the poll
  // already runs again.
  void HoldPolls() { m_schedule.StopPolling(); }
  void ResumePolls() { m_schedule.StartPolling(); }

 private:
  void Poll();
  // Reopens the port whose device is back; with `thenPoll` the poll that found it runs on the
  // reopened port.
  void Reconnect(bool thenPoll);

  TModuleSession& m_session;
  IPresenceSchedule& m_schedule;
  IPresenceEvents& m_events;
  const TAwayRule m_awayRule;
  bool m_away = false;
};

// The monitor's two timers on a driver's clock: for kvrctl's ports, whose timers all share one
// deadline queue, and for tests on a virtual clock.
class TTimerSchedule final : public IPresenceSchedule {
 public:
  TTimerSchedule(std::unique_ptr<IStepTimer> poll, std::unique_ptr<IStepTimer> write)
      : m_poll(std::move(poll)), m_write(std::move(write)) {}
  // The monitor the timers call; set once, before the first start.
  void Serve(TPresenceMonitor& monitor) { m_monitor = &monitor; }

  void StartPolling() override {
    if (!m_poll->Pending() && !m_stopped) ArmPoll(timing::PollIntervalMs);
  }
  void StopPolling() override { m_poll->Cancel(); }
  void StartWriteDelay() override;
  void StopWriteDelay() override { m_write->Cancel(); }

  // The next poll is due at once: a port just opened is looked at right away.
  void PollNow() {
    if (!m_stopped) ArmPoll(0);
  }
  bool Polling() const { return m_poll->Pending(); }
  bool WritePending() const { return m_write->Pending(); }
  // Both timers stop for good: the port's run is ending.
  void StopAll() {
    m_stopped = true;
    m_poll->Cancel();
    m_write->Cancel();
  }

 private:
  // A due poll's next interval counts from when it came, as a timer that fired late goes on.
  void ArmPoll(int ms);

  std::unique_ptr<IStepTimer> m_poll;
  std::unique_ptr<IStepTimer> m_write;
  TPresenceMonitor* m_monitor = nullptr;
  bool m_stopped = false;
};

}  // namespace kvr
