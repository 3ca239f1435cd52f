// The virtual module's normal operation apart from terminals and sockets: the UARTs between host
// and module, the packets on the air and their airtime, the bytes on their way to the host, and
// the air's losses. All on given times.

#include "protocol/LineRates.h"
#include "support/TestMain.h"
#include "tools/virtualmodule/DataMode.h"
#include "tools/virtualmodule/LineTime.h"
#include "tools/virtualmodule/UartFraming.h"

#include <vector>

using kvr::TLineParity;
using kvr::vm::TAirTransmitter;
using kvr::vm::TLineFormat;

Q_DECLARE_METATYPE(kvr::vm::TLineFormat)

namespace {

constexpr std::int64_t Ms = kvr::vm::NsPerMs;

const TLineFormat At9600{9600, 8, TLineParity::None, 1};

QByteArray Values(const std::vector<kvr::vm::TUartByte>& bytes) {
  QByteArray values;
  for (const kvr::vm::TUartByte& byte : bytes)
    values.append(char(byte.value));
  return values;
}

std::vector<kvr::vm::TUartByte> Reframe(const QByteArray& bytes, const TLineFormat& sender,
                                        const TLineFormat& receiver) {
  return kvr::vm::Reframe(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                          std::size_t(bytes.size()), sender, receiver);
}

// Feeds `n` bytes to the transmitter as a line at `format` delivers them back to back from
// `startNs`.
void TakeBurst(TAirTransmitter& transmitter, int n, std::int64_t startNs,
               const TLineFormat& format = At9600) {
  for (int i = 0; i < n; ++i)
    QVERIFY(transmitter.Take(std::uint8_t(i), startNs + (i + 1) * format.ByteNs()));
}

}  // namespace

class TestDataMode : public QObject {
  Q_OBJECT

 private slots:
  void listEntriesGiveTheirRates_data();
  void listEntriesGiveTheirRates();
  void alikeFormatsPassEveryByte_data();
  void alikeFormatsPassEveryByte();
  void formatsThatDifferGarble_data();
  void formatsThatDifferGarble();
  void packetEndsAtPauseAndTakesItsAirtime();
  void packetEndsAtSizeLimitAndPacketsQueueForTheAir();
  void fullBufferLosesWhatDoesNotFit();
  void noAirRateSendsNothing();
  void hostGetsBytesAtTheModulesRate();
  void airLossIsTheSameForTheSameSeed();
};

void TestDataMode::listEntriesGiveTheirRates_data() {
  QTest::addColumn<int>("airIndex");
  QTest::addColumn<int>("airBits");
  QTest::addColumn<int>("serialIndex");
  QTest::addColumn<int>("baud");
  QTest::newRow("slowest") << 0 << 1000 << 0 << 1200;
  QTest::newRow("first start") << 3 << 10000 << 3 << 9600;
  QTest::newRow("fastest") << 5 << 40000 << 7 << 115200;
  QTest::newRow("no entry") << 7 << -1 << 8 << -1;
}

void TestDataMode::listEntriesGiveTheirRates() {
  QFETCH(int, airIndex);
  QFETCH(int, airBits);
  QFETCH(int, serialIndex);
  QFETCH(int, baud);
  QCOMPARE(kvr::AirRateBitsPerSecond(airIndex).value_or(-1), airBits);
  QCOMPARE(kvr::SerialRateBaud(serialIndex).value_or(-1), baud);
}

void TestDataMode::alikeFormatsPassEveryByte_data() {
  QTest::addColumn<TLineFormat>("format");
  QTest::newRow("9600 8N1") << At9600;
  QTest::newRow("1200 8O1") << TLineFormat{1200, 8, TLineParity::Odd, 1};
  QTest::newRow("115200 8E1") << TLineFormat{115200, 8, TLineParity::Even, 1};
  QTest::newRow("19200 8N2") << TLineFormat{19200, 8, TLineParity::None, 2};
}

void TestDataMode::alikeFormatsPassEveryByte() {
  QFETCH(TLineFormat, format);
  QByteArray all;
  for (int value = 0; value < 256; ++value)
    all.append(char(value));
  const auto received = Reframe(all, format, format);
  QCOMPARE(Values(received), all);
  // Each byte is in once the middle of its (first) stop bit has come.
  const int toStop = 1 + format.dataBits + (format.parity == TLineParity::None ? 0 : 1);
  const auto stopMiddle = [&](int bytes) {
    return std::llround(((bytes - 1) * format.BitsPerByte() + toStop + 0.5) * 1e9 / format.baud);
  };
  QCOMPARE(received.front().doneNs, stopMiddle(1));
  QCOMPARE(received.back().doneNs, stopMiddle(256));
}

