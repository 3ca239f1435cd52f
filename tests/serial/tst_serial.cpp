// The serial helpers that need no module: the port list's order, virtual port discovery, what
// and what the system tells of a port's adapter.

#include "serial/PortDiscovery.h"
#include "serial/PortIdentity.h"
#include "support/TestMain.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

// Feeds the serial helpers conditions built on the spot and compares what they report. For port
// discovery, each data row puts one entry into the folder VirtualPortDirectory() names, then asks
// for the list of ports and for the entry's device path. For adapter facts, each row builds a
// small folder tree, hands its roots to PortFacts() and passes the result on to AdapterIdentity().
// The discovery folder is shared by the whole process, so init() makes it and cleanup() removes it
// around each row, while m_scratch outlives them all.
class TestSerial : public QObject {
  Q_OBJECT

 private slots:
  // Qt Test finds these two by name and runs them around each test function, once per data row.
  void init();
  void cleanup();

  // Qt Test pairs a test with its rows by the _data suffix, so the two names have to change
  // together.
  void sortPortNames_data();
  void sortPortNames();

  void virtualEntry_data();
  void virtualEntry();
  void pathIsUsedAsGiven();
  void portFactsFromTheSystem_data();
  void portFactsFromTheSystem();

 private:
  // It lives as long as the test object, so names made in it stay for later rows. QFile::link()
  // fails on a name already taken, which is why "hop" is made by one row alone.
  QTemporaryDir m_scratch;  // targets that are not devices
};

// Each case registers its own entries; none may leak into the next.
void TestSerial::init() { QVERIFY(QDir().mkpath(kvr::VirtualPortDirectory())); }

// Removes links without following them, so the row that links to the scratch folder loses the link
// and not the folder. Qt Test also runs this after a failed row.
void TestSerial::cleanup() { QDir(kvr::VirtualPortDirectory()).removeRecursively(); }

void TestSerial::sortPortNames_data() {
  QTest::addColumn<QStringList>("names");
  QTest::addColumn<QStringList>("sorted");

  // COM10 comes before COM3 because '1' is less than '3' at the fourth character; the numbers 10
  // and 3 are not compared.
  QTest::newRow("character by character")
      << QStringList{"COM3", "COM1", "COM10"} << QStringList{"COM1", "COM10", "COM3"};
  QTest::newRow("ttyS10 before ttyS2")
      << QStringList{"ttyS2", "ttyS10", "ttyS1"} << QStringList{"ttyS1", "ttyS10", "ttyS2"};
  QTest::newRow("without regard to case")
      << QStringList{"com2", "COM1"} << QStringList{"COM1", "com2"};
  QTest::newRow("upper case does not sort first")
      << QStringList{"ttyUSB0", "COM1", "ACM0"} << QStringList{"ACM0", "COM1", "ttyUSB0"};
  // Given in the wrong order on purpose: a sort that left the list alone would fail here.
  QTest::newRow("prefix first") << QStringList{"COM10", "COM1"} << QStringList{"COM1", "COM10"};
  QTest::newRow("empty list") << QStringList{} << QStringList{};
}

// The sort works in place, so the fetched list is both its input and its result.
void TestSerial::sortPortNames() {
  QFETCH(QStringList, names);
  QFETCH(QStringList, sorted);
  kvr::SortPortNames(names);
  QCOMPARE(names, sorted);
}

// The entry column both selects what virtualEntry() builds and gives the port its name; one that
// begins with a slash is the link's target as well. An empty devicePath means that the name is
// registered but leads to no usable terminal.
void TestSerial::virtualEntry_data() {
  QTest::addColumn<QString>("entry");
  QTest::addColumn<bool>("listed");
  QTest::addColumn<QString>("devicePath");

  // "pty" stands for the test's own pseudo-terminal.
  QTest::newRow("link to a terminal") << "link-to-device" << true << "pty";
  // The expected path is the terminal at the end of the chain, not the link in between.
  QTest::newRow("link to link to a terminal") << "link-to-link" << true << "pty";
  QTest::newRow("link of a running module") << "held-lock" << true << "pty";
  // Cleared away on sight, the name is then as unknown as any other.
  QTest::newRow("stale link of an ended module")
      << "stale-lock" << false << "/dev/vport-stale-lock";
  // This target and the five below are character devices too, so being one is not enough to be
  // listed as a port.
  QTest::newRow("link to /dev/null") << "/dev/null" << false << "";
  QTest::newRow("link to /dev/zero") << "/dev/zero" << false << "";
  QTest::newRow("link to /dev/full") << "/dev/full" << false << "";
  QTest::newRow("link to /dev/urandom") << "/dev/urandom" << false << "";
  QTest::newRow("link to /dev/tty") << "/dev/tty" << false << "";
  QTest::newRow("link to /dev/console") << "/dev/console" << false << "";
  // The link itself exists and only its target is missing, so the name counts as registered and
  // gives an empty path instead of falling back to /dev.
  QTest::newRow("dangling link") << "dangling-link" << false << "";
  QTest::newRow("link to regular file") << "link-to-file" << false << "";
  QTest::newRow("link to folder") << "link-to-folder" << false << "";
  QTest::newRow("regular file") << "regular-file" << false << "";
}

