// Why a port would not open: a missing device (and brltty taking USB adapters), a device another
// program holds, and one this user may not use, with what to do about each.
#include "serial/OpenDiagnosis.h"
#include "serial/SerialLink.h"
#include "support/ForeignHolder.h"
#include "support/TestMain.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kvr;
using namespace kvr::test;

namespace {

// A pseudo-terminal: a character device that every machine has, to hold and to lock.
class TPty {
 public:
  TPty() {
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0)
      m_device = QString::fromLocal8Bit(::ptsname(m_master));
  }
  ~TPty() {
    if (m_master >= 0) ::close(m_master);
  }
  TPty(const TPty&) = delete;
  TPty& operator=(const TPty&) = delete;

  const QString& device() const { return m_device; }

 private:
  int m_master = -1;
  QString m_device;
};

// A folder laid out like /proc, holding the processes a test makes up.
class TFakeProc {
 public:
  QString root() const { return m_dir.path(); }

  // A process named `program` (none: no name to read) with `devices` open.
  void addProcess(qint64 pid, const QByteArray& program, const QStringList& devices) {
    const QString folder = m_dir.filePath(QString::number(pid));
    QDir().mkpath(folder + QStringLiteral("/fd"));
    if (!program.isNull()) {
      QFile comm(folder + QStringLiteral("/comm"));
      QVERIFY(comm.open(QIODevice::WriteOnly));
      comm.write(program + '\n');
    }
    int fd = 0;
    for (const QString& device : devices)
      QVERIFY(QFile::link(device, folder + QStringLiteral("/fd/%1").arg(fd++)));
  }

  // The process serving the far end of the pseudo-terminal `device` (/dev/pts/N): it holds the
  // master, which the kernel shows as /dev/ptmx with the terminal's index, and the slave too.
  void addFarEnd(qint64 pid, const QByteArray& program, const QString& device) {
    addProcess(pid, program, {device, QStringLiteral("/dev/ptmx")});
    const QString folder = m_dir.filePath(QString::number(pid));
    QDir().mkpath(folder + QStringLiteral("/fdinfo"));
    QFile info(folder + QStringLiteral("/fdinfo/1"));
    QVERIFY(info.open(QIODevice::WriteOnly));
    info.write("pos:\t0\nflags:\t02\ntty-index:\t" +
               QFile::encodeName(device).mid(int(sizeof "/dev/pts/") - 1) + "\n");
  }

  // Another user's process: its name can be read, its descriptors cannot.
  void addClosedProcess(qint64 pid, const QByteArray& program) {
    const QString folder = m_dir.filePath(QString::number(pid));
    QDir().mkpath(folder);
    QFile comm(folder + QStringLiteral("/comm"));
    QVERIFY(comm.open(QIODevice::WriteOnly));
    comm.write(program + '\n');
  }

 private:
  QTemporaryDir m_dir;
};

QString GroupName(gid_t gid) {
  const group* g = ::getgrgid(gid);
  return g ? QString::fromLocal8Bit(g->gr_name) : QString::number(gid);
}

}  // namespace

class TestOpenDiagnosis : public QObject {
  Q_OBJECT

 private slots:
  void missingDevice_data();
  void missingDevice();
  void holdersAsProcShowsThem();
  void busyPortNamesTheProgramHoldingIt();
  void busyPortWithoutVisibleHolder();
  void virtualModuleIsNoHolder();
  void portNamedTwiceByThisProgram();
  void otherReadersNamed_data();
  void otherReadersNamed();
  void hostileHolderNameShownEscaped_data();
  void hostileHolderNameShownEscaped();
  void permissionSaysWhatToDo_data();
  void permissionSaysWhatToDo();
};

