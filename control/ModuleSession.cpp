/*
 * Runs one port's exchanges (open, pause, poll, read, write) as steps that return to the event
 * loop instead of blocking. Begin installs a stepper and runs its first step, Next has the one
 * step timer call it again after a wait, and End removes it and then calls the callback. One
 * stepper exists at a time, and all of them work on the same link and m_state. Close ends a
 * running exchange through its callback, while Abandon drops it without one.
 */
#include "control/ModuleSession.h"

#include "protocol/Timing.h"

#include <cstring>

namespace kvr {
namespace {

// Read and Write clear the start of the shared receive buffer before each exchange.
constexpr int RxClearBytes = 72;

}  // namespace

// Takes what is pending now, without waiting for more. Exactly RxLimit bytes are still stored; one
// more makes it a flood, which is purged and leaves `rx` untouched.
TCollected CollectReply(ISerialLink& link, std::uint8_t* rx) {
  if (!link.IsOpen()) return {};
  const int n = link.PendingCount();
  if (n > RxLimit) {
    link.PurgeReceive();
    return {TCollected::Outcome::Flooded, 0};
  }
  const int got = link.Receive(rx, n);
  // With n at most RxLimit, the terminating zero needs a buffer of at least RxLimit + 1 bytes.
  rx[n] = 0;
  return {TCollected::Outcome::Stored, got};
}

// An exchange's steps. Each step does what is due now and either asks for the next one after
// its wait (Next) or ends the exchange (End) as the last thing it does.
class TModuleSession::TStepper {
 public:
  explicit TStepper(TModuleSession& session, TExchange kind) : s(session), m_kind(kind) {}
  virtual ~TStepper() = default;
  TStepper(const TStepper&) = delete;
  TStepper& operator=(const TStepper&) = delete;

  TExchange Kind() const { return m_kind; }
  // The first step, or the one after the last wait.
  virtual void Step() = 0;
  // The port was closed under the exchange: it ends now, through its callback.
  virtual void PortClosed() = 0;

 protected:
  TModuleSession& s;
  // The phase the next Step runs. Each switch increments it before the case body runs, so a body
  // may overwrite it to jump elsewhere.
  int m_phase = 0;

 private:
  const TExchange m_kind;
};

// Waits, opens the device, waits again, then marks the module absent. The middle phase sets no
// timer: DeviceOpened carries the exchange on.
class TModuleSession::TOpenSteps final : public TStepper {
 public:
  TOpenSteps(TModuleSession& session, QString name, std::function<void(const TOpenResult&)> done)
      : TStepper(session, TExchange::Open), m_name(std::move(name)), m_done(std::move(done)) {}

  void Step() override {
    switch (m_phase++) {
      case 0:
        // A USB adapter may still be settling from the close that came before.
        return s.Next(timing::BeforeOpenMs);
      case 1:
        // Stored before the attempt, so Reconnect can retry a port whose open failed.
        s.m_portName = m_name;
        s.m_awaitingDevice = false;
        // With inline work a failed open ends the exchange inside this call and destroys this
        // stepper, so no member may be touched after it.
        s.OpenDevice(m_name);
        return;
      default:
        s.StartAbsent();
        m_result.outcome = TOpenResult::Outcome::Opened;
        return Finish();
    }
  }
  // The device's open returned (on whichever thread it ran).
  void DeviceOpened(const TDeviceOpen& open) {
    m_result.error = open.error;
    if (!open.opened) {
      m_result.outcome = TOpenResult::Outcome::OpenFailed;
      return Finish();
    }
    if (!open.lineSet) {
      // The link is still open at this point; Reconnect closes it when it gets this outcome.
      m_result.outcome = TOpenResult::Outcome::LineFailed;
      return Finish();
    }
    s.Next(timing::AfterLineSetMs);
  }
  void PortClosed() override {
    m_result.outcome = TOpenResult::Outcome::Superseded;
    Finish();
  }

