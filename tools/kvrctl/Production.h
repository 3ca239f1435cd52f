// The production line: ports left open, modules plugged in one after the other on each, every
// module written once and verified, with a record per module. Each port runs on a worker thread
// of its own with its own link and session, so a slow, failing or vanished port never holds up
// another.
#pragma once

#include "CommandLine.h"
#include "Console.h"
#include "PortMatch.h"
#include "PortProduction.h"

#include "serial/Link.h"
#include "serial/Wait.h"

#include <QString>

#include <functional>
#include <memory>

namespace kvr::cli {

using TPortRigFactory = std::function<std::unique_ptr<IPortRig>(const QString& port)>;

// The rig of a real port: TSerialLink, sleeping waits, the steady clock.
std::unique_ptr<IPortRig> RealPortRig(const QString& port);

// Runs `program` on the request's ports (or, with --all, on every port that comes) until the
// count is reached or a stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) comes. Returns the exit
// status.
int RunProduction(const TRequest& request, TConsole& console,
                  const TPortRigFactory& rigs = RealPortRig);

}  // namespace kvr::cli
