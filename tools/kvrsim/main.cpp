// kvrsim: runs a virtual module on a pseudo-terminal until it is told to stop, so the utility
// can be tried, demonstrated and tested without hardware.

#include "KvrVersion.h"
#include "ParamOptions.h"
#include "protocol/Frequency.h"
#include "protocol/ModuleParams.h"
#include "serial/RuntimeDirectory.h"
#include "tools/virtualmodule/VirtualModule.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QLocale>

#include <pthread.h>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>
#include <vector>

namespace {

constexpr int ExitFailure = 1;
constexpr int ExitUsage = 2;

constexpr int MaxFloodBytes = 65536;
constexpr int MaxDelayMs = 60000;
constexpr int MaxFlapSeconds = 86400;

const char* const Notes = R"(
Parameters are the indices of the utility's lists, and may go up to what a module can report
even where the list has no entry (air rates 6 to 9, wake-up 12). --freq takes MHz with '.' as
the decimal mark and accepts 140 to 950, the range the utility can both write and read back.
--firmware is the version the module reports (1.0 to 4.1); --version is this program's.

On start, one line goes to standard output, "NAME -> /dev/pts/N", once the port is ready; the
utility lists it under NAME. --log writes one line per frame heard and sent to standard error.
The module runs until SIGINT (Ctrl+C), SIGTERM or SIGHUP, then removes its port. A second
module with the same name is refused while the first runs; a link left by a killed one is
replaced.

Fault modes, to see how the utility copes with a faulty module (they combine):
  --silent       the module hears frames but acts on none: no answer, no write stored.
  --odd-reply    answers start with '$' and an unexpected second byte ('A').
  --flood N      sends N bytes at once instead of each reply; above 256 the utility must
                 discard what it collects.
  --delay MS     waits MS milliseconds more before each answer.
  --mismatch     a write stores and echoes another power level than the one written, so
                 the utility sees its write confirmed wrongly.
  --flap S       answers for S seconds, then stays silent S seconds, in turns.
  --no-pacing    answers at once; normally the module takes the time a 9600-baud line would
                 to receive each frame and to send each byte of its answer.

Exit status: 0 after a signal, 1 when the module cannot start, 2 for a bad option.
)";

using kvr::cli::ListFields;
using kvr::cli::TListField;

QString ListHelp(const TListField& option, int defaultIndex) {
  const kvr::TValueList& values = kvr::ValueList(option.list);
  QString what = QLatin1String(option.label);
  what[0] = what[0].toUpper();
  return QStringLiteral("%1 index, 0 to %2 (default %3: %4).")
      .arg(what)
      .arg(values.maxReplyIndex)
      .arg(defaultIndex)
      .arg(values.entries.value(defaultIndex).trimmed());
}

std::optional<int> ParseInt(const QString& text, int min, int max) {
  bool ok = false;
  const int value = text.toInt(&ok);
  if (!ok || value < min || value > max) return std::nullopt;
  return value;
}

