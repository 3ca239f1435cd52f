/*
 * Simulates a serial line and the device at its far end in virtual time, so that timeouts and
 * delays can run without real waiting. Time moves only when the clock is run: it jumps to the next
 * queued wake and fires what is due. Sending a frame asks the plugged module for its answer at
 * once, but stores that answer with a later arrival time. The receiving side hands out bytes only
 * when the clock has reached that time, so it must be run between a send and a read.
 */
#include "support/FakeLine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace kvr::test {
namespace {

// 10 bits a byte at 9600 baud.
qint64 LineMs(qsizetype bytes) { return qint64(std::ceil(double(bytes) * 10000.0 / 9600.0)); }

}  // namespace

namespace {

// A timer of the clock's queue that notes every wait it is asked for.
class TNotingTimer final : public IStepTimer {
 public:
  TNotingTimer(TDeadlineQueue& queue, QList<int>& waits) : m_timer(queue), m_waits(waits) {}
  void CallAfter(int ms, std::function<void()> due) override {
    m_waits << ms;
    m_timer.CallAfter(ms, std::move(due));
  }
  void Cancel() override { m_timer.Cancel(); }
  bool Pending() const override { return m_timer.Pending(); }

 private:
  TDeadlineQueue::TTimer m_timer;
  // A reference to the clock's own list, so the clock must outlive its timers.
  QList<int>& m_waits;
};

}  // namespace

// The queue counts in nanoseconds and the clock in milliseconds: 5 ms reads as 5,000,000.
TVirtualClock::TVirtualClock() : m_queue([this] { return m_now * 1'000'000; }) {}

// Takes its timer straight from the queue, so scripted actions leave no entry in waits. A time
// already past is clamped to a wait of 0.
void TVirtualClock::At(qint64 at, std::function<void()> action) {
  m_actions.push_back(m_queue.NewTimer());
  const auto self = std::prev(m_actions.end());
  (*self)->CallAfter(int(std::max<qint64>(0, at - m_now)),
                     [this, self, action = std::move(action)] {
                       // The timer is moved out first, so erasing its list node does not destroy
                       // it while its own callback is still running. It lives until the action
                       // returns.
                       const std::unique_ptr<IStepTimer> done = std::move(*self);
                       m_actions.erase(self);
                       action();
                     });
}

std::unique_ptr<IStepTimer> TVirtualClock::NewTimer() {
  return std::make_unique<TNotingTimer>(m_queue, waits);
}

bool TVirtualClock::RunNext() {
  const std::optional<qint64> next = m_queue.NextWakeNs();
  if (!next) return false;
  // An overdue wake must not turn the clock back.
  m_now = std::max(m_now, *next / 1'000'000);
  m_queue.RunDue();
  return true;
}

// Wakes due exactly at the limit still run, as do those queued along the way. The clock then ends
// at the limit even if nothing was queued.
void TVirtualClock::RunUntil(qint64 until) {
  for (std::optional<qint64> next = m_queue.NextWakeNs(); next && *next / 1'000'000 <= until;
       next = m_queue.NextWakeNs())
    RunNext();
  m_now = std::max(m_now, until);
}

// On failure the clock stays at the last wake it ran and does not advance to the limit.
bool TVirtualClock::RunWhile(const std::function<bool()>& busy, qint64 limitMs) {
  const qint64 limit = m_now + limitMs;
  while (busy()) {
    const std::optional<qint64> next = m_queue.NextWakeNs();
    if (!next || *next / 1'000'000 > limit) return false;
    RunNext();
  }
  return true;
}

QByteArray TFakeModule::Reply() const {
  // 'A' follows the prefix in no family's reply.
  const TReply reply =
      BuildReply(oddReply ? std::uint8_t('A') : FamilyTag(family), versionByte, params);
  return QByteArray(reinterpret_cast<const char*>(reply.data()), ReplySize);
}

QByteArray TFakeModule::Answer(const QByteArray& frame) {
  if (silent || frame.size() < QueryFrameSize) return {};
  const int size = CommandFrameSize(std::uint8_t(frame[6]));
  if (size == 0 || frame.size() < size) return {};
  if (size == QueryFrameSize) {
    ++queries;
  } else {
    ++writes;
    // Stored before the reply is built, so the answer to a write already carries the new values.
    params = WriteFrameParams(reinterpret_cast<const std::uint8_t*>(frame.constData()));
    if (mismatch) params[TParamList::Power] = (params[TParamList::Power] + 1) % 8;
  }
  // Counters and parameters have changed by now, whichever answer is chosen. A fixed reply wins
  // over a flood.
  if (fixedReply) return *fixedReply;
  if (floodBytes > 0) return QByteArray(floodBytes, 'x');
  return Reply();
}

