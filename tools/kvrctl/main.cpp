// kvrctl: configures modules from a shell, for scripts and production lines.

#include "Kvrctl.h"
#include "StopSignals.h"
#include "serial/RuntimeDirectory.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask: a stop signal is taken
  // between exchanges, never in the middle of one.
  kvr::cli::TStopSignals::Block();
  const QString runtimeProblem = kvr::PrepareRuntimeDirectory();
  QCoreApplication app(argc, argv);
  kvr::cli::TConsole console;
  if (!runtimeProblem.isEmpty()) console.Error(runtimeProblem);
  return kvr::cli::RunKvrctl(app.arguments(), console);
}
