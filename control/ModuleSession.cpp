#include "control/ModuleSession.h"

#include "protocol/Timing.h"

#include <QScopeGuard>

#include <cstring>

namespace kvr {
namespace {

// Read and Write clear the start of the shared receive buffer before each exchange.
constexpr int RxClearBytes = 72;

}  // namespace

// A Read or Write under way: polls stay off the line, and a poll it runs inside learns that its
// answer was taken.
class TModuleSession::TOperation {
 public:
  explicit TOperation(TModuleSession& session)
      : m_generation(session.m_generation), m_session(session) {
    m_session.m_operation = true;
    ++m_session.m_lineUse;
  }
  ~TOperation() { m_session.m_operation = false; }
  TOperation(const TOperation&) = delete;
  TOperation& operator=(const TOperation&) = delete;

  // Whether the wait that just ended left the operation without its port; says so in `result`.
  bool PortChanged(TExchangeResult& result) const {
    if (m_generation == m_session.m_generation) return false;
    result.outcome = TExchangeResult::Outcome::PortChanged;
    return true;
  }

 private:
  const unsigned m_generation;
  TModuleSession& m_session;
};

TModuleSession::TModuleSession(ISerialLink& link, IWait& wait) : m_link(link), m_wait(wait) {}

bool TModuleSession::Refused(TExchangeResult& result) const {
  if (!m_operation) return false;
  result.outcome = TExchangeResult::Outcome::Busy;
  return true;
}

TOpenResult TModuleSession::Open(const QString& name) {
  TOpenResult result;
  // A port chosen, or the window closed, while this open waits: the later wish wins.
  if (!WaitOnSamePort(timing::BeforeOpenMs)) {
    result.outcome = TOpenResult::Outcome::Superseded;
    return result;
  }
  ++m_generation;
  m_portName = name;
  m_awaitingDevice = false;
  if (!m_link.Open(name)) {
    result.error = m_link.LastError();
    return result;
  }
  if (!m_link.SetLine9600_8N1()) {
    result.outcome = TOpenResult::Outcome::LineFailed;
    result.error = m_link.LastError();
    return result;
  }
  if (!WaitOnSamePort(timing::AfterLineSetMs)) {
    result.outcome = TOpenResult::Outcome::Superseded;
    return result;
  }
  StartAbsent();
  result.outcome = TOpenResult::Outcome::Opened;
  return result;
}

void TModuleSession::Close() {
  ++m_generation;
  m_awaitingDevice = false;
  m_link.Close();
}

bool TModuleSession::Reconnect() {
  if (!IsOpen()) return false;
  if (!DeviceLost()) return true;
  if (!m_link.DeviceAvailable(m_portName)) return false;
  // Whatever is on the line now is a new appearance, even if it is the module that was there.
  ForgetModule();
  const TOpenResult reopened = Open(m_portName);
  if (reopened.opened()) return true;
  if (reopened.outcome == TOpenResult::Outcome::Superseded) return false;
  if (reopened.outcome == TOpenResult::Outcome::LineFailed) m_link.Close();
  m_awaitingDevice = true;
  return false;
}

void TModuleSession::RestartMissCountdown() { m_state.MissCountdown = timing::MissesBeforeLoss; }

void TModuleSession::StartAbsent() {
  m_link.DropRtsDtr();
  m_state.deviceState = DeviceAbsent;
}

bool TModuleSession::SendFresh(const std::uint8_t* frame, int n, TExchangeResult& result) {
  m_link.PurgeReceive();
  if (m_link.Send(frame, n)) return true;
  result.outcome = TExchangeResult::Outcome::SendFailed;
  result.error = m_link.LastError();
  return false;
}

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
    case TCollected::Outcome::NoPort:
    case TCollected::Outcome::SendFailed:
      result.outcome = TExchangeResult::Outcome::NoPort;
      break;
  }
  result.reply = ClassifyPollReply(rx);
}

