// A file of records, one a line, that only ever holds whole records: a line that cannot be
// written whole is cut back to where it began, so a full disk leaves the file as it was and the
// next run appends to a clean end.
#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>

#include <sys/types.h>

namespace kvr {

// How long a record waits for another program's lock on its file before the wait is told.
// Two writers sharing a file take turns within milliseconds; a second is a program holding on.
inline constexpr int LockPatienceMs = 1000;

// Who holds the lock on the file `device` and `inode` name, as /proc/locks tells: "flock (pid
// 4242)", or "another program" where it does not. Only this user's processes can be named.
QString RecordLockHolder(dev_t device, ino_t inode,
                         const QString& procRoot = QStringLiteral("/proc"));

// What a run tells of such a wait, as TRecordLockWait's notice gets it: that records wait for
// `holder`'s lock on `path`, or with no holder, that the lock is free again.
QString RecordLockNotice(const QString& path, const QString& holder);

// How a record waits while another program holds its file's lock. The lock is tried again and
// again rather than waited for in the kernel, so that the wait can be given up at once from
// another thread: a stop on the production line, the window closing.
class TRecordLockWait {
 public:
  // Called on the writing thread once a record has waited `patienceMs` for the lock, with the
  // file's path and who holds the lock; and again, with an empty holder, when it has the lock.
  using TNotice = std::function<void(const QString& path, const QString& holder)>;
  explicit TRecordLockWait(TNotice notice = {}, int patienceMs = LockPatienceMs)
      : m_notice(std::move(notice)), m_patienceMs(patienceMs) {}

  // Any thread: the record waiting now gives up at once, and so does every later one that finds
  // the lock held. Nothing of a record given up is in the file.
  void Abandon();
  bool Abandoned() const;

 private:
  friend class TRecordFile;
  // Waits `ms` or until Abandon; false once abandoned.
  bool Pause(int ms);

  TNotice m_notice;
  int m_patienceMs;
  mutable std::mutex m_mutex;
  std::condition_variable m_abandon;
  bool m_abandoned = false;
};

class TRecordFile {
 public:
  // `path` as the user named it: NameBytes gives the bytes the file is opened by.
  TRecordFile(QString path, QByteArray header) : m_path(std::move(path)), m_header(header) {}

  bool IsSet() const { return !m_path.isEmpty(); }
  const QString& Path() const { return m_path; }
  // The path as a message shows it, escaped.
  QString Shown() const;

  // Whether the file can take records: a regular file, or none yet (it is created, empty), that
  // ends in a whole line and takes writes and syncs. A FIFO, a device or a terminal is refused
  // at once, never waited on, and so is a file that takes no writes (most of /proc and /sys).
  // False with `why` otherwise. Also learns the file's identity for SameFileAs.
  bool Check(QString& why);
  // Two record files that are one file (by name, through a link or a hard link), after Check.
  bool SameFileAs(const TRecordFile& other) const;
  // Removes the file Check created, if it is still empty: a run that is refused leaves nothing.
  // A file created through a link is removed; the link stays as it was.
  void Withdraw();
  // Writes the header (if any) into a file that is still empty. While another program holds
  // the file's lock it writes nothing and waits for nothing: the header then goes with the
  // first record.
  bool Prepare(QString& why);
  // The line, after the header in an empty file, is written, flushed and synced before this
  // returns true; on false nothing of it is left in the file and `why` names the reason.
  // Opened for every line, so a file moved away by log rotation is started afresh. While
  // another program holds the file's lock the line waits as `wait` says; without one, for as
  // long as it takes.
  bool Write(const QByteArray& line, QString& why, TRecordLockWait* wait = nullptr);

 private:
  enum class TLockMode { Wait, NoWait };
  // The file open for appending, checked as Check says but for its end, and its length; -1
  // with `why`. `readable` says whether the file could be opened for reading too.
  int Open(QString& why, off_t& length, bool& readable);
  // False with `why` when the file's last line has no line break.
  bool EndsWhole(int fd, off_t length, QString& why) const;
  bool Append(const QByteArray& line, QString& why, TRecordLockWait* wait, TLockMode mode);
  // Takes the file's lock; false with `why` when it could not or the wait was given up.
  // `held` is set when another program holds it and `mode` says not to wait.
  bool Lock(int fd, QString& why, TRecordLockWait* wait, TLockMode mode, bool& held);
  QString Cannot(const char* what, int error) const;

  QString m_path;
  QByteArray m_header;
  dev_t m_device = 0;
  ino_t m_inode = 0;
  QByteArray m_created;  // the file Check made, through any link, by its own path
};

// What a failed write adds when the CSV record kept the last `records` records that the JSON
// record could not: a reader comparing the two files must know.
QString RecordFilesDiffer(const TRecordFile& csv, const TRecordFile& json, qint64 records);

// Readies a run's two record files before it touches anything else (`csv` is --log's, `json`
// --log-json's; either may be unset): each must be able to take records, and they must not be
// one file, since CSV rows and JSON objects in one file would make both unreadable. On refusal,
// a file made for the check is removed again and `why` names the option.
bool PrepareRecordFiles(TRecordFile& csv, TRecordFile& json, QString& why);

}  // namespace kvr
