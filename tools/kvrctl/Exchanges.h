// How kvrctl opens a port through the module session and names what went wrong; the exchanges
// themselves are the session's, the same the window runs.
#pragma once

#include "CommandLine.h"
#include "control/ModuleSession.h"
#include "protocol/Frames.h"
#include "protocol/Reasons.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace kvr::cli {

// Opens the port as the window does: open, 9600 8N1, let the line settle, drop RTS and DTR. A
// line that cannot be set is closed again: the window polls on regardless, a script is better
// told. `done` follows with whether the port is open and, when not, what a Linux user can do
// about it; finding out who holds a busy port reads every process's descriptors, which runs as
// blocking work.
void OpenModulePort(TModuleSession& session, const QString& port, IBlockingWork& work,
                    std::function<void(bool opened, const QString& why)> done);

// Why an Open failed, in words a user can act on (OpenFailureDetail), with where to find the
// ports there are.
QString DescribeOpenFailure(const TSerialError& error, const QString& port);

// One field of a write's echo that differs from what was written, as kvrctl names it.
struct TMismatch {
  QString field;    // as in text output: "frequency", "air rate", ...
  QString jsonKey;  // as in JSON output: "frequencyKHz", "airRate", ...
  // kHz for the frequency, the index byte for a list.
  int wrote = 0;
  int moduleHas = 0;
  TEchoDifference difference;

  // "power: wrote 7, module has 5"; a frequency in MHz.
  QString text() const { return EchoDifferenceText(difference); }
};
std::vector<TMismatch> Mismatches(const std::vector<TEchoDifference>& differences);

// The values a read before writing found, as far as the reply was accepted. A short reply gives
// none: its missing bytes read as zero, values the module never sent.
TDecodedReply ValuesBefore(const TReadResult& read);

// Why the module that `reply` announces must not be written under --expect-family and
// --min-version; nothing when it may be.
std::optional<QString> RefusalByModule(const TRequest& request, const TPollReply& reply);
// Why it must not be written under --expect-freq-band, from the read before writing (`rx` the
// bytes it collected); nothing when it may be.
std::optional<QString> RefusalByFrequency(const TRequest& request, const TReadResult& read,
                                          const std::uint8_t* rx);

}  // namespace kvr::cli
