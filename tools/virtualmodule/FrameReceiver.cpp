#include "tools/virtualmodule/FrameReceiver.h"

#include "protocol/ModuleSide.h"
#include "tools/virtualmodule/LineTime.h"

#include <algorithm>

namespace kvr::vm {
namespace {

// A module's receiver starts over when a frame stays incomplete this long, so a stray byte or
// a frame cut short never holds up the frames after it.
constexpr std::int64_t PartialFrameNs = 50 * NsPerMs;

}  // namespace

void TFrameReceiver::Arrived(const std::uint8_t* bytes, std::size_t n, std::int64_t nowNs) {
  for (std::size_t i = 0; i < n; ++i) {
    // On the line, a byte starts once the one before it has ended.
    std::int64_t done = nowNs;
    if (m_pacing) done = std::max(nowNs, m_lineFreeNs) + ByteNs;
    m_lineFreeNs = done;
    m_rx.push_back({bytes[i], done});
  }
}

bool TFrameReceiver::StartsPreamble() const {
  const std::size_t n = std::min(m_rx.size(), CommandPreamble.size());
  for (std::size_t i = 0; i < n; ++i)
    if (m_rx[i].value != CommandPreamble[i]) return false;
  return true;
}

void TFrameReceiver::FlushDiscarded(std::vector<TEvent>& events) {
  if (m_discarded.empty()) return;
  events.push_back({TEvent::Kind::Ignored, std::move(m_discarded), 0});
  m_discarded.clear();
}

std::int64_t TFrameReceiver::Judge(std::int64_t nowNs, std::vector<TEvent>& events) {
  std::int64_t next = Never;
  for (;;) {
    // What cannot begin a command is noise: a module listens for the next preamble.
    while (!m_rx.empty() && !StartsPreamble()) {
      m_discarded.push_back(m_rx.front().value);
      m_rx.pop_front();
    }
    if (m_rx.empty()) break;
    if (m_rx.size() > CommandPreamble.size()) {
      const std::size_t length = std::size_t(CommandFrameSize(m_rx[CommandPreamble.size()].value));
      if (length == 0) {
        // An unknown command: skipping its first byte turns the rest into noise.
        m_discarded.push_back(m_rx.front().value);
        m_rx.pop_front();
        continue;
      }
      if (m_rx.size() >= length) {
        const std::int64_t doneNs = m_rx[length - 1].doneNs;
        if (doneNs > nowNs) {
          next = doneNs;
          break;
        }
        std::vector<std::uint8_t> frame(length);
        for (std::uint8_t& b : frame) {
          b = m_rx.front().value;
          m_rx.pop_front();
        }
        FlushDiscarded(events);
        events.push_back({TEvent::Kind::Frame, std::move(frame), doneNs});
        continue;
      }
    }
    const std::int64_t expiry = m_rx.front().doneNs + PartialFrameNs;
    if (expiry > nowNs) {
      next = expiry;
      break;
    }
    std::vector<std::uint8_t> partial;
    for (const RxByte& b : m_rx)
      partial.push_back(b.value);
    m_rx.clear();
    FlushDiscarded(events);
    events.push_back({TEvent::Kind::Dropped, std::move(partial), nowNs});
    break;
  }
  FlushDiscarded(events);
  return next;
}

}  // namespace kvr::vm
