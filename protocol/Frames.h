// The two commands sent to a module and the reply it answers both with.
#pragma once

#include "protocol/ModuleParams.h"

#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kvr {

// Begins every command; the module ignores a frame that does not start with it.
inline constexpr std::array<std::uint8_t, 6> CommandPreamble{0xA5, 0x5A, 0x4B, 0x56, 0x52, 0x01};

inline constexpr std::uint8_t QueryOpcode = 0xF0;
inline constexpr std::uint8_t WriteOpcode = 0x90;
inline constexpr int QueryFrameSize = 7;
inline constexpr int WriteFrameSize = 15;

// The transmit buffer holds the write frame in its first 15 bytes; the rest stays zero.
inline constexpr int TxBufferSize = 128;
// One collection stores at most this many bytes, followed by a terminating zero.
inline constexpr int RxLimit = 256;
inline constexpr int RxBufferSize = RxLimit + 1;

using TTxBuffer = std::array<std::uint8_t, TxBufferSize>;
using TRxBuffer = std::array<std::uint8_t, RxBufferSize>;

inline constexpr std::uint8_t ReplyPrefix = '$';
inline constexpr std::uint8_t FamilyTagHB71 = 0x0A;
inline constexpr std::uint8_t FamilyTagHB35 = '$';
inline constexpr int ReplySize = 11;
// An HB71xx reports its firmware version in the low five bits of reply byte 2, as tenths above
// 1.0: 1.0 to 4.1 is all a reply can say.
inline constexpr int VersionTenthsMin = 10;
inline constexpr int VersionTenthsMax = 10 + 0x1F;

// Reply byte k carries what write-frame byte k + 4 carried.
inline constexpr int ReplyParamOffset = 3;
inline constexpr int FrameParamOffset = 7;

inline constexpr double VersionOfByte(std::uint8_t byte) {
  return ((byte & 0x1F) + VersionTenthsMin) * 0.1;
}

using TQueryFrame = std::array<std::uint8_t, QueryFrameSize>;
extern const TQueryFrame QueryFrame;

// The frequency travels as a 24-bit count of kHz, high byte first, in three bytes.
inline constexpr std::uint32_t KiloHertzAt(const std::uint8_t* bytes) {
  return (std::uint32_t(bytes[0]) << 16) | (std::uint32_t(bytes[1]) << 8) | bytes[2];
}
inline constexpr void PutKiloHertz(std::uint32_t kHz, std::uint8_t* bytes) {
  bytes[0] = static_cast<std::uint8_t>(kHz >> 16);
  bytes[1] = static_cast<std::uint8_t>(kHz >> 8);
  bytes[2] = static_cast<std::uint8_t>(kHz);
}

// Fills bytes 0 to 14 of `tx`: preamble, opcode, kHz high byte first, then the low byte of each
// index in frame order (air rate, power, serial rate, parity, wake-up).
void BuildWriteFrame(const TModuleParams& params, std::uint8_t* tx);

struct TPollReply {
  enum class Kind { NoAnswer, HB71xx, HB35xx, OtherDollar };
  Kind kind = Kind::NoAnswer;
  double version = 0;  // HB71xx only: 1.0 to 4.1

  QString familyText() const;   // " Model: HB71xx" or " Model: HB35xx"; empty for the others
  QString versionText() const;  // " Ver:1.5"; empty but for HB71xx, the one that reports it
};

// Looks at bytes 0 to 2 only; bytes that did not arrive must read as zero.
TPollReply ClassifyPollReply(const std::uint8_t* reply);

// The parameters a reply carries, judged field by field in the order the window applies them:
// frequency, air rate, power, serial rate, parity, wake-up. Decoding stops at the first field
// out of range; `accepted` counts the fields before it, and the caller applies exactly those.
struct TDecodedReply {
  static constexpr int FieldCount = 1 + ParamListCount;
  TModuleParams params;
  int accepted = 0;
  // Each field judged on its own, as a write keeps a module's values: a field out of range does
  // not hide the ones after it, as it does for `accepted`. `each` holds the fields in range.
  std::array<bool, FieldCount> inRange{};
  TModuleParams each;

  bool ok() const { return accepted == FieldCount; }
  bool hasFrequency() const { return accepted >= 1; }
  // Whether list `list` was accepted (its field follows the frequency).
  bool hasList(TParamList list) const { return accepted >= 2 + static_cast<int>(list); }
};

// Judges reply bytes 3 to 10 only; prefix, family tag and version are not examined.
TDecodedReply DecodeReply(const std::uint8_t* reply);

// The module confirms a write by echoing its parameters: frequency, air rate, power, serial rate
// and parity must come back as sent. The wake-up byte (frame byte 14, reply byte 10) is left out
// of the comparison.
bool WriteEchoMatches(const std::uint8_t* tx, const std::uint8_t* reply);

// One parameter of a write's echo that differs from what was written.
struct TEchoDifference {
  std::optional<TParamList> list;  // none for the frequency
  std::uint32_t wrote = 0;         // kHz for the frequency, the index byte for a list
  std::uint32_t moduleHas = 0;
};
// Each of the parameters WriteEchoMatches compares that differs between the frame and the reply.
std::vector<TEchoDifference> EchoDifferences(const std::uint8_t* tx, const std::uint8_t* reply);

// 32 entries "0x%02x, " on one line, then a line break.
inline constexpr int TranscriptBytes = 32;
QString FormatHexTranscript(const std::uint8_t* bytes);

}  // namespace kvr
