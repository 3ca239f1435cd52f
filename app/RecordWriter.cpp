/*
 * Moves queued lines to a file on a second thread and brings its news back to the thread that owns
 * the object. Append feeds the queue that Run empties; Tell stores a closure and writes the
 * eventfd, whose notifier has Told run it. One mutex guards the queue, both flags and the notices.
 */
#include "app/RecordWriter.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace kvr {

TRecordWriter::TRecordWriter(TRecordFile file, QObject* parent)
    : QObject(parent),
      m_file(std::move(file)),
      m_shown(m_file.Shown()),
      m_lockWait([this](const QString&, const QString& holder) {
        const std::lock_guard lock(m_mutex);
        Tell([this, holder] { emit lockWaiting(holder); });
      }),
      m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_wake(m_wakeFd, QSocketNotifier::Read) {
  connect(&m_wake, &QSocketNotifier::activated, this, &TRecordWriter::Told);
  // Started last, since Run uses the other members at once.
  m_thread = std::thread([this] { Run(); });
}

TRecordWriter::~TRecordWriter() {
  // Joins the thread first, so no Tell can write to the descriptor after it is closed.
  Abandon();
  m_wake.setEnabled(false);
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void TRecordWriter::Append(const QByteArray& line, const QString& name) {
  {
    const std::lock_guard lock(m_mutex);
    if (m_stopping || m_failed) return;
    m_queue.emplace_back(line, name);
  }
  m_queued.notify_one();
}

bool TRecordWriter::Waiting() const {
  const std::lock_guard lock(m_mutex);
  return !m_queue.empty();
}

QStringList TRecordWriter::Abandon() {
  {
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_lockWait.Abandon();
  m_queued.notify_one();
  // Once joined, the queue has no other user and is read without the mutex. A second call finds
  // nothing to join and returns no names.
  if (m_thread.joinable()) m_thread.join();
  QStringList names;
  for (const auto& [line, name] : std::exchange(m_queue, {}))
    names << name;
  return names;
}

void TRecordWriter::Tell(std::function<void()> notice) {
  m_told.push_back(std::move(notice));
  const std::uint64_t one = 1;
  // A full counter still leaves the descriptor readable, so nothing is lost if this fails.
  [[maybe_unused]] const ssize_t n = ::write(m_wakeFd, &one, sizeof one);
}

void TRecordWriter::Told() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(m_wakeFd, &count, sizeof count);
  std::vector<std::function<void()>> told;
  {
    const std::lock_guard lock(m_mutex);
    // Run outside the mutex, as a receiver may call Waiting, which locks it.
    told.swap(m_told);
  }
  for (const std::function<void()>& notice : told)
    notice();
}

void TRecordWriter::Run() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_queued.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
    // Once stopping, what is left is still written as long as nobody else holds the file.
    if (m_queue.empty()) return;
    // Copied but left in front, so Waiting still counts the line while the mutex is released for
    // the write.
    const QByteArray line = m_queue.front().first;
    lock.unlock();
    QString why;
    const bool written = m_file.Write(line, why, &m_lockWait);
    lock.lock();
    if (!written) {
      m_failed = true;
      // Given up by Abandon: whoever called it names the records itself.
      if (m_stopping) return;
      // The failed line was never popped: if A fails with B and C behind it, all three are named.
      QStringList names;
      for (const auto& [unwritten, name] : std::exchange(m_queue, {}))
        names << name;
      Tell([this, why, names] { emit failed(why, names); });
      return;
    }
    m_queue.pop_front();
    if (m_queue.empty()) Tell([this] { emit drained(); });
  }
}

}  // namespace kvr
