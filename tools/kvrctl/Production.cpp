#include "Production.h"

#include "PortProduction.h"
#include "Records.h"
#include "Report.h"
#include "StopSignals.h"
#include "plan/ProductionPlan.h"
#include "protocol/EscapedText.h"
#include "records/UnitIds.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>

namespace kvr::cli {
namespace {

constexpr int SignalCheckMs = 100;

// The line hands out what each module becomes across all its ports. They all run on the
// station's one thread, so a row or an ID goes to one module without any lock.
class TProductionLine final : public IUnitSource {
 public:
  TProductionLine(const TRequest& request, TProductionRecords& records, IStation& station,
                  TConsole& console, TPlanProgress* plan)
      : m_request(request),
        m_records(records),
        m_station(station),
        m_console(console),
        m_plan(plan) {
    if (!request.idStart.isEmpty()) m_ids.emplace(request.idStart);
  }

  bool Available() const override { return !m_plan || m_plan->CanTake(); }
  std::optional<TSlot> Take() override {
    if (!m_plan) return TSlot{-1, {}, m_request.params};
    const std::optional<int> row = m_plan->Take();
    if (!row) return std::nullopt;
    return TSlot{*row, m_plan->Row(*row).unit, m_plan->Row(*row).params};
  }
  QString Passed(const TSlot& slot) override {
    if (m_plan) {
      m_plan->Passed(slot.row);
      return slot.unit;
    }
    return m_ids ? m_ids->Take() : QString();
  }
  void GiveBack(const TSlot& slot) override {
    if (m_plan) m_plan->GiveBack(slot.row);
  }

  // Starts `port` unless it runs already; one that could not be opened before may be usable
  // now that the list changed.
  void Start(const QString& port, bool named);
  // Starts every listed port that --match takes.
  void Rescan();
  // Whether the run is over; once it is ending, every port is asked to finish.
  bool Finished();

 private:
  bool Stopping() const {
    return m_stopping || TStopSignals::Requested() || m_records.Finished() ||
           (m_plan && m_plan->AllUsed());
  }

  const TRequest& m_request;
  TProductionRecords& m_records;
  IStation& m_station;
  TConsole& m_console;
  TPlanProgress* const m_plan;
  std::optional<TUnitIds> m_ids;
  bool m_stopping = false;
  bool m_signalled = false;
  std::map<QString, std::unique_ptr<TPortProduction>> m_ports;
  // Ports started and not done yet: the line is asked after every step of every port, so it
  // keeps the count rather than looking at each port.
  int m_running = 0;
};

void TProductionLine::Start(const QString& port, bool named) {
  auto& slot = m_ports[port];
  if (slot && !slot->Done()) return;
  slot = std::make_unique<TPortProduction>(
      port, m_station, m_request, m_records, *this, [this] { return Stopping(); }, named);
  ++m_running;
  slot->WhenDone([this] { --m_running; });
  slot->Start();
}

void TProductionLine::Rescan() {
  if (Stopping()) return;
  for (const QString& port : m_station.Ports())
    if (m_request.match.isEmpty() || PortMatches(m_request.match, port)) Start(port, false);
}

bool TProductionLine::Finished() {
  // The ports see the stop between their exchanges, so each module under way is finished and
  // recorded before the summary.
  if (!m_stopping && Stopping()) m_stopping = true;
  // A record waiting for another program's lock on a record file could wait for ever: a stop
  // signal gives it up at once, and the summary names it, even in a run already ending.
  if (!m_signalled && TStopSignals::Requested()) {
    m_signalled = true;
    m_console.Progress(QStringLiteral("%1: finishing the exchanges under way")
                           .arg(TStopSignals::Name(TStopSignals::Signal())));
    m_records.StopWaiting();
  }
  // Ending, each port is asked again until it is done: it may have been waiting for its
  // module's record or its device.
  if (m_stopping)
    for (auto& [name, port] : m_ports)
      if (!port->Done()) port->Finish();
  // Without --all the run also ends when no port is left to work on.
  return m_running == 0 && (m_stopping || !m_request.allPorts);
}

}  // namespace

int RunProduction(const TRequest& request, TConsole& console, IStation& station) {
  // Every record carries its local time. With TZ unset the C library looks at /etc/localtime
  // again at every conversion, several system calls per record; named, it is read once. Set
  // before any thread starts, since the environment is not safe to change beside them.
  if (!qEnvironmentVariableIsSet("TZ")) qputenv("TZ", ":/etc/localtime");
  QString why;
  // The units done already are learnt from the record before it is written to.
  std::map<QString, int> passed;
  if (request.resume) {
    const auto found = PassesInRecord(request.logPath, why);
    if (!found) {
      console.Error(QStringLiteral("--resume: ") + why);
      return ExitUsage;
    }
    passed = *found;
  }
  std::optional<TPlanProgress> plan;
  if (request.plan) plan.emplace(*request.plan, request.perRow, passed);
  TProductionRecords records(RecordOptions(request), console);
  // The record is checked before any port: a run that cannot keep its record must not start.
  if (!records.Prepare(why)) {
    console.Error(why);
    return ExitUsage;
  }
  // One set for every module, said once with where each value comes from: the lines that
  // follow name only what changed.
  for (const QString& line : ProgramSetLines(request))
    console.Progress(line);
  if (request.resume) {
    console.Progress(QStringLiteral("resuming from %1: %2 of %3 units done already")
                         .arg(request.logPath)
                         .arg(plan->RowsDoneBefore())
                         .arg(request.plan->rows.size()));
    if (plan->AllUsed()) return ExitOk;
  }
  TStopSignals stopSignals;
  const auto started = std::chrono::steady_clock::now();
  {
    TProductionLine line(request, records, station, console, plan ? &*plan : nullptr);
    // Without a descriptor for them (none left to the process) the signals are looked for a few
    // times a second instead.
    const std::unique_ptr<IStepTimer> signalCheck = station.NewTimer();
    std::function<void()> lookForSignals = [&] {
      stopSignals.Collect(0);
      signalCheck->CallAfter(SignalCheckMs, lookForSignals);
    };
    if (stopSignals.Descriptor() >= 0)
      station.Watch(stopSignals.Descriptor(), [&stopSignals] { stopSignals.Collect(0); });
    else
      lookForSignals();
    for (const QString& port : request.ports)
      line.Start(port, true);
    if (request.allPorts) {
      console.Progress(QStringLiteral("waiting for ports%1 (Ctrl-C ends)")
                           .arg(request.match.isEmpty()
                                    ? QString()
                                    : QStringLiteral(" matching ") + request.match));
      station.WatchPorts([&line] { line.Rescan(); });
      line.Rescan();
    }
    station.Run([&] { return line.Finished(); });
  }  // every port has finished its exchange and its record
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  const TRecordSummary summary = records.Finish(elapsed);
  // What a line stopped early still owes, for whoever starts it again (--resume).
  if (plan && !plan->AllUsed())
    console.Progress(QStringLiteral("units left: ") +
                     EscapedText(plan->UnitsLeft().join(QStringLiteral(", "))));
  return ExitStatus(summary);
}

}  // namespace kvr::cli
