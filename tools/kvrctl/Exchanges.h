// The exchanges kvrctl has with a module, step for step and wait for wait those of the window,
// so a module that works with one works with the other.
#pragma once

#include "protocol/Frames.h"
#include "serial/SerialLink.h"
#include "serial/TimedExchange.h"

#include <QString>

#include <vector>

namespace kvr::cli {

// Opens the port as the window does: open, 9600 8N1, let the line settle, drop RTS and DTR.
// On failure `why` tells a Linux user what to do about it.
bool OpenModulePort(TSerialLink& link, const QString& port, QString& why);

// Why an Open failed, in words a user can act on (OpenFailureDetail), with where to find the
// ports there are.
QString DescribeOpenFailure(const TSerialError& error, const QString& port);

// One presence poll: the query, the poll's wait, and what came back.
struct TPollResult {
  TCollected collected;
  TRxBuffer rx{};
  TPollReply reply;
};
TPollResult Poll(TSerialLink& link);

// The window's Read. `decoded` is judged only when something arrived.
struct TReadResult {
  TCollected collected;
  TRxBuffer rx{};
  TPollReply reply;  // the family and version the reply carries
  TDecodedReply decoded;

  bool received() const {
    return collected.outcome == TCollected::Outcome::Stored && collected.count > 0;
  }
};
TReadResult ReadParams(TSerialLink& link);

// The window's Write of `params`, already within the window's limits.
struct TWriteResult {
  TCollected collected;
  TTxBuffer tx{};
  TRxBuffer rx{};
  TPollReply reply;
  bool confirmed = false;

  bool received() const {
    return collected.outcome == TCollected::Outcome::Stored && collected.count > 0;
  }
};
TWriteResult WriteParams(TSerialLink& link, const TModuleParams& params);

// One field of the echo that differs from what was written: "power: wrote 7, module has 5".
struct TMismatch {
  QString field;    // as in text output: "frequency", "air rate", ...
  QString jsonKey;  // as in JSON output: "frequencyKHz", "airRate", ...
  // kHz for the frequency, the index byte for a list.
  int wrote = 0;
  int moduleHas = 0;

  // "power: wrote 7, module has 5"; a frequency in MHz.
  QString text() const;
};
// The fields WriteEchoMatches compares, each one that differs; the wake-up time is not among
// them, because the module's echo of it is not a confirmation the window relies on.
std::vector<TMismatch> EchoMismatches(const std::uint8_t* tx, const std::uint8_t* reply);

}  // namespace kvr::cli
