#pragma once

#include "app/Unit1.h"

#include <QApplication>

namespace kvr {

// Everything after the application object exists: the single-instance guard, the two windows
// and the event loop. Returns the exit code: 0 also when another copy runs and when the main
// window could not be built (after its error was shown).
int RunKvrTool(QApplication& app, TForm1Options options = {});

}  // namespace kvr