void TestOpenDiagnosis::missingDevice_data() {
  QTest::addColumn<QString>("port");
  QTest::addColumn<QString>("device");
  QTest::addColumn<bool>("brlttyRuns");
  QTest::addColumn<QString>("detail");

  const QString plain = QStringLiteral("no such device (is the adapter plugged in?)");
  const QString brltty =
      plain + QStringLiteral(
                  "; brltty is running, and it takes USB serial adapters (CH340, CP210x) for "
                  "braille displays, so their port vanishes as soon as it appears: remove it with "
                  "'sudo apt remove brltty', or disable its udev rule with 'sudo ln -s /dev/null "
                  "/etc/udev/rules.d/85-brltty.rules'");
  QTest::newRow("USB adapter") << "ttyUSB0"
                               << "/dev/ttyUSB0" << false << "ttyUSB0 (/dev/ttyUSB0): " + plain;
  QTest::newRow("USB adapter, brltty runs")
      << "ttyUSB0"
      << "/dev/ttyUSB0" << true << "ttyUSB0 (/dev/ttyUSB0): " + brltty;
  QTest::newRow("USB adapter by path, brltty runs")
      << "/dev/ttyUSB1"
      << "/dev/ttyUSB1" << true << "/dev/ttyUSB1: " + brltty;
  // brltty leaves other kinds of port alone.
  QTest::newRow("ACM modem, brltty runs")
      << "ttyACM0"
      << "/dev/ttyACM0" << true << "ttyACM0 (/dev/ttyACM0): " + plain;
  QTest::newRow("virtual port gone") << "vmodem0" << QString() << true << "vmodem0: no such port";
}

void TestOpenDiagnosis::missingDevice() {
  QFETCH(QString, port);
  QFETCH(QString, device);
  QFETCH(bool, brlttyRuns);
  QFETCH(QString, detail);
  TFakeProc proc;
  proc.addProcess(1, "systemd", {});
  if (brlttyRuns) proc.addClosedProcess(812, "brltty");
  const TSerialError error{TSerialError::Kind::NoSuchDevice, device, QStringLiteral("gone")};
  QCOMPARE(OpenFailureDetail(error, port, proc.root()), detail);
}

void TestOpenDiagnosis::holdersAsProcShowsThem() {
  TPty pty;
  QVERIFY(!pty.device().isEmpty());
  TFakeProc proc;
  proc.addProcess(1200, "minicom", {QStringLiteral("/dev/null"), pty.device()});
  proc.addProcess(33, "screen", {pty.device(), pty.device()});  // listed once
  proc.addProcess(40, "bash", {QStringLiteral("/dev/null")});
  proc.addProcess(41, QByteArray(), {pty.device()});  // its name could not be read
  proc.addClosedProcess(7, "getty");

  const QList<TDeviceHolder> holders = DeviceHolders(pty.device(), proc.root());
  QStringList shown;
  for (const TDeviceHolder& holder : holders)
    shown << holder.text();
  QCOMPARE(shown, (QStringList{"screen (pid 33)", "a program (pid 41)", "minicom (pid 1200)"}));
  QVERIFY(!BrlttyRunning(proc.root()));
  QVERIFY(DeviceHolders(pty.device(), proc.root() + QStringLiteral("/none")).isEmpty());
}

// A second process locks the port the way this utility does; the detail names it from /proc.
void TestOpenDiagnosis::busyPortNamesTheProgramHoldingIt() {
  TPty pty;
  QVERIFY(!pty.device().isEmpty());
  if (QStandardPaths::findExecutable(QStringLiteral("flock")).isEmpty())
    QSKIP("flock (util-linux) is not installed");
  // The shell opens the device, locks it through a helper and becomes `sleep`, keeping the
  // open device and with it the lock.
  QProcess holder;
  holder.start(QStringLiteral("sh"),
               {QStringLiteral("-c"),
                QStringLiteral("exec 3<>\"$0\" && flock -x 3 && exec sleep 600"), pty.device()});
  QVERIFY(holder.waitForStarted());
  const QString held = QStringLiteral("sleep (pid %1)").arg(holder.processId());
  QTRY_VERIFY_WITH_TIMEOUT(
      DeviceHolders(pty.device()).size() == 1 && DeviceHolders(pty.device()).first().text() == held,
      20000);

  TSerialLink link;
  // The lock is taken once the helper has run; until then the open may still succeed.
  QTRY_VERIFY_WITH_TIMEOUT(!link.Open(pty.device()), 20000);
  QCOMPARE(link.LastError().kind, TSerialError::Kind::Busy);
  QCOMPARE(OpenFailureDetail(link.LastError(), pty.device()),
           pty.device() + QStringLiteral(": busy, held by ") + held +
               QStringLiteral("; close it and try again"));

  holder.kill();
  QVERIFY(holder.waitForFinished());
  QVERIFY(link.Open(pty.device()));
}

