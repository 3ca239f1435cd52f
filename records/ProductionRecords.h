// One writer for every port of a production run: lines never interleave and each record is on
// disk before its result is shown. The record files have a lock of their own, apart from the
// counts and the progress, so that a port whose record waits for the disk holds up no other
// port's progress; records that come while the disk is busy go to it together, with one sync.
#pragma once

#include "RecordFile.h"
#include "RecordFormats.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

namespace kvr {

// Where the records and the run's progress are shown: kvrctl's standard output and error, or a
// window.
class IRecordOutput {
 public:
  virtual ~IRecordOutput() = default;
  virtual void Result(const QByteArray& bytes) = 0;
  virtual void Progress(const QString& line) = 0;
  virtual void Error(const QString& line) = 0;
};

struct TRecordOptions {
  QString csvPath;          // the CSV record, one row per module; empty for none
  QString jsonPath;         // the JSON Lines record, one object per module; empty for none
  int count = 0;            // the run is finished after this many modules handled; 0 runs on
  bool jsonOutput = false;  // results and the summary shown as JSON lines rather than text
  // The run reads and compares modules rather than writing them: its counts are matched and
  // mismatched rather than programmed.
  bool inspecting = false;
  // How long a record waits for another program's lock on a record file before the run says
  // who holds it.
  int lockPatienceMs = LockPatienceMs;
};

// What a finished run did, for its exit status.
struct TRecordSummary {
  int programmed = 0;
  int failed = 0;
  int refused = 0;
  int matched = 0;
  int mismatched = 0;
  bool portError = false;  // a port that was asked for could not be used
  bool recordFailed = false;
  // The records that are not in the record files, each as its result line shows it.
  QStringList unwritten;
};

class TProductionRecords {
 public:
  TProductionRecords(TRecordOptions options, IRecordOutput& output);

  // Checks both record files before any port is touched: each a regular file (or none yet)
  // ending in a whole line, and not both the same file. A file made for the check is removed
  // again when the run is refused.
  bool Prepare(QString& why);
  // Puts the record in the files, then shows it. False when a file could not be written: the
  // run must stop, since a production record with holes is worse than a stopped line.
  bool Record(const TModuleRecord& record);
  void Progress(const QString& port, const QString& text);
  // A port named on the command line that could not be used.
  void PortError(const QString& port, const QString& why);
  void PortSeen(const QString& port);

  // Any thread, when the run is stopped: a record waiting for a lock that another program holds
  // on a record file is given up at once, and so is every later one that finds the lock held.
  // The run then ends as for a record that could not be written, and Finish names each record
  // that is not in the files. Records that find the files free are still written.
  void StopWaiting() { m_lockWait.Abandon(); }

  // The count is reached or a record could not be written.
  bool Finished() const { return m_finished.load(); }
  bool LogFailed() const { return m_logFailed.load(); }

  // Shows the summary, per port and in all, as progress and, with JSON output, as a result;
  // then each record that is not in the record files.
  TRecordSummary Finish(qint64 elapsedMs);

 private:
  struct TCounts {
    int programmed = 0;
    int failed = 0;
    int refused = 0;
    int matched = 0;
    int mismatched = 0;
    bool portError = false;
  };

  // A port's or the run's counts, in words and in JSON: programmed, or for an inspection matched
  // and mismatched, then failed and refused.
  QString CountsText(const TCounts& counts) const;
  QJsonObject CountsJson(const TCounts& counts) const;
  // Puts a record's lines in the files, synced, together with those of any other port that
  // comes meanwhile. False with `why` when they could not be written; an empty `why` when an
  // earlier record could not be, and nothing more goes to the files.
  bool Keep(const QByteArray& csv, const QByteArray& json, QString& why);

  // Tells, as progress, who holds a record file's lock once records have waited for it, and
  // when they no longer wait.
  void LockNotice(const QString& path, const QString& holder);

  const TRecordOptions m_options;
  IRecordOutput& m_output;
  TRecordFile m_csv;
  TRecordFile m_json;
  TRecordLockWait m_lockWait;
  std::mutex m_mutex;  // the counts and the output
  bool m_failureShown = false;
  // The record files: lines waiting for the write under way, and how far the writes have come.
  std::mutex m_fileMutex;
  std::condition_variable m_fileDone;
  QByteArray m_csvQueue, m_jsonQueue;
  qint64 m_queued = 0, m_written = 0;
  bool m_writing = false;
  qint64 m_failedFrom = std::numeric_limits<qint64>::max();  // the first record not kept
  QString m_failure;
  std::map<QString, TCounts> m_counts;  // by port name, so the summary reads in order
  QStringList m_unwritten;
  int m_programmed = 0;
  std::atomic<bool> m_finished{false};
  std::atomic<bool> m_logFailed{false};
};

}  // namespace kvr
