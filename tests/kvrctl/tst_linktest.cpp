// The link test's logic: its packets, finding them again after damage, what each arrival counts
// as, the pacing, and whole runs on a virtual clock over a scripted air that loses, damages,
// repeats and delays what it is told to. No port, no real time.

#include "CommandLine.h"
#include "LinkCounts.h"
#include "LinkPacket.h"
#include "LinkReport.h"
#include "LinkTest.h"
#include "support/TestMain.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <optional>

using namespace kvr::cli;
using Kind = TLinkPacketParser::TEvent::Kind;

namespace {

// Times are kept in nanoseconds throughout, while the stamp a packet carries is in microseconds,
// so the tests convert wherever the two meet.
constexpr std::int64_t Ms = 1000000;
constexpr std::int64_t Second = 1000 * Ms;
// The run number given to packets, parsers and tests alike. A packet bearing another one is not
// recognised, which the "an earlier run's" row relies on.
constexpr std::uint16_t Run = 0x1234;

// Builds an encoded packet, with defaults for what a test doesn't care about. The default 32
// payload bytes make 55 on the wire, the figure behind most of the expected counts below.
QByteArray Packet(std::uint32_t sequence, int size = 32,
                  TLinkDirection direction = TLinkDirection::AToB, std::uint16_t run = Run,
                  std::uint64_t sentUs = 1000) {
  return EncodeLinkPacket({direction, run, sequence, sentUs, std::uint16_t(size)});
}

// The events as a short text: "W0 D1 S24" (whole 0, damaged 1, 24 stray bytes), strays that
// follow each other added up.
QString EventsText(const std::vector<TLinkPacketParser::TEvent>& events) {
  QStringList words;
  // Strays are summed until the next packet event or the end, so the expected text does not depend
  // on how many Stray events the parser splits a stretch of noise into.
  int stray = 0;
  for (const auto& event : events) {
    if (event.kind == Kind::Stray) {
      stray += event.bytes;
      continue;
    }
    if (stray) words << QStringLiteral("S%1").arg(stray);
    stray = 0;
    words << QStringLiteral("%1%2").arg(event.kind == Kind::Whole ? 'W' : 'D').arg(event.sequence);
  }
  // Strays after the last packet have no later event to write them out, so they are added here.
  // "W1 D0 S9" needs this.
  if (stray) words << QStringLiteral("S%1").arg(stray);
  return words.join(QLatin1Char(' '));
}

// What the scripted air does to one packet.
struct TFate {
  // Which part is hit decides the outcome: payload damage leaves the header readable, so the
  // packet counts as corrupted, while header damage makes it unrecognisable and it ends up lost.
  enum class Kind { Deliver, Drop, DamagePayload, DamageHeader, Duplicate, Garble };
  Kind kind = Kind::Deliver;
  // Added to the air's delay for the packet itself. The extra copy made by Duplicate does not get
  // it.
  std::int64_t extraDelayNs = 0;
};

// Ports A and B joined by an air on a virtual clock: a packet sent from one arrives at the other
// `delayNs` later, unless its fate says otherwise.
class TScriptedAir final : public ILinkTestOutput {
 public:
  std::int64_t delayNs = 50 * Ms;
  // Keyed by direction as well as sequence number, because both directions number their packets
  // from 0. An entry is looked up and not used up, so the map can be copied to another air for a
  // second run.
  std::map<std::pair<TLinkDirection, std::uint32_t>, TFate> fates;
  // Every packet from this sequence number on is lost.
  std::optional<std::uint32_t> silentFrom;
  TFate::Kind everyPacket = TFate::Kind::Deliver;

  // The air's clock. Send is given no time, so it stamps and schedules by this value, and Run must
  // set it before it calls into the test.
  std::int64_t now = 0;
  std::vector<std::pair<std::int64_t, TLinkDirection>> sends;
  std::vector<TPacketRow> rows;
  QStringList progress;

