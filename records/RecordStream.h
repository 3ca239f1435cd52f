// Records from a run that must not wait for the disk: the lines are handed over, and the writing
// runs where blocking does no harm (the caller's pool), with whatever came meanwhile in one write.
// A link test times its packets to the millisecond, and one record synced to disk can take
// longer than that. Each file still holds only whole records, in the order they were handed
// over: one write is away at a time.
#pragma once

#include "RecordFile.h"

#include <QByteArray>
#include <QString>

#include <functional>

namespace kvr {

class TRecordStream {
 public:
  // Runs `work` where it may block, then `then` back on the caller's thread.
  using TElsewhere = std::function<void(std::function<void()> work, std::function<void()> then)>;

  // Either file may be unset (an empty path). The stream must be Idle when it goes. `notice`
  // is told, on the writing thread, when records have waited for another program's lock on a
  // file and when they no longer wait (TRecordLockWait).
  TRecordStream(TRecordFile csv, TRecordFile json, TElsewhere elsewhere,
                TRecordLockWait::TNotice notice = {});
  TRecordStream(const TRecordStream&) = delete;
  TRecordStream& operator=(const TRecordStream&) = delete;

  // Readies both files, as PrepareRecordFiles does, before the run begins.
  bool Prepare(QString& why);
  // Hands over one record in both forms (either may be empty when its file is unset). Never
  // waits for the disk.
  void Add(const QByteArray& csvLine, const QByteArray& jsonLine);
  // Nothing is being written and nothing waits to be: all that was handed over is on disk,
  // unless a write failed.
  bool Idle() const { return !m_writing && m_csvQueue.isEmpty() && m_jsonQueue.isEmpty(); }
  // A write failed: nothing more goes to the files, and the run should stop. Failure says why.
  bool Failed() const { return m_failed; }
  const QString& Failure() const { return m_failure; }
  // The records handed over that are not in the files, once a write failed.
  int Unwritten() const { return m_unwritten; }
  // Any thread, when the run is stopped: the records waiting for a lock that another program
  // holds are given up at once (the write fails), rather than held until the lock is free.
  void StopWaiting() { m_lockWait.Abandon(); }

 private:
  void WriteQueued();

  TRecordFile m_csv;
  TRecordFile m_json;
  TElsewhere m_elsewhere;
  TRecordLockWait m_lockWait;
  QByteArray m_csvQueue;
  QByteArray m_jsonQueue;
  int m_queued = 0;  // records in the queues
  int m_unwritten = 0;
  bool m_writing = false;
  bool m_failed = false;
  QString m_failure;
};

}  // namespace kvr
