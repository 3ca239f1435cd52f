// `kvrctl linktest` on the system's ports: opens both at the modules' serial rate and parity,
// runs the link test on the station's loop (a timer for the packets, the two descriptors watched),
// keeps its records through the station's pool and shows its report.
#pragma once

#include "CommandLine.h"
#include "Console.h"
#include "Station.h"

namespace kvr::cli {

// The exit status: 0 pass, 7 below threshold, 3 nothing arrived, 5 a port could not be used,
// 2 a record file that cannot be used, 1 a record that could not be written.
int RunLinkTest(const TRequest& request, TConsole& console, IStation& station);

}  // namespace kvr::cli
