#include "support/TestMain.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace kvr::test {

void IsolateProcess() {
  QByteArray pattern = QDir::tempPath().toLocal8Bit() + "/kvr-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) std::abort();
  ::chmod(pattern.constData(), 0700);
  ::setenv("XDG_RUNTIME_DIR", pattern.constData(), 1);
  // The runtime directory goes with the process; an abandoned one is a few empty folders.
  static const QByteArray keep = pattern;
  std::atexit([] { QDir(QString::fromLocal8Bit(keep)).removeRecursively(); });
  QStandardPaths::setTestModeEnabled(true);
}

QString BinDir() {
  const QByteArray fromEnv = qgetenv("KVR_BIN_DIR");
  if (!fromEnv.isEmpty()) return QString::fromLocal8Bit(fromEnv);
  return QCoreApplication::applicationDirPath() + QStringLiteral("/../bin");
}

}  // namespace kvr::test
