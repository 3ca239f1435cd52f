/*
 * Turns the record of one module into a text line, a CSV row and a JSON object, and works out
 * which fields a verified write changed. A field is one number throughout: 0 is the frequency and
 * 1 + n is entry n of ListFields. Code that steps from a field number to a list and back relies on
 * ListFields standing in the order of the list values. ChangedFields decides what changed for all
 * three forms, so they agree. An inspection takes the same path, with expected and found in place
 * of written and before.
 */
#include "RecordFormats.h"

#include "protocol/EscapedText.h"
#include "protocol/FieldNames.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>

#include <algorithm>

namespace kvr {
namespace {

// A local time formatted as ISO text carries no offset. Going through a fixed offset keeps the
// clock reading and adds the offset: 14:30 at two hours ahead ends in T14:30:00+02:00, so it stays
// one definite moment when read elsewhere.
QString TimeText(const QDateTime& time) {
  return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODate);
}

// The key of field `field` (0 frequency, 1 + list index) in the CSV and in JSON.
QString CsvKey(int field) {
  // The frequency has no entry in ListFields, so list fields sit one lower there: field 3 reads
  // ListFields[2]. Callers pass 0 to FieldCount - 1; nothing here checks it.
  return field == 0 ? QStringLiteral("frequency_mhz") : QLatin1String(ListFields[field - 1].csvKey);
}
QString JsonKey(int field) {
  return field == 0 ? QStringLiteral("frequency") : QLatin1String(ListFields[field - 1].jsonKey);
}

// The frequency in kHz or a list index, brought to one unsigned type so that ChangedFields can
// compare any field with a single test. ValueText casts a list value back to int before looking up
// its entry.
std::uint32_t FieldValue(const TModuleParams& params, int field) {
  return field == 0 ? params.kHz : std::uint32_t(params.index[std::size_t(field - 1)]);
}

// A field's value as people read it: MHz for the frequency, the entry for a list.
QString ValueText(int field, std::uint32_t value) {
  return field == 0 ? MegahertzText(value) : ListValueText(ListFields[field - 1].list, int(value));
}

// A value with a blank ("7 (MAX)") is quoted so that the result line still splits into words.
QString Word(const QString& value) {
  return value.contains(QLatin1Char(' ')) ? QLatin1Char('"') + value + QLatin1Char('"') : value;
}

// The caller picks the naming by passing CsvKey or JsonKey; the order stays that of ChangedFields.
QStringList ChangedKeys(const TModuleRecord& record, QString (*key)(int)) {
  QStringList keys;
  for (int field : record.ChangedFields())
    keys << key(field);
  return keys;
}

}  // namespace

// Leaves before, inspection, unit and adapter at their defaults. Until before is filled in,
// ChangedFields returns nothing even for a PASS.
TModuleRecord WriteRecord(const QString& port, const TPollReply& module,
                          const TModuleParams& written, bool confirmed, const QString& whyNot,
                          qint64 elapsedMs) {
  TModuleRecord record;
  record.time = QDateTime::currentDateTime();
  record.port = port;
  record.family = FamilyName(module);
  record.version = VersionName(module);
  record.written = written;
  record.result = confirmed ? TModuleRecord::Result::Pass : TModuleRecord::Result::Fail;
  // A passed write keeps an empty detail, whatever whyNot holds.
  if (!confirmed) record.detail = whyNot;
  record.elapsedMs = elapsedMs;
  return record;
}

QString FamilyName(const TPollReply& reply) {
  switch (reply.kind) {
    case TPollReply::Kind::HB71xx:
      return QStringLiteral("HB71xx");
    case TPollReply::Kind::HB35xx:
      return QStringLiteral("HB35xx");
    default:
      return {};
  }
}

QString VersionName(const TPollReply& reply) {
  if (reply.kind != TPollReply::Kind::HB71xx) return {};
  // One decimal is kept even for a whole number: 2 gives "2.0".
  return QString::asprintf("%0.1f", reply.version);
}

// Builds the set for the other overload by marking the first fields: 2 selects the frequency and
// the first list. The cap at FieldCount keeps a larger count from indexing past the set; zero or
// less selects nothing and gives an empty object.
QJsonObject ParamsJson(const TModuleParams& params, int fields) {
  TFieldSet set{};
  for (int field = 0; field < std::min(fields, TDecodedReply::FieldCount); ++field)
    set[std::size_t(field)] = true;
  return ParamsJson(params, set);
}

QJsonObject ParamsJson(const TModuleParams& params, const TFieldSet& fields) {
  QJsonObject object;
  if (fields[0]) {
    object.insert(QStringLiteral("frequency"), MegahertzText(params.kHz));
    // The same frequency as a number, beside the text in MHz. The signed 64-bit type holds every
    // unsigned 32-bit value.
    object.insert(QStringLiteral("frequencyKHz"), qint64(params.kHz));
  }
  for (const TListField& field : ListFields) {
    // A field outside the set gets no member at all, unlike a selected index without an entry,
    // which appears with a null text.
    if (!fields[std::size_t(FieldOfList(field.list))]) continue;
    const int index = params[field.list];
    QJsonObject value{{QStringLiteral("index"), index}};
    // An index without an entry has no text; null says so rather than an invented one.
    value.insert(QStringLiteral("text"), SelectableIndex(field.list, index) >= 0
                                             ? QJsonValue(ListValueText(field.list, index))
                                             : QJsonValue(QJsonValue::Null));
    object.insert(QLatin1String(field.jsonKey), value);
  }
  return object;
}

