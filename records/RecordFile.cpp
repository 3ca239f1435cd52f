#include "RecordFile.h"

#include "protocol/EscapedText.h"
#include "serial/OpenDiagnosis.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace kvr {
namespace {

// What a path is when it is not a regular file, for the refusal.
const char* KindOf(const struct stat& status, int fd) {
  if (S_ISFIFO(status.st_mode)) return "a FIFO";
  if (S_ISDIR(status.st_mode)) return "a folder";
  if (S_ISSOCK(status.st_mode)) return "a socket";
  if (S_ISBLK(status.st_mode)) return "a block device";
  if (S_ISCHR(status.st_mode)) {
    // A terminal this process may not open (another session's) is known by its device number:
    // the virtual consoles and /dev/tty, and the pseudo-terminals.
    const unsigned kind = major(status.st_rdev);
    const bool terminal =
        (fd >= 0 && ::isatty(fd)) || kind == 4 || kind == 5 || (kind >= 136 && kind <= 143);
    return terminal ? "a terminal" : "a device";
  }
  return "not a regular file";
}

class TDescriptor {
 public:
  explicit TDescriptor(int fd) : m_fd(fd) {}
  ~TDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int get() const { return m_fd; }

 private:
  int m_fd;
};

// The lock is tried again after these pauses, each twice the last: a lock let go by a writer
// that shares the file is taken at once, one held for long is not asked for a hundred times a
// second.
constexpr int FirstPauseMs = 5;
constexpr int LongestPauseMs = 100;

}  // namespace

QString RecordLockHolder(dev_t device, ino_t inode, const QString& procRoot) {
  QFile locks(procRoot + QStringLiteral("/locks"));
  QStringList holders;
  if (locks.open(QIODevice::ReadOnly)) {
    // "1: FLOCK  ADVISORY  WRITE 4242 08:02:131 0 EOF": the file as major:minor:inode, the first
    // two in hex. A waiter's line has "->" after the number and is no holder.
    const QByteArray file = QByteArray::number(major(device), 16).rightJustified(2, '0') + ':' +
                            QByteArray::number(minor(device), 16).rightJustified(2, '0') + ':' +
                            QByteArray::number(qulonglong(inode));
    for (const QByteArray& line : locks.readAll().split('\n')) {
      const QList<QByteArray> fields = line.simplified().split(' ');
      if (fields.size() < 6 || fields[1] != "FLOCK" || fields[5] != file) continue;
      bool numeric = false;
      const qint64 pid = fields[4].toLongLong(&numeric);
      if (!numeric || pid <= 0) continue;
      const QByteArray folder = QFile::encodeName(procRoot) + '/' + QByteArray::number(pid);
      holders << TDeviceHolder{CommandName(folder), pid}.text();
    }
  }
  if (holders.isEmpty()) return QStringLiteral("another program");
  holders.removeDuplicates();
  return holders.join(QStringLiteral(", "));
}

QString RecordLockNotice(const QString& path, const QString& holder) {
  if (holder.isEmpty())
    return QStringLiteral("%1: the lock is free again; the records that waited go in")
        .arg(EscapedText(path));
  return QStringLiteral("%1 is locked by %2; the records wait for it (a stop gives them up)")
      .arg(EscapedText(path), holder);
}

QString RecordFilesDiffer(const TRecordFile& csv, const TRecordFile& json, qint64 records) {
  return QStringLiteral("; the two record files now differ: %1 holds the last %2, which %3 lacks")
      .arg(csv.Shown(),
           records == 1 ? QStringLiteral("record") : QStringLiteral("%1 records").arg(records),
           json.Shown());
}

void TRecordLockWait::Abandon() {
  {
    const std::lock_guard lock(m_mutex);
    m_abandoned = true;
  }
  m_abandon.notify_all();
}

bool TRecordLockWait::Abandoned() const {
  const std::lock_guard lock(m_mutex);
  return m_abandoned;
}

bool TRecordLockWait::Pause(int ms) {
  std::unique_lock lock(m_mutex);
  m_abandon.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_abandoned; });
  return !m_abandoned;
}

QString TRecordFile::Shown() const { return EscapedText(m_path); }

QString TRecordFile::Cannot(const char* what, int error) const {
  return QStringLiteral("cannot %1 %2: %3")
      .arg(QLatin1String(what), Shown(), QString::fromLocal8Bit(std::strerror(error)));
}

