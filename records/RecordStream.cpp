#include "RecordStream.h"

#include <utility>

namespace kvr {

TRecordStream::TRecordStream(TRecordFile csv, TRecordFile json)
    : m_csv(std::move(csv)), m_json(std::move(json)) {}

TRecordStream::~TRecordStream() {
  QString ignored;
  Finish(ignored);
}

bool TRecordStream::Prepare(QString& why) {
  if (!PrepareRecordFiles(m_csv, m_json, why)) return false;
  if (m_csv.IsSet() || m_json.IsSet()) m_thread = std::thread([this] { Run(); });
  return true;
}

void TRecordStream::Add(const QByteArray& csvLine, const QByteArray& jsonLine) {
  if (!m_thread.joinable()) return;
  {
    const std::lock_guard lock(m_mutex);
    if (m_failed) return;
    if (m_csv.IsSet()) m_csvQueue += csvLine;
    if (m_json.IsSet()) m_jsonQueue += jsonLine;
  }
  m_wake.notify_all();
}

void TRecordStream::Run() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait(lock,
                [this] { return m_closing || !m_csvQueue.isEmpty() || !m_jsonQueue.isEmpty(); });
    if (m_csvQueue.isEmpty() && m_jsonQueue.isEmpty()) return;  // closing, and all is written
    const QByteArray csv = std::exchange(m_csvQueue, {});
    const QByteArray json = std::exchange(m_jsonQueue, {});
    lock.unlock();
    QString why;
    bool ok = csv.isEmpty() || m_csv.Write(csv, why);
    ok = ok && (json.isEmpty() || m_json.Write(json, why));
    lock.lock();
    if (!ok) {
      // A record with holes is worse than a stopped run: nothing more is written.
      m_failure = why;
      m_failed = true;
      m_csvQueue.clear();
      m_jsonQueue.clear();
      return;
    }
  }
}

bool TRecordStream::Finish(QString& why) {
  if (m_thread.joinable()) {
    {
      const std::lock_guard lock(m_mutex);
      m_closing = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }
  if (!m_failed) return true;
  why = m_failure;
  return false;
}

}  // namespace kvr