 private:
  void Finish() {
    s.End([this] { m_done(m_result); });
  }

  const QString m_name;
  const std::function<void(const TOpenResult&)> m_done;
  TOpenResult m_result;
};

class TModuleSession::TPauseSteps final : public TStepper {
 public:
  TPauseSteps(TModuleSession& session, int ms, std::function<void()> done)
      : TStepper(session, TExchange::Pause), m_ms(ms), m_done(std::move(done)) {}

  void Step() override {
    if (m_phase++ == 0) return s.Next(m_ms);
    s.End(m_done);
  }
  // A close cuts the wait short. The callback takes no result, so it can't tell this from a full
  // pause.
  void PortClosed() override { s.End(m_done); }

 private:
  const int m_ms;
  const std::function<void()> m_done;
};

// Sends the query in the first phase and judges what has arrived in the second, collecting into
// its own buffer so that rxBuffer keeps the last Read or Write.
class TModuleSession::TPollSteps final : public TStepper {
 public:
  TPollSteps(TModuleSession& session, std::function<void(const TPollResult&)> done)
      : TStepper(session, TExchange::Poll), m_done(std::move(done)) {}

  void Step() override {
    switch (m_phase++) {
      case 0:
        // The zero wait lets Poll return before the callback runs.
        if (!s.IsOpen()) return s.Next(0);  // Skipped, from a step of its own
        // Taken before Judge can change the state, so the callback can tell a new detection from a
        // module that was already there.
        m_result.wasPresent = s.Present();
        // Marks the poll as no longer Skipped, which the second phase and PortClosed both test.
        m_result.outcome = TPollResult::Outcome::Missed;
        {
          TExchangeResult sent;
          if (s.SendFresh(QueryFrame.data(), QueryFrameSize, sent))
            return s.Next(timing::PollReplyMs);
        }
        // The frame went nowhere: unanswered, at once.
        m_result.collected.outcome = TCollected::Outcome::SendFailed;
        return Judge();
      default:
        if (m_result.outcome == TPollResult::Outcome::Skipped) return Finish();
        m_result.collected = CollectReply(s.m_link, m_result.rx.data());
        if (m_result.collected.outcome == TCollected::Outcome::Flooded) {
          // Something is on the line: neither an answer nor a miss.
          m_result.outcome = TPollResult::Outcome::Flooded;
          return Finish();
        }
        return Judge();
    }
  }
  // What another port holds is no answer to a query sent on this one: unanswered.
  void PortClosed() override {
    if (m_result.outcome == TPollResult::Outcome::Skipped) return Finish();
    Judge();
  }

 private:
  void Judge() {
    // Asked only for judged polls; a skipped or flooded one finishes without it.
    m_result.portGone = s.m_link.DeviceLost();
    s.Judge(m_result);
    Finish();
  }
  void Finish() {
    s.End([this] { m_done(m_result); });
  }

  const std::function<void(const TPollResult&)> m_done;
  TPollResult m_result;
};

// Lets the line settle, purges and clears, settles again, then sends the query and decodes the
// reply from the shared rxBuffer.
class TModuleSession::TReadSteps final : public TStepper {
 public:
  TReadSteps(TModuleSession& session, std::function<void(const TReadResult&)> done)
      : TStepper(session, TExchange::Read), m_done(std::move(done)) {}

