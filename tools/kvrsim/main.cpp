// kvrsim: runs a virtual module on a pseudo-terminal until it is told to stop, so the utility
// can be tried, demonstrated and tested without hardware.

#include "IdentityText.h"
#include "KvrVersion.h"
#include "OptionTable.h"
#include "ParamOptions.h"
#include "ValueText.h"
#include "protocol/EscapedText.h"
#include "protocol/Frames.h"
#include "protocol/Frequency.h"
#include "serial/RuntimeDirectory.h"
#include "tools/virtualmodule/VirtualModule.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLocale>

#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

const char* const Notes = R"(
On start, one line goes to standard output, "NAME -> /dev/pts/N", once the port is ready; the
utility lists it under NAME. The module runs until SIGINT (Ctrl+C), SIGTERM or SIGHUP, then
removes its port. A second module with the same name is refused while the first runs; a link
left by a killed one is replaced.

  kvrsim mode NAME data|config
switches the running module NAME, as its mode switch would, and says so once it has.

The air, a test aid and not a propagation model: every module of the user shares it. A module
in data mode hears every other module in data mode on the same frequency and air rate, and no
other, with no collisions. It gathers the host's bytes into packets of up to 64 bytes, ended
early by a pause of 3 byte times; each takes its bits at the air rate (the entry's first
figure, in kbit/s), one after the other, and a buffer of 512 bytes loses what a host sends
beyond that. The receiver hands each packet to its host at its own serial rate and parity. A
host whose line runs at another rate than the module's gets what a UART would make of it (the
bytes read at the wrong rate, a byte with a framing error as 0x00), and the log says so; a
pseudo-terminal keeps no parity, so the host is taken to use the module's. --log shows every
packet sent, heard, lost or not heard and why.

Exit status: 0 after a signal (mode: the module switched), 1 when the module cannot start (mode:
no such module, or it did not answer), 2 for a bad option.
)";

using kvr::cli::KvrsimTable;
using kvr::cli::ListFields;
using kvr::cli::TListField;

// How long `kvrsim mode` waits for the module to say it switched: its thread answers at once
// unless it is sending an answer of a few milliseconds, so only a stuck module takes this long.
constexpr int ModeAnswerMs = 2000;

// Case and surrounding blanks do not count, so " Data " is data; any other word gives nothing and
// the caller words the error.
std::optional<kvr::vm::TModuleMode> ParseMode(const QString& text) {
  const QString word = text.trimmed().toLower();
  if (word == QLatin1String("data")) return kvr::vm::TModuleMode::Data;
  if (word == QLatin1String("config")) return kvr::vm::TModuleMode::Config;
  return std::nullopt;
}

// Both bounds are inclusive, and a number too large for an int clears ok just as text that is no
// number does. With a minimum of 1 a "0" is refused, with a minimum of 0 it passes.
std::optional<int> ParseInt(const QString& text, int min, int max) {
  bool ok = false;
  const int value = text.toInt(&ok);
  if (!ok || value < min || value > max) return std::nullopt;
  return value;
}

QString HelpText() {
  return QStringLiteral(
             "Usage: kvrsim [options]\nPlays a radio data-modem module on a "
             "pseudo-terminal.\n\n") +
         kvr::cli::OptionsHelp(KvrsimTable()) + QLatin1String(Notes);
}

