// kvrctl as a whole: the command line in, the exit status out. The executable's main only makes
// the application object and calls this.
#pragma once

#include "Console.h"
#include "Production.h"
#include "Station.h"

#include <QStringList>

namespace kvr::cli {

// `arguments` includes the program name first. Needs a QCoreApplication for its event loop. With
// `station`, every port is the station's (a test's scripted lines on a virtual clock); without,
// ports are the system's, on this thread's event loop.
int RunKvrctl(const QStringList& arguments, TConsole& console, IStation* station = nullptr);

}  // namespace kvr::cli
