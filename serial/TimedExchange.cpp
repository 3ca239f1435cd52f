#include "serial/TimedExchange.h"

#include "protocol/Frames.h"
#include "serial/PumpDelay.h"

namespace kvr {

TCollected CollectReply(TSerialLink& link, std::uint8_t* rx) {
  if (!link.IsOpen()) return {};
  const int n = link.PendingCount();
  if (n > RxLimit) {
    link.PurgeReceive();
    return {TCollected::Outcome::Flooded, 0};
  }
  link.Receive(rx, n);
  rx[n] = 0;
  return {TCollected::Outcome::Stored, n};
}

TCollected TimedExchange(TSerialLink& link, const std::uint8_t* frame, int n, int waitMs,
                         std::uint8_t* rx) {
  if (!link.IsOpen()) return {};
  link.Send(frame, n);
  PumpDelay(waitMs);
  return CollectReply(link, rx);
}

}  // namespace kvr
