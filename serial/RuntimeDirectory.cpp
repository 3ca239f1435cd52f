#include "serial/RuntimeDirectory.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kvr {
namespace {

// Why `path` may not hold this user's runtime files, or empty when it may. lstat, so a link
// planted by someone else is never followed.
QString Unsafe(const QByteArray& path) {
  struct stat st {};
  if (::lstat(path.constData(), &st) != 0)
    return QStringLiteral("cannot use %1: %2")
        .arg(QFile::decodeName(path), QString::fromLocal8Bit(std::strerror(errno)));
  if (!S_ISDIR(st.st_mode))
    return QStringLiteral("%1 is not a folder").arg(QFile::decodeName(path));
  if (st.st_uid != ::geteuid())
    return QStringLiteral("%1 belongs to another user").arg(QFile::decodeName(path));
  if ((st.st_mode & 077) != 0)
    return QStringLiteral("%1 is open to other users (mode %2)")
        .arg(QFile::decodeName(path))
        .arg(st.st_mode & 0777, 3, 8, QLatin1Char('0'));
  return {};
}

}  // namespace

QString PrepareRuntimeDirectory() {
  if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) return {};

  const QByteArray shared =
      QFile::encodeName(QDir::tempPath()) + "/kvrtool-runtime-" + QByteArray::number(::geteuid());
  // A folder this call made is this user's and 0700 whatever the umask, since nobody else can
  // rename or replace an entry of a sticky temporary folder.
  if (::mkdir(shared.constData(), 0700) == 0) ::chmod(shared.constData(), 0700);
  const QString problem = Unsafe(shared);
  if (problem.isEmpty()) {
    ::setenv("XDG_RUNTIME_DIR", shared.constData(), 1);
    return {};
  }

  // Running on beats refusing to start: the process works alone, in a folder nobody else can
  // have prepared, and it goes when the process ends.
  static QByteArray own = QFile::encodeName(QDir::tempPath()) + "/kvrtool-runtime-XXXXXX";
  if (!::mkdtemp(own.data()))
    return problem + QStringLiteral("; no runtime folder, so no virtual ports");
  ::setenv("XDG_RUNTIME_DIR", own.constData(), 1);
  std::atexit([] { QDir(QFile::decodeName(own)).removeRecursively(); });
  return problem + QStringLiteral("; virtual ports of other programs are not seen");
}

}  // namespace kvr