  // Puts a packet in the queue for the opposite port, or drops it. Every call is noted in `sends`
  // first, so lost packets still show up in the pacing checks.
  void Send(TLinkDirection direction, const QByteArray& bytes) override {
    sends.push_back({now, direction});
    // The sequence number sits in bytes 5 to 8, lowest byte first. The casts to unsigned stop a
    // byte of 0x80 or more from being sign-extended, and the top byte is widened before its shift
    // so that it can't run into the sign bit of an int.
    const std::uint32_t sequence = std::uint8_t(bytes[5]) | std::uint8_t(bytes[6]) << 8 |
                                   std::uint8_t(bytes[7]) << 16 |
                                   std::uint32_t(std::uint8_t(bytes[8])) << 24;
    // Three settings apply in rising order of strength: the fate for every packet, then the entry
    // for this one, which replaces it whole, and last the silence, which drops the packet whatever
    // the others said.
    TFate fate;
    fate.kind = everyPacket;
    if (const auto it = fates.find({direction, sequence}); it != fates.end()) fate = it->second;
    if (silentFrom && sequence >= *silentFrom) fate.kind = TFate::Kind::Drop;
    const TLinkPort to = direction == TLinkDirection::AToB ? TLinkPort::B : TLinkPort::A;
    // The damage is done to a copy, so the duplicate below can still be queued from the untouched
    // bytes.
    QByteArray arriving = bytes;
    switch (fate.kind) {
      case TFate::Kind::Drop:
        return;
      case TFate::Kind::DamagePayload:
        // Flips one bit of the fourth payload byte, so a packet damaged this way needs a payload
        // of at least 4 bytes.
        arriving[LinkHeaderBytes + 3] = char(arriving[LinkHeaderBytes + 3] ^ 0x10);
        break;
      case TFate::Kind::DamageHeader:
        // Byte 6 is part of the sequence number. The header must fail its check here, or the
        // packet would be taken for another one, 256 numbers away.
        arriving[6] = char(arriving[6] ^ 0x01);
        break;
      case TFate::Kind::Duplicate:
        // Queues only the copy. The original follows through the common push below and, without an
        // extra delay, arrives 10 ms before the copy.
        m_queue.push_back({now + delayNs + 10 * Ms, to, bytes});
        break;
      case TFate::Kind::Garble:
        // Changes every byte, the leading "LT" included, so the parser finds no packet start and
        // the bytes count as strays.
        for (char& c : arriving)
          c = char(c ^ 0x5A);
        break;
      case TFate::Kind::Deliver:
        break;
    }
    m_queue.push_back({now + delayNs + fate.extraDelayNs, to, arriving});
  }
  void Row(const TPacketRow& row) override { rows.push_back(row); }
  void Progress(const QString& line) override { progress << line; }

  // Runs `test` to its end, or stops it at `stopAt`.
  TLinkTestReport Run(TLinkTest& test, std::int64_t stopAt = LinkNever) {
    now = 0;
    test.Start(now);
    // The limit on steps keeps a test that never finishes from hanging the program. The checks on
    // the report then fail instead.
    for (int steps = 0; steps < 1000000; ++steps) {
      const std::int64_t next = test.Advance(now);
      if (test.Finished()) break;
      // Looked up after Advance, because Advance may just have sent a packet that is now the
      // earliest delivery.
      std::int64_t delivery = LinkNever;
      for (const auto& pending : m_queue)
        delivery = std::min(delivery, pending.atNs);
      now = std::min({next, delivery, stopAt});
      // No wake-up, delivery or stop is left, so nothing could move the clock any more.
      if (now == LinkNever) break;
      // The sort is needed because an extra delay or a copy puts entries in the queue out of time
      // order. It is stable so that packets due at the same instant arrive in the order they were
      // queued.
      std::stable_sort(m_queue.begin(), m_queue.end(),
                       [](const auto& a, const auto& b) { return a.atNs < b.atNs; });
      while (!m_queue.empty() && m_queue.front().atNs <= now) {
        // Copied and removed before Received is called, since a Send from within that call would
        // add to the queue and could move its entries.
        const TPending pending = m_queue.front();
        m_queue.erase(m_queue.begin());
        test.Received(pending.to, reinterpret_cast<const std::uint8_t*>(pending.bytes.constData()),
                      std::size_t(pending.bytes.size()), now);
      }
      // Comes after the deliveries, so a packet arriving at the very instant of the stop still
      // counts as received.
      if (now >= stopAt) test.Stop(now, QStringLiteral("SIGINT"));
    }
    return test.Report();
  }

  // The rows of one direction, by status word, in order.
  QStringList Statuses(TLinkDirection direction) const {
    QStringList words;
    for (const TPacketRow& row : rows)
      if (row.direction == direction)
        words << QStringLiteral("%1 %2").arg(row.sequence).arg(StatusWord(row.status));
    return words;
  }

 private:
  struct TPending {
    std::int64_t atNs;
    TLinkPort to;
    QByteArray bytes;
  };
  std::vector<TPending> m_queue;
};

// Sets the packet count and leaves the rest of the plan at its defaults. Tests below depend on
// these: 32 payload bytes, both directions, no loss allowed, and rates that give one packet every
// 71.6 ms.
TLinkTestPlan Plan(int packets) {
  TLinkTestPlan plan;
  plan.packets = packets;
  return plan;
}

const TDirectionReport& Direction(const TLinkTestReport& report, TLinkDirection direction) {
  for (const TDirectionReport& d : report.directions)
    if (d.direction == direction) return d;
  // There is no report to return a reference to, so the program ends here with a message.
  qFatal("direction missing");
}

}  // namespace

// Qt Test runs the private slots. A slot whose name ends in _data fills the table for the slot of
// the same name, which then runs once per row and reads the columns with QFETCH, by name and exact
// type.
class TestLinkTest : public QObject {
  Q_OBJECT

 private slots:
  void checksumIsTheStandardOne();
  void packetsRoundTrip_data();
  void packetsRoundTrip();
  void parserFindsPacketsAfterDamage_data();
  void parserFindsPacketsAfterDamage();
  void countsTellWhatBecameOfEachPacket_data();
  void countsTellWhatBecameOfEachPacket();
  void pacingFollowsTheSlowestRate_data();
  void pacingFollowsTheSlowestRate();
  void cleanLinkPassesBothWays();
  void scriptedFaultsAreCountedExactly();
  void silenceEndsEachDirectionAfterItsAllowance();
  void garbleOnlySaysSerialSettings();
  void stopEndsWithWhatWasMeasured_data();
  void stopEndsWithWhatWasMeasured();
  void stopBeforeAnyPacketIsDueBlamesNoSetting();
  void progressTellsHowLongSinceTheLastPacket();
  void reportJsonCarriesEveryDirection();
  void commandLine_data();
  void commandLine();
};

