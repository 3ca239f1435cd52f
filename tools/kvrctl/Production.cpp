#include "Production.h"

#include "Exchanges.h"
#include "Records.h"
#include "Report.h"
#include "Verify.h"
#include "control/ModuleSession.h"
#include "control/Timers.h"
#include "protocol/Timing.h"
#include "serial/OpenDiagnosis.h"
#include "serial/PortDiscovery.h"
#include "serial/PortWatcher.h"
#include "serial/SerialLink.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <fnmatch.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <thread>

namespace kvr::cli {
namespace {

volatile std::sig_atomic_t g_stopRequested = 0;

void RequestStop(int) { g_stopRequested = 1; }

// Ctrl-C and SIGTERM end the run between exchanges, never inside a write: a module is either
// written and verified or left alone. The workers look between their waits, which are never
// longer than one poll interval.
class TStopSignals {
 public:
  TStopSignals() {
    g_stopRequested = 0;
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &m_oldInt);
    sigaction(SIGTERM, &action, &m_oldTerm);
  }
  ~TStopSignals() {
    sigaction(SIGINT, &m_oldInt, nullptr);
    sigaction(SIGTERM, &m_oldTerm, nullptr);
  }
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  static bool Requested() { return g_stopRequested != 0; }

 private:
  struct sigaction m_oldInt {};
  struct sigaction m_oldTerm {};
};

// A worker has nothing else to do while its session waits: it sleeps.
class TSleepWait final : public IWait {
 public:
  void Wait(int ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

class TRealPortRig final : public IPortRig {
 public:
  ISerialLink& Link() override { return m_link; }
  IWait& Wait() override { return m_wait; }
  qint64 NowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

 private:
  TSerialLink m_link;
  TSleepWait m_wait;
};

QString FailureDetail(const TWriteResult& write) {
  if (write.outcome == TExchangeResult::Outcome::Flooded)
    return QStringLiteral("echo flooded (more than %1 bytes), discarded").arg(RxLimit);
  if (write.outcome == TExchangeResult::Outcome::SendFailed)
    return QStringLiteral("cannot send to the port: %1").arg(write.error.detail);
  if (!write.received()) return QStringLiteral("no echo");
  if (write.count < ReplySize) return ShortReplyText(write.count);
  QStringList parts;
  for (const TMismatch& m : Mismatches(write.differences))
    parts << m.text();
  return parts.join(QStringLiteral("; "));
}

// One port's production loop, on a worker thread of its own.
class TPortProduction {
 public:
  TPortProduction(const QString& port, IPortRig& rig, const TRequest& request,
                  TProductionRecords& records, std::function<bool()> stop, bool named)
      : m_port(port),
        m_rig(rig),
        m_request(request),
        m_records(records),
        m_stop(std::move(stop)),
        m_named(named) {}

  void Run();

 private:
  qint64 Now() { return m_rig.NowMs(); }
  void Progress(const QString& text) { m_records.Progress(m_port, text); }
  // Whether the port is there, reopening it when its device came back.
  bool PortAvailable();
  void Answered(const TPollResult& poll);
  void ModuleGone(bool wasPresent);
  void Refuse(TModuleRecord& record, const QString& why, qint64 start);
  // --verify-only: the module read is compared with the run's values, and left as it is.
  void Inspect(TModuleRecord& record, const TReadResult& read, qint64 start);
  // The module on the line failed and is leaving, or the run ends with it still failing.
  void RecordPendingFailure() {
    if (m_pendingFailure) {
      m_records.Record(*m_pendingFailure);
      m_pendingFailure.reset();
    }
  }

  const QString m_port;
  IPortRig& m_rig;
  const TRequest& m_request;
  TProductionRecords& m_records;
  const std::function<bool()> m_stop;
  const bool m_named;
  TModuleSession m_session{m_rig.Link(), m_rig.Wait()};

  std::optional<TModuleRecord> m_pendingFailure;
  // This appearance of the module was refused or inspected: it stays unwritten until it leaves.
  bool m_refused = false;
  bool m_portAway = false;
  QString m_lastReadProblem;
  // When the next poll is due; a write restarts the interval, as it does the window's timer.
  qint64 m_nextPoll = 0;
};

void TPortProduction::Refuse(TModuleRecord& record, const QString& why, qint64 start) {
  record.result = TModuleRecord::Result::Refused;
  record.detail = why;
  record.time = QDateTime::currentDateTime();
  record.elapsedMs = Now() - start;
  m_pendingFailure.reset();
  m_refused = true;
  m_records.Record(record);
  Progress(QStringLiteral("refused (%1); not written").arg(why));
}

void TPortProduction::Inspect(TModuleRecord& record, const TReadResult& read, qint64 start) {
  record.time = QDateTime::currentDateTime();
  record.elapsedMs = Now() - start;
  if (read.count < ReplySize) {
    record.result = TModuleRecord::Result::Fail;
    record.detail = ShortReplyText(read.count);
  } else if (!read.decoded.ok()) {
    record.result = TModuleRecord::Result::Fail;
    record.detail = QStringLiteral("reply rejected: ") +
                    RejectionText(read.decoded, m_session.State().rxBuffer.data());
  } else {
    const auto comparisons = CompareFields(m_request.params, read.decoded.params);
    record.detail = MismatchDetail(comparisons);
    record.result =
        record.detail.isEmpty() ? TModuleRecord::Result::Match : TModuleRecord::Result::Mismatch;
  }
  m_pendingFailure.reset();
  m_refused = true;
  m_records.Record(record);
  const QString module =
      record.version.isEmpty() ? record.family : record.family + QLatin1Char(' ') + record.version;
  Progress(QStringLiteral("%1 inspected (%2); waiting for the next module")
               .arg(module, QLatin1String(ResultWord(record.result))));
}

void TPortProduction::Answered(const TPollResult& poll) {
  if (!poll.wasPresent) Progress(QStringLiteral("%1 detected").arg(ModuleName(poll.reply)));
  if (!m_session.AutoWriteDue() || m_refused) return;
  const qint64 start = Now();

  // The window's auto-write runs from its own timer this long after the poll that found the
  // module.
  m_session.Wait(timing::AutoWriteDelayMs);
  TModuleRecord record;
  record.port = m_port;
  record.family = FamilyName(poll.reply);
  record.version = VersionName(poll.reply);
  record.written = m_request.params;
  if (const auto why = RefusalByModule(m_request, poll.reply)) return Refuse(record, *why, start);

  if (m_request.readFirst) {
    const TReadResult read = m_session.Read();
    if (!read.received()) {
      // Most likely the module left between the poll and the read; the next answered poll
      // tries again, and a module that really left is declared gone as usual.
      const QString problem = read.outcome == TExchangeResult::Outcome::Flooded
                                  ? QStringLiteral("flooded")
                                  : QStringLiteral("no reply");
      if (problem != m_lastReadProblem)
        Progress(QStringLiteral("the read before writing got %1; trying again").arg(problem));
      m_lastReadProblem = problem;
      m_nextPoll = Now() + timing::PollIntervalMs;
      return;
    }
    m_lastReadProblem.clear();
    record.before = ValuesBefore(read);
    if (const auto why = RefusalByFrequency(m_request, read, m_session.State().rxBuffer.data()))
      return Refuse(record, *why, start);
    if (m_request.verifyOnly) return Inspect(record, read, start);
  }

  const TWriteResult write = m_session.Write(m_request.params);
  record.time = QDateTime::currentDateTime();
  record.elapsedMs = Now() - start;
  if (write.confirmed) {
    m_pendingFailure.reset();
    record.result = TModuleRecord::Result::Pass;
    m_records.Record(record);
    Progress(
        QStringLiteral("%1 programmed; waiting for the next module").arg(ModuleName(poll.reply)));
  } else {
    record.result = TModuleRecord::Result::Fail;
    record.detail = FailureDetail(write);
    // The retries run a few times a second; the same reason again is not news.
    if (!m_pendingFailure || m_pendingFailure->detail != record.detail)
      Progress(
          QStringLiteral("write not verified (%1); retrying while the module stays on the line")
              .arg(record.detail));
    // The values from before the first attempt are the module's own; later reads show what
    // the failed writes left.
    if (m_pendingFailure && m_pendingFailure->before) record.before = m_pendingFailure->before;
    m_pendingFailure = record;
  }
  m_nextPoll = Now() + timing::PollIntervalMs;
}

void TPortProduction::ModuleGone(bool wasPresent) {
  if (wasPresent) Progress(QStringLiteral("module gone"));
  m_refused = false;
  RecordPendingFailure();
}

bool TPortProduction::PortAvailable() {
  if (m_session.IsOpen() && !m_session.DeviceLost()) return true;
  if (!m_portAway) {
    QString away = QStringLiteral("went away; waiting for it to come back");
    // An adapter that vanishes as soon as it appears is most often taken by brltty.
    const QString brltty = BrlttyAdvice(m_port, PortDevicePath(m_port));
    if (!brltty.isEmpty()) away += QStringLiteral("; ") + brltty;
    Progress(away);
    m_portAway = true;
    // The module went with the device. Waiting for three missed polls instead would take a
    // module found on the reopened port for the one already written, and skip it.
    const bool wasPresent = m_session.Present();
    m_session.ForgetModule();
    ModuleGone(wasPresent);
  }
  // Reopened by the name it was given, so an adapter plugged in again, or a new virtual
  // module under the same name, carries on the run. Until then this only looks for the device
  // node, five times a second.
  if (!m_session.Reconnect()) return false;
  Progress(QStringLiteral("is back"));
  m_portAway = false;
  return true;
}

void TPortProduction::Run() {
  QString why;
  if (!OpenModulePort(m_session, m_port, why)) {
    // A port named on the command line is an error; one that --all found is only noted.
    if (m_named)
      m_records.PortError(m_port, why);
    else
      Progress(why + QStringLiteral("; left alone"));
    return;
  }
  m_records.PortSeen(m_port);
  Progress(QStringLiteral("waiting for modules (Ctrl-C ends)"));
  m_nextPoll = Now();
  while (!m_stop()) {
    const qint64 wait = m_nextPoll - Now();
    if (wait > 0) {
      m_session.Wait(int(std::min<qint64>(wait, timing::PollIntervalMs)));
      continue;  // a stop may have come in during the wait
    }
    m_nextPoll = Now() + timing::PollIntervalMs;
    if (!PortAvailable()) continue;
    const TPollResult poll = m_session.Poll();
    switch (poll.outcome) {
      case TPollResult::Outcome::Answered:
        Answered(poll);
        break;
      case TPollResult::Outcome::Lost:
        ModuleGone(poll.wasPresent);
        break;
      default:
        break;  // a miss, an odd answer or a flood changes nothing yet
    }
  }
  if (!m_records.LogFailed()) RecordPendingFailure();
  m_session.Close();
}

// The workers, one per port, and the wait for them to end.
class TProductionLine {
 public:
  TProductionLine(const TRequest& request, TProductionRecords& records, const TPortRigFactory& rigs)
      : m_request(request), m_records(records), m_rigs(rigs) {}
  ~TProductionLine() {
    m_stop = true;
    for (auto& [port, worker] : m_workers)
      worker->thread.join();
  }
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
    std::thread thread;
  };

  const TRequest& m_request;
  TProductionRecords& m_records;
  const TPortRigFactory& m_rigs;
  std::atomic<bool> m_stop{false};
  std::map<QString, std::unique_ptr<TWorker>> m_workers;
};

void TProductionLine::Start(const QString& port, bool named) {
  auto& slot = m_workers[port];
  if (slot) {
    if (!slot->done) return;
    // A port that could not be opened before may be usable now that the list changed.
    slot->thread.join();
  }
  slot = std::make_unique<TWorker>();
  TWorker* worker = slot.get();
  worker->rig = m_rigs(port);
  worker->production = std::make_unique<TPortProduction>(
      port, *worker->rig, m_request, m_records, [this] { return Stopped(); }, named);
  worker->thread = std::thread([worker] {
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

bool PortMatches(const QString& glob, const QString& port) {
  const QByteArray pattern = QFile::encodeName(glob);
  const auto matches = [&](const QString& text) {
    return ::fnmatch(pattern.constData(), QFile::encodeName(text).constData(), 0) == 0;
  };
  if (matches(port)) return true;
  const QString device = PortDevicePath(port);
  if (device.isEmpty()) return false;
  if (matches(device)) return true;
  const QString target = QFileInfo(device).canonicalFilePath();
  const QDir byId(QStringLiteral("/dev/serial/by-id"));
  for (const QFileInfo& link :
       byId.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
    if (link.canonicalFilePath() == target &&
        (matches(link.filePath()) || matches(link.fileName())))
      return true;
  return false;
}

int RunProduction(const TRequest& request, TConsole& console, const TPortRigFactory& rigs) {
  TProductionRecords records(request, console);
  QString why;
  // The record is checked before any port: a run that cannot keep its record must not start.
  if (!records.Prepare(why)) {
    console.Error(why);
    return ExitUsage;
  }
  // One set for every module, said once: the lines that follow name only what changed.
  console.Progress(
      (request.verifyOnly ? QStringLiteral("expecting %1") : QStringLiteral("writing %1"))
          .arg(ParamsSummary(request.params)));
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
        if (line.Stopped()) loop.quit();
      });
      tick.start(timing::PollIntervalMs / 2);
      line.Rescan();
      loop.exec();
    } else {
      while (!line.Stopped() && !line.AllDone())
        std::this_thread::sleep_for(std::chrono::milliseconds(timing::PollIntervalMs / 2));
    }
  }  // every worker has finished its exchange and its record
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  return records.Finish(elapsed);
}

}  // namespace kvr::cli
