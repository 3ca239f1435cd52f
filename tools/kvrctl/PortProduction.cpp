#include "PortProduction.h"

#include "Exchanges.h"
#include "Report.h"
#include "Verify.h"
#include "control/ExchangeReasons.h"
#include "serial/OpenDiagnosis.h"
#include "serial/PortDiscovery.h"

namespace kvr::cli {
TPortProduction::TPortProduction(const QString& port, IPortRig& rig, const TRequest& request,
                                 TProductionRecords& records, std::function<bool()> stop,
                                 bool named)
    : m_port(port),
      m_rig(rig),
      m_request(request),
      m_records(records),
      m_stop(std::move(stop)),
      m_named(named) {}

void TPortProduction::RecordPendingFailure() {
  if (m_pendingFailure) {
    Keep(*m_pendingFailure);
    m_pendingFailure.reset();
  }
}

void TPortProduction::Refuse(TModuleRecord& record, const QString& why) {
  record.result = TModuleRecord::Result::Refused;
  record.detail = why;
  record.time = QDateTime::currentDateTime();
  record.elapsedMs = Now() - m_writeDecided;
  m_pendingFailure.reset();
  m_refused = true;
  Keep(record);
  Progress(QStringLiteral("refused (%1); not written").arg(why));
}

void TPortProduction::Inspect(TModuleRecord& record, const TReadResult& read) {
  record.time = QDateTime::currentDateTime();
  record.elapsedMs = Now() - m_writeDecided;
  JudgeInspection(m_request, read, m_session.State().rxBuffer.data(), record);
  m_pendingFailure.reset();
  // Like a refused one, an inspected module is not looked at again until it has left.
  m_refused = true;
  Keep(record);
  const QString module =
      record.version.isEmpty() ? record.family : record.family + QLatin1Char(' ') + record.version;
  Progress(QStringLiteral("%1 inspected (%2); waiting for the next module")
               .arg(module, QLatin1String(ResultWord(record.result))));
}

void TPortProduction::Answered(const TPollReply& reply, bool detected) {
  if (detected) Progress(QStringLiteral("%1 detected").arg(ModuleName(reply)));
}

bool TPortProduction::AutoWriteWanted() {
  if (m_refused) return false;
  m_writeDecided = Now();
  return true;
}

void TPortProduction::WriteDue() {
  const TPollReply module = m_session.State().module;
  TModuleRecord record;
  record.port = m_port;
  record.family = FamilyName(module);
  record.version = VersionName(module);
  record.written = m_request.params;
  if (const auto why = RefusalByModule(m_request, module)) return Refuse(record, *why);

  if (m_request.readFirst) {
    m_monitor.HoldPolls();
    const TReadResult read = m_session.Read();
    m_monitor.ExchangeFinished();
    m_monitor.ResumePolls();
    if (!read.received()) {
      // Most likely the module left between the poll and the read; the next answered poll
      // tries again, and a module that really left is declared gone as usual.
      const QString problem = read.outcome == TExchangeResult::Outcome::Flooded
                                  ? QStringLiteral("flooded")
                                  : QStringLiteral("no reply");
      if (problem != m_lastReadProblem)
        Progress(QStringLiteral("the read before writing got %1; trying again").arg(problem));
      m_lastReadProblem = problem;
      return;
    }
    m_lastReadProblem.clear();
    record.before = ValuesBefore(read);
    if (const auto why = RefusalByFrequency(m_request, read, m_session.State().rxBuffer.data()))
      return Refuse(record, *why);
    if (m_request.verifyOnly) return Inspect(record, read);
  }

  m_monitor.HoldPolls();
  const TWriteResult write = m_session.Write(m_request.params);
  m_monitor.ExchangeFinished();
  m_monitor.ResumePolls();
  record.time = QDateTime::currentDateTime();
  record.elapsedMs = Now() - m_writeDecided;
  if (write.confirmed) {
    m_pendingFailure.reset();
    record.result = TModuleRecord::Result::Pass;
    Keep(record);
    Progress(QStringLiteral("%1 programmed; waiting for the next module").arg(ModuleName(module)));
  } else {
    record.result = TModuleRecord::Result::Fail;
    record.detail = WhyWriteFailed(write);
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
}

void TPortProduction::ModuleGone(bool wasPresent) {
  if (wasPresent) Progress(QStringLiteral("module gone"));
  m_refused = false;
  RecordPendingFailure();
}

void TPortProduction::PortAway(bool wasPresent) {
  QString away = QStringLiteral("went away; waiting for it to come back");
  // An adapter that vanishes as soon as it appears is most often taken by brltty.
  QString brltty;
  m_rig.Blocking([&] { brltty = BrlttyAdvice(m_port, PortDevicePath(m_port)); });
  if (!brltty.isEmpty()) away += QStringLiteral("; ") + brltty;
  Progress(away);
  ModuleGone(wasPresent);
}

void TPortProduction::Run() {
  QString why;
  if (!OpenModulePort(m_session, m_port, why, [this](const auto& call) { m_rig.Blocking(call); })) {
    // A port named on the command line is an error; one that --all found is only noted.
    if (m_named)
      m_records.PortError(m_port, why);
    else
      Progress(why + QStringLiteral("; left alone"));
    return;
  }
  m_records.PortSeen(m_port);
  Progress(QStringLiteral("waiting for modules (Ctrl-C ends)"));
  m_due.PollNow();
  while (!m_stop()) {
    // A stop may come in during any wait; it is looked for before anything further is due.
    if (!m_due.RunDue(m_monitor)) m_session.Wait(m_due.MsToNext());
  }
  if (!m_records.LogFailed()) RecordPendingFailure();
  m_session.Close();
}

}  // namespace kvr::cli