void TestOpenDiagnosis::busyPortWithoutVisibleHolder() {
  TFakeProc proc;
  proc.addClosedProcess(900, "minicom");
  const TSerialError error{TSerialError::Kind::Busy, QStringLiteral("/dev/ttyS0"), {}};
  QCOMPARE(OpenFailureDetail(error, QStringLiteral("ttyS0"), proc.root()),
           QStringLiteral("ttyS0 (/dev/ttyS0): busy, another program has it open (the KVR Tool "
                          "window, another kvrctl, a terminal program); close it and try again"));
}

// A virtual module keeps its terminal's slave open to keep the port alive: it is the port, not
// a program the user could close.
void TestOpenDiagnosis::virtualModuleIsNoHolder() {
  TPty pty;
  QVERIFY(pty.device().startsWith(QLatin1String("/dev/pts/")));
  TFakeProc proc;
  proc.addFarEnd(500, "kvrsim", pty.device());
  const TSerialError error{TSerialError::Kind::Busy, pty.device(), {}};
  QVERIFY2(OpenFailureDetail(error, QStringLiteral("vmodem0"), proc.root())
               .endsWith(QStringLiteral(": busy, another program has it open (the KVR Tool "
                                        "window, another kvrctl, a terminal program); close it "
                                        "and try again")),
           qPrintable(OpenFailureDetail(error, QStringLiteral("vmodem0"), proc.root())));
  proc.addProcess(600, "kvrtool", {pty.device()});
  QCOMPARE(OpenFailureDetail(error, QStringLiteral("vmodem0"), proc.root()),
           QStringLiteral("vmodem0 (%1): busy, held by kvrtool (pid 600); close it and try again")
               .arg(pty.device()));
}

// One run that names the same port by two paths finds it busy the second time: by itself.
void TestOpenDiagnosis::portNamedTwiceByThisProgram() {
  TPty pty;
  QVERIFY(!pty.device().isEmpty());
  QTemporaryDir dir;
  const QString alias = dir.filePath(QStringLiteral("alias"));
  QVERIFY(QFile::link(pty.device(), alias));
  TSerialLink first;
  QVERIFY(first.Open(pty.device()));
  TSerialLink second;
  QVERIFY(!second.Open(alias));
  QCOMPARE(second.LastError().kind, TSerialError::Kind::Busy);
  const QString detail = OpenFailureDetail(second.LastError(), alias);
  QVERIFY2(detail.endsWith(
               QStringLiteral(": busy, this program has it open already (is it named twice?)")),
           qPrintable(detail));
  QVERIFY2(!detail.contains(QStringLiteral("pid")), qPrintable(detail));
}

// When no module answered, every other program that has the port open is named, whether or not
// it asked for the port alone: one that reads it takes the reply.
void TestOpenDiagnosis::otherReadersNamed_data() {
  QTest::addColumn<QString>("others");  // "pid name" pairs the fake /proc holds, blank-separated
  QTest::addColumn<QString>("note");

  QTest::newRow("nobody else") << ""
                               << "";
  QTest::newRow("a reader") << "1234 cat"
                            << "also open by cat (pid 1234), which may have taken the reply";
  QTest::newRow("two, in pid order")
      << "1234 cat 33 screen"
      << "also open by screen (pid 33), cat (pid 1234), which may have taken the reply";
  QTest::newRow("the virtual module's far end is the port") << "far kvrsim"
                                                            << "";
  QTest::newRow("another user's process cannot be seen") << "closed getty"
                                                         << "";
}

void TestOpenDiagnosis::otherReadersNamed() {
  QFETCH(QString, others);
  QFETCH(QString, note);
  TPty pty;
  QVERIFY(pty.device().startsWith(QLatin1String("/dev/pts/")));
  TFakeProc proc;
  const QStringList words = others.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  for (qsizetype i = 0; i + 1 < words.size(); i += 2) {
    const QByteArray name = words[i + 1].toLatin1();
    if (words[i] == QLatin1String("far"))
      proc.addFarEnd(500, name, pty.device());
    else if (words[i] == QLatin1String("closed"))
      proc.addClosedProcess(7, name);
    else
      proc.addProcess(words[i].toLongLong(), name, {pty.device()});
  }
  QCOMPARE(OtherReadersNote(pty.device(), proc.root()), note);
}

