// The module's side of the exchange: what a module makes of the frames it hears and the bytes it
// answers them with. The virtual module and the tests' scripted modules build their answers here,
// so that every byte they send is one that Frames.h decodes.
#pragma once

#include "protocol/Frames.h"

#include <array>
#include <cstdint>

namespace kvr {

using TReply = std::array<std::uint8_t, ReplySize>;

// The families a module reports, by the number in their name.
inline constexpr int FamilyHB71 = 71;
inline constexpr int FamilyHB35 = 35;
// The second reply byte of `family`, 71 or 35.
constexpr std::uint8_t FamilyTag(int family) {
  return family == FamilyHB35 ? FamilyTagHB35 : FamilyTagHB71;
}

// The reply byte that reports version `tenths` (10 to 41) / 10.
constexpr std::uint8_t VersionByte(int tenths) {
  return static_cast<std::uint8_t>(tenths - VersionTenthsMin);
}

// How many bytes a command with `opcode` takes, preamble included; 0 for an opcode no module
// knows.
constexpr int CommandFrameSize(std::uint8_t opcode) {
  return opcode == QueryOpcode ? QueryFrameSize : opcode == WriteOpcode ? WriteFrameSize : 0;
}

// The parameters a whole write frame carries, each list index as the byte that travelled (0 to
// 255), which is what a module stores.
TModuleParams WriteFrameParams(const std::uint8_t* frame);

// A module's answer to a query, and to a write once it has stored it: the prefix, its family tag,
// its version byte, then the parameters it holds in write-frame order.
TReply BuildReply(std::uint8_t familyTag, std::uint8_t versionByte, const TModuleParams& params);

// What a module that stored `writeFrame` as sent echoes.
TReply BuildWriteEcho(std::uint8_t familyTag, std::uint8_t versionByte,
                      const std::uint8_t* writeFrame);

}  // namespace kvr
