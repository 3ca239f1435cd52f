// A module's reply, whatever bytes arrive: classification and decoding never read past the
// buffer and agree with a table of what each byte may hold.
#include "protocol/Frames.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Bytes that did not arrive read as zero, as in the receive buffer.
  kvr::TRxBuffer rx{};
  std::memcpy(rx.data(), data, std::min(size, std::size_t(kvr::RxLimit)));

  const kvr::TPollReply poll = kvr::ClassifyPollReply(rx.data());
  using Kind = kvr::TPollReply::Kind;
  const Kind expected = rx[0] != '$'    ? Kind::NoAnswer
                        : rx[1] == 0x0A ? Kind::HB71xx
                        : rx[1] == '$'  ? Kind::HB35xx
                                        : Kind::OtherDollar;
  Require(poll.kind == expected);
  if (poll.kind == Kind::HB71xx) {
    const int tenths = (rx[2] & 0x1F) + 10;
    Require(poll.versionText() ==
            QStringLiteral(" Ver:%1.%2")
                .arg(QString::number(tenths / 10), QString::number(tenths % 10)));
  } else {
    Require(poll.versionText().isEmpty());
  }
  Require(poll.familyText().isEmpty() == (expected != Kind::HB71xx && expected != Kind::HB35xx));

  // Fields in order, each with the highest value a module may send; the first one out of range
  // ends the decoding.
  const kvr::TDecodedReply decoded = kvr::DecodeReply(rx.data());
  const std::uint32_t kHz = std::uint32_t(rx[3]) << 16 | std::uint32_t(rx[4]) << 8 | rx[5];
  const int highest[] = {9, 7, 7, 2, 12};  // air rate, power, serial rate, parity, wake-up
  int accepted = 0;
  if (kHz >= 135000 && kHz <= 950000) {
    accepted = 1;
    while (accepted < 6 && rx[5 + accepted] <= highest[accepted - 1])
      ++accepted;
  }
  Require(decoded.accepted == accepted);
  if (accepted >= 1) Require(decoded.params.kHz == kHz);
  for (int i = 0; i + 1 < accepted; ++i)
    Require(decoded.params.index[i] == rx[6 + i]);

  // A module that echoes a frame built from what it reported matches it.
  if (decoded.ok()) {
    kvr::TTxBuffer tx{};
    kvr::BuildWriteFrame(decoded.params, tx.data());
    Require(kvr::WriteEchoMatches(tx.data(), rx.data()));
  }
  return 0;
}
