#include "Production.h"

#include "Exchanges.h"
#include "Fields.h"
#include "Report.h"
#include "protocol/Timing.h"
#include "serial/PumpDelay.h"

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
  if (write.collected.outcome == TCollected::Outcome::Flooded)
    return QStringLiteral("echo flooded (more than %1 bytes), discarded").arg(RxLimit);
  if (!write.received()) return QStringLiteral("no echo");
  QStringList parts;
  for (const TMismatch& m : EchoMismatches(write.tx.data(), write.rx.data()))
    parts << m.text();
  return parts.join(QStringLiteral("; "));
}

class TProduction {
 public:
  TProduction(TSerialLink& link, const TRequest& request, TConsole& console)
      : m_link(link), m_request(request), m_console(console), m_log(request.logPath) {}

  int Run();

 private:
  // Whether the port is open, reopening it when its device went away.
  bool PortAvailable();
  void Answered(const TPollReply& reply);
  void Missed();
  void ModuleGone();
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

  TSerialLink& m_link;
  const TRequest& m_request;
  TConsole& m_console;
  TResultLog m_log;

  // The window's poll state: whether a module is on the line, the polls it may still miss, and
  // whether it was written since it appeared.
  bool m_present = false;
  int m_missesLeft = 0;
  bool m_writtenSinceDetect = false;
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

void TProduction::Answered(const TPollReply& reply) {
  if (!m_present) m_console.Progress(QStringLiteral("%1 detected").arg(ModuleName(reply)));
  m_present = true;
  m_missesLeft = timing::MissesBeforeLoss;
  if (m_writtenSinceDetect) return;

  // The window's auto-write runs from its own timer this long after the poll that found the
  // module.
  PumpDelay(timing::AutoWriteDelayMs);
  const TWriteResult write = WriteParams(m_link, m_request.params);
  TModuleResult result{QDateTime::currentDateTime(), FamilyName(reply), VersionName(reply),
                       write.confirmed, QString()};
  if (write.confirmed) {
    m_writtenSinceDetect = true;
    m_pendingFailure.reset();
    ++m_programmed;
    Record(result);
    m_console.Progress(
        QStringLiteral("%1 programmed; waiting for the next module").arg(ModuleName(reply)));
  } else {
    result.detail = FailureDetail(write);
    // The retries run a few times a second; the same reason again is not news.
    if (!m_pendingFailure || m_pendingFailure->detail != result.detail)
      m_console.Progress(
          QStringLiteral("write not verified (%1); retrying while the module stays on the line")
              .arg(result.detail));
    m_pendingFailure = result;
  }
  m_missesLeft = timing::MissesBeforeLoss;
  m_nextPoll.setRemainingTime(timing::PollIntervalMs, Qt::PreciseTimer);
}

void TProduction::Missed() {
  if (!m_present || --m_missesLeft > 0) return;
  ModuleGone();
}

void TProduction::ModuleGone() {
  if (m_present) m_console.Progress(QStringLiteral("module gone"));
  m_present = false;
  m_writtenSinceDetect = false;
  RecordPendingFailure();
}

bool TProduction::PortAvailable() {
  if (m_link.IsOpen() && !m_link.DeviceLost()) return true;
  if (!m_portAway) {
    m_console.Progress(
        QStringLiteral("%1 went away; waiting for it to come back").arg(m_request.port));
    m_portAway = true;
    // The module went with the device. Waiting for three missed polls instead would take a
    // module found on the reopened port for the one already written, and skip it.
    ModuleGone();
  }
  // Reopened by the name it was given, so an adapter plugged in again, or a new virtual
  // module under the same name, carries on the run.
  m_link.Close();
  QString why;
  if (!OpenModulePort(m_link, m_request.port, why)) return false;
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
      PumpDelay(int(wait));
      continue;  // a stop may have come in during the wait
    }
    m_nextPoll.setRemainingTime(timing::PollIntervalMs, Qt::PreciseTimer);
    // A port that is away answers no poll, so the module on it is lost in the usual way.
    if (!PortAvailable()) {
      Missed();
      continue;
    }
    const TPollResult poll = Poll(m_link);
    // A flood is discarded without counting as a miss: something is on the line.
    if (poll.collected.outcome == TCollected::Outcome::Flooded) continue;
    switch (m_link.DeviceLost() ? TPollReply::Kind::NoAnswer : poll.reply.kind) {
      case TPollReply::Kind::HB71xx:
      case TPollReply::Kind::HB35xx:
        Answered(poll.reply);
        break;
      case TPollReply::Kind::OtherDollar:
        break;  // neither confirms nor loses the module
      case TPollReply::Kind::NoAnswer:
        Missed();
        break;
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

int RunProduction(TSerialLink& link, const TRequest& request, TConsole& console) {
  return TProduction(link, request, console).Run();
}

}  // namespace kvr::cli
