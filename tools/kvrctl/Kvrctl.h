// kvrctl as a whole: the command line in, the exit status out. The executable's main only makes
// the application object and calls this.
#pragma once

#include "Console.h"

#include <QStringList>

namespace kvr::cli {

// `arguments` includes the program name first. Needs a QCoreApplication for its waits.
int RunKvrctl(const QStringList& arguments, TConsole& console);

}  // namespace kvr::cli
