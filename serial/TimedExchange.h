// Collecting what came back after a command: the last step of every exchange with a module, the
// presence poll, Read and Write alike (the module session sends and waits before it).
#pragma once

#include "serial/Link.h"

#include <cstdint>

namespace kvr {

struct TCollected {
  enum class Outcome {
    Stored,      // `count` bytes stored, a zero after them
    Flooded,     // more than the buffer takes was waiting; all of it was discarded, none stored
    NoPort,      // no port was open
    SendFailed,  // the command could not be written; the link's LastError says why
  };
  Outcome outcome = Outcome::NoPort;
  int count = 0;

  bool received() const { return outcome == Outcome::Stored && count > 0; }
};

// Stores the bytes waiting now (at most RxLimit) into `rx` with a zero after the last one.
// With more waiting, the receive side is purged and `rx` keeps what the caller cleared it to.
TCollected CollectReply(ISerialLink& link, std::uint8_t* rx);

}  // namespace kvr
