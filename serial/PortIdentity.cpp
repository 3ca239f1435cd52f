#include "serial/PortIdentity.h"

#include "serial/PortDiscovery.h"

#include <QDir>
#include <QFileInfo>

namespace kvr {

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

}  // namespace kvr
