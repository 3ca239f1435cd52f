/*
 * Takes the results of modules handled on several ports, puts each into the CSV and JSON record
 * files, counts it per port and for the run, and shows it through the output interface. Prepare
 * comes first, Record once per module, Finish at the end for the totals. Two locks split the work:
 * m_mutex covers counts and output, m_fileMutex the queues of lines bound for disk. A failed write
 * ends file keeping for the rest of the run, and the records it lost are listed by Finish.
 */
#include "ProductionRecords.h"

#include "protocol/EscapedText.h"

#include <QJsonArray>

#include <utility>

namespace kvr {

// The later initialisers read m_options because the parameter has already been moved from, so
// m_options has to be declared before the members built from it.
TProductionRecords::TProductionRecords(TRecordOptions options, IRecordOutput& output)
    : m_options(std::move(options)),
      m_output(output),
      m_csv(m_options.csvPath, TResultLog::CsvLine(TResultLog::Header(m_options.inspecting))),
      m_json(m_options.jsonPath, {}),
      m_lockWait([this](const QString& path, const QString& holder) { LockNotice(path, holder); },
                 m_options.lockPatienceMs) {}

void TProductionRecords::LockNotice(const QString& path, const QString& holder) {
  const std::lock_guard lock(m_mutex);
  m_output.Progress(RecordLockNotice(path, holder));
}

bool TProductionRecords::Prepare(QString& why) { return PrepareRecordFiles(m_csv, m_json, why); }

// Returns false when the record did not reach the files, though it is still counted and shown.
bool TProductionRecords::Record(const TModuleRecord& record) {
  const QJsonObject json = RecordJson(record);
  QString why;
  // Runs before m_mutex is taken: the file write is handed m_lockWait, whose notice takes m_mutex
  // itself, and other ports can go on reporting while a write waits.
  const bool kept = Keep(m_csv.IsSet() ? TResultLog::CsvLine(TResultLog::Fields(record)) : "",
                         m_json.IsSet() ? JsonLine(json) : "", why);
  const std::lock_guard lock(m_mutex);
  TCounts& counts = m_counts[record.port];
  switch (record.result) {
    case TModuleRecord::Result::Pass:
      ++counts.programmed;
      ++m_programmed;
      // The limit spans all ports: with a count of 10, the tenth pass finishes the run whichever
      // port it came from. Failed and refused modules do not count, and a count of 0 sets no
      // limit.
      if (m_options.count > 0 && m_programmed >= m_options.count) m_finished = true;
      break;
    case TModuleRecord::Result::Fail:
      ++counts.failed;
      break;
    case TModuleRecord::Result::Refused:
      ++counts.refused;
      break;
    // An inspected module counts toward the run's count whatever it was found to hold.
    case TModuleRecord::Result::Match:
    case TModuleRecord::Result::Mismatch:
      ++(record.result == TModuleRecord::Result::Match ? counts.matched : counts.mismatched);
      ++m_programmed;
      if (m_options.count > 0 && m_programmed >= m_options.count) m_finished = true;
      break;
  }
  // The module has been dealt with either way, so its result is shown; only then the stop.
  const QString line = RecordLine(record);
  m_output.Result(m_options.jsonOutput ? JsonLine(json) : line.toLocal8Bit() + '\n');
  if (!kept) m_unwritten << line;
  // Several ports may lose records to the same failure, so the reason is shown once.
  if (!kept && !why.isEmpty() && !m_failureShown) {
    m_output.Error(why + QStringLiteral("; stopping"));
    m_failureShown = true;
  }
  return kept;
}

// Group commit: each caller queues its lines, takes a ticket and returns once a batch covering
// that ticket has been written or has failed. With no record file set there is nothing to lose, so
// the record counts as kept.
bool TProductionRecords::Keep(const QByteArray& csv, const QByteArray& json, QString& why) {
  if (!m_csv.IsSet() && !m_json.IsSet()) return true;
  std::unique_lock files(m_fileMutex);
  // `why` stays empty here, so Record adds the line to m_unwritten without another error.
  if (m_logFailed) return false;
  m_csvQueue += csv;
  m_jsonQueue += json;
  const qint64 ticket = ++m_queued;
  // The first to find the files free writes for everyone waiting; records that come during
  // its write wait for it, then go to disk together.
  while (m_written < ticket) {
    // A write failed meanwhile: the lines still waiting are not kept either.
    if (m_logFailed) break;
    if (m_writing) {
      m_fileDone.wait(files);
      continue;
    }
    m_writing = true;
    const QByteArray csvLines = std::exchange(m_csvQueue, {});
    const QByteArray jsonLines = std::exchange(m_jsonQueue, {});
    // If ticket 1 is on disk and 2 to 4 queued up meanwhile, this batch is 2 to 4, three records.
    const qint64 first = m_written + 1, last = m_queued;
    // Unlocked during the disk write so that others can queue; m_writing keeps them from starting
    // a second write.
    files.unlock();
    QString problem;
    bool ok = csvLines.isEmpty() || m_csv.Write(csvLines, problem, &m_lockWait);
    if (ok && !jsonLines.isEmpty() && !m_json.Write(jsonLines, problem, &m_lockWait)) {
      ok = false;
      // The CSV record kept what the JSON record could not: a reader comparing them must know.
      if (!csvLines.isEmpty()) problem += RecordFilesDiffer(m_csv, m_json, last - first + 1);
    }
    files.lock();
    if (!ok) {
      // Nothing more goes to the files: a record with holes is worse than a stopped line.
      m_failedFrom = first;
      m_failure = problem;
      m_logFailed = true;
      m_finished = true;
    }
    // Advances after a failure too, so that waiters leave the loop; m_failedFrom then tells them
    // the outcome.
    m_written = last;
    m_writing = false;
    m_fileDone.notify_all();
  }
  // Batches before the failed one are on disk. If 5 to 7 failed, a thread with ticket 4 that wakes
  // late still reports success, while 5 and later report the failure.
  if (ticket < m_failedFrom) return true;
  m_csvQueue.clear();
  m_jsonQueue.clear();
  why = m_failure;
  return false;
}

void TProductionRecords::Progress(const QString& port, const QString& text) {
  const std::lock_guard lock(m_mutex);
  m_output.Progress(EscapedText(port) + QStringLiteral(": ") + text);
}

void TProductionRecords::PortSeen(const QString& port) {
  const std::lock_guard lock(m_mutex);
  // Creates a zero entry, so a port that never handled a module still appears in the summary.
  m_counts[port];
}

void TProductionRecords::PortError(const QString& port, const QString& why) {
  const std::lock_guard lock(m_mutex);
  m_counts[port].portError = true;
  m_output.Error(why);
  if (m_options.jsonOutput)
    m_output.Result(JsonLine({{QStringLiteral("port"), port},
                              {QStringLiteral("status"), QStringLiteral("port error")},
                              {QStringLiteral("error"), why}}));
}

QString TProductionRecords::CountsText(const TCounts& counts) const {
  if (m_options.inspecting)
    return QStringLiteral("%1 matched, %2 mismatched, %3 failed, %4 refused")
        .arg(counts.matched)
        .arg(counts.mismatched)
        .arg(counts.failed)
        .arg(counts.refused);
  return QStringLiteral("%1 programmed, %2 failed, %3 refused")
      .arg(counts.programmed)
      .arg(counts.failed)
      .arg(counts.refused);
}

QJsonObject TProductionRecords::CountsJson(const TCounts& counts) const {
  QJsonObject object;
  if (m_options.inspecting) {
    object.insert(QStringLiteral("matched"), counts.matched);
    object.insert(QStringLiteral("mismatched"), counts.mismatched);
  } else {
    object.insert(QStringLiteral("programmed"), counts.programmed);
  }
  object.insert(QStringLiteral("failed"), counts.failed);
  object.insert(QStringLiteral("refused"), counts.refused);
  return object;
}

TRecordSummary TProductionRecords::Finish(qint64 elapsedMs) {
  const std::lock_guard lock(m_mutex);
  TCounts total;
  bool portError = false;
  QJsonArray ports;
  for (const auto& [port, counts] : m_counts) {
    total.programmed += counts.programmed;
    total.failed += counts.failed;
    total.refused += counts.refused;
    total.matched += counts.matched;
    total.mismatched += counts.mismatched;
    portError = portError || counts.portError;
    m_output.Progress(EscapedText(port) + QStringLiteral(": ") + CountsText(counts));
    QJsonObject portCounts = CountsJson(counts);
    portCounts.insert(QStringLiteral("port"), port);
    ports.append(portCounts);
  }
  // At least 1 ms, so the rate never divides by zero. 30 modules in 600000 ms give 180 per hour.
  const double hours = double(std::max<qint64>(elapsedMs, 1)) / 3.6e6;
  // Failed and refused modules are left out of the rate.
  const int handled = total.programmed + total.matched + total.mismatched;
  const double perHour = double(handled) / hours;
  m_output.Progress(QStringLiteral("%1 in %2 s: %3 modules per hour")
                        .arg(CountsText(total))
                        .arg(double(elapsedMs) / 1000.0, 0, 'f', 1)
                        .arg(perHour, 0, 'f', 0));
  if (!m_unwritten.isEmpty()) {
    m_output.Error(
        m_unwritten.size() == 1
            ? QStringLiteral("1 record is not in the record files:")
            : QStringLiteral("%1 records are not in the record files:").arg(m_unwritten.size()));
    for (const QString& line : std::as_const(m_unwritten))
      m_output.Progress(QStringLiteral("  ") + line);
  }
  if (m_options.jsonOutput) {
    QJsonObject summary = CountsJson(total);
    summary.insert(QStringLiteral("seconds"), double(elapsedMs) / 1000.0);
    summary.insert(QStringLiteral("modulesPerHour"), perHour);
    summary.insert(QStringLiteral("ports"), ports);
    if (!m_unwritten.isEmpty())
      summary.insert(QStringLiteral("unwritten"), QJsonArray::fromStringList(m_unwritten));
    m_output.Result(JsonLine(summary));
  }
  return {total.programmed, total.failed, total.refused, total.matched,
          total.mismatched, portError,    m_logFailed,   m_unwritten};
}

}  // namespace kvr
