// The workers of a production line: every port's loop runs as a task with a stack of its own,
// on a few threads. A task's wait is a deadline rather than a sleeping thread, so hundreds of
// ports cost a thread, and waits that end within a millisecond of each other share one wake-up
// (never ending early). A task's step
// between two waits is a few system calls, so one thread keeps hundreds of ports; the ports
// share one thread as long as they can, since every further thread wakes up on its own.
//
// A task stays on the thread it started on: what it keeps in thread-local storage (errno, to
// begin with) stays its own across its waits. Work that can block for long (a record synced to
// a slow disk) runs through Blocking(), on a thread of its own, while the task's thread goes on
// with the other ports.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kvr::cli {

class TPortScheduler {
 public:
  // A thread runs up to `tasksPerThread` tasks; beyond that another is started, up to
  // `maxThreads`, and the tasks are shared out among them as they are spawned.
  explicit TPortScheduler(int maxThreads, int tasksPerThread = 512);
  // Waits for every task to end.
  ~TPortScheduler();
  TPortScheduler(const TPortScheduler&) = delete;
  TPortScheduler& operator=(const TPortScheduler&) = delete;

  // Runs `job` as a task. It waits through Wait below and blocks through Blocking; whatever else
  // it does runs as it would on a thread of its own.
  void Spawn(std::function<void()> job);

  // Within a task: lets the others run and comes back once `ms` have passed. Elsewhere: sleeps.
  static void Wait(int ms);
  // Within a task: runs `work` on another thread and comes back when it is done, the task's
  // thread running the other tasks meanwhile. Elsewhere: runs `work`.
  static void Blocking(const std::function<void()>& work);

  // How many threads serve the tasks and their blocking work now.
  int Threads();

  struct TTask;
  struct TWorker;

 private:
  class TBlockingPool;
  void Serve(TWorker& worker);
  void Ended();

  const int m_maxThreads;
  const int m_tasksPerThread;
  std::unique_ptr<TBlockingPool> m_pool;
  std::mutex m_mutex;
  std::vector<std::unique_ptr<TWorker>> m_workers;  // started as they are needed
  std::condition_variable m_ended;                  // the last task ended
  int m_tasks = 0;
};

}  // namespace kvr::cli