void TestLinkTest::checksumIsTheStandardOne() {
  // CRC-16/CCITT-FALSE's check value.
  QCOMPARE(LinkCrc16(reinterpret_cast<const std::uint8_t*>("123456789"), 9), std::uint16_t(0x29B1));
}

void TestLinkTest::packetsRoundTrip_data() {
  QTest::addColumn<int>("size");
  QTest::addColumn<uint>("sequence");
  QTest::addColumn<qulonglong>("sentUs");
  QTest::newRow("smallest") << 1 << 0u << qulonglong(0);
  QTest::newRow("default size") << 32 << 41u << qulonglong(1234567);
  // The largest sequence number uses all four of its bytes, so a number cut short or sign-extended
  // on the way would show.
  QTest::newRow("largest, last sequence") << 4096 << 0xFFFFFFFFu << qulonglong(1);
}

void TestLinkTest::packetsRoundTrip() {
  QFETCH(int, size);
  QFETCH(uint, sequence);
  QFETCH(qulonglong, sentUs);
  const QByteArray packet = Packet(sequence, size, TLinkDirection::BToA, Run, sentUs);
  QCOMPARE(packet.size(), size + LinkOverheadBytes);
  QVERIFY(packet.startsWith("LT"));
  TLinkPacketParser parser(TLinkDirection::BToA, Run, size);
  std::vector<TLinkPacketParser::TEvent> events;
  parser.Feed(reinterpret_cast<const std::uint8_t*>(packet.constData()), std::size_t(packet.size()),
              events);
  QCOMPARE(events.size(), std::size_t(1));
  QCOMPARE(int(events[0].kind), int(Kind::Whole));
  QCOMPARE(events[0].sequence, sequence);
  QCOMPARE(events[0].sentUs, std::uint64_t(sentUs));
  // A whole packet must leave nothing in the parser, or its bytes would be read again in front of
  // the next one.
  QCOMPARE(parser.Held(), std::size_t(0));
}

void TestLinkTest::parserFindsPacketsAfterDamage_data() {
  QTest::addColumn<QList<QByteArray>>("pieces");
  QTest::addColumn<QString>("events");
  const QByteArray p0 = Packet(0), p1 = Packet(1);
  QByteArray payloadHit = p0;
  // The header stays intact, so the parser still knows the number and can report packet 0 as
  // damaged.
  payloadHit[LinkHeaderBytes + 5] = char(payloadHit[LinkHeaderBytes + 5] ^ 1);
  QByteArray headerHit = p0;
  // Byte 10 lies after the sequence number in bytes 5 to 8, so the number itself is unhurt. It
  // must still not be believed once the header as a whole fails its check.
  headerHit[10] = char(headerHit[10] ^ 0x80);
  QByteArray bytewise;
  QList<QByteArray> bytes;
  for (char c : p0)
    bytes << QByteArray(1, c);

  QTest::newRow("whole") << QList<QByteArray>{p0} << "W0";
  // Each byte comes in a Feed call of its own, so the parser has to keep a partial packet from one
  // call to the next.
  QTest::newRow("one byte at a time") << bytes << "W0";
  QTest::newRow("two in one piece") << QList<QByteArray>{p0 + p1} << "W0 W1";
  // The "L" without a "T" after it is a false start that the parser has to give up again. It
  // counts among the 5 strays.
  QTest::newRow("noise before") << QList<QByteArray>{"\x01\x02LX\xff", p0} << "S5 W0";
  // A damaged packet uses up just its 21 header bytes. The other 34 of its 55, 32 of payload and 2
  // of checksum, are searched again for a packet start and end up as strays.
  QTest::newRow("payload damaged") << QList<QByteArray>{payloadHit, p1} << "D0 S34 W1";
  QTest::newRow("header damaged: lost") << QList<QByteArray>{headerHit, p1} << "S55 W1";
  // The header promises 55 bytes but 45 came, so the missing 10 are first taken from packet 1.
  // When the checksum fails, the parser must go back to just after the header: 45 - 21 = 24
  // strays, and then packet 1 is found whole.
  QTest::newRow("cut short, then the next") << QList<QByteArray>{p0.left(45), p1} << "D0 S24 W1";
  // The end of the input reveals this one: Flush reports the unfinished packet as damaged, and 30
  // - 21 = 9 bytes are left as strays.
  QTest::newRow("half a packet at the end") << QList<QByteArray>{p1, p0.left(30)} << "W1 D0 S9";
  QTest::newRow("the other direction's")
      << QList<QByteArray>{Packet(0, 32, TLinkDirection::BToA)} << "S55";
  QTest::newRow("an earlier run's")
      << QList<QByteArray>{Packet(0, 32, TLinkDirection::AToB, 7)} << "S55";
  // The parser accepts one payload size. A packet with 33 payload bytes is 56 bytes long, and all
  // of them are strays.
  QTest::newRow("another size") << QList<QByteArray>{Packet(0, 33)} << "S56";
}

