// What a production run keeps of each module: a result line for people or scripts, a CSV row
// and a JSON Lines object, written by every port's worker through one guarded writer so that
// lines never interleave and each record is on disk before its result is shown.
#pragma once

#include "CommandLine.h"
#include "Console.h"

#include "protocol/Frames.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

namespace kvr::cli {

struct TModuleRecord {
  // Match and Mismatch are --verify-only's: the module was read and compared, not written.
  enum class Result { Pass, Fail, Refused, Match, Mismatch };

  QDateTime time;
  QString port;
  QString family;
  QString version;
  Result result = Result::Fail;
  QString detail;         // why a write failed or a module was refused, or the fields that differ
  TModuleParams written;  // the values the run writes, or with --verify-only expects
  // The values read before writing, as far as the reply was accepted; none without the read.
  std::optional<TDecodedReply> before;
  qint64 elapsedMs = -1;  // from the poll that found the module to its result

  // The fields a verified write changed, in frame order. A field the read before did not give
  // counts as changed. Empty unless the write passed and the module was read first.
  QList<int> ChangedFields() const;  // 0 frequency, then 1 + list index
};

// An append-only file of records, one line each, opened for every line so that the record
// survives a crash and a file moved away by log rotation is started afresh.
class TRecordFile {
 public:
  TRecordFile(QString path, QByteArray header) : m_path(std::move(path)), m_header(header) {}

  bool IsSet() const { return !m_path.isEmpty(); }
  // Creates the file (with its header, if any) when it is missing or empty. False with `why`
  // when it cannot be written.
  bool Prepare(QString& why) { return Write({}, why); }
  // The line is written, flushed and synced before this returns true.
  bool Write(const QByteArray& line, QString& why);

 private:
  QString m_path;
  QByteArray m_header;
};

// The CSV record: the twelve columns every reader knows, then the values read before writing
// and the fields that changed, then the list values written and read as their entries.
class TResultLog {
 public:
  static QStringList Header();
  // One CSV line: fields with a comma, a quote or a line break are quoted.
  static QByteArray CsvLine(const QStringList& fields);
  static QStringList Fields(const TModuleRecord& record);
};

QJsonObject RecordJson(const TModuleRecord& record);
// Each changed field as "parity Disable -> Odd Parity", a frequency in MHz, "?" for a value not
// read.
QStringList ChangedTexts(const TModuleRecord& record);
// The text result line: time, port, family, version, values, what changed, the result word and
// the reason.
QString RecordLine(const TModuleRecord& record);
const char* ResultWord(TModuleRecord::Result result);

// One writer for every port: counts, records and progress under one lock.
class TProductionRecords {
 public:
  TProductionRecords(const TRequest& request, TConsole& console);

  // Checks both record files before any port is touched.
  bool Prepare(QString& why);
  // Puts the record in the files, then shows it. False when a file could not be written: the
  // run must stop, since a production record with holes is worse than a stopped line.
  bool Record(const TModuleRecord& record);
  void Progress(const QString& port, const QString& text);
  // A port named on the command line that could not be used.
  void PortError(const QString& port, const QString& why);
  void PortSeen(const QString& port);

  // The count is reached or a record could not be written.
  bool Finished() const { return m_finished.load(); }
  bool LogFailed() const { return m_logFailed.load(); }

  // The summary on standard error and, with --json, on standard output. Returns the exit status.
  int Finish(qint64 elapsedMs);

 private:
  struct TCounts {
    int programmed = 0;
    int failed = 0;
    int refused = 0;
    int matched = 0;
    int mismatched = 0;
    bool portError = false;
  };
  // A port's or the run's counts, in words and in JSON: programmed, or with --verify-only
  // matched and mismatched, then failed and refused.
  QString CountsText(const TCounts& counts) const;
  QJsonObject CountsJson(const TCounts& counts) const;

  const TRequest& m_request;
  TConsole& m_console;
  TRecordFile m_csv;
  TRecordFile m_json;
  std::mutex m_mutex;
  std::map<QString, TCounts> m_counts;  // by port name, so the summary reads in order
  int m_programmed = 0;
  std::atomic<bool> m_finished{false};
  std::atomic<bool> m_logFailed{false};
};

}  // namespace kvr::cli
