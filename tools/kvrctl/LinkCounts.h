// What became of each packet of one direction of a link test: the counts a user judges a link
// by, and the row each packet leaves in the record. Pure: times are given, in nanoseconds from
// the start of the run.
#pragma once

#include "LinkPacket.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kvr::cli {

enum class TPacketStatus {
  Received,    // arrived whole, the first time
  OutOfOrder,  // arrived whole, the first time, after a packet sent later
  Duplicate,   // arrived whole again
  Corrupted,   // arrived with its payload damaged (and not whole before)
  Lost,        // nothing of it arrived in time
  InFlight,    // the run was stopped before it was due
};
// "received", "out of order", "duplicate", "corrupted", "lost", "in flight"
QString StatusWord(TPacketStatus status);

// One row of the record: one for every packet sent, when it arrives or is given up, and one for
// each further copy that arrives.
struct TPacketRow {
  TLinkDirection direction = TLinkDirection::AToB;
  std::uint32_t sequence = 0;
  std::optional<std::int64_t> sentNs;
  std::optional<std::int64_t> receivedNs;
  TPacketStatus status = TPacketStatus::Lost;

  std::optional<std::int64_t> LatencyNs() const;
};

struct TLatency {
  std::int64_t minNs = 0;
  std::int64_t medianNs = 0;
  std::int64_t maxNs = 0;
};

struct TDirectionTotals {
  int sent = 0;
  int received = 0;                // distinct packets that arrived whole
  int lost = 0;                    // nothing of them arrived
  int corrupted = 0;               // arrived damaged, never whole
  int duplicated = 0;              // further whole copies
  int outOfOrder = 0;              // arrived after a packet sent later
  int inFlight = 0;                // not yet due when the run was stopped
  std::int64_t strayBytes = 0;     // bytes that made no packet
  std::int64_t receivedBytes = 0;  // of the packets received, headers included
  std::optional<TLatency> latency;
  std::optional<std::int64_t> firstSentNs;
  std::optional<std::int64_t> lastReceivedNs;

  // The packets that did not arrive whole, lost or corrupted, in percent of those that were
  // due; 0 when none was.
  double LossPercent() const;
};

class TDirectionCounts {
 public:
  // `packetBytes`: the size of one whole packet, for the throughput.
  TDirectionCounts(TLinkDirection direction, int packetBytes);

  TLinkDirection direction() const { return m_direction; }
  // The next packet (0, 1, 2...) went out at `sentNs`; it carries the microsecond of that.
  void Sent(std::int64_t sentNs);
  int SentCount() const { return int(m_packets.size()); }
  // What the receiving end's event amounts to, and the row it leaves, if any.
  std::optional<TPacketRow> Arrived(const TLinkPacketParser::TEvent& event,
                                    std::int64_t receivedNs);
  // Every packet sent has arrived, whole or damaged.
  bool AllIn() const { return m_pending == 0; }
  // Gives each packet still out its row: in flight when sent at or after `inFlightFromNs`,
  // lost before. Called once, at the end of the direction.
  std::vector<TPacketRow> Settle(std::int64_t inFlightFromNs);
  std::optional<std::int64_t> LastArrivalNs() const { return m_lastArrivalNs; }
  TDirectionTotals Totals() const;

 private:
  enum class TState { Out, Damaged, Whole, Lost, InFlight };
  struct TPacket {
    std::int64_t sentNs;
    TState state;
  };

  TLinkDirection m_direction;
  int m_packetBytes;
  std::vector<TPacket> m_packets;  // by sequence
  int m_pending = 0;               // packets in state Out
  std::int64_t m_highestWhole = -1;
  int m_duplicated = 0;
  int m_outOfOrder = 0;
  std::int64_t m_strayBytes = 0;
  std::vector<std::int64_t> m_latencies;
  std::optional<std::int64_t> m_lastWholeNs;
  std::optional<std::int64_t> m_lastArrivalNs;
};

}  // namespace kvr::cli