  void Step() override {
    std::uint8_t* rx = s.m_state.rxBuffer.data();
    switch (m_phase++) {
      case 0:
        if (!s.IsOpen()) {
          // Set after the switch has already incremented the phase, so the next Step goes straight
          // to the default case.
          m_phase = NoPort;  // ends from a step of its own
          return s.Next(0);
        }
        return s.Next(timing::ReadSettleMs);
      case 1:
        s.m_link.PurgeAll();
        // Keeps bytes of an earlier exchange from being decoded as this reply when little or
        // nothing arrives.
        std::memset(rx, 0, RxClearBytes);
        return s.Next(timing::ReadSettleMs);
      case 2:
        // SendFresh sets the outcome only on failure. After a good send, Collect replaces this
        // value.
        m_result.outcome = TExchangeResult::Outcome::Stored;
        if (s.SendFresh(QueryFrame.data(), QueryFrameSize, m_result))
          return s.Next(timing::ReadReplyMs);
        // A failed send leaves the buffer as it was cleared, which decodes as rejected.
        m_result.decoded = DecodeReply(rx);
        return Finish();
      case 3:
        s.Collect(m_result, rx);
        // So does a flood.
        m_result.decoded = DecodeReply(rx);
        return Finish();
      default:
        return Finish();
    }
  }
  void PortClosed() override {
    m_result.outcome = TExchangeResult::Outcome::PortChanged;
    m_result.decoded = {};
    Finish();
  }

 private:
  void Finish() {
    s.End([this] { m_done(m_result); });
  }

  // Any number without a case of its own would do; phases 0 to 3 are taken.
  static constexpr int NoPort = 9;
  const std::function<void(const TReadResult&)> m_done;
  TReadResult m_result;
};

// Settles, sends the frame, then compares the module's echo with it. A Write is confirmed only by
// a matching echo, not by the send having worked.
class TModuleSession::TWriteSteps final : public TStepper {
 public:
  TWriteSteps(TModuleSession& session, TWriteHooks hooks,
              std::function<void(const TWriteResult&)> done)
      : TStepper(session, TExchange::Write), m_hooks(std::move(hooks)), m_done(std::move(done)) {}

  void Step() override {
    switch (m_phase++) {
      case 0:
        // An auto-write's or a poll's echo drains before the purge.
        return s.Next(timing::WriteSettleMs);
      case 1:
        return Send();
      default:
        s.Collect(m_result, s.m_state.rxBuffer.data());
        m_result.confirmed = m_result.stored() &&
                             WriteEchoMatches(s.m_state.txBuffer.data(), s.m_state.rxBuffer.data());
        if (m_result.received() && !m_result.confirmed)
          m_result.differences =
              EchoDifferences(s.m_state.txBuffer.data(), s.m_state.rxBuffer.data());
        // Set before the callback runs, so a callback that looks at the state already sees the
        // module as written.
        if (m_result.confirmed) s.m_state.WrittenSinceDetect = true;
        return Finish();
    }
  }
  void PortClosed() override {
    m_result.outcome = TExchangeResult::Outcome::PortChanged;
    m_result.confirmed = false;
    Finish();
  }

 private:
  void Send() {
    ISerialLink& link = s.m_link;
    if (link.IsOpen()) link.PurgeAll();
    // Asked for after the settle wait, so the frame carries the values as they are now and not as
    // they were when Write was called. No hook, or a hook that returns nothing, abandons the
    // Write.
    const std::optional<TModuleParams> params = m_hooks.params ? m_hooks.params() : std::nullopt;
    if (!params) {
      m_result.outcome = TExchangeResult::Outcome::Abandoned;
      return Finish();
    }
    // Built before the port check, so txBuffer holds this frame even if it is never sent.
    BuildWriteFrame(*params, s.m_state.txBuffer.data());
    // In the window's wide view a Write goes ahead without an open port: it fails here.
    if (!link.IsOpen()) return Finish();
    // Without this, the echo of an earlier Write with the same parameters could confirm this one.
    std::memset(s.m_state.rxBuffer.data(), 0, RxClearBytes);
    if (!s.SendFresh(s.m_state.txBuffer.data(), WriteFrameSize, m_result)) return Finish();
    // Reached only once the link has taken the frame, and before the wait for its echo.
    if (m_hooks.frameSent) m_hooks.frameSent(s.m_state.txBuffer);
    s.Next(timing::WriteReplyMs);
  }
  void Finish() {
    s.End([this] { m_done(m_result); });
  }

