// kvrtool: configures a radio data-modem module on a serial port.
#include "app/AppShell.h"
#include "app/CommandLine.h"
#include "app/Startup.h"
#include "serial/RuntimeDirectory.h"

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  // A record of writes or KVR.ini that reaches the file-size limit then fails with EFBIG, which
  // the window reports and cuts back, rather than the signal ending it with half a record.
  std::signal(SIGXFSZ, SIG_IGN);
  const QString runtimeProblem = kvr::PrepareRuntimeDirectory();
  QStringList arguments;
  for (int i = 0; i < argc; ++i)
    arguments << QString::fromLocal8Bit(argv[i]);
  if (const auto status =
          kvr::HandleCommandLine(arguments, QProcessEnvironment::systemEnvironment()))
    return *status;
  if (!runtimeProblem.isEmpty()) std::fprintf(stderr, "kvrtool: %s\n", qPrintable(runtimeProblem));

  kvr::TKvrApplication app(argc, argv);
  return kvr::RunKvrTool(app);
}