// Reads the command line into `options`. Returns an exit status when the program should end
// at once (help shown, or a bad option reported), nothing when the module should run.
std::optional<int> ParseArguments(const QStringList& arguments,
                                  kvr::VirtualModule::Options& options, bool& log) {
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Plays a radio data-modem module on a pseudo-terminal."));
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Shows this help."));
  const QCommandLineOption name(QStringLiteral("name"),
                                QStringLiteral("Port name (default %1).").arg(options.name),
                                QStringLiteral("NAME"));
  const QCommandLineOption family(QStringLiteral("family"),
                                  QStringLiteral("Module family, 71 or 35 (default 71)."),
                                  QStringLiteral("71|35"));
  const QCommandLineOption programVersion({QStringLiteral("v"), QStringLiteral("version")},
                                          QStringLiteral("Shows this program's version."));
  const QCommandLineOption version(QStringLiteral("firmware"),
                                   QStringLiteral("Firmware version, 1.0 to 4.1 (default 1.5)."),
                                   QStringLiteral("X.Y"));
  const QCommandLineOption freq(QStringLiteral("freq"),
                                QStringLiteral("Frequency in MHz, 140 to 950 (default 434)."),
                                QStringLiteral("MHZ"));
  std::vector<QCommandLineOption> lists;
  for (const TListField& o : ListFields)
    lists.emplace_back(QLatin1String(o.option), ListHelp(o, options.params[o.list]),
                       QStringLiteral("N"));
  const QCommandLineOption silent(QStringLiteral("silent"), QStringLiteral("Never answers."));
  const QCommandLineOption oddReply(QStringLiteral("odd-reply"),
                                    QStringLiteral("Answers with an unexpected second byte."));
  const QCommandLineOption flood(
      QStringLiteral("flood"),
      QStringLiteral("Sends N bytes instead of each reply (1 to %1).").arg(MaxFloodBytes),
      QStringLiteral("N"));
  const QCommandLineOption delay(
      QStringLiteral("delay"),
      QStringLiteral("Extra delay before each answer (0 to %1 ms).").arg(MaxDelayMs),
      QStringLiteral("MS"));
  const QCommandLineOption mismatch(QStringLiteral("mismatch"),
                                    QStringLiteral("Stores and echoes a wrong power level."));
  const QCommandLineOption flap(
      QStringLiteral("flap"),
      QStringLiteral("Answers and stays silent in turns of S seconds (1 to %1).")
          .arg(MaxFlapSeconds),
      QStringLiteral("S"));
  const QCommandLineOption noPacing(QStringLiteral("no-pacing"),
                                    QStringLiteral("Does not model the 9600-baud line."));
  const QCommandLineOption logOption(QStringLiteral("log"),
                                     QStringLiteral("Logs every frame to standard error."));
  parser.addOptions({help, programVersion, name, family, version, freq});
  parser.addOptions(QList<QCommandLineOption>(lists.begin(), lists.end()));
  parser.addOptions({silent, oddReply, flood, delay, mismatch, flap, noPacing, logOption});

  const auto usage = [](const QString& message) {
    std::fprintf(stderr, "kvrsim: %s\nTry 'kvrsim --help' for more information.\n",
                 qPrintable(message));
    return ExitUsage;
  };
  const auto badValue = [&](const QCommandLineOption& option, const QString& expected) {
    const QString key = option.names().constLast();
    return usage(QStringLiteral("--%1: \"%2\" is not %3").arg(key, parser.value(option), expected));
  };

  if (!parser.parse(arguments)) return usage(parser.errorText());
  if (parser.isSet(help)) {
    std::fputs(qPrintable(parser.helpText()), stdout);
    std::fputs(Notes, stdout);
    return 0;
  }
  if (parser.isSet(programVersion)) {
    std::printf("kvrsim %s\n", kvr::ProgramVersion);
    return 0;
  }
  if (!parser.positionalArguments().isEmpty())
    return usage(QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments()[0]));

  if (parser.isSet(name)) {
    options.name = parser.value(name);
    const QString problem = kvr::VirtualModule::NameProblem(options.name);
    if (!problem.isEmpty()) return usage(QStringLiteral("--name: ") + problem);
  }
  if (parser.isSet(family)) {
    const auto v = ParseInt(parser.value(family), 35, 71);
    if (!v || (*v != 35 && *v != 71)) return badValue(family, QStringLiteral("71 or 35"));
    options.family = *v;
  }
  if (parser.isSet(version)) {
    bool ok = false;
    const double v = QLocale::c().toDouble(parser.value(version), &ok);
    const bool oneDecimal = ok && std::abs(v * 10 - std::round(v * 10)) < 1e-6;
    if (!oneDecimal || std::lround(v * 10) < 10 || std::lround(v * 10) > 41)
      return badValue(version, QStringLiteral("a version from 1.0 to 4.1"));
    options.version = v;
  }
  if (parser.isSet(freq)) {
    const kvr::TFrequencyInput f = kvr::ParseFrequencyText(parser.value(freq), QLocale::c());
    if (!f.valid() || !kvr::FrequencyReadable(f.kHz))
      return badValue(freq, QStringLiteral("a frequency from 140 to 950 MHz"));
    options.params.kHz = f.kHz;
  }
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (!parser.isSet(lists[i])) continue;
    const int max = kvr::ValueList(ListFields[i].list).maxReplyIndex;
    const auto v = ParseInt(parser.value(lists[i]), 0, max);
    if (!v) return badValue(lists[i], QStringLiteral("an index from 0 to %1").arg(max));
    options.params[ListFields[i].list] = *v;
  }
  kvr::VirtualModule::Faults& faults = options.faults;
  faults.silent = parser.isSet(silent);
  faults.oddReply = parser.isSet(oddReply);
  faults.mismatch = parser.isSet(mismatch);
  if (parser.isSet(flood)) {
    const auto v = ParseInt(parser.value(flood), 1, MaxFloodBytes);
    if (!v) return badValue(flood, QStringLiteral("a count from 1 to %1").arg(MaxFloodBytes));
    faults.floodBytes = *v;
  }
  if (parser.isSet(delay)) {
    const auto v = ParseInt(parser.value(delay), 0, MaxDelayMs);
    if (!v) return badValue(delay, QStringLiteral("a delay from 0 to %1 ms").arg(MaxDelayMs));
    faults.delayMs = *v;
  }
  if (parser.isSet(flap)) {
    const auto v = ParseInt(parser.value(flap), 1, MaxFlapSeconds);
    if (!v) return badValue(flap, QStringLiteral("seconds from 1 to %1").arg(MaxFlapSeconds));
    faults.flapSeconds = *v;
  }
  options.pacing = !parser.isSet(noPacing);
  log = parser.isSet(logOption);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const QString runtimeProblem = kvr::PrepareRuntimeDirectory();
  if (!runtimeProblem.isEmpty()) std::fprintf(stderr, "kvrsim: %s\n", qPrintable(runtimeProblem));
  // Blocked before any thread exists, so every thread inherits the mask and the signals wait
  // for sigwait below instead of ending the process with its port still registered.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A closed output pipe must not end the module mid-run either.
  std::signal(SIGPIPE, SIG_IGN);

  QCoreApplication app(argc, argv);
  kvr::VirtualModule::Options options;
  bool log = false;
  if (const auto status = ParseArguments(app.arguments(), options, log)) return *status;
  if (log) {
    options.log = [](const QString& line) {
      std::fprintf(stderr, "%s\n", qPrintable(line));
      std::fflush(stderr);
    };
  }

  kvr::VirtualModule module(std::move(options));
  if (!module.Start()) {
    std::fprintf(stderr, "kvrsim: %s\n", qPrintable(module.errorString()));
    return ExitFailure;
  }
  std::printf("%s -> %s\n", qPrintable(module.portName()), qPrintable(module.devicePath()));
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stopSignals, &signal);
  module.Stop();
  return 0;
}
