// kvrctl as a whole: the command line in, the exit status out. The executable's main only makes
// the application object and calls this.
#pragma once

#include "Console.h"
#include "Production.h"

#include <QStringList>

namespace kvr::cli {

// `arguments` includes the program name first. Needs a QCoreApplication for its waits. With
// `rigs`, every port is the rig's (a test's scripted line and virtual clock) and is taken as
// named; without, ports are the system's, reached through TSerialLink.
int RunKvrctl(const QStringList& arguments, TConsole& console,
              const TPortRigFactory* rigs = nullptr);

}  // namespace kvr::cli
