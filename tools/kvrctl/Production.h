// The production line: ports left open, modules plugged in one after the other on each, every
// module written once and verified, with a record per module. Every port has its own link and
// session, and all of them run side by side on the station's one loop, so a slow, failing or
// vanished port never holds up another.
#pragma once

#include "CommandLine.h"
#include "Console.h"
#include "PortMatch.h"
#include "Station.h"

namespace kvr::cli {

// Runs `program` on the request's ports (or, with --all, on every port that comes) until the
// count is reached or a stop signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) comes. Returns the exit
// status.
int RunProduction(const TRequest& request, TConsole& console, IStation& station);

}  // namespace kvr::cli
