/*
 * Tries a glob on a port's names and stops at the first match: the name as given, its device path,
 * then the by-id links that resolve to the same device.
 */
#include "PortMatch.h"

#include "serial/PortDiscovery.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fnmatch.h>

namespace kvr::cli {

bool PortMatches(const QString& glob, const QString& port) {
  const QByteArray pattern = QFile::encodeName(glob);
  const auto matches = [&](const QString& text) {
    // Without FNM_PATHNAME a star also spans slashes, so "*USB0" matches "/dev/ttyUSB0".
    return ::fnmatch(pattern.constData(), QFile::encodeName(text).constData(), 0) == 0;
  };
  if (matches(port)) return true;
  const QString device = PortDevicePath(port);
  if (device.isEmpty()) return false;
  if (matches(device)) return true;
  const QString target = QFileInfo(device).canonicalFilePath();
  const QDir byId(QStringLiteral("/dev/serial/by-id"));
  // QDir::System is needed to list links that lead to device nodes.
  for (const QFileInfo& link :
       byId.entryInfoList(QDir::System | QDir::Files | QDir::NoDotAndDotDot))
    if (link.canonicalFilePath() == target &&
        (matches(link.filePath()) || matches(link.fileName())))
      return true;
  return false;
}

}  // namespace kvr::cli
