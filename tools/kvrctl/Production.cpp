#include "Production.h"

#include "PortProduction.h"
#include "PortScheduler.h"
#include "Records.h"
#include "Report.h"
#include "StopSignals.h"
#include "serial/PortDiscovery.h"
#include "serial/PortWatcher.h"
#include "serial/SerialLink.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

namespace kvr::cli {
namespace {

// While a port's session waits, its task gives way to the other ports' until the wait is over.
class TTaskWait final : public IWait {
 public:
  void Wait(int ms) override { TPortScheduler::Wait(ms); }
};

// How often the line looks whether the run has ended: a stop shows within a tenth of a second.
constexpr int LineCheckMs = 100;

class TRealPortRig final : public IPortRig {
 public:
  ISerialLink& Link() override { return m_link; }
  IWait& Wait() override { return m_wait; }
  qint64 NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void Blocking(const std::function<void()>& work) override { TPortScheduler::Blocking(work); }

 private:
  TSerialLink m_link{[](const std::function<void()>& call) { TPortScheduler::Blocking(call); }};
  TTaskWait m_wait;
};

// The workers, one task per port on a few threads, and the wait for them to end.
class TProductionLine {
 public:
  TProductionLine(const TRequest& request, TProductionRecords& records, const TPortRigFactory& rigs)
      : m_request(request), m_records(records), m_rigs(rigs) {}
  // The scheduler, destroyed before the workers, waits for every one of them to end.
  ~TProductionLine() { m_stop = true; }
  TProductionLine(const TProductionLine&) = delete;
  TProductionLine& operator=(const TProductionLine&) = delete;

  bool Stopped() const { return m_stop || TStopSignals::Requested() || m_records.Finished(); }
  // Starts a worker for `port` unless one runs there already.
  void Start(const QString& port, bool named);
  bool AllDone() const {
    for (const auto& [port, worker] : m_workers)
      if (!worker->done) return false;
    return true;
  }
  // Starts a worker for every listed port that --match takes.
  void Rescan();

 private:
  struct TWorker {
    std::unique_ptr<IPortRig> rig;
    std::unique_ptr<TPortProduction> production;
    std::atomic<bool> done{false};
  };

  const TRequest& m_request;
  TProductionRecords& m_records;
  const TPortRigFactory& m_rigs;
  std::atomic<bool> m_stop{false};
  std::map<QString, std::unique_ptr<TWorker>> m_workers;
  // At most a thread per core.
  TPortScheduler m_scheduler{int(std::max(1u, std::thread::hardware_concurrency()))};
};

void TProductionLine::Start(const QString& port, bool named) {
  auto& slot = m_workers[port];
  // A port that could not be opened before may be usable now that the list changed.
  if (slot && !slot->done) return;
  slot = std::make_unique<TWorker>();
  TWorker* worker = slot.get();
  worker->rig = m_rigs(port);
  worker->production = std::make_unique<TPortProduction>(
      port, *worker->rig, m_request, m_records, [this] { return Stopped(); }, named);
  m_scheduler.Spawn([worker] {
    worker->production->Run();
    worker->done = true;
  });
}

void TProductionLine::Rescan() {
  if (Stopped()) return;
  QStringList ports;
  EnumerateSerialPorts(ports);
  for (const QString& port : ports)
    if (m_request.match.isEmpty() || PortMatches(m_request.match, port)) Start(port, false);
}

}  // namespace

std::unique_ptr<IPortRig> RealPortRig(const QString&) { return std::make_unique<TRealPortRig>(); }

int RunProduction(const TRequest& request, TConsole& console, const TPortRigFactory& rigs) {
  // Every record carries its local time. With TZ unset the C library looks at /etc/localtime
  // again at every conversion, several system calls per record; named, it is read once. Set
  // before any thread starts, since the environment is not safe to change beside them.
  if (!qEnvironmentVariableIsSet("TZ")) qputenv("TZ", ":/etc/localtime");
  TProductionRecords records(RecordOptions(request), console);
  QString why;
  // The record is checked before any port: a run that cannot keep its record must not start.
  if (!records.Prepare(why)) {
    console.Error(why);
    return ExitUsage;
  }
  // One set for every module, said once with where each value comes from: the lines that
  // follow name only what changed.
  for (const QString& line : ProgramSetLines(request))
    console.Progress(line);
  TStopSignals stopSignals;
  const auto started = std::chrono::steady_clock::now();
  {
    TProductionLine line(request, records, rigs);
    for (const QString& port : request.ports)
      line.Start(port, true);
    if (request.allPorts) {
      console.Progress(QStringLiteral("waiting for ports%1 (Ctrl-C ends)")
                           .arg(request.match.isEmpty()
                                    ? QString()
                                    : QStringLiteral(" matching ") + request.match));
      // The list is read again only when a port comes or goes, never on a timer.
      TPortWatcher watcher;
      QObject::connect(&watcher, &TPortWatcher::portsChanged, [&] { line.Rescan(); });
      QEventLoop loop;
      QTimer tick;
      QObject::connect(&tick, &QTimer::timeout, [&] {
        if (stopSignals.Collect(0) || line.Stopped()) loop.quit();
      });
      tick.start(LineCheckMs);
      line.Rescan();
      loop.exec();
    } else {
      while (!line.Stopped() && !line.AllDone())
        stopSignals.Collect(LineCheckMs);
    }
    // The workers see the stop between their exchanges, so each module under way is finished
    // and recorded before the summary.
    if (TStopSignals::Requested())
      console.Progress(QStringLiteral("%1: finishing the exchanges under way")
                           .arg(TStopSignals::Name(TStopSignals::Signal())));
  }  // every worker has finished its exchange and its record
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  return ExitStatus(records.Finish(elapsed));
}

}  // namespace kvr::cli
