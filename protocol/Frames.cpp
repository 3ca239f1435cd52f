/*
 * Builds the command frames and interprets the module's reply, working on raw byte pointers. No
 * length is passed, so the caller must supply buffers big enough for the bytes each function
 * touches. Frame and reply carry the same block, three frequency bytes and then one byte per list,
 * at different offsets; decoding and echo comparison both rest on that.
 */
#include "protocol/Frames.h"

#include "protocol/Frequency.h"

#include <algorithm>

namespace kvr {

const TQueryFrame QueryFrame = [] {
  TQueryFrame frame{};
  std::copy(CommandPreamble.begin(), CommandPreamble.end(), frame.begin());
  frame[6] = QueryOpcode;
  return frame;
}();

// The frequency must fit in 24 bits, as higher bits are dropped: 868000 kHz is sent as 0D 3E A0.
// Nothing is range-checked here.
void BuildWriteFrame(const TModuleParams& params, std::uint8_t* tx) {
  std::copy(CommandPreamble.begin(), CommandPreamble.end(), tx);
  tx[6] = WriteOpcode;
  PutKiloHertz(params.kHz, tx + FrameParamOffset);
  for (int i = 0; i < ParamListCount; ++i)
    tx[FrameParamOffset + 3 + i] = IndexToWireByte(params.index[i]);
}

QString TPollReply::familyText() const {
  switch (kind) {
    case Kind::HB71xx:
      return QStringLiteral(" Model: HB71xx");
    case Kind::HB35xx:
      return QStringLiteral(" Model: HB35xx");
    default:
      return {};
  }
}

QString TPollReply::versionText() const {
  if (kind != Kind::HB71xx) return {};
  return QString::asprintf(" Ver:%0.1f", version);
}

TPollReply ClassifyPollReply(const std::uint8_t* reply) {
  TPollReply result;
  // Any other first byte, not just zero, also leaves the kind at NoAnswer.
  if (reply[0] != ReplyPrefix) return result;
  if (reply[1] == FamilyTagHB71) {
    result.kind = TPollReply::Kind::HB71xx;
    result.version = VersionOfByte(reply[2]);
  } else if (reply[1] == FamilyTagHB35) {
    result.kind = TPollReply::Kind::HB35xx;
  } else {
    result.kind = TPollReply::Kind::OtherDollar;
  }
  return result;
}

TDecodedReply DecodeReply(const std::uint8_t* reply) {
  TDecodedReply result;
  const std::uint8_t* p = reply + ReplyParamOffset;
  // This pass judges each field alone, the next stops at the first bad one. With only the air rate
  // out of range, five `inRange` flags are set but `accepted` is 1.
  if (FrequencyReadable(KiloHertzAt(p))) {
    result.inRange[0] = true;
    result.each.kHz = KiloHertzAt(p);
  }
  for (TParamList list : AllParamLists) {
    const int value = p[3 + static_cast<int>(list)];
    if (!ReplyIndexInRange(list, value)) continue;
    result.inRange[1 + static_cast<std::size_t>(list)] = true;
    result.each[list] = value;
  }
  // Stored before it is judged, so `params.kHz` may hold an unreadable frequency while `accepted`
  // is 0.
  result.params.kHz = KiloHertzAt(p);
  if (!FrequencyReadable(result.params.kHz)) return result;
  result.accepted = 1;
  for (TParamList list : AllParamLists) {
    const int value = p[3 + static_cast<int>(list)];
    if (!ReplyIndexInRange(list, value)) break;
    result.params[list] = value;
    ++result.accepted;
  }
  return result;
}

bool WriteEchoMatches(const std::uint8_t* tx, const std::uint8_t* reply) {
  // Reply bytes 3 to 9 are compared with frame bytes 7 to 13; stopping there leaves out the
  // wake-up byte.
  for (int k = ReplyParamOffset; k <= 9; ++k)
    if (reply[k] != tx[k + FrameParamOffset - ReplyParamOffset]) return false;
  return true;
}

// Empty exactly when WriteEchoMatches returns true, so the two must keep skipping the same field.
std::vector<TEchoDifference> EchoDifferences(const std::uint8_t* tx, const std::uint8_t* reply) {
  std::vector<TEchoDifference> differences;
  const std::uint32_t wrote = KiloHertzAt(tx + FrameParamOffset);
  const std::uint32_t has = KiloHertzAt(reply + ReplyParamOffset);
  if (wrote != has) differences.push_back({std::nullopt, wrote, has});
  for (TParamList list : AllParamLists) {
    if (list == TParamList::Wake) continue;  // not part of the confirmation
    const int offset = 3 + static_cast<int>(list);
    if (tx[FrameParamOffset + offset] != reply[ReplyParamOffset + offset])
      differences.push_back(
          {list, tx[FrameParamOffset + offset], reply[ReplyParamOffset + offset]});
  }
  return differences;
}

QString FormatHexTranscript(const std::uint8_t* bytes) {
  QString line;
  line.reserve(TranscriptBytes * 6 + 1);
  // Reads all 32 bytes however short the reply was.
  for (int i = 0; i < TranscriptBytes; ++i)
    line += QString::asprintf("0x%02x, ", bytes[i]);
  line += QLatin1Char('\n');
  return line;
}

}  // namespace kvr
