#include "PortScheduler.h"

#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#if !defined(__x86_64__)
#include <ucontext.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <deque>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define KVR_FIBERS_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define KVR_FIBERS_TSAN 1
#endif

namespace kvr::cli {
namespace {

// A task's stack: the port's loop and its session, with room to spare; the records' text and
// JSON work runs on the blocking threads. Only the pages a task touches take memory. The
// sanitizers' checks make every frame larger.
#if defined(KVR_FIBERS_ASAN) || defined(KVR_FIBERS_TSAN)
constexpr std::size_t StackBytes = 1024 * 1024;
#else
constexpr std::size_t StackBytes = 256 * 1024;
#endif
constexpr std::size_t GuardBytes = 4096;
// Waits that end within this long of each other end together, at the later one: a wait never
// ends early, and a wake-up, which costs more than a port's whole step, is shared. On hundreds
// of ports that saves a quarter of the wake-ups' cost for about a millisecond on a poll; a wait
// with none ending close after it ends on time.
constexpr long long ShareNs = 1'000'000;
// Threads for blocking work: a slow disk holds at most this many, and records that wait
// together go to disk together.
constexpr std::size_t MaxBlockingThreads = 8;

long long NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000'000LL + ts.tv_nsec;
}

#if defined(__x86_64__)
// Switches stacks: saves the callee-saved registers and the floating-point control words on the
// current stack, stores its pointer in *from, and goes on from `to`. Unlike swapcontext it
// leaves the signal mask alone, which saves two system calls at every wait.
extern "C" void KvrSwitchStack(void** from, void* to);
// Where a new task's stack first returns to: calls r13(r12) and never comes back.
extern "C" void KvrTaskStart();
asm(R"(
    .text
    .globl KvrSwitchStack
    .type KvrSwitchStack, @function
KvrSwitchStack:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size KvrSwitchStack, .-KvrSwitchStack

    .globl KvrTaskStart
    .type KvrTaskStart, @function
KvrTaskStart:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size KvrTaskStart, .-KvrTaskStart
)");
#endif

// Blocks until *word is no longer `seen`, a wake-up comes, or CLOCK_MONOTONIC reaches
// `deadlineNs` (none when negative). One system call, where a condition variable's timed wait
// takes two.
void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen, long long deadlineNs) {
  timespec at{};
  if (deadlineNs >= 0) {
    at.tv_sec = deadlineNs / 1'000'000'000LL;
    at.tv_nsec = deadlineNs % 1'000'000'000LL;
  }
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, seen,
            deadlineNs >= 0 ? &at : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void FutexWake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

}  // namespace

struct TPortScheduler::TWorker {
  std::thread thread;
  std::mutex mutex;
  std::vector<TTask*> incoming;  // spawned, or back from blocking work; under the mutex
  bool stopping = false;         // under the mutex
  // Changed, and the worker woken, whenever something is put in `incoming`.
  std::atomic<std::uint32_t> wakes{0};
  std::atomic<bool> sleeping{false};
  std::atomic<int> tasks{0};
};

struct TPortScheduler::TTask {
#if defined(__x86_64__)
  void* sp = nullptr;      // the task's stack pointer while it is switched out
  void* homeSp = nullptr;  // the worker's, while the task runs
#else
  ucontext_t context{};
  ucontext_t* home = nullptr;
#endif
  void* memory = nullptr;  // the stack and its guard page
  TWorker* worker = nullptr;
  std::function<void()> job;
  long long deadline = 0;
  const std::function<void()>* blocking = nullptr;  // work for a blocking thread
  bool finished = false;
#if defined(KVR_FIBERS_ASAN)
  const void* homeBottom = nullptr;
  std::size_t homeSize = 0;
#endif
#if defined(KVR_FIBERS_TSAN)
  void* fiber = nullptr;
  void* homeFiber = nullptr;
#endif

  char* StackBottom() const { return static_cast<char*>(memory) + GuardBytes; }

  // Prepares the stack so that the first switch in starts Entry.
  void Prepare() {
#if defined(__x86_64__)
    auto* top = reinterpret_cast<std::uintptr_t*>((std::uintptr_t(StackBottom()) + StackBytes) &
                                                  ~std::uintptr_t(15));
    // What KvrSwitchStack pops, from the control words up to the return address, which is
    // KvrTaskStart with r12 = this task and r13 = Entry; the stack is 16-byte aligned after it.
    std::uintptr_t* frame = top - 8;
    frame[0] = 0x1f80 | (std::uintptr_t(0x037f) << 32);  // MXCSR and x87 control word defaults
    frame[1] = 0;                                        // r15
    frame[2] = 0;                                        // r14
    frame[3] = std::uintptr_t(&Entry);                   // r13
    frame[4] = std::uintptr_t(this);                     // r12
    frame[5] = 0;                                        // rbx
    frame[6] = 0;                                        // rbp
    frame[7] = std::uintptr_t(&KvrTaskStart);            // the return address
    sp = frame;
#else
    ::getcontext(&context);
    context.uc_stack.ss_sp = StackBottom();
    context.uc_stack.ss_size = StackBytes;
    context.uc_link = nullptr;
    const auto address = std::uintptr_t(this);
    ::makecontext(&context, reinterpret_cast<void (*)()>(&EntryParts), 2, unsigned(address >> 32),
                  unsigned(address & 0xffffffffu));
#endif
  }

