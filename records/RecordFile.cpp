#include "RecordFile.h"

#include <QFile>

#include <cerrno>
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

}  // namespace

QString TRecordFile::Cannot(const char* what, int error) const {
  return QStringLiteral("cannot %1 %2: %3")
      .arg(QLatin1String(what), m_path, QString::fromLocal8Bit(std::strerror(error)));
}

int TRecordFile::Open(QString& why, off_t& length) {
  const QByteArray path = QFile::encodeName(m_path);
  // Looked at before it is opened: opening a FIFO for writing waits for a reader, and a device
  // or a terminal is no place for a production record.
  struct stat status {};
  if (::stat(path.constData(), &status) == 0 && !S_ISREG(status.st_mode)) {
    const int probe = S_ISCHR(status.st_mode)
                          ? ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                          : -1;
    why = QStringLiteral("%1 is %2, not a regular file")
              .arg(m_path, QLatin1String(KindOf(status, probe)));
    if (probe >= 0) ::close(probe);
    return -1;
  }
  // Non-blocking all the same, for a FIFO put there since: it fails at once rather than hangs.
  // Open for reading too, to look at the last byte; a file only writable is appended to blind.
  constexpr int Flags = O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(path.constData(), O_RDWR | Flags, 0666);
  const bool readable = fd >= 0;
  if (fd < 0 && errno == EACCES) fd = ::open(path.constData(), O_WRONLY | Flags, 0666);
  if (fd < 0) {
    why = Cannot("write", errno);
    return -1;
  }
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    why = QStringLiteral("%1 is %2, not a regular file")
              .arg(m_path, QLatin1String(KindOf(status, fd)));
    ::close(fd);
    return -1;
  }
  m_device = status.st_dev;
  m_inode = status.st_ino;
  length = status.st_size;
  if (length > 0) {
    // A last line without its line break is a record cut short by something other than this
    // program (a crash, a copy); a record appended to it would merge with it, and a CSV line
    // cut inside a quoted field would swallow the next record whole even after a line break.
    // So the file is left for a person to mend.
    char last = 0;
    if (readable && ::pread(fd, &last, 1, length - 1) != 1) {
      why = Cannot("read", errno);
      ::close(fd);
      return -1;
    }
    if (readable && last != '\n') {
      why = QStringLiteral(
                "%1 does not end in a line break: its last record is incomplete; "
                "mend or move the file")
                .arg(m_path);
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

bool TRecordFile::Check(QString& why) {
  struct stat status {};
  const bool existed = ::lstat(QFile::encodeName(m_path).constData(), &status) == 0;
  off_t length = 0;
  const int fd = Open(why, length);
  if (fd < 0) return false;
  ::close(fd);
  m_created = !existed;
  return true;
}

void TRecordFile::Withdraw() {
  const QByteArray path = QFile::encodeName(m_path);
  struct stat status {};
  if (m_created && ::stat(path.constData(), &status) == 0 && S_ISREG(status.st_mode) &&
      status.st_size == 0 && status.st_dev == m_device && status.st_ino == m_inode)
    ::unlink(path.constData());
  m_created = false;
}

bool TRecordFile::SameFileAs(const TRecordFile& other) const {
  return IsSet() && other.IsSet() && m_device == other.m_device && m_inode == other.m_inode;
}

bool TRecordFile::Write(const QByteArray& line, QString& why) {
  off_t length = 0;
  const TDescriptor file(Open(why, length));
  if (file.get() < 0) return false;
  // Another run appending to the same file waits for this record, so cutting a failed record
  // back can never take the other run's record with it.
  const auto fail = [&](const char* what, int error) {
    why = Cannot(what, error);
    return false;
  };
  while (::flock(file.get(), LOCK_EX) != 0)
    if (errno != EINTR) return fail("lock", errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail("write", errno);
  const off_t start = status.st_size;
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
              .arg(csv.Path(), json.Path());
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
