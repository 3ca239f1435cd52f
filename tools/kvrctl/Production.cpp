#include "Production.h"

#include "Exchanges.h"
#include "Fields.h"
#include "Report.h"
#include "control/Timers.h"
#include "serial/OpenDiagnosis.h"
#include "serial/PortDiscovery.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonObject>

#include <csignal>
#include <optional>

namespace kvr::cli {
namespace {

volatile std::sig_atomic_t g_stopRequested = 0;

void RequestStop(int) { g_stopRequested = 1; }

// Ctrl-C and SIGTERM end the run between exchanges, never inside a write: a module is either
// written and verified or left alone. The waits wake within one poll interval to notice.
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

struct TModuleResult {
  QDateTime time;
  QString family;
  QString version;
  bool pass = false;
  QString detail;  // why a write was not verified
};

QString FailureDetail(const TWriteResult& write) {
  if (write.outcome == TExchangeResult::Outcome::Flooded)
    return QStringLiteral("echo flooded (more than %1 bytes), discarded").arg(RxLimit);
  if (write.outcome == TExchangeResult::Outcome::SendFailed)
    return QStringLiteral("cannot send to the port: %1").arg(write.error.detail);
  if (!write.received()) return QStringLiteral("no echo");
  QStringList parts;
  for (const TMismatch& m : Mismatches(write.differences))
    parts << m.text();
  return parts.join(QStringLiteral("; "));
}

class TProduction {
 public:
  TProduction(TModuleSession& session, const TRequest& request, TConsole& console)
      : m_session(session), m_request(request), m_console(console), m_log(request.logPath) {}

  int Run();

 private:
  // Whether the port is there, reopening it when its device came back.
  bool PortAvailable();
  void Answered(const TPollResult& poll);
  void ModuleGone(bool wasPresent);
  bool Record(const TModuleResult& result);
  bool Finished() const {
    return m_failedToLog || (m_request.count > 0 && m_programmed >= m_request.count);
  }
  // The module on the line failed and is leaving, or the run ends with it still failing.
  void RecordPendingFailure() {
    if (m_pendingFailure) {
      ++m_failed;
      Record(*m_pendingFailure);
      m_pendingFailure.reset();
    }
  }

  TModuleSession& m_session;
  const TRequest& m_request;
  TConsole& m_console;
  TResultLog m_log;

