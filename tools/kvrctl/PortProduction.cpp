#include "PortProduction.h"

#include "Exchanges.h"
#include "Report.h"
#include "Verify.h"
#include "control/ExchangeReasons.h"
#include "serial/OpenDiagnosis.h"
#include "serial/PortDiscovery.h"
#include "serial/PortIdentity.h"

namespace kvr::cli {

TPortProduction::TPortProduction(const QString& port, IStation& station, const TRequest& request,
                                 TProductionRecords& records, IUnitSource& units,
                                 std::function<bool()> stop, bool named)
    : m_port(port),
      m_station(station),
      m_request(request),
      m_records(records),
      m_units(units),
      m_stop(std::move(stop)),
      m_named(named),
      m_link(station.NewLink(port)),
      m_stepTimer(station.NewTimer()),
      m_session(*m_link, *m_stepTimer, station.Work()),
      m_schedule(station.NewTickTimer(), station.NewTimer()) {
  m_schedule.Serve(m_monitor);
}

TPortProduction::~TPortProduction() { m_schedule.StopAll(); }

void TPortProduction::Start() {
  OpenModulePort(m_session, m_port, m_station.Work(),
                 [this](bool opened, const QString& why) { Opened(opened, why); });
}

void TPortProduction::Opened(bool opened, const QString& why) {
  m_opening = false;
  if (!opened) {
    // A port named on the command line is an error; one that --all found is only noted.
    if (m_named)
      m_records.PortError(m_port, why);
    else
      Progress(why + QStringLiteral("; left alone"));
    return MarkDone();
  }
  m_records.PortSeen(m_port);
  Progress(QStringLiteral("waiting for modules (Ctrl-C ends)"));
  LearnAdapter([this] {
    if (m_finishing) return TryClose();
    // A port just opened is looked at right away.
    m_schedule.PollNow();
  });
}

void TPortProduction::LearnAdapter(std::function<void()> then) {
  // The system's device tree is read on the pool: a busy udev or sysfs must not hold up the
  // other ports.
  auto adapter = std::make_shared<QString>();
  ++m_away;
  m_station.Work().Run([adapter, port = m_port] { *adapter = AdapterIdentity(port); },
                       [this, adapter, then = std::move(then)] {
                         --m_away;
                         m_adapter = *adapter;
                         then();
                       });
}

void TPortProduction::PortBack(bool) {
  Progress(QStringLiteral("is back"));
  // Another adapter may have come back under the same name.
  LearnAdapter([this] { TryClose(); });
}

void TPortProduction::GiveBackSlot() {
  if (m_slot) m_units.GiveBack(*std::exchange(m_slot, std::nullopt));
}

void TPortProduction::Finish() {
  if (!m_finishing) {
    m_finishing = true;
    m_schedule.StopAll();
  }
  TryClose();
}

void TPortProduction::TryClose() {
  if (!m_finishing || m_done || m_opening || m_moduleUnderWay || m_away > 0 || m_session.Busy())
    return;
  // A module that kept failing is recorded as it stands when the run ends.
  if (m_pendingFailure && !m_records.LogFailed()) return RecordPendingFailure();
  m_session.Close();
  MarkDone();
}

void TPortProduction::MarkDone() {
  m_done = true;
  if (m_whenDone) m_whenDone();
}

void TPortProduction::BeginModule() {
  m_moduleUnderWay = true;
  m_monitor.HoldPolls();
}

void TPortProduction::EndModule() {
  GiveBackSlot();
  m_moduleUnderWay = false;
  if (m_finishing)
    TryClose();
  else
    m_monitor.ResumePolls();
}

void TPortProduction::Keep(const TModuleRecord& record, std::function<void()> after) {
  ++m_away;
  m_station.Work().Run([this, record] { m_records.Record(record); },
                       [this, after = std::move(after)] {
                         --m_away;
                         if (after) after();
                       });
}

void TPortProduction::RecordPendingFailure() {
  if (!m_pendingFailure) return;
  const TModuleRecord record = *std::exchange(m_pendingFailure, std::nullopt);
  // Nothing else happens on the port until it is on disk, so its records keep their order.
  BeginModule();
  Keep(record, [this] { EndModule(); });
}

void TPortProduction::Refuse(TModuleRecord record, const QString& why) {
  record.result = TModuleRecord::Result::Refused;
  record.detail = why;
  record.time = QDateTime::currentDateTime();
  record.elapsedMs = Now() - m_writeDecided;
  m_pendingFailure.reset();
  m_refused = true;
  Keep(record, [this, why] {
    Progress(QStringLiteral("refused (%1); not written").arg(why));
    EndModule();
  });
}

void TPortProduction::Inspect(TModuleRecord record, const TReadResult& read) {
  record.time = QDateTime::currentDateTime();
  record.elapsedMs = Now() - m_writeDecided;
  JudgeInspection(m_request, read, m_session.State().rxBuffer.data(), record);
  m_pendingFailure.reset();
  // Like a refused one, an inspected module is not looked at again until it has left.
  m_refused = true;
  const QString module =
      record.version.isEmpty() ? record.family : record.family + QLatin1Char(' ') + record.version;
  Keep(record, [this, module, result = record.result] {
    Progress(QStringLiteral("%1 inspected (%2); waiting for the next module")
                 .arg(module, QLatin1String(ResultWord(result))));
    EndModule();
  });
}

void TPortProduction::Answered(const TPollReply& reply, bool detected) {
  if (detected) Progress(QStringLiteral("%1 detected").arg(ModuleName(reply)));
}

bool TPortProduction::AutoWriteWanted() {
  // With every row of a plan used up or held by other ports, the module waits on the line: a
  // row a failing module gives back is its, at a later answer.
  if (m_refused || m_finishing || !m_units.Available()) return false;
  m_writeDecided = Now();
  return true;
}

void TPortProduction::WriteDue() {
  if (m_finishing || m_moduleUnderWay || m_stop()) return;
  // A poll under way gives way; a reopening port keeps the line, and the next answer is due
  // its write again.
  if (m_session.Running() == TModuleSession::TExchange::Poll) m_session.Abandon();
  if (m_session.Busy()) return;
  m_slot = m_units.Take();
  if (!m_slot) return;
  const TPollReply module = m_session.State().module;
  TModuleRecord record;
  record.port = m_port;
  record.family = FamilyName(module);
  record.version = VersionName(module);
  record.written = m_slot->params;
  record.unit = m_slot->unit;
  record.adapter = m_adapter;
  BeginModule();
  if (const auto why = RefusalByModule(m_request, module)) return Refuse(record, *why);
  if (!m_request.readFirst) return StartWrite(record);
  m_session.Read([this, record](const TReadResult& read) { ReadDone(record, read); });
}

void TPortProduction::ReadDone(TModuleRecord record, const TReadResult& read) {
  m_monitor.ExchangeFinished();
  if (!read.received()) {
    // Most likely the module left between the poll and the read; the next answered poll
    // tries again, and a module that really left is declared gone as usual.
    const QString problem = read.outcome == TExchangeResult::Outcome::Flooded
                                ? QStringLiteral("flooded")
                                : QStringLiteral("no reply");
    if (problem != m_lastReadProblem)
      Progress(QStringLiteral("the read before writing got %1; trying again").arg(problem));
    m_lastReadProblem = problem;
    return EndModule();
  }
  m_lastReadProblem.clear();
  record.before = ValuesBefore(read);
  if (const auto why = RefusalByFrequency(m_request, read, m_session.State().rxBuffer.data()))
    return Refuse(record, *why);
  if (m_request.verifyOnly) return Inspect(record, read);
  if (m_stop()) return NotWritten();
  StartWrite(record);
}

void TPortProduction::NotWritten() {
  Progress(QStringLiteral("the run is ending; not written"));
  EndModule();
}

void TPortProduction::StartWrite(TModuleRecord record) {
  TWriteHooks hooks;
  // A stop that comes before the frame goes out leaves the module as it was.
  hooks.params = [this]() -> std::optional<TModuleParams> {
    if (m_stop()) return std::nullopt;
    return m_slot->params;
  };
  m_session.Write(std::move(hooks),
                  [this, record](const TWriteResult& write) { WriteDone(record, write); });
}

void TPortProduction::WriteDone(TModuleRecord record, const TWriteResult& write) {
  if (write.outcome == TExchangeResult::Outcome::Abandoned) return NotWritten();
  m_monitor.ExchangeFinished();
  const std::optional<TDecodedReply> before = record.before;
  record = WriteRecord(m_port, m_session.State().module, m_slot->params, write.confirmed,
                       WhyWriteFailed(write), Now() - m_writeDecided);
  record.before = before;
  record.unit = m_slot->unit;
  record.adapter = m_adapter;
  if (write.confirmed) {
    record.unit = m_units.Passed(*std::exchange(m_slot, std::nullopt));
    m_pendingFailure.reset();
    const QString module = ModuleName(m_session.State().module);
    return Keep(record, [this, module] {
      Progress(QStringLiteral("%1 programmed; waiting for the next module").arg(module));
      EndModule();
    });
  }
  // The retries run a few times a second; the same reason again is not news.
  if (!m_pendingFailure || m_pendingFailure->detail != record.detail)
    Progress(QStringLiteral("write not verified (%1); retrying while the module stays on the line")
                 .arg(record.detail));
  // The values from before the first attempt are the module's own; later reads show what the
  // failed writes left.
  if (m_pendingFailure && m_pendingFailure->before) record.before = m_pendingFailure->before;
  m_pendingFailure = record;
  EndModule();
}

void TPortProduction::ModuleGone(bool wasPresent) {
  if (wasPresent) Progress(QStringLiteral("module gone"));
  m_refused = false;
  if (!m_moduleUnderWay) RecordPendingFailure();
}

void TPortProduction::PortAway(bool wasPresent) {
  // An adapter that vanishes as soon as it appears is most often taken by brltty: finding out
  // reads the process table, as blocking work.
  auto brltty = std::make_shared<QString>();
  ++m_away;
  m_station.Work().Run(
      [brltty, port = m_port] { *brltty = BrlttyAdvice(port, PortDevicePath(port)); },
      [this, brltty, wasPresent] {
        --m_away;
        QString away = QStringLiteral("went away; waiting for it to come back");
        if (!brltty->isEmpty()) away += QStringLiteral("; ") + *brltty;
        Progress(away);
        ModuleGone(wasPresent);
        TryClose();
      });
}

}  // namespace kvr::cli
