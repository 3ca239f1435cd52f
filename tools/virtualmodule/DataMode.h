// The virtual module in normal operation, apart from any terminal, socket or clock: how bytes
// from the host become packets on the air, how long each packet is on the air, which packets
// the air loses, and when each byte that came over the air reaches the host. Pure: the caller
// tells the time, so every step can be replayed.
#pragma once

#include "tools/virtualmodule/UartFraming.h"

#include <cstdint>
#include <deque>
#include <random>
#include <vector>

namespace kvr::vm {

// A module either takes configuration frames (at 9600 baud 8N1, whatever its parameters say) or
// carries data: then every byte from the host goes on the air, and it answers no frame.
enum class TModuleMode { Config, Data };

// Gathers the bytes the module's UART took from the host into air packets and keeps the air's
// time: a packet ends when it is full or when the host pauses, and each is on the air for its
// bits at the air rate, one after the other.
class TAirTransmitter {
 public:
  // As much as one air packet carries; more from the host goes in the next.
  static constexpr int MaxPacketBytes = 64;
  // The module's buffer for bytes not yet sent; a host that writes faster than the air carries
  // loses what does not fit, as with a real module.
  static constexpr int BufferBytes = 512;
  // A pause of this many byte times on the host's line ends a packet.
  static constexpr int PauseBytes = 3;

  struct TPacket {
    std::vector<std::uint8_t> bytes;
    std::int64_t endNs = 0;  // when its last bit has gone out
  };

  // `pauseNs` ends a packet; `airBitsPerSecond` 0 means the module cannot send at all.
  void Configure(std::int64_t pauseNs, int airBitsPerSecond);
  // A byte the UART finished receiving at `atNs` (never earlier than the byte before). False
  // when the buffer is full and the byte is lost.
  bool Take(std::uint8_t byte, std::int64_t atNs);
  // Ends the packet being gathered, as a pause after its last byte would: the host's writes
  // paused, whether or not its line did (see the module's thread).
  void EndPacket();
  // Moves the packets that have left the air by `nowNs` into `sent`, in order, and returns when
  // to look again (Never when nothing is waiting).
  std::int64_t Due(std::int64_t nowNs, std::vector<TPacket>& sent);
  void Clear();
  // The bytes taken and not yet gone out on the air by `atNs`.
  std::size_t Buffered(std::int64_t atNs) const;

 private:
  void Close(std::int64_t atNs);

  std::int64_t m_pauseNs = 0;
  int m_airBitsPerSecond = 0;
  std::vector<std::uint8_t> m_gathering;
  std::int64_t m_lastByteNs = 0;
  std::deque<TPacket> m_onAir;  // closed packets, each with the end of its airtime
  std::int64_t m_airFreeNs = 0;
};

// The bytes that came over the air on their way to the host: the module's UART sends them one
// after the other at the module's own rate and parity, and the host's UART, set as the host set
// it, receives them.
class THostQueue {
 public:
  void Add(const std::vector<std::uint8_t>& bytes, std::int64_t atNs, const TLineFormat& module,
           const TLineFormat& host);
  // Moves the bytes the host has received by `nowNs` into `out`; returns when to look again.
  std::int64_t Due(std::int64_t nowNs, std::vector<std::uint8_t>& out);
  void Clear();
  bool Empty() const { return m_bytes.empty(); }

 private:
  struct TTimedByte {
    std::uint8_t value;
    std::int64_t atNs;
  };
  std::deque<TTimedByte> m_bytes;
  std::int64_t m_lineFreeNs = 0;
};

// Which packets the air loses at one receiver: `percent` of them, drawn from a generator seeded
// with `seed`, so the same seed and the same packets lose the same ones on every run and every
// machine (the Mersenne Twister's output is fixed by the C++ standard).
class TAirLoss {
 public:
  TAirLoss(double percent, std::uint32_t seed);
  bool Drop();

 private:
  std::uint64_t m_threshold;  // a draw below it drops the packet; out of 2^32
  std::mt19937 m_generator;
};

}  // namespace kvr::vm
