// The serial link and the timed exchange on a real pseudo-terminal, with a peer that answers
// whatever the test chooses.
#include "control/ModuleSession.h"
#include "protocol/Frames.h"
#include "serial/OpenDiagnosis.h"
#include "serial/PortDiscovery.h"
#include "serial/SerialLink.h"
#include "support/ForeignHolder.h"
#include "support/ScriptedPeer.h"
#include "support/TestMain.h"

#include <QFile>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <memory>

using namespace kvr;
using namespace kvr::test;

namespace {

constexpr int WaitMs = 40;
constexpr std::uint8_t Untouched = 0xEE;  // what the test fills the buffer with beforehand

// The query, the wait, the collection.
TCollected Exchange(ISerialLink& link, std::uint8_t* rx) {
  if (!link.Send(QueryFrame.data(), QueryFrameSize)) return {TCollected::Outcome::SendFailed, 0};
  QTest::qWait(WaitMs);  // the peer answers through this thread's event loop
  return CollectReply(link, rx);
}

}  // namespace

class TestSerialLink : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void collectsWhatArrivedWithZeroAfter();
  void floodIsPurgedAndNothingStored();
  void everyByteValuePassesUnchanged();
  void vanishedPortAnswersNothing();
  void heldPortIsBusy();
  void openClearsWhatALastUserLeftSet_data();
  void openClearsWhatALastUserLeftSet();
  void lineTakesAModulesRateAndParity_data();
  void lineTakesAModulesRateAndParity();
  void portHeldExclusiveWithoutALockIsBusy();

 private:
  std::unique_ptr<TScriptedPeer> m_peer;
  TSerialLink m_link;
  TRxBuffer m_rx{};
};

void TestSerialLink::init() {
  m_peer = std::make_unique<TScriptedPeer>(QStringLiteral("vport"));
  QVERIFY(m_peer->isOpen());
  QVERIFY2(m_link.Open(QStringLiteral("vport")), qPrintable(m_link.LastError().detail));
  QVERIFY(m_link.SetLine9600_8N1());
  m_link.DropRtsDtr();  // refused by a pseudo-terminal, and harmless
  m_rx.fill(Untouched);
}

void TestSerialLink::cleanup() {
  m_link.Close();
  m_peer.reset();
}

void TestSerialLink::collectsWhatArrivedWithZeroAfter() {
  m_peer->setReply(QByteArray("$\x0a", 2));
  const TCollected got = Exchange(m_link, m_rx.data());
  QCOMPARE(int(got.outcome), int(TCollected::Outcome::Stored));
  QCOMPARE(got.count, 2);
  QCOMPARE(m_rx[0], std::uint8_t('$'));
  QCOMPARE(m_rx[1], std::uint8_t(0x0A));
  QCOMPARE(m_rx[2], std::uint8_t(0));
  QCOMPARE(m_rx[3], Untouched);
}

void TestSerialLink::floodIsPurgedAndNothingStored() {
  m_peer->setReply(QByteArray(300, 'x'));
  const TCollected got = Exchange(m_link, m_rx.data());
  QCOMPARE(int(got.outcome), int(TCollected::Outcome::Flooded));
  QVERIFY(std::all_of(m_rx.begin(), m_rx.end(), [](std::uint8_t b) { return b == Untouched; }));
  QCOMPARE(m_link.PendingCount(), 0);  // the receive side was purged
}

void TestSerialLink::everyByteValuePassesUnchanged() {
  QByteArray all;
  for (int b = 0; b < 256; ++b)
    all += char(b);
  m_peer->setReply(all.left(RxLimit));
  const TCollected got = Exchange(m_link, m_rx.data());
  QCOMPARE(got.count, RxLimit);
  QCOMPARE(QByteArray(reinterpret_cast<const char*>(m_rx.data()), RxLimit), all);
  // The query went out as sent, too: nothing translated on the way.
  QCOMPARE(m_peer->received(),
           QByteArray(reinterpret_cast<const char*>(QueryFrame.data()), QueryFrameSize));
}

void TestSerialLink::vanishedPortAnswersNothing() {
  m_peer.reset();  // the device goes away under the open link
  const TCollected got = Exchange(m_link, m_rx.data());
  // The failure is the device's, and says so: no module was asked.
  QCOMPARE(int(got.outcome), int(TCollected::Outcome::SendFailed));
  QCOMPARE(int(m_link.LastError().kind), int(TSerialError::Kind::NoSuchDevice));
  QVERIFY(m_link.LastError().osError != 0);
  QCOMPARE(m_rx[0], Untouched);
  QVERIFY(m_link.IsOpen());  // still open as far as its users know
  QVERIFY(m_link.DeviceLost());
  QCOMPARE(m_link.PendingCount(), 0);
}

void TestSerialLink::heldPortIsBusy() {
  TSerialLink second;
  QVERIFY(!second.Open(QStringLiteral("vport")));
  QCOMPARE(int(second.LastError().kind), int(TSerialError::Kind::Busy));
  QVERIFY(!second.IsOpen());
  m_link.Close();
  QVERIFY(second.Open(QStringLiteral("vport")));
}

