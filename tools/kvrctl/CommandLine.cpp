/*
 * Turns the arguments of kvrctl into a request to run, a call for help or version, or a usage
 * error, and builds the usage and help texts from the same option table. ParseCommandLine wraps
 * ParseArguments, which checks syntax first, then the command and its operands, then single
 * options, and last the parameters, plan, link test and region. The first problem ends the parse.
 * Order matters, because later steps read what earlier ones stored in the request. Parameter
 * values are laid over each other, first-start values, then the profile, then the command line,
 * while `named` and `sources` record what was really given.
 */
#include "CommandLine.h"

#include "IdentityText.h"
#include "OptionTable.h"
#include "ParamOptions.h"
#include "Regions.h"
#include "Report.h"
#include "protocol/EscapedText.h"
#include "protocol/Frequency.h"
#include "protocol/NearestName.h"
#include "records/UnitIds.h"
#include "settings/Profile.h"

#include <QCommandLineParser>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <vector>

namespace kvr::cli {
namespace {

QString Quoted(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

// The frequency as the window would convert it, in the C locale scripts use.
std::optional<QString> ApplyFrequency(const QString& text, TModuleParams& params) {
  const TFrequencyInput input = ParseFrequencyText(text, QLocale::c());
  // Returns the problem, and nothing on success, as the other checks here do: a caller that finds
  // a value has found an error. A bad text leaves the frequency already in `params` alone.
  if (!input.valid()) return FrequencyInputText(text, input.status);
  params.kHz = input.kHz;
  return std::nullopt;
}

// --min-version takes any version a byte of tenths could say, 0.0 to 25.5, not only those a
// module reports today.
constexpr int MinVersionTenthsLimit = 255;

// "LO-HI" in MHz, both ends within the write range and in order.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ParseBand(const QString& text) {
  // "433-435" splits in two. A further dash makes three parts and is refused, rather than having
  // its tail ignored.
  const QStringList ends = text.split(QLatin1Char('-'));
  if (ends.size() != 2) return std::nullopt;
  const TFrequencyInput low = ParseFrequencyText(ends[0], QLocale::c());
  const TFrequencyInput high = ParseFrequencyText(ends[1], QLocale::c());
  // Equal ends pass, so "433-433" is a band of one frequency. The result is in kHz: "433-435"
  // gives 433000 and 435000.
  if (!low.valid() || !high.valid() || low.kHz > high.kHz) return std::nullopt;
  return std::make_pair(low.kHz, high.kHz);
}

// Why a profile cannot go to `path`, checked before any port is opened so that a module is not
// read for nothing: a file that is there is kept unless `force`, and a folder, a FIFO or a device
// is never a profile.
std::optional<QString> ProfileTargetProblem(const QString& path, bool force) {
  if (path.isEmpty()) return QStringLiteral("needs a file name");
  const QFileInfo file(path);
  // exists() follows links and is false for one whose target is gone. Without the second test such
  // a link would pass for a free name.
  if (!file.exists() && !file.isSymLink()) {
    const QFileInfo folder(file.absolutePath());
    // The folder has to be there already. For a bare file name it is the current one.
    if (!folder.isDir()) return QStringLiteral("%1: no such folder").arg(file.absolutePath());
    return std::nullopt;
  }
  if (!file.exists()) return QStringLiteral("%1 is a link that leads nowhere").arg(path);
  if (!file.isFile()) return QStringLiteral("%1 is not a regular file").arg(path);
  // Comes after the checks for links and special files, so --force lifts this refusal and none of
  // the others.
  if (!force) return QStringLiteral("%1 is there already; --force replaces it").arg(path);
  return std::nullopt;
}

// --plan, --per-row, --resume and program's --dry-run, after the parameters they complete: the
// plan is read and checked whole here, before any port is opened.
std::optional<QString> ApplyPlan(const QCommandLineParser& parser, TRequest& request) {
  const auto isSet = [&](const char* name) { return parser.isSet(QLatin1String(name)); };
  const auto value = [&](const char* name) { return parser.value(QLatin1String(name)); };
  // Without a plan, the options that complete one are refused rather than ignored. --dry-run is
  // refused for program alone, since write has a dry run without a plan.
  if (!isSet("plan")) {
    for (const char* option : {"per-row", "resume"})
      if (isSet(option)) return QStringLiteral("--%1 goes with --plan").arg(QLatin1String(option));
    if (request.command == TCommand::Program && request.dryRun)
      return QStringLiteral("program --dry-run goes with --plan");
    return std::nullopt;
  }
  if (isSet("verify-only"))
    return QStringLiteral("--plan writes each unit; --verify-only writes nothing");
  if (isSet("id-start"))
    return QStringLiteral("--id-start and --plan both name the units; the plan's unit column does");
  if (isSet("per-row")) {
    bool ok = false;
    // toInt gives 0 and clears `ok` on text such as "2x", and the lower limit refuses 0 and
    // negative numbers, so perRow is at least 1 when set from here.
    request.perRow = value("per-row").trimmed().toInt(&ok);
    if (!ok || request.perRow < 1)
      return QStringLiteral("--per-row: %1 is not a whole number of modules from 1")
          .arg(Quoted(value("per-row")));
  }
  if (isSet("resume")) {
    // Relies on the caller having stored --log and --dry-run in the request before this runs.
    if (request.logPath.isEmpty())
      return QStringLiteral("--resume needs --log FILE, the record it resumes from");
    if (request.dryRun) return QStringLiteral("--resume needs a run; --dry-run opens no port");
    request.resume = true;
  }
  QString why;
  // The params handed over already carry the profile and the command line, so this has to run
  // after both have been applied.
  std::optional<TPlan> plan = LoadPlan(value("plan"), request.params, why);
  if (!plan) return QStringLiteral("--plan ") + why;
  // Every module of a plan gets values someone chose for it.
  QStringList unnamed, options;
  for (const TParamField field : AllParamFields) {
    // The field's number is the index into `columns` and `named` alike: 0 is the frequency, and a
    // list's field is 1 plus the list's own number.
    const std::size_t i = std::size_t(field);
    // A column in the plan or a value given outside it is enough. First-start values count as
    // neither.
    if (plan->columns[i] || request.named[i]) continue;
    const QString option = field == TParamField::Frequency
                               ? QStringLiteral("freq")
                               : QLatin1String(FieldOf(ListOfField(field)).option);
    unnamed << option;
    options << QStringLiteral("--") + option;
  }
  if (!unnamed.isEmpty()) {
    // The last name is taken off so that the message can read "a, b or c". If nothing remains,
    // exactly one was missing and the wording turns singular: with freq and power missing it says
    // "no freq or power column" and "name --freq, --power".
    const QString last = unnamed.takeLast();
    const bool one = unnamed.isEmpty();
    return QStringLiteral(
               "--plan %1 has no %2 column, and nothing gives %3: name %4 (or take %3 "
               "--from a profile); a plan never falls back to first-start values")
        .arg(plan->path,
             one ? last : unnamed.join(QStringLiteral(", ")) + QStringLiteral(" or ") + last,
             one ? QStringLiteral("it") : QStringLiteral("them"),
             options.join(QStringLiteral(", ")));
  }
  // Shared and const: copies of the request point to the same plan, and none of them can change
  // its rows.
  request.plan = std::make_shared<const TPlan>(std::move(*plan));
  return std::nullopt;
}

// `showUsage` is set for a missing or unknown command. Left false, it lets ParseCommandLine point
// to the help of the command that was typed.
TParsedCommandLine UsageError(const QString& message, bool showUsage = false) {
  TParsedCommandLine parsed;
  parsed.outcome = TParsedCommandLine::Outcome::UsageError;
  parsed.error = message;
  parsed.showUsage = showUsage;
  return parsed;
}

// The first unknown option as it was typed, dashes and all, with a hint when one is close.
QString UnknownOption(const QStringList& arguments, const QString& name,
                      const QList<QCommandLineOption>& known) {
  // The fallback when no argument matches. The parser reports names without their dashes, so the
  // arguments are searched for the spelling the user will recognise: "-frq=433" is reported as
  // "-frq".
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
  // ParseArguments puts the short name in front of the long one, so the last name is the long one.
  // One-letter names are left out because they would be poor suggestions.
  for (const QCommandLineOption& option : known)
    if (option.names().constLast().size() > 1) names << option.names().constLast();
  const QString nearest = NearestName(name, names);
  return nearest.isEmpty()
             ? QStringLiteral("unknown option %1").arg(typed)
             : QStringLiteral("unknown option %1; did you mean --%2?").arg(typed, nearest);
}

// "--freq needs a value (MHZ)" for an option typed last without its value, as the other usage
// errors read; nothing for any other parser error.
std::optional<QString> MissingValue(const QStringList& arguments, const TToolTable& table) {
  // An option that needs a value takes the next argument, so a value can be missing only after the
  // last one. The size test keeps the program's own name from being read as an option.
  const QString last = arguments.size() > 1 ? arguments.constLast() : QString();
  // With an "=" the value was given, even if it is empty, so the error is a different one.
  if (!last.startsWith(QLatin1Char('-')) || last.contains(QLatin1Char('='))) return std::nullopt;
  const QString name = QString(last).remove(QRegularExpression(QStringLiteral("^-+")));
  for (const TOptionRow& row : table.options)
    if (!row.valueName.isEmpty() &&
        (row.name == name || (name.size() == 1 && row.shortName == name[0])))
      return QStringLiteral("--%1 needs a value (%2)").arg(row.name, row.valueName);
  return std::nullopt;
}

}  // namespace

QString UsageText() {
  const TToolTable& table = KvrctlTable();
  QString text;
  for (const TCommandRow& command : table.commands) {
    QString line = QStringLiteral("kvrctl ") + command.name;
    if (!command.operands.isEmpty()) line += QLatin1Char(' ') + command.operands;
    if (!table.GroupRows(QStringLiteral("parameters"), command.name).empty())
      line += QStringLiteral(" [PARAMETERS]");
    // One option of the command's own, outside the parameters, is enough for the mark. Global
    // options do not count, as they apply everywhere.
    for (const TOptionRow& row : table.options)
      if (!row.commands.isEmpty() && row.AppliesTo(command.name) &&
          row.group != QLatin1String("parameters")) {
        line += QStringLiteral(" [OPTIONS]");
        break;
      }
    // The padding of later lines is as wide as "Usage: ", seven characters, so the commands line
    // up.
    text += (text.isEmpty() ? QStringLiteral("Usage: ") : QStringLiteral("       ")) + line +
            QLatin1Char('\n');
  }
  return text + TryHelpText() + QLatin1Char('\n');
}

QString TryHelpText(const QString& command) {
  return QStringLiteral("Try 'kvrctl %1--help' for more information.")
      .arg(command.isEmpty() ? QString() : command + QLatin1Char(' '));
}

QString HelpText(const QString& command) {
  const TToolTable& table = KvrctlTable();
  // A name that is no command falls through to the general help below.
  if (const TCommandRow* row = table.Command(command)) {
    QString help =
        QStringLiteral("Usage: kvrctl %1%2 [OPTIONS]\n\n")
            .arg(row->name, row->operands.isEmpty() ? QString() : QLatin1Char(' ') + row->operands);
    help += Wrapped(row->help, 0, 92) + QLatin1Char('\n');
    return help + OptionsHelp(table, command);
  }
  QString help = QStringLiteral(
      "kvrctl configures a radio data-modem module over a serial port, with the same frames,\n"
      "waits and checks as the KVR Tool window.\n"
      "\n"
      "Commands:\n");
  for (const TCommandRow& row : table.commands) {
    const QString name = QStringLiteral("  ") + row.name +
                         (row.operands.isEmpty() ? QString() : QLatin1Char(' ') + row.operands);
    const QString text = Wrapped(row.help, 18, 92);
    // The help text arrives wrapped with an indent of 18. A name shorter than 17 takes the place
    // of that indent on the first line, which leaves at least two blanks after it: 16 characters
    // are padded to 18. A longer name gets a line to itself and the text keeps its indent.
    help += name.size() < 17 ? name.leftJustified(18) + text.mid(18) : name + '\n' + text;
  }
  help += QStringLiteral(
      "\n"
      "PORT is a name from 'kvrctl ports' or a device path (/dev/ttyUSB0,\n"
      "/dev/serial/by-id/...). 'kvrctl COMMAND --help' shows one command's options.\n"
      "\n");
  help += OptionsHelp(table);
  help += QLatin1Char('\n') + ExitStatusHelp(table);
  return help;
}

bool TRequest::AllNamed() const {
  // True when each parameter was given by the profile or the command line. Values left over from
  // the first-start set do not count.
  return std::all_of(named.begin(), named.end(), [](bool n) { return n; });
}

// The options that would fill the gaps, as the user would type them, for the error that asks for
// them. It uses the same numbering as `named`: the frequency at 0, lists from 1.
QString TRequest::Unnamed() const {
  QStringList fields;
  if (!named[0]) fields << QStringLiteral("--freq");
  for (const TListField& field : ListFields)
    if (!named[1 + static_cast<int>(field.list)])
      fields << QStringLiteral("--") + QLatin1String(field.option);
  return fields.join(QStringLiteral(", "));
}

namespace {

TParsedCommandLine ParseArguments(const QStringList& arguments) {
  const TToolTable& table = KvrctlTable();
  QCommandLineParser parser;
  // A word after a single dash is one option, so "-freq" means --freq and not four one-letter
  // options.
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  QList<QCommandLineOption> known;
  for (const TOptionRow& row : table.options) {
    // The short name goes in front and the long one stays last, which UnknownOption relies on. An
    // empty value name makes the option a plain switch.
    QStringList names{row.name};
    if (!row.shortName.isNull()) names.prepend(QString(row.shortName));
    known << QCommandLineOption(names, QString(), row.valueName);
  }
  parser.addOptions(known);
  const auto isSet = [&](const char* name) { return parser.isSet(QLatin1String(name)); };
  const auto value = [&](const char* name) { return parser.value(QLatin1String(name)); };

  if (!parser.parse(arguments)) {
    // The unknown name is asked for first, because the parser's own message has no suggestion.
    // MissingValue then covers an option without its value, and the parser's text is used for
    // whatever is left.
    if (!parser.unknownOptionNames().isEmpty())
      return UsageError(UnknownOption(arguments, parser.unknownOptionNames()[0], known));
    return UsageError(MissingValue(arguments, table).value_or(parser.errorText()));
  }
  const QStringList positional = parser.positionalArguments();
  // Answered before the command and its operands are checked, so "kvrctl write --help" works
  // without a port. Given both, help wins over version. A mistyped option has already ended the
  // parse by now.
  if (isSet("help") || isSet("version")) {
    TParsedCommandLine parsed;
    parsed.outcome =
        isSet("help") ? TParsedCommandLine::Outcome::Help : TParsedCommandLine::Outcome::Version;
    // An unknown word before --help is dropped, and the general help is shown.
    if (!positional.isEmpty() && table.Command(positional[0])) parsed.helpCommand = positional[0];
    return parsed;
  }

  if (positional.isEmpty()) return UsageError(QStringLiteral("no command given"), true);
  const TCommandRow* command = table.Command(positional[0]);
  if (!command) {
    const QString nearest = NearestName(positional[0], table.CommandNames());
    return UsageError(
        QStringLiteral("unknown command %1%2")
            .arg(Quoted(positional[0]),
                 nearest.isEmpty() ? QString() : QStringLiteral("; did you mean %1?").arg(nearest)),
        true);
  }
  const QString& name = command->name;
  const bool program = name == QLatin1String("program");
  const bool decode = name == QLatin1String("decode");
  const bool write = name == QLatin1String("write");
  const bool takesParams = !table.GroupRows(QStringLiteral("parameters"), name).empty();
  // program takes several ports, or none with --all; decode takes the bytes in pieces.
  const int expected = command->takesPort && !(program && isSet("all")) ? 2 : 1;
  if (positional.size() < expected) return UsageError(QStringLiteral("%1 needs a PORT").arg(name));
  if (decode && positional.size() < 2)
    return UsageError(QStringLiteral("decode needs the bytes in hex"));
  const bool compare = name == QLatin1String("compare");
  // Three with the command's own name: compare, A and B.
  if (compare && positional.size() != 3)
    return UsageError(
        QStringLiteral("compare needs two things to compare, A and B, each a port "
                       "or a profile file"));
  const bool linkTest = name == QLatin1String("linktest");
  if (linkTest && positional.size() != 3)
    return UsageError(QStringLiteral("linktest needs two ports, PORT_A and PORT_B"));
  if (program && isSet("all") && positional.size() > 1)
    return UsageError(QStringLiteral("--all takes no PORT; --match chooses among the ports"));
  // `expected` is also the index of the first surplus argument, so "read P1 P2" names P2. The
  // commands left out here take more operands and are checked on their own terms.
  if (positional.size() > expected && !program && !decode && !compare && !linkTest)
    return UsageError(QStringLiteral("unexpected argument %1").arg(Quoted(positional[expected])));

  // An option the command has no use for is refused rather than ignored: a script that passes
  // --power to read would otherwise believe something was written.
  for (const TOptionRow& row : table.options)
    if (!row.AppliesTo(name) && parser.isSet(row.name))
      return UsageError(QStringLiteral("--%1 does not apply to %2").arg(row.name, name));

  TParsedCommandLine parsed;
  TRequest& request = parsed.request;
  // Ties the table's names to the enum. A command added to the option table needs a line here as
  // well, or its requests keep the default command.
  static const std::pair<const char*, TCommand> Commands[] = {
      {"ports", TCommand::Ports},     {"detect", TCommand::Detect},
      {"read", TCommand::Read},       {"write", TCommand::Write},
      {"program", TCommand::Program}, {"decode", TCommand::Decode},
      {"verify", TCommand::Verify},   {"compare", TCommand::Compare},
      {"regions", TCommand::Regions}, {"linktest", TCommand::LinkTest},
  };
  for (const auto& [commandName, value] : Commands)
    if (name == QLatin1String(commandName)) request.command = value;
  // The first port. For linktest this is side A, and side B is stored further down. program has
  // the full list in `ports`.
  request.port = command->takesPort && positional.size() > 1 ? positional[1] : QString();
  request.json = isSet("json");
  if (program) request.ports = positional.mid(1);
  if (decode) request.hex = positional.mid(1);
  if (compare) request.sides = positional.mid(1);
  request.allPorts = isSet("all");
  if (isSet("match")) {
    if (!request.allPorts) return UsageError(QStringLiteral("--match goes with --all"));
    request.match = value("match");
  }
  // Stored before the expectations are checked, because the band check and write's family check
  // depend on whether the module will be read first.
  request.readFirst = !isSet("no-read-first");
  request.dryRun = isSet("dry-run");
  if (isSet("expect-family")) {
    request.expectFamily = ParseFamily(value("expect-family"));
    if (!request.expectFamily)
      return UsageError(QStringLiteral("--expect-family: %1 is not 71 or 35")
                            .arg(Quoted(value("expect-family"))));
  }
  if (isSet("min-version")) {
    request.minVersionTenths = ParseVersionTenths(value("min-version"), 0, MinVersionTenthsLimit);
    if (!request.minVersionTenths)
      return UsageError(QStringLiteral("--min-version: %1 is not a version like 1.5")
                            .arg(Quoted(value("min-version"))));
  }
  if (isSet("expect-freq-band")) {
    request.freqBandKHz = ParseBand(value("expect-freq-band"));
    if (!request.freqBandKHz)
      return UsageError(
          QStringLiteral("--expect-freq-band: %1 is not LO-HI in MHz within %2 to %3 (433-435)")
              .arg(Quoted(value("expect-freq-band")))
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
  // A dry run of write opens no port, so options that need a module or record a run are refused by
  // name. The options are tested as typed, not through the request, so the message can name the
  // one that was used.
  if (request.dryRun) {
    for (const char* option : {"expect-family", "min-version", "expect-freq-band", "no-read-first",
                               "log", "log-json", "count", "all", "match"})
      if (isSet(option))
        return UsageError(QStringLiteral("--%1 needs a module; --dry-run opens no port")
                              .arg(QLatin1String(option)));
  }
  if (isSet("log-json")) {
    request.jsonLogPath = value("log-json");
    if (request.jsonLogPath.isEmpty())
      return UsageError(QStringLiteral("--log-json needs a file name"));
  }
  if (isSet("count")) {
    bool ok = false;
    // "0", "-1" and "3 units" are all refused: toInt takes nothing but a whole number, and the
    // limit does the rest.
    request.count = value("count").trimmed().toInt(&ok);
    if (!ok || request.count < 1)
      return UsageError(QStringLiteral("--count: %1 is not a whole number of modules from 1")
                            .arg(Quoted(value("count"))));
  }
  if (isSet("log")) {
    // Must be stored before ApplyPlan, which refuses --resume without it.
    request.logPath = value("log");
    if (request.logPath.isEmpty()) return UsageError(QStringLiteral("--log needs a file name"));
  }
  if (isSet("id-start")) {
    request.idStart = value("id-start");
    // This check reports with an empty string for no problem, unlike the optional texts used
    // elsewhere.
    if (const QString problem = UnitIdProblem(request.idStart); !problem.isEmpty())
      return UsageError(QStringLiteral("--id-start: ") + problem);
  }
  request.longListing = isSet("long");
  // Set before the profile's target is checked, since that check asks for it. The branch below
  // refuses --force when there is nothing for it to replace.
  request.force = isSet("force");
  if (isSet("save-profile")) {
    request.saveProfilePath = value("save-profile");
    if (const auto problem = ProfileTargetProblem(request.saveProfilePath, request.force))
      return UsageError(QStringLiteral("--save-profile: ") + *problem);
  } else if (request.force) {
    return UsageError(QStringLiteral("--force goes with --save-profile"));
  }

  if (takesParams) {
    TModuleParams& params = request.params;
    // A complete set to start from, so a field nobody gives still holds a valid value. `named`
    // stays false for these, which lets the later checks tell a default from a choice.
    params = FirstStartParams();
    // The file first, then the command line over it; each source is checked as it is applied
    // so an error names where the bad value came from.
    std::optional<TProfile> profile;
    if (isSet("from")) {
      // The profile's own rules, as the window's Load applies them; a key the file lacks names
      // nothing, and whatever then takes its place says so.
      request.fromPath = value("from");
      QString why;
      profile = LoadProfile(request.fromPath, why);
      if (!profile) return UsageError(QStringLiteral("--from ") + why);
      for (const TParamField field : AllParamFields) {
        const std::size_t i = std::size_t(field);
        // A key the file does not hold leaves the first-start value in place and the field
        // unnamed.
        if (!profile->held[i]) continue;
        if (field == TParamField::Frequency)
          params.kHz = profile->params.kHz;
        else
          params[ListOfField(field)] = profile->params[ListOfField(field)];
        request.named[i] = true;
        request.sources[i] = TRequest::TSource::Profile;
      }
    }
    // Applied after the profile, so a frequency typed here replaces the file's value and its
    // recorded source. The lists below follow the same rule.
    if (isSet("freq")) {
      if (const auto problem = ApplyFrequency(value("freq"), params))
        return UsageError(QStringLiteral("--freq: ") + *problem);
      request.named[0] = true;
      request.sources[0] = TRequest::TSource::CommandLine;
    }
    for (const TListField& field : ListFields) {
      if (!isSet(field.option)) continue;
      const QString text = value(field.option);
      // No index limit is passed, so a position must lie within the list: "index:2" is the third
      // entry. A number means the value itself, so "9600" is looked up as a rate.
      const std::optional<int> index = ParseListValue(field.list, text);
      if (!index)
        return UsageError(
            QStringLiteral("--%1: %2 is none of its values: %3")
                .arg(QLatin1String(field.option), Quoted(text), ListChoices(field.list)));
      // What is stored is the position in the list, not the value that was typed.
      params[field.list] = *index;
      request.named[1 + static_cast<int>(field.list)] = true;
      request.sources[1 + static_cast<int>(field.list)] = TRequest::TSource::CommandLine;
    }
    // Runs after the command line, so a key the file lacks is listed only if no option gave it
    // either. That is what lets the message below say "either".
    if (profile)
      for (const QString& key : profile->MissingKeys())
        for (const TParamField field : AllParamFields)
          if (ProfileKeyOf(field) == key && !request.named[std::size_t(field)])
            request.fromMissing << key;
    // Without a read there are no module values to keep, so nothing may be left unsaid.
    if (write && (!request.readFirst || request.dryRun) && !request.AllNamed())
      return UsageError(
          QStringLiteral("%1 writes all six parameters without reading the module; missing: %2 %3")
              .arg(request.dryRun ? QStringLiteral("--dry-run") : QStringLiteral("--no-read-first"),
                   request.Unnamed(),
                   request.fromPath.isEmpty()
                       ? QStringLiteral("(or take them --from a KVR.ini)")
                       : QStringLiteral("(%1 has no %2 either)")
                             .arg(EscapedText(request.fromPath),
                                  request.fromMissing.join(QStringLiteral(", ")))));
  }
  // Called for each command, with or without --plan, since it also refuses the options that make
  // no sense without one. By now the params, `named`, the log path and the dry run are settled,
  // and it reads them all.
  if (const auto problem = ApplyPlan(parser, request)) return UsageError(*problem);
  if (linkTest) {
    // The operand count was checked above, so the third one is there.
    request.link.portB = positional[2];
    // Hands over the options by name. An absent option gives nothing, while one given with an
    // empty value gives an empty text, so the reader can tell the two apart.
    const TOptionValue option = [&](const char* optionName) -> std::optional<QString> {
      if (!isSet(optionName)) return std::nullopt;
      return value(optionName);
    };
    if (const auto problem = ReadLinkTestOptions(option, request.params, request.link))
      return UsageError(*problem);
  }
  // Has to come before the plan's rows are checked: they use the request's region and strict flag,
  // which nothing earlier in this function sets.
  if (const auto problem =
          ApplyVerifyAndRegion(isSet("region") ? value("region") : QString(),
                               isSet("strict-region"), isSet("verify-only"), request))
    return UsageError(*problem);
  // With frequencies in the plan, each row is held against the region. The first one that draws a
  // warning refuses the whole plan before any port is opened, and the message gives the plan's
  // line and the unit.
  if (request.strictRegion && request.PlanGivesFrequency())
    for (const TPlanRow& row : request.plan->rows)
      if (const auto warning = RegionWarning(request.region, row.params.kHz))
        return UsageError(QStringLiteral("--strict-region: %1:%2: unit %3: %4")
                              .arg(request.plan->path)
                              .arg(row.line)
                              .arg(EscapedText(row.unit), *warning));
  // Set at the very end, so a request is marked to run only after passing the checks above.
  parsed.outcome = TParsedCommandLine::Outcome::Run;
  return parsed;
}

}  // namespace

TParsedCommandLine ParseCommandLine(const QStringList& arguments) {
  // The parse may have failed before the operands were known, so the raw arguments are searched
  // and the first one that is a command's name is taken. Errors that show the full usage are left
  // without one, as they concern the command itself.
  TParsedCommandLine parsed = ParseArguments(arguments);
  // An error in a command points to that command's own help.
  if (parsed.outcome == TParsedCommandLine::Outcome::UsageError && !parsed.showUsage)
    for (const QString& argument : arguments.mid(1))
      if (KvrctlTable().Command(argument)) {
        parsed.helpCommand = argument;
        break;
      }
  return parsed;
}

}  // namespace kvr::cli
