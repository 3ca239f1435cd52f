/*
 * Decides from the arguments and environment alone whether the window may start. The arguments are
 * parsed first, so help, version and usage errors are answered even without a display; only then
 * is the display checked, by working out which platform the toolkit would be told to use. An exit
 * status means the caller should end, and an empty result means it should go on.
 */
#include "app/CommandLine.h"

#include "KvrVersion.h"

#include <QCommandLineParser>

#include <cstdio>

namespace kvr {
namespace {

// The toolkit's own options, which QApplication takes out of the arguments itself; they are
// known here so that they are not refused before it has seen them.
const char* const QtOptionsWithValue[] = {
    "platform",   "platformtheme",   "platformpluginpath", "plugin",      "display", "style",
    "stylesheet", "qwindowgeometry", "qwindowtitle",       "qwindowicon", "session"};
const char* const QtFlags[] = {"reverse"};

// A variable that is set but empty counts as not set.
bool IsSet(const QProcessEnvironment& environment, const char* name) {
  return !environment.value(QLatin1String(name)).isEmpty();
}

// The value of a toolkit option, given as "-name value", "--name value" or "-name=value".
QString QtOptionValue(const QStringList& arguments, const QString& name) {
  // Starts at 1 to pass over the program name; the first match wins.
  for (int i = 1; i < arguments.size(); ++i) {
    QString argument = arguments[i];
    if (!argument.startsWith(QLatin1Char('-'))) continue;
    argument.remove(0, argument.startsWith(QLatin1String("--")) ? 2 : 1);
    if (argument == name && i + 1 < arguments.size()) return arguments[i + 1];
    // The '=' is part of the comparison, so "platformtheme=x" is not taken for "platform";
    // "-platform=xcb" gives "xcb".
    if (argument.startsWith(name + QLatin1Char('='))) return argument.mid(name.size() + 1);
  }
  return {};
}

}  // namespace

QString KvrtoolHelpText() {
  return QStringLiteral(
      "Usage: kvrtool [options]\n"
      "KVR Tool For Data Radio Modem: writes and reads the parameters of a radio data-modem\n"
      "module on a serial port, in a window.\n"
      "\n"
      "Options:\n"
      "  -h, --help          Shows this help.\n"
      "  -v, --version       Shows the version.\n"
      "  -platform NAME      The toolkit's platform: xcb, wayland, offscreen, ... (the\n"
      "                      toolkit's other options, such as -display and -style, work too).\n"
      "\n"
      "The window needs a display. On a machine without one, run it under Xvfb:\n"
      "  xvfb-run kvrtool\n"
      "\n"
      "Only one copy runs per user: a second start while the first runs brings the first\n"
      "one's window to the front, where the desktop allows it, and ends.\n"
      "The settings are kept in KVR.ini; kvrtool(1) says where. kvrctl is the same for the\n"
      "command line, kvrsim a virtual module to try them on.\n"
      "\n"
      "SIGTERM, SIGINT and SIGHUP close the window as a click on its close box does: the\n"
      "settings are written to KVR.ini.\n"
      "\n"
      "Exit status: 0 when the window closes, and when another copy runs already; 1 without a\n"
      "display; 2 for a bad option.\n");
}

QString MissingDisplay(const QStringList& arguments, const QProcessEnvironment& environment) {
  // A display named by -display serves X11 as well as the variable does.
  const bool x11 = IsSet(environment, "DISPLAY") ||
                   !QtOptionValue(arguments, QStringLiteral("display")).isEmpty();
  const bool wayland = IsSet(environment, "WAYLAND_DISPLAY");
  QString platforms = QtOptionValue(arguments, QStringLiteral("platform"));
  // The environment's platform counts only when the command line names none.
  if (platforms.isEmpty()) platforms = environment.value(QStringLiteral("QT_QPA_PLATFORM"));

  // True at this point only when no platform is named; otherwise the loop has to find an entry
  // that can start. With "wayland;xcb" and only DISPLAY set, the first entry leaves it false and
  // the second makes it true.
  bool usable = platforms.trimmed().isEmpty() && (x11 || wayland);
  // The toolkit tries each platform of a list in turn: one that can start is enough.
  for (const QString& entry : platforms.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
    // An entry may carry options after a colon, as in "offscreen:option"; only the part before it
    // is the name.
    const QString name = entry.section(QLatin1Char(':'), 0, 0).trimmed();
    if (name.isEmpty()) continue;
    if (name == QLatin1String("xcb"))
      usable = usable || x11;
    else if (name.startsWith(QLatin1String("wayland")))
      usable = usable || wayland;
    else
      usable = true;
  }
  if (usable) return {};
  // The program as it was typed, so the advice can be pasted as it stands.
  const QString program = arguments.value(0, QStringLiteral("kvrtool"));
  return QStringLiteral(
             "kvrtool: no display to show the window on (DISPLAY and WAYLAND_DISPLAY are not "
             "set); without one, run it as: xvfb-run %1")
      .arg(program);
}

std::optional<int> HandleCommandLine(const QStringList& arguments,
                                     const QProcessEnvironment& environment) {
  QCommandLineParser parser;
  // "-platform offscreen", as the toolkit's options are written, is one option, not eight.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
  const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QString());
  parser.addOptions({help, version});
  // Declared as taking a value, so that the "offscreen" of "-platform offscreen" is consumed with
  // its option and not refused below as a stray argument.
  for (const char* name : QtOptionsWithValue)
    parser.addOption(QCommandLineOption(QLatin1String(name), QString(), QStringLiteral("VALUE")));
  for (const char* name : QtFlags)
    parser.addOption(QCommandLineOption(QLatin1String(name)));

  // parse() reports a failure instead of ending the process, which leaves the exit status to this
  // function. Help and version are answered only when the whole line parsed: "--help --bogus" is a
  // usage error, while "--help extra" still prints the help, as stray arguments are looked at
  // later.
  const bool parsed = parser.parse(arguments);
  if (parsed && parser.isSet(help)) {
    std::fputs(qPrintable(KvrtoolHelpText()), stdout);
    return KvrtoolOk;
  }
  if (parsed && parser.isSet(version)) {
    std::printf("kvrtool %s\n", ProgramVersion);
    return KvrtoolOk;
  }
  QString problem = parsed ? QString() : parser.errorText();
  if (parsed && !parser.positionalArguments().isEmpty())
    problem = QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments()[0]);
  if (!problem.isEmpty()) {
    std::fprintf(stderr, "kvrtool: %s\nTry 'kvrtool --help' for more information.\n",
                 qPrintable(problem));
    return KvrtoolUsage;
  }

  const QString noDisplay = MissingDisplay(arguments, environment);
  if (!noDisplay.isEmpty()) {
    std::fprintf(stderr, "%s\n", qPrintable(noDisplay));
    return KvrtoolNoDisplay;
  }
  return std::nullopt;
}

}  // namespace kvr
