// Records from a run that must not wait for the disk: the lines are handed over and a thread of
// the stream's own puts them in the files, with whatever else came meanwhile in one write. A
// link test times its packets to the millisecond, and one record synced to disk can take longer
// than that. Each file still holds only whole records.
#pragma once

#include "RecordFile.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kvr {

class TRecordStream {
 public:
  // Either file may be unset (an empty path).
  TRecordStream(TRecordFile csv, TRecordFile json);
  ~TRecordStream();
  TRecordStream(const TRecordStream&) = delete;
  TRecordStream& operator=(const TRecordStream&) = delete;

  // Readies both files, as PrepareRecordFiles does, before the run begins.
  bool Prepare(QString& why);
  // Hands over one record in both forms (either may be empty when its file is unset). Never
  // waits for the disk.
  void Add(const QByteArray& csvLine, const QByteArray& jsonLine);
  // A write failed: nothing more goes to the files, and the run should stop.
  bool Failed() const { return m_failed.load(); }
  // Waits until everything handed over is on disk; false, with the first failure's reason,
  // when something could not be.
  bool Finish(QString& why);

 private:
  void Run();

  TRecordFile m_csv;
  TRecordFile m_json;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  QByteArray m_csvQueue;
  QByteArray m_jsonQueue;
  bool m_closing = false;
  std::atomic<bool> m_failed{false};
  QString m_failure;
  std::thread m_thread;
};

}  // namespace kvr
