#include "tools/virtualmodule/PortRegistration.h"

#include "tools/virtualmodule/SystemError.h"

#include "protocol/EscapedText.h"
#include "serial/ProcessTable.h"

#include <QFile>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvr::vm {
namespace {

QByteArray Encoded(const QString& path) { return QFile::encodeName(path); }

}  // namespace

bool MakePrivateFolder(const QString& dir, QString& error) {
  const QByteArray path = Encoded(dir);
  for (qsizetype i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const QByteArray prefix = path.left(i);
    if (::mkdir(prefix.constData(), 0700) != 0 && errno != EEXIST) {
      error = SystemError(QStringLiteral("cannot create ") + QFile::decodeName(prefix));
      return false;
    }
  }
  struct stat st {};
  if (::stat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = QStringLiteral("%1 is not a folder").arg(dir);
    return false;
  }
  return true;
}

namespace {

QString LockPath(const QString& dir, const QString& name) {
  return dir + QLatin1Char('/') + name + QStringLiteral(".lock");
}

// Whether a live module holds the lock of `name`.
bool NameHeld(const QString& dir, const QString& name) {
  const int fd =
      ::open(Encoded(LockPath(dir, name)).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// "kvrsim, pid 1234" for the module whose lock `fd` is, as it wrote itself there; empty when it
// cannot be told.
QString Holder(int fd) {
  char text[32] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  bool numeric = false;
  const qint64 pid = QByteArray(text, n > 0 ? int(n) : 0).trimmed().toLongLong(&numeric);
  if (!numeric || pid <= 0) return {};
  const QByteArray program = CommandName(QByteArray(ProcDirectory) + '/' + QByteArray::number(pid));
  return program.isEmpty() ? QStringLiteral("pid %1").arg(pid)
                           : QStringLiteral("%1, pid %2").arg(EscapedText(program)).arg(pid);
}

// The first name after `name` that no module holds: its number counted up ("vmodem0" gives
// "vmodem1"), or one added.
QString FreeName(const QString& dir, const QString& name) {
  qsizetype digits = name.size();
  while (digits > 0 && name[digits - 1].isDigit())
    --digits;
  const QString stem = name.left(digits);
  int number = digits < name.size() ? name.mid(digits).toInt() + 1 : 1;
  for (int tries = 0; tries < 1000; ++tries, ++number) {
    const QString candidate = stem + QString::number(number);
    if (!NameHeld(dir, candidate)) return candidate;
  }
  return {};
}

}  // namespace

bool TPortRegistration::Reserve(const QString& dir, const QString& name, QString& error) {
  if (!MakePrivateFolder(dir, error)) return false;
  const QString path = LockPath(dir, name);
  const QByteArray encoded = Encoded(path);
  // A module that stops removes its lock file while still holding it, so the file we lock may
  // have just been removed; then the lock must be taken again on the file now there.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(encoded.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      error = SystemError(QStringLiteral("cannot open ") + path);
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int lockError = errno;
      if (lockError == EWOULDBLOCK) {
        // Who has the name, and one that is free, so that the next try can succeed.
        const QString holder = Holder(fd);
        const QString free = FreeName(dir, name);
        error = QStringLiteral("%1 is already in use by another virtual module%2%3")
                    .arg(name, holder.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(holder),
                         free.isEmpty() ? QString() : QStringLiteral("; try --name %1").arg(free));
      } else {
        errno = lockError;
        error = SystemError(QStringLiteral("cannot lock ") + path);
      }
      ::close(fd);
      return false;
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(encoded.constData(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      // The holder's pid, for a module refused the name to say who has it; should it not be
      // written, only that message is the poorer for it.
      const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
      [[maybe_unused]] const bool written =
          ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.constData(), size_t(pid.size()), 0) > 0;
      m_lockFd = fd;
      m_lockPath = path;
      return true;
    }
    ::close(fd);
  }
  error = QStringLiteral("cannot lock %1: it keeps being replaced").arg(path);
  return false;
}

bool TPortRegistration::Publish(const QString& dir, const QString& name, const QString& device,
                                QString& error) {
  const QString link = dir + QLatin1Char('/') + name;
  // Made under a hidden name and renamed over the final one, so a stale link of a module that
  // was killed is replaced in one step and the port never shows half made.
  const QString temporary = dir + QStringLiteral("/.") + name + QStringLiteral(".new");
  const QByteArray target = Encoded(device);
  const QByteArray tmp = Encoded(temporary);
  ::unlink(tmp.constData());
  if (::symlink(target.constData(), tmp.constData()) != 0) {
    error = SystemError(QStringLiteral("cannot create ") + temporary);
    return false;
  }
  if (::rename(tmp.constData(), Encoded(link).constData()) != 0) {
    error = SystemError(QStringLiteral("cannot register ") + link);
    ::unlink(tmp.constData());
    return false;
  }
  m_linkPath = link;
  m_device = device;
  return true;
}

void TPortRegistration::RemoveLink() {
  if (m_linkPath.isEmpty()) return;
  const QByteArray link = Encoded(m_linkPath);
  char target[256];
  const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
  // Only a link that still names this module's terminal is this module's to remove.
  if (n >= 0 && QByteArray(target, n) == Encoded(m_device)) ::unlink(link.constData());
  m_linkPath.clear();
  m_device.clear();
}

void TPortRegistration::ReleaseLock() {
  if (m_lockFd >= 0) {
    // Removed while still held; see Reserve for how a newcomer copes with that.
    ::unlink(Encoded(m_lockPath).constData());
    ::close(m_lockFd);
    m_lockFd = -1;
  }
  m_lockPath.clear();
}

}  // namespace kvr::vm
