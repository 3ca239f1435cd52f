/*
 * Builds the link test's packets and finds them again in a stream of bytes that arrives in pieces
 * of any size. EncodeLinkPacket lays out header, payload and both checks. On the receiving side
 * Feed adds to m_held and Scan consumes it from the front, leaving only what may be the start of a
 * packet. Flush ends the stream by reporting that remainder.
 */
#include "LinkPacket.h"

#include "OptionTable.h"

namespace kvr::cli {
namespace {

// --size's help tells users what a packet adds to its payload.
static_assert(LinkOverheadBytes == LinkTestOverheadBytes);

constexpr std::uint8_t Sync0 = 'L';
constexpr std::uint8_t Sync1 = 'T';

// Lowest byte first: 0x1234 in two bytes becomes 34 12. Bits beyond `width` bytes are dropped.
void PutLittleEndian(QByteArray& bytes, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    bytes.append(char((value >> (8 * i)) & 0xFF));
}

std::uint64_t LittleEndian(const std::uint8_t* bytes, int width) {
  std::uint64_t value = 0;
  // Starts at the highest byte, so each shift makes room for the next lower one.
  for (int i = width - 1; i >= 0; --i)
    value = value << 8 | bytes[i];
  return value;
}

}  // namespace

QString DirectionName(TLinkDirection direction) {
  return direction == TLinkDirection::AToB ? QStringLiteral("a-b") : QStringLiteral("b-a");
}

std::uint16_t LinkCrc16(const std::uint8_t* bytes, std::size_t n) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < n; ++i) {
    // The check runs from the highest bit down, so each byte enters at the top of the register.
    crc ^= std::uint16_t(bytes[i] << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? std::uint16_t(crc << 1 ^ 0x1021) : std::uint16_t(crc << 1);
  }
  return crc;
}

QByteArray EncodeLinkPacket(const TLinkPacketHeader& header) {
  QByteArray bytes;
  bytes.reserve(LinkOverheadBytes + header.length);
  bytes.append(char(Sync0));
  bytes.append(char(Sync1));
  bytes.append(char(header.direction));
  PutLittleEndian(bytes, header.run, 2);
  PutLittleEndian(bytes, header.sequence, 4);
  PutLittleEndian(bytes, header.sentUs, 8);
  PutLittleEndian(bytes, header.length, 2);
  // The check is worked out before its own two bytes are appended, so it covers exactly the 19
  // bytes so far.
  PutLittleEndian(bytes,
                  LinkCrc16(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                            std::size_t(bytes.size())),
                  2);
  // A xorshift generator seeded by the run and the sequence fills the payload.
  std::uint32_t state = (std::uint32_t(header.run) << 16 ^ header.sequence) * 2654435761u | 1u;
  // The seed's lowest bit is forced to 1 because xorshift never leaves a state of zero, which
  // would make the whole payload zeros.
  for (int i = 0; i < header.length; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes.append(char(state >> 24));
  }
  // Taken only after the payload is complete, since appending may move the buffer.
  const auto* payload = reinterpret_cast<const std::uint8_t*>(bytes.constData()) + LinkHeaderBytes;
  PutLittleEndian(bytes, LinkCrc16(payload, header.length), 2);
  return bytes;
}

TLinkPacketParser::TLinkPacketParser(TLinkDirection direction, std::uint16_t run, int payloadBytes)
    : m_direction(direction), m_run(run), m_payloadBytes(payloadBytes) {}

void TLinkPacketParser::Feed(const std::uint8_t* bytes, std::size_t n,
                             std::vector<TEvent>& events) {
  m_held.insert(m_held.end(), bytes, bytes + n);
  Scan(events);
}

// The caller must make sure that LinkHeaderBytes bytes are held from `at`. `header` may be filled
// even when the answer is false, so it is to be used only on true.
bool TLinkPacketParser::HeaderAt(std::size_t at, TLinkPacketHeader& header) const {
  const std::uint8_t* h = m_held.data() + at;
  if (h[0] != Sync0 || h[1] != Sync1) return false;
  if (LittleEndian(h + 19, 2) != LinkCrc16(h, 19)) return false;
  header.direction = TLinkDirection(h[2]);
  header.run = std::uint16_t(LittleEndian(h + 3, 2));
  header.sequence = std::uint32_t(LittleEndian(h + 5, 4));
  header.sentUs = LittleEndian(h + 9, 8);
  header.length = std::uint16_t(LittleEndian(h + 17, 2));
  // Another direction's packet (a port that echoes), another run's, or another size is no
  // packet of this test.
  return header.direction == m_direction && header.run == m_run && header.length == m_payloadBytes;
}

void TLinkPacketParser::Scan(std::vector<TEvent>& events) {
  std::size_t at = 0;
  int stray = 0;
  // Skipped bytes are gathered into one event, given out before the next packet's event so that
  // events keep the order of the bytes.
  const auto flushStray = [&] {
    if (stray > 0) events.push_back({TEvent::Kind::Stray, 0, 0, stray});
    stray = 0;
  };
  while (at < m_held.size()) {
    if (m_held[at] != Sync0) {
      ++at;
      ++stray;
      continue;
    }
    if (m_held.size() - at < std::size_t(LinkHeaderBytes)) break;  // wait for the header
    TLinkPacketHeader header;
    if (!HeaderAt(at, header)) {
      // Only one byte is skipped, as a real packet may begin within the bytes just rejected.
      ++at;
      ++stray;
      continue;
    }
    // HeaderAt accepts only the length of this test, so a garbled length cannot make the parser
    // wait for bytes that never come.
    const std::size_t total = std::size_t(LinkOverheadBytes) + header.length;
    if (m_held.size() - at < total) break;  // wait for the rest
    const std::uint8_t* payload = m_held.data() + at + LinkHeaderBytes;
    const bool whole =
        LittleEndian(payload + header.length, 2) == LinkCrc16(payload, header.length);
    flushStray();
    events.push_back(
        {whole ? TEvent::Kind::Whole : TEvent::Kind::Damaged, header.sequence, header.sentUs, 0});
    // A damaged payload is looked through again: a packet cut short holds the next one's start.
    at += whole ? total : std::size_t(LinkHeaderBytes);
  }
  flushStray();
  // All before `at` has been reported. What stays begins with Sync0 or is empty, which is why
  // Flush looks for a header at 0 only.
  m_held.erase(m_held.begin(), m_held.begin() + std::ptrdiff_t(at));
}

void TLinkPacketParser::Flush(std::vector<TEvent>& events) {
  TLinkPacketHeader header;
  if (m_held.size() >= std::size_t(LinkHeaderBytes) && HeaderAt(0, header)) {
    // With 30 bytes held and a valid header, this gives one damaged packet and 9 stray bytes.
    events.push_back({TEvent::Kind::Damaged, header.sequence, header.sentUs, 0});
    if (m_held.size() > std::size_t(LinkHeaderBytes))
      events.push_back({TEvent::Kind::Stray, 0, 0, int(m_held.size()) - LinkHeaderBytes});
  } else if (!m_held.empty()) {
    events.push_back({TEvent::Kind::Stray, 0, 0, int(m_held.size())});
  }
  m_held.clear();
}

}  // namespace kvr::cli
