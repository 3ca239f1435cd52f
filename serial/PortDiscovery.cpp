#include "serial/PortDiscovery.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

namespace kvr {
namespace {

bool IsCharacterDevice(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISCHR(st.st_mode);
}

// A name that can stand on one line of the port list and of KVR.ini.
bool IsPrintableName(const QString& name) {
  return !name.isEmpty() &&
         std::none_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20; });
}

// The target of a registered virtual port, or empty when the entry is not a symbolic link
// that resolves to a character device.
QString VirtualPortTarget(const QString& name) {
  if (!IsPrintableName(name) || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
      name == QLatin1String(".."))
    return {};
  const QString dir = VirtualPortDirectory();
  if (dir.isEmpty()) return {};
  const QFileInfo link(dir + QLatin1Char('/') + name);
  if (!link.isSymLink()) return {};
  const QString target = link.canonicalFilePath();
  return !target.isEmpty() && IsCharacterDevice(target) ? target : QString();
}

// Ports of the legacy 8250 driver exist for every slot the kernel reserved, wired or not; a
// slot with no UART behind it reports the unknown port type.
bool IsWired8250(const QString& name) {
  QFile type(QStringLiteral("/sys/class/tty/%1/type").arg(name));
  if (type.open(QIODevice::ReadOnly)) return type.readAll().trimmed() != "0";
  const int fd = ::open(QFile::encodeName(QStringLiteral("/dev/") + name).constData(),
                        O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  serial_struct info{};
  const bool wired = ::ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
  ::close(fd);
  return wired;
}

// Terminals with no device behind them that are serial lines all the same: Bluetooth RFCOMM,
// the tty0tty null modem and USB gadget serial.
bool IsDevicelessSerialLine(const QString& name) {
  return name.startsWith(QLatin1String("rfcomm")) || name.startsWith(QLatin1String("tnt")) ||
         name.startsWith(QLatin1String("ttyGS"));
}

// The system's serial ports, read straight from sysfs: a terminal with a hardware device behind
// it (an 8250 slot only when a UART answers there), or one of the device-less serial lines.
// The consoles and virtual terminals have no device and are left out. Asking udev for the same
// list costs some thousand system calls on a machine with many virtual terminals, and the list
// is filled while the window is built.
void AppendSystemPorts(QStringList& list) {
  const QString root = QStringLiteral("/sys/class/tty/");
  const QStringList names =
      QDir(root).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
  for (const QString& name : names) {
    const QFileInfo device(root + name + QStringLiteral("/device"));
    if (device.exists()) {
      const QString driver =
          QFileInfo(device.filePath() + QStringLiteral("/driver")).symLinkTarget();
      if (QFileInfo(driver).fileName() == QLatin1String("serial8250") && !IsWired8250(name))
        continue;
    } else if (!IsDevicelessSerialLine(name)) {
      continue;
    }
    list.append(name);
  }
}

}  // namespace

QString VirtualPortDirectory() {
  const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  return runtime.isEmpty() ? QString() : runtime + QStringLiteral("/kvrtool/ports");
}

void SortPortNames(QStringList& names) {
  std::stable_sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
    return QString::compare(a, b, Qt::CaseInsensitive) < 0;
  });
}

void EnumerateSerialPorts(QStringList& list) {
  list.clear();
  QSet<QString> seen;
  QStringList system;
  AppendSystemPorts(system);
  for (const QString& name : system) {
    if (IsPrintableName(name) && !seen.contains(name)) {
      seen.insert(name);
      list.append(name);
    }
  }
  // Each entry is checked by VirtualPortTarget, which also refuses all without a folder.
  const QDir dir(VirtualPortDirectory());
  for (const QString& name : dir.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
    if (!seen.contains(name) && !VirtualPortTarget(name).isEmpty()) {
      seen.insert(name);
      list.append(name);
    }
  }
  SortPortNames(list);
}

QString PortDevicePath(const QString& name) {
  if (name.isEmpty()) return {};
  if (name.startsWith(QLatin1Char('/'))) return name;
  // A system port of the same name wins over a virtual one, so a stale link can never stand in
  // for a real adapter. Looked up directly rather than by listing every port: a run that waits
  // for an adapter to come back asks this several times a second.
  const QString system = QStringLiteral("/dev/") + name;
  if (!name.contains(QLatin1Char('/')) && IsCharacterDevice(system)) return system;
  const QString target = VirtualPortTarget(name);
  if (!target.isEmpty()) return target;
  // A registered entry that is not a valid port is never opened; a dangling link counts.
  const QString dir = VirtualPortDirectory();
  const QFileInfo entry(dir + QLatin1Char('/') + name);
  if (!dir.isEmpty() && (entry.isSymLink() || entry.exists())) return {};
  return QStringLiteral("/dev/") + name;
}

}  // namespace kvr