// Builds the one entry the row asks for, lists the ports, then resolves the name. The order
// matters for the stale row: its path is expected to be the /dev fallback, which holds only once
// the link has been cleared away.
void TestSerial::virtualEntry() {
  QFETCH(QString, entry);
  QFETCH(bool, listed);
  QFETCH(QString, devicePath);

  QVERIFY(m_scratch.isValid());
  const QString file = m_scratch.filePath(QStringLiteral("plain"));
  {
    // The block closes the file before a row links to it or copies it.
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
  }
  const QString dir = kvr::VirtualPortDirectory() + QLatin1Char('/');
  // A slash would make a subfolder of the name, so /dev/null is registered as "vport--dev-null".
  // The replacement works on a copy because the untouched entry is still needed as the link's
  // target.
  const QString name =
      QStringLiteral("vport-") + QString(entry).replace(QLatin1Char('/'), QLatin1Char('-'));
  const QString at = dir + name;
  // A pseudo-terminal of the test's own stands for a serial device.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The terminal's other side cannot be opened before unlockpt(), so this has to come before
  // discovery looks at it.
  QVERIFY(master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0);
  // ptsname() returns a buffer that its next call may overwrite, hence the copy at once.
  const QString pty = QString::fromLocal8Bit(::ptsname(master));
  // The guard also covers the early returns of a failed QVERIFY. The master has to stay open until
  // the checks are done, since the terminal's name goes away with it.
  const auto closeMaster = qScopeGuard([master] { ::close(master); });
  if (devicePath == QLatin1String("pty")) devicePath = pty;
  int lockFd = -1;
  // Captures by reference because lockFd is opened further down; rows without a lock leave it at
  // -1. Closing the descriptor also gives up the lock.
  const auto closeLock = qScopeGuard([&] {
    if (lockFd >= 0) ::close(lockFd);
  });
  if (entry == QLatin1String("link-to-device")) {
    QVERIFY(QFile::link(pty, at));
  } else if (entry == QLatin1String("held-lock") || entry == QLatin1String("stale-lock")) {
    // Both lock rows get the same link and the same lock file. They differ only in whether
    // somebody holds the lock, which is what tells a running module from an ended one.
    QVERIFY(QFile::link(pty, at));
    lockFd = ::open(QFile::encodeName(at + QStringLiteral(".lock")).constData(),
                    O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    QVERIFY(lockFd >= 0);
    // An flock() lock belongs to the open file description, so a probe that opens the file anew
    // meets a conflict even within this process. LOCK_NB makes an unexpected holder fail the row
    // instead of hanging it.
    if (entry == QLatin1String("held-lock")) QCOMPARE(::flock(lockFd, LOCK_EX | LOCK_NB), 0);
  } else if (entry.startsWith(QLatin1Char('/'))) {
    QVERIFY(QFile::link(entry, at));
  } else if (entry == QLatin1String("link-to-link")) {
    QVERIFY(QFile::link(pty, m_scratch.filePath(QStringLiteral("hop"))));
    QVERIFY(QFile::link(m_scratch.filePath(QStringLiteral("hop")), at));
  } else if (entry == QLatin1String("dangling-link")) {
    // Nothing creates this target; a symbolic link can be made without one.
    QVERIFY(QFile::link(m_scratch.filePath(QStringLiteral("nothing-here")), at));
  } else if (entry == QLatin1String("link-to-file")) {
    QVERIFY(QFile::link(file, at));
  } else if (entry == QLatin1String("link-to-folder")) {
    QVERIFY(QFile::link(m_scratch.path(), at));
  } else {
    // Reached by "regular-file", and by an entry name that no branch above knows. It puts a real
    // file in the folder, not a link.
    QVERIFY(QFile::copy(file, at));
  }

  QStringList ports;
  kvr::EnumerateSerialPorts(ports);
  // The machine's own ports may be listed too, so the row looks for its name and does not compare
  // the whole list.
  QCOMPARE(ports.contains(name), listed);
  // Sorting a copy must change nothing. That checks the order of the list whatever other ports the
  // machine has.
  QStringList sorted = ports;
  kvr::SortPortNames(sorted);
  QCOMPARE(ports, sorted);

  QCOMPARE(kvr::PortDevicePath(name), devicePath);
  // An ended module's link is cleared away, lock and all, so nothing can reach the terminal
  // that now has its number.
  if (entry == QLatin1String("stale-lock")) {
    // isSymLink() looks at the link itself, whereas exists() would follow it and also be false for
    // a link left dangling.
    QVERIFY(!QFileInfo(at).isSymLink());
    QVERIFY(!QFileInfo::exists(at + QStringLiteral(".lock")));
  }
}

void TestSerial::pathIsUsedAsGiven() {
  // An absolute path comes back unchanged even though no such device exists.
  QCOMPARE(kvr::PortDevicePath(QStringLiteral("/dev/kvr-no-such-port")),
           QStringLiteral("/dev/kvr-no-such-port"));
  // A name that is neither a system port nor registered opens under /dev.
  QCOMPARE(kvr::PortDevicePath(QStringLiteral("kvr-no-such-port")),
           QStringLiteral("/dev/kvr-no-such-port"));
  // An empty name stays empty and does not become "/dev/".
  QCOMPARE(kvr::PortDevicePath(QString()), QString());
}

void TestSerial::portFactsFromTheSystem_data() {
  // usb, board, serial core (a board's UART under the port devices of the serial core), virtual,
  // or unfiled: not in sysfs at all
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("serial");    // the USB device's serial number; empty: it has none
  QTest::addColumn<QString>("byIdName");  // its link in /dev/serial/by-id; empty: none
  QTest::addColumn<QString>("driver");
  // The test writes 0403 and 6001 for every usb row, whatever the driver or by-id name of that row
  // suggests.
  QTest::addColumn<QStringList>("usb");  // vendor, product and serial number found
  // The serial number if there is one, else the by-id name without its folder, else the device
  // path.
  QTest::addColumn<QString>("adapter");

  const QString ftdi = QStringLiteral("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
  QTest::newRow("USB adapter with a serial number")
      << "usb"
      << "A50285BI" << ftdi << "ftdi_sio" << QStringList{"0403", "6001", "A50285BI"} << "A50285BI";
  const QString ch340 = QStringLiteral("usb-1a86_USB_Serial-if00-port0");
  QTest::newRow("USB adapter without one: its by-id name")
      << "usb"
      << "" << ch340 << "ch341-uart" << QStringList{"0403", "6001", ""} << ch340;
  QTest::newRow("USB adapter with neither: the device")
      << "usb"
      << ""
      << ""
      << "ch341-uart" << QStringList{"0403", "6001", ""} << "/dev/null";
  // The hex escape ends at '[', which is no hex digit, so the string holds an escape character
  // followed by "[2J". Both the facts and the identity must return it unaltered.
  QTest::newRow("serial number kept as the device gives it")
      << "usb"
      << "A5\x1b[2J" << ftdi << "ftdi_sio" << QStringList{"0403", "6001", "A5\x1b[2J"}
      << "A5\x1b[2J";
  // The port and the controller above it have drivers named "port" and "ctrl"; the one expected is
  // that of the hardware beyond them.
  QTest::newRow("UART behind the serial core's port devices")
      << "serial core"
      << ""
      << ""
      << "serial" << QStringList{"", "", ""} << "/dev/null";
  QTest::newRow("UART on the board") << "board"
                                     << ""
                                     << ""
                                     << "serial8250" << QStringList{"", "", ""} << "/dev/null";
  QTest::newRow("virtual terminal, no device behind it")
      << "virtual"
      << ""
      << ""
      << "" << QStringList{"", "", ""} << "/dev/null";
  // Without an entry under the device's numbers nothing can be looked up, yet the device path
  // still serves as identity.
  QTest::newRow("not in sysfs") << "unfiled"
                                << ""
                                << ""
                                << "" << QStringList{"", "", ""} << "/dev/null";
}

// A tree of its own stands for /sys and /dev/serial/by-id; /dev/null, a character device like
// any tty, stands for the port. What is found is found through the device's numbers.
void TestSerial::portFactsFromTheSystem() {
  QFETCH(QString, kind);
  QFETCH(QString, serial);
  QFETCH(QString, byIdName);
  QFETCH(QString, driver);
  QFETCH(QStringList, usb);
  QFETCH(QString, adapter);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const kvr::TDeviceFolders folders{dir.filePath(QStringLiteral("sys")),
                                    dir.filePath(QStringLiteral("by-id"))};
  const QString devices = folders.sys + QStringLiteral("/devices");
  // The newline imitates sysfs, whose attributes end in one. The expected values have none, so the
  // reader has to strip it.
  const auto put = [](const QString& path, const QString& text) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8() + '\n');
  };
  // Stays as it is for the virtual and unfiled kinds, which get neither a device nor a driver
  // link.
  QString tty = devices + QStringLiteral("/virtual/tty/ttyX");
  if (kind == QLatin1String("usb") || kind == QLatin1String("board")) {
    QString port = devices + QStringLiteral("/platform/serial8250");
    if (kind == QLatin1String("usb")) {
      // The id files lie two levels above the port folder, 1-2:1.0/ttyUSB0, so the lookup has to
      // climb to reach them.
      const QString device = devices + QStringLiteral("/pci0000:00/usb1/1-2");
      QVERIFY(QDir().mkpath(device));
      put(device + QStringLiteral("/idVendor"), QStringLiteral("0403"));
      put(device + QStringLiteral("/idProduct"), QStringLiteral("6001"));
      // A device without a serial number has no such file at all, not an empty one.
      if (!serial.isEmpty()) put(device + QStringLiteral("/serial"), serial);
      port = device + QStringLiteral("/1-2:1.0/ttyUSB0");
    }
    tty = port + QStringLiteral("/tty/ttyX");
    const QString drivers = folders.sys + QStringLiteral("/bus/any/drivers/") + driver;
    QVERIFY(QDir().mkpath(drivers));
    QVERIFY(QDir().mkpath(tty));
    QVERIFY(QFile::link(drivers, port + QStringLiteral("/driver")));
    // A relative target is resolved from the folder that holds the link: two levels up from
    // tty/ttyX is the port.
    QVERIFY(QFile::link(QStringLiteral("../.."), tty + QStringLiteral("/device")));
  } else if (kind == QLatin1String("serial core")) {
    const QString controller = devices + QStringLiteral("/pnp0/00:00");
    const QString port = controller + QStringLiteral("/00:00:0/00:00:0.0");
    tty = port + QStringLiteral("/tty/ttyX");
    const QString bus = folders.sys + QStringLiteral("/bus/");
    QVERIFY(QDir().mkpath(tty));
    for (const char* path :
         {"serial-base/drivers/port", "serial-base/drivers/ctrl", "pnp/drivers/serial"})
      QVERIFY(QDir().mkpath(bus + QLatin1String(path)));
    // Gives a device its subsystem and driver links. The driver's name is the last part of the
    // link's target.
    const auto belongs = [&](const QString& device, const char* subsystem, const char* name) {
      QVERIFY(QFile::link(bus + QLatin1String(subsystem), device + QStringLiteral("/subsystem")));
      QVERIFY(QFile::link(
          bus + QLatin1String(subsystem) + QStringLiteral("/drivers/") + QLatin1String(name),
          device + QStringLiteral("/driver")));
    };
    // From the port upwards, two levels belong to serial-base and the third to pnp. The lookup has
    // to pass the first two to arrive at "serial".
    belongs(port, "serial-base", "port");
    belongs(controller + QStringLiteral("/00:00:0"), "serial-base", "ctrl");
    belongs(controller, "pnp", "serial");
    QVERIFY(QFile::link(QStringLiteral("../.."), tty + QStringLiteral("/device")));
  }
  QVERIFY(QDir().mkpath(tty));
  QVERIFY(QDir().mkpath(folders.sys + QStringLiteral("/dev/char")));
  // 1:3 are the device numbers of /dev/null on Linux. The link leads from them to the tty folder,
  // whose name ttyX has nothing in common with the port's path.
  if (kind != QLatin1String("unfiled"))
    QVERIFY(QFile::link(tty, folders.sys + QStringLiteral("/dev/char/1:3")));
  QVERIFY(QDir().mkpath(folders.byId));
  if (!byIdName.isEmpty())
    QVERIFY(QFile::link(QStringLiteral("/dev/null"), folders.byId + QLatin1Char('/') + byIdName));

  const kvr::TPortFacts facts = kvr::PortFacts(QStringLiteral("/dev/null"), folders);
  QCOMPARE(facts.device, QStringLiteral("/dev/null"));
  // The facts hold the link's full path, while the identity uses its name alone.
  QCOMPARE(facts.byId, byIdName.isEmpty() ? QString() : folders.byId + QLatin1Char('/') + byIdName);
  QCOMPARE((QStringList{facts.vendorId, facts.productId, facts.serialNumber}), usb);
  QCOMPARE(facts.driver, driver);
  QCOMPARE(kvr::AdapterIdentity(facts), adapter);
  // The overload that takes a path has to agree with the one that takes facts already gathered.
  QCOMPARE(kvr::AdapterIdentity(QStringLiteral("/dev/null"), folders), adapter);
}

KVR_TEST_MAIN(TestSerial, QCoreApplication)
#include "tst_serial.moc"
