// The serial helpers that need no module: the port list's order, virtual port discovery and the
// event-pumping wait.

#include "serial/PortDiscovery.h"
#include "serial/PumpDelay.h"
#include "support/TestMain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

class TestSerial : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void sortPortNames_data();
  void sortPortNames();

  void virtualEntry_data();
  void virtualEntry();
  void pathIsUsedAsGiven();

  void pumpDelayOfZeroReturns();
  void pumpDelayWaitsAtLeastItsTime();
  void pumpDelayFiresTimersStartedBefore();
  void pumpDelayDeliversQueuedCalls();

 private:
  QTemporaryDir m_scratch;  // targets that are not devices
};

// Each case registers its own entries; none may leak into the next.
void TestSerial::init() { QVERIFY(QDir().mkpath(kvr::VirtualPortDirectory())); }

void TestSerial::cleanup() { QDir(kvr::VirtualPortDirectory()).removeRecursively(); }

void TestSerial::sortPortNames_data() {
  QTest::addColumn<QStringList>("names");
  QTest::addColumn<QStringList>("sorted");

  QTest::newRow("character by character")
      << QStringList{"COM3", "COM1", "COM10"} << QStringList{"COM1", "COM10", "COM3"};
  QTest::newRow("ttyS10 before ttyS2")
      << QStringList{"ttyS2", "ttyS10", "ttyS1"} << QStringList{"ttyS1", "ttyS10", "ttyS2"};
  QTest::newRow("without regard to case")
      << QStringList{"com2", "COM1"} << QStringList{"COM1", "com2"};
  QTest::newRow("upper case does not sort first")
      << QStringList{"ttyUSB0", "COM1", "ACM0"} << QStringList{"ACM0", "COM1", "ttyUSB0"};
  QTest::newRow("prefix first") << QStringList{"COM10", "COM1"} << QStringList{"COM1", "COM10"};
  QTest::newRow("empty list") << QStringList{} << QStringList{};
}

void TestSerial::sortPortNames() {
  QFETCH(QStringList, names);
  QFETCH(QStringList, sorted);
  kvr::SortPortNames(names);
  QCOMPARE(names, sorted);
}

void TestSerial::virtualEntry_data() {
  QTest::addColumn<QString>("entry");
  QTest::addColumn<bool>("listed");
  QTest::addColumn<QString>("devicePath");

  QTest::newRow("link to character device") << "link-to-device" << true << "/dev/null";
  QTest::newRow("link to link to character device") << "link-to-link" << true << "/dev/null";
  QTest::newRow("dangling link") << "dangling-link" << false << "";
  QTest::newRow("link to regular file") << "link-to-file" << false << "";
  QTest::newRow("link to folder") << "link-to-folder" << false << "";
  QTest::newRow("regular file") << "regular-file" << false << "";
}

void TestSerial::virtualEntry() {
  QFETCH(QString, entry);
  QFETCH(bool, listed);
  QFETCH(QString, devicePath);

  QVERIFY(m_scratch.isValid());
  const QString file = m_scratch.filePath(QStringLiteral("plain"));
  {
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
  }
  const QString dir = kvr::VirtualPortDirectory() + QLatin1Char('/');
  const QString name = QStringLiteral("vport-") + entry;
  const QString at = dir + name;
  if (entry == QLatin1String("link-to-device")) {
    QVERIFY(QFile::link(QStringLiteral("/dev/null"), at));
  } else if (entry == QLatin1String("link-to-link")) {
    QVERIFY(QFile::link(QStringLiteral("/dev/null"), m_scratch.filePath(QStringLiteral("hop"))));
    QVERIFY(QFile::link(m_scratch.filePath(QStringLiteral("hop")), at));
  } else if (entry == QLatin1String("dangling-link")) {
    QVERIFY(QFile::link(m_scratch.filePath(QStringLiteral("nothing-here")), at));
  } else if (entry == QLatin1String("link-to-file")) {
    QVERIFY(QFile::link(file, at));
  } else if (entry == QLatin1String("link-to-folder")) {
    QVERIFY(QFile::link(m_scratch.path(), at));
  } else {
    QVERIFY(QFile::copy(file, at));
  }

  QStringList ports;
  kvr::EnumerateSerialPorts(ports);
  QCOMPARE(ports.contains(name), listed);
  QStringList sorted = ports;
  kvr::SortPortNames(sorted);
  QCOMPARE(ports, sorted);

  QCOMPARE(kvr::PortDevicePath(name), devicePath);
}

void TestSerial::pathIsUsedAsGiven() {
  QCOMPARE(kvr::PortDevicePath(QStringLiteral("/dev/kvr-no-such-port")),
           QStringLiteral("/dev/kvr-no-such-port"));
  // A name that is neither a system port nor registered opens under /dev.
  QCOMPARE(kvr::PortDevicePath(QStringLiteral("kvr-no-such-port")),
           QStringLiteral("/dev/kvr-no-such-port"));
  QCOMPARE(kvr::PortDevicePath(QString()), QString());
}

void TestSerial::pumpDelayOfZeroReturns() {
  // A wait of nothing returns at once, without entering the event loop: a call queued before
  // it is still waiting afterwards. The time bound is generous for a loaded machine; a wait
  // that wrongly entered the loop for its timer would still be caught by the queued call.
  bool delivered = false;
  QMetaObject::invokeMethod(
      this, [&] { delivered = true; }, Qt::QueuedConnection);
  QElapsedTimer clock;
  clock.start();
  kvr::PumpDelay(0);
  kvr::PumpDelay(-1);
  QVERIFY2(clock.elapsed() < 500, qPrintable(QStringLiteral("took %1 ms").arg(clock.elapsed())));
  QVERIFY(!delivered);
  QCoreApplication::processEvents();
  QVERIFY(delivered);
}

void TestSerial::pumpDelayWaitsAtLeastItsTime() {
  QElapsedTimer clock;
  clock.start();
  kvr::PumpDelay(40);
  QVERIFY2(clock.nsecsElapsed() >= 40'000'000,
           qPrintable(QStringLiteral("lasted %1 ns").arg(clock.nsecsElapsed())));
}

void TestSerial::pumpDelayFiresTimersStartedBefore() {
  bool fired = false;
  QTimer::singleShot(10, this, [&] { fired = true; });
  kvr::PumpDelay(40);
  QVERIFY(fired);
}

void TestSerial::pumpDelayDeliversQueuedCalls() {
  bool delivered = false;
  QMetaObject::invokeMethod(
      this, [&] { delivered = true; }, Qt::QueuedConnection);
  kvr::PumpDelay(20);
  QVERIFY(delivered);
}

KVR_TEST_MAIN(TestSerial, QCoreApplication)
#include "tst_serial.moc"
