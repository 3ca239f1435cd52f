#include "serial/PortDiscovery.h"

#include "protocol/EscapedText.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace kvr {
namespace {

// Device numbers of what is never a serial port: /dev/null and its kin, /dev/tty, /dev/console
// and /dev/ptmx, and the virtual consoles that share the serial ports' major number.
constexpr unsigned MemoryMajor = 1;
constexpr unsigned TtyAuxMajor = 5;
constexpr unsigned TtyMajor = 4;
constexpr unsigned VirtualConsoles = 64;
constexpr unsigned PtySlaveMajor = 136;
constexpr unsigned PtySlaveMajors = 8;

bool IsCharacterDevice(const QString& path) {
  struct stat st {};
  return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISCHR(st.st_mode);
}

// A name that can stand on one line of the port list and of KVR.ini.
bool IsPrintableName(const QString& name) {
  return !name.isEmpty() &&
         std::none_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20; });
}

}  // namespace

bool IsSerialCapable(const QString& path) {
  struct stat st {};
  const QByteArray encoded = NameBytes(path);
  if (::stat(encoded.constData(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned kind = major(st.st_rdev);
  const unsigned unit = minor(st.st_rdev);
  if (kind == MemoryMajor || kind == TtyAuxMajor) return false;  // null, zero, tty, console
  if (kind == TtyMajor && unit < VirtualConsoles) return false;  // tty0 to tty63
  // A pseudo-terminal is a terminal. It is not opened to make sure: it may be somebody's shell,
  // and a virtual module's is open to one program at a time.
  if (kind >= PtySlaveMajor && kind < PtySlaveMajor + PtySlaveMajors) return true;
  const int fd = ::open(encoded.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno != ENOTTY;  // busy or refused to us, but a terminal as far as known
  termios settings{};
  const bool terminal = ::tcgetattr(fd, &settings) == 0;
  ::close(fd);
  return terminal;
}

namespace {

// A link registered by a virtual module that has ended: its lock file is there but nobody
// holds it. Its pseudo-terminal number may already belong to someone else's terminal.
bool IsStaleModuleLink(const QString& link) {
  const QByteArray lock = QFile::encodeName(link + QStringLiteral(".lock"));
  const int fd = ::open(lock.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;  // not a module's: an outside simulator's link stays a port
  const bool stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (stale) {
    // Removed while locked, so that a module starting under the name meanwhile is not hit.
    ::unlink(QFile::encodeName(link).constData());
    ::unlink(lock.constData());
  }
  ::close(fd);
  return stale;
}

// The target of a registered virtual port, or empty when the entry is not a symbolic link
// that resolves to a serial-capable character device, or is the stale link of an ended module.
QString VirtualPortTarget(const QString& name) {
  if (!IsPrintableName(name) || name.contains(QLatin1Char('/')) || name == QLatin1String(".") ||
      name == QLatin1String(".."))
    return {};
  const QString dir = VirtualPortDirectory();
  if (dir.isEmpty()) return {};
  const QString path = dir + QLatin1Char('/') + name;
  const QFileInfo link(path);
  if (!link.isSymLink() || IsStaleModuleLink(path)) return {};
  const QString target = link.canonicalFilePath();
  return !target.isEmpty() && IsSerialCapable(target) ? target : QString();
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
