// `kvrctl linktest` on the system's ports: opens both at the modules' serial rate and parity,
// runs the link test from a poll loop of its own on the monotonic clock, keeps its records and
// shows its report.
#pragma once

#include "CommandLine.h"
#include "Console.h"

namespace kvr::cli {

// The exit status: 0 pass, 7 below threshold, 3 nothing arrived, 5 a port could not be used,
// 2 a record file that cannot be used, 1 a record that could not be written.
int RunLinkTest(const TRequest& request, TConsole& console);

}  // namespace kvr::cli
