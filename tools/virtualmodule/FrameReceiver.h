// A module's receiver: bytes in as the line delivers them, whole commands out. Pure: the caller
// tells it the time, so its judgement of frames, noise and frames cut short can be replayed.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace kvr::vm {

class TFrameReceiver {
 public:
  struct TEvent {
    enum class Kind {
      Frame,    // a whole query or write frame
      Ignored,  // bytes that could not begin a command
      Dropped,  // a frame that stayed incomplete too long and was given up on
    };
    Kind kind;
    std::vector<std::uint8_t> bytes;
    std::int64_t atNs;  // for a frame: when its last byte arrived
  };

  // With pacing, bytes read at once are spread out as a 9600-baud line would deliver them.
  explicit TFrameReceiver(bool pacing) : m_pacing(pacing) {}

  void Arrived(const std::uint8_t* bytes, std::size_t n, std::int64_t nowNs);
  // Appends what the bytes arrived by `nowNs` amount to, in order, and returns when the
  // receiver next needs a look (Never when it holds nothing).
  std::int64_t Judge(std::int64_t nowNs, std::vector<TEvent>& events);

 private:
  struct RxByte {
    std::uint8_t value;
    std::int64_t doneNs;  // when the byte's last bit would have arrived
  };

  bool StartsPreamble() const;
  void FlushDiscarded(std::vector<TEvent>& events);

  bool m_pacing;
  std::deque<RxByte> m_rx;
  std::vector<std::uint8_t> m_discarded;
  std::int64_t m_lineFreeNs = 0;
};

}  // namespace kvr::vm