// Reads the command line into `options`. Returns an exit status when the program should end
// at once (help shown, or a bad option reported), nothing when the module should run.
std::optional<int> ParseArguments(const QStringList& arguments,
                                  kvr::VirtualModule::Options& options, bool& log) {
  QCommandLineParser parser;
  // The parser is filled from the table that HelpText prints, so an option added there is both
  // accepted and described. A row with an empty value name becomes a flag that takes no value.
  for (const kvr::cli::TOptionRow& row : KvrsimTable().options) {
    QStringList names{row.name};
    if (!row.shortName.isNull()) names.prepend(QString(row.shortName));
    parser.addOption(QCommandLineOption(names, row.help, row.valueName));
  }
  // The names asked for below must be in the table: for an unknown one Qt only prints a warning
  // and reports it as not set.
  const auto isSet = [&](const char* name) { return parser.isSet(QLatin1String(name)); };
  const auto value = [&](const char* name) { return parser.value(QLatin1String(name)); };

  // Prints the message and hands back the exit status, so that a refusal is a single return
  // statement.
  const auto usage = [](const QString& message) {
    std::fprintf(stderr, "kvrsim: %s\nTry 'kvrsim --help' for more information.\n",
                 qPrintable(message));
    return ExitUsage;
  };
  const auto badValue = [&](const char* option, const QString& expected) {
    return usage(QStringLiteral("--%1: \"%2\" is not %3")
                     .arg(QLatin1String(option), value(option), expected));
  };

  // parse, unlike process, neither prints nor exits on an error, so a bad option ends through
  // usage with this program's own message and status.
  if (!parser.parse(arguments)) return usage(parser.errorText());
  // Help and version come before the checks on values, so "--help --flood x" still shows the help
  // and ends with 0. An option the parser does not know has already been refused above.
  if (isSet("help")) {
    std::fputs(qPrintable(HelpText()), stdout);
    return 0;
  }
  if (isSet("version")) {
    std::printf("kvrsim %s\n", kvr::ProgramVersion);
    return 0;
  }
  if (!parser.positionalArguments().isEmpty())
    return usage(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments()[0]));

  // Each option is looked at only when given; otherwise the default already in options stays.
  if (isSet("name")) {
    options.name = value("name");
    const QString problem = kvr::VirtualModule::NameProblem(options.name);
    if (!problem.isEmpty()) return usage(QStringLiteral("--name: ") + problem);
  }
  if (isSet("family")) {
    const auto v = kvr::cli::ParseFamily(value("family"));
    if (!v) return badValue("family", QStringLiteral("71 or 35"));
    options.family = *v;
  }
  if (isSet("firmware")) {
    // The version is parsed and held to its range in whole tenths, which avoids comparing
    // fractions; 52 tenths are then stored as 5.2.
    const auto tenths = kvr::cli::ParseVersionTenths(value("firmware"), kvr::VersionTenthsMin,
                                                     kvr::VersionTenthsMax);
    if (!tenths)
      return badValue("firmware", QStringLiteral("a version from %1 to %2")
                                      .arg(kvr::VersionTenthsMin / 10.0, 0, 'f', 1)
                                      .arg(kvr::VersionTenthsMax / 10.0, 0, 'f', 1));
    options.version = *tenths / 10.0;
  }
  if (isSet("freq")) {
    // The C locale keeps the point as decimal separator whatever the user's language, so a script
    // works the same everywhere.
    const kvr::TFrequencyInput f = kvr::ParseFrequencyText(value("freq"), QLocale::c());
    if (!f.valid() || !kvr::FrequencyReadable(f.kHz))
      return badValue("freq", QStringLiteral("a frequency from %1 to %2 MHz")
                                  .arg(kvr::WriteMinKHz / 1000)
                                  .arg(kvr::ReadMaxKHz / 1000));
    options.params.kHz = f.kHz;
  }
  for (const TListField& field : ListFields) {
    if (!isSet(field.option)) continue;
    // The same bound goes to the parser and to ListChoices, so the choices in the error message
    // are built with the limit the value was held to.
    const int max = kvr::ValueList(field.list).maxReplyIndex;
    const auto v = kvr::cli::ParseListValue(field.list, value(field.option), max);
    if (!v)
      return badValue(
          field.option,
          QStringLiteral("one of its values: %1").arg(kvr::cli::ListChoices(field.list, max)));
    options.params[field.list] = *v;
  }
  // A reference into options, so the assignments below change the options themselves. The plain
  // flags are written in either case, false when absent.
  kvr::VirtualModule::Faults& faults = options.faults;
  faults.silent = isSet("silent");
  faults.oddReply = isSet("odd-reply");
  faults.mismatch = isSet("mismatch");
  if (isSet("flood")) {
    const auto v = ParseInt(value("flood"), 1, kvr::cli::SimMaxFloodBytes);
    if (!v)
      return badValue("flood",
                      QStringLiteral("a count from 1 to %1").arg(kvr::cli::SimMaxFloodBytes));
    faults.floodBytes = *v;
  }
  if (isSet("delay")) {
    // Zero is allowed here, unlike for flood and flap, whose counts start at 1.
    const auto v = ParseInt(value("delay"), 0, kvr::cli::SimMaxDelayMs);
    if (!v)
      return badValue("delay",
                      QStringLiteral("a delay from 0 to %1 ms").arg(kvr::cli::SimMaxDelayMs));
    faults.delayMs = *v;
  }
  if (isSet("flap")) {
    const auto v = ParseInt(value("flap"), 1, kvr::cli::SimMaxFlapSeconds);
    if (!v)
      return badValue("flap",
                      QStringLiteral("seconds from 1 to %1").arg(kvr::cli::SimMaxFlapSeconds));
    faults.flapSeconds = *v;
  }
  // The option is the negative of the field: pacing is on unless --no-pacing is given.
  options.pacing = !isSet("no-pacing");
  if (isSet("mode")) {
    const auto mode = ParseMode(value("mode"));
    if (!mode) return badValue("mode", QStringLiteral("data or config"));
    options.mode = *mode;
  }
  if (isSet("air-loss")) {
    bool ok = false;
    const double v = QLocale::c().toDouble(value("air-loss").trimmed(), &ok);
    if (!ok || !(v >= 0 && v <= 100))
      return badValue("air-loss", QStringLiteral("a share from 0 to 100 %"));
    options.airLossPercent = v;
  }
  if (isSet("seed")) {
    bool ok = false;
    // toUInt clears ok for a negative number or one above 4294967295, so the whole unsigned range,
    // 0 included, is a valid seed.
    const uint v = value("seed").trimmed().toUInt(&ok);
    if (!ok) return badValue("seed", QStringLiteral("a whole number from 0 to 4294967295"));
    options.seed = v;
  }
  log = isSet("log");
  return std::nullopt;
}