  const TWriteHooks m_hooks;
  const std::function<void(const TWriteResult&)> m_done;
  TWriteResult m_result;
};

TModuleSession::TModuleSession(ISerialLink& link, IStepTimer& timer, IBlockingWork& work)
    : m_link(link), m_timer(timer), m_work(work) {}

// The timer belongs to the caller and may outlive the session, while its pending call holds
// `this`.
TModuleSession::~TModuleSession() { m_timer.Cancel(); }

// A device open on another thread still counts as Open after Close has ended its stepper, because
// the link is in use until that open returns.
TModuleSession::TExchange TModuleSession::Running() const {
  if (m_steps) return m_steps->Kind();
  return m_opening ? TExchange::Open : TExchange::None;
}

// The first step runs inside this call and may already end the exchange, as when a poll's frame is
// not taken, so a callback can run before Begin returns.
void TModuleSession::Begin(std::unique_ptr<TStepper> steps) {
  Q_ASSERT(!Busy());
  m_steps = std::move(steps);
  m_steps->Step();
}

void TModuleSession::Next(int ms) {
  m_timer.CallAfter(ms, [this] {
    if (m_steps) m_steps->Step();
  });
}

// Cancelling first keeps a wait cut short by Close from stepping a later exchange. m_steps is
// empty by the time `done` runs, so the callback may start the next exchange.
void TModuleSession::End(const std::function<void()>& done) {
  m_timer.Cancel();
  // The stepper lives until its callback has returned: `done` may be its own member.
  const std::unique_ptr<TStepper> ended = std::move(m_steps);
  done();
}

// The first function may run on another thread and uses the link there; m_opening tells Close to
// leave the link alone until the second one has run.
void TModuleSession::OpenDevice(const QString& name) {
  m_opening = true;
  // The name is captured by value because Close can destroy the stepper that owns it while the
  // open is still running.
  m_work.Run(
      [this, name] {
        m_deviceOpen.opened = m_link.Open(name);
        m_deviceOpen.lineSet = m_deviceOpen.opened && m_link.SetLine9600_8N1();
        m_deviceOpen.error = m_link.LastError();
      },
      [this] {
        m_opening = false;
        // Close came during the open and has already ended the stepper, so there is nobody to
        // report to. The flag is reset for the next open.
        if (std::exchange(m_closeWhenOpened, false)) {
          m_link.Close();
          return;
        }
        // After Abandon no stepper waits for this result and it is dropped. The cast holds because
        // only TOpenSteps has the kind Open.
        if (m_steps && m_steps->Kind() == TExchange::Open)
          static_cast<TOpenSteps&>(*m_steps).DeviceOpened(m_deviceOpen);
      });
}

void TModuleSession::Open(const QString& name, std::function<void(const TOpenResult&)> done) {
  Begin(std::make_unique<TOpenSteps>(*this, name, std::move(done)));
}

void TModuleSession::Pause(int ms, std::function<void()> done) {
  Begin(std::make_unique<TPauseSteps>(*this, ms, std::move(done)));
}

void TModuleSession::Poll(std::function<void(const TPollResult&)> done) {
  Begin(std::make_unique<TPollSteps>(*this, std::move(done)));
}

void TModuleSession::Read(std::function<void(const TReadResult&)> done) {
  Begin(std::make_unique<TReadSteps>(*this, std::move(done)));
}

void TModuleSession::Write(TWriteHooks hooks, std::function<void(const TWriteResult&)> done) {
  Begin(std::make_unique<TWriteSteps>(*this, std::move(hooks), std::move(done)));
}

void TModuleSession::Write(const TModuleParams& params,
                           std::function<void(const TWriteResult&)> done) {
  // The parameters are copied into the hook, which runs only after the settle wait, when the
  // caller's object may be gone.
  Write(TWriteHooks{[params] { return std::optional<TModuleParams>(params); }, {}},
        std::move(done));
}

// Drops the exchange without calling its callback and leaves the link as it is.
void TModuleSession::Abandon() {
  m_timer.Cancel();
  m_steps.reset();
}

void TModuleSession::Close() {
  m_awaitingDevice = false;
  // A device still opening on another thread is closed once its open returns.
  if (m_opening)
    m_closeWhenOpened = true;
  else
    m_link.Close();
  // Comes last, so the callback finds the port closed, or marked to be closed, and may start
  // something new.
  if (m_steps) m_steps->PortClosed();
}

// Reopens m_portName, which is set once an Open gets past its first wait, so one must have got
// that far before.
void TModuleSession::Reconnect(std::function<void(bool back)> done) {
  // Whatever is on the line now is a new appearance, even if it is the module that was there.
  ForgetModule();
  Open(m_portName, [this, done = std::move(done)](const TOpenResult& reopened) {
    if (reopened.opened()) return done(true);
    // Superseded means Close was called meanwhile. It cleared m_awaitingDevice, and setting it
    // again would undo that.
    if (reopened.outcome != TOpenResult::Outcome::Superseded) {
      if (reopened.outcome == TOpenResult::Outcome::LineFailed) m_link.Close();
      m_awaitingDevice = true;
    }
    done(false);
  });
}

void TModuleSession::RestartMissCountdown() { m_state.MissCountdown = timing::MissesBeforeLoss; }

void TModuleSession::StartAbsent() {
  m_link.DropRtsDtr();
  m_state.deviceState = DeviceAbsent;
}

// Discards what arrived before the frame, so that it is not taken for the reply. `result` is
// written only on failure; after a success the caller's outcome stands.
bool TModuleSession::SendFresh(const std::uint8_t* frame, int n, TExchangeResult& result) {
  m_link.PurgeReceive();
  if (m_link.Send(frame, n)) return true;
  result.outcome = TExchangeResult::Outcome::SendFailed;
  result.error = m_link.LastError();
  return false;
}

// Sets the count only for stored bytes. The reply is classified in every case, so `rx` must have
// been cleared beforehand for a flood or closed port to read as silence.
void TModuleSession::Collect(TExchangeResult& result, std::uint8_t* rx) {
  const TCollected collected = CollectReply(m_link, rx);
  switch (collected.outcome) {
    case TCollected::Outcome::Stored:
      result.outcome = TExchangeResult::Outcome::Stored;
      result.count = collected.count;
      break;
    case TCollected::Outcome::Flooded:
      result.outcome = TExchangeResult::Outcome::Flooded;
      break;
    // CollectReply doesn't return SendFailed; it shares this case so that the switch covers the
    // whole enum.
    case TCollected::Outcome::NoPort:
    case TCollected::Outcome::SendFailed:
      result.outcome = TExchangeResult::Outcome::NoPort;
      break;
  }
  result.reply = ClassifyPollReply(rx);
}

// Turns the collected bytes into an outcome and updates the presence state. An answer from either
// family restarts the countdown, while OtherDollar leaves state and countdown alone.
void TModuleSession::Judge(TPollResult& result) {
  result.reply = ClassifyPollReply(result.rx.data());
  switch (result.reply.kind) {
    case TPollReply::Kind::HB71xx:
    case TPollReply::Kind::HB35xx:
      m_state.module = result.reply;
      m_state.deviceState = DevicePresent;
      RestartMissCountdown();
      result.outcome = TPollResult::Outcome::Answered;
      break;
    case TPollReply::Kind::OtherDollar:
      result.outcome = TPollResult::Outcome::Ignored;
      break;
    case TPollReply::Kind::NoAnswer:
      result.outcome = TPollResult::Outcome::Missed;
      // After an answer the countdown is 3: two silent polls bring it to 2 and 1 and stay Missed,
      // and the third reaches 0 and reports Lost. An answer in between starts again from 3.
      if (--m_state.MissCountdown == 0) {
        m_state.deviceState = DeviceAbsent;
        // Lets auto-write serve the next module that appears.
        m_state.WrittenSinceDetect = false;
        result.outcome = TPollResult::Outcome::Lost;
      }
      break;
  }
}

}  // namespace kvr