std::shared_ptr<TFakeModule> TFakeLink::Plug(const QString& name,
                                             std::shared_ptr<TFakeModule> module) {
  m_ports[name] = module;
  return module;
}

void TFakeLink::Unplug(const QString& name) {
  m_ports.erase(name);
  if (m_open && m_name == name) {
    // The port stays open but lost. Plugging a module back under the same name does not revive it;
    // a new Open is needed.
    m_lost = true;
    m_inFlight.clear();
  }
}

std::shared_ptr<TFakeModule> TFakeLink::ModuleOn(const QString& name) const {
  const auto it = m_ports.find(name);
  return it == m_ports.end() ? nullptr : it->second;
}

int TFakeLink::FramesTo(const QString& port, std::uint8_t opcode) const {
  return int(std::count_if(sent.begin(), sent.end(), [&](const TSent& s) {
    return s.port == port && s.bytes.size() > 6 && std::uint8_t(s.bytes[6]) == opcode;
  }));
}

bool TFakeLink::Open(const QString& name) {
  // Comes before the checks, so a failed open also leaves the former port closed.
  Close();
  m_error = {};
  m_error.device = name;
  if (!m_ports.count(name)) {
    m_error.kind = TSerialError::Kind::NoSuchDevice;
    m_error.detail = QStringLiteral("no such port");
    return false;
  }
  if (held.contains(name)) {
    m_error.kind = TSerialError::Kind::Busy;
    m_error.osError = EBUSY;
    m_error.detail = QStringLiteral("Device or resource busy");
    return false;
  }
  m_open = true;
  m_lost = false;
  m_name = name;
  return true;
}

void TFakeLink::PurgeReceive() {
  const qint64 now = m_clock.now();
  // Drops only what has already arrived; an answer still on its way comes in later.
  std::erase_if(m_inFlight, [now](const TArrival& a) { return a.at <= now; });
}

bool TFakeLink::Send(const std::uint8_t* bytes, int n) {
  if (!m_open || m_lost) {
    m_error.kind = TSerialError::Kind::NoSuchDevice;
    m_error.detail = QStringLiteral("Input/output error");
    return false;
  }
  const QByteArray frame(reinterpret_cast<const char*>(bytes), n);
  // Logged before the module is asked, so frames to a silent module count too.
  sent.append({m_clock.now(), m_name, frame});
  if (const auto module = ModuleOn(m_name)) {
    const QByteArray answer = module->Answer(frame);
    // Each leg is rounded up by itself: 12 bytes out take 13 ms, a delay of 50 and 24 bytes back
    // at 25 ms give an arrival 88 ms after the send.
    if (!answer.isEmpty()) {
      // The frame goes out, the module answers after its delay, the answer comes in.
      const qint64 at = m_clock.now() + LineMs(n) + module->delayMs + LineMs(answer.size());
      // A flood comes all at once rather than paced.
      m_inFlight.push_back({module->floodBytes > 0 ? m_clock.now() + LineMs(n) : at, answer});
    }
  }
  return true;
}

int TFakeLink::PendingCount() {
  if (!m_open || m_lost) return 0;
  int n = 0;
  for (const TArrival& a : m_inFlight)
    if (a.at <= m_clock.now()) n += int(a.bytes.size());
  return n;
}

int TFakeLink::Receive(std::uint8_t* buffer, int n) {
  int got = 0;
  const qint64 now = m_clock.now();
  // Delays can differ between sends, so arrival order may not be send order. Equal times keep the
  // order of sending.
  std::stable_sort(m_inFlight.begin(), m_inFlight.end(),
                   [](const TArrival& a, const TArrival& b) { return a.at < b.at; });
  for (auto it = m_inFlight.begin(); it != m_inFlight.end() && got < n && it->at <= now;) {
    // With n = 10 and answers of 6 and 8 bytes, the first is used up and erased, the second gives
    // 4 and keeps 4 for the next call.
    const int take = std::min(int(it->bytes.size()), n - got);
    std::copy_n(it->bytes.constData(), take, buffer + got);
    got += take;
    it->bytes.remove(0, take);
    it = it->bytes.isEmpty() ? m_inFlight.erase(it) : it;
  }
  std::fill(buffer + got, buffer + n, 0);
  return got;
}

void TFakeLink::Close() {
  m_open = false;
  m_lost = false;
  m_inFlight.clear();
}

}  // namespace kvr::test