TPollResult TModuleSession::Poll() {
  TPollResult result;
  if (!IsOpen() || m_polling || m_operation) return result;
  m_polling = true;
  const auto polled = qScopeGuard([this] { m_polling = false; });
  const unsigned generation = m_generation;
  const unsigned lineUse = ++m_lineUse;
  result.wasPresent = Present();

  TExchangeResult sent;
  if (SendFresh(QueryFrame.data(), QueryFrameSize, sent)) {
    m_wait.Wait(timing::PollReplyMs);
    if (!SamePort(generation)) {
      // Closed or changed meanwhile: this poll got no answer from its port.
    } else if (lineUse != m_lineUse) {
      result.outcome = TPollResult::Outcome::Interrupted;
      return result;
    } else {
      result.collected = CollectReply(m_link, result.rx.data());
      if (result.collected.outcome == TCollected::Outcome::Flooded) {
        // Something is on the line: neither an answer nor a miss.
        result.outcome = TPollResult::Outcome::Flooded;
        return result;
      }
    }
  } else {
    result.collected.outcome = TCollected::Outcome::SendFailed;
  }
  result.portGone = m_link.DeviceLost();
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
      if (--m_state.MissCountdown == 0) {
        m_state.deviceState = DeviceAbsent;
        m_state.WrittenSinceDetect = false;
        result.outcome = TPollResult::Outcome::Lost;
      }
      break;
  }
  return result;
}

TReadResult TModuleSession::Read() {
  TReadResult result;
  if (Refused(result)) return result;
  if (!IsOpen()) return result;
  TOperation operation(*this);

  m_wait.Wait(timing::ReadSettleMs);
  if (operation.PortChanged(result)) return result;
  m_link.PurgeAll();
  std::memset(m_state.rxBuffer.data(), 0, RxClearBytes);
  m_wait.Wait(timing::ReadSettleMs);
  if (operation.PortChanged(result)) return result;
  if (SendFresh(QueryFrame.data(), QueryFrameSize, result)) {
    m_wait.Wait(timing::ReadReplyMs);
    if (operation.PortChanged(result)) return result;
    Collect(result, m_state.rxBuffer.data());
  }
  // A flood or a failed send left the buffer as it was cleared, which decodes as rejected.
  result.decoded = DecodeReply(m_state.rxBuffer.data());
  return result;
}

TWriteResult TModuleSession::Write(const TModuleParams& params) {
  return Write(TWriteHooks{[params] { return std::optional<TModuleParams>(params); }, {}});
}

TWriteResult TModuleSession::Write(const TWriteHooks& hooks) {
  TWriteResult result;
  if (Refused(result)) return result;
  TOperation operation(*this);

  m_wait.Wait(timing::WriteSettleMs);
  if (operation.PortChanged(result)) return result;
  if (m_link.IsOpen()) m_link.PurgeAll();
  const std::optional<TModuleParams> params = hooks.params ? hooks.params() : std::nullopt;
  if (!params) {
    result.outcome = TExchangeResult::Outcome::Abandoned;
    return result;
  }
  if (operation.PortChanged(result)) return result;
  BuildWriteFrame(*params, m_state.txBuffer.data());

  if (m_link.IsOpen()) {
    std::memset(m_state.rxBuffer.data(), 0, RxClearBytes);
    if (SendFresh(m_state.txBuffer.data(), WriteFrameSize, result)) {
      if (hooks.frameSent) hooks.frameSent(m_state.txBuffer);
      m_wait.Wait(timing::WriteReplyMs);
      if (operation.PortChanged(result)) return result;
      Collect(result, m_state.rxBuffer.data());
      result.confirmed =
          result.stored() && WriteEchoMatches(m_state.txBuffer.data(), m_state.rxBuffer.data());
      if (result.received() && !result.confirmed)
        result.differences = EchoDifferences(m_state.txBuffer.data(), m_state.rxBuffer.data());
    }
  }
  if (result.confirmed) m_state.WrittenSinceDetect = true;
  return result;
}

}  // namespace kvr
