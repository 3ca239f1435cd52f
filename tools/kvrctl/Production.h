// The production line: ports left open, modules plugged in one after the other on each, every
// module written once and verified, with a record per module. Each port runs on a worker thread
// of its own with its own link and session, so a slow, failing or vanished port never holds up
// another.
#pragma once

#include "CommandLine.h"
#include "Console.h"

#include "serial/Link.h"
#include "serial/Wait.h"

#include <QString>

#include <functional>
#include <memory>

namespace kvr::cli {

// What one port's worker runs on: a real serial link and a wait that sleeps, or a test's
// scripted line and virtual clock.
class IPortRig {
 public:
  virtual ~IPortRig() = default;
  virtual ISerialLink& Link() = 0;
  virtual IWait& Wait() = 0;
  // A monotonic clock in milliseconds, the one the waits pass.
  virtual qint64 NowMs() = 0;
};
using TPortRigFactory = std::function<std::unique_ptr<IPortRig>(const QString& port)>;

// The rig of a real port: TSerialLink, sleeping waits, the steady clock.
std::unique_ptr<IPortRig> RealPortRig(const QString& port);

// Runs `program` on the request's ports (or, with --all, on every port that comes) until the
// count is reached or a stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) comes. Returns the exit
// status.
int RunProduction(const TRequest& request, TConsole& console,
                  const TPortRigFactory& rigs = RealPortRig);

// Whether a port takes part in `program --all --match GLOB`: the glob against the name, the
// device path and each /dev/serial/by-id link to the same device.
bool PortMatches(const QString& glob, const QString& port);

}  // namespace kvr::cli