QByteArray JsonLine(const QJsonObject& object) {
  // Compact output contains no line break of its own, and one inside a string is written as an
  // escape, so the break added here is the only one and marks the end of the record.
  return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// Compares field by field and tests inRange first, so a value that was out of range is never
// compared and counts as changed. With 433000 kHz read, 433500 written and field 2 out of range
// before, the result holds 0 and 2, even if the other fields are equal.
QList<int> TModuleRecord::ChangedFields() const {
  QList<int> changed;
  if (result != Result::Pass || !before) return changed;
  for (int field = 0; field < TDecodedReply::FieldCount; ++field)
    if (!before->inRange[std::size_t(field)] ||
        FieldValue(before->each, field) != FieldValue(written, field))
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
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new result lacks its word.
  return "FAIL";
}

// The column names, in the order in which Fields gives the values; a column added to one needs its
// counterpart at the same place in the other. Only the prefixes depend on inspection:
// frequency_mhz and old_frequency_mhz become expected_frequency_mhz and found_frequency_mhz.
QStringList TResultLog::Header(bool inspection) {
  const QString now = inspection ? QStringLiteral("expected_") : QString();
  const QString then = inspection ? QStringLiteral("found_") : QStringLiteral("old_");
  QStringList header{QStringLiteral("time"), QStringLiteral("port"), QStringLiteral("family"),
                     QStringLiteral("version"), now + QStringLiteral("frequency_mhz")};
  for (const TListField& field : ListFields)
    header << now + QLatin1String(field.csvKey);
  header << QStringLiteral("result") << QStringLiteral("detail");
  // Appended after the original twelve so that readers by column keep working.
  for (int field = 0; field < TDecodedReply::FieldCount; ++field)
    header << then + CsvKey(field);
  header << QStringLiteral("changed");
  // The list values as entries, for people reading the file; the index columns stay for the
  // scripts that read them.
  for (const QString& prefix : {now, then})
    for (const TListField& field : ListFields)
      header << prefix + QLatin1String(field.csvKey) + QStringLiteral("_entry");
  header << QStringLiteral("unit") << QStringLiteral("adapter");
  return header;
}

QByteArray TResultLog::CsvLine(const QStringList& fields) {
  QStringList quoted;
  // Each field is taken as a copy, because quoting changes it and the caller's list must stay as
  // it was.
  for (QString field : fields) {
    if (field.contains(QLatin1Char(',')) || field.contains(QLatin1Char('"')) ||
        field.contains(QLatin1Char('\n')) || field.contains(QLatin1Char('\r'))) {
      // Inner quotes are doubled before the outer ones go on; the other way round would double the
      // outer ones too. The text a "b" becomes "a ""b""". A line break inside a field stays, so
      // one record can span several lines of the file.
      field.replace(QLatin1Char('"'), QStringLiteral("\"\""));
      field = QLatin1Char('"') + field + QLatin1Char('"');
    }
    quoted << field;
  }
  return quoted.join(QLatin1Char(',')).toUtf8() + '\n';
}

// Gives one value for each column of Header with the record's own inspection flag. What is unknown
// becomes an empty cell instead of being left out, since a missing cell would shift the columns
// after it.
QStringList TResultLog::Fields(const TModuleRecord& record) {
  const TModuleParams& params = record.written;
  // An inspection has no expected value for a field it does not compare.
  const auto expected = [&record](int field) {
    return !record.inspection || record.compared[std::size_t(field)];
  };
  const auto found = [&record](int field) {
    // Also guards the uses of before further down: they are reached only where this holds, and it
    // is false when there was no read.
    return record.before && record.before->inRange[std::size_t(field)];
  };
  QStringList fields{TimeText(record.time), record.port, record.family, record.version,
                     expected(0) ? MegahertzText(params.kHz) : QString()};
  for (const TListField& field : ListFields)
    fields << (expected(1 + int(field.list)) ? QString::number(params[field.list]) : QString());
  // The detail is written for every result here, while RecordJson and RecordLine leave it out for
  // PASS and MATCH.
  fields << QLatin1String(ResultWord(record.result)) << record.detail;
  for (int field = 0; field < TDecodedReply::FieldCount; ++field) {
    if (!found(field)) {
      fields << QString();
    } else {
      const std::uint32_t value = FieldValue(record.before->each, field);
      fields << (field == 0 ? MegahertzText(value) : QString::number(value));
    }
  }
  // Joined by semicolons, since a comma would make CsvLine quote the cell.
  fields << ChangedKeys(record, CsvKey).join(QLatin1Char(';'));
  // Expected entries first, then those found, as the prefix loop in Header names them.
  for (const TListField& field : ListFields)
    fields << (expected(1 + int(field.list)) ? ListValueText(field.list, params[field.list])
                                             : QString());
  for (const TListField& field : ListFields)
    fields << (found(1 + int(field.list))
                   ? ListValueText(field.list, record.before->each[field.list])
                   : QString());
  fields << record.unit << record.adapter;
  return fields;
}

// A version, unit, adapter or earlier read that is missing appears as null, so its key can be
// relied on. The detail and the elapsed time are left out instead when they do not apply.
QJsonObject RecordJson(const TModuleRecord& record) {
  QJsonObject object{{QStringLiteral("time"), TimeText(record.time)},
                     {QStringLiteral("port"), record.port},
                     {QStringLiteral("family"), record.family},
                     {QStringLiteral("version"),
                      record.version.isEmpty() ? QJsonValue() : QJsonValue(record.version)},
                     {record.inspection ? QStringLiteral("expected") : QStringLiteral("params"),
                      ParamsJson(record.written, record.inspection ? record.compared : EveryField)},
                     {QStringLiteral("result"), QLatin1String(ResultWord(record.result))}};
  if (record.result != TModuleRecord::Result::Pass && record.result != TModuleRecord::Result::Match)
    object.insert(QStringLiteral("detail"), record.detail);
  object.insert(record.inspection ? QStringLiteral("found") : QStringLiteral("before"),
                record.before ? QJsonValue(ParamsJson(record.before->each, record.before->inRange))
                              : QJsonValue());
  object.insert(QStringLiteral("changed"),
                QJsonArray::fromStringList(ChangedKeys(record, JsonKey)));
  // The default of -1 means no time was taken; zero is a real measurement and is kept.
  if (record.elapsedMs >= 0) object.insert(QStringLiteral("elapsedMs"), record.elapsedMs);
  const auto orNull = [](const QString& text) {
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
  };
  object.insert(QStringLiteral("unit"), orNull(record.unit));
  object.insert(QStringLiteral("adapter"), orNull(record.adapter));
  return object;
}

QStringList ChangedTexts(const TModuleRecord& record) {
  QStringList texts;
  for (int field : record.ChangedFields()) {
    const auto text = [field](std::uint32_t value) { return ValueText(field, value); };
    // Using before without a test relies on ChangedFields, which returns no fields when there was
    // no read.
    const QString old = record.before->inRange[std::size_t(field)]
                            ? text(FieldValue(record.before->each, field))
                            : QStringLiteral("?");
    // All four texts go in with one call, so a percent sign in a value is not taken for a place to
    // fill. The unit follows the new frequency only.
    texts << QStringLiteral("%1 %2 -> %3%4")
                 .arg(field == 0 ? QStringLiteral("frequency")
                                 : QLatin1String(ListFields[field - 1].label),
                      old, text(FieldValue(record.written, field)),
                      field == 0 ? QStringLiteral(" MHz") : QString());
  }
  return texts;
}

// Joins the words with blanks and adds no line break. The detail comes last and unquoted, so a
// reader that splits the line takes everything after the result word as the reason.
QString RecordLine(const TModuleRecord& record) {
  const TModuleParams& params = record.written;
  // A port's name is whatever its link or device was called: shown escaped.
  QStringList words{TimeText(record.time), EscapedText(record.port), record.family,
                    record.version.isEmpty() ? QStringLiteral("-") : record.version};
  // An inspection shows what it expected of the fields it compared, named so.
  const QString prefix = record.inspection ? QStringLiteral("expected_") : QString();
  // Unlike the CSV row, the line drops a field that was not compared instead of leaving a gap; its
  // words are found by name, not by position.
  const auto shown = [&record](int field) {
    return !record.inspection || record.compared[std::size_t(field)];
  };
  if (shown(0)) words << prefix + QStringLiteral("frequency_mhz=") + MegahertzText(params.kHz);
  for (const TListField& field : ListFields) {
    if (!shown(1 + int(field.list))) continue;
    words << prefix + QStringLiteral("%1=%2").arg(QLatin1String(field.csvKey),
                                                  Word(ListValueText(field.list, params[field.list])));
  }
  // Here "changed=none" says that the module was read first and already held these values. Without
  // that read the word is missing altogether.
  if (record.result == TModuleRecord::Result::Pass && record.before) {
    const QStringList changed = ChangedKeys(record, CsvKey);
    words << QStringLiteral("changed=") +
                 (changed.isEmpty() ? QStringLiteral("none") : changed.join(QLatin1Char(',')));
  }
  // A unit comes from outside (a plan, the command line): shown escaped, quoted as an entry is.
  if (!record.unit.isEmpty()) words << QStringLiteral("unit=") + Word(EscapedText(record.unit));
  words << QLatin1String(ResultWord(record.result));
  if (record.result != TModuleRecord::Result::Pass && record.result != TModuleRecord::Result::Match)
    words << record.detail;
  return words.join(QLatin1Char(' '));
}

}  // namespace kvr
