// kvrctl: configures modules from a shell, for scripts and production lines.

#include "Kvrctl.h"

#include <QCoreApplication>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  kvr::cli::TConsole console;
  return kvr::cli::RunKvrctl(app.arguments(), console);
}
