#include "serial/PortIdentity.h"

#include "serial/PortDiscovery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace kvr {
namespace {

// An attribute file's first line is all it says; a few hundred bytes hold any of those read here.
constexpr qint64 AttributeLimit = 256;

QString Attribute(const QString& folder, const char* name) {
  QFile file(folder + QLatin1Char('/') + QLatin1String(name));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.read(AttributeLimit).split('\n').constFirst()).trimmed();
}

// The sysfs folder of a character device: where the system files it by its numbers, which holds
// for any name or link the device is reached by.
QString SysfsFolderOf(const QString& device, const QString& sys) {
  struct stat status {};
  if (::stat(QFile::encodeName(device).constData(), &status) != 0 || !S_ISCHR(status.st_mode))
    return {};
  return QFileInfo(QStringLiteral("%1/dev/char/%2:%3")
                       .arg(sys)
                       .arg(major(status.st_rdev))
                       .arg(minor(status.st_rdev)))
      .canonicalFilePath();
}

QString LinkName(const QString& folder, const char* link) {
  return QFileInfo(QFileInfo(folder + QLatin1Char('/') + QLatin1String(link)).canonicalFilePath())
      .fileName();
}

// The driver of the hardware behind a port. The serial core files every port of a UART under a
// port and a controller device of its own (their drivers are "port" and "ctrl"), which say
// nothing of the hardware: the driver is the one above them.
QString DriverOf(const QString& portDevice) {
  QDir dir(portDevice);
  while (LinkName(dir.path(), "subsystem") == QLatin1String("serial-base"))
    if (!dir.cdUp()) return {};
  return LinkName(dir.path(), "driver");
}

// Fills in the USB identity from the nearest folder above the port's device that is a USB
// device (it has idVendor): the interface and the port itself lie below it.
void AddUsbIdentity(TPortFacts& facts, const QString& portDevice, const QString& sys) {
  const QString devices = QFileInfo(sys + QStringLiteral("/devices")).canonicalFilePath();
  if (devices.isEmpty()) return;
  QDir dir(portDevice);
  while (dir.path().startsWith(devices + QLatin1Char('/'))) {
    if (QFileInfo::exists(dir.filePath(QStringLiteral("idVendor")))) {
      facts.vendorId = Attribute(dir.path(), "idVendor");
      facts.productId = Attribute(dir.path(), "idProduct");
      facts.serialNumber = Attribute(dir.path(), "serial");
      return;
    }
    if (!dir.cdUp()) return;
  }
}

}  // namespace

QString ByIdPath(const QString& devicePath, const QString& byIdDirectory) {
  const QString device = QFileInfo(devicePath).canonicalFilePath();
  if (device.isEmpty()) return {};
  const QDir dir(byIdDirectory);
  // The links are relative ("../../ttyUSB0"); compare where they lead.
  for (const QFileInfo& link :
       dir.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot, QDir::Name))
    if (link.isSymLink() && link.canonicalFilePath() == device) return link.absoluteFilePath();
  return {};
}

QString PortDescription(const QString& name, const QString& byIdDirectory) {
  QStringList lines{name};
  const QString device = PortDevicePath(name);
  if (!device.isEmpty() && device != name) lines << device;
  const QString byId = ByIdPath(device, byIdDirectory);
  if (!byId.isEmpty()) lines << byId;
  return lines.join(QLatin1Char('\n'));
}

TPortFacts PortFacts(const QString& port, const TDeviceFolders& folders) {
  TPortFacts facts;
  const QString path = PortDevicePath(port);
  if (path.isEmpty()) return facts;
  const QString canonical = QFileInfo(path).canonicalFilePath();
  facts.device = canonical.isEmpty() ? path : canonical;
  facts.byId = ByIdPath(facts.device, folders.byId);
  const QString tty = SysfsFolderOf(facts.device, folders.sys);
  // A terminal without a device behind it (a pseudo-terminal, a console) has no driver either.
  const QString portDevice =
      tty.isEmpty() ? QString() : QFileInfo(tty + QStringLiteral("/device")).canonicalFilePath();
  if (portDevice.isEmpty()) return facts;
  facts.driver = DriverOf(portDevice);
  AddUsbIdentity(facts, portDevice, folders.sys);
  return facts;
}

QString AdapterIdentity(const TPortFacts& facts) {
  if (!facts.serialNumber.isEmpty()) return facts.serialNumber;
  if (!facts.byId.isEmpty()) return QFileInfo(facts.byId).fileName();
  return facts.device;
}

QString AdapterIdentity(const QString& port, const TDeviceFolders& folders) {
  return AdapterIdentity(PortFacts(port, folders));
}

}  // namespace kvr
