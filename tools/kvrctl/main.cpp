// kvrctl: configures modules from a shell, for scripts and production lines.

#include "Kvrctl.h"
#include "serial/RuntimeDirectory.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
  const QString runtimeProblem = kvr::PrepareRuntimeDirectory();
  QCoreApplication app(argc, argv);
  kvr::cli::TConsole console;
  if (!runtimeProblem.isEmpty()) console.Error(runtimeProblem);
  return kvr::cli::RunKvrctl(app.arguments(), console);
}
