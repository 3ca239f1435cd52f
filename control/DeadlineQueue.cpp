#include "control/DeadlineQueue.h"

#include <QElapsedTimer>

#include <algorithm>

namespace kvr {

namespace {

class TInlineWork final : public IBlockingWork {
 public:
  void Run(std::function<void()> work, std::function<void()> then) override {
    work();
    then();
  }
};

}  // namespace

IBlockingWork& InlineWork() {
  static TInlineWork work;
  return work;
}

void TDeadlineQueue::TTimer::CallAfter(int ms, std::function<void()> due) {
  m_queue.Remove(*this);
  m_due = std::move(due);
  const qint64 now = m_queue.NowNs();
  const qint64 waitNs = qint64(std::max(ms, 0)) * 1'000'000;
  if (m_gridNs <= 0) return m_queue.Add(*this, now + waitNs);
  // A tick that asks again counts from the grid point it was due at, unless the loop came so
  // late that this would fall behind now by a grid step or more: the tick then goes on from now.
  qint64 from = now;
  if (m_queue.m_running == this && now - m_queue.m_runningAt < m_gridNs) from = m_queue.m_runningAt;
  const qint64 at = from + waitNs;
  m_queue.Add(*this, std::max(now, (at + m_gridNs - 1) / m_gridNs * m_gridNs));
}

void TDeadlineQueue::TTimer::Cancel() { m_queue.Remove(*this); }

TDeadlineQueue::TDeadlineQueue(std::function<qint64()> nowNs, qint64 shareNs)
    : m_nowNs(std::move(nowNs)), m_shareNs(shareNs) {}

TDeadlineQueue::~TDeadlineQueue() {
  for (auto& [at, timer] : m_due)
    timer->m_entry.reset();
}

void TDeadlineQueue::Add(TTimer& timer, qint64 at) {
  const bool first = m_due.empty() || at < m_due.begin()->first;
  if (timer.m_node) {
    timer.m_node.key() = at;
    timer.m_entry = m_due.insert(std::move(timer.m_node));
  } else {
    timer.m_entry = m_due.emplace(at, &timer);
  }
  if (first && m_changed) m_changed();
}

void TDeadlineQueue::Remove(TTimer& timer) {
  if (!timer.m_entry) return;
  timer.m_node = m_due.extract(*timer.m_entry);
  timer.m_entry.reset();
}

int TDeadlineQueue::RunDue() {
  int ran = 0;
  // Every call is taken off the queue before it runs, so a call that runs this again (from
  // inside a modal box) or asks for itself anew finds the queue as it should.
  for (qint64 now = NowNs(); !m_due.empty() && m_due.begin()->first <= now;) {
    const qint64 at = m_due.begin()->first;
    TTimer* timer = m_due.begin()->second;
    timer->m_node = m_due.extract(m_due.begin());
    timer->m_entry.reset();
    const std::function<void()> due = std::exchange(timer->m_due, {});
    ++ran;
    // The timer may be gone once its call returns; only its address is kept meanwhile, and
    // only compared.
    const TTimer* const outer = std::exchange(m_running, timer);
    const qint64 outerAt = std::exchange(m_runningAt, at);
    due();
    m_running = outer;
    m_runningAt = outerAt;
  }
  return ran;
}

std::optional<qint64> TDeadlineQueue::NextWakeNs() const {
  if (m_due.empty()) return std::nullopt;
  const qint64 first = m_due.begin()->first;
  if (m_shareNs <= 0) return first;
  // The last due time within the sharing span of the first: they all run at once then.
  auto last = m_due.upper_bound(first + m_shareNs);
  return std::prev(last)->first;
}

namespace {

qint64 SteadyNs() {
  // QElapsedTimer's monotonic clock, as nanoseconds since an arbitrary start.
  static const QElapsedTimer start = [] {
    QElapsedTimer timer;
    timer.start();
    return timer;
  }();
  return start.nsecsElapsed();
}

}  // namespace

TStepClock::TStepClock(qint64 shareNs) : m_queue(SteadyNs, shareNs) {
  m_timer.setSingleShot(true);
  m_timer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&m_timer, &QTimer::timeout, [this] { Wake(); });
  m_queue.SetChanged([this] { Arm(); });
}

void TStepClock::Arm() {
  const std::optional<qint64> wake = m_queue.NextWakeNs();
  if (!wake) {
    m_timer.stop();
    return;
  }
  // Rounded up: a Qt timer counts whole milliseconds, and no wait may end early.
  const qint64 remaining = std::max<qint64>(0, *wake - m_queue.NowNs());
  m_timer.start(int((remaining + 999'999) / 1'000'000));
}

void TStepClock::Wake() {
  m_queue.RunDue();
  Arm();
  if (m_afterRun) m_afterRun();
}

}  // namespace kvr
