#pragma once

#include "protocol/Frames.h"
#include "serial/SerialLink.h"

#include <QString>

#include <cstdint>

namespace kvr {

inline constexpr std::uint32_t DeviceAbsent = 0;
inline constexpr std::uint32_t DevicePresent = 210;

// What the main window knows about the port and the module on it. Starts zeroed.
struct TConfigState {
  TSerialLink port;
  std::uint32_t deviceState = DeviceAbsent;
  // Polls left without an answer before the module counts as gone. Eight bits on purpose: with
  // no module at all it wraps, so the loss step runs again every 256 silent polls.
  std::uint8_t MissCountdown = 0;
  // A write succeeded and the module has not been lost since: auto-write leaves it alone.
  bool WrittenSinceDetect = false;
  TTxBuffer txBuffer{};
  TRxBuffer rxBuffer{};  // shared by Write and Read; the poll collects into its own
  // The port KVR.ini remembers; used once, while the window is built.
  QString rememberedPort = QStringLiteral("COM1");
};

}  // namespace kvr
