// optiondoc: fills the parts of the manual pages and the shell completions that come from the
// option table. Run by the build, never installed:
//
//   optiondoc TEMPLATE OUTPUT
//
// copies TEMPLATE to OUTPUT with every @NAME@ replaced by the text of that name below; a name
// it does not know is an error, so a template never ships with a placeholder left in it.

#include "OptionTable.h"

#include "ParamOptions.h"
#include "ValueText.h"

#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

#include <cstdio>
#include <functional>
#include <map>

namespace {

using namespace kvr::cli;

// Text as roff shows it: dashes and backslashes kept, a leading dot or quote not a request.
QString Roff(QString text) {
  // Backslashes go first because the next replacement adds some of its own. In the other order "-"
  // would become "\-" and then "\e-", and the page would show a backslash before each dash.
  text.replace(QLatin1Char('\\'), QStringLiteral("\\e"));
  text.replace(QLatin1Char('-'), QStringLiteral("\\-"));
  // roff reads a line that begins with a dot or a quote as a request and drops it from the page.
  // The zero-width \& in front makes it text again, and costs nothing when the piece lands in
  // mid-line.
  if (text.startsWith(QLatin1Char('.')) || text.startsWith(QLatin1Char('\'')))
    text.prepend(QStringLiteral("\\&"));
  return text;
}

// The line that follows .TP, in one of three shapes. A short name h for help gives .BR \-h ", "
// \-\-help, where BR alternates bold and roman so that the comma stays roman. A row with neither
// short name nor value is bold alone, and a value name follows in italics.
QString ManOptionTag(const TOptionRow& row) {
  QString tag;
  if (!row.shortName.isNull())
    return QStringLiteral(".BR \\-%1 \", \" \\-\\-%2\n").arg(row.shortName).arg(Roff(row.name));
  if (row.valueName.isEmpty()) return QStringLiteral(".B \\-\\-%1\n").arg(Roff(row.name));
  return QStringLiteral(".BI \\-\\-%1 \" %2\"\n").arg(Roff(row.name), Roff(row.valueName));
}

// Groups come out in the table's order. Each option is a .TP entry: the line after .TP is the tag,
// so ManOptionTag has to end in a line break before the help text starts.
QString ManOptions(const TToolTable& table) {
  QString text;
  for (const TOptionGroup& group : table.groups) {
    const auto rows = table.GroupRows(group.key);
    // Skipped before the heading is written, so a group without options leaves no bare heading on
    // the page.
    if (rows.empty()) continue;
    if (!group.heading.isEmpty()) text += QStringLiteral(".PP\n") + Roff(group.heading) + '\n';
    for (const TOptionRow* row : rows)
      text += QStringLiteral(".TP\n") + ManOptionTag(*row) + Roff(table.RowHelp(*row)) + '\n';
  }
  return text;
}

// A sentence of the table as the manual page shows it: capitalised unless it begins with a
// command's name, ended, options in bold.
QString ManSentence(const TToolTable& table, QString text) {
  // Command names are typed in lower case, so a sentence that begins with one keeps its first
  // letter: "write failed" stays as it is, while "no module" becomes "No module".
  static const QRegularExpression firstWord(QStringLiteral("^[a-z-]+"));
  if (!text.isEmpty() && !table.Command(firstWord.match(text).captured()))
    text[0] = text[0].toUpper();
  if (!text.endsWith(QLatin1Char('.'))) text += QLatin1Char('.');
  // A letter has to follow the two dashes, so a dash used as punctuation is not set in bold. Inner
  // dashes belong to the name, which keeps --min-version in one piece.
  static const QRegularExpression option(QStringLiteral("--[a-z][a-z-]*"));
  QString roff;
  qsizetype last = 0;
  // The text between options and the options themselves are escaped piece by piece, and the font
  // changes are added afterwards. Escaping the finished line instead would turn \fB into \efB.
  // "Use --from here." becomes "Use \fB\-\-from\fR here."
  for (auto it = option.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    roff += Roff(text.mid(last, match.capturedStart() - last)) + QStringLiteral("\\fB") +
            Roff(match.captured()) + QStringLiteral("\\fR");
    last = match.capturedEnd();
  }
  // The rest after the last option, or the whole sentence when it names none.
  return roff + Roff(text.mid(last));
}

// Each exit code is a tagged paragraph, its meaning passed through ManSentence so that table
// fragments read as sentences.
QString ManExitStatus(const TToolTable& table) {
  QString text;
  for (const TExitRow& row : table.exits)
    text += QStringLiteral(".TP\n.B %1\n").arg(row.CodeText(true)) +
            ManSentence(table, row.meaning) + QLatin1Char('\n');
  return text;
}

QString ManCommands(const TToolTable& table) {
  QString text;
  for (const TCommandRow& command : table.commands) {
    text += QStringLiteral(".TP\n");
    // BI alternates bold and italic between its arguments. The quotes hold the leading blank and
    // keep several operands in one argument, so "A B" stays italic throughout: .BI compare " A B".
    text += command.operands.isEmpty()
                ? QStringLiteral(".B %1\n").arg(command.name)
                : QStringLiteral(".BI %1 \" %2\"\n").arg(command.name, Roff(command.operands));
    text += Roff(command.help) + '\n';
  }
  return text;
}

// One synopsis line for each command. The .br at its end is needed because roff would otherwise
// fill the commands into one paragraph.
QString ManSynopsis(const TToolTable& table) {
  QString text;
  for (const TCommandRow& command : table.commands) {
    text += QStringLiteral(".B %1 %2\n").arg(table.program, command.name);
    if (!command.operands.isEmpty()) text += QStringLiteral(".I %1\n").arg(Roff(command.operands));
    // Rows without a command list are the global ones and do not count here, or each command would
    // claim to have options of its own.
    bool options = false;
    for (const TOptionRow& row : table.options)
      options = options || (!row.commands.isEmpty() && row.AppliesTo(command.name));
    if (options) text += QStringLiteral(".RI [ OPTIONS ]\n");
    text += QStringLiteral(".br\n");
  }
  return text;
}

// The long option names for one command, or the global ones when `command` is empty. Short names
// are left out.
QStringList OptionWords(const TToolTable& table, const QString& command) {
  QStringList words;
  for (const TOptionRow& row : table.options) {
    if (command.isEmpty() ? row.commands.isEmpty() : row.AppliesTo(command))
      words << QStringLiteral("--") + row.name;
  }
  return words;
}

// Long names of the rows that `keep` accepts, joined as the alternatives of a shell case pattern:
// "--log | --from".
QString Alternatives(const TToolTable& table, const std::function<bool(const TOptionRow&)>& keep) {
  QStringList names;
  for (const TOptionRow& row : table.options)
    if (keep(row)) names << QStringLiteral("--") + row.name;
  return names.join(QStringLiteral(" | "));
}

// Single-quoted for the shell.
QString ShellQuoted(QString text) {
  // A single-quoted shell string has no escapes, so an inner quote closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  return QLatin1Char('\'') + text.replace(QLatin1Char('\''), QStringLiteral("'\\''")) +
         QLatin1Char('\'');
}

// What the completions offer after an option: a list's entries, or the row's own choices.
QStringList OfferedValues(const TOptionRow& row) {
  // A ListEntry row must have its list set, since it is dereferenced below. The other kinds give
  // their choices, and an empty result tells the callers that there is nothing to offer.
  if (row.kind != TValueKind::ListEntry) return row.choices;
  QStringList entries;
  for (const QString& entry : kvr::ValueList(*row.list).entries)
    entries << entry.trimmed();
  return entries;
}

QString BashListValues(const TToolTable& table) {
  QString text;
  for (const TOptionRow& row : table.options) {
    const QStringList values = OfferedValues(row);
    if (values.isEmpty()) continue;
    // The values are separated by line breaks rather than blanks, so an entry that contains a
    // blank can still be told from its neighbours.
    text += QStringLiteral("    --%1) values=%2 ;;\n")
                .arg(row.name, ShellQuoted(values.join(QLatin1Char('\n'))));
  }
  return text;
}

QString BashCommandOptions(const TToolTable& table) {
  QString text;
  for (const TCommandRow& command : table.commands)
    text += QStringLiteral("    %1) options=\"%2\" ;;\n")
                .arg(command.name, OptionWords(table, command.name).join(QLatin1Char(' ')));
  return text;
}

// The first sentence of a help text, for the short descriptions zsh shows beside each word,
// with what _arguments would take for its own syntax escaped.
QString ZshDescription(const QString& help) {
  // Without a ". " in the text, section returns all of it, and the closing dot is then cut below.
  // "Write the log. Appends." gives "Write the log".
  QString text = help.section(QStringLiteral(". "), 0, 0);
  if (text.endsWith(QLatin1Char('.'))) text.chop(1);
  // The description ends up inside single quotes, in a spec where colons separate fields and
  // square brackets enclose the description. Colons can be escaped; brackets are swapped for round
  // ones.
  text.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
  text.replace(QLatin1Char(':'), QStringLiteral("\\:"));
  text.replace(QLatin1Char('['), QLatin1Char('('));
  text.replace(QLatin1Char(']'), QLatin1Char(')'));
  return text;
}

// A word of a zsh value list, with its blanks and brackets escaped.
QString ZshWord(const QString& word) {
  QString text;
  for (const QChar c : word) {
    if (QStringLiteral(" ()\\:'\"").contains(c)) text += QLatin1Char('\\');
    text += c;
  }
  return text;
}

// Builds one _arguments spec: the option, its description in brackets, and for an option with a
// value a ":message:action" part that says how to complete it.
QString ZshOptionSpec(const TOptionRow& row) {
  QString described = QStringLiteral("--%1[%2]").arg(row.name, ZshDescription(row.help));
  // The quotes close around the braces so that the shell expands them into two specs, one for each
  // spelling. The list in parentheses stops zsh from offering one spelling once the other is
  // typed. The outer quotes are added at the return.
  if (!row.shortName.isNull())
    described = QStringLiteral("(-%1 --%2)'{-%1,--%2}'[%3]")
                    .arg(row.shortName)
                    .arg(row.name, ZshDescription(row.help));
  switch (row.kind) {
    case TValueKind::None:
      break;
    case TValueKind::File:
      described += QStringLiteral(":%1:_files").arg(row.valueName.toLower());
      break;
    case TValueKind::ListEntry:
    case TValueKind::Frequency:
    case TValueKind::Other:
      // A fixed set of values becomes the action itself, as a list in parentheses. An option
      // without one falls through to the region function or to a blank action, which shows the
      // message and offers no matches.
      if (const QStringList values = OfferedValues(row); !values.isEmpty()) {
        QStringList words;
        for (const QString& value : values)
          words << ZshWord(value);
        described +=
            QStringLiteral(":%1:(%2)").arg(row.valueName.toLower(), words.join(QLatin1Char(' ')));
        break;
      }
      // The regions come from the band table, as `kvrctl regions` lists it.
      described += row.name == QLatin1String("region")
                       ? QStringLiteral(":%1:_kvrctl_regions").arg(row.valueName.toLower())
                       : QStringLiteral(":%1: ").arg(row.valueName.toLower());
      break;
  }
  return QLatin1Char('\'') + described + QLatin1Char('\'');
}

QString ZshCommands(const TToolTable& table) {
  QStringList lines;
  for (const TCommandRow& command : table.commands)
    lines << QStringLiteral("    '%1:%2'").arg(command.name, ZshDescription(command.help));
  return lines.join(QLatin1Char('\n'));
}

QString ZshGlobalArguments(const TToolTable& table) {
  QStringList specs;
  for (const TOptionRow& row : table.options)
    if (row.commands.isEmpty()) specs << ZshOptionSpec(row);
  return specs.join(QLatin1Char(' '));
}

// A command whose operands are each a port or a profile file (compare A B): neither the port
// nor the bytes of the others.
bool IsPortOrFile(const TCommandRow& command) {
  // "..." marks operands that repeat, such as the bytes decode takes, so those are excluded along
  // with commands that take a port or have no operands.
  return !command.takesPort && !command.operands.isEmpty() &&
         !command.operands.contains(QLatin1String("..."));
}

QString ZshCommandArguments(const TToolTable& table) {
  QString text;
  for (const TCommandRow& command : table.commands) {
    QStringList specs;
    for (const TOptionRow& row : table.options)
      if (row.AppliesTo(command.name)) specs << ZshOptionSpec(row);
    // Repeating operands get a "*" spec that covers each further argument. The other forms number
    // their positions.
    if (command.operands.contains(QLatin1String("...")))
      specs << (command.takesPort ? QStringLiteral("'*:port:_kvrctl_ports'")
                                  : QStringLiteral("'*:bytes in hex: '"));
    else if (command.takesPort)
      specs << QStringLiteral("'1:port:_kvrctl_ports'");
    else if (IsPortOrFile(command)) {
      // Positions count from 1, hence the increment before use: "A B" gives a spec for 1:A and one
      // for 2:B.
      int position = 0;
      for (const QString& operand : command.operands.split(QLatin1Char(' ')))
        specs << QStringLiteral("'%1:%2 (port or profile):_kvrctl_ports_or_files'")
                     .arg(++position)
                     .arg(operand);
    }
    // The specs are joined with a backslash and a line break, so the shell reads the whole
    // _arguments call as one command.
    text += QStringLiteral("    %1)\n      _arguments -s \\\n        %2\n      ;;\n")
                .arg(command.name, specs.join(QStringLiteral(" \\\n        ")));
  }
  return text;
}

// Maps a placeholder's name to the function that makes its text. A text is built when the template
// asks for it, so a template for one page does not pay for the others. A new placeholder needs an
// entry here before a template can use it.
std::map<QString, std::function<QString()>> Fills() {
  const TToolTable& ctl = KvrctlTable();
  const auto hasValue = [](const TOptionRow& row) { return row.kind != TValueKind::None; };
  return {
      {QStringLiteral("KVRCTL_MAN_SYNOPSIS"), [&] { return ManSynopsis(ctl); }},
      {QStringLiteral("KVRCTL_MAN_COMMANDS"), [&] { return ManCommands(ctl); }},
      {QStringLiteral("KVRCTL_MAN_OPTIONS"), [&] { return ManOptions(ctl); }},
      {QStringLiteral("KVRCTL_MAN_EXIT_STATUS"), [&] { return ManExitStatus(ctl); }},
      {QStringLiteral("KVRSIM_MAN_OPTIONS"), [] { return ManOptions(KvrsimTable()); }},
      {QStringLiteral("BASH_COMMANDS"), [&] { return ctl.CommandNames().join(QLatin1Char(' ')); }},
      {QStringLiteral("BASH_PORT_COMMANDS"),
       [&] {
         QStringList names;
         for (const TCommandRow& command : ctl.commands)
           if (command.takesPort) names << command.name;
         return names.join(QStringLiteral(" | "));
       }},
      {QStringLiteral("BASH_MANY_PORT_COMMANDS"),
       [&] {
         QStringList names;
         for (const TCommandRow& command : ctl.commands)
           if (command.takesPort && command.operands.contains(QLatin1String("...")))
             names << command.name;
         return names.join(QStringLiteral(" | "));
       }},
      {QStringLiteral("BASH_PORT_OR_FILE_COMMANDS"),
       [&] {
         QStringList names;
         for (const TCommandRow& command : ctl.commands)
           if (IsPortOrFile(command)) names << command.name;
         return names.join(QStringLiteral(" | "));
       }},
      {QStringLiteral("BASH_GLOBAL_OPTIONS"),
       [&] { return OptionWords(ctl, QString()).join(QLatin1Char(' ')); }},
      {QStringLiteral("BASH_COMMAND_OPTIONS"), [&] { return BashCommandOptions(ctl); }},
      {QStringLiteral("BASH_VALUE_OPTIONS"), [&] { return Alternatives(ctl, hasValue); }},
      {QStringLiteral("BASH_FILE_OPTIONS"),
       [&] {
         return Alternatives(ctl,
                             [](const TOptionRow& row) { return row.kind == TValueKind::File; });
       }},
      {QStringLiteral("BASH_FREE_OPTIONS"),
       [&] {
         // Options whose value the completion cannot suggest. Files and list entries are completed
         // in other ways, and so is region, which zsh completes through a function of its own.
         return Alternatives(ctl, [](const TOptionRow& row) {
           return (row.kind == TValueKind::Frequency || row.kind == TValueKind::Other) &&
                  row.choices.isEmpty() && row.name != QLatin1String("region");
         });
       }},
      {QStringLiteral("BASH_LIST_VALUES"), [&] { return BashListValues(ctl); }},
      {QStringLiteral("ZSH_COMMANDS"), [&] { return ZshCommands(ctl); }},
      {QStringLiteral("ZSH_GLOBAL_ARGUMENTS"), [&] { return ZshGlobalArguments(ctl); }},
      {QStringLiteral("ZSH_COMMAND_ARGUMENTS"), [&] { return ZshCommandArguments(ctl); }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i)
    arguments << QString::fromLocal8Bit(argv[i]);
  // The program's name counts, so three means two operands. Wrong usage exits with 2, a file or
  // placeholder problem with 1.
  if (arguments.size() != 3) {
    std::fprintf(stderr, "usage: optiondoc TEMPLATE OUTPUT\n");
    return 2;
  }
  QFile in(arguments[1]);
  if (!in.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "optiondoc: %s: %s\n", qPrintable(arguments[1]),
                 qPrintable(in.errorString()));
    return 1;
  }
  QString text = QString::fromUtf8(in.readAll());
  const auto fills = Fills();
  // Capitals and underscores between the signs, so an "@" in ordinary text, or a lower-case word
  // between two of them, is copied as it stands.
  static const QRegularExpression placeholder(QStringLiteral("@([A-Z_]+)@"));
  QString result;
  qsizetype last = 0;
  for (auto it = placeholder.globalMatch(text); it.hasNext();) {
    const QRegularExpressionMatch match = it.next();
    const auto fill = fills.find(match.captured(1));
    // The output has not been opened yet, so an unknown name leaves an earlier output file as it
    // was.
    if (fill == fills.end()) {
      std::fprintf(stderr, "optiondoc: %s: unknown placeholder %s\n", qPrintable(arguments[1]),
                   qPrintable(match.captured(0)));
      return 1;
    }
    QString value = fill->second();
    // A man-page part ends in its own line break; the template's line has one already.
    if (value.endsWith(QLatin1Char('\n')) &&
        text.mid(match.capturedEnd(), 1) == QLatin1String("\n"))
      value.chop(1);
    // Matches are sought in the template, not in the result, so an "@NAME@" inside an inserted
    // text is not expanded again.
    result += text.mid(last, match.capturedStart() - last) + value;
    last = match.capturedEnd();
  }
  result += text.mid(last);
  // QSaveFile writes to a temporary file and puts it in place at commit, so a failed write never
  // leaves a half-filled page for the build to pick up.
  QSaveFile out(arguments[2]);
  if (!out.open(QIODevice::WriteOnly) || out.write(result.toUtf8()) < 0 || !out.commit()) {
    std::fprintf(stderr, "optiondoc: %s: %s\n", qPrintable(arguments[2]),
                 qPrintable(out.errorString()));
    return 1;
  }
  return 0;
}
