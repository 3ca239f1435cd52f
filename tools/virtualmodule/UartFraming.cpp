/*
 * Works out what one UART reads when another, perhaps set to a different rate, data width or
 * parity, sends it bytes. Reframe has LineLevels lay the sent bytes out as line levels, one per
 * sender bit, then walks a receiver along them that samples at its own rate and checks parity with
 * the ParityBit the sender side used. The formats it compares come from a module's stored indexes
 * or from a host's termios settings. Nothing is kept between calls, so each Reframe starts from an
 * idle line.
 */
#include "tools/virtualmodule/UartFraming.h"

#include <cmath>

namespace kvr::vm {
namespace {

constexpr std::int64_t NsPerSecond = 1000000000;

// With 0x07 and eight data bits there are three ones: Odd gives 0, Even gives 1. None would be
// treated as Even, so callers test for it first.
bool ParityBit(std::uint32_t value, int dataBits, TLineParity parity) {
  int ones = 0;
  for (int i = 0; i < dataBits; ++i)
    ones += (value >> i) & 1;
  // Odd parity makes the count of ones, parity bit included, odd.
  return parity == TLineParity::Odd ? (ones % 2 == 0) : (ones % 2 == 1);
}

// The sender's line as levels, one per sender bit; idle (1) before and after.
std::vector<bool> LineLevels(const std::uint8_t* bytes, std::size_t n, const TLineFormat& format) {
  std::vector<bool> levels;
  levels.reserve(n * std::size_t(format.BitsPerByte()));
  for (std::size_t i = 0; i < n; ++i) {
    levels.push_back(false);
    // Bits above dataBits never reach the line: with seven data bits 0xC1 goes out as 0x41.
    for (int bit = 0; bit < format.dataBits; ++bit)
      levels.push_back((bytes[i] >> bit) & 1);
    if (format.parity != TLineParity::None)
      levels.push_back(ParityBit(bytes[i], format.dataBits, format.parity));
    for (int bit = 0; bit < format.stopBits; ++bit)
      levels.push_back(true);
  }
  return levels;
}

}  // namespace

// The product needs 64 bits: 8N1 at 9600 baud is 10 * 1000000000 / 9600 = 1041666 ns, rounded
// down.
std::int64_t TLineFormat::ByteNs() const {
  return baud > 0 ? std::int64_t(BitsPerByte()) * NsPerSecond / baud : 0;
}

QString TLineFormat::Text() const {
  const char parityLetter = parity == TLineParity::None  ? 'N'
                            : parity == TLineParity::Odd ? 'O'
                                                         : 'E';
  return QStringLiteral("%1 baud %2%3%4")
      .arg(baud)
      .arg(dataBits)
      .arg(QLatin1Char(parityLetter))
      .arg(stopBits);
}

bool Misreads(const TLineFormat& sender, const TLineFormat& receiver) {
  return sender.baud != receiver.baud || sender.dataBits != receiver.dataBits ||
         sender.parity != receiver.parity;
}

std::optional<TLineFormat> ModuleLineFormat(int serialRateIndex, int parityIndex) {
  const auto baud = SerialRateBaud(serialRateIndex);
  const auto parity = SerialParity(parityIndex);
  if (!baud || !parity) return std::nullopt;
  return TLineFormat{*baud, 8, *parity, 1};
}

std::optional<TLineFormat> HostLineFormat(const termios& settings) {
  static constexpr struct {
    speed_t speed;
    int baud;
  } Speeds[] = {{B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},
                {B150, 150},       {B200, 200},       {B300, 300},       {B600, 600},
                {B1200, 1200},     {B1800, 1800},     {B2400, 2400},     {B4800, 4800},
                {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
                {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
  const speed_t speed = ::cfgetospeed(&settings);
  TLineFormat format;
  // Clears the default of 9600, so that a speed missing from the table is not taken for 9600 baud.
  format.baud = 0;
  for (const auto& entry : Speeds)
    if (entry.speed == speed) format.baud = entry.baud;
  if (format.baud == 0) return std::nullopt;
  switch (settings.c_cflag & CSIZE) {
    case CS5:
      format.dataBits = 5;
      break;
    case CS6:
      format.dataBits = 6;
      break;
    case CS7:
      format.dataBits = 7;
      break;
    default:
      format.dataBits = 8;
      break;
  }
  if (settings.c_cflag & PARENB)
    format.parity = (settings.c_cflag & PARODD) ? TLineParity::Odd : TLineParity::Even;
  format.stopBits = (settings.c_cflag & CSTOPB) ? 2 : 1;
  return format;
}

std::vector<TUartByte> Reframe(const std::uint8_t* bytes, std::size_t n, const TLineFormat& sender,
                               const TLineFormat& receiver) {
  std::vector<TUartByte> received;
  if (n == 0 || sender.baud <= 0 || receiver.baud <= 0) return received;
  const std::vector<bool> levels = LineLevels(bytes, n, sender);
  // Time in units of 1 / (2 * sender baud * receiver baud) s: a sender bit is 2 * receiver baud
  // units long, a receiver bit 2 * sender baud, and the middle of a receiver bit falls on a
  // whole unit. Integers throughout, so equal rates sample exactly mid-bit.
  const std::int64_t senderBit = 2 * std::int64_t(receiver.baud);
  // From 9600 to 19200 baud a sender bit is 38400 units and a receiver bit 19200, so each sent bit
  // is sampled twice.
  const std::int64_t receiverBit = 2 * std::int64_t(sender.baud);
  const std::int64_t halfReceiverBit = sender.baud;
  const std::int64_t end = std::int64_t(levels.size()) * senderBit;
  // The idle level before time 0 is what makes the first start bit a falling edge.
  const auto level = [&](std::int64_t t) {
    return t < 0 || t >= end ? true : bool(levels[std::size_t(t / senderBit)]);
  };
  const double nsPerUnit = double(NsPerSecond) / (2.0 * sender.baud * receiver.baud);

  std::int64_t after = -1;  // a start bit is looked for strictly after this moment
  for (;;) {
    // The next falling edge lies on a sender bit boundary.
    std::int64_t bit = after < 0 ? 0 : after / senderBit + 1;
    // A line that is still low is no edge, so after a framing error the receiver waits for it to
    // go high and fall again.
    while (bit < std::int64_t(levels.size()) &&
           !(!levels[std::size_t(bit)] && level(bit * senderBit - 1)))
      ++bit;
    if (bit >= std::int64_t(levels.size())) break;
    const std::int64_t start = bit * senderBit;
    const auto sample = [&](int k) { return level(start + k * receiverBit + halfReceiverBit); };
    // Happens with a faster sender: from 19200 to 9600 baud this sample already falls on the first
    // data bit, and a 1 there looks like idle line.
    if (sample(0)) {  // a glitch, not a start bit
      after = start;
      continue;
    }
    std::uint32_t value = 0;
    for (int i = 0; i < receiver.dataBits; ++i)
      value |= std::uint32_t(sample(1 + i)) << i;
    int next = 1 + receiver.dataBits;
    bool error = false;
    if (receiver.parity != TLineParity::None)
      error = sample(next++) != ParityBit(value, receiver.dataBits, receiver.parity);
    const std::int64_t stopMiddle = start + next * receiverBit + halfReceiverBit;
    error = error || !level(stopMiddle);
    received.push_back(
        {std::uint8_t(error ? 0 : value), std::llround(double(stopMiddle) * nsPerUnit)});
    // Resuming mid-stop-bit, not at its end, still catches a start bit that a slightly faster
    // sender begins early.
    after = stopMiddle;
  }
  return received;
}

}  // namespace kvr::vm
