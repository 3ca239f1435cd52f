#include "serial/PortDiscovery.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>
#include <QSet>
#include <QStandardPaths>

#include <sys/stat.h>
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
  for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
    const QString name = info.portName();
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