// A program that used the port before may have left flow control or parity checks on: with
// CRTSCTS and CTS low, or IXOFF, a real UART would hold every frame back.
void TestSerialLink::openClearsWhatALastUserLeftSet_data() {
  QTest::addColumn<bool>("control");  // c_cflag, else c_iflag
  QTest::addColumn<uint>("flag");

  QTest::newRow("CRTSCTS") << true << uint(CRTSCTS);
  QTest::newRow("IXON") << false << uint(IXON);
  QTest::newRow("IXOFF") << false << uint(IXOFF);
  QTest::newRow("IXANY") << false << uint(IXANY);
  QTest::newRow("INPCK") << false << uint(INPCK);
  QTest::newRow("PARMRK") << false << uint(PARMRK);
  QTest::newRow("ISTRIP") << false << uint(ISTRIP);
}

void TestSerialLink::openClearsWhatALastUserLeftSet() {
  QFETCH(bool, control);
  QFETCH(uint, flag);
  m_link.Close();
  // The last user's settings, made through a descriptor of the test's own.
  const int fd = ::open(QFile::encodeName(PortDevicePath(QStringLiteral("vport"))).constData(),
                        O_RDWR | O_NOCTTY | O_CLOEXEC);
  QVERIFY(fd >= 0);
  termios settings{};
  QCOMPARE(::tcgetattr(fd, &settings), 0);
  (control ? settings.c_cflag : settings.c_iflag) |= tcflag_t(flag);
  QCOMPARE(::tcsetattr(fd, TCSANOW, &settings), 0);
  QCOMPARE(::tcgetattr(fd, &settings), 0);
  QVERIFY2((control ? settings.c_cflag : settings.c_iflag) & flag, "the terminal refused the flag");

  QVERIFY2(m_link.Open(QStringLiteral("vport")), qPrintable(m_link.LastError().detail));
  QVERIFY(m_link.SetLine9600_8N1());
  QCOMPARE(::tcgetattr(fd, &settings), 0);
  ::close(fd);
  QCOMPARE(uint((control ? settings.c_cflag : settings.c_iflag) & flag), 0u);
  // And the line still carries every byte as it is.
  m_peer->setReply(QByteArray("\x11\x13\xff$", 4));
  const TCollected got = Exchange(m_link, m_rx.data());
  QCOMPARE(got.count, 4);
  QCOMPARE(QByteArray(reinterpret_cast<const char*>(m_rx.data()), 4),
           QByteArray("\x11\x13\xff$", 4));
}

// A program that keeps the port in exclusive mode without locking it: root's open goes through
// that mode, yet the port is the program's, and the reason names it.
void TestSerialLink::portHeldExclusiveWithoutALockIsBusy() {
  m_link.Close();
  const QString device = PortDevicePath(QStringLiteral("vport"));
  {
    const TForeignHolder holder("exclusive", device, TForeignHolder::THold::ExclusiveMode);
    QVERIFY(holder.held());
    TSerialLink second;
    QVERIFY(!second.Open(QStringLiteral("vport")));
    QCOMPARE(int(second.LastError().kind), int(TSerialError::Kind::Busy));
    QCOMPARE(OpenFailureDetail(second.LastError(), QStringLiteral("vport")),
             QStringLiteral("vport (%1): busy, held by exclusive (pid %2); close it and try again")
                 .arg(device)
                 .arg(holder.pid()));
  }
  // The mode outlives the program that was killed; only root's open can go through it, and
  // with nobody left holding the port it does. Ordinary users are the virtual module's to
  // serve, which lifts such a mode itself.
  if (::geteuid() == 0) QVERIFY(m_link.Open(QStringLiteral("vport")));
}

void TestSerialLink::lineTakesAModulesRateAndParity_data() {
  QTest::addColumn<int>("baud");
  QTest::addColumn<int>("parity");
  QTest::addColumn<uint>("speed");
  QTest::addColumn<bool>("checked");
  QTest::addColumn<bool>("odd");
  QTest::newRow("1200, none") << 1200 << int(TLineParity::None) << uint(B1200) << false << false;
  QTest::newRow("19200, odd") << 19200 << int(TLineParity::Odd) << uint(B19200) << true << true;
  QTest::newRow("115200, even") << 115200 << int(TLineParity::Even) << uint(B115200) << true
                                << false;
}

void TestSerialLink::lineTakesAModulesRateAndParity() {
  QFETCH(int, baud);
  QFETCH(int, parity);
  QFETCH(uint, speed);
  QFETCH(bool, checked);
  QFETCH(bool, odd);
  QVERIFY(m_link.SetLine(baud, TLineParity(parity)));
  termios settings{};
  QCOMPARE(::tcgetattr(m_link.Descriptor(), &settings), 0);
  QCOMPARE(uint(::cfgetospeed(&settings)), speed);
  // A pseudo-terminal keeps no parity bit (Linux clears PARENB and sets CS8 on every change),
  // but keeps which parity was asked for and that incoming parity is checked: a byte with a
  // parity error must not pass as data.
  QCOMPARE(bool(settings.c_cflag & PARODD), odd);
  QCOMPARE(bool(settings.c_iflag & INPCK), checked);
  QCOMPARE(uint(settings.c_cflag & CSIZE), uint(CS8));
  QCOMPARE(bool(settings.c_cflag & CSTOPB), false);
  // Still raw: every byte value passes.
  QCOMPARE(settings.c_lflag & ICANON, tcflag_t(0));

  QVERIFY(!m_link.SetLine(1234, TLineParity::None));
  QCOMPARE(m_link.LastError().osError, EINVAL);
}

KVR_TEST_MAIN(TestSerialLink, QCoreApplication)
#include "tst_seriallink.moc"