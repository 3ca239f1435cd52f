/*
 * Formats the outcome of a link test as text lines, as one JSON object, and as record rows for
 * each packet. Whether a direction passed and what the verdict is come ready in the report; the
 * throughput alone is worked out here, by one function that both summaries use, so they agree.
 * Text is rounded for reading, while the JSON summary keeps full precision. An absent value
 * becomes an empty field in a text row and null in JSON.
 */
#include "LinkReport.h"

#include <QJsonValue>
#include <QLocale>

#include <cmath>

namespace kvr::cli {
namespace {

constexpr double NsPerMs = 1e6;
constexpr double NsPerSecond = 1e9;

// The C locale writes a point before the decimals and no thousands separators, whatever language
// the user's system is set to.
QString Fixed(double value, int decimals) { return QLocale::c().toString(value, 'f', decimals); }

// 12345678 ns reads "12.3".
QString Milliseconds(std::int64_t ns) { return Fixed(double(ns) / NsPerMs, 1); }

// Whole packets received per second of the direction, from its first sending to its last
// whole arrival; headers count, as they take the line's time too.
double Throughput(const TDirectionTotals& totals) {
  // Without a whole arrival there is no span to divide by, and the throughput is 0.
  if (!totals.firstSentNs || !totals.lastReceivedNs || totals.receivedBytes == 0) return 0;
  // The span includes the last packet's travel time. 100 packets of 50 bytes over 4 seconds make
  // 1250 bytes per second. A span of zero also yields 0 rather than a division by zero.
  const double seconds = double(*totals.lastReceivedNs - *totals.firstSentNs) / NsPerSecond;
  return seconds > 0 ? double(totals.receivedBytes) / seconds : 0;
}

// The keys of the JSON summary; the record rows use DirectionName's "a-b" and "b-a" instead.
QString DirectionKey(TLinkDirection direction) {
  return direction == TLinkDirection::AToB ? QStringLiteral("a_to_b") : QStringLiteral("b_to_a");
}

QString Time(const std::optional<std::int64_t>& ns, const QDateTime& runStart) {
  if (!ns) return {};
  // Rounds to the nearest millisecond, so 1.6 ms after the start is shown as 2. The format writes
  // its Z as plain text, so the conversion to UTC must come before it.
  return runStart.addMSecs(std::llround(double(*ns) / NsPerMs))
      .toUTC()
      .toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
}

// Three decimals: the microseconds a packet carries.
QString LatencyText(const TPacketRow& row) {
  const auto latency = row.LatencyNs();
  return latency ? Fixed(double(*latency) / NsPerMs, 3) : QString();
}

}  // namespace

QString VerdictWord(TLinkTestReport::Verdict verdict) {
  switch (verdict) {
    case TLinkTestReport::Verdict::Pass:
      return QStringLiteral("pass");
    case TLinkTestReport::Verdict::BelowThreshold:
      return QStringLiteral("below threshold");
    case TLinkTestReport::Verdict::NothingArrived:
      return QStringLiteral("nothing arrived");
  }
  return {};
}

QStringList LinkReportLines(const TLinkTestReport& report, const TLinkTestPlan& plan,
                            const TLinkPacing& pacing) {
  QStringList lines;
  for (const TDirectionReport& d : report.directions) {
    const QString name = DirectionName(d.direction);
    // A direction that never began has no counts worth showing, and gets this one line in place of
    // the summary.
    if (!d.run) {
      lines << QStringLiteral("%1: not tested, the run ended first").arg(name);
      continue;
    }
    const TDirectionTotals& t = d.totals;
    QString counts = QStringLiteral(
                         "%1: sent %2, received %3, lost %4, corrupted %5, duplicated "
                         "%6, out of order %7")
                         .arg(name)
                         .arg(t.sent)
                         .arg(t.received)
                         .arg(t.lost)
                         .arg(t.corrupted)
                         .arg(t.duplicated)
                         .arg(t.outOfOrder);
    // Packets are in flight only when a run was stopped, so a completed run's line leaves them
    // out.
    if (t.inFlight > 0) counts += QStringLiteral(", in flight %1").arg(t.inFlight);
    lines << counts + QStringLiteral("; loss %1 %").arg(Fixed(t.LossPercent(), 1));
    // Latency exists once a packet has arrived whole; damaged arrivals do not count toward it.
    if (t.latency)
      lines << QStringLiteral("%1: latency min %2 ms, median %3 ms, max %4 ms")
                   .arg(name, Milliseconds(t.latency->minNs), Milliseconds(t.latency->medianNs),
                        Milliseconds(t.latency->maxNs));
    const double throughput = Throughput(t);
    // The texts are passed in one call to arg, so a percent sign within one of them is not taken
    // for a placeholder. A throughput of 240 against 300 allowed shows as 80 percent.
    lines << QStringLiteral("%1: throughput %2 B/s, %3 % of the %4 B/s allowed by %5")
                 .arg(name, Fixed(throughput, 0),
                      Fixed(100 * throughput / pacing.allowedBytesPerSecond, 0),
                      Fixed(pacing.allowedBytesPerSecond, 0), pacing.slowest);
    if (t.strayBytes > 0)
      lines << QStringLiteral("%1: %2 bytes came that made no packet").arg(name).arg(t.strayBytes);
    // The loss is rounded to one decimal here but `pass` was decided on the exact value, so a loss
    // shown equal to the limit can still fail. The limit prints without trailing zeros: 5 as "5",
    // 2.5 as "2.5".
    lines << QStringLiteral("%1: %2 (loss %3 %, at most %4 % allowed)")
                 .arg(name, d.pass ? QStringLiteral("pass") : QStringLiteral("FAIL"),
                      Fixed(t.LossPercent(), 1),
                      QLocale::c().toString(plan.maxLossPercent, 'g', 6));
  }
  return lines;
}

QJsonObject LinkReportJson(const TLinkTestReport& report, const TLinkTestPlan& plan,
                           const TLinkPacing& pacing) {
  // Both keys are there from the start as null, so a reader of the JSON finds them even when a
  // direction did not run.
  QJsonObject object{{QStringLiteral("a_to_b"), QJsonValue()},
                     {QStringLiteral("b_to_a"), QJsonValue()}};
  for (const TDirectionReport& d : report.directions) {
    if (!d.run) continue;
    const TDirectionTotals& t = d.totals;
    // Stays null when no packet arrived whole, which differs from a latency of zero.
    QJsonValue latency;
    if (t.latency)
      latency = QJsonObject{{QStringLiteral("min"), double(t.latency->minNs) / NsPerMs},
                            {QStringLiteral("median"), double(t.latency->medianNs) / NsPerMs},
                            {QStringLiteral("max"), double(t.latency->maxNs) / NsPerMs}};
    // Replaces the null put in above. The numbers are not rounded, unlike those of the text lines.
    object.insert(
        DirectionKey(d.direction),
        QJsonObject{{QStringLiteral("sent"), t.sent},
                    {QStringLiteral("received"), t.received},
                    {QStringLiteral("lost"), t.lost},
                    {QStringLiteral("corrupted"), t.corrupted},
                    {QStringLiteral("duplicated"), t.duplicated},
                    {QStringLiteral("out_of_order"), t.outOfOrder},
                    {QStringLiteral("in_flight"), t.inFlight},
                    {QStringLiteral("stray_bytes"), qint64(t.strayBytes)},
                    {QStringLiteral("loss_percent"), t.LossPercent()},
                    {QStringLiteral("latency_ms"), latency},
                    {QStringLiteral("throughput_bytes_per_second"), Throughput(t)},
                    {QStringLiteral("allowed_bytes_per_second"), pacing.allowedBytesPerSecond},
                    {QStringLiteral("pass"), d.pass}});
  }
  object.insert(QStringLiteral("max_loss_percent"), plan.maxLossPercent);
  // The verdict on the whole run; each direction's object has a `pass` of its own.
  object.insert(QStringLiteral("pass"), report.verdict == TLinkTestReport::Verdict::Pass);
  object.insert(QStringLiteral("status"), VerdictWord(report.verdict));
  // Null when the run came to its own end, otherwise what stopped it.
  object.insert(QStringLiteral("stopped"),
                report.stopped.isEmpty() ? QJsonValue() : QJsonValue(report.stopped));
  if (!report.reason.isEmpty()) object.insert(QStringLiteral("reason"), report.reason);
  return object;
}

// The names must stay in the same order as the values in LinkRecordFields, which are matched to
// them by position alone.
QStringList LinkRecordHeader() {
  return {QStringLiteral("direction"), QStringLiteral("sequence"),   QStringLiteral("sent"),
          QStringLiteral("received"),  QStringLiteral("latency_ms"), QStringLiteral("status")};
}

// A lost packet's row has its receiving time and latency empty, yet keeps all six fields so the
// columns stay aligned.
QStringList LinkRecordFields(const TPacketRow& row, const QDateTime& runStart) {
  return {DirectionName(row.direction),
          QString::number(row.sequence),
          Time(row.sentNs, runStart),
          Time(row.receivedNs, runStart),
          LatencyText(row),
          StatusWord(row.status)};
}

QJsonObject LinkRecordJson(const TPacketRow& row, const QDateTime& runStart) {
  // Time gives an empty text for an absent time, which JSON shows as null.
  const auto orNull = [](const QString& text) {
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
  };
  const auto latency = row.LatencyNs();
  // The same six values as LinkRecordFields, but sequence and latency are numbers here. The
  // sequence is widened to 64 bits because its upper half would not fit a signed 32-bit integer.
  return {{QStringLiteral("direction"), DirectionName(row.direction)},
          {QStringLiteral("sequence"), qint64(row.sequence)},
          {QStringLiteral("sent"), orNull(Time(row.sentNs, runStart))},
          {QStringLiteral("received"), orNull(Time(row.receivedNs, runStart))},
          {QStringLiteral("latency_ms"),
           latency ? QJsonValue(double(*latency) / NsPerMs) : QJsonValue()},
          {QStringLiteral("status"), StatusWord(row.status)}};
}

}  // namespace kvr::cli