void TestLinkTest::parserFindsPacketsAfterDamage() {
  QFETCH(QList<QByteArray>, pieces);
  QFETCH(QString, events);
  TLinkPacketParser parser(TLinkDirection::AToB, Run, 32);
  std::vector<TLinkPacketParser::TEvent> got;
  for (const QByteArray& piece : pieces)
    parser.Feed(reinterpret_cast<const std::uint8_t*>(piece.constData()), std::size_t(piece.size()),
                got);
  // Without the flush, a packet still waiting for its remaining bytes would not be reported.
  parser.Flush(got);
  QCOMPARE(EventsText(got), events);
}

void TestLinkTest::countsTellWhatBecameOfEachPacket_data() {
  QTest::addColumn<int>("sent");
  QTest::addColumn<QString>("arrivals");
  QTest::addColumn<QString>("counts");  // received lost corrupted duplicated outOfOrder inFlight
  QTest::addColumn<QString>("rows");
  QTest::newRow("all in order") << 3 << "W0 W1 W2"
                                << "3 0 0 0 0 0"
                                << "0 received,1 received,2 received";
  // The row for a loss stands last, because a gap alone proves nothing: packet 1 could still
  // arrive late. It is declared lost when the counts are settled.
  QTest::newRow("one lost") << 3 << "W0 W2"
                            << "2 1 0 0 0 0"
                            << "0 received,2 received,1 lost";
  // A late packet counts as received and also as out of order, so nothing is lost here: 4
  // received, 1 of them out of order.
  QTest::newRow("late one is out of order") << 4 << "W0 W2 W3 W1"
                                            << "4 0 0 0 1 0"
                                            << "0 received,2 received,3 received,1 out of order";
  QTest::newRow("copy is a duplicate") << 2 << "W0 W0 W1"
                                       << "2 0 0 1 0 0"
                                       << "0 received,0 duplicate,1 received";
  QTest::newRow("damaged is corrupted, not lost") << 2 << "D0 W1"
                                                  << "1 0 1 0 0 0"
                                                  << "0 corrupted,1 received";
  // The whole copy takes the corruption back, so the totals show 1 received and 0 corrupted. The
  // row already handed out for the damage stays, which is why there are two rows for one packet.
  QTest::newRow("damaged, then whole") << 1 << "D0 W0"
                                       << "1 0 0 0 0 0"
                                       << "0 corrupted,0 received";
  // Number 5 was not sent, so it changes no total and gets no row.
  QTest::newRow("never sent is stray") << 1 << "W0 W5"
                                       << "1 0 0 0 0 0"
                                       << "0 received";
  // The limit is 4 s - 2.5 s = 1.5 s. Packet 1 was sent at 1 s and is lost, while 2 and 3, sent at
  // 2 s and 3 s, could still have come.
  QTest::newRow("stopped: recent ones in flight") << 4 << "W0 stop"
                                                  << "1 1 0 0 0 2"
                                                  << "0 received,1 lost,2 in flight,3 in flight";
}

void TestLinkTest::countsTellWhatBecameOfEachPacket() {
  QFETCH(int, sent);
  QFETCH(QString, arrivals);
  QFETCH(QString, counts);
  QFETCH(QString, rows);
  TDirectionCounts c(TLinkDirection::AToB, 55);
  // Packet n is sent at n seconds and arrives 100 ms later, or as the arrivals come.
  for (int i = 0; i < sent; ++i)
    c.Sent(i * Second);
  QStringList rowWords;
  const auto keep = [&](const TPacketRow& row) {
    rowWords << QStringLiteral("%1 %2").arg(row.sequence).arg(StatusWord(row.status));
  };
  // The arrivals are all fed in at this one instant, a second after the last send, so their order
  // alone decides what is late.
  std::int64_t now = sent * Second;
  bool stopped = false;
  for (const QString& word : arrivals.split(QLatin1Char(' '))) {
    if (word == QLatin1String("stop")) {
      stopped = true;
      continue;
    }
    TLinkPacketParser::TEvent event;
    event.kind = word[0] == QLatin1Char('D') ? Kind::Damaged : Kind::Whole;
    event.sequence = word.mid(1).toUInt();
    // The stamp has to agree with the send time given to Sent above: packet 2 was sent at 2 s,
    // which is 2000000 in microseconds.
    event.sentUs = std::uint64_t(event.sequence) * 1000000 + (word[0] == QLatin1Char('X') ? 1 : 0);
    // Arrived gives no row for a packet that was not sent.
    if (const auto row = c.Arrived(event, now)) keep(*row);
  }
  // A stop at 4 s with a 2.5 s allowance: packets sent from 1.5 s on are still due.
  for (const TPacketRow& row : c.Settle(stopped ? now - 2500 * Ms : LinkNever))
    keep(row);
  const TDirectionTotals t = c.Totals();
  QCOMPARE(QStringLiteral("%1 %2 %3 %4 %5 %6")
               .arg(t.received)
               .arg(t.lost)
               .arg(t.corrupted)
               .arg(t.duplicated)
               .arg(t.outOfOrder)
               .arg(t.inFlight),
           counts);
  QCOMPARE(rowWords.join(QLatin1Char(',')), rows);
  QCOMPARE(t.sent, sent);
}

