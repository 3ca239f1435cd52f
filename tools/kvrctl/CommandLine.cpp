#include "CommandLine.h"

#include "Fields.h"
#include "Report.h"
#include "protocol/Frequency.h"
#include "settings/Error.h"
#include "settings/SettingsStore.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>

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
    {"ports", TCommand::Ports, false, false},   {"detect", TCommand::Detect, true, false},
    {"read", TCommand::Read, true, false},      {"write", TCommand::Write, true, true},
    {"program", TCommand::Program, true, true},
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

}  // namespace

TModuleParams FirstStartParams() {
  const TSavedSettings firstStart;
  TModuleParams params = firstStart.lists;
  params.kHz = ParseFrequencyText(firstStart.frequencyText, QLocale::c()).kHz;
  return params;
}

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
             "       kvrctl program PORT [PARAMETERS] [--count N] [--log FILE] [--json]\n") +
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
      "  write PORT      Writes the parameters and checks the module's echo of them.\n"
      "  program PORT    Production line: polls five times a second and writes every module\n"
      "                  that appears, once per appearance, verifying each. A module counts\n"
      "                  as gone after 3 unanswered polls; a failed write is retried on the\n"
      "                  next answered poll. One result line per module (time, port, family,\n"
      "                  version, values, PASS/FAIL) goes to standard output, progress to\n"
      "                  standard error. A module whose writes never verified gets its FAIL\n"
      "                  line when it is removed, or when the run ends. A port that goes away\n"
      "                  (an adapter unplugged) is reopened when it comes back. Ctrl-C or\n"
      "                  SIGTERM ends the run after the exchange under way, with a summary\n"
      "                  line.\n"
      "\n"
      "PORT is a name from 'kvrctl ports' or a device path (/dev/ttyUSB0,\n"
      "/dev/serial/by-id/...).\n"
      "\n"
      "Parameters (write, program); each one not given takes the value the window writes on\n"
      "its first start, before it has a KVR.ini:\n"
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
            .arg(QLatin1String(values.label),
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
      "                      write, program).\n"
      "  --count N           program: stops after N modules programmed. Failed modules do not\n"
      "                      count toward N.\n"
      "  --log FILE          program: appends each result line to FILE as CSV, with a header\n"
      "                      line when the file is new.\n"
      "  -h, --help          Shows this help.\n"
      "  -v, --version       Shows the version.\n"
      "\n"
      "Exit status:\n"
      "  0  success (program: every module handled passed)\n"
      "  1  the --log file could not be written during a run\n"
      "  2  usage error: bad arguments, or a --from or --log file that cannot be used\n"
      "  3  no module answered (program: stopped before any module appeared)\n"
      "  4  the module's reply was rejected or its echo did not match (program: a module\n"
      "     failed)\n"
      "  5  the port could not be opened or set up\n");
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
  std::vector<QCommandLineOption> lists;
  for (const TListField& field : ListFields)
    lists.emplace_back(QLatin1String(field.option), QString(), QStringLiteral("VALUE"));
  const QList<QCommandLineOption> known =
      QList<QCommandLineOption>{help, version, json, freq, from, count, log} +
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
  const int expected = command->takesPort ? 2 : 1;
  if (positional.size() < expected)
    return UsageError(QStringLiteral("%1 needs a PORT").arg(QLatin1String(command->name)));
  if (positional.size() > expected)
    return UsageError(QStringLiteral("unexpected argument %1").arg(Quoted(positional[expected])));

  // An option the command has no use for is refused rather than ignored: a script that passes
  // --power to read would otherwise believe something was written.
  const auto refuse = [&](const QCommandLineOption& option) {
    return UsageError(QStringLiteral("--%1 does not apply to %2")
                          .arg(option.names().constLast(), QLatin1String(command->name)));
  };
  const bool program = command->command == TCommand::Program;
  if (command->command == TCommand::Ports && parser.isSet(json)) return refuse(json);
  if (!program && parser.isSet(count)) return refuse(count);
  if (!program && parser.isSet(log)) return refuse(log);
  if (!command->takesParams) {
    for (const QCommandLineOption* option : {&freq, &from})
      if (parser.isSet(*option)) return refuse(*option);
    for (const QCommandLineOption& option : lists)
      if (parser.isSet(option)) return refuse(option);
  }

  TParsedCommandLine parsed;
  TRequest& request = parsed.request;
  request.command = command->command;
  request.port = command->takesPort ? positional[1] : QString();
  request.json = parser.isSet(json);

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
  parsed.outcome = TParsedCommandLine::Outcome::Run;
  return parsed;
}

}  // namespace kvr::cli
