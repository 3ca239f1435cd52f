// Every due time of one thread's exchanges and timers in one queue, on one clock. The window
// keeps its session's steps here; kvrctl keeps every port's steps, polls and auto-write delays
// here, so hundreds of ports cost one thread and one system timer. A test puts a virtual clock
// under it and every step lands at an exact moment.
#pragma once

#include "control/StepTimer.h"

#include <QTimer>
#include <QtGlobal>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace kvr {

class TDeadlineQueue {
 public:
  // `nowNs` is a monotonic clock in nanoseconds. Due times that end within `shareNs` of the
  // earliest are run together, at the latest of them: no call ever comes early, and one wake-up
  // serves them all (on hundreds of ports a wake-up costs more than a port's whole step).
  TDeadlineQueue(std::function<qint64()> nowNs, qint64 shareNs = 0);
  ~TDeadlineQueue();
  TDeadlineQueue(const TDeadlineQueue&) = delete;
  TDeadlineQueue& operator=(const TDeadlineQueue&) = delete;

  class TTimer final : public IStepTimer {
   public:
    // With a `gridNs`, the timer is a periodic tick's: see NewTickTimer.
    explicit TTimer(TDeadlineQueue& queue, qint64 gridNs = 0) : m_queue(queue), m_gridNs(gridNs) {}
    ~TTimer() override { Cancel(); }
    TTimer(const TTimer&) = delete;
    TTimer& operator=(const TTimer&) = delete;

    void CallAfter(int ms, std::function<void()> due) override;
    void Cancel() override;
    bool Pending() const override { return m_entry.has_value(); }

   private:
    friend class TDeadlineQueue;
    TDeadlineQueue& m_queue;
    const qint64 m_gridNs;
    std::function<void()> m_due;
    std::optional<std::multimap<qint64, TTimer*>::iterator> m_entry;
    // The queue's node, kept while the timer waits for nothing: a timer asked again and again
    // (hundreds of ports, several times a second each) costs no allocation.
    std::multimap<qint64, TTimer*>::node_type m_node;
  };

  std::unique_ptr<TTimer> NewTimer() { return std::make_unique<TTimer>(*this); }
  // A timer for a periodic tick that may come a little late, as a coarse system timer's does
  // (the presence poll): its calls land on a common grid of `gridNs`, so the ticks of hundreds
  // of ports share their wake-ups. A call asked from inside its own tick counts from the grid
  // point that tick was due at, so a period that is a multiple of the grid stays exact; any
  // other call comes at the first grid point after its wait, never sooner.
  std::unique_ptr<TTimer> NewTickTimer(qint64 gridNs) {
    return std::make_unique<TTimer>(*this, gridNs);
  }

  qint64 NowNs() const { return m_nowNs(); }
  // Runs every call due by now, earliest first; those with equal due times in the order they
  // were asked. A call may ask for more, and those due by now run too. Returns how many ran.
  int RunDue();
  // When the next call is due, with the sharing above; empty when none is asked for.
  std::optional<qint64> NextWakeNs() const;
  bool Empty() const { return m_due.empty(); }
  // Told when a call is asked for ahead of every other, so that a driver with one system timer
  // sets it again (also from inside RunDue: a call may open a modal box that runs further
  // exchanges before it returns).
  void SetChanged(std::function<void()> changed) { m_changed = std::move(changed); }

 private:
  void Add(TTimer& timer, qint64 at);
  void Remove(TTimer& timer);

  std::function<qint64()> m_nowNs;
  const qint64 m_shareNs;
  std::multimap<qint64, TTimer*> m_due;
  std::function<void()> m_changed;
  // The call that runs now and the time it was due at, for a tick timer that asks again.
  const TTimer* m_running = nullptr;
  qint64 m_runningAt = 0;
};

// A deadline queue on the steady clock, woken by one precise Qt timer in the thread's event
// loop: the window's session runs on one, and so does every port of kvrctl.
class TStepClock {
 public:
  // Waits ending within a millisecond of each other share a wake-up.
  static constexpr qint64 ShareNs = 1'000'000;

  explicit TStepClock(qint64 shareNs = 0);

  TDeadlineQueue& Queue() { return m_queue; }
  std::unique_ptr<IStepTimer> NewTimer() { return m_queue.NewTimer(); }
  std::unique_ptr<IStepTimer> NewTickTimer(qint64 gridNs) { return m_queue.NewTickTimer(gridNs); }
  qint64 NowMs() const { return m_queue.NowNs() / 1'000'000; }
  // Called after every batch of due calls has run: a loop that ends on a condition looks at it
  // there.
  void SetAfterRun(std::function<void()> afterRun) { m_afterRun = std::move(afterRun); }

 private:
  void Arm();
  void Wake();

  TDeadlineQueue m_queue;
  QTimer m_timer;
  std::function<void()> m_afterRun;
};

}  // namespace kvr
