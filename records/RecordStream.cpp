/*
 * Queues record lines and writes them in batches through the handed-in executor. Add starts a
 * write when none is away, and its completion starts the next until the queues are empty. Queues,
 * counts and flags are touched only on the caller's thread; the work reports through a shared
 * outcome.
 */
#include "RecordStream.h"

#include <memory>
#include <utility>

namespace kvr {

TRecordStream::TRecordStream(TRecordFile csv, TRecordFile json, TElsewhere elsewhere,
                             TRecordLockWait::TNotice notice)
    : m_csv(std::move(csv)),
      m_json(std::move(json)),
      m_elsewhere(std::move(elsewhere)),
      m_lockWait(std::move(notice)) {}

bool TRecordStream::Prepare(QString& why) { return PrepareRecordFiles(m_csv, m_json, why); }

void TRecordStream::Add(const QByteArray& csvLine, const QByteArray& jsonLine) {
  if (!m_csv.IsSet() && !m_json.IsSet()) return;
  if (m_failed) {
    ++m_unwritten;
    return;
  }
  if (m_csv.IsSet()) m_csvQueue += csvLine;
  if (m_json.IsSet()) m_jsonQueue += jsonLine;
  ++m_queued;
  if (!m_writing) WriteQueued();
}

void TRecordStream::WriteQueued() {
  if (m_csvQueue.isEmpty() && m_jsonQueue.isEmpty()) return;
  m_writing = true;
  // Only the work touches the files while it is away, and only one work is away at a time.
  struct TOutcome {
    bool ok = true;
    QString why;
  };
  auto outcome = std::make_shared<TOutcome>();
  const int records = std::exchange(m_queued, 0);
  m_elsewhere(
      [this, outcome, records, csv = std::exchange(m_csvQueue, {}),
       json = std::exchange(m_jsonQueue, {})] {
        outcome->ok = csv.isEmpty() || m_csv.Write(csv, outcome->why, &m_lockWait);
        // JSON is written only after the CSV write succeeded, so a failure here can leave the CSV
        // ahead by this batch, which the message then tells.
        if (outcome->ok && !json.isEmpty() && !m_json.Write(json, outcome->why, &m_lockWait)) {
          outcome->ok = false;
          if (!csv.isEmpty()) outcome->why += RecordFilesDiffer(m_csv, m_json, records);
        }
      },
      [this, outcome, records] {
        m_writing = false;
        if (!outcome->ok) {
          // A record with holes is worse than a stopped run: nothing more is written.
          m_failed = true;
          m_failure = outcome->why;
          // A failed batch of 3 with 2 more queued meanwhile gives 5; each later Add counts one
          // more.
          m_unwritten += records + std::exchange(m_queued, 0);
          m_csvQueue.clear();
          m_jsonQueue.clear();
          return;
        }
        // Takes whatever Add queued while the write was away.
        WriteQueued();
      });
}

}  // namespace kvr
