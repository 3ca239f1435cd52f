// kvrctl: configures modules from a shell, for scripts and production lines.

#include "Kvrctl.h"
#include "StopSignals.h"
#include "protocol/EscapedText.h"
#include "serial/RuntimeDirectory.h"

#include <QCoreApplication>

#include <csignal>

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask: a stop signal is taken
  // between exchanges, never in the middle of one.
  kvr::cli::TStopSignals::Block();
  // A record that reaches the file-size limit (ulimit -f, LimitFSIZE) then fails with EFBIG and
  // is cut back like one on a full disk, rather than the signal ending kvrctl mid-record.
  std::signal(SIGXFSZ, SIG_IGN);
  const QString runtimeProblem = kvr::PrepareRuntimeDirectory();
  // Qt's own poll loop, not GLib's: kvrctl shares its loop with no GLib source, and on a station
  // of hundreds of ports, where the loop wakes about a thousand times a second, GLib's bookkeeping
  // at each turn was a tenth of kvrctl's time.
  if (!qEnvironmentVariableIsSet("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
  QCoreApplication app(argc, argv);
  kvr::cli::TConsole console;
  if (!runtimeProblem.isEmpty()) console.Error(runtimeProblem);
  // A file name is bytes and need not be UTF-8: each argument keeps its bytes, so that a file
  // named on the command line is the file opened.
  QStringList arguments;
  for (int i = 0; i < argc; ++i)
    arguments << kvr::NameText(QByteArray(argv[i]));
  return kvr::cli::RunKvrctl(arguments, console);
}
