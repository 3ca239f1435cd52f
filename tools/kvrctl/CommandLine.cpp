#include "CommandLine.h"

#include "ParamOptions.h"
#include "Regions.h"
#include "Report.h"
#include "protocol/Frequency.h"
#include "settings/Error.h"
#include "settings/SettingsStore.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>

#include <cmath>
#include <vector>

namespace kvr::cli {
namespace {

struct TCommandName {
  const char* name;
  TCommand command;
  bool takesPort;
  bool takesParams;
};

constexpr TCommandName Commands[] = {
    {"ports", TCommand::Ports, false, false},     {"detect", TCommand::Detect, true, false},
    {"read", TCommand::Read, true, false},        {"write", TCommand::Write, true, true},
    {"program", TCommand::Program, true, true},   {"decode", TCommand::Decode, false, false},
    {"verify", TCommand::Verify, true, true},     {"compare", TCommand::Compare, false, false},
    {"regions", TCommand::Regions, false, false},
};

QString Quoted(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

// `text` broken into lines of at most `width` characters at blanks, each line indented.
QString Wrapped(const QString& text, int indent, int width) {
  QString result;
  QString line;
  for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    if (!line.isEmpty() && indent + line.size() + 1 + word.size() > width) {
      result += QString(indent, QLatin1Char(' ')) + line + QLatin1Char('\n');
      line.clear();
    }
    line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
  }
  if (!line.isEmpty()) result += QString(indent, QLatin1Char(' ')) + line + QLatin1Char('\n');
  return result;
}

QString ListChoices(TParamList list) {
  const TValueList& values = ValueList(list);
  QStringList texts;
  for (const QString& entry : values.entries)
    texts << entry.trimmed();
  return QStringLiteral("0 to %1 or one of: %2")
      .arg(values.entries.size() - 1)
      .arg(texts.join(QStringLiteral(", ")));
}

// The frequency as the window would convert it. Scripts use the C locale; a KVR.ini may hold a
// text the window saved in the user's own locale ("433,92"), so a file also tries that one.
std::optional<QString> ApplyFrequency(const QString& text, bool fromFile, TModuleParams& params) {
  TFrequencyInput input = ParseFrequencyText(text, QLocale::c());
  if (fromFile && input.status == TFrequencyInput::Status::NotANumber)
    input = ParseFrequencyText(text, QLocale::system());
  switch (input.status) {
    case TFrequencyInput::Status::Valid:
      params.kHz = input.kHz;
      return std::nullopt;
    case TFrequencyInput::Status::NotANumber:
      return QStringLiteral("%1 is not a frequency in MHz (write it like 433.92)")
          .arg(Quoted(text));
    case TFrequencyInput::Status::OutOfRange:
      break;
  }
  // One arg() call: a second one would also replace a "%1" inside the user's text.
  return QStringLiteral("%1 is outside %2 to %3 MHz")
      .arg(Quoted(text.trimmed()), QString::number(WriteMinKHz / 1000),
           QString::number(WriteMaxKHz / 1000));
}

// "X.Y" as tenths of a version, 1.0 to 25.5 (what a version byte could ever say).
std::optional<int> ParseVersionTenths(const QString& text) {
  bool ok = false;
  const double value = QLocale::c().toDouble(text.trimmed(), &ok);
  if (!ok || value < 0 || value > 25.5) return std::nullopt;
  const long tenths = std::lround(value * 10);
  if (std::abs(value * 10 - double(tenths)) > 1e-6) return std::nullopt;
  return int(tenths);
}

// "LO-HI" in MHz, both ends within the write range and in order.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ParseBand(const QString& text) {
  const QStringList ends = text.split(QLatin1Char('-'));
  if (ends.size() != 2) return std::nullopt;
  const TFrequencyInput low = ParseFrequencyText(ends[0], QLocale::c());
  const TFrequencyInput high = ParseFrequencyText(ends[1], QLocale::c());
  if (!low.valid() || !high.valid() || low.kHz > high.kHz) return std::nullopt;
  return std::make_pair(low.kHz, high.kHz);
}

TParsedCommandLine UsageError(const QString& message, bool showUsage = false) {
  TParsedCommandLine parsed;
  parsed.outcome = TParsedCommandLine::Outcome::UsageError;
  parsed.error = message;
  parsed.showUsage = showUsage;
  return parsed;
}

int EditDistance(const QString& a, const QString& b) {
  std::vector<int> row(std::size_t(b.size()) + 1);
  for (std::size_t j = 0; j < row.size(); ++j)
    row[j] = int(j);
  for (qsizetype i = 1; i <= a.size(); ++i) {
    int diagonal = row[0];
    row[0] = int(i);
    for (qsizetype j = 1; j <= b.size(); ++j) {
      const int above = row[std::size_t(j)];
      row[std::size_t(j)] = std::min(
          {above + 1, row[std::size_t(j - 1)] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row.back();
}

// The first unknown option as it was typed, dashes and all, with a hint when one is close.
QString UnknownOption(const QStringList& arguments, const QString& name,
                      const QList<QCommandLineOption>& known) {
  QString typed = QStringLiteral("--") + name;
  for (const QString& argument : arguments.mid(1)) {
    if (!argument.startsWith(QLatin1Char('-'))) continue;
    QString bare = argument.section(QLatin1Char('='), 0, 0);
    if (QString(bare).remove(QRegularExpression(QStringLiteral("^-+"))) == name) {
      typed = bare;
      break;
    }
  }
  QStringList names;
  for (const QCommandLineOption& option : known)
    if (option.names().constLast().size() > 1) names << option.names().constLast();
  const QString nearest = NearestName(name, names);
  return nearest.isEmpty()
             ? QStringLiteral("unknown option %1").arg(typed)
             : QStringLiteral("unknown option %1; did you mean --%2?").arg(typed, nearest);
}

// "air rate" as the start of a sentence.
QString Capitalised(QString text) {
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  return text;
}

}  // namespace

QString NearestName(const QString& typed, const QStringList& candidates) {
  const QString wanted = typed.toLower();
  QString best;
  int bestScore = 0;
  for (const QString& candidate : candidates) {
    int score = EditDistance(wanted, candidate);
    const bool prefix = std::min(wanted.size(), candidate.size()) >= 3 &&
                        (candidate.startsWith(wanted) || wanted.startsWith(candidate));
    if (prefix)
      score = 0;
    else if (score > (std::min(wanted.size(), candidate.size()) >= 4 ? 2 : 1))
      continue;
    if (best.isEmpty() || score < bestScore) {
      best = candidate;
      bestScore = score;
    }
  }
  return best;
}

std::optional<int> ParseListValue(TParamList list, const QString& text) {
  const QStringList& entries = ValueList(list).entries;
  const QString wanted = text.trimmed();
  bool isNumber = false;
  const int index = wanted.toInt(&isNumber);
  if (isNumber)
    return index >= 0 && index < entries.size() ? std::optional<int>(index) : std::nullopt;
  for (int i = 0; i < entries.size(); ++i)
    if (!wanted.isEmpty() && entries[i].trimmed().compare(wanted, Qt::CaseInsensitive) == 0)
      return i;
  return std::nullopt;
}

QString UsageText() {
  return QStringLiteral(
             "Usage: kvrctl ports\n"
             "       kvrctl detect PORT [--json]\n"
             "       kvrctl read PORT [--json]\n"
             "       kvrctl write PORT [PARAMETERS] [--json]\n"
             "       kvrctl write PORT [PARAMETERS] --dry-run [--json]\n"
             "       kvrctl program PORT [PORT...] [PARAMETERS] [--count N] [--log FILE]\n"
             "                      [--log-json FILE] [--json]\n"
             "       kvrctl program --all [--match GLOB] [PARAMETERS] [...]\n"
             "       kvrctl decode HEX...\n"
             "       kvrctl verify PORT [PARAMETERS] [--from FILE] [--json]\n"
             "       kvrctl compare A B [--json]\n"
             "       kvrctl regions [--json]\n") +
         TryHelpText() + QLatin1Char('\n');
}

QString TryHelpText() { return QStringLiteral("Try 'kvrctl --help' for more information."); }

QString HelpText() {
  QString help = QStringLiteral(
      "kvrctl configures a radio data-modem module over a serial port, with the same frames,\n"
      "waits and checks as the KVR Tool window.\n"
      "\n"
      "Commands:\n"
      "  ports           Lists the serial ports, one a line, as the window lists them.\n"
      "  detect PORT     Asks once whether a module answers; prints its family and version.\n"
      "  read PORT       Reads the module's six parameters.\n"
      "  write PORT      Reads the module, writes the parameters and checks the module's echo\n"
      "                  of them; shows the values before and the fields that changed.\n"
      "  program PORT [PORT...]\n"
      "                  Production line: polls each port five times a second and writes\n"
      "                  every module that appears, once per appearance, verifying each. The\n"
      "                  ports run side by side; a slow, failing or vanished port never holds\n"
      "                  up another. A module counts as gone after 3 unanswered polls; a failed\n"
      "                  write is retried on the next answered poll. One result line per module\n"
      "                  (time, port, family, version, values, PASS/FAIL/REFUSED) goes to\n"
      "                  standard output, progress to standard error. A module whose writes\n"
      "                  never verified gets its FAIL line when it is removed, or when the run\n"
      "                  ends. A port that goes away (an adapter unplugged) is reopened when it\n"
      "                  comes back. Ctrl-C or SIGTERM ends the run after the exchanges under\n"
      "                  way; a summary per port (programmed, failed, refused, modules per\n"
      "                  hour) goes to standard error, and with --json to standard output too.\n"
      "  decode HEX...   Names each byte of a query, a write frame or a module's reply\n"
      "                  (\"a5 5a ...\", \"a55a...\" or a transcript \"0x24, 0x0a, ...\"), and\n"
      "                  says why a reply would be rejected.\n"
      "  verify PORT     Reads the module once, writes nothing, and compares the fields given\n"
      "                  (all six with --from) with what it holds: each field expected and\n"
      "                  found. Exit 0 when all match, 6 when one differs.\n"
      "  compare A B     Shows two parameter sets side by side, each from a port (read once)\n"
      "                  or a profile file (a KVR.ini), and says whether two modules set up\n"
      "                  like that can talk: frequency and air rate must be equal; power,\n"
      "                  wake-up, serial rate and parity are shown for information. A regular\n"
      "                  file is a profile; anything else names a port. Exit 0 when they can\n"
      "                  talk, 6 when not.\n"
      "  regions         Lists the band table --region uses: each band with its region,\n"
      "                  edges, source and edition.\n"
      "\n"
      "PORT is a name from 'kvrctl ports' or a device path (/dev/ttyUSB0,\n"
      "/dev/serial/by-id/...).\n"
      "\n"
      "Parameters (write, program, verify); for write and program each one not given takes the\n"
      "value the window writes on its first start, before it has a KVR.ini; verify compares\n"
      "only those given:\n"
      "  --freq MHZ          Frequency, 140 to 960, '.' as the decimal mark (first start: %1).\n"
      "                      A Read accepts only up to %2 MHz: a module written above that\n"
      "                      works, but neither kvrctl read nor the window can read it back.\n");
  const TModuleParams firstStart = FirstStartParams();
  help = help.arg(MegahertzText(firstStart.kHz)).arg(ReadMaxKHz / 1000);
  for (const TListField& field : ListFields) {
    const TValueList& values = ValueList(field.list);
    help += QStringLiteral("  --%1 VALUE\n").arg(QLatin1String(field.option));
    help += Wrapped(
        QStringLiteral("%1, first start %2: %3.")
            .arg(Capitalised(QLatin1String(field.label)),
                 values.entries.value(firstStart[field.list]).trimmed(), ListChoices(field.list)),
        6, 90);
  }
  help += QStringLiteral(
      "  --from FILE         Takes the parameters from a KVR.ini the window saved; any given\n"
      "                      on the command line win over the file.\n"
      "A list value is its index or its entry's text in any case (\"10k/9.6k\", \"odd parity\").\n"
      "\n"
      "Other options:\n"
      "  --json              One compact JSON object per result, one a line (detect, read,\n"
      "                      write, program, verify, compare, regions).\n"
      "  --count N           program: stops after N modules programmed (with --verify-only:\n"
      "                      inspected). Failed modules do not count toward N.\n"
      "  --log FILE          program: appends each result line to FILE as CSV, with a header\n"
      "                      line when the file is new. After the first twelve columns come the\n"
      "                      values read before writing (old_...) and the fields that changed.\n"
      "  --log-json FILE     program: appends one JSON object per module to FILE (JSON Lines).\n"
      "                      Each record is on disk before its result is shown.\n"
      "  --all               program: takes every port there is and every port that appears\n"
      "                      while it runs, virtual or system.\n"
      "  --match GLOB        program --all: only ports whose name or /dev/serial/by-id path\n"
      "                      matches GLOB ('vm*', '*FTDI*').\n"
      "  --no-read-first     write, program: writes without reading the module first; the\n"
      "                      record then has no values from before.\n"
      "  --dry-run           write: opens no port; prints the frame that would be sent, each\n"
      "                      byte named.\n"
      "  --verify-only       program: reads and compares every module that appears, writes\n"
      "                      none; its record says MATCH or MISMATCH with the fields that\n"
      "                      differ.\n"
      "  --region NAME       write, program, verify, compare: warns on standard error when the\n"
      "                      frequency to be written or compared lies outside every band of\n"
      "                      region NAME (EU, US, IN, AU: see kvrctl regions), naming the\n"
      "                      nearest band and its source. A warning to help, not legal advice.\n"
      "  --strict-region     With --region: such a frequency is a usage error instead, found\n"
      "                      before any port is opened (compare: a module's frequency, as\n"
      "                      soon as it is read).\n"
      "\n"
      "Refusing the wrong module (write, program): a module that does not match is not\n"
      "written; its result is REFUSED with the reason.\n"
      "  --expect-family 71|35   Only HB71xx or only HB35xx modules.\n"
      "  --min-version X.Y       Only modules whose firmware is X.Y or later (an HB35xx\n"
      "                          reports no version and is refused).\n"
      "  --expect-freq-band LO-HI\n"
      "                          Only modules whose current frequency, read before writing,\n"
      "                          is LO to HI MHz (433-435); needs the read.\n"
      "  -h, --help          Shows this help.\n"
      "  -v, --version       Shows the version.\n"
      "\n"
      "Exit status:\n"
      "  0  success (program: every module handled passed; decode: a frame or a reply the\n"
      "     window accepts)\n"
      "  1  the --log file could not be written during a run\n"
      "  2  usage error: bad arguments, or a --from or --log file that cannot be used\n"
      "  3  no module answered (program: stopped before any module appeared)\n"
      "  4  the module's reply was rejected or its echo did not match, or the module was\n"
      "     refused (program: a module failed or was refused; decode: a reply the window\n"
      "     would reject or ignore)\n"
      "  5  the port could not be opened or set up (program: a port named could not)\n"
      "  6  verify: a field differs; program --verify-only: a module mismatched and none\n"
      "     failed or was refused; compare: the two cannot talk\n");
  return help;
}

TParsedCommandLine ParseCommandLine(const QStringList& arguments) {
  QCommandLineParser parser;
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
  const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QString());
  const QCommandLineOption json(QStringLiteral("json"), QString());
  const QCommandLineOption freq(QStringLiteral("freq"), QString(), QStringLiteral("MHZ"));
  const QCommandLineOption from(QStringLiteral("from"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption count(QStringLiteral("count"), QString(), QStringLiteral("N"));
  const QCommandLineOption log(QStringLiteral("log"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption logJson(QStringLiteral("log-json"), QString(), QStringLiteral("FILE"));
  const QCommandLineOption all(QStringLiteral("all"), QString());
  const QCommandLineOption match(QStringLiteral("match"), QString(), QStringLiteral("GLOB"));
  const QCommandLineOption expectFamily(QStringLiteral("expect-family"), QString(),
                                        QStringLiteral("71|35"));
  const QCommandLineOption minVersion(QStringLiteral("min-version"), QString(),
                                      QStringLiteral("X.Y"));
  const QCommandLineOption freqBand(QStringLiteral("expect-freq-band"), QString(),
                                    QStringLiteral("LO-HI"));
  const QCommandLineOption noReadFirst(QStringLiteral("no-read-first"), QString());
  const QCommandLineOption dryRun(QStringLiteral("dry-run"), QString());
  const QCommandLineOption verifyOnly(QStringLiteral("verify-only"), QString());
  const QCommandLineOption region(QStringLiteral("region"), QString(), QStringLiteral("NAME"));
  const QCommandLineOption strictRegion(QStringLiteral("strict-region"), QString());
  std::vector<QCommandLineOption> lists;
  for (const TListField& field : ListFields)
    lists.emplace_back(QLatin1String(field.option), QString(), QStringLiteral("VALUE"));
  const QList<QCommandLineOption> known =
      QList<QCommandLineOption>{help,         version,    json,        freq,        from,
                                count,        log,        logJson,     all,         match,
                                expectFamily, minVersion, freqBand,    noReadFirst, dryRun,
                                verifyOnly,   region,     strictRegion} +
      QList<QCommandLineOption>(lists.begin(), lists.end());
  parser.addOptions(known);

  if (!parser.parse(arguments)) {
    if (!parser.unknownOptionNames().isEmpty())
      return UsageError(UnknownOption(arguments, parser.unknownOptionNames()[0], known));
    return UsageError(parser.errorText());
  }
  if (parser.isSet(help) || parser.isSet(version)) {
    TParsedCommandLine parsed;
    parsed.outcome = parser.isSet(help) ? TParsedCommandLine::Outcome::Help
                                        : TParsedCommandLine::Outcome::Version;
    return parsed;
  }

  const QStringList positional = parser.positionalArguments();
  if (positional.isEmpty()) return UsageError(QStringLiteral("no command given"), true);
  const TCommandName* command = nullptr;
  QStringList commandNames;
  for (const TCommandName& c : Commands) {
    if (positional[0] == QLatin1String(c.name)) command = &c;
    commandNames << QLatin1String(c.name);
  }
  if (!command) {
    const QString nearest = NearestName(positional[0], commandNames);
    return UsageError(
        QStringLiteral("unknown command %1%2")
            .arg(Quoted(positional[0]),
                 nearest.isEmpty() ? QString() : QStringLiteral("; did you mean %1?").arg(nearest)),
        true);
  }
  const bool program = command->command == TCommand::Program;
  const bool decode = command->command == TCommand::Decode;
  // program takes several ports, or none with --all; decode takes the bytes in pieces.
  const int expected = command->takesPort && !(program && parser.isSet(all)) ? 2 : 1;
  if (positional.size() < expected)
    return UsageError(QStringLiteral("%1 needs a PORT").arg(QLatin1String(command->name)));
  if (decode && positional.size() < 2)
    return UsageError(QStringLiteral("decode needs the bytes in hex"));
  const bool compare = command->command == TCommand::Compare;
  if (compare && positional.size() != 3)
    return UsageError(
        QStringLiteral("compare needs two things to compare, A and B, each a port "
                       "or a profile file"));
  if (program && parser.isSet(all) && positional.size() > 1)
    return UsageError(QStringLiteral("--all takes no PORT; --match chooses among the ports"));
  if (positional.size() > expected && !program && !decode && !compare)
    return UsageError(QStringLiteral("unexpected argument %1").arg(Quoted(positional[expected])));

  // An option the command has no use for is refused rather than ignored: a script that passes
  // --power to read would otherwise believe something was written.
  const auto refuse = [&](const QCommandLineOption& option) {
    return UsageError(QStringLiteral("--%1 does not apply to %2")
                          .arg(option.names().constLast(), QLatin1String(command->name)));
  };
  const bool write = command->command == TCommand::Write;
  if (command->command == TCommand::Ports && parser.isSet(json)) return refuse(json);
  for (const QCommandLineOption* option : {&logJson, &all, &match})
    if (!program && parser.isSet(*option)) return refuse(*option);
  for (const QCommandLineOption* option : {&expectFamily, &minVersion, &freqBand, &noReadFirst})
    if (!program && !write && parser.isSet(*option)) return refuse(*option);
  if (!write && parser.isSet(dryRun)) return refuse(dryRun);
  if (!program && parser.isSet(count)) return refuse(count);
  if (!program && parser.isSet(log)) return refuse(log);
  if (!program && parser.isSet(verifyOnly)) return refuse(verifyOnly);
  const bool regional = program || write || compare || command->command == TCommand::Verify;
  for (const QCommandLineOption* option : {&region, &strictRegion})
    if (!regional && parser.isSet(*option)) return refuse(*option);
  if (!command->takesParams) {
    for (const QCommandLineOption* option : {&freq, &from})
      if (parser.isSet(*option)) return refuse(*option);
    for (const QCommandLineOption& option : lists)
      if (parser.isSet(option)) return refuse(option);
  }

  TParsedCommandLine parsed;
  TRequest& request = parsed.request;
  request.command = command->command;
  request.port = command->takesPort && positional.size() > 1 ? positional[1] : QString();
  request.json = parser.isSet(json);
  if (program) request.ports = positional.mid(1);
  if (decode) request.hex = positional.mid(1);
  if (compare) request.sides = positional.mid(1);
  request.allPorts = parser.isSet(all);
  if (parser.isSet(match)) {
    if (!request.allPorts) return UsageError(QStringLiteral("--match goes with --all"));
    request.match = parser.value(match);
  }
  request.readFirst = !parser.isSet(noReadFirst);
  request.dryRun = parser.isSet(dryRun);
  if (parser.isSet(expectFamily)) {
    const QString text = parser.value(expectFamily).trimmed();
    if (text != QLatin1String("71") && text != QLatin1String("35"))
      return UsageError(QStringLiteral("--expect-family: %1 is not 71 or 35")
                            .arg(Quoted(parser.value(expectFamily))));
    request.expectFamily = text.toInt();
  }
  if (parser.isSet(minVersion)) {
    request.minVersionTenths = ParseVersionTenths(parser.value(minVersion));
    if (!request.minVersionTenths)
      return UsageError(QStringLiteral("--min-version: %1 is not a version like 1.5")
                            .arg(Quoted(parser.value(minVersion))));
  }
  if (parser.isSet(freqBand)) {
    request.freqBandKHz = ParseBand(parser.value(freqBand));
    if (!request.freqBandKHz)
      return UsageError(
          QStringLiteral("--expect-freq-band: %1 is not LO-HI in MHz within %2 to %3 (433-435)")
              .arg(Quoted(parser.value(freqBand)))
              .arg(WriteMinKHz / 1000)
              .arg(WriteMaxKHz / 1000));
    if (!request.readFirst)
      return UsageError(
          QStringLiteral("--expect-freq-band needs the read before writing; drop --no-read-first"));
  }
  // write learns the family from its read; program from the presence poll.
  if (write && !request.readFirst && (request.expectFamily || request.minVersionTenths))
    return UsageError(
        QStringLiteral("write needs the read before writing to know the module; "
                       "drop --no-read-first"));
  if (request.dryRun) {
    for (const QCommandLineOption* option : {&expectFamily, &minVersion, &freqBand, &noReadFirst})
      if (parser.isSet(*option))
        return UsageError(QStringLiteral("--%1 needs a module; --dry-run opens no port")
                              .arg(option->names().constLast()));
  }
  if (program && parser.isSet(logJson)) {
    request.jsonLogPath = parser.value(logJson);
    if (request.jsonLogPath.isEmpty())
      return UsageError(QStringLiteral("--log-json needs a file name"));
  }

  if (program && parser.isSet(count)) {
    bool ok = false;
    request.count = parser.value(count).trimmed().toInt(&ok);
    if (!ok || request.count < 1)
      return UsageError(QStringLiteral("--count: %1 is not a whole number of modules from 1")
                            .arg(Quoted(parser.value(count))));
  }
  if (program && parser.isSet(log)) {
    request.logPath = parser.value(log);
    if (request.logPath.isEmpty()) return UsageError(QStringLiteral("--log needs a file name"));
  }

  if (command->takesParams) {
    TModuleParams& params = request.params;
    params = FirstStartParams();
    // The file first, then the command line over it; each source is checked as it is applied
    // so an error names where the bad value came from.
    if (parser.isSet(from)) {
      const QString path = parser.value(from);
      const QFileInfo file(path);
      if (!file.exists()) return UsageError(QStringLiteral("--from: %1 does not exist").arg(path));
      if (!file.isFile() || !file.isReadable())
        return UsageError(QStringLiteral("--from: %1 cannot be read").arg(path));
      TSavedSettings saved;
      try {
        saved = TSettingsStore(path).Load();
      } catch (const TError& error) {
        return UsageError(QStringLiteral("--from %1: %2").arg(path, error.message()));
      }
      // A file the reader finds nothing in (another encoding, binary data, a device) would
      // otherwise program a module with the defaults without a word.
      if (!saved.sectionFound)
        return UsageError(
            QStringLiteral("--from %1: no [PARA] section to take settings from").arg(path));
      // What the command line sets is not taken from the file, so it is not checked there.
      if (!parser.isSet(freq)) {
        if (const auto problem = ApplyFrequency(saved.frequencyText, true, params))
          return UsageError(QStringLiteral("--from %1: frequency %2").arg(path, *problem));
      }
      for (std::size_t i = 0; i < lists.size(); ++i) {
        if (parser.isSet(lists[i])) continue;
        const TListField& field = ListFields[i];
        const int index = saved.lists[field.list];
        if (SelectableIndex(field.list, index) < 0)
          return UsageError(QStringLiteral("--from %1: %2 %3 is not in its list (%4)")
                                .arg(path, QLatin1String(field.label), QString::number(index),
                                     ListChoices(field.list)));
        params[field.list] = index;
      }
    }
    request.verifyFields[0] = parser.isSet(from) || parser.isSet(freq);
    for (std::size_t i = 0; i < lists.size(); ++i)
      request.verifyFields[std::size_t(FieldOfList(ListFields[i].list))] =
          parser.isSet(from) || parser.isSet(lists[i]);
    if (parser.isSet(freq)) {
      if (const auto problem = ApplyFrequency(parser.value(freq), false, params))
        return UsageError(QStringLiteral("--freq: ") + *problem);
    }
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (!parser.isSet(lists[i])) continue;
      const TListField& field = ListFields[i];
      const QString text = parser.value(lists[i]);
      const std::optional<int> index = ParseListValue(field.list, text);
      if (!index)
        return UsageError(
            QStringLiteral("--%1: %2 is not in the list (%3)")
                .arg(QLatin1String(field.option), Quoted(text), ListChoices(field.list)));
      params[field.list] = *index;
    }
  }
  if (const auto problem =
          ApplyVerifyAndRegion(parser.isSet(region) ? parser.value(region) : QString(),
                               parser.isSet(strictRegion), parser.isSet(verifyOnly), request))
    return UsageError(*problem);
  parsed.outcome = TParsedCommandLine::Outcome::Run;
  return parsed;
}

}  // namespace kvr::cli
