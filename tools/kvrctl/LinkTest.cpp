/*
 * Runs a link test, one direction after the other, without a clock or a wait of its own: the
 * caller passes in the time. After Start, the caller calls Advance at the times it returns and
 * hands over incoming bytes through Received. Each direction goes through Begin, paced sending, a
 * drain in which late packets may still come, and End, which settles the rest. Rows and progress
 * go to the output as they arise, and Report sums up the counts. The send and drain times always
 * belong to the current direction.
 */
#include "LinkTest.h"

#include <QLocale>

#include <algorithm>

namespace kvr::cli {
namespace {

constexpr std::int64_t NsPerMs = 1000000;
constexpr std::int64_t NsPerSecond = 1000000000;
// Progress comes once a second: often enough that silence is seen as silence, not a hang.
constexpr std::int64_t ProgressNs = NsPerSecond;
// A packet may come this much later than twice the least it takes: room for a module's own
// buffering and for a loaded machine, and still a bound a user waits out without wondering.
constexpr std::int64_t ArrivalSlackNs = 2 * NsPerSecond;
// Added to twice the expected run for the default bound of a whole run.
constexpr std::int64_t TimeoutSlackNs = 10 * NsPerSecond;

// A start bit, eight data bits and a stop bit make 10; parity adds one.
int BitsPerByte(TLineParity parity) { return parity == TLineParity::None ? 10 : 11; }

// 50 bytes at 10 bits and 9600 bit/s take 52083333 ns. The product is formed in 64 bits before
// dividing, which keeps the precision. A rate of zero or less counts as no time.
std::int64_t LineNs(int bytes, int bitsPerByte, int bitsPerSecond) {
  return bitsPerSecond > 0 ? std::int64_t(bytes) * bitsPerByte * NsPerSecond / bitsPerSecond : 0;
}

QString Seconds(std::int64_t ns) { return QLocale::c().toString(double(ns) / NsPerSecond, 'f', 1); }

}  // namespace

TLinkPacing Pace(const TLinkTestPlan& plan) {
  // An example for what follows: 50-byte packets, both lines at 9600 baud without parity, air at
  // 2400 bit/s. Each line takes about 52 ms and the air about 167 ms, so the interval is about 208
  // ms.
  const int bytes = plan.PacketBytes();
  const std::int64_t lineA = LineNs(bytes, BitsPerByte(plan.parityA), plan.baudA);
  const std::int64_t lineB = LineNs(bytes, BitsPerByte(plan.parityB), plan.baudB);
  const std::int64_t air = LineNs(bytes, 8, plan.airBitsPerSecond);
  TLinkPacing pacing;
  // A quarter more than the slowest needs: the modules end a packet at a pause on the line, and
  // the host's clock and theirs are not the same clock.
  pacing.intervalNs = std::max({lineA, lineB, air}) * 5 / 4;
  // A packet crosses the three stretches in turn, so their times add up, while the interval
  // depends on the slowest alone. In the example one way is about 271 ms and the allowance about
  // 2.54 s.
  pacing.oneWayNs = lineA + air + lineB;
  pacing.allowanceNs = 2 * pacing.oneWayNs + ArrivalSlackNs;
  // For 10 packets this is about 4.6 s per direction, and with two directions the default timeout
  // is about 28.5 s.
  const std::int64_t perDirection = plan.packets * pacing.intervalNs + pacing.allowanceNs;
  pacing.timeoutNs = 2 * std::int64_t(plan.directions.size()) * perDirection + TimeoutSlackNs;

  const double rateA = double(plan.baudA) / BitsPerByte(plan.parityA);
  const double rateB = double(plan.baudB) / BitsPerByte(plan.parityB);
  const double rateAir = plan.airBitsPerSecond / 8.0;
  // In the example the lines carry 960 bytes per second and the air 300, so the air sets the
  // limit.
  pacing.allowedBytesPerSecond = std::min({rateA, rateB, rateAir});
  // Comparing doubles for equality works here because std::min returns one of the three unchanged.
  // On a tie the air is named first.
  if (pacing.allowedBytesPerSecond == rateAir)
    pacing.slowest = QStringLiteral("the air at %1 kbit/s")
                         .arg(QLocale::c().toString(plan.airBitsPerSecond / 1000.0, 'g', 6));
  else if (rateA == rateB)
    pacing.slowest = QStringLiteral("the serial lines at %1 baud").arg(plan.baudA);
  else if (pacing.allowedBytesPerSecond == rateA)
    pacing.slowest = QStringLiteral("port A's line at %1 baud").arg(plan.baudA);
  else
    pacing.slowest = QStringLiteral("port B's line at %1 baud").arg(plan.baudB);
  return pacing;
}

// Pace and the parsers read m_plan, not the parameter it was moved from, so the class must declare
// m_plan before them. The parsers are indexed by receiving port: 0 is port A, which hears b-a, and
// 1 is port B, which hears a-b. End and Received rely on that order.
TLinkTest::TLinkTest(TLinkTestPlan plan, ILinkTestOutput& output, std::uint16_t run)
    : m_plan(std::move(plan)),
      m_pacing(Pace(m_plan)),
      m_output(output),
      m_run(run),
      m_parsers{TLinkPacketParser(TLinkDirection::BToA, run, m_plan.payloadBytes),
                TLinkPacketParser(TLinkDirection::AToB, run, m_plan.payloadBytes)} {
  for (const TLinkDirection direction : m_plan.directions)
    m_directions.push_back({TDirectionCounts(direction, m_plan.PacketBytes())});
}

TLinkTest::TDirection& TLinkTest::Of(TLinkDirection direction) {
  for (TDirection& d : m_directions)
    if (d.counts.direction() == direction) return d;
  return m_directions.front();
}

void TLinkTest::Start(std::int64_t nowNs) {
  m_startNs = nowNs;
  // A timeout given in the plan replaces the computed one; both run from the start of the whole
  // test, not of a direction.
  m_timeoutNs = nowNs + m_plan.timeoutNs.value_or(m_pacing.timeoutNs);
  m_nextProgressNs = nowNs + ProgressNs;
  // With nothing to test the run is over at once, before Begin asks for a current direction.
  if (m_directions.empty()) {
    m_finished = true;
    return;
  }
  Begin(nowNs);
}

void TLinkTest::Begin(std::int64_t nowNs) {
  TDirection& d = Current();
  d.started = true;
  m_draining = false;
  // The first packet is due immediately and goes out on the next pass through Advance's loop.
  m_nextSendNs = nowNs;
  // The interval is rounded to the nearest millisecond by adding half of one: 208333332 ns shows
  // as 208.
  m_output.Progress(QStringLiteral("%1: %2 packets of %3 bytes, one every %4 ms")
                        .arg(DirectionName(d.counts.direction()))
                        .arg(m_plan.packets)
                        .arg(m_plan.PacketBytes())
                        .arg((m_pacing.intervalNs + NsPerMs / 2) / NsPerMs));
}

void TLinkTest::SendNext(std::int64_t nowNs) {
  TDirection& d = Current();
  TLinkPacketHeader header;
  header.direction = d.counts.direction();
  header.run = m_run;
  // The count before this sending is the new packet's number, so the header must be filled before
  // Sent is called.
  header.sequence = std::uint32_t(d.counts.SentCount());
  header.sentUs = std::uint64_t(Since(nowNs) / 1000);
  header.length = std::uint16_t(m_plan.payloadBytes);
  // Must be the same instant as in the header: Arrived takes a packet for its own only if the
  // microseconds match. 1234567 ns is carried as 1234.
  d.counts.Sent(Since(nowNs));
  m_output.Send(header.direction, EncodeLinkPacket(header));
}

void TLinkTest::End(std::int64_t nowNs, std::int64_t inFlightFromNs) {
  TDirection& d = Current();
  // At the direction's end, a packet begun and never finished was damaged; at a stop it may
  // still be coming.
  if (inFlightFromNs == LinkNever) {
    std::vector<TLinkPacketParser::TEvent> events;
    // Flushed before Settle, so that a packet cut short is recorded as corrupted and not as lost.
    m_parsers[d.counts.direction() == TLinkDirection::AToB ? 1 : 0].Flush(events);
    Take(d, events, nowNs);
  }
  for (const TPacketRow& row : d.counts.Settle(inFlightFromNs))
    m_output.Row(row);
  d.ended = true;
}

// Does all that is due at `nowNs` and returns when it next needs to be called, or LinkNever once
// the run is over.
std::int64_t TLinkTest::Advance(std::int64_t nowNs) {
  if (m_finished) return LinkNever;
  // Checked before anything else, so nothing is sent once the time is up.
  if (nowNs >= m_timeoutNs) {
    Stop(nowNs, QStringLiteral("the timeout of %1 s").arg(Seconds(m_timeoutNs - m_startNs)));
    return LinkNever;
  }
  // A second pass is needed when a direction ends: Begin makes the next one's first packet due
  // now, and it is sent within the same call.
  for (;;) {
    TDirection& d = Current();
    if (!m_draining && nowNs >= m_nextSendNs) {
      SendNext(nowNs);
      // From this sending, not the planned one: a late packet is not followed by a hurried one.
      m_nextSendNs = nowNs + m_pacing.intervalNs;
      if (d.counts.SentCount() >= m_plan.packets) {
        m_draining = true;
        m_drainUntilNs = nowNs + m_pacing.allowanceNs;
      }
    }
    // The drain ends early once every packet is in, whole or damaged, and otherwise when the
    // allowance after the last sending has run out.
    if (!(m_draining && (d.counts.AllIn() || nowNs >= m_drainUntilNs))) break;
    End(nowNs, LinkNever);
    if (++m_current == m_directions.size()) {
      m_finished = true;
      return LinkNever;
    }
    Begin(nowNs);
  }
  if (nowNs >= m_nextProgressNs) {
    ShowProgress(nowNs);
    m_nextProgressNs = nowNs + ProgressNs;
  }
  // An arrival that completes the direction is not foreseen in this time; the direction ends at
  // the next call to Advance, so calling it after Received saves waiting out the drain.
  return std::min({m_draining ? m_drainUntilNs : m_nextSendNs, m_nextProgressNs, m_timeoutNs});
}

void TLinkTest::Received(TLinkPort port, const std::uint8_t* bytes, std::size_t n,
                         std::int64_t nowNs) {
  if (m_finished) return;
  std::vector<TLinkPacketParser::TEvent> events;
  // The bytes are fed even when their direction is not under way, so that port's parser keeps its
  // place in the stream; the events are then dropped.
  m_parsers[port == TLinkPort::A ? 0 : 1].Feed(bytes, n, events);
  const TLinkDirection direction =
      port == TLinkPort::B ? TLinkDirection::AToB : TLinkDirection::BToA;
  // Only the direction under way counts: a packet of one that ended has been given its row.
  TDirection& d = Current();
  if (d.counts.direction() == direction && d.started && !d.ended) Take(d, events, nowNs);
}

void TLinkTest::Take(TDirection& direction, const std::vector<TLinkPacketParser::TEvent>& events,
                     std::int64_t nowNs) {
  for (const TLinkPacketParser::TEvent& event : events)
    if (const auto row = direction.counts.Arrived(event, Since(nowNs))) m_output.Row(*row);
}

void TLinkTest::Stop(std::int64_t nowNs, const QString& why) {
  if (m_finished) return;
  TDirection& d = Current();
  // Packets sent within the last allowance may still be coming. Stopped at 10 s with an allowance
  // of 2.5 s, those sent from 7.5 s on are in flight and older ones are lost.
  if (d.started && !d.ended) End(nowNs, Since(nowNs) - m_pacing.allowanceNs);
  m_stopped = why;
  m_finished = true;
}

void TLinkTest::ShowProgress(std::int64_t nowNs) {
  const TDirection& d = Current();
  // Totals walks all packets and sorts the latencies anew each time, which is affordable once a
  // second but not for each arrival.
  const TDirectionTotals totals = d.counts.Totals();
  const auto last = d.counts.LastArrivalNs();
  m_output.Progress(
      QStringLiteral("%1: sent %2 of %3, received %4, corrupted %5; %6")
          .arg(DirectionName(d.counts.direction()))
          .arg(totals.sent)
          .arg(m_plan.packets)
          .arg(totals.received)
          .arg(totals.corrupted)
          .arg(last ? QStringLiteral("last packet %1 s ago").arg(Seconds(Since(nowNs) - *last))
                    : QStringLiteral("no packet yet")));
}

TLinkTestReport TLinkTest::Report() const {
  TLinkTestReport report;
  report.stopped = m_stopped;
  int received = 0, strayBytes = 0, corrupted = 0, lost = 0;
  bool anySent = false, allPass = true;
  for (const TDirection& d : m_directions) {
    TDirectionReport r;
    r.direction = d.counts.direction();
    r.run = d.started;
    r.totals = d.counts.Totals();
    // The tiny margin keeps rounding in the percentage from failing a loss that equals the limit.
    r.pass = r.run && r.totals.LossPercent() <= m_plan.maxLossPercent + 1e-9;
    // Directions that never began are listed in the report but have no say in the verdict.
    if (r.run) {
      anySent = anySent || r.totals.sent > 0;
      received += r.totals.received;
      strayBytes += int(r.totals.strayBytes);
      corrupted += r.totals.corrupted;
      lost += r.totals.lost;
      allPass = allPass && r.pass;
    }
    report.directions.push_back(r);
  }
  // One whole packet in either direction is enough to judge the run by its loss. Otherwise the
  // verdict keeps its initial value and a reason is chosen, the most certain first: nothing sent,
  // then bytes seen but garbled, then stopped too early, and only then silence.
  if (received > 0) {
    report.verdict =
        allPass ? TLinkTestReport::Verdict::Pass : TLinkTestReport::Verdict::BelowThreshold;
  } else if (!anySent) {
    report.reason = QStringLiteral("nothing was sent: the run was stopped first");
  } else if (strayBytes > 0 || corrupted > 0) {
    report.reason =
        QStringLiteral(
            "nothing arrived whole: %1 bytes came that made no packet%2; likely a "
            "serial rate or parity differs from the modules'")
            .arg(strayBytes)
            .arg(corrupted > 0 ? QStringLiteral(", and %1 damaged packets").arg(corrupted)
                               : QString());
  } else if (!m_stopped.isEmpty() && lost == 0) {
    // Stopped before a packet was due: no setting is to blame yet.
    report.reason = QStringLiteral(
                        "nothing arrived before the run was stopped by %1: every packet sent "
                        "was still under way")
                        .arg(m_stopped);
  } else {
    report.reason = QStringLiteral(
        "nothing arrived: likely the modules are not on the same frequency and air rate, a "
        "serial rate or parity differs from the modules', or a module is still in "
        "configuration mode");
  }
  return report;
}

}  // namespace kvr::cli
