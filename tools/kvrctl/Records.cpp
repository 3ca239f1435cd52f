#include "Records.h"

#include "ParamOptions.h"
#include "Report.h"

#include <QFile>
#include <QJsonArray>

#include <unistd.h>

namespace kvr::cli {
namespace {

QString TimeText(const QDateTime& time) {
  return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODate);
}

// The key of field `field` (0 frequency, 1 + list index) in the CSV and in JSON.
QString CsvKey(int field) {
  return field == 0 ? QStringLiteral("frequency_mhz") : QLatin1String(ListFields[field - 1].csvKey);
}
QString JsonKey(int field) {
  return field == 0 ? QStringLiteral("frequency") : QLatin1String(ListFields[field - 1].jsonKey);
}

std::uint32_t FieldValue(const TModuleParams& params, int field) {
  return field == 0 ? params.kHz : std::uint32_t(params.index[std::size_t(field - 1)]);
}

// A field's value as people read it: MHz for the frequency, the entry for a list.
QString ValueText(int field, std::uint32_t value) {
  return field == 0 ? MegahertzText(value) : ListValueText(ListFields[field - 1].list, int(value));
}

QStringList ChangedKeys(const TModuleRecord& record, QString (*key)(int)) {
  QStringList keys;
  for (int field : record.ChangedFields())
    keys << key(field);
  return keys;
}

}  // namespace

QList<int> TModuleRecord::ChangedFields() const {
  QList<int> changed;
  if (result != Result::Pass || !before) return changed;
  for (int field = 0; field < TDecodedReply::FieldCount; ++field)
    if (field >= before->accepted ||
        FieldValue(before->params, field) != FieldValue(written, field))
      changed << field;
  return changed;
}

const char* ResultWord(TModuleRecord::Result result) {
  switch (result) {
    case TModuleRecord::Result::Pass:
      return "PASS";
    case TModuleRecord::Result::Fail:
      return "FAIL";
    case TModuleRecord::Result::Refused:
      return "REFUSED";
    case TModuleRecord::Result::Match:
      return "MATCH";
    case TModuleRecord::Result::Mismatch:
      return "MISMATCH";
  }
  return "FAIL";
}

bool TRecordFile::Write(const QByteArray& line, QString& why) {
  QFile file(m_path);
  bool ok = file.open(QIODevice::WriteOnly | QIODevice::Append);
  if (ok && file.size() == 0 && !m_header.isEmpty()) ok = file.write(m_header) == m_header.size();
  ok = ok && file.write(line) == line.size() && file.flush();
  // On disk, not only in the page cache: a power cut on the line must not eat the last records.
  if (ok && ::fsync(file.handle()) != 0) {
    why =
        QStringLiteral("cannot write %1: %2").arg(m_path, QString::fromLocal8Bit(strerror(errno)));
    return false;
  }
  if (!ok) why = QStringLiteral("cannot write %1: %2").arg(m_path, file.errorString());
  return ok;
}

