/*
 * Converts between parameter sets and frame or reply bytes; an echo is both conversions in a row.
 */
#include "protocol/ModuleSide.h"

namespace kvr {

TModuleParams WriteFrameParams(const std::uint8_t* frame) {
  TModuleParams params;
  params.kHz = KiloHertzAt(frame + FrameParamOffset);
  // The frequency takes the first three bytes, so list i sits at 3 + i. No range is checked: 0xFF
  // is kept as 255, not -1, and BuildReply sends it as 0xFF again.
  for (int i = 0; i < ParamListCount; ++i)
    params.index[std::size_t(i)] = frame[FrameParamOffset + 3 + i];
  return params;
}

TReply BuildReply(std::uint8_t familyTag, std::uint8_t versionByte, const TModuleParams& params) {
  TReply reply{};
  reply[0] = ReplyPrefix;
  reply[1] = familyTag;
  reply[2] = versionByte;
  PutKiloHertz(params.kHz, reply.data() + ReplyParamOffset);
  for (int i = 0; i < ParamListCount; ++i)
    reply[std::size_t(ReplyParamOffset + 3 + i)] = IndexToWireByte(params.index[std::size_t(i)]);
  return reply;
}

TReply BuildWriteEcho(std::uint8_t familyTag, std::uint8_t versionByte,
                      const std::uint8_t* writeFrame) {
  return BuildReply(familyTag, versionByte, WriteFrameParams(writeFrame));
}

}  // namespace kvr
