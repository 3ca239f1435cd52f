// The virtual module against the utility's own serial layer, over a real pseudo-terminal.

#include "control/ModuleSession.h"
#include "protocol/Frames.h"
#include "serial/PortDiscovery.h"
#include "serial/ProcessTable.h"
#include "serial/SerialLink.h"
#include "support/ForeignHolder.h"
#include "support/TestMain.h"
#include "support/WaitFor.h"
#include "tools/virtualmodule/VirtualModule.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <functional>
#include <memory>
#include <vector>

using kvr::TModuleParams;
using kvr::VirtualModule;

Q_DECLARE_METATYPE(kvr::TModuleParams)

namespace {

// The bound of every wait below; reached only when something is broken.
constexpr int WaitMs = 5000;

bool WaitFor(const std::function<bool()>& condition) {
  return kvr::test::WaitFor(condition, WaitMs);
}

QByteArray Hex(const char* text) { return QByteArray::fromHex(text); }

QByteArray QueryBytes() {
  return QByteArray(reinterpret_cast<const char*>(kvr::QueryFrame.data()), kvr::QueryFrameSize);
}

QByteArray WriteBytes(const TModuleParams& params) {
  kvr::TTxBuffer tx{};
  kvr::BuildWriteFrame(params, tx.data());
  return QByteArray(reinterpret_cast<const char*>(tx.data()), kvr::WriteFrameSize);
}

const auto* Data(const QByteArray& bytes) {
  return reinterpret_cast<const std::uint8_t*>(bytes.constData());
}

// What a default module (HB71xx 1.5, 434 MHz, 3 7 3 0 5) answers to a query.
const QByteArray DefaultReply = Hex("240a05069f500307030005");

// The utility's end of a module's port.
struct Peer {
  kvr::TSerialLink link;

  bool open(const QString& name) { return link.Open(name) && link.SetLine9600_8N1(); }
  const char* failure() {
    const kvr::TSerialError& e = link.LastError();
    m_failure = (e.device + QStringLiteral(": ") + e.detail).toLocal8Bit();
    return m_failure.constData();
  }
  void send(const QByteArray& bytes) { link.Send(Data(bytes), int(bytes.size())); }
  // Waits for at least `n` bytes, then takes every byte waiting.
  QByteArray take(int n) {
    if (!WaitFor([&] { return link.PendingCount() >= n; })) return {};
    QByteArray bytes(link.PendingCount(), '\0');
    link.Receive(reinterpret_cast<std::uint8_t*>(bytes.data()), int(bytes.size()));
    return bytes;
  }
  QByteArray exchange(const QByteArray& frame) {
    send(frame);
    return take(kvr::ReplySize);
  }
  // Everything that arrives up to and including `tail`. The module answers in order, so once a
  // last frame's answer is in, whatever the frames before it brought is in too.
  QByteArray takeThrough(const QByteArray& tail) {
    QByteArray bytes;
    WaitFor([&] {
      bytes += take(1);
      return bytes.endsWith(tail);
    });
    return bytes;
  }

 private:
  QByteArray m_failure;
};

// A write the tests end with to know that the module has dealt with everything before it.
const TModuleParams MarkerParams{140000, {0, 1, 2, 1, 4}};
const QByteArray MarkerEcho = Hex("240a050222e00001020104");

QString PortPath(const QString& name) { return kvr::VirtualPortDirectory() + '/' + name; }

bool LinkExists(const QString& name) {
  struct stat st {};
  return ::lstat(QFile::encodeName(PortPath(name)).constData(), &st) == 0;
}

QString Kvrsim() { return kvr::test::BinDir() + QStringLiteral("/kvrsim"); }

// The inotify instances process `pid` ("self" for this one) holds: descriptors the kernel shows
// as "anon_inode:inotify".
int InotifyInstances(const QString& pid) {
  const QByteArray folder = QFile::encodeName(QStringLiteral("/proc/%1/fd/").arg(pid));
  int count = 0;
  for (const QString& fd : QDir(QFile::decodeName(folder)).entryList(QDir::System | QDir::Files)) {
    char target[64] = {};
    const QByteArray link = folder + QFile::encodeName(fd);
    if (::readlink(link.constData(), target, sizeof target - 1) > 0 &&
        QByteArray(target) == "anon_inode:inotify")
      ++count;
  }
  return count;
}

// Whether the device is in exclusive mode (1), or not (0); -1 when it cannot be looked at. This
// test may run with the privilege that opens it regardless, so the mode itself is examined.
int ExclusiveMode(const QByteArray& device) {
  const int fd = ::open(device.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  int held = -1;
  if (fd >= 0) ::ioctl(fd, TIOCGEXCL, &held);
  if (fd >= 0) ::close(fd);
  return held;
}

// Reads kvrsim's first line of output, the one that says the port is ready.
QString ReadyLine(QProcess& process) {
  const QDeadlineTimer deadline(WaitMs);
  while (!process.canReadLine() && !deadline.hasExpired())
    process.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
  return QString::fromLocal8Bit(process.readLine());
}

}  // namespace

class TestVirtualModule : public QObject {
  Q_OBJECT

