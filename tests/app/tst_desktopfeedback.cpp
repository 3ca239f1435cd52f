// The beeps on a machine without sound: nothing on standard error, whatever the sound library
// and ALSA would have said.
#include "app/DesktopFeedback.h"
#include "support/TestMain.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace kvr;

namespace {

// What `work` writes to this process's standard error, by file descriptor, so that lines
// written by C libraries are caught as well as Qt's.
template <typename Work>
QByteArray StandardErrorOf(Work work) {
  QTemporaryFile file;
  if (!file.open()) return "cannot capture standard error";
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file.handle(), STDERR_FILENO);
  work();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  file.seek(0);
  return file.readAll();
}

}  // namespace

class TestDesktopFeedback : public QObject {
  Q_OBJECT

 private slots:
  void beepsAreQuietWithoutSound_data();
  void beepsAreQuietWithoutSound();
};

void TestDesktopFeedback::beepsAreQuietWithoutSound_data() {
  QTest::addColumn<bool>("deviceListed");
  // No device at all: the sound library is never loaded.
  QTest::newRow("no sound device") << false;
  // A device that is listed but does not work: the library is loaded and ALSA fails inside it.
  QTest::newRow("a device that does not work") << true;
}

void TestDesktopFeedback::beepsAreQuietWithoutSound() {
  QFETCH(bool, deviceListed);
  QTemporaryDir devices;
  QVERIFY(devices.isValid());
  if (deviceListed) {
    QFile device(devices.filePath(QStringLiteral("pcmC0D0p")));
    QVERIFY(device.open(QIODevice::WriteOnly));
  }
  qunsetenv("PULSE_SERVER");
  const QByteArray said = StandardErrorOf([&] {
    TDesktopFeedback feedback(devices.path());
    for (int i = 0; i < 2; ++i) {
      feedback.ErrorBeep();
      feedback.SuccessBeep();
    }
  });
  QVERIFY2(said.isEmpty(), said.constData());
}

KVR_TEST_MAIN(TestDesktopFeedback, QApplication)
#include "tst_desktopfeedback.moc"