void TestLinkTest::pacingFollowsTheSlowestRate_data() {
  QTest::addColumn<int>("baudA");
  QTest::addColumn<bool>("parityB");
  QTest::addColumn<int>("baudB");
  QTest::addColumn<int>("air");
  QTest::addColumn<qint64>("intervalUs");
  QTest::addColumn<int>("allowed");
  QTest::addColumn<QString>("slowest");
  // 55 bytes a packet.
  QTest::newRow("first start: the line")
      << 9600 << false << 9600 << 10000 << qint64(71614) << 960 << "the serial lines at 9600 baud";
  // The air has no start or stop bits: 1000 / 8 = 125 bytes a second. 55 bytes take 440 ms, and a
  // quarter more makes 550 ms.
  QTest::newRow("slow air") << 115200 << false << 115200 << 1000 << qint64(550000) << 125
                            << "the air at 1 kbit/s";
  // Parity adds an eleventh bit: 1200 / 11 = 109.09 bytes a second. 55 bytes take 504.17 ms, and a
  // quarter more makes 630.208 ms.
  QTest::newRow("B slow, with parity")
      << 9600 << true << 1200 << 10000 << qint64(630208) << 109 << "port B's line at 1200 baud";
  QTest::newRow("A slow") << 2400 << false << 9600 << 10000 << qint64(286458) << 240
                          << "port A's line at 2400 baud";
}

void TestLinkTest::pacingFollowsTheSlowestRate() {
  QFETCH(int, baudA);
  QFETCH(bool, parityB);
  QFETCH(int, baudB);
  QFETCH(int, air);
  QFETCH(qint64, intervalUs);
  QFETCH(int, allowed);
  QFETCH(QString, slowest);
  TLinkTestPlan plan = Plan(10);
  plan.baudA = baudA;
  plan.baudB = baudB;
  plan.parityB = parityB ? kvr::TLineParity::Even : kvr::TLineParity::None;
  plan.airBitsPerSecond = air;
  const TLinkPacing pacing = Pace(plan);
  // The division drops the part below a microsecond, so the expected values are rounded down:
  // 71614.58 is written as 71614.
  QCOMPARE(pacing.intervalNs / 1000, intervalUs);
  QCOMPARE(int(pacing.allowedBytesPerSecond), allowed);
  QCOMPARE(pacing.slowest, slowest);
  // A packet may arrive up to twice the least it takes, and 2 s more.
  QCOMPARE(pacing.allowanceNs, 2 * pacing.oneWayNs + 2 * Second);
}

void TestLinkTest::cleanLinkPassesBothWays() {
  TScriptedAir air;
  TLinkTest test(Plan(20), air, Run);
  const TLinkTestReport report = air.Run(test);
  QCOMPARE(int(report.verdict), int(TLinkTestReport::Verdict::Pass));
  QVERIFY(report.stopped.isEmpty());
  for (const TDirectionReport& d : report.directions) {
    QVERIFY(d.run && d.pass);
    QCOMPARE(d.totals.received, 20);
    // No count can be negative, so a sum of 0 means that each of the four is 0.
    QCOMPARE(d.totals.lost + d.totals.corrupted + d.totals.duplicated + d.totals.outOfOrder, 0);
    QCOMPARE(d.totals.latency->minNs, 50 * Ms);
    QCOMPARE(d.totals.latency->maxNs, 50 * Ms);
  }
  // A to B first, every packet one interval after the one before, B to A after it.
  QCOMPARE(air.sends.size(), std::size_t(40));
  for (std::size_t i = 1; i < 20; ++i) {
    QCOMPARE(air.sends[i].second, TLinkDirection::AToB);
    QCOMPARE(air.sends[i].first - air.sends[i - 1].first, test.pacing().intervalNs);
  }
  // Sends 0 to 19 are A to B's, so number 20 is the first one of B to A.
  QCOMPARE(air.sends[20].second, TLinkDirection::BToA);
  // B to A begins as soon as A to B's last packet is in.
  QCOMPARE(air.sends[20].first, air.sends[19].first + 50 * Ms);
  QCOMPARE(air.rows.size(), std::size_t(40));
}

