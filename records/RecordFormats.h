// What is kept of each module a production run deals with, and the three forms it is kept in: a
// result line for people, a CSV row and a JSON Lines object. Pure formatting: no files, no
// locks, so the window and kvrctl write the same record.
#pragma once

#include "protocol/Frames.h"
#include "protocol/ParamCheck.h"
#include "protocol/Reasons.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kvr {

struct TModuleRecord {
  // Match and Mismatch are an inspection's: the module was read and compared, not written.
  enum class Result { Pass, Fail, Refused, Match, Mismatch };

  QDateTime time;
  QString port;
  QString family;
  QString version;
  Result result = Result::Fail;
  QString detail;         // why a write failed or a module was refused, or the fields that differ
  TModuleParams written;  // the values the run writes, or an inspection expects
  // The values read before writing (an inspection's: found), each field as far as it was in
  // range; none without the read.
  std::optional<TDecodedReply> before;
  // The module was read and compared, not written: the record's columns say expected and found.
  bool inspection = false;
  // An inspection's fields compared; the others have no expected value.
  TFieldSet compared = EveryField;
  qint64 elapsedMs = -1;  // from the poll that found the module to its result
  // Which unit the module became (a unit ID, a plan's row), or empty; and which adapter it was
  // on (serial/PortIdentity's AdapterIdentity), so that a unit can be traced to its station.
  QString unit;
  QString adapter;

  // The fields a verified write changed, in frame order. A field the read before did not give
  // counts as changed. Empty unless the write passed and the module was read first.
  QList<int> ChangedFields() const;  // 0 frequency, then 1 + list index
};

// The record of a Write that got as far as its frame, by the window or by kvrctl: PASS when the
// echo confirmed it, else FAIL with `whyNot`. The time is now.
TModuleRecord WriteRecord(const QString& port, const TPollReply& module,
                          const TModuleParams& written, bool confirmed, const QString& whyNot,
                          qint64 elapsedMs);

// "HB71xx", "HB35xx", or empty for anything else.
QString FamilyName(const TPollReply& reply);
// "1.5" for HB71xx, which carries a version; empty otherwise.
QString VersionName(const TPollReply& reply);

// The first `fields` parameters in reply order as JSON, frequency first.
QJsonObject ParamsJson(const TModuleParams& params, int fields = TDecodedReply::FieldCount);
// The parameters of `fields` as JSON.
QJsonObject ParamsJson(const TModuleParams& params, const TFieldSet& fields);

// One compact JSON line, ending in a line break.
QByteArray JsonLine(const QJsonObject& object);

// The CSV record: the twelve columns every reader knows, then the values read before writing
// and the fields that changed, then the list values written and read as their entries, then the
// unit and the adapter. An inspection's record has the same columns in the same places, named for
// what they hold there: the values expected (expected_...) and found (found_...).
class TResultLog {
 public:
  static QStringList Header(bool inspection = false);
  // One CSV line: fields with a comma, a quote or a line break are quoted.
  static QByteArray CsvLine(const QStringList& fields);
  static QStringList Fields(const TModuleRecord& record);
};

QJsonObject RecordJson(const TModuleRecord& record);
// Each changed field as "parity Disable -> Odd Parity", a frequency in MHz, "?" for a value the
// read before did not give.
QStringList ChangedTexts(const TModuleRecord& record);
// The text result line: time, port, family, version, values, what changed, the unit where there
// is one, the result word and the reason.
QString RecordLine(const TModuleRecord& record);
const char* ResultWord(TModuleRecord::Result result);

}  // namespace kvr