  std::optional<TModuleResult> m_pendingFailure;
  int m_programmed = 0;
  int m_failed = 0;
  bool m_failedToLog = false;
  bool m_portAway = false;
  // When the next poll is due; a write restarts the interval, as it does the window's timer.
  QDeadlineTimer m_nextPoll{0, Qt::PreciseTimer};
};

bool TProduction::Record(const TModuleResult& result) {
  const TModuleParams& params = m_request.params;
  const QString time =
      result.time.toOffsetFromUtc(result.time.offsetFromUtc()).toString(Qt::ISODate);
  const QString outcome = result.pass ? QStringLiteral("PASS") : QStringLiteral("FAIL");
  if (m_request.json) {
    QJsonObject object{{QStringLiteral("time"), time},
                       {QStringLiteral("port"), m_request.port},
                       {QStringLiteral("family"), result.family},
                       {QStringLiteral("version"),
                        result.version.isEmpty() ? QJsonValue() : QJsonValue(result.version)},
                       {QStringLiteral("params"), ParamsJson(params)},
                       {QStringLiteral("result"), outcome}};
    if (!result.pass) object.insert(QStringLiteral("detail"), result.detail);
    m_console.Result(JsonLine(object));
  } else {
    QStringList words{time, m_request.port, result.family,
                      result.version.isEmpty() ? QStringLiteral("-") : result.version,
                      QStringLiteral("frequency_mhz=") + MegahertzText(params.kHz)};
    for (const TListField& field : ListFields)
      words << QStringLiteral("%1=%2").arg(QLatin1String(field.csvKey)).arg(params[field.list]);
    words << outcome;
    if (!result.pass) words << result.detail;
    m_console.Result(words.join(QLatin1Char(' ')));
  }

  if (m_request.logPath.isEmpty()) return true;
  QStringList fields{time, m_request.port, result.family, result.version,
                     MegahertzText(params.kHz)};
  for (const TListField& field : ListFields)
    fields << QString::number(params[field.list]);
  fields << outcome << result.detail;
  QString why;
  if (!m_log.Append(fields, why)) {
    // A production record with holes is worse than a stopped line.
    m_console.Error(why + QStringLiteral("; stopping"));
    m_failedToLog = true;
    return false;
  }
  return true;
}

void TProduction::Answered(const TPollResult& poll) {
  if (!poll.wasPresent)
    m_console.Progress(QStringLiteral("%1 detected").arg(ModuleName(poll.reply)));
  if (!m_session.AutoWriteDue()) return;

  // The window's auto-write runs from its own timer this long after the poll that found the
  // module.
  m_session.Wait(timing::AutoWriteDelayMs);
  const TWriteResult write = m_session.Write(m_request.params);
  TModuleResult result{QDateTime::currentDateTime(), FamilyName(poll.reply),
                       VersionName(poll.reply), write.confirmed, QString()};
  if (write.confirmed) {
    m_pendingFailure.reset();
    ++m_programmed;
    Record(result);
    m_console.Progress(
        QStringLiteral("%1 programmed; waiting for the next module").arg(ModuleName(poll.reply)));
  } else {
    result.detail = FailureDetail(write);
    // The retries run a few times a second; the same reason again is not news.
    if (!m_pendingFailure || m_pendingFailure->detail != result.detail)
      m_console.Progress(
          QStringLiteral("write not verified (%1); retrying while the module stays on the line")
              .arg(result.detail));
    m_pendingFailure = result;
  }
  m_nextPoll.setRemainingTime(timing::PollIntervalMs, Qt::PreciseTimer);
}

void TProduction::ModuleGone(bool wasPresent) {
  if (wasPresent) m_console.Progress(QStringLiteral("module gone"));
  RecordPendingFailure();
}

bool TProduction::PortAvailable() {
  if (m_session.IsOpen() && !m_session.DeviceLost()) return true;
  if (!m_portAway) {
    QString away = QStringLiteral("%1 went away; waiting for it to come back").arg(m_request.port);
    // An adapter that vanishes as soon as it appears is most often taken by brltty.
    const QString brltty = BrlttyAdvice(m_request.port, PortDevicePath(m_request.port));
    if (!brltty.isEmpty()) away += QStringLiteral("; ") + brltty;
    m_console.Progress(away);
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
  m_console.Progress(QStringLiteral("%1 is back").arg(m_request.port));
  m_portAway = false;
  return true;
}

int TProduction::Run() {
  TStopSignals stopSignals;
  m_console.Progress(QStringLiteral("waiting for modules on %1 (Ctrl-C ends)").arg(m_request.port));
  while (!TStopSignals::Requested() && !Finished()) {
    const qint64 wait = m_nextPoll.remainingTime();
    if (wait > 0) {
      m_session.Wait(int(wait));
      continue;  // a stop may have come in during the wait
    }
    m_nextPoll.setRemainingTime(timing::PollIntervalMs, Qt::PreciseTimer);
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
  if (!m_failedToLog) RecordPendingFailure();

  if (m_request.json) {
    m_console.Result(JsonLine(
        {{QStringLiteral("programmed"), m_programmed}, {QStringLiteral("failed"), m_failed}}));
  } else {
    m_console.Result(QStringLiteral("%1 programmed, %2 failed").arg(m_programmed).arg(m_failed));
  }
  if (m_failedToLog) return ExitOther;
  if (m_failed > 0) return ExitRejected;
  return m_programmed > 0 ? ExitOk : ExitNoModule;
}

}  // namespace

QStringList TResultLog::Header() {
  QStringList header{QStringLiteral("time"), QStringLiteral("port"), QStringLiteral("family"),
                     QStringLiteral("version"), QStringLiteral("frequency_mhz")};
  for (const TListField& field : ListFields)
    header << QLatin1String(field.csvKey);
  header << QStringLiteral("result") << QStringLiteral("detail");
  return header;
}

QByteArray TResultLog::CsvLine(const QStringList& fields) {
  QStringList quoted;
  for (QString field : fields) {
    if (field.contains(QLatin1Char(',')) || field.contains(QLatin1Char('"')) ||
        field.contains(QLatin1Char('\n')) || field.contains(QLatin1Char('\r'))) {
      field.replace(QLatin1Char('"'), QStringLiteral("\"\""));
      field = QLatin1Char('"') + field + QLatin1Char('"');
    }
    quoted << field;
  }
  return quoted.join(QLatin1Char(',')).toUtf8() + '\n';
}

bool TResultLog::Write(const QByteArray& line, QString& why) {
  // Opened for each line, so the record survives a crash, and a file moved away by log
  // rotation is started afresh, header and all.
  QFile file(m_path);
  bool ok = file.open(QIODevice::WriteOnly | QIODevice::Append);
  if (ok && file.size() == 0) {
    const QByteArray header = CsvLine(Header());
    ok = file.write(header) == header.size();
  }
  ok = ok && file.write(line) == line.size() && file.flush();
  if (!ok) why = QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString());
  return ok;
}

bool TResultLog::Prepare(QString& why) { return Write({}, why); }

bool TResultLog::Append(const QStringList& fields, QString& why) {
  return Write(CsvLine(fields), why);
}

int RunProduction(TModuleSession& session, const TRequest& request, TConsole& console) {
  return TProduction(session, request, console).Run();
}

}  // namespace kvr::cli