  // From the worker's own context into the task, until it waits, blocks or ends.
  void SwitchIn() {
#if defined(KVR_FIBERS_ASAN)
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, StackBottom(), StackBytes);
#endif
#if defined(KVR_FIBERS_TSAN)
    homeFiber = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(fiber, 0);
#endif
#if defined(__x86_64__)
    KvrSwitchStack(&homeSp, sp);
#else
    ucontext_t here{};
    home = &here;
    ::swapcontext(&here, &context);
#endif
#if defined(KVR_FIBERS_ASAN)
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  }

  // From the task back to its worker; returns when the worker runs it again.
  void SwitchOut() {
#if defined(KVR_FIBERS_ASAN)
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, homeBottom, homeSize);
#endif
#if defined(KVR_FIBERS_TSAN)
    __tsan_switch_to_fiber(homeFiber, 0);
#endif
#if defined(__x86_64__)
    KvrSwitchStack(&sp, homeSp);
#else
    ::swapcontext(&context, home);
#endif
#if defined(KVR_FIBERS_ASAN)
    __sanitizer_finish_switch_fiber(fake, &homeBottom, &homeSize);
#endif
  }

  [[noreturn]] static void Entry(TTask* task) {
#if defined(KVR_FIBERS_ASAN)
    __sanitizer_finish_switch_fiber(nullptr, &task->homeBottom, &task->homeSize);
#endif
    task->job();
    task->job = nullptr;
    task->finished = true;
#if defined(KVR_FIBERS_ASAN)
    // Leaving for good: the task's fake stack, if any, goes with it.
    __sanitizer_start_switch_fiber(nullptr, task->homeBottom, task->homeSize);
#endif
#if defined(KVR_FIBERS_TSAN)
    __tsan_switch_to_fiber(task->homeFiber, 0);
#endif
#if defined(__x86_64__)
    void* gone = nullptr;
    KvrSwitchStack(&gone, task->homeSp);
#else
    ::setcontext(task->home);
#endif
    __builtin_unreachable();
  }
#if !defined(__x86_64__)
  static void EntryParts(unsigned high, unsigned low) {
    Entry(reinterpret_cast<TTask*>((std::uintptr_t(high) << 32) | std::uintptr_t(low)));
  }
#endif
};

namespace {

// The task the calling thread runs now. A task never moves to another thread, so this stays
// true across its waits.
thread_local TPortScheduler::TTask* t_current = nullptr;

// Hands a task back to its worker, to be run at once.
void Resume(TPortScheduler::TTask* task) {
  TPortScheduler::TWorker& worker = *task->worker;
  {
    const std::lock_guard lock(worker.mutex);
    worker.incoming.push_back(task);
  }
  worker.wakes.fetch_add(1);
  if (worker.sleeping.load()) FutexWake(worker.wakes);
}

}  // namespace

// Threads that run tasks' blocking work, made as they are needed.
class TPortScheduler::TBlockingPool {
 public:
  ~TBlockingPool() {
    {
      const std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& thread : m_threads)
      thread.join();
  }

  void Run(TTask* task) {
    const std::lock_guard lock(m_mutex);
    m_jobs.push_back(task);
    if (m_idle == 0 && m_threads.size() < MaxBlockingThreads)
      m_threads.emplace_back([this] { Serve(); });
    else
      m_wake.notify_one();
  }

  int Threads() {
    const std::lock_guard lock(m_mutex);
    return int(m_threads.size());
  }

 private:
  void Serve() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      if (m_jobs.empty()) {
        if (m_stopping) return;
        ++m_idle;
        m_wake.wait(lock);
        --m_idle;
        continue;
      }
      TTask* task = m_jobs.front();
      m_jobs.pop_front();
      lock.unlock();
      (*task->blocking)();
      task->blocking = nullptr;
      Resume(task);
      lock.lock();
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<TTask*> m_jobs;
  std::vector<std::thread> m_threads;
  int m_idle = 0;
  bool m_stopping = false;
};

TPortScheduler::TPortScheduler(int maxThreads, int tasksPerThread)
    : m_maxThreads(std::max(1, maxThreads)),
      m_tasksPerThread(std::max(1, tasksPerThread)),
      m_pool(std::make_unique<TBlockingPool>()) {}

TPortScheduler::~TPortScheduler() {
  {
    std::unique_lock lock(m_mutex);
    m_ended.wait(lock, [this] { return m_tasks == 0; });
  }
  // No task is left to spawn another worker.
  for (auto& worker : m_workers) {
    {
      const std::lock_guard lock(worker->mutex);
      worker->stopping = true;
    }
    worker->wakes.fetch_add(1);
    FutexWake(worker->wakes);
  }
  for (auto& worker : m_workers)
    worker->thread.join();
  m_pool.reset();
}