QStringList TResultLog::Header() {
  QStringList header{QStringLiteral("time"), QStringLiteral("port"), QStringLiteral("family"),
                     QStringLiteral("version"), QStringLiteral("frequency_mhz")};
  for (const TListField& field : ListFields)
    header << QLatin1String(field.csvKey);
  header << QStringLiteral("result") << QStringLiteral("detail");
  // Appended after the original twelve so that readers by column keep working.
  for (int field = 0; field < TDecodedReply::FieldCount; ++field)
    header << QStringLiteral("old_") + CsvKey(field);
  header << QStringLiteral("changed");
  // The list values as entries, for people reading the file; the index columns stay for the
  // scripts that read them.
  for (const QString& prefix : {QString(), QStringLiteral("old_")})
    for (const TListField& field : ListFields)
      header << prefix + QLatin1String(field.csvKey) + QStringLiteral("_entry");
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

QStringList TResultLog::Fields(const TModuleRecord& record) {
  const TModuleParams& params = record.written;
  QStringList fields{TimeText(record.time), record.port, record.family, record.version,
                     MegahertzText(params.kHz)};
  for (const TListField& field : ListFields)
    fields << QString::number(params[field.list]);
  fields << QLatin1String(ResultWord(record.result)) << record.detail;
  for (int field = 0; field < TDecodedReply::FieldCount; ++field) {
    if (!record.before || field >= record.before->accepted) {
      fields << QString();
    } else {
      const std::uint32_t value = FieldValue(record.before->params, field);
      fields << (field == 0 ? MegahertzText(value) : QString::number(value));
    }
  }
  fields << ChangedKeys(record, CsvKey).join(QLatin1Char(';'));
  for (const TListField& field : ListFields)
    fields << ListValueText(field.list, params[field.list]);
  for (const TListField& field : ListFields)
    fields << (record.before && record.before->hasList(field.list)
                   ? ListValueText(field.list, record.before->params[field.list])
                   : QString());
  return fields;
}

QJsonObject RecordJson(const TModuleRecord& record) {
  QJsonObject object{{QStringLiteral("time"), TimeText(record.time)},
                     {QStringLiteral("port"), record.port},
                     {QStringLiteral("family"), record.family},
                     {QStringLiteral("version"),
                      record.version.isEmpty() ? QJsonValue() : QJsonValue(record.version)},
                     {QStringLiteral("params"), ParamsJson(record.written)},
                     {QStringLiteral("result"), QLatin1String(ResultWord(record.result))}};
  if (record.result != TModuleRecord::Result::Pass && record.result != TModuleRecord::Result::Match)
    object.insert(QStringLiteral("detail"), record.detail);
  object.insert(QStringLiteral("before"),
                record.before
                    ? QJsonValue(ParamsJson(record.before->params, record.before->accepted))
                    : QJsonValue());
  object.insert(QStringLiteral("changed"),
                QJsonArray::fromStringList(ChangedKeys(record, JsonKey)));
  if (record.elapsedMs >= 0) object.insert(QStringLiteral("elapsedMs"), record.elapsedMs);
  return object;
}

QStringList ChangedTexts(const TModuleRecord& record) {
  QStringList texts;
  for (int field : record.ChangedFields()) {
    const auto text = [field](std::uint32_t value) { return ValueText(field, value); };
    const QString old = field < record.before->accepted
                            ? text(FieldValue(record.before->params, field))
                            : QStringLiteral("?");
    texts << QStringLiteral("%1 %2 -> %3%4")
                 .arg(field == 0 ? QStringLiteral("frequency")
                                 : QLatin1String(ListFields[field - 1].label),
                      old, text(FieldValue(record.written, field)),
                      field == 0 ? QStringLiteral(" MHz") : QString());
  }
  return texts;
}

QString RecordLine(const TModuleRecord& record) {
  const TModuleParams& params = record.written;
  QStringList words{TimeText(record.time), record.port, record.family,
                    record.version.isEmpty() ? QStringLiteral("-") : record.version,
                    QStringLiteral("frequency_mhz=") + MegahertzText(params.kHz)};
  for (const TListField& field : ListFields) {
    // An entry with a blank ("7 (MAX)") is quoted so that the line still splits into words.
    const QString entry = ListValueText(field.list, params[field.list]);
    words << QStringLiteral("%1=%2").arg(
        QLatin1String(field.csvKey),
        entry.contains(QLatin1Char(' ')) ? QLatin1Char('"') + entry + QLatin1Char('"') : entry);
  }
  if (record.result == TModuleRecord::Result::Pass && record.before) {
    const QStringList changed = ChangedKeys(record, CsvKey);
    words << QStringLiteral("changed=") +
                 (changed.isEmpty() ? QStringLiteral("none") : changed.join(QLatin1Char(',')));
  }
  words << QLatin1String(ResultWord(record.result));
  if (record.result != TModuleRecord::Result::Pass && record.result != TModuleRecord::Result::Match)
    words << record.detail;
  return words.join(QLatin1Char(' '));
}

TProductionRecords::TProductionRecords(const TRequest& request, TConsole& console)
    : m_request(request),
      m_console(console),
      m_csv(request.logPath, TResultLog::CsvLine(TResultLog::Header())),
      m_json(request.jsonLogPath, {}) {}

bool TProductionRecords::Prepare(QString& why) {
  if (m_csv.IsSet() && !m_csv.Prepare(why)) {
    why = QStringLiteral("--log: ") + why;
    return false;
  }
  if (m_json.IsSet() && !m_json.Prepare(why)) {
    why = QStringLiteral("--log-json: ") + why;
    return false;
  }
  return true;
}

bool TProductionRecords::Record(const TModuleRecord& record) {
  const QJsonObject json = RecordJson(record);
  const std::lock_guard lock(m_mutex);
  TCounts& counts = m_counts[record.port];
  switch (record.result) {
    case TModuleRecord::Result::Pass:
      ++counts.programmed;
      ++m_programmed;
      if (m_request.count > 0 && m_programmed >= m_request.count) m_finished = true;
      break;
    case TModuleRecord::Result::Fail:
      ++counts.failed;
      break;
    case TModuleRecord::Result::Refused:
      ++counts.refused;
      break;
    // An inspected module counts toward --count whatever it was found to hold.
    case TModuleRecord::Result::Match:
    case TModuleRecord::Result::Mismatch:
      ++(record.result == TModuleRecord::Result::Match ? counts.matched : counts.mismatched);
      ++m_programmed;
      if (m_request.count > 0 && m_programmed >= m_request.count) m_finished = true;
      break;
  }

  QString why;
  bool kept = !m_logFailed;
  if (kept && m_csv.IsSet())
    kept = m_csv.Write(TResultLog::CsvLine(TResultLog::Fields(record)), why);
  if (kept && m_json.IsSet()) kept = m_json.Write(JsonLine(json), why);
  // The module has been dealt with either way, so its result is shown; only then the stop.
  m_console.Result(m_request.json ? JsonLine(json) : RecordLine(record).toLocal8Bit() + '\n');
  if (!kept && !m_logFailed) {
    m_console.Error(why + QStringLiteral("; stopping"));
    m_logFailed = true;
    m_finished = true;
  }
  return kept;
}

void TProductionRecords::Progress(const QString& port, const QString& text) {
  const std::lock_guard lock(m_mutex);
  m_console.Progress(port + QStringLiteral(": ") + text);
}

void TProductionRecords::PortSeen(const QString& port) {
  const std::lock_guard lock(m_mutex);
  m_counts[port];
}

void TProductionRecords::PortError(const QString& port, const QString& why) {
  const std::lock_guard lock(m_mutex);
  m_counts[port].portError = true;
  m_console.Error(why);
  if (m_request.json)
    m_console.Result(JsonLine({{QStringLiteral("port"), port},
                               {QStringLiteral("status"), QStringLiteral("port error")},
                               {QStringLiteral("error"), why}}));
}

QString TProductionRecords::CountsText(const TCounts& counts) const {
  if (m_request.verifyOnly)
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
  if (m_request.verifyOnly) {
    object.insert(QStringLiteral("matched"), counts.matched);
    object.insert(QStringLiteral("mismatched"), counts.mismatched);
  } else {
    object.insert(QStringLiteral("programmed"), counts.programmed);
  }
  object.insert(QStringLiteral("failed"), counts.failed);
  object.insert(QStringLiteral("refused"), counts.refused);
  return object;
}

int TProductionRecords::Finish(qint64 elapsedMs) {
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
    m_console.Progress(port + QStringLiteral(": ") + CountsText(counts));
    QJsonObject portCounts = CountsJson(counts);
    portCounts.insert(QStringLiteral("port"), port);
    ports.append(portCounts);
  }
  const double hours = double(std::max<qint64>(elapsedMs, 1)) / 3.6e6;
  const int handled = total.programmed + total.matched + total.mismatched;
  const double perHour = double(handled) / hours;
  m_console.Progress(QStringLiteral("%1 in %2 s: %3 modules per hour")
                         .arg(CountsText(total))
                         .arg(double(elapsedMs) / 1000.0, 0, 'f', 1)
                         .arg(perHour, 0, 'f', 0));
  if (m_request.json) {
    QJsonObject summary = CountsJson(total);
    summary.insert(QStringLiteral("seconds"), double(elapsedMs) / 1000.0);
    summary.insert(QStringLiteral("modulesPerHour"), perHour);
    summary.insert(QStringLiteral("ports"), ports);
    m_console.Result(JsonLine(summary));
  }
  if (m_logFailed) return ExitOther;
  if (total.failed > 0 || total.refused > 0) return ExitRejected;
  if (total.mismatched > 0) return ExitMismatch;
  if (portError) return ExitPortError;
  return handled > 0 ? ExitOk : ExitNoModule;
}

}  // namespace kvr::cli