void TestLinkTest::scriptedFaultsAreCountedExactly() {
  TScriptedAir air;
  const auto fate = [&](std::uint32_t sequence, TFate::Kind kind, std::int64_t extra = 0) {
    air.fates[{TLinkDirection::AToB, sequence}] = {kind, extra};
  };
  fate(3, TFate::Kind::Drop);
  fate(5, TFate::Kind::DamagePayload);
  fate(8, TFate::Kind::Duplicate);
  fate(11, TFate::Kind::DamageHeader);
  // Late by more than two intervals: arrives after 12 and 13.
  fate(12, TFate::Kind::Deliver, 200 * Ms);
  TLinkTestPlan plan = Plan(20);
  plan.directions = {TLinkDirection::AToB};
  TLinkTest test(plan, air, Run);
  const TLinkTestReport report = air.Run(test);
  const TDirectionTotals& t = Direction(report, TLinkDirection::AToB).totals;
  QCOMPARE(t.sent, 20);
  // 20 sent, less 2 lost and 1 corrupted. The late packet is among the 17, and the copy of packet
  // 8 is not.
  QCOMPARE(t.received, 17);
  QCOMPARE(t.lost, 2);  // 3, and 11 whose header was hit
  QCOMPARE(t.corrupted, 1);
  QCOMPARE(t.duplicated, 1);
  QCOMPARE(t.outOfOrder, 1);
  // A corrupted packet counts as loss too: (2 + 1) / 20 = 15 %. The duplicate and the late packet
  // add nothing.
  QCOMPARE(t.LossPercent(), 15.0);
  QCOMPARE(t.latency->minNs, 50 * Ms);
  QCOMPARE(t.latency->maxNs, 250 * Ms);
  QCOMPARE(int(report.verdict), int(TLinkTestReport::Verdict::BelowThreshold));
  // One row for every packet sent, and one for the copy.
  QStringList statuses = air.Statuses(TLinkDirection::AToB);
  QCOMPARE(statuses.size(), 21);
  for (const char* row : {"3 lost", "5 corrupted", "8 duplicate", "11 lost", "12 out of order"})
    QVERIFY2(statuses.contains(QLatin1String(row)), row);

  // The same run passes when a loss of 15 % is allowed.
  TScriptedAir again;
  again.fates = air.fates;
  // The limit itself is still allowed, so exactly 15 % passes. This also shows that duplicates and
  // late packets don't fail a run.
  plan.maxLossPercent = 15;
  TLinkTest allowed(plan, again, Run);
  QCOMPARE(int(again.Run(allowed).verdict), int(TLinkTestReport::Verdict::Pass));
}

void TestLinkTest::silenceEndsEachDirectionAfterItsAllowance() {
  TScriptedAir air;
  air.everyPacket = TFate::Kind::Drop;
  TLinkTest test(Plan(5), air, Run);
  const TLinkTestReport report = air.Run(test);
  QCOMPARE(int(report.verdict), int(TLinkTestReport::Verdict::NothingArrived));
  QCOMPARE(report.reason,
           QStringLiteral("nothing arrived: likely the modules are not on the same frequency and "
                          "air rate, a serial rate or parity differs from the modules', or a "
                          "module is still in configuration mode"));
  // Sends 0 to 4 are A to B's. With nothing arriving, the test has to wait out the whole
  // allowance, about 2.3 s after the last send, before B to A may begin.
  QCOMPARE(air.sends[5].first, air.sends[4].first + test.pacing().allowanceNs);
  QCOMPARE(Direction(report, TLinkDirection::BToA).totals.lost, 5);
  // Each direction lasts about 2.6 s here, long enough for progress lines to appear while it
  // waits.
  QVERIFY(air.progress.filter(QStringLiteral("no packet yet")).size() > 0);
}

void TestLinkTest::garbleOnlySaysSerialSettings() {
  TScriptedAir air;
  air.everyPacket = TFate::Kind::Garble;
  TLinkTest test(Plan(5), air, Run);
  const TLinkTestReport report = air.Run(test);
  QCOMPARE(int(report.verdict), int(TLinkTestReport::Verdict::NothingArrived));
  // 2 directions of 5 packets with 55 bytes each make 550 bytes. Since bytes did come, the reason
  // names the serial settings and leaves out frequency and air rate.
  QCOMPARE(report.reason, QStringLiteral("nothing arrived whole: 550 bytes came that made no "
                                         "packet; likely a serial rate or parity differs from "
                                         "the modules'"));
}

void TestLinkTest::stopEndsWithWhatWasMeasured_data() {
  QTest::addColumn<bool>("byTimeout");
  QTest::newRow("stop signal") << false;
  QTest::newRow("timeout") << true;
}

void TestLinkTest::stopEndsWithWhatWasMeasured() {
  QFETCH(bool, byTimeout);
  TScriptedAir air;
  // Packets from 20 on vanish: the stop comes while they would still be due.
  air.silentFrom = 20;
  TLinkTestPlan plan = Plan(100);
  // The timeout belongs to the plan, and the test ends itself by it. In the other row the air
  // calls Stop at the same 5 s, so both ways of stopping must give the same counts.
  if (byTimeout) plan.timeoutNs = 5 * Second;
  TLinkTest test(plan, air, Run);
  const TLinkTestReport report = air.Run(test, byTimeout ? LinkNever : 5 * Second);
  QCOMPARE(report.stopped,
           byTimeout ? QStringLiteral("the timeout of 5.0 s") : QStringLiteral("SIGINT"));
  const TDirectionReport& ab = Direction(report, TLinkDirection::AToB);
  // A stop ends the whole run, so the second direction is not started.
  QVERIFY(!Direction(report, TLinkDirection::BToA).run);
  // Sent every 71.6 ms up to 5 s: 70 packets. 20 came; of the silent ones, those sent within
  // the allowance before the stop (2.3 s: 2 s and twice the 158.6 ms a packet takes) are in
  // flight, from 38 on, and the others lost.
  QCOMPARE(ab.totals.sent, 70);
  QCOMPARE(ab.totals.received, 20);
  // Packets 20 to 37 were sent before about 2.68 s and are lost, 18 of them. Packets 38 to 69 are
  // the 32 in flight, and 20 + 18 + 32 accounts for all 70.
  QCOMPARE(ab.totals.lost, 18);
  QCOMPARE(ab.totals.inFlight, 32);
  // Checks both ways: a row is in flight exactly when its packet was sent within the allowance
  // before the stop. The 20 received ones were sent by about 1.4 s, well before that.
  for (const TPacketRow& row : air.rows)
    QCOMPARE(row.status == TPacketStatus::InFlight,
             *row.sentNs >= 5 * Second - test.pacing().allowanceNs);
  // One row per packet sent, whatever stopped the run.
  QCOMPARE(air.rows.size(), std::size_t(70));
  QCOMPARE(int(report.verdict), int(TLinkTestReport::Verdict::BelowThreshold));
}

