// The window's record of writes goes to its file on a thread of its own: the window's thread
// never waits for the disk, nor for another program that holds the file's lock, so the polls go
// on and the window repaints while a record waits. What the thread has to tell comes back
// through a mutex and an eventfd the window's thread watches, never through a signal sent from
// the thread: every ordering between the two is then one the thread sanitizer sees.
#pragma once

#include "records/RecordFile.h"

#include <QObject>
#include <QSocketNotifier>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace kvr {

class TRecordWriter : public QObject {
  Q_OBJECT

 public:
  // `file` has passed its Check.
  TRecordWriter(TRecordFile file, QObject* parent = nullptr);
  // Gives up the records still waiting, as Abandon does.
  ~TRecordWriter() override;
  TRecordWriter(const TRecordWriter&) = delete;
  TRecordWriter& operator=(const TRecordWriter&) = delete;

  // The file's path, escaped for a message.
  const QString& Shown() const { return m_shown; }

  // Queues a record's line; `name` says which record it is, should it not be written.
  void Append(const QByteArray& line, const QString& name);
  // Whether records are queued that are not yet in the file.
  bool Waiting() const;
  // Gives up at once the records that wait (for another program's lock, or behind one that
  // does) and ends the thread; the names of those not written. A record half-way to a slow
  // disk is finished first.
  QStringList Abandon();

 signals:
  // On the window's thread, from its event loop. A record has waited for the lock another program
  // holds on the file
  // (`holder` names it), or, with an empty holder, waits no longer.
  void lockWaiting(const QString& holder);
  // A record could not be written: `why`, and the names of every record given up with it.
  // Nothing more is written.
  void failed(const QString& why, const QStringList& unwritten);
  // Every record queued is in the file.
  void drained();

 private:
  void Run();
  // On the writing thread, under the mutex: `notice` is to run on the window's thread.
  void Tell(std::function<void()> notice);
  // On the window's thread: runs what the writing thread told.
  void Told();

  TRecordFile m_file;
  const QString m_shown;
  TRecordLockWait m_lockWait;
  mutable std::mutex m_mutex;
  std::condition_variable m_queued;
  std::deque<std::pair<QByteArray, QString>> m_queue;  // the one being written stays first
  bool m_stopping = false;
  bool m_failed = false;
  std::vector<std::function<void()>> m_told;
  int m_wakeFd;
  QSocketNotifier m_wake;
  std::thread m_thread;
};

}  // namespace kvr
