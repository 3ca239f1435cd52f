#include "Station.h"

#include "control/DeadlineQueue.h"
#include "serial/OpenDiagnosis.h"
#include "serial/PortDiscovery.h"
#include "serial/PortWatcher.h"
#include "serial/SerialLink.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QObject>
#include <QSocketNotifier>
#include <QThreadPool>

namespace kvr::cli {
namespace {

class TRealStation final : public IStation, private IBlockingWork {
 public:
  explicit TRealStation(int blockingThreads) : m_clock(TStepClock::ShareNs) {
    m_pool.setMaxThreadCount(std::max(1, blockingThreads));
    m_clock.SetAfterRun([this] { Check(); });
  }
  // Blocking work still under way finishes before its port goes.
  ~TRealStation() override { m_pool.waitForDone(); }

  std::unique_ptr<ISerialLink> NewLink(const QString&) override {
    return std::make_unique<TSerialLink>();
  }
  std::unique_ptr<IStepTimer> NewTimer() override { return m_clock.NewTimer(); }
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
    QObject::connect(notifier, &QSocketNotifier::activated, &m_context,
                     [this, readable = std::move(readable)] {
                       readable();
                       Check();
                     });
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
  void Run(std::function<void()> work, std::function<void()> then) override {
    m_pool.start([this, work = std::move(work), then = std::move(then)]() mutable {
      work();
      // Back on the loop's thread.
      QMetaObject::invokeMethod(
          &m_context,
          [this, then = std::move(then)] {
            then();
            Check();
          },
          Qt::QueuedConnection);
    });
  }

  void Check() {
    if (m_check) m_check();
  }

  TStepClock m_clock;
  QThreadPool m_pool;
  QObject m_context;  // lives on the loop's thread: what comes back from the pool runs there
  std::function<void()> m_check;
};

}  // namespace

std::unique_ptr<IStation> RealStation(int blockingThreads) {
  return std::make_unique<TRealStation>(blockingThreads);
}

}  // namespace kvr::cli
