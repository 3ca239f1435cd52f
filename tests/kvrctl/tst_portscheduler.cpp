// The production line's tasks: waits as deadlines on a few threads, each task on its own thread
// throughout, and blocking work that holds up no other task.
#include "PortScheduler.h"
#include "support/TestMain.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

using kvr::cli::TPortScheduler;

namespace {

constexpr auto Bound = std::chrono::seconds(30);

// A flag one thread raises and another waits for, with a bound so that a fault fails the test
// rather than hanging it.
class TLatch {
 public:
  void Raise() {
    const std::lock_guard lock(m_mutex);
    m_raised = true;
    m_changed.notify_all();
  }
  bool WaitRaised() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, Bound, [this] { return m_raised; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_raised = false;
};

thread_local int t_marker = 0;

}  // namespace

class TestPortScheduler : public QObject {
  Q_OBJECT

 private slots:
  void tasksKeepTheirThreadAndTheirWaits_data();
  void tasksKeepTheirThreadAndTheirWaits();
  void blockingWorkHoldsUpNoOtherTask();
  void outsideATaskWaitsSleepAndWorkRunsInPlace();
};

void TestPortScheduler::tasksKeepTheirThreadAndTheirWaits_data() {
  QTest::addColumn<int>("tasks");
  QTest::addColumn<int>("maxThreads");
  QTest::addColumn<int>("tasksPerThread");
  QTest::addColumn<int>("threadsExpected");
  QTest::newRow("one thread") << 40 << 4 << 512 << 1;
  QTest::newRow("shared out") << 40 << 3 << 10 << 3;
  QTest::newRow("many tasks, two threads") << 600 << 2 << 100 << 2;
}

void TestPortScheduler::tasksKeepTheirThreadAndTheirWaits() {
  QFETCH(int, tasks);
  QFETCH(int, maxThreads);
  QFETCH(int, tasksPerThread);
  QFETCH(int, threadsExpected);
  std::atomic<int> ended{0}, moved{0}, early{0};
  std::atomic<bool> go{false};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  {
    TPortScheduler scheduler(maxThreads, tasksPerThread);
    for (int i = 0; i < tasks; ++i) {
      scheduler.Spawn([&, i] {
        const auto self = std::this_thread::get_id();
        {
          const std::lock_guard lock(mutex);
          threads.insert(self);
        }
        // No task ends before all are spawned, so the threads are shared out as they would be.
        while (!go)
          TPortScheduler::Wait(1);
        // Thread-local storage (errno, to begin with) is where it was before each wait: code that
        // kept its address across a wait goes on using its own thread's.
        int* const local = &t_marker;
        for (int step = 0; step < 5; ++step) {
          const int ms = 1 + (i + step) % 4;
          const auto before = std::chrono::steady_clock::now();
          TPortScheduler::Wait(ms);
          if (std::chrono::steady_clock::now() - before < std::chrono::milliseconds(ms)) ++early;
          if (std::this_thread::get_id() != self || &t_marker != local) ++moved;
        }
        ++ended;
      });
    }
    const int threadsServing = scheduler.Threads();
    go = true;
    QCOMPARE(threadsServing, threadsExpected);
  }  // every task has ended
  QCOMPARE(ended.load(), tasks);
  QCOMPARE(moved.load(), 0);
  QCOMPARE(early.load(), 0);
  QCOMPARE(int(threads.size()), threadsExpected);
}

void TestPortScheduler::blockingWorkHoldsUpNoOtherTask() {
  TLatch blocked, othersDone;
  std::atomic<bool> otherRanMeanwhile{false}, workOnOwnThread{false}, stuckReleased{false};
  std::atomic<bool> backOnItsThread{false}, otherSawBlocked{false};
  {
    // One thread: if the blocking work held it, the other task could not run at all.
    TPortScheduler scheduler(1);
    scheduler.Spawn([&] {
      const auto self = std::this_thread::get_id();
      TPortScheduler::Blocking([&] {
        workOnOwnThread = std::this_thread::get_id() != self;
        blocked.Raise();
        // A stuck device or a slow disk: it ends only once the other task has done its work.
        stuckReleased = othersDone.WaitRaised();
      });
      // Back on its own thread, with the work done.
      backOnItsThread = std::this_thread::get_id() == self;
    });
    scheduler.Spawn([&] {
      otherSawBlocked = blocked.WaitRaised();
      for (int i = 0; i < 3; ++i)
        TPortScheduler::Wait(2);
      otherRanMeanwhile = true;
      othersDone.Raise();
    });
  }
  QVERIFY(workOnOwnThread);
  QVERIFY(otherSawBlocked);
  QVERIFY(otherRanMeanwhile);
  QVERIFY(stuckReleased);
  QVERIFY(backOnItsThread);
}

void TestPortScheduler::outsideATaskWaitsSleepAndWorkRunsInPlace() {
  const auto before = std::chrono::steady_clock::now();
  TPortScheduler::Wait(5);
  QVERIFY(std::chrono::steady_clock::now() - before >= std::chrono::milliseconds(5));
  std::thread::id ranOn;
  TPortScheduler::Blocking([&] { ranOn = std::this_thread::get_id(); });
  QCOMPARE(ranOn, std::this_thread::get_id());
}

KVR_TEST_MAIN(TestPortScheduler, QCoreApplication)
#include "tst_portscheduler.moc"
