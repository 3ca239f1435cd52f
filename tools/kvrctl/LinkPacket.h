// The link test's packets: what one is made of, and finding them again in whatever a port
// delivers, damaged bytes and all. Pure.
//
// A packet, little-endian:
//   bytes  0-1   'L' 'T'       marks where a packet begins
//   byte   2     direction     0 for port A to port B, 1 for B to A
//   bytes  3-4   run           a number picked for each run: a packet of an earlier run still
//                              in a module's buffer is not this run's
//   bytes  5-8   sequence      0, 1, 2, ... in the order sent
//   bytes  9-16  sent          microseconds from the start of the run to the sending
//   bytes 17-18  length        payload bytes
//   bytes 19-20  header check  CRC-16 of bytes 0 to 18
//   then the payload, and a CRC-16 of the payload
// The header has a check of its own, so a packet whose payload was damaged is still known by its
// sequence number: it is counted as corrupted rather than lost.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace kvr::cli {

enum class TLinkDirection : std::uint8_t { AToB = 0, BToA = 1 };

// "a-b", "b-a"
QString DirectionName(TLinkDirection direction);

inline constexpr int LinkHeaderBytes = 21;
inline constexpr int LinkOverheadBytes = LinkHeaderBytes + 2;

struct TLinkPacketHeader {
  TLinkDirection direction = TLinkDirection::AToB;
  std::uint16_t run = 0;
  std::uint32_t sequence = 0;
  std::uint64_t sentUs = 0;
  std::uint16_t length = 0;
};

// CRC-16/CCITT-FALSE (polynomial 0x1021, starting at 0xFFFF).
std::uint16_t LinkCrc16(const std::uint8_t* bytes, std::size_t n);

// The whole packet for `header`, its payload `header.length` bytes that follow from the run and
// the sequence number: every byte value turns up, as the module must carry any.
QByteArray EncodeLinkPacket(const TLinkPacketHeader& header);

// Finds the packets of one direction and run in the bytes a port delivers, in pieces as they
// come. Bytes that cannot begin such a packet are skipped one at a time, so after any damage the
// next whole packet is found again.
class TLinkPacketParser {
 public:
  struct TEvent {
    enum class Kind {
      Whole,    // a packet whose two checks hold
      Damaged,  // its header holds, its payload does not: the payload was changed or cut short
      Stray,    // bytes that made no packet: noise, garbled bytes, a damaged packet's rest
    };
    Kind kind = Kind::Stray;
    std::uint32_t sequence = 0;  // Whole and Damaged
    std::uint64_t sentUs = 0;    // Whole and Damaged
    int bytes = 0;               // Stray: how many
  };

  TLinkPacketParser(TLinkDirection direction, std::uint16_t run, int payloadBytes);

  // Appends what `bytes` complete to `events`, in order; a packet begun stays held until the
  // rest comes.
  void Feed(const std::uint8_t* bytes, std::size_t n, std::vector<TEvent>& events);
  // Gives up on what is held: a packet begun and never finished is damaged.
  void Flush(std::vector<TEvent>& events);
  std::size_t Held() const { return m_held.size(); }

 private:
  // Whether a valid header of this direction and run begins at `at`; fills `header`.
  bool HeaderAt(std::size_t at, TLinkPacketHeader& header) const;
  void Scan(std::vector<TEvent>& events);

  TLinkDirection m_direction;
  std::uint16_t m_run;
  int m_payloadBytes;
  std::vector<std::uint8_t> m_held;
};

}  // namespace kvr::cli
