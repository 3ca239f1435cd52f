// kvrtool's command line, dealt with before the application object exists: --help and
// --version need no display, and a machine without one is told so in a line rather than by
// the toolkit's crash.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace kvr {

// The exit status of kvrtool when it ends before its window: 0 as designed when another copy
// runs, and for --help and --version.
enum TKvrtoolExit : int { KvrtoolOk = 0, KvrtoolNoDisplay = 1, KvrtoolUsage = 2 };

QString KvrtoolHelpText();

// The line to print when no window can be shown with these arguments and this environment, or
// empty when one can. A platform named by -platform or QT_QPA_PLATFORM ("offscreen",
// "minimal", a list such as "wayland;xcb") is taken at its word, except that xcb needs DISPLAY
// and wayland needs WAYLAND_DISPLAY; with none named, one of the two must be set.
QString MissingDisplay(const QStringList& arguments, const QProcessEnvironment& environment);

// Answers --help and --version, refuses unknown options and arguments, and checks for a
// display, printing what it has to say. Returns the exit status when kvrtool should end here;
// nothing when the window should start. `arguments` includes the program name first.
std::optional<int> HandleCommandLine(const QStringList& arguments,
                                     const QProcessEnvironment& environment);

}  // namespace kvr
