#include "serial/ProcessTable.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <climits>
#include <optional>

namespace kvr {
namespace {

// N for /dev/pts/N; nothing for any other device.
std::optional<int> PtsIndex(const QByteArray& device) {
  static constexpr char Prefix[] = "/dev/pts/";
  if (!device.startsWith(Prefix)) return std::nullopt;
  bool numeric = false;
  const int index = device.mid(sizeof Prefix - 1).toInt(&numeric);
  return numeric && index >= 0 ? std::optional<int>(index) : std::nullopt;
}

bool IsPtyMultiplexer(const QByteArray& target) {
  return target == "/dev/ptmx" || target == "/dev/pts/ptmx";
}

// The index of the terminal a master descriptor serves, from the "tty-index:" line the kernel
// shows in its fdinfo; nothing where the kernel does not show one.
std::optional<int> MasterIndex(const QByteArray& folder, const char* fd) {
  QFile info(QFile::decodeName(folder + "/fdinfo/" + fd));
  if (!info.open(QIODevice::ReadOnly)) return std::nullopt;
  for (const QByteArray& line : info.readAll().split('\n')) {
    if (!line.startsWith("tty-index:")) continue;
    bool numeric = false;
    const int index = line.mid(10).trimmed().toInt(&numeric);
    if (numeric) return index;
  }
  return std::nullopt;
}

}  // namespace

void ForEachProcess(const QString& procRoot,
                    const std::function<void(qint64 pid, const QByteArray& folder)>& visit) {
  const QByteArray root = QFile::encodeName(procRoot);
  DIR* processes = ::opendir(root.constData());
  if (!processes) return;
  while (const dirent* entry = ::readdir(processes)) {
    const QByteArray name(entry->d_name);
    bool numeric = false;
    const qint64 pid = name.toLongLong(&numeric);
    if (numeric && pid > 0) visit(pid, root + '/' + name);
  }
  ::closedir(processes);
}

QByteArray CommandName(const QByteArray& folder) {
  QFile comm(QFile::decodeName(folder + "/comm"));
  if (!comm.open(QIODevice::ReadOnly)) return {};
  QByteArray name = comm.readAll();
  // Only the line break the kernel adds goes: a name may itself begin or end with blanks.
  if (name.endsWith('\n')) name.chop(1);
  return name;
}

QList<TDeviceUse> DeviceUses(const QByteArray& device, const QString& procRoot) {
  const std::optional<int> ptsIndex = PtsIndex(device);
  QList<TDeviceUse> uses;
  ForEachProcess(procRoot, [&](qint64 pid, const QByteArray& folder) {
    const QByteArray fdFolder = folder + "/fd";
    DIR* descriptors = ::opendir(fdFolder.constData());
    if (!descriptors) return;  // another user's process
    TDeviceUse use{pid, folder, 0, false};
    while (const dirent* fd = ::readdir(descriptors)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(::dirfd(descriptors), fd->d_name, target, sizeof target);
      if (n <= 0) continue;
      const QByteArray path(target, n);
      if (path == device)
        ++use.descriptors;
      else if (ptsIndex && IsPtyMultiplexer(path) && MasterIndex(folder, fd->d_name) == ptsIndex)
        use.servesFarEnd = true;
    }
    ::closedir(descriptors);
    if (use.descriptors > 0 || use.servesFarEnd) uses.append(use);
  });
  return uses;
}

}  // namespace kvr
