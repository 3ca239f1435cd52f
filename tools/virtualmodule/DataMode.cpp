/*
 * Works out when bytes move between host and air, purely from times the caller passes in. Host
 * bytes gather in Take, Close turns them into a packet with a fixed end of airtime, and Due hands
 * it over once that end has passed. In the other direction, THostQueue gives each byte the time it
 * reaches the host. Both Due methods return the next deadline and read their queue from the front,
 * so entries must stay in time order.
 */
#include "tools/virtualmodule/DataMode.h"

#include "tools/virtualmodule/LineTime.h"

#include <algorithm>
#include <cmath>

namespace kvr::vm {

void TAirTransmitter::Configure(std::int64_t pauseNs, int airBitsPerSecond) {
  m_pauseNs = pauseNs;
  m_airBitsPerSecond = airBitsPerSecond;
}

void TAirTransmitter::Close(std::int64_t atNs) {
  if (m_gathering.empty()) return;
  // Without an air rate the gathered bytes are discarded, which also keeps the division below from
  // dividing by zero.
  if (m_airBitsPerSecond <= 0) {
    m_gathering.clear();
    return;
  }
  // 64 bytes at 2400 bits per second take 64 * 8 / 2400 s, about 213 ms.
  const std::int64_t airtime =
      std::int64_t(m_gathering.size()) * 8 * NsPerSecond / m_airBitsPerSecond;
  // A packet closed while another is on the air waits its turn, so end times in m_onAir never
  // decrease.
  const std::int64_t start = std::max(atNs, m_airFreeNs);
  m_airFreeNs = start + airtime;
  m_onAir.push_back({std::move(m_gathering), m_airFreeNs});
  m_gathering.clear();
}

bool TAirTransmitter::Take(std::uint8_t byte, std::int64_t atNs) {
  // Dated from the last byte rather than from this call, so a late call does not shift the
  // airtime. It must precede the push, or this byte would join the packet the pause ended.
  if (!m_gathering.empty() && atNs >= m_lastByteNs + m_pauseNs) Close(m_lastByteNs + m_pauseNs);
  if (Buffered(atNs) >= std::size_t(BufferBytes)) return false;
  m_gathering.push_back(byte);
  m_lastByteNs = atNs;
  if (m_gathering.size() >= std::size_t(MaxPacketBytes)) Close(atNs);
  return true;
}

void TAirTransmitter::EndPacket() { Close(m_lastByteNs + m_pauseNs); }

std::int64_t TAirTransmitter::Due(std::int64_t nowNs, std::vector<TPacket>& sent) {
  if (!m_gathering.empty() && nowNs >= m_lastByteNs + m_pauseNs) Close(m_lastByteNs + m_pauseNs);
  while (!m_onAir.empty() && m_onAir.front().endNs <= nowNs) {
    sent.push_back(std::move(m_onAir.front()));
    m_onAir.pop_front();
  }
  std::int64_t next = Never;
  if (!m_gathering.empty()) next = m_lastByteNs + m_pauseNs;
  if (!m_onAir.empty()) next = std::min(next, m_onAir.front().endNs);
  return next;
}

std::size_t TAirTransmitter::Buffered(std::int64_t atNs) const {
  // A packet that has left the air by then frees its room, collected by Due or not.
  std::size_t waiting = m_gathering.size();
  for (const TPacket& packet : m_onAir)
    if (packet.endNs > atNs) waiting += packet.bytes.size();
  return waiting;
}

void TAirTransmitter::Clear() {
  m_gathering.clear();
  m_onAir.clear();
}

void THostQueue::Add(const std::vector<std::uint8_t>& bytes, std::int64_t atNs,
                     const TLineFormat& module, const TLineFormat& host) {
  const std::int64_t start = std::max(atNs, m_lineFreeNs);
  for (const TUartByte& byte : Reframe(bytes.data(), bytes.size(), module, host))
    m_bytes.push_back({byte.value, start + byte.doneNs});
  // Books the line for the bytes the module sends, whatever number Reframe returns.
  m_lineFreeNs = start + std::int64_t(bytes.size()) * module.ByteNs();
}

std::int64_t THostQueue::Due(std::int64_t nowNs, std::vector<std::uint8_t>& out) {
  while (!m_bytes.empty() && m_bytes.front().atNs <= nowNs) {
    out.push_back(m_bytes.front().value);
    m_bytes.pop_front();
  }
  return m_bytes.empty() ? Never : m_bytes.front().atNs;
}

void THostQueue::Clear() { m_bytes.clear(); }

// 25 percent gives a threshold of 1073741824. 100 percent gives 2^32, above every 32-bit draw,
// hence the 64-bit type.
TAirLoss::TAirLoss(double percent, std::uint32_t seed)
    : m_threshold(
          std::uint64_t(std::llround(std::clamp(percent, 0.0, 100.0) / 100.0 * 4294967296.0))),
      m_generator(seed) {}

bool TAirLoss::Drop() {
  // Drawn for every packet heard, lost or not, so that a packet's fate depends only on the seed
  // and how many came before it.
  return std::uint64_t(m_generator()) < m_threshold;
}

}  // namespace kvr::vm
