#pragma once

#include "protocol/Frames.h"

#include <cstdint>

namespace kvr {

// Whether a module answers on the port.
enum TDeviceState : std::uint8_t { DeviceAbsent, DevicePresent };

namespace timing {
// Polls without an answer before a module counts as gone, about 0.6 s after its last answer.
inline constexpr int MissesBeforeLoss = 3;
}  // namespace timing

// What the module session knows about the module on its port. Starts zeroed.
struct TConfigState {
  TDeviceState deviceState = DeviceAbsent;
  // Polls left without an answer before the module counts as gone. Eight bits on purpose: with
  // no module at all it wraps, so the loss step runs again every 256 silent polls.
  std::uint8_t MissCountdown = 0;
  // A write succeeded and the module has not been lost since: auto-write leaves it alone.
  bool WrittenSinceDetect = false;
  // The family and version of the last answer.
  TPollReply module;
  TTxBuffer txBuffer{};  // the last write frame
  TRxBuffer rxBuffer{};  // shared by Write and Read; the poll collects into its own
};

}  // namespace kvr