int TRecordFile::Open(QString& why, off_t& length, bool& readable) {
  const QByteArray path = NameBytes(m_path);
  // Looked at before it is opened: opening a FIFO for writing waits for a reader, and a device
  // or a terminal is no place for a production record.
  struct stat status {};
  if (::stat(path.constData(), &status) == 0 && !S_ISREG(status.st_mode)) {
    const int probe = S_ISCHR(status.st_mode)
                          ? ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                          : -1;
    why = QStringLiteral("%1 is %2, not a regular file")
              .arg(Shown(), QLatin1String(KindOf(status, probe)));
    if (probe >= 0) ::close(probe);
    return -1;
  }
  // Non-blocking all the same, for a FIFO put there since: it fails at once rather than hangs.
  // Open for reading too, to look at the last byte; a file only writable is appended to blind.
  constexpr int Flags = O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(path.constData(), O_RDWR | Flags, 0666);
  readable = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = ::open(path.constData(), O_WRONLY | Flags, 0666);
  if (fd < 0) {
    why = Cannot("write", errno);
    return -1;
  }
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    why = QStringLiteral("%1 is %2, not a regular file")
              .arg(Shown(), QLatin1String(KindOf(status, fd)));
    ::close(fd);
    return -1;
  }
  m_device = status.st_dev;
  m_inode = status.st_ino;
  length = status.st_size;
  return fd;
}

bool TRecordFile::EndsWhole(int fd, off_t length, QString& why) const {
  if (length <= 0) return true;
  // A last line without its line break is a record cut short by something other than this
  // program (a crash, a copy); a record appended to it would merge with it, and a CSV line
  // cut inside a quoted field would swallow the next record whole even after a line break.
  // So the file is left for a person to mend.
  char last = 0;
  if (::pread(fd, &last, 1, length - 1) != 1) {
    why = Cannot("read", errno);
    return false;
  }
  if (last == '\n') return true;
  why = QStringLiteral(
            "%1 does not end in a line break: its last record is incomplete; mend or move the "
            "file")
            .arg(Shown());
  return false;
}

bool TRecordFile::Check(QString& why) {
  const QByteArray path = NameBytes(m_path);
  // Through a link that leads nowhere yet, the file is made where the link points.
  struct stat status {};
  const bool existed = ::stat(path.constData(), &status) == 0;
  off_t length = 0;
  bool readable = false;
  const TDescriptor file(Open(why, length, readable));
  if (file.get() < 0) return false;
  if (!existed) {
    char* made = ::realpath(path.constData(), nullptr);
    m_created = made ? QByteArray(made) : path;
    std::free(made);
  }
  // A file that takes no writes, or cannot be synced, would refuse the first record after a
  // module was written: most of /proc and /sys open as regular files and then refuse. An empty
  // write and a sync ask it without writing anything.
  if (::write(file.get(), "", 0) != 0) {
    why = Cannot("write", errno);
    return false;
  }
  if (::fsync(file.get()) != 0) {
    why = Cannot("sync", errno);
    return false;
  }
  // The end is looked at under the lock: another writer may be half-way through a record. One
  // that holds the lock now leaves a whole record, and every write looks again under the lock.
  if (readable && ::flock(file.get(), LOCK_SH | LOCK_NB) == 0) {
    if (::fstat(file.get(), &status) != 0) {
      why = Cannot("read", errno);
      return false;
    }
    if (!EndsWhole(file.get(), status.st_size, why)) return false;
  }
  return true;
}

void TRecordFile::Withdraw() {
  struct stat status {};
  if (!m_created.isEmpty() && ::stat(m_created.constData(), &status) == 0 &&
      S_ISREG(status.st_mode) && status.st_size == 0 && status.st_dev == m_device &&
      status.st_ino == m_inode)
    ::unlink(m_created.constData());
  m_created.clear();
}

bool TRecordFile::SameFileAs(const TRecordFile& other) const {
  return IsSet() && other.IsSet() && m_device == other.m_device && m_inode == other.m_inode;
}

bool TRecordFile::Prepare(QString& why) { return Append({}, why, nullptr, TLockMode::NoWait); }

