/*
 * Takes one pending count and reads no more than that, without waiting for further bytes.
 */
#include "serial/TimedExchange.h"

#include "protocol/Frames.h"

namespace kvr {

TCollected CollectReply(ISerialLink& link, std::uint8_t* rx) {
  if (!link.IsOpen()) return {};
  const int n = link.PendingCount();
  if (n > RxLimit) {
    link.PurgeReceive();
    return {TCollected::Outcome::Flooded, 0};
  }
  const int got = link.Receive(rx, n);
  // With n at RxLimit this writes rx[RxLimit], so the buffer needs one byte more.
  rx[n] = 0;
  return {TCollected::Outcome::Stored, got};
}

}  // namespace kvr