int TPortScheduler::Threads() {
  std::size_t workers = 0;
  {
    const std::lock_guard lock(m_mutex);
    workers = m_workers.size();
  }
  return int(workers) + m_pool->Threads();
}

void TPortScheduler::Spawn(std::function<void()> job) {
  auto* task = new TTask;
  task->job = std::move(job);
  task->memory = ::mmap(nullptr, StackBytes + GuardBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (task->memory == MAP_FAILED) std::abort();
  // The lowest page stays unmapped, so an overflow faults instead of writing over another stack.
  ::mprotect(task->memory, GuardBytes, PROT_NONE);
  task->Prepare();
#if defined(KVR_FIBERS_TSAN)
  task->fiber = __tsan_create_fiber(0);
#endif
  {
    const std::lock_guard lock(m_mutex);
    ++m_tasks;
    // The worker with the fewest tasks takes it, unless all have their share and another may
    // still be started.
    TWorker* chosen = nullptr;
    for (auto& worker : m_workers)
      if (!chosen || worker->tasks < chosen->tasks) chosen = worker.get();
    if (!chosen || (chosen->tasks >= m_tasksPerThread && int(m_workers.size()) < m_maxThreads)) {
      m_workers.push_back(std::make_unique<TWorker>());
      chosen = m_workers.back().get();
      chosen->thread = std::thread([this, chosen] { Serve(*chosen); });
    }
    task->worker = chosen;
    ++chosen->tasks;
  }
  Resume(task);
}

void TPortScheduler::Wait(int ms) {
  if (ms <= 0) return;
  TTask* task = t_current;
  if (!task) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  task->deadline = NowNs() + ms * 1'000'000LL;
  task->SwitchOut();
}

void TPortScheduler::Blocking(const std::function<void()>& work) {
  TTask* task = t_current;
  if (!task) return work();
  task->blocking = &work;
  task->SwitchOut();
}

void TPortScheduler::Ended() {
  const std::lock_guard lock(m_mutex);
  if (--m_tasks == 0) m_ended.notify_all();
}

namespace {

// When to wake for the earliest deadline of `heap` (a min-heap): at the latest deadline no more
// than ShareNs after it, so that waits ending close together share one wake-up.
long long WakeAt(const std::vector<std::pair<long long, TPortScheduler::TTask*>>& heap,
                 std::vector<std::size_t>& scratch) {
  const long long first = heap.front().first;
  const long long limit = first + ShareNs;
  long long latest = first;
  // The deadlines up to `limit` form a subtree at the top of the heap.
  scratch.assign(1, 0);
  while (!scratch.empty()) {
    const std::size_t at = scratch.back();
    scratch.pop_back();
    if (at >= heap.size() || heap[at].first > limit) continue;
    latest = std::max(latest, heap[at].first);
    scratch.push_back(2 * at + 1);
    scratch.push_back(2 * at + 2);
  }
  return latest;
}

}  // namespace

void TPortScheduler::Serve(TWorker& worker) {
  const auto later = [](const auto& a, const auto& b) { return a.first > b.first; };
  std::vector<std::pair<long long, TTask*>> timers;  // a min-heap on the deadline
  std::vector<TTask*> ready;
  std::vector<std::size_t> scratch;
  for (;;) {
    const std::uint32_t seen = worker.wakes.load();
    bool stopping = false;
    {
      const std::lock_guard lock(worker.mutex);
      ready.swap(worker.incoming);
      stopping = worker.stopping;
    }
    const long long now = NowNs();
    while (!timers.empty() && timers.front().first <= now) {
      std::pop_heap(timers.begin(), timers.end(), later);
      ready.push_back(timers.back().second);
      timers.pop_back();
    }
    if (ready.empty()) {
      if (stopping) break;
      // A task put in `incoming` since `seen` was read changes the word, and the wait returns.
      worker.sleeping = true;
      FutexWait(worker.wakes, seen, timers.empty() ? -1 : WakeAt(timers, scratch));
      worker.sleeping = false;
      continue;
    }
    for (TTask* task : ready) {
      t_current = task;
      task->SwitchIn();
      t_current = nullptr;
      if (task->finished) {
#if defined(KVR_FIBERS_TSAN)
        __tsan_destroy_fiber(task->fiber);
#endif
#if defined(KVR_FIBERS_ASAN)
        // The address checker marked the task's frames on its stack; memory mapped later at
        // the same place must not inherit the marks.
        __asan_unpoison_memory_region(task->StackBottom(), StackBytes);
#endif
        ::munmap(task->memory, StackBytes + GuardBytes);
        delete task;
        --worker.tasks;
        Ended();
      } else if (task->blocking) {
        // Handed over only now that the task's stack is left: it may be resumed at once.
        m_pool->Run(task);
      } else {
        timers.emplace_back(task->deadline, task);
        std::push_heap(timers.begin(), timers.end(), later);
      }
    }
    ready.clear();
  }
}

}  // namespace kvr::cli
