// The two UARTs between a host and a module in normal operation, modelled bit by bit, so that a
// host whose line settings differ from the module's gets what real hardware would give it:
// bytes read at the wrong rate, parity bits taken for data, framing errors. Pure.
#pragma once

#include "protocol/LineRates.h"

#include <QString>

#include <termios.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kvr::vm {

// How one end of a serial line frames a byte: a start bit, the data bits (least significant
// first), the parity bit if any, the stop bits.
struct TLineFormat {
  int baud = 9600;
  int dataBits = 8;
  TLineParity parity = TLineParity::None;
  int stopBits = 1;

  int BitsPerByte() const {
    return 1 + dataBits + (parity == TLineParity::None ? 0 : 1) + stopBits;
  }
  // How long one byte takes on the line, start to stop bit.
  std::int64_t ByteNs() const;
  // "9600 baud 8N1", "19200 baud 8E1"
  QString Text() const;
  friend bool operator==(const TLineFormat&, const TLineFormat&) = default;
};

// Whether a receiver set to `receiver` misreads what a sender set to `sender` sends: another
// rate, data bits or parity. Stop bits are not among them: a receiver looks at the first only,
// and a second is idle line to it.
bool Misreads(const TLineFormat& sender, const TLineFormat& receiver);

// The module's own format in normal operation: its serial rate and parity, eight data bits, one
// stop bit. Nothing when either index has no entry.
std::optional<TLineFormat> ModuleLineFormat(int serialRateIndex, int parityIndex);
// The format a host set on its end of a terminal; nothing for a rate that is no number of baud
// (B0, a hang-up).
std::optional<TLineFormat> HostLineFormat(const termios& settings);

// One byte as a receiver took it: its value, and when the middle of its stop bit came, counted
// from the start of the first start bit sent.
struct TUartByte {
  std::uint8_t value = 0;
  std::int64_t doneNs = 0;
};

// What a UART set to `receiver` makes of `bytes` that a UART set to `sender` sent back to back
// from an idle line. The receiver waits for a falling edge, checks the start bit in its middle
// and samples each further bit in its middle at its own rate; a byte with a framing or parity
// error comes out as 0x00, as a Linux port in raw mode hands it over. With both formats alike
// every byte comes through unchanged.
std::vector<TUartByte> Reframe(const std::uint8_t* bytes, std::size_t n, const TLineFormat& sender,
                               const TLineFormat& receiver);

}  // namespace kvr::vm
