#include "Station.h"

#include "control/DeadlineQueue.h"
#include "serial/OpenDiagnosis.h"
#include "serial/PortDiscovery.h"
#include "serial/PortWatcher.h"
#include "serial/SerialLink.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QEventLoop>
#include <QFileInfo>
#include <QObject>
#include <QSocketNotifier>

#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kvr::cli {
namespace {

class TRealStation final : public IStation, private IBlockingWork {
 public:
  explicit TRealStation(int blockingThreads)
      : m_clock(ShareNs),
        m_maxThreads(std::max(1, blockingThreads)),
        m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        m_wake(m_wakeFd, QSocketNotifier::Read) {
    m_clock.SetAfterRun([this] { Returned(); });
    QObject::connect(&m_wake, &QSocketNotifier::activated, &m_context, [this] {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
      Returned();
    });
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
      QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &m_context,
                       [this] { AboutToSleep(); });
  }
  // Blocking work still under way, and work handed over but not begun, finishes before its port
  // goes; what would follow it on the loop is dropped with the loop.
  ~TRealStation() override {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_workAsked.notify_all();
    for (std::thread& thread : m_threads)
      thread.join();
    m_wake.setEnabled(false);
    ::close(m_wakeFd);
  }

  std::unique_ptr<ISerialLink> NewLink(const QString&) override {
    return std::make_unique<TSerialLink>();
  }
  std::unique_ptr<IStepTimer> NewTimer() override { return m_clock.NewTimer(); }
  std::unique_ptr<IStepTimer> NewTickTimer() override { return m_clock.NewTickTimer(TickGridNs); }
  IBlockingWork& Work() override { return *this; }
  qint64 NowMs() const override { return m_clock.NowMs(); }
  bool Knows(const QString& port) const override {
    QStringList ports;
    EnumerateSerialPorts(ports);
    return ports.contains(port) || QFileInfo::exists(QStringLiteral("/dev/") + port);
  }

  void Run(const std::function<bool()>& finished) override {
    if (finished()) return;
    QEventLoop loop;
    m_check = [&] {
      if (finished()) loop.quit();
    };
    loop.exec();
    m_check = {};
  }

  void Watch(int fd, std::function<void()> readable) override {
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, &m_context);
    m_watched[fd] = notifier;
    QObject::connect(notifier, &QSocketNotifier::activated, &m_context,
                     [this, readable = std::move(readable)] {
                       readable();
                       Check();
                     });
  }
  void Unwatch(int fd) override {
    const auto watched = m_watched.find(fd);
    if (watched == m_watched.end()) return;
    // Its own signal may be what runs now: it goes once that is over.
    watched->second->setEnabled(false);
    watched->second->deleteLater();
    m_watched.erase(watched);
  }

  void WatchPorts(std::function<void()> changed) override {
    // The list is read again only when a port comes or goes, never on a timer.
    auto* watcher = new TPortWatcher(&m_context);
    QObject::connect(watcher, &TPortWatcher::portsChanged, &m_context,
                     [this, changed = std::move(changed)] {
                       changed();
                       Check();
                     });
  }
  QString OtherReaders(const QString& port) const override { return OtherReadersNote(port); }
  QStringList Ports() const override {
    QStringList ports;
    EnumerateSerialPorts(ports);
    return ports;
  }

 private:
  // The threads are plain standard threads and what they hand back goes through a mutex and an
  // eventfd the loop watches: every ordering between a port's step and its blocking work is then
  // one the thread sanitizer sees, none hidden in a library's own atomics.
  void Run(std::function<void()> work, std::function<void()> then) override {
    {
      std::lock_guard lock(m_mutex);
      m_todo.push_back({std::move(work), std::move(then)});
      if (m_idle == 0 && int(m_threads.size()) < m_maxThreads)
        m_threads.emplace_back([this] { Serve(); });
    }
    m_workAsked.notify_one();
  }

  // One blocking thread: takes work until the station goes, finishing what was handed over.
  void Serve() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      ++m_idle;
      m_workAsked.wait(lock, [this] { return m_stopping || !m_todo.empty(); });
      --m_idle;
      if (m_todo.empty()) return;
      TJob job = std::move(m_todo.front());
      m_todo.pop_front();
      lock.unlock();
      job.work();
      job.work = {};
      lock.lock();
      m_returned.push_back(std::move(job.then));
      // A loop that wakes within the slack anyway takes it then: on a busy station nearly every
      // piece of work comes back without a wake-up of its own.
      if (m_sleepsUntilNs - m_clock.Queue().NowNs() > ReturnSlackNs) WakeLoop();
    }
  }

  void WakeLoop() {
    const std::uint64_t one = 1;
    // A full counter still leaves the descriptor readable, so nothing is lost if this fails.
    [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
  }

  // The loop is about to sleep until its next due step: what came back meanwhile is taken now,
  // and the threads learn how long it will sleep.
  void AboutToSleep() {
    std::lock_guard lock(m_mutex);
    const std::optional<qint64> next = m_clock.Queue().NextWakeNs();
    m_sleepsUntilNs = next ? *next : std::numeric_limits<qint64>::max();
    if (!m_returned.empty()) WakeLoop();
  }

  // On the loop's thread: what follows each finished piece of work.
  void Returned() {
    std::vector<std::function<void()>> returned;
    {
      std::lock_guard lock(m_mutex);
      returned.swap(m_returned);
    }
    for (auto& then : returned)
      if (then) then();
    Check();
  }

  void Check() {
    if (m_check) m_check();
  }

  // Waits that end within 2 ms of each other share a wake-up: on hundreds of ports a wake-up
  // costs more than a port's whole step, and 2 ms took a quarter of kvrctl's time away at 256
  // ports against 1 ms, for a module's time a millisecond or two longer. No wait ends early.
  static constexpr qint64 ShareNs = 2'000'000;
  // Every port's poll tick comes on the same 10 ms boundaries, at most 10 ms late, as the coarse
  // system timer of a 200 ms poll may come (5 %). The exchanges' waits are multiples of 10 ms
  // too, so a busy station wakes about once on each boundary rather than at every port's own
  // moment; the waits themselves stay exact.
  static constexpr qint64 TickGridNs = 10'000'000;
  // How much later than it could, at most, work that came back is taken up on a busy station.
  static constexpr qint64 ReturnSlackNs = 10'000'000;

  struct TJob {
    std::function<void()> work;
    std::function<void()> then;
  };

  TStepClock m_clock;
  QObject m_context;  // lives on the loop's thread: what is watched runs there
  std::function<void()> m_check;
  std::map<int, QSocketNotifier*> m_watched;

  const int m_maxThreads;
  const int m_wakeFd;
  QSocketNotifier m_wake;
  std::mutex m_mutex;
  std::condition_variable m_workAsked;
  std::deque<TJob> m_todo;
  std::vector<std::function<void()>> m_returned;
  std::vector<std::thread> m_threads;
  int m_idle = 0;
  bool m_stopping = false;
  // When the loop wakes next at the latest, as it said before it slept (guarded by m_mutex).
  qint64 m_sleepsUntilNs = std::numeric_limits<qint64>::max();
};

}  // namespace

std::unique_ptr<IStation> RealStation(int blockingThreads) {
  return std::make_unique<TRealStation>(blockingThreads);
}

}  // namespace kvr::cli