 private slots:
  void queryReply_data();
  void queryReply();
  void writeStoresAndEchoes_data();
  void writeStoresAndEchoes();
  void ignoresWhatIsNotACommand_data();
  void ignoresWhatIsNotACommand();
  void incompleteFrameIsGivenUp();
  void silentModuleActsOnNothing();
  void floodOverflowsCollection();
  void portRegisteredWhileRunning();
  void sameNameRefusedWhileInUse();
  void staleRegistrationReplaced();
  void badNameRefused_data();
  void badNameRefused();
  void survivesPortClosedAndReopened();
  void crashedHolderLeavesPortFree();
  void kvrsimKeepsItsPortsFreeWithoutInotify();
  void keeperSaysWhatItCannotDo();
  void kvrsimServesUntilTerminated();
  void kvrsimRejectsBadOption_data();
  void kvrsimRejectsBadOption();
  void kvrsimHelpCoversEveryOption();
};

void TestVirtualModule::queryReply_data() {
  QTest::addColumn<int>("family");
  QTest::addColumn<double>("version");
  QTest::addColumn<int>("kHz");
  QTest::addColumn<bool>("oddReply");
  QTest::addColumn<bool>("pacing");
  QTest::addColumn<QByteArray>("reply");
  QTest::addColumn<int>("kind");

  using Kind = kvr::TPollReply::Kind;
  QTest::newRow("HB71 1.5, defaults")
      << 71 << 1.5 << 434000 << false << true << DefaultReply << int(Kind::HB71xx);
  QTest::newRow("HB71 4.1, no pacing") << 71 << 4.1 << 140000 << false << false
                                       << Hex("240a1f0222e00307030005") << int(Kind::HB71xx);
  QTest::newRow("HB71 1.0") << 71 << 1.0 << 950000 << false << true << Hex("240a000e7ef00307030005")
                            << int(Kind::HB71xx);
  QTest::newRow("HB35, version byte 0x0a")
      << 35 << 2.0 << 434000 << false << true << Hex("24240a069f500307030005") << int(Kind::HB35xx);
  QTest::newRow("odd reply") << 71 << 1.5 << 434000 << true << true << Hex("244105069f500307030005")
                             << int(Kind::OtherDollar);
}

void TestVirtualModule::queryReply() {
  QFETCH(int, family);
  QFETCH(double, version);
  QFETCH(int, kHz);
  QFETCH(bool, oddReply);
  QFETCH(bool, pacing);
  QFETCH(QByteArray, reply);
  QFETCH(int, kind);

  VirtualModule::Options options;
  options.family = family;
  options.version = version;
  options.params.kHz = std::uint32_t(kHz);
  options.pacing = pacing;
  options.faults.oddReply = oddReply;
  VirtualModule module(options);
  QVERIFY2(module.Start(), qPrintable(module.errorString()));
  Peer peer;
  QVERIFY2(peer.open(module.portName()), peer.failure());

  const QByteArray got = peer.exchange(QueryBytes());
  QCOMPARE(got.toHex(' '), reply.toHex(' '));
  const kvr::TPollReply classified = kvr::ClassifyPollReply(Data(got));
  QCOMPARE(int(classified.kind), kind);
  if (classified.kind == kvr::TPollReply::Kind::HB71xx) QCOMPARE(classified.version, version);
  QTRY_COMPARE_WITH_TIMEOUT(module.counters().queriesAnswered, 1u, WaitMs);
}

void TestVirtualModule::writeStoresAndEchoes_data() {
  QTest::addColumn<TModuleParams>("written");
  QTest::addColumn<bool>("mismatch");
  QTest::addColumn<int>("storedPower");

  QTest::newRow("ordinary") << TModuleParams{433920, {2, 7, 4, 1, 9}} << false << 7;
  // Line feed, carriage return, XON and XOFF in the frequency and the indices must pass as
  // they are: a terminal in its default mode would translate or swallow them.
  QTest::newRow("frequency 0a 0d 11")
      << TModuleParams{0x0A0D11, {0x13, 0x11, 3, 0, 0x0A}} << false << 0x11;
  QTest::newRow("frequency 13 11 0a")
      << TModuleParams{0x13110A, {0x0D, 0x0A, 0x13, 0x11, 0x0D}} << false << 0x0A;
  QTest::newRow("no selection goes as 0xff")
      << TModuleParams{434000, {-1, -1, -1, -1, -1}} << false << 0xFF;
  QTest::newRow("mismatch: 7 becomes 5") << TModuleParams{434000, {3, 7, 3, 0, 5}} << true << 5;
  QTest::newRow("mismatch: 0 becomes 6") << TModuleParams{434000, {3, 0, 3, 0, 5}} << true << 6;
}

void TestVirtualModule::writeStoresAndEchoes() {
  QFETCH(TModuleParams, written);
  QFETCH(bool, mismatch);
  QFETCH(int, storedPower);

  VirtualModule::Options options;
  options.faults.mismatch = mismatch;
  VirtualModule module(options);
  QVERIFY2(module.Start(), qPrintable(module.errorString()));
  Peer peer;
  QVERIFY2(peer.open(module.portName()), peer.failure());

  const QByteArray frame = WriteBytes(written);
  QByteArray expected = Hex("240a05") + frame.mid(kvr::FrameParamOffset);
  expected[kvr::ReplyParamOffset + 4] = char(storedPower);
  const QByteArray echo = peer.exchange(frame);
  QCOMPARE(echo.toHex(' '), expected.toHex(' '));
  QCOMPARE(kvr::WriteEchoMatches(Data(frame), Data(echo)), !mismatch);

  QTRY_COMPARE_WITH_TIMEOUT(module.counters().writesReceived, 1u, WaitMs);
  TModuleParams stored = written;
  for (int& index : stored.index)
    index &= 0xFF;
  stored[kvr::TParamList::Power] = storedPower;
  QCOMPARE(module.params(), stored);
  // A later query reports what was stored.
  QCOMPARE(peer.exchange(QueryBytes()).toHex(' '), expected.toHex(' '));
}

void TestVirtualModule::ignoresWhatIsNotACommand_data() {
  QTest::addColumn<QByteArray>("junk");
  QTest::newRow("unknown opcode") << Hex("a55a4b56520191") + Hex("069f500307030005");
  QTest::newRow("wrong preamble") << Hex("a55a4b565202f0");
  QTest::newRow("write with a wrong preamble") << Hex("a55a4b56520090") + Hex("0222e00000000000");
  QTest::newRow("preamble missing its first byte") << Hex("5a4b565201f0");
  QTest::newRow("noise ending in a preamble's start") << Hex("00ffa513110d0a0aa55a");
}

void TestVirtualModule::ignoresWhatIsNotACommand() {
  QFETCH(QByteArray, junk);
  VirtualModule module;
  QVERIFY2(module.Start(), qPrintable(module.errorString()));
  Peer peer;
  QVERIFY2(peer.open(module.portName()), peer.failure());

  // Between a query and the marker: the query is answered with nothing changed, the marker is
  // echoed, and nothing else comes back.
  peer.send(QueryBytes() + junk + WriteBytes(MarkerParams));
  QCOMPARE(peer.takeThrough(MarkerEcho).toHex(' '), (DefaultReply + MarkerEcho).toHex(' '));
  // A count goes up just after its answer is out, so it may trail the bytes a little.
  QTRY_COMPARE_WITH_TIMEOUT(module.counters().writesReceived, 1u, WaitMs);
  QCOMPARE(module.counters().queriesAnswered, 1u);
}

void TestVirtualModule::incompleteFrameIsGivenUp() {
  VirtualModule module;
  QVERIFY2(module.Start(), qPrintable(module.errorString()));
  Peer peer;
  QVERIFY2(peer.open(module.portName()), peer.failure());

  // A write cut short. Were it kept, the next query's bytes would complete it as parameters.
  peer.send(WriteBytes({140000, {0, 0, 0, 0, 0}}).left(10));
  QTRY_COMPARE_WITH_TIMEOUT(module.counters().partialFramesDropped, 1u, WaitMs);
  QCOMPARE(peer.exchange(QueryBytes()).toHex(' '), DefaultReply.toHex(' '));
  QCOMPARE(module.counters().writesReceived, 0u);
}

void TestVirtualModule::silentModuleActsOnNothing() {
  VirtualModule module;
  QVERIFY2(module.Start(), qPrintable(module.errorString()));
  Peer peer;
  QVERIFY2(peer.open(module.portName()), peer.failure());

  module.setSilent(true);
  peer.send(WriteBytes({140000, {0, 0, 0, 0, 0}}));
  peer.send(QueryBytes());
  QTRY_COMPARE_WITH_TIMEOUT(module.counters().framesUnanswered, 2u, WaitMs);
  QCOMPARE(peer.link.PendingCount(), 0);

  module.setSilent(false);
  // The write heard while silent was not stored, and nothing but this reply comes back.
  QCOMPARE(peer.exchange(QueryBytes()).toHex(' '), DefaultReply.toHex(' '));
  QTRY_COMPARE_WITH_TIMEOUT(module.counters().queriesAnswered, 1u, WaitMs);
  QCOMPARE(module.counters().writesReceived, 0u);
}

void TestVirtualModule::floodOverflowsCollection() {
  VirtualModule::Options options;
  options.faults.floodBytes = 300;
  VirtualModule module(options);
  QVERIFY2(module.Start(), qPrintable(module.errorString()));
  Peer peer;
  QVERIFY2(peer.open(module.portName()), peer.failure());

  peer.send(QueryBytes());
  QTRY_COMPARE_WITH_TIMEOUT(module.counters().floodsSent, 1u, WaitMs);
  QVERIFY(WaitFor([&] { return peer.link.PendingCount() >= 300; }));
  kvr::TRxBuffer rx;
  rx.fill(0xEE);
  const kvr::TCollected collected = kvr::CollectReply(peer.link, rx.data());
  QCOMPARE(int(collected.outcome), int(kvr::TCollected::Outcome::Flooded));
  QCOMPARE(rx[0], std::uint8_t(0xEE));
  QCOMPARE(peer.link.PendingCount(), 0);
  QCOMPARE(module.counters().queriesAnswered, 0u);
}

void TestVirtualModule::portRegisteredWhileRunning() {
  VirtualModule module;
  QVERIFY2(module.Start(), qPrintable(module.errorString()));
  QCOMPARE(module.linkPath(), PortPath(QStringLiteral("vmodem0")));
  QVERIFY(module.devicePath().startsWith(QStringLiteral("/dev/pts/")));
  QCOMPARE(kvr::PortDevicePath(QStringLiteral("vmodem0")), module.devicePath());
  QStringList ports;
  kvr::EnumerateSerialPorts(ports);
  QVERIFY(ports.contains(QStringLiteral("vmodem0")));
  struct stat dir {};
  QCOMPARE(::stat(QFile::encodeName(kvr::VirtualPortDirectory()).constData(), &dir), 0);
  QCOMPARE(dir.st_mode & 0777, 0700u);

  // Stopping with the port open: the link goes, and the utility's side sees the device vanish.
  Peer peer;
  QVERIFY2(peer.open(QStringLiteral("vmodem0")), peer.failure());
  module.Stop();
  QVERIFY(!module.IsRunning());
  QVERIFY(!LinkExists(QStringLiteral("vmodem0")));
  QVERIFY(!LinkExists(QStringLiteral("vmodem0.lock")));
  kvr::EnumerateSerialPorts(ports);
  QVERIFY(!ports.contains(QStringLiteral("vmodem0")));
  // The link learns it the next time it looks at the line.
  QVERIFY(WaitFor([&] { return peer.link.PendingCount() == 0 && peer.link.DeviceLost(); }));

  // A stopped module can start again.
  QVERIFY2(module.Start(), qPrintable(module.errorString()));
  QVERIFY2(peer.open(QStringLiteral("vmodem0")), peer.failure());
  QCOMPARE(peer.exchange(QueryBytes()).toHex(' '), DefaultReply.toHex(' '));
}

void TestVirtualModule::sameNameRefusedWhileInUse() {
  VirtualModule first;
  QVERIFY2(first.Start(), qPrintable(first.errorString()));
  VirtualModule second;
  QVERIFY(!second.Start());
  // Who holds the name (here this process, under the name the kernel keeps for it), and the
  // next name that is free.
  QCOMPARE(second.errorString(),
           QStringLiteral("vmodem0 is already in use by another virtual module (%1, pid %2); try "
                          "--name vmodem1")
               .arg(QString::fromLocal8Bit(kvr::CommandName("/proc/self")))
               .arg(QCoreApplication::applicationPid()));
  // The refusal leaves the first module's port alone.
  QCOMPARE(kvr::PortDevicePath(QStringLiteral("vmodem0")), first.devicePath());

  VirtualModule::Options other;
  other.name = QStringLiteral("vmodem1");
  VirtualModule third(other);
  QVERIFY2(third.Start(), qPrintable(third.errorString()));
  VirtualModule fourth;
  QVERIFY(!fourth.Start());
  QVERIFY2(fourth.errorString().endsWith(QStringLiteral("; try --name vmodem2")),
           qPrintable(fourth.errorString()));

  first.Stop();
  QVERIFY2(second.Start(), qPrintable(second.errorString()));
  QCOMPARE(kvr::PortDevicePath(QStringLiteral("vmodem0")), second.devicePath());
}

void TestVirtualModule::staleRegistrationReplaced() {
  // What a killed module leaves: its link (here to a character device, which the port list
  // would show) and an unheld lock file.
  QVERIFY(QDir().mkpath(kvr::VirtualPortDirectory()));
  QVERIFY(QFile::link(QStringLiteral("/dev/null"), PortPath(QStringLiteral("vmodem0"))));
  QFile lock(PortPath(QStringLiteral("vmodem0.lock")));
  QVERIFY(lock.open(QIODevice::WriteOnly));
  lock.close();

  VirtualModule module;
  QVERIFY2(module.Start(), qPrintable(module.errorString()));
  QCOMPARE(kvr::PortDevicePath(QStringLiteral("vmodem0")), module.devicePath());
  Peer peer;
  QVERIFY2(peer.open(QStringLiteral("vmodem0")), peer.failure());
  QCOMPARE(peer.exchange(QueryBytes()).toHex(' '), DefaultReply.toHex(' '));
}

void TestVirtualModule::badNameRefused_data() {
  QTest::addColumn<QString>("name");
  QTest::newRow("empty") << QString();
  QTest::newRow("slash") << QStringLiteral("a/b");
  QTest::newRow("dot") << QStringLiteral(".");
  QTest::newRow("dot dot") << QStringLiteral("..");
  QTest::newRow("hidden") << QStringLiteral(".port");
  QTest::newRow("control character") << QStringLiteral("port\t1");
  QTest::newRow("lock file's name") << QStringLiteral("vmodem0.lock");
  QTest::newRow("too long") << QString(250, QLatin1Char('p'));
}

void TestVirtualModule::badNameRefused() {
  QFETCH(QString, name);
  VirtualModule::Options options;
  options.name = name;
  VirtualModule module(options);
  QVERIFY(!module.Start());
  QVERIFY(!module.errorString().isEmpty());
  QVERIFY(!module.IsRunning());
  const QStringList left =
      QDir(kvr::VirtualPortDirectory())
          .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
  QVERIFY2(left.isEmpty(), qPrintable(left.join(' ')));
}

void TestVirtualModule::survivesPortClosedAndReopened() {
  VirtualModule module;
  QVERIFY2(module.Start(), qPrintable(module.errorString()));
  for (int round = 0; round < 3; ++round) {
    Peer peer;
    QVERIFY2(peer.open(module.portName()), peer.failure());
    peer.link.PurgeAll();
    const TModuleParams params{0x0A0D13, {3, 7, 3, 0, 0x0A}};
    QCOMPARE(peer.exchange(WriteBytes(params)).mid(kvr::ReplyParamOffset),
             WriteBytes(params).mid(kvr::FrameParamOffset));
    QCOMPARE(peer.exchange(QueryBytes()).size(), kvr::ReplySize);
    peer.link.Close();
  }
  QVERIFY(module.IsRunning());
  QCOMPARE(module.counters().writesReceived, 3u);

  // Once the utility has closed the port, the next opener finds the line raw without setting
  // anything: no echo, no line editing, CR, LF, XON and XOFF untouched.
  const int fd = ::open(QFile::encodeName(module.devicePath()).constData(),
                        O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  QVERIFY(fd >= 0);
  termios tio{};
  QCOMPARE(::tcgetattr(fd, &tio), 0);
  QCOMPARE(tio.c_lflag & (ECHO | ICANON | ISIG), tcflag_t(0));
  QCOMPARE(tio.c_iflag & (ICRNL | INLCR | IXON), tcflag_t(0));
  QCOMPARE(tio.c_oflag & OPOST, tcflag_t(0));
  const QByteArray frame = WriteBytes({0x0D0A11, {0x13, 7, 0x0A, 0x0D, 0x11}});
  QCOMPARE(::write(fd, frame.constData(), size_t(frame.size())), ssize_t(frame.size()));
  QByteArray echo;
  WaitFor([&] {
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) echo.append(buffer, n);
    return echo.size() >= kvr::ReplySize;
  });
  ::close(fd);
  QCOMPARE(echo.mid(kvr::ReplyParamOffset).toHex(' '), frame.mid(kvr::FrameParamOffset).toHex(' '));
}

void TestVirtualModule::crashedHolderLeavesPortFree() {
  // The module needs no inotify instance, of which a user may have only 128.
  const int watchesBefore = InotifyInstances(QStringLiteral("self"));
  VirtualModule module;
  QVERIFY2(module.Start(), qPrintable(module.errorString()));
  QCOMPARE(InotifyInstances(QStringLiteral("self")), watchesBefore);
  const QByteArray device = QFile::encodeName(module.devicePath());
  const auto exclusive = [&] { return ExclusiveMode(device); };

  // Made exclusive, then closed without lifting it: what a utility that crashes leaves. An
  // ordinary user could not open the port again (this test may run with the privilege that
  // opens it regardless, so the flag itself is examined).
  const int fd = ::open(device.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  QVERIFY(fd >= 0);
  QCOMPARE(::ioctl(fd, TIOCEXCL), 0);
  ::close(fd);
  QVERIFY(WaitFor([&] { return exclusive() == 0; }));

  // Not lifted while the utility holds the port and another opener comes and goes. The module
  // has dealt with that opener's comings and goings once it answers a frame sent after them.
  Peer peer;
  QVERIFY2(peer.open(module.portName()), peer.failure());
  // Looked at only after a frame: until the module has seen the probes' closes above, it may be
  // in the middle of lifting the stale mode, which it makes good again as soon as it sees the
  // new opener.
  QCOMPARE(peer.exchange(QueryBytes()).toHex(' '), DefaultReply.toHex(' '));
  QCOMPARE(exclusive(), 1);
}

// Copies of kvrsim as one user, each keeping its port usable to the next opener however the
// last one ended, and none of them with an inotify instance: a user may have only 128, fewer on
// a desktop, so hundreds of copies must work as one does.
void TestVirtualModule::kvrsimKeepsItsPortsFreeWithoutInotify() {
  constexpr int Copies = 3;
  std::vector<std::unique_ptr<QProcess>> sims;
  for (int i = 0; i < Copies; ++i) {
    sims.push_back(std::make_unique<QProcess>());
    sims.back()->start(Kvrsim(), {QStringLiteral("--name"), QStringLiteral("keep%1").arg(i)});
    QVERIFY2(sims.back()->waitForStarted(WaitMs), qPrintable(sims.back()->errorString()));
    QVERIFY(ReadyLine(*sims.back()).startsWith(QStringLiteral("keep%1 -> ").arg(i)));
    QCOMPARE(InotifyInstances(QString::number(sims.back()->processId())), 0);
  }
  for (int i = 0; i < Copies; ++i) {
    const QString name = QStringLiteral("keep%1").arg(i);
    const QByteArray device = QFile::encodeName(kvr::PortDevicePath(name));
    // Twice in a row: the utility lifts the mode as it closes.
    for (int round = 0; round < 2; ++round) {
      Peer peer;
      QVERIFY2(peer.open(name), peer.failure());
      QCOMPARE(peer.exchange(QueryBytes()).toHex(' '), DefaultReply.toHex(' '));
      peer.link.Close();
      QCOMPARE(ExclusiveMode(device), 0);
    }
    // A utility killed with the port open leaves the mode; kvrsim lifts it.
    {
      const kvr::test::TForeignHolder killed(
          "killed", QFile::decodeName(device),
          kvr::test::TForeignHolder::THold::LockAndExclusiveMode);
      QVERIFY(killed.held());
    }
    QVERIFY(WaitFor([&] { return ExclusiveMode(device) == 0; }));
    Peer after;
    QVERIFY2(after.open(name), after.failure());
  }
  for (const auto& sim : sims) {
    sim->terminate();
    QVERIFY(sim->waitForFinished(WaitMs));
    // Nothing to say: every port could be kept.
    QCOMPARE(sim->readAllStandardError(), QByteArray());
  }
}

// What the keeper cannot do for a port, it says, once: here, the descriptor it is given is no
// terminal, so it cannot even read the mode.
void TestVirtualModule::keeperSaysWhatItCannotDo() {
  int pipeFds[2];
  QCOMPARE(::pipe2(pipeFds, O_CLOEXEC), 0);
  QStringList said;
  kvr::vm::TExclusiveModeKeeper keeper;
  keeper.Start(QStringLiteral("/dev/pts/999"), pipeFds[0], 0,
               [&said](const QString& problem) { said << problem; });
  const std::int64_t interval = kvr::vm::TExclusiveModeKeeper::LookIntervalNs;
  keeper.Look(interval - 1);
  QVERIFY(said.isEmpty());
  keeper.Look(interval);
  keeper.Look(2 * interval);
  QCOMPARE(said.size(), 1);
  QVERIFY2(said[0].startsWith(QStringLiteral("cannot read the port's exclusive mode: ")),
           qPrintable(said[0]));
  QCOMPARE(keeper.NextLookNs(), kvr::vm::Never);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

void TestVirtualModule::kvrsimServesUntilTerminated() {
  QProcess sim;
  sim.start(Kvrsim(), {"--name", "simport", "--family", "35", "--firmware", "2.3", "--freq",
                       "433.92", "--power", "5", "--wake", "index:12", "--parity", "odd",
                       "--serial-rate", "9600bps", "--no-pacing"});
  QVERIFY2(sim.waitForStarted(WaitMs), qPrintable(sim.errorString()));
  const QString line = ReadyLine(sim);
  QVERIFY2(
      QRegularExpression(QStringLiteral("^simport -> /dev/pts/\\d+\\n$")).match(line).hasMatch(),
      qPrintable(line));

  Peer peer;
  QVERIFY2(peer.open(QStringLiteral("simport")), peer.failure());
  QCOMPARE(peer.exchange(QueryBytes()).toHex(' '), Hex("24240d069f00030503010c").toHex(' '));

  // A second one under the same name gives up at once and says why: who has the name, and a
  // name that is free.
  QProcess twin;
  twin.start(Kvrsim(), {"--name", "simport"});
  QVERIFY(twin.waitForFinished(WaitMs));
  QCOMPARE(twin.exitCode(), 1);
  QCOMPARE(QString::fromUtf8(twin.readAllStandardError()),
           QStringLiteral("kvrsim: simport is already in use by another virtual module (kvrsim, "
                          "pid %1); try --name simport1\n")
               .arg(sim.processId()));

  peer.link.Close();
  sim.terminate();
  QVERIFY(sim.waitForFinished(WaitMs));
  QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
  QCOMPARE(sim.exitCode(), 0);
  QVERIFY(!LinkExists(QStringLiteral("simport")));
  QCOMPARE(sim.readAllStandardOutput(), QByteArray());
}

void TestVirtualModule::kvrsimRejectsBadOption_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::newRow("unknown option") << QStringList{"--bogus"};
  QTest::newRow("missing value") << QStringList{"--delay"};
  QTest::newRow("argument") << QStringList{"extra"};
  QTest::newRow("name with a slash") << QStringList{"--name", "a/b"};
  QTest::newRow("family") << QStringList{"--family", "70"};
  QTest::newRow("version above 4.1") << QStringList{"--firmware", "4.2"};
  QTest::newRow("version with two decimals") << QStringList{"--firmware", "1.55"};
  QTest::newRow("frequency below 140") << QStringList{"--freq", "139.999"};
  QTest::newRow("frequency above 950") << QStringList{"--freq", "950.001"};
  QTest::newRow("frequency with a comma") << QStringList{"--freq", "434,5"};
  QTest::newRow("air rate above 9") << QStringList{"--air-rate", "index:10"};
  QTest::newRow("air rate no entry has") << QStringList{"--air-rate", "7"};
  QTest::newRow("power above 7") << QStringList{"--power", "8"};
  QTest::newRow("serial rate negative") << QStringList{"--serial-rate", "-1"};
  QTest::newRow("parity above 2") << QStringList{"--parity", "index:3"};
  QTest::newRow("parity as a number") << QStringList{"--parity", "1"};
  QTest::newRow("serial rate no entry has") << QStringList{"--serial-rate", "14400"};
  QTest::newRow("wake above 12") << QStringList{"--wake", "index:13"};
  QTest::newRow("flood of nothing") << QStringList{"--flood", "0"};
  QTest::newRow("delay not a number") << QStringList{"--delay", "5ms"};
  QTest::newRow("flap of zero") << QStringList{"--flap", "0"};
}

void TestVirtualModule::kvrsimRejectsBadOption() {
  QFETCH(QStringList, arguments);
  QProcess sim;
  sim.start(Kvrsim(), arguments);
  QVERIFY(sim.waitForFinished(WaitMs));
  QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
  QCOMPARE(sim.exitCode(), 2);
  const QByteArray error = sim.readAllStandardError();
  QCOMPARE(error.count('\n'), 2);
  QVERIFY2(error.contains("--help"), error.constData());
  QCOMPARE(sim.readAllStandardOutput(), QByteArray());
}

void TestVirtualModule::kvrsimHelpCoversEveryOption() {
  QProcess sim;
  sim.start(Kvrsim(), {"--help"});
  QVERIFY(sim.waitForFinished(WaitMs));
  QCOMPARE(sim.exitCode(), 0);
  const QByteArray help = sim.readAllStandardOutput();
  for (const char* option :
       {"--name", "--family", "--firmware", "--freq", "--air-rate", "--power", "--serial-rate",
        "--parity", "--wake", "--silent", "--odd-reply", "--flood", "--delay", "--mismatch",
        "--flap", "--no-pacing", "--log", "SIGTERM"})
    QVERIFY2(help.contains(option), option);
}

KVR_TEST_MAIN(TestVirtualModule, QCoreApplication)

#include "tst_virtualmodule.moc"
