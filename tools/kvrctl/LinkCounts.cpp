/*
 * Keeps the fate of every packet of one direction and turns it into record rows and totals. Sent
 * adds an entry, Arrived matches what the parser found against the entries, Settle closes those
 * still out, and Totals tallies the states. An entry's place in m_packets is its sequence number,
 * and m_pending counts the entries in state Out, so each change away from Out must lower it.
 */
#include "LinkCounts.h"

#include <algorithm>

namespace kvr::cli {

QString StatusWord(TPacketStatus status) {
  switch (status) {
    case TPacketStatus::Received:
      return QStringLiteral("received");
    case TPacketStatus::OutOfOrder:
      return QStringLiteral("out of order");
    case TPacketStatus::Duplicate:
      return QStringLiteral("duplicate");
    case TPacketStatus::Corrupted:
      return QStringLiteral("corrupted");
    case TPacketStatus::Lost:
      return QStringLiteral("lost");
    case TPacketStatus::InFlight:
      return QStringLiteral("in flight");
  }
  return {};
}

std::optional<std::int64_t> TPacketRow::LatencyNs() const {
  // Rows that Settle makes have no receiving time, so lost and in-flight packets have no latency.
  if (!sentNs || !receivedNs) return std::nullopt;
  return *receivedNs - *sentNs;
}

double TDirectionTotals::LossPercent() const {
  // Packets still in flight are not held against the link. With 10 sent, 2 in flight, 1 lost and 1
  // corrupted, 8 were due and the loss is 25 percent.
  const int due = sent - inFlight;
  return due > 0 ? 100.0 * (lost + corrupted) / due : 0.0;
}

TDirectionCounts::TDirectionCounts(TLinkDirection direction, int packetBytes)
    : m_direction(direction), m_packetBytes(packetBytes) {}

void TDirectionCounts::Sent(std::int64_t sentNs) {
  m_packets.push_back({sentNs, TState::Out});
  ++m_pending;
}

std::optional<TPacketRow> TDirectionCounts::Arrived(const TLinkPacketParser::TEvent& event,
                                                    std::int64_t receivedNs) {
  using Kind = TLinkPacketParser::TEvent::Kind;
  // A packet never sent, or sent at another time, is no packet of this run's, whatever its
  // checks say. The time it carries is the microsecond its sending was counted in.
  if (event.kind == Kind::Stray || event.sequence >= m_packets.size() ||
      std::int64_t(event.sentUs) != m_packets[event.sequence].sentNs / 1000) {
    // The parser sets `bytes` only on stray events, so a packet refused here is charged at its
    // full size.
    m_strayBytes += event.kind == Kind::Stray ? event.bytes : m_packetBytes;
    return std::nullopt;
  }
  TPacket& packet = m_packets[event.sequence];
  // Set for damaged and duplicate copies too, unlike m_lastWholeNs, as it tells when the link last
  // showed life.
  m_lastArrivalNs = receivedNs;
  // Both ends are on this process's clock: the latency is the arrival less the sending.
  TPacketRow row{m_direction, event.sequence, packet.sentNs, receivedNs, TPacketStatus::Received};
  if (event.kind == Kind::Damaged) {
    // A damaged copy of a packet already in changes no count, but it did arrive.
    if (packet.state == TState::Out || packet.state == TState::Lost ||
        packet.state == TState::InFlight) {
      if (packet.state == TState::Out) --m_pending;
      packet.state = TState::Damaged;
    }
    row.status = TPacketStatus::Corrupted;
    return row;
  }
  if (packet.state == TState::Whole) {
    ++m_duplicated;
    row.status = TPacketStatus::Duplicate;
    return row;
  }
  if (packet.state == TState::Out) --m_pending;
  // A whole copy overrides an earlier damaged one. Each packet is in one state at a time, so
  // Totals counts it once.
  packet.state = TState::Whole;
  m_latencies.push_back(receivedNs - *row.sentNs);
  m_lastWholeNs = receivedNs;
  // Compared before the maximum is raised: after 5, packet 3 is out of order and the maximum stays
  // 5. The start at -1 lets packet 0 pass.
  if (std::int64_t(event.sequence) < m_highestWhole) {
    ++m_outOfOrder;
    row.status = TPacketStatus::OutOfOrder;
  }
  m_highestWhole = std::max(m_highestWhole, std::int64_t(event.sequence));
  return row;
}

std::vector<TPacketRow> TDirectionCounts::Settle(std::int64_t inFlightFromNs) {
  std::vector<TPacketRow> rows;
  for (std::size_t sequence = 0; sequence < m_packets.size(); ++sequence) {
    TPacket& packet = m_packets[sequence];
    if (packet.state != TState::Out) continue;
    const bool inFlight = packet.sentNs >= inFlightFromNs;
    packet.state = inFlight ? TState::InFlight : TState::Lost;
    rows.push_back({m_direction, std::uint32_t(sequence), packet.sentNs, std::nullopt,
                    inFlight ? TPacketStatus::InFlight : TPacketStatus::Lost});
  }
  m_pending = 0;
  return rows;
}

TDirectionTotals TDirectionCounts::Totals() const {
  TDirectionTotals totals;
  totals.sent = int(m_packets.size());
  for (const TPacket& packet : m_packets) {
    switch (packet.state) {
      case TState::Whole:
        ++totals.received;
        break;
      case TState::Damaged:
        ++totals.corrupted;
        break;
      case TState::Lost:
        ++totals.lost;
        break;
      case TState::InFlight:
        ++totals.inFlight;
        break;
      // Still undecided: before Settle such packets show only in `sent`, so the other counts need
      // not add up to it.
      case TState::Out:
        break;
    }
  }
  totals.duplicated = m_duplicated;
  totals.outOfOrder = m_outOfOrder;
  totals.strayBytes = m_strayBytes;
  totals.receivedBytes = std::int64_t(totals.received) * m_packetBytes;
  if (!m_latencies.empty()) {
    std::vector<std::int64_t> sorted = m_latencies;
    std::sort(sorted.begin(), sorted.end());
    // For 10, 20, 30, 40 the middle is 2, and the median is (20 + 30) / 2 = 25.
    const std::size_t middle = sorted.size() / 2;
    const std::int64_t median =
        sorted.size() % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
    totals.latency = TLatency{sorted.front(), median, sorted.back()};
  }
  if (!m_packets.empty()) totals.firstSentNs = m_packets.front().sentNs;
  totals.lastReceivedNs = m_lastWholeNs;
  return totals;
}

}  // namespace kvr::cli