// What a box and kvrctl show of a holder whose name is built to attack its reader.
void TestOpenDiagnosis::hostileHolderNameShownEscaped_data() { AddHostileNameRows(); }

void TestOpenDiagnosis::hostileHolderNameShownEscaped() {
  QFETCH(QByteArray, name);
  QFETCH(QString, shown);
  TPty pty;
  QVERIFY(!pty.device().isEmpty());
  TForeignHolder holder(name, pty.device());
  QVERIFY(holder.held());
  TSerialLink link;
  QVERIFY(!link.Open(pty.device()));
  QCOMPARE(link.LastError().kind, TSerialError::Kind::Busy);
  const QString detail = OpenFailureDetail(link.LastError(), pty.device());
  QCOMPARE(detail, pty.device() + QStringLiteral(": busy, held by %1 (pid %2); close it and try "
                                                 "again")
                                      .arg(shown)
                                      .arg(holder.pid()));
  QVERIFY2(DisplayHazard(detail).isEmpty(), qPrintable(DisplayHazard(detail)));
  QVERIFY(!detail.contains(QLatin1Char('\n')));
}

void TestOpenDiagnosis::permissionSaysWhatToDo_data() {
  QTest::addColumn<uint>("deviceGroup");
  QTest::addColumn<uint>("userGroup");  // the only group of the process that tries
  QTest::addColumn<QString>("reason");  // %1: the device's group

  constexpr uint Root = 0, Daemon = 1, Tty = 5, NoGroup = 65534;
  QTest::newRow("not a member")
      << Tty << NoGroup
      << "permission denied; the device belongs to group '%1', which you are not in: join it "
         "with 'sudo usermod -aG %1 $USER', then log out and in again";
  // nobody's group in the group database, but not among the groups of this login.
  QTest::newRow("a member since this login began")
      << NoGroup << Daemon
      << "permission denied; you were added to group '%1' after this login began, and it "
         "counts from your next login: log out and in again";
  QTest::newRow("root's device")
      << Root << NoGroup
      << "permission denied; only root may use the device, so an administrator must give it a "
         "group (a udev rule) for you to join";
}

void TestOpenDiagnosis::permissionSaysWhatToDo() {
  QFETCH(uint, deviceGroup);
  QFETCH(uint, userGroup);
  QFETCH(QString, reason);
  if (::geteuid() != 0) {
    // The unprivileged run that the root run below starts, or a run by a developer, who cannot
    // give a device another group.
    const QString device = qEnvironmentVariable("KVR_TEST_DEVICE");
    if (device.isEmpty()) QSKIP("needs root to give a device another group");
    QCOMPARE(::getegid(), gid_t(userGroup));
    TSerialLink link;
    QVERIFY(!link.Open(device));
    QCOMPARE(link.LastError().kind, TSerialError::Kind::PermissionDenied);
    QCOMPARE(OpenFailureDetail(link.LastError(), device),
             device + QStringLiteral(": ") + reason.arg(GroupName(deviceGroup)));
    return;
  }
  TPty pty;
  QVERIFY(!pty.device().isEmpty());
  const QByteArray path = QFile::encodeName(pty.device());
  QVERIFY(::chown(path.constData(), 0, gid_t(deviceGroup)) == 0);
  QVERIFY(::chmod(path.constData(), 0660) == 0);
  qputenv("KVR_TEST_DEVICE", path);
  QString output;
  const bool passed =
      RunUnprivileged(QTest::currentTestFunction(), QTest::currentDataTag(), &output, userGroup);
  qunsetenv("KVR_TEST_DEVICE");
  QVERIFY2(passed, qPrintable(output));
  QVERIFY2(!output.contains(QLatin1String("SKIP")), qPrintable(output));  // it did run
}

KVR_TEST_MAIN(TestOpenDiagnosis, QCoreApplication)
#include "tst_opendiagnosis.moc"