void TestDataMode::formatsThatDifferGarble_data() {
  QTest::addColumn<TLineFormat>("sender");
  QTest::addColumn<TLineFormat>("receiver");
  QTest::addColumn<QByteArray>("sent");
  QTest::addColumn<QByteArray>("received");
  // Nine low bits at twice the rate fill four and a half of the receiver's bits; the stop bit
  // and the idle line after it read as ones.
  QTest::newRow("twice as fast") << TLineFormat{19200, 8, TLineParity::None, 1} << At9600
                                 << QByteArray(1, '\x00') << QByteArray(1, '\xf8');
  // The receiver takes the start bit for its first two bits.
  QTest::newRow("half as fast") << At9600 << TLineFormat{19200, 8, TLineParity::None, 1}
                                << QByteArray(1, '\xff') << QByteArray(1, '\xfe');
  // The sender's stop bit is read as the parity bit, the next start bit as a stop bit: a
  // framing error.
  QTest::newRow("parity expected") << At9600 << TLineFormat{9600, 8, TLineParity::Even, 1}
                                   << QByteArray::fromHex("0101") << QByteArray::fromHex("0000");
  // A second stop bit is idle line to a receiver that looks at the first only.
  QTest::newRow("two stop bits, no harm")
      << TLineFormat{9600, 8, TLineParity::None, 2} << At9600 << QByteArray::fromHex("00ff4c54")
      << QByteArray::fromHex("00ff4c54");
  QTest::newRow("wrong parity") << TLineFormat{9600, 8, TLineParity::Odd, 1}
                                << TLineFormat{9600, 8, TLineParity::Even, 1}
                                << QByteArray::fromHex("41") << QByteArray::fromHex("00");
}

void TestDataMode::formatsThatDifferGarble() {
  QFETCH(TLineFormat, sender);
  QFETCH(TLineFormat, receiver);
  QFETCH(QByteArray, sent);
  QFETCH(QByteArray, received);
  QCOMPARE(Values(Reframe(sent, sender, receiver)).toHex(' '), received.toHex(' '));
  QCOMPARE(kvr::vm::Misreads(sender, receiver), sent != received);
}

void TestDataMode::packetEndsAtPauseAndTakesItsAirtime() {
  TAirTransmitter transmitter;
  const std::int64_t pause = TAirTransmitter::PauseBytes * At9600.ByteNs();
  transmitter.Configure(pause, 10000);
  TakeBurst(transmitter, 10, 0);
  const std::int64_t lastByte = 10 * At9600.ByteNs();
  // 10 bytes at 10 kbit/s: 8 ms on the air, from the pause that ended the packet.
  const std::int64_t end = lastByte + pause + 8 * Ms;
  std::vector<TAirTransmitter::TPacket> sent;
  QCOMPARE(transmitter.Due(lastByte, sent), lastByte + pause);
  QCOMPARE(transmitter.Due(lastByte + pause, sent), end);
  QCOMPARE(transmitter.Due(end - 1, sent), end);
  QVERIFY(sent.empty());
  QCOMPARE(transmitter.Due(end, sent), kvr::vm::Never);
  QCOMPARE(sent.size(), std::size_t(1));
  QCOMPARE(sent[0].bytes.size(), std::size_t(10));
  QCOMPARE(sent[0].endNs, end);

  // A pause between two bursts makes two packets.
  TakeBurst(transmitter, 5, end + 100 * Ms);
  TakeBurst(transmitter, 5, end + 200 * Ms);
  sent.clear();
  transmitter.Due(end + 300 * Ms, sent);
  QCOMPARE(sent.size(), std::size_t(2));

  // So does a pause in the host's writes, though the second burst follows on the line at once.
  TakeBurst(transmitter, 5, end + 400 * Ms);
  transmitter.EndPacket();
  TakeBurst(transmitter, 5, end + 400 * Ms + 5 * At9600.ByteNs());
  sent.clear();
  transmitter.Due(end + 500 * Ms, sent);
  QCOMPARE(sent.size(), std::size_t(2));
  QCOMPARE(sent[0].bytes.size(), std::size_t(5));
}