bool TRecordFile::Write(const QByteArray& line, QString& why, TRecordLockWait* wait) {
  return Append(line, why, wait, TLockMode::Wait);
}

bool TRecordFile::Lock(int fd, QString& why, TRecordLockWait* wait, TLockMode mode, bool& held) {
  held = false;
  const auto fail = [&](int error) {
    why = Cannot("lock", error);
    return false;
  };
  if (mode == TLockMode::Wait && !wait) {
    while (::flock(fd, LOCK_EX) != 0)
      if (errno != EINTR) return fail(errno);
    return true;
  }
  using TClock = std::chrono::steady_clock;
  const TClock::time_point began = TClock::now();
  bool told = false;
  for (int pause = FirstPauseMs;; pause = std::min(2 * pause, LongestPauseMs)) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(errno);
    if (mode == TLockMode::NoWait) {
      held = true;
      return true;
    }
    if (wait->Abandoned()) {
      why = QStringLiteral("%1 is locked by %2; the record was given up")
                .arg(Shown(), RecordLockHolder(m_device, m_inode));
      return false;
    }
    if (!told && TClock::now() - began >= std::chrono::milliseconds(wait->m_patienceMs)) {
      told = true;
      if (wait->m_notice) wait->m_notice(m_path, RecordLockHolder(m_device, m_inode));
    }
    wait->Pause(pause);
  }
  if (told && wait->m_notice) wait->m_notice(m_path, QString());
  return true;
}

bool TRecordFile::Append(const QByteArray& line, QString& why, TRecordLockWait* wait,
                         TLockMode mode) {
  off_t length = 0;
  bool readable = false;
  const TDescriptor file(Open(why, length, readable));
  if (file.get() < 0) return false;
  // Another run appending to the same file waits for this record, so cutting a failed record
  // back can never take the other run's record with it; and the end is looked at only once
  // no other writer can be half-way through a record.
  bool held = false;
  if (!Lock(file.get(), why, wait, mode, held)) return false;
  if (held) return true;
  const auto fail = [&](const char* what, int error) {
    why = Cannot(what, error);
    return false;
  };
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail("write", errno);
  const off_t start = status.st_size;
  if (readable && !EndsWhole(file.get(), start, why)) return false;
  const QByteArray bytes = start == 0 ? m_header + line : line;
  if (bytes.isEmpty()) return true;

  int error = 0;
  for (qsizetype done = 0; done < bytes.size() && error == 0;) {
    const ssize_t n =
        ::write(file.get(), bytes.constData() + done, std::size_t(bytes.size() - done));
    if (n > 0)
      done += n;
    else if (n < 0 && errno != EINTR)
      error = errno;
    else if (n == 0)
      error = EIO;
  }
  // On disk, not only in the page cache: a power cut on the line must not eat the last records.
  if (error == 0 && ::fsync(file.get()) != 0) error = errno;
  if (error == 0) return true;
  fail("write", error);
  // The part of the record that made it would merge with the next run's first record.
  if (::ftruncate(file.get(), start) != 0)
    why += QStringLiteral("; and cannot cut the incomplete record off: %1")
               .arg(QString::fromLocal8Bit(std::strerror(errno)));
  else
    ::fsync(file.get());
  return false;
}

namespace {

bool PrepareBoth(TRecordFile& csv, TRecordFile& json, QString& why) {
  const auto check = [&why](TRecordFile& file, const char* option,
                            bool (TRecordFile::*step)(QString&)) {
    if (!file.IsSet() || (file.*step)(why)) return true;
    why = QLatin1String(option) + QStringLiteral(": ") + why;
    return false;
  };
  if (!check(csv, "--log", &TRecordFile::Check) || !check(json, "--log-json", &TRecordFile::Check))
    return false;
  if (csv.SameFileAs(json)) {
    why = QStringLiteral("--log and --log-json name the same file (%1 and %2)")
              .arg(csv.Shown(), json.Shown());
    return false;
  }
  return check(csv, "--log", &TRecordFile::Prepare) &&
         check(json, "--log-json", &TRecordFile::Prepare);
}

}  // namespace

bool PrepareRecordFiles(TRecordFile& csv, TRecordFile& json, QString& why) {
  if (PrepareBoth(csv, json, why)) return true;
  csv.Withdraw();
  json.Withdraw();
  return false;
}

}  // namespace kvr