// kvrsim mode NAME data|config: tells a running module to switch.
int SwitchMode(const QStringList& arguments) {
  const auto usage = [](const QString& message) {
    std::fprintf(stderr, "kvrsim: %s\nTry 'kvrsim --help' for more information.\n",
                 qPrintable(message));
    return ExitUsage;
  };
  // The four are the program, the word mode, NAME and the mode, so the indexes 2 and 3 below are
  // valid only after this check.
  if (arguments.size() != 4) return usage(QStringLiteral("mode needs a NAME and data or config"));
  const QString& name = arguments[2];
  const QString problem = kvr::VirtualModule::NameProblem(name);
  if (!problem.isEmpty()) return usage(problem);
  const auto mode = ParseMode(arguments[3]);
  if (!mode) return usage(QStringLiteral("mode: \"%1\" is not data or config").arg(arguments[3]));
  QString error;
  // True comes only with an answer that carries the requested mode, so the line printed below
  // reports a switch the module has confirmed. Silence until ModeAnswerMs has passed is a failure,
  // with the reason in error.
  if (!kvr::vm::RequestMode(name, *mode, ModeAnswerMs, error)) {
    std::fprintf(stderr, "kvrsim: %s\n", qPrintable(kvr::EscapedText(error)));
    return ExitFailure;
  }
  // Trimmed and lowered as ParseMode does it, so "DATA" is reported as "data mode".
  std::printf("%s: %s mode\n", qPrintable(kvr::EscapedText(name)),
              qPrintable(arguments[3].trimmed().toLower()));
  return 0;
}

}  // namespace

// The main thread sets everything up and then only waits in sigwait. It never enters Qt's event
// loop, so timers or queued calls that belong to this thread would not run.
int main(int argc, char** argv) {
  const QString runtimeProblem = kvr::PrepareRuntimeDirectory();
  // A problem with the runtime directory is reported but does not end the program here.
  if (!runtimeProblem.isEmpty()) std::fprintf(stderr, "kvrsim: %s\n", qPrintable(runtimeProblem));
  // Blocked before any thread exists, so every thread inherits the mask and the signals wait
  // for sigwait below instead of ending the process with its port still registered.
  sigset_t stopSignals;
  // One set serves both the mask and sigwait, which needs its signals blocked beforehand. A signal
  // added here is therefore blocked and waited for alike.
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A closed output pipe must not end the module mid-run either, nor a log that reaches the
  // file-size limit.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);

  QCoreApplication app(argc, argv);
  const QStringList arguments = app.arguments();
  // The word counts only as the first argument; after an option it reaches the parser and is
  // refused as unexpected. The stop signals are already blocked, so Ctrl+C does not cut the
  // request short, and ModeAnswerMs bounds the wait.
  if (arguments.size() > 1 && arguments[1] == QLatin1String("mode")) return SwitchMode(arguments);
  kvr::VirtualModule::Options options;
  bool log = false;
  // This tests whether there is a status, not its value: the 0 returned after the help ends the
  // program too.
  if (const auto status = ParseArguments(arguments, options, log)) return *status;
  if (log) {
    // Neither callback captures anything, so both stay valid for as long as the module keeps them.
    // Each line is a single fprintf call, which keeps lines from different threads from mixing.
    options.log = [](const QString& line) {
      std::fprintf(stderr, "%s\n", qPrintable(line));
      std::fflush(stderr);
    };
  } else {
    // With --log the log line says it.
    options.warn = [](const QString& line) {
      std::fprintf(stderr, "kvrsim: %s\n", qPrintable(line));
      std::fflush(stderr);
    };
  }

  // The options are moved from and must not be read after this. Declared after app, the module is
  // also destroyed before it.
  kvr::VirtualModule module(std::move(options));
  if (!module.Start()) {
    std::fprintf(stderr, "kvrsim: %s\n", qPrintable(module.errorString()));
    return ExitFailure;
  }
  std::printf("%s -> %s\n", qPrintable(module.portName()), qPrintable(module.devicePath()));
  // Output to a pipe or file is buffered in full, so without the flush a script waiting for this
  // line would see nothing while the main thread waits below.
  std::fflush(stdout);

  int signal = 0;
  // A signal that came during Start has stayed pending and ends the wait at once. Which one it was
  // makes no difference to the exit status.
  sigwait(&stopSignals, &signal);
  // The signals are still blocked here, so a second Ctrl+C cannot interrupt the stopping.
  module.Stop();
  return 0;
}