void TestDataMode::packetEndsAtSizeLimitAndPacketsQueueForTheAir() {
  TAirTransmitter transmitter;
  // At 1 kbit/s the air is far slower than the 9600-baud line.
  transmitter.Configure(TAirTransmitter::PauseBytes * At9600.ByteNs(), 1000);
  const int n = TAirTransmitter::MaxPacketBytes + 36;
  TakeBurst(transmitter, n, 0);
  std::vector<TAirTransmitter::TPacket> sent;
  transmitter.Due(10 * kvr::vm::NsPerSecond, sent);
  QCOMPARE(sent.size(), std::size_t(2));
  QCOMPARE(sent[0].bytes.size(), std::size_t(TAirTransmitter::MaxPacketBytes));
  QCOMPARE(sent[1].bytes.size(), std::size_t(36));
  // The full packet leaves as soon as it is full; the second waits for the air.
  const std::int64_t full = TAirTransmitter::MaxPacketBytes * At9600.ByteNs();
  QCOMPARE(sent[0].endNs, full + 512 * Ms);
  QCOMPARE(sent[1].endNs, sent[0].endNs + 288 * Ms);
}

void TestDataMode::fullBufferLosesWhatDoesNotFit() {
  // A fast line into a slow air: the host's bytes all come before the first packet has left.
  const TLineFormat fast{115200, 8, TLineParity::None, 1};
  TAirTransmitter transmitter;
  transmitter.Configure(TAirTransmitter::PauseBytes * fast.ByteNs(), 1000);
  int taken = 0;
  std::int64_t at = 0;
  for (int i = 0; i < 2 * TAirTransmitter::BufferBytes; ++i) {
    at = (i + 1) * fast.ByteNs();
    taken += transmitter.Take(std::uint8_t(i), at);
  }
  QCOMPARE(taken, TAirTransmitter::BufferBytes + 0);
  // Once the first packet has left the air, its room takes bytes again.
  QVERIFY(transmitter.Take(0, at + kvr::vm::NsPerSecond));
}

void TestDataMode::noAirRateSendsNothing() {
  TAirTransmitter transmitter;
  transmitter.Configure(TAirTransmitter::PauseBytes * At9600.ByteNs(), 0);
  TakeBurst(transmitter, 10, 0);
  std::vector<TAirTransmitter::TPacket> sent;
  QCOMPARE(transmitter.Due(kvr::vm::NsPerSecond, sent), kvr::vm::Never);
  QVERIFY(sent.empty());
}

void TestDataMode::hostGetsBytesAtTheModulesRate() {
  kvr::vm::THostQueue queue;
  const TLineFormat slow{1200, 8, TLineParity::None, 1};
  queue.Add({1, 2, 3}, 0, slow, slow);
  // A second packet that comes while the first is still on the line follows it.
  queue.Add({4}, slow.ByteNs(), slow, slow);
  std::vector<std::uint8_t> out;
  const std::int64_t first = queue.Due(0, out);
  QVERIFY(out.empty());
  QVERIFY(first > 0 && first < slow.ByteNs());
  QCOMPARE(queue.Due(3 * slow.ByteNs(), out), 4 * slow.ByteNs() - 500000000 / 1200);
  QCOMPARE(out, (std::vector<std::uint8_t>{1, 2, 3}));
  QCOMPARE(queue.Due(4 * slow.ByteNs(), out), kvr::vm::Never);
  QCOMPARE(out.size(), std::size_t(4));
}

void TestDataMode::airLossIsTheSameForTheSameSeed() {
  const auto drops = [](double percent, std::uint32_t seed) {
    kvr::vm::TAirLoss loss(percent, seed);
    QString pattern;
    for (int i = 0; i < 1000; ++i)
      pattern += loss.Drop() ? QLatin1Char('x') : QLatin1Char('.');
    return pattern;
  };
  QCOMPARE(drops(20, 1), drops(20, 1));
  QVERIFY(drops(20, 1) != drops(20, 2));
  QCOMPARE(drops(0, 1).count(QLatin1Char('x')), 0);
  QCOMPARE(drops(100, 1).count(QLatin1Char('x')), 1000);
  // A fifth, give or take what a thousand draws give.
  const int lost = int(drops(20, 1).count(QLatin1Char('x')));
  QVERIFY2(lost > 150 && lost < 250, qPrintable(QString::number(lost)));
}

KVR_TEST_MAIN(TestDataMode, QCoreApplication)
#include "tst_datamode.moc"
