// The one table of kvrctl's and kvrsim's commands and options. Parsing, the refusal of an
// option a command has no use for, --help, the manual pages' option sections and the shell
// completions are all made from it, so none of them can fall behind the others.
//
// A new option is one row in KvrctlTable() or KvrsimTable() (OptionTable.cpp): its name, the
// commands it applies to, the kind of value it takes and its help. A new command is one row in
// the commands. The parser of each tool then still has to act on the value.
//
// kvrctl's exit codes are written here too, as a name below and a row of the table: --help and
// the manual page list the rows, and a test holds the README's table to them.
#pragma once

#include "protocol/ModuleParams.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace kvr::cli {

// kvrctl's exit status; scripts branch on these, so they never change meaning. Each has its row
// in KvrctlTable().exits, which says what it means.
enum ExitCode : int {
  ExitOk = 0,
  ExitOther = 1,           // the program's own file (--log, --save-profile) could not be written
  ExitUsage = 2,           // bad arguments, or a --from / --log / --save-profile file unusable
  ExitNoModule = 3,        // nothing answered
  ExitRejected = 4,        // the reply was rejected, the echo did not match, or a module failed
  ExitPortError = 5,       // the port could not be opened or set up
  ExitMismatch = 6,        // verify: a field differs; compare: the two cannot talk
  ExitBelowThreshold = 7,  // linktest: a direction lost more than --max-loss allows
  ExitSignalBase = 128,    // plus the number of a stop signal
};

// What an option takes after it; the completions offer values by it.
enum class TValueKind {
  None,       // a switch
  Frequency,  // MHz
  ListEntry,  // an entry of the module's list `TOptionRow::list`
  File,       // a file name
  Other,      // a count, a glob, a version...: nothing to offer
};

struct TOptionRow {
  QString name;     // the long name, without the dashes
  QChar shortName;  // a one-letter alias, or none
  TValueKind kind = TValueKind::None;
  QString valueName;  // shown after the option ("MHZ", "FILE"); empty for a switch
  // The commands it applies to, blank-separated; empty for every command and none.
  QString commands;
  QString group;                   // the key of the help section it is listed in
  QString help;                    // one paragraph; wrapped where it is shown
  std::optional<TParamList> list;  // for ListEntry
  // The values the completions offer for an option that is no list's: the families, the
  // versions a module can report, the bands of the table. Empty to offer nothing.
  QStringList choices;

  bool AppliesTo(const QString& command) const;
  QStringList Commands() const { return commands.split(QLatin1Char(' '), Qt::SkipEmptyParts); }
  // "--freq MHZ", "-h, --help"
  QString Synopsis() const;
};

struct TCommandRow {
  QString name;
  QString operands;  // "PORT", "PORT [PORT...]", "HEX...", or empty
  bool takesPort = false;
  QString help;
};

struct TOptionGroup {
  QString key;
  QString heading;   // a paragraph before the options of the group
  QString commands;  // the commands the heading already names; a row applying to others says so
};

struct TExitRow {
  int code;
  QString meaning;          // one paragraph, the same in --help, the manual page and the README
  bool plusSignal = false;  // the code is a base that a signal's number N is added to

  // "4", or "128+N" (`spaced`: "128 + N").
  QString CodeText(bool spaced = false) const;
};

struct TToolTable {
  QString program;
  std::vector<TCommandRow> commands;  // none for kvrsim
  std::vector<TOptionGroup> groups;   // in the order they are shown
  std::vector<TOptionRow> options;
  std::vector<TExitRow> exits;  // in the order they are listed; none for kvrsim

  const TOptionRow* Option(const QString& name) const;
  const TCommandRow* Command(const QString& name) const;
  QStringList CommandNames() const;
  // The rows of one group, in table order, as far as they apply to `command` (all when empty).
  std::vector<const TOptionRow*> GroupRows(const QString& group, const QString& command = {}) const;
  // The help of a row as listed under its group: prefixed with the commands it applies to when
  // the group's heading does not name them.
  QString RowHelp(const TOptionRow& row) const;
};

const TToolTable& KvrctlTable();
const TToolTable& KvrsimTable();

// The link test's sizes.
inline constexpr int LinkTestDefaultPackets = 100;
inline constexpr int LinkTestMaxPackets = 1000000;
inline constexpr int LinkTestDefaultSize = 32;
inline constexpr int LinkTestMaxSize = 4096;
// What each packet carries besides its payload.
inline constexpr int LinkTestOverheadBytes = 23;

// kvrsim's limits on its fault modes.
inline constexpr int SimMaxFloodBytes = 65536;
inline constexpr int SimMaxDelayMs = 60000;
inline constexpr int SimMaxFlapSeconds = 86400;

// `text` broken into lines of at most `width` characters at blanks, each line indented.
QString Wrapped(const QString& text, int indent, int width);
// The options of a table as --help shows them, group by group; with `command`, only its own.
QString OptionsHelp(const TToolTable& table, const QString& command = {});
// "Exit status:" and a paragraph per exit code, as --help shows them.
QString ExitStatusHelp(const TToolTable& table);

}  // namespace kvr::cli