// Stopped before the first packet could have come (it takes 50 ms here): nothing arrived, and
// no setting is blamed.
void TestLinkTest::stopBeforeAnyPacketIsDueBlamesNoSetting() {
  TScriptedAir air;
  TLinkTest test(Plan(10), air, Run);
  // The second packet is not due until 71.6 ms, so at 40 ms packet 0 is the only one sent, and it
  // would have arrived at 50 ms.
  const TLinkTestReport report = air.Run(test, 40 * Ms);
  QCOMPARE(int(report.verdict), int(TLinkTestReport::Verdict::NothingArrived));
  QCOMPARE(report.reason, QStringLiteral("nothing arrived before the run was stopped by SIGINT: "
                                         "every packet sent was still under way"));
  QCOMPARE(Direction(report, TLinkDirection::AToB).totals.inFlight, 1);
}

void TestLinkTest::progressTellsHowLongSinceTheLastPacket() {
  TScriptedAir air;
  air.silentFrom = 3;
  TLinkTestPlan plan = Plan(50);
  plan.directions = {TLinkDirection::AToB};
  TLinkTest test(plan, air, Run);
  air.Run(test);
  // Packet 2 arrived at 2 intervals and 50 ms; a second later and every second after, progress
  // says how long ago that was.
  QVERIFY2(air.progress.contains(QStringLiteral("a-b: 50 packets of 55 bytes, one every 72 ms")),
           qPrintable(air.progress.join('\n')));
  // Entry 0 is the opening line, so this is the first report, at about 1 s. Packets 0 to 13 have
  // been sent by then (13 × 71.6 = 931 ms), and packet 2 came at 143 + 50 = 193 ms, 0.8 s earlier.
  QCOMPARE(air.progress[1],
           QStringLiteral("a-b: sent 14 of 50, received 3, corrupted 0; last packet 0.8 s ago"));
  QCOMPARE(air.progress[2],
           QStringLiteral("a-b: sent 28 of 50, received 3, corrupted 0; last packet 1.8 s ago"));
}

void TestLinkTest::reportJsonCarriesEveryDirection() {
  TScriptedAir air;
  // 1 of B to A's 4 packets is lost, 25 %, while A to B stays whole, so the report holds one
  // passing and one failing direction.
  air.fates[{TLinkDirection::BToA, 1}] = {TFate::Kind::Drop, 0};
  TLinkTest test(Plan(4), air, Run);
  const TLinkTestReport report = air.Run(test);
  const QJsonObject json = LinkReportJson(report, test.plan(), test.pacing());
  const QJsonObject ab = json[QStringLiteral("a_to_b")].toObject();
  const QJsonObject ba = json[QStringLiteral("b_to_a")].toObject();
  QCOMPARE(ab[QStringLiteral("received")].toInt(), 4);
  QCOMPARE(ab[QStringLiteral("pass")].toBool(), true);
  QCOMPARE(ab[QStringLiteral("latency_ms")].toObject()[QStringLiteral("median")].toDouble(), 50.0);
  QCOMPARE(ba[QStringLiteral("lost")].toInt(), 1);
  QCOMPARE(ba[QStringLiteral("loss_percent")].toDouble(), 25.0);
  QCOMPARE(ba[QStringLiteral("pass")].toBool(), false);
  // These counts must be in the report even when they are 0, so that a reader of the JSON finds
  // the same keys after every run.
  for (const char* key : {"sent", "corrupted", "duplicated", "out_of_order"})
    QVERIFY2(ba.contains(QLatin1String(key)), key);
  // One failing direction fails the whole run, although A to B passed.
  QCOMPARE(json[QStringLiteral("pass")].toBool(), false);
  QCOMPARE(json[QStringLiteral("status")].toString(), QStringLiteral("below threshold"));

  const QStringList lines = LinkReportLines(report, test.plan(), test.pacing());
  QVERIFY2(lines.contains(QStringLiteral("b-a: sent 4, received 3, lost 1, corrupted 0, duplicated "
                                         "0, out of order 0; loss 25.0 %")),
           qPrintable(lines.join('\n')));
  QVERIFY(lines.contains(QStringLiteral("a-b: latency min 50.0 ms, median 50.0 ms, max 50.0 ms")));
  QVERIFY(lines.contains(QStringLiteral("b-a: FAIL (loss 25.0 %, at most 0 % allowed)")));
}

void TestLinkTest::commandLine_data() {
  QTest::addColumn<QStringList>("arguments");
  // The text need only be the beginning of the message, so rows such as "--from-b: " leave the
  // rest of it open.
  QTest::addColumn<QString>("error");  // empty: parsed
  using L = QStringList;
  QTest::newRow("defaults") << L{"vmA", "vmB"} << "";
  // Sets A's and B's rates apart but gives the parity just once, to show which of A's settings B
  // takes over.
  QTest::newRow("everything") << L{"vmA",         "vmB", "--serial-rate",   "19200",
                                   "--parity",    "odd", "--serial-rate-b", "4800",
                                   "--packets",   "5",   "--size",          "10",
                                   "--direction", "b-a", "--max-loss",      "2.5",
                                   "--timeout",   "30",  "--air-rate",      "1k",
                                   "--json"}
                              << "";
  QTest::newRow("one port") << L{"vmA"} << "linktest needs two ports, PORT_A and PORT_B";
  QTest::newRow("no packets") << L{"vmA", "vmB", "--packets", "0"}
                              << "--packets: \"0\" is not a count from 1 to 1000000";
  QTest::newRow("bad direction") << L{"vmA", "vmB", "--direction", "up"}
                                 << "--direction: \"up\" is not both, a-b or b-a";
  QTest::newRow("loss over 100") << L{"vmA", "vmB", "--max-loss", "101"}
                                 << "--max-loss: \"101\" is not a share from 0 to 100 %";
  QTest::newRow("power is not for it")
      << L{"vmA", "vmB", "--power", "5"} << "--power does not apply to linktest";
  QTest::newRow("B's rate unknown") << L{"vmA", "vmB", "--parity-b", "mark"}
                                    << "--parity-b: \"mark\" is none of its values: Disable";
  QTest::newRow("B's profile missing")
      << L{"vmA", "vmB", "--from-b", "/nonexistent/b.ini"} << "--from-b: ";
}

void TestLinkTest::commandLine() {
  QFETCH(QStringList, arguments);
  QFETCH(QString, error);
  const TParsedCommandLine parsed = ParseCommandLine(
      QStringList{QStringLiteral("kvrctl"), QStringLiteral("linktest")} + arguments);
  // A row with an error ends here, since there is no parsed request to check.
  if (!error.isEmpty()) {
    QCOMPARE(int(parsed.outcome), int(TParsedCommandLine::Outcome::UsageError));
    QVERIFY2(parsed.error.startsWith(error), qPrintable(parsed.error));
    return;
  }
  QCOMPARE(int(parsed.outcome), int(TParsedCommandLine::Outcome::Run));
  const TRequest& r = parsed.request;
  QCOMPARE(int(r.command), int(TCommand::LinkTest));
  QCOMPARE(r.port, QStringLiteral("vmA"));
  QCOMPARE(r.link.portB, QStringLiteral("vmB"));
  // Just the two ports were given, so these are the defaults. The one other row without an error
  // goes on to the checks below.
  if (arguments.size() == 2) {
    QCOMPARE(r.link.packets, 100);
    QCOMPARE(r.link.size, 32);
    QVERIFY(r.link.aToB && r.link.bToA);
    QCOMPARE(r.params[kvr::TParamList::SerialRate], 3);
    // With no option for B, its line settings are the same as A's.
    QCOMPARE(r.link.paramsB[kvr::TParamList::SerialRate], 3);
    QCOMPARE(r.params[kvr::TParamList::AirRate], 3);
    QVERIFY(!r.link.timeoutSeconds);
    return;
  }
  // The parameters hold codes and not the rates themselves: 19200 becomes 4, B's 4800 becomes 2
  // and the air rate of 1k becomes 0.
  QCOMPARE(r.params[kvr::TParamList::SerialRate], 4);
  QCOMPARE(r.params[kvr::TParamList::Parity], 1);
  QCOMPARE(r.params[kvr::TParamList::AirRate], 0);
  // B keeps A's parity and takes its own rate.
  QCOMPARE(r.link.paramsB[kvr::TParamList::SerialRate], 2);
  QCOMPARE(r.link.paramsB[kvr::TParamList::Parity], 1);
  QCOMPARE(r.link.packets, 5);
  QCOMPARE(r.link.size, 10);
  // "b-a" has to switch the other direction off as well, since both are on by default.
  QVERIFY(!r.link.aToB && r.link.bToA);
  QCOMPARE(r.link.maxLossPercent, 2.5);
  QCOMPARE(*r.link.timeoutSeconds, 30.0);
  QVERIFY(r.json);
}

// The .moc include below belongs here because the class with Q_OBJECT is defined in this .cpp and
// not in a header. Without it the class's meta-object code would be missing at link time.
KVR_TEST_MAIN(TestLinkTest, QCoreApplication)
#include "tst_linktest.moc"
