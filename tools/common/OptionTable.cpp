/*
 * Describes the command lines of kvrctl and kvrsim as data and turns that data into help text.
 * KvrctlTable and KvrsimTable each build their table on the first call and then hand out the same
 * constant object. Within a table the parts are tied by text: an option names its group by key and
 * its commands as words in one string, so a misspelt key drops the option from the help.
 * OptionsHelp walks the groups in table order and lays out their rows with GroupRows, Synopsis,
 * RowHelp and Wrapped, while ExitStatusHelp prints the exit codes.
 */
#include "OptionTable.h"

#include "ParamOptions.h"
#include "ValueText.h"
#include "protocol/Bands.h"
#include "protocol/Frames.h"
#include "protocol/Frequency.h"
#include "tools/virtualmodule/ModuleDefaults.h"

#include <QLocale>

#include <limits>

namespace kvr::cli {
namespace {

// The full line width, indentation included: help text that starts at HelpColumn has 92 - 22 = 70
// characters a line.
constexpr int HelpWidth = 92;
constexpr int HelpColumn = 22;
// An exit code's paragraph in --help: shorter lines than the options', the later ones indented to
// where a one-digit code's meaning begins.
constexpr int ExitHelpWidth = 86;
// Two blanks, one digit and two more blanks, which is what ExitStatusHelp prints before the first
// word. A change there has to be made here too, or the later lines stop lining up.
constexpr int ExitHelpIndent = 5;

// Fifteen significant digits hide the binary error of the multiplication and are still enough for
// any 32-bit count of kHz. The 'g' form drops trailing zeros: 433920 gives 433.92 and 434000 gives
// 434. The C locale keeps '.' as the decimal mark whatever the user's settings.
QString Mhz(std::uint32_t kHz) { return QLocale::c().toString(kHz * 0.001, 'g', 15); }

// Leaves all but the first letter alone, so capitals inside a label survive. The test is needed
// because text[0] of an empty QString is out of range.
QString Capitalised(QString text) {
  if (!text.isEmpty()) text[0] = text[0].toUpper();
  return text;
}

// Keeps the zero of a whole version: 15 gives 1.5 and 20 gives 2.0, a form ParseVersionTenths
// reads back. The tenths must not be negative, since / and % would both carry the sign: -15 would
// give -1.-5.
QString VersionText(int tenths) { return QString::asprintf("%d.%d", tenths / 10, tenths % 10); }

// The entries of the first-start set, for the help that says what is written when nothing is.
QString FirstStartSummary() {
  // The values are taken from FirstStartParams when the table is built, so the help follows a
  // change of that set by itself. Frequency comes first, then the list parameters in the order of
  // ListFields, as in the options below.
  const TModuleParams first = FirstStartParams();
  QStringList values{Mhz(first.kHz) + QStringLiteral(" MHz")};
  for (const TListField& field : ListFields)
    values << ListValueText(field.list, first[field.list]);
  return values.join(QStringLiteral(", "));
}

TToolTable MakeKvrctlTable() {
  const TModuleParams first = FirstStartParams();
  TToolTable table;
  table.program = QStringLiteral("kvrctl");
  // The flag in third place is true where the operands are serial ports. It is false for compare,
  // whose A and B may each be a profile file. A command added here must also be added to the rows
  // of the options it takes, since those name their commands themselves.
  table.commands = {
      {QStringLiteral("ports"), QString(), false,
       QStringLiteral("Lists the serial ports, one a line, as the window lists them; with --long "
                      "or --json, what the system knows of each port's adapter.")},
      {QStringLiteral("detect"), QStringLiteral("PORT"), true,
       QStringLiteral("Asks once whether a module answers; prints its family and version.")},
      {QStringLiteral("read"), QStringLiteral("PORT"), true,
       QStringLiteral("Reads the module's six parameters; --save-profile keeps them as a "
                      "profile.")},
      {QStringLiteral("write"), QStringLiteral("PORT"), true,
       QStringLiteral(
           "Reads the module, writes the parameters named and checks the module's echo of "
           "them. The parameters not named keep the values the module has; shows the values "
           "written and the fields that changed.")},
      {QStringLiteral("program"), QStringLiteral("PORT [PORT...]"), true,
       QStringLiteral(
           "Production line: polls each port five times a second and writes one full set of "
           "parameters (printed once at the start) to every module that appears, once per "
           "appearance, verifying each. The ports run side by side; a slow, failing or "
           "vanished port never holds up another. A module counts as gone after 3 unanswered "
           "polls; a failed write is retried on the next answered poll. One result line per "
           "module (time, port, family, version, values, PASS/FAIL/REFUSED) goes to standard "
           "output, progress to standard error. A module whose writes never verified gets its "
           "FAIL line when it is removed, or when the run ends. A port that goes away (an "
           "adapter unplugged) is reopened when it comes back. Ctrl-C, SIGTERM, SIGHUP or SIGQUIT "
           "ends the run after the exchanges under way; a summary per port (programmed, failed, "
           "refused, "
           "modules per hour) goes to standard error, and with --json to standard output "
           "too.")},
      {QStringLiteral("decode"), QStringLiteral("HEX..."), false,
       QStringLiteral("Names each byte of a query, a write frame or a module's reply (\"a5 5a "
                      "...\", \"a55a...\" or a transcript \"0x24, 0x0a, ...\"), and says why a "
                      "reply would be rejected.")},
      {QStringLiteral("verify"), QStringLiteral("PORT"), true,
       QStringLiteral("Reads the module once, writes nothing, and compares the fields named "
                      "(on the command line, or by what a --from profile holds) with what it "
                      "holds: each field expected and found. Exit %1 when all match, %2 when one "
                      "differs.")
           .arg(ExitOk)
           .arg(ExitMismatch)},
      {QStringLiteral("compare"), QStringLiteral("A B"), false,
       QStringLiteral("Shows two parameter sets side by side, each from a port (read once) or "
                      "a profile file (a KVR.ini), and says whether two modules set up like "
                      "that can talk: frequency and air rate must be equal; power, wake-up, "
                      "serial rate and parity are shown for information. A regular file is a "
                      "profile; anything else names a port. Exit %1 when they can talk, %2 when "
                      "not.")
           .arg(ExitOk)
           .arg(ExitMismatch)},
      {QStringLiteral("regions"), QString(), false,
       QStringLiteral("Lists the band table --region uses: each band with its region, edges, "
                      "source and edition.")},
      {QStringLiteral("linktest"), QStringLiteral("PORT_A PORT_B"), true,
       QStringLiteral(
           "Tests the radio link between two modules in normal operation (data mode), one on "
           "each port: sends numbered packets from A to B, then from B to A, paced so that "
           "neither line nor the air is overrun, and reports per direction the packets sent, "
           "received, lost, corrupted, duplicated and out of order, the loss, the one-way "
           "latency (both ends are on this machine's clock) and the throughput against what "
           "the rates allow. Progress goes to standard error, the summary to standard output. "
           "Exit %1 when every direction holds --max-loss, %2 when one does not, %3 when nothing "
           "arrived (with the likely reasons), %4 when a port cannot be used. A stop signal or "
           "--timeout ends it with what was measured.")
           .arg(ExitOk)
           .arg(ExitBelowThreshold)
           .arg(ExitNoModule)
           .arg(ExitPortError)},
  };
  // A group is a key, a heading and the commands the heading speaks for. RowHelp compares that
  // last string with an option's own commands as plain text, so both must list the same words in
  // the same order to count as equal. With "write verify program" in one place, the options would
  // still apply as before, but the full help would repeat the command names in front of them.
  table.groups = {
      {QStringLiteral("parameters"),
       QStringLiteral("Parameters (write, program, verify). write changes only the parameters "
                      "named and keeps the module's own values for the others. program writes "
                      "the same full set to every module: what is named, then what --from "
                      "gives, then what the window writes on its first start (%1), and says "
                      "where each value came from. verify and program --verify-only compare "
                      "only the parameters named. --from names the parameters a profile holds. "
                      "A bare number is the value in its unit, never a place in the list: "
                      "--air-rate 5 is 5K/4.8K, --wake 2 is 2.0s, --serial-rate 9600, --power 7. "
                      "index:N takes the list's entry N, counted from 0 (--wake index:2 is "
                      "200ms). An entry's text in any case (\"10k/9.6k\", \"odd parity\") or "
                      "the plain word for it (\"max\", \"odd\", \"1s\", \"50ms\") names it "
                      "too.")
           .arg(FirstStartSummary()),
       QStringLiteral("write program verify")},
      {QStringLiteral("other"), QStringLiteral("Other options:"), QString()},
      {QStringLiteral("refusals"),
       QStringLiteral("Refusing the wrong module (write, program): a module that does not "
                      "match is not written; its result is REFUSED with the reason."),
       QStringLiteral("write program")},
      {QStringLiteral("linktest"),
       QStringLiteral("Link test (linktest): both ports are opened at the modules' serial rate "
                      "and parity (--serial-rate and --parity, or --from; 9600bps and Disable "
                      "when not given), and packets are paced for the air rate (--air-rate, "
                      "or --from; 10K/9.6K when not given). Where port B's module differs:"),
       QStringLiteral("linktest")},
  };

  const QString params = QStringLiteral("write program verify");
  // What only a write has a use for: verify reads and writes nothing.
  const QString writes = QStringLiteral("write program");
  // Rows are pushed in the order the help prints them within a group. The places are name, short
  // name, kind of value, placeholder for the value, commands, group key, help, list and choices.
  // Synopsis leaves out an empty short name or placeholder.
  std::vector<TOptionRow>& o = table.options;
  // Each arg() call here fills the lowest-numbered marker still left, so the calls must stand in
  // the order %1 to %4.
  o.push_back({QStringLiteral("freq"),
               {},
               TValueKind::Frequency,
               QStringLiteral("MHZ"),
               params,
               QStringLiteral("parameters"),
               QStringLiteral("Frequency, %1 to %2, '.' as the decimal mark (first start: %3). A "
                              "Read accepts only up to %4 MHz: a module written above that "
                              "works, but neither kvrctl read nor the window can read it back.")
                   .arg(WriteMinKHz / 1000)
                   .arg(WriteMaxKHz / 1000)
                   .arg(Mhz(first.kHz))
                   .arg(ReadMaxKHz / 1000),
               std::nullopt,
               {}});
  // The link test opens its ports at the modules' serial rate and parity and paces for their
  // air rate.
  const auto linkTestToo = [&params](TParamList list) {
    // The longer string no longer equals the group's commands, so the full help starts these three
    // options with "write, program, verify, linktest:", while the other list parameters get no
    // prefix.
    const bool used =
        list == TParamList::AirRate || list == TParamList::SerialRate || list == TParamList::Parity;
    return used ? params + QStringLiteral(" linktest") : params;
  };
  // Name, label and entries come from ListFields, so one loop serves every list parameter. The
  // three texts go in through one arg() call, which replaces its markers in a single pass; chained
  // calls would also look for markers inside a text just put in.
  for (const TListField& field : ListFields)
    o.push_back({QLatin1String(field.option),
                 {},
                 TValueKind::ListEntry,
                 QStringLiteral("VALUE"),
                 linkTestToo(field.list),
                 QStringLiteral("parameters"),
                 QStringLiteral("%1, first start %2: %3.")
                     .arg(Capitalised(QLatin1String(field.label)),
                          ListValueText(field.list, first[field.list]), ListChoices(field.list)),
                 field.list,
                 {}});
  o.push_back({QStringLiteral("from"),
               {},
               TValueKind::File,
               QStringLiteral("FILE"),
               params + QStringLiteral(" linktest"),
               QStringLiteral("parameters"),
               QStringLiteral("Takes the parameters a profile holds: section [PARA] of a KVR.ini, "
                              "which holds all six when the window saved it. A key it does not "
                              "know, or a value that is not one, is refused with the line; a key "
                              "it lacks names nothing. Any given on the command line win over "
                              "the file."),
               std::nullopt,
               {}});

  const QString other = QStringLiteral("other");
  // Names all ten commands rather than none. An empty string would also apply to them all, but
  // RowHelp would then print no command names. As it stands, a command added to the table shows
  // --json in its help only once it is named here.
  o.push_back(
      {QStringLiteral("json"),
       {},
       TValueKind::None,
       {},
       QStringLiteral("ports detect read write program decode verify compare regions linktest"),
       other,
       QStringLiteral("One compact JSON object per result, one a line (ports: one per "
                      "port, with all that --long shows)."),
       std::nullopt,
       {}});
  o.push_back({QStringLiteral("count"),
               {},
               TValueKind::Other,
               QStringLiteral("N"),
               QStringLiteral("program"),
               other,
               QStringLiteral("Stops after N modules programmed (with --verify-only: "
                              "inspected). Failed modules do not count toward N."),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("log"),
               {},
               TValueKind::File,
               QStringLiteral("FILE"),
               QStringLiteral("program linktest"),
               other,
               QStringLiteral("Appends one CSV row per module (program) or per packet (linktest) "
                              "to FILE, with a header line when the file is new. program's row: "
                              "after the first twelve columns come the values read before "
                              "writing (old_...), the fields that changed, and the list entries "
                              "of the values written and read (..._entry). linktest's row: "
                              "direction, sequence, sent and received times, latency, status."),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("log-json"),
               {},
               TValueKind::File,
               QStringLiteral("FILE"),
               QStringLiteral("program linktest"),
               other,
               QStringLiteral("Appends one JSON object per module (program) or per packet "
                              "(linktest) to FILE (JSON Lines). A module's record is on disk "
                              "before its result is shown; a run's records are all on disk "
                              "before its summary."),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("all"),
               {},
               TValueKind::None,
               {},
               QStringLiteral("program"),
               other,
               QStringLiteral("Takes every port there is and every port that appears while it "
                              "runs, virtual or system."),
               std::nullopt,
               {}});
  // The row has no place for "needs --all", so that rule stands only in the help text. The same
  // holds for --per-row, --resume, --force and --strict-region, which also depend on another
  // option: the check lies outside the table, and a changed rule has to be changed in both places.
  o.push_back({QStringLiteral("match"),
               {},
               TValueKind::Other,
               QStringLiteral("GLOB"),
               QStringLiteral("program"),
               other,
               QStringLiteral("With --all: only ports whose name or /dev/serial/by-id path "
                              "matches GLOB ('vm*', '*FTDI*')."),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("no-read-first"),
               {},
               TValueKind::None,
               {},
               writes,
               other,
               QStringLiteral("Writes without reading the module first: write must then name "
                              "all six parameters (or take them --from a file), and the record "
                              "has no values from before."),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("dry-run"),
               {},
               TValueKind::None,
               {},
               QStringLiteral("write program"),
               other,
               QStringLiteral("Opens no port; prints the frame that would be sent, each byte "
                              "named. With no module to keep values from, it needs all six "
                              "parameters (or --from). program --dry-run needs --plan and "
                              "prints each row's unit and frame."),
               std::nullopt,
               {}});

  o.push_back(
      {QStringLiteral("verify-only"),
       {},
       TValueKind::None,
       {},
       QStringLiteral("program"),
       other,
       QStringLiteral("Reads every module that appears and compares the parameters named, "
                      "writes none; its record says MATCH or MISMATCH with the fields that "
                      "differ, its columns named for what they hold (expected_..., found_...)."),
       std::nullopt,
       {}});
  o.push_back({QStringLiteral("id-start"),
               {},
               TValueKind::Other,
               QStringLiteral("TEXT"),
               QStringLiteral("program"),
               other,
               QStringLiteral("Gives each module that passes a unit ID, kept in its record (the "
                              "unit column): TEXT first, then the number at its end counted up "
                              "in its own width (00000099, 00000100, 00000101; A0009, A0010). A "
                              "number that runs out of digits grows one (99, 100), so no ID comes "
                              "twice. TEXT must end in a number."),
               std::nullopt,
               {}});
  // The parameter columns in this text are typed out, whereas the list options take their names
  // from ListFields. An option renamed there renames its own row but not this sentence.
  o.push_back({QStringLiteral("plan"),
               {},
               TValueKind::File,
               QStringLiteral("FILE"),
               QStringLiteral("program"),
               other,
               QStringLiteral("Writes each unit of a plan its own values: FILE is CSV with a "
                              "header, column unit (required) naming the unit, the others "
                              "parameters by their option names (freq, air-rate, power, "
                              "serial-rate, parity, wake), values spelt as the options take "
                              "them. A parameter the plan has no column for must be given on "
                              "the command line or by --from; a plan never falls back to "
                              "first-start values, and its columns win over both. Rows go to "
                              "modules in file order as they appear on any port; a module that "
                              "fails leaves its row for the next. The run ends when every row is "
                              "used; stopped earlier, its summary names the units left. A bad "
                              "plan is refused before any port is opened, with its line, row and "
                              "column."),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("per-row"),
               {},
               TValueKind::Other,
               QStringLiteral("N"),
               QStringLiteral("program"),
               other,
               QStringLiteral("With --plan: each row goes to N modules that pass (2 for pairs), "
                              "the rows taken in file order."),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("resume"),
               {},
               TValueKind::None,
               {},
               QStringLiteral("program"),
               other,
               QStringLiteral("With --plan and --log: the units that have their PASS records in "
                              "the --log file already are skipped (a unit with one of its two "
                              "modules passed wants one more), so a stopped line starts again "
                              "where it stopped."),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("long"),
               {},
               TValueKind::None,
               {},
               QStringLiteral("ports"),
               other,
               QStringLiteral("Shows for each port the device it opens, its /dev/serial/by-id "
                              "name, the USB vendor and product IDs, the serial number and the "
                              "driver, where the system knows them, and the adapter as records "
                              "name it (its serial number, else its by-id name, else the "
                              "device)."),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("save-profile"),
               {},
               TValueKind::File,
               QStringLiteral("FILE"),
               QStringLiteral("read"),
               other,
               QStringLiteral("Keeps the six values read as a profile in FILE (KVR.ini's section "
                              "PARA with its six keys), which verify --from, compare and the "
                              "window's Load take. A FILE that is there is kept unless --force."),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("force"),
               {},
               TValueKind::None,
               {},
               QStringLiteral("read"),
               other,
               QStringLiteral("With --save-profile: replaces a FILE that is there with the "
                              "profile alone."),
               std::nullopt,
               {}});
  const QString regional = QStringLiteral("write program verify compare");
  // The region names are read from the band table when the row is built, so a region added to
  // Bands() shows up here without a change in this function.
  o.push_back({QStringLiteral("region"),
               {},
               TValueKind::Other,
               QStringLiteral("NAME"),
               regional,
               other,
               QStringLiteral("Warns on standard error when the frequency to be written or "
                              "compared lies outside every band of region NAME (%1: see kvrctl "
                              "regions), naming the nearest band and its source. A warning to "
                              "help, not legal advice.")
                   .arg(RegionNames(Bands()).join(QStringLiteral(", "))),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("strict-region"),
               {},
               TValueKind::None,
               {},
               regional,
               other,
               QStringLiteral("With --region: such a frequency is a usage error instead, found "
                              "before any port is opened (compare, and write or verify without "
                              "--freq: a module's frequency, as soon as it is read)."),
               std::nullopt,
               {}});

  const QString refusals = QStringLiteral("refusals");
  o.push_back({QStringLiteral("expect-family"),
               {},
               TValueKind::Other,
               QStringLiteral("71|35"),
               writes,
               refusals,
               QStringLiteral("Only HB71xx or only HB35xx modules."),
               std::nullopt,
               {}});
  // Fills the row pushed just above. It has to stay before the next push_back, or the choices
  // would end up on another option.
  o.back().choices = QStringList{QStringLiteral("71"), QStringLiteral("35")};
  o.push_back({QStringLiteral("min-version"),
               {},
               TValueKind::Other,
               QStringLiteral("X.Y"),
               writes,
               refusals,
               QStringLiteral("Only modules whose firmware is X.Y or later (an HB35xx reports no "
                              "version and is refused)."),
               std::nullopt,
               {}});
  // Both ends are included: a range of 10 to 12 tenths, for example, would give 1.0, 1.1 and 1.2.
  for (int tenths = VersionTenthsMin; tenths <= VersionTenthsMax; ++tenths)
    o.back().choices << VersionText(tenths);
  o.push_back({QStringLiteral("expect-freq-band"),
               {},
               TValueKind::Other,
               QStringLiteral("LO-HI"),
               writes,
               refusals,
               QStringLiteral("Only modules whose current frequency, read before writing, is LO "
                              "to HI MHz (433-435); needs the read."),
               std::nullopt,
               {}});
  // Turns the edges of each band into the LO-HI form the option takes; a band from 433050 to
  // 434790 kHz would become 433.05-434.79.
  for (const TBand& band : Bands()) {
    const QString edges = Mhz(band.lowKHz) + QLatin1Char('-') + Mhz(band.highKHz);
    // Bands can share their edges. The texts are compared, so the same range is listed once, at
    // the place where it first came up.
    if (!o.back().choices.contains(edges)) o.back().choices << edges;
  }

  // One word serves as command and as group key. The group "linktest" has that word for its
  // commands too, so the rows below carry no prefix in the full help.
  const QString link = QStringLiteral("linktest");
  o.push_back({QStringLiteral("serial-rate-b"),
               {},
               TValueKind::ListEntry,
               QStringLiteral("VALUE"),
               link,
               link,
               QStringLiteral("Port B's serial rate, where its module's differs from port A's: %1.")
                   .arg(ListChoices(TParamList::SerialRate)),
               TParamList::SerialRate,
               {}});
  o.push_back({QStringLiteral("parity-b"),
               {},
               TValueKind::ListEntry,
               QStringLiteral("VALUE"),
               link,
               link,
               QStringLiteral("Port B's parity, where its module's differs from port A's: %1.")
                   .arg(ListChoices(TParamList::Parity)),
               TParamList::Parity,
               {}});
  o.push_back({QStringLiteral("from-b"),
               {},
               TValueKind::File,
               QStringLiteral("FILE"),
               link,
               link,
               QStringLiteral("Takes port B's serial rate and parity from a profile (a KVR.ini); "
                              "what it does not hold stays as port A's, and --serial-rate-b and "
                              "--parity-b win over it."),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("packets"),
               {},
               TValueKind::Other,
               QStringLiteral("N"),
               link,
               link,
               QStringLiteral("Packets per direction, 1 to %1 (default %2).")
                   .arg(LinkTestMaxPackets)
                   .arg(LinkTestDefaultPackets),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("size"),
               {},
               TValueKind::Other,
               QStringLiteral("BYTES"),
               link,
               link,
               QStringLiteral("Payload bytes per packet, 1 to %1 (default %2); each packet adds "
                              "%3 bytes of its own (sequence, send time, checks).")
                   .arg(LinkTestMaxSize)
                   .arg(LinkTestDefaultSize)
                   .arg(LinkTestOverheadBytes),
               std::nullopt,
               {}});
  // The three values stand twice, in the placeholder and in the choices, and have to be changed in
  // both.
  o.push_back({QStringLiteral("direction"),
               {},
               TValueKind::Other,
               QStringLiteral("both|a-b|b-a"),
               link,
               link,
               QStringLiteral("Which way to test (default both: A to B, then B to A)."),
               std::nullopt,
               {QStringLiteral("both"), QStringLiteral("a-b"), QStringLiteral("b-a")}});
  // Lost and corrupted packets make one figure: of 200 packets, 3 lost and 1 corrupted are 2
  // percent, which a limit of 2 allows and a limit of 1 does not.
  o.push_back({QStringLiteral("max-loss"),
               {},
               TValueKind::Other,
               QStringLiteral("PCT"),
               link,
               link,
               QStringLiteral("The most a direction may lose, lost and corrupted packets "
                              "together, in percent, 0 to 100 (default 0); more exits 7."),
               std::nullopt,
               {}});
  // The default grows with the work: packets that should take 40 s give a limit of 2 * 40 + 10 =
  // 90 s.
  o.push_back({QStringLiteral("timeout"),
               {},
               TValueKind::Other,
               QStringLiteral("S"),
               link,
               link,
               QStringLiteral("Ends the run after S seconds with what was measured (default: "
                              "twice what the packets asked for take, and 10 s more)."),
               std::nullopt,
               {}});

  // With no commands named, AppliesTo is true for any command, so --help and --version close the
  // group "other" in each command's help, and RowHelp gives them no prefix.
  o.push_back({QStringLiteral("help"),
               QLatin1Char('h'),
               TValueKind::None,
               {},
               {},
               other,
               QStringLiteral("Shows this help; after a command, the command's own."),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("version"),
               QLatin1Char('v'),
               TValueKind::None,
               {},
               {},
               other,
               QStringLiteral("Shows the version."),
               std::nullopt,
               {}});

  // ExitStatusHelp prints these rows in the order they have here. Each meaning is one run of words
  // that is wrapped later, so the breaks between the literals do not show. The last row sets
  // plusSignal: its code is a base to which the signal's number is added.
  table.exits = {
      {ExitOk, QStringLiteral(
                   "success (ports and regions; detect and read: a module answered; write: its "
                   "write verified; verify: every field as expected; compare: the two can talk; "
                   "decode: a frame or a reply the window accepts; program: every module handled "
                   "passed; linktest: every direction held --max-loss)")},
      {ExitOther,
       QStringLiteral("program, linktest: the --log file could not be written during a run; "
                      "read: its --save-profile file could not be written")},
      {ExitUsage,
       QStringLiteral(
           "usage error, for every command: bad arguments, or a --from, --log, --log-json or "
           "--save-profile file that cannot be used (not a regular file, not ending in a whole "
           "line, both logs one file, or a profile there already without --force)")},
      {ExitNoModule,
       QStringLiteral(
           "no module answered (detect, read, write, verify, compare; the message names "
           "any other program that has the port open; program: stopped before any module "
           "appeared; linktest: nothing arrived, with the likely reasons)")},
      {ExitRejected,
       QStringLiteral(
           "the module's reply was rejected or its echo did not match, or the module was "
           "refused (detect, read, write, verify, compare; program: a module failed or was "
           "refused; decode: a reply the window would reject or ignore)")},
      {ExitPortError,
       QStringLiteral(
           "the port could not be opened or set up (detect, read, write, verify, compare, "
           "linktest; program: a port named could not)")},
      {ExitMismatch,
       QStringLiteral(
           "verify: a field differs; program --verify-only: a module mismatched and none "
           "failed or was refused; compare: the two cannot talk")},
      {ExitBelowThreshold, QStringLiteral("linktest: link below threshold: a direction lost more "
                                          "than --max-loss allows")},
      {ExitSignalBase,
       QStringLiteral("detect, read or write stopped by signal N after the exchange under way; the "
                      "message says what the module was left with"),
       true},
  };
  return table;
}

// This table has no commands and no exit rows, and its options name no commands. So AppliesTo is
// true for each of them, RowHelp adds no prefix, and Command finds nothing. The defaults shown
// come from the virtual module, not from the first-start set.
TToolTable MakeKvrsimTable() {
  const TModuleParams defaultParams = vm::DefaultParams();
  TToolTable table;
  table.program = QStringLiteral("kvrsim");
  table.groups = {
      {QStringLiteral("module"), QStringLiteral("Options:"), QString()},
      {QStringLiteral("faults"),
       QStringLiteral("Fault modes, to see how the utility copes with a faulty module (they "
                      "combine):"),
       QString()},
      {QStringLiteral("air"),
       QStringLiteral("Normal operation and the air, to try a link between modules (kvrctl "
                      "linktest):"),
       QString()},
  };
  const QString module = QStringLiteral("module");
  std::vector<TOptionRow>& o = table.options;
  o.push_back({QStringLiteral("help"),
               QLatin1Char('h'),
               TValueKind::None,
               {},
               {},
               module,
               QStringLiteral("Shows this help."),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("version"),
               QLatin1Char('v'),
               TValueKind::None,
               {},
               {},
               module,
               QStringLiteral("Shows this program's version."),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("name"),
               {},
               TValueKind::Other,
               QStringLiteral("NAME"),
               {},
               module,
               QStringLiteral("Port name (default %1).").arg(QLatin1String(vm::DefaultName)),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("family"),
               {},
               TValueKind::Other,
               QStringLiteral("71|35"),
               {},
               module,
               QStringLiteral("Module family, 71 or 35 (default %1).").arg(vm::DefaultFamily),
               std::nullopt,
               {}});
  // The bounds are whole tenths and go through VersionText; the default is a fractional number and
  // is printed with one decimal, which gives the same X.Y form.
  o.push_back({QStringLiteral("firmware"),
               {},
               TValueKind::Other,
               QStringLiteral("X.Y"),
               {},
               module,
               QStringLiteral("Firmware version the module reports, %1 to %2 (default %3).")
                   .arg(VersionText(VersionTenthsMin), VersionText(VersionTenthsMax),
                        QString::number(vm::DefaultVersion, 'f', 1)),
               std::nullopt,
               {}});
  // The upper limit is ReadMaxKHz, where kvrctl's --freq goes up to WriteMaxKHz: a module started
  // above it would hold a frequency that a Read does not accept.
  o.push_back({QStringLiteral("freq"),
               {},
               TValueKind::Frequency,
               QStringLiteral("MHZ"),
               {},
               module,
               QStringLiteral("Frequency in MHz, %1 to %2, the range the utility can both write "
                              "and read back, '.' as the decimal mark (default %3).")
                   .arg(WriteMinKHz / 1000)
                   .arg(ReadMaxKHz / 1000)
                   .arg(Mhz(defaultParams.kHz)),
               std::nullopt,
               {}});
  // Uses the same ListFields as kvrctl, so both programs spell these options alike. The difference
  // is the range: a played module may also report an index past the list's entries, up to
  // maxReplyIndex.
  for (const TListField& field : ListFields) {
    const TValueList& values = ValueList(field.list);
    const int index = defaultParams[field.list];
    // %3 and %4 stand side by side to form one word, such as index:7 for a prefix of "index:" and
    // a limit of 7. The first arg() call fills three markers at once, the next two fill %4 and %5.
    // Those later calls search the whole text, so a label or a choice must not hold a percent sign
    // followed by a digit.
    QString help =
        QStringLiteral(
            "%1, as kvrctl takes it: %2. Past the list's entries, up to %3%4, what a "
            "module can report (default %5).")
            .arg(Capitalised(QLatin1String(field.label)),
                 ListChoices(field.list, values.maxReplyIndex), QLatin1String(IndexPrefix))
            .arg(values.maxReplyIndex)
            .arg(ListValueText(field.list, index));
    o.push_back({QLatin1String(field.option),
                 {},
                 TValueKind::ListEntry,
                 QStringLiteral("VALUE"),
                 {},
                 module,
                 help,
                 field.list,
                 {}});
  }
  // The name is also in kvrctl's table, but there it takes a file and here it is a bare flag. The
  // two tables share no rows, so neither affects the other.
  o.push_back({QStringLiteral("log"),
               {},
               TValueKind::None,
               {},
               {},
               module,
               QStringLiteral("Logs every frame heard and sent to standard error."),
               std::nullopt,
               {}});

  const QString faults = QStringLiteral("faults");
  o.push_back({QStringLiteral("silent"),
               {},
               TValueKind::None,
               {},
               {},
               faults,
               QStringLiteral("The module hears frames but acts on none: no answer, no write "
                              "stored."),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("odd-reply"),
               {},
               TValueKind::None,
               {},
               {},
               faults,
               QStringLiteral("Answers start with '$' and an unexpected second byte ('A')."),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("flood"),
               {},
               TValueKind::Other,
               QStringLiteral("N"),
               {},
               faults,
               QStringLiteral("Sends N bytes (1 to %1) at once instead of each reply; above %2 "
                              "the utility must discard what it collects.")
                   .arg(SimMaxFloodBytes)
                   .arg(RxLimit),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("delay"),
               {},
               TValueKind::Other,
               QStringLiteral("MS"),
               {},
               faults,
               QStringLiteral("Waits MS milliseconds more (0 to %1) before each answer.")
                   .arg(SimMaxDelayMs),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("mismatch"),
               {},
               TValueKind::None,
               {},
               {},
               faults,
               QStringLiteral("A write stores and echoes another power level than the one "
                              "written, so the utility sees its write confirmed wrongly."),
               std::nullopt,
               {}});
  // A full turn takes twice S: with 5, the module answers for 5 seconds, is silent for 5 and
  // answers again from second 10.
  o.push_back({QStringLiteral("flap"),
               {},
               TValueKind::Other,
               QStringLiteral("S"),
               {},
               faults,
               QStringLiteral("Answers for S seconds (1 to %1), then stays silent S seconds, in "
                              "turns.")
                   .arg(SimMaxFlapSeconds),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("no-pacing"),
               {},
               TValueKind::None,
               {},
               {},
               faults,
               QStringLiteral("Answers at once; normally the module takes the time a 9600-baud "
                              "line would to receive each frame and to send each byte of its "
                              "answer."),
               std::nullopt,
               {}});

  const QString air = QStringLiteral("air");
  o.push_back({QStringLiteral("mode"),
               {},
               TValueKind::Other,
               QStringLiteral("MODE"),
               {},
               air,
               QStringLiteral("config (the default) takes configuration frames at 9600 baud 8N1; "
                              "data is normal operation: what the host sends at the module's "
                              "serial rate and parity goes on the air, and what the module hears "
                              "goes to the host. 'kvrsim mode NAME data|config' switches a "
                              "running module."),
               std::nullopt,
               {}});
  // The loss belongs to the module that hears. Set on one module alone, it hits only what is sent
  // to that one; a link that loses both ways needs the option on both.
  o.push_back({QStringLiteral("air-loss"),
               {},
               TValueKind::Other,
               QStringLiteral("PCT"),
               {},
               air,
               QStringLiteral("The air loses PCT % (0 to 100) of the packets this module would "
                              "hear, drawn from --seed."),
               std::nullopt,
               {}});
  o.push_back({QStringLiteral("seed"),
               {},
               TValueKind::Other,
               QStringLiteral("N"),
               {},
               air,
               QStringLiteral("Seed of the air's losses, 0 to %1: the same seed loses the same "
                              "packets on every run. Without it, one is picked and logged.")
                   .arg(std::numeric_limits<std::uint32_t>::max()),
               std::nullopt,
               {}});
  return table;
}

}  // namespace

// With plusSignal set, the row stands for a base plus a signal's number: a base of 128 would print
// as 128+N, or 128 + N when spaced, and signal 2 would then mean 130.
QString TExitRow::CodeText(bool spaced) const {
  if (!plusSignal) return QString::number(code);
  return QString::number(code) + (spaced ? QStringLiteral(" + N") : QStringLiteral("+N"));
}

// An option without commands suits any command. Otherwise the name must match one of the listed
// words in full, case included. An empty command is no wildcard here: a row that names commands
// answers false to it, so GroupRows tests for the empty string itself.
bool TOptionRow::AppliesTo(const QString& command) const {
  return commands.isEmpty() || Commands().contains(command);
}

// Gives "-h, --help" or "--freq MHZ", from the parts the row has. The long form is built first and
// the short one put in front of it.
QString TOptionRow::Synopsis() const {
  QString text = QStringLiteral("--") + name;
  if (!shortName.isNull()) text = QStringLiteral("-%1, ").arg(shortName) + text;
  if (!valueName.isEmpty()) text += QLatin1Char(' ') + valueName;
  return text;
}

// Takes the long name without its dashes; short names are not looked up. The result is null for an
// unknown name. Otherwise it points into the table's own vector, so it holds only while the table
// lives and its options are not changed. Of two rows with one name, the first wins.
const TOptionRow* TToolTable::Option(const QString& name) const {
  for (const TOptionRow& row : options)
    if (row.name == name) return &row;
  return nullptr;
}

// Works as Option does, on the commands, and with the same lifetime of the result. For kvrsim's
// table it gives null whatever the name, so code that serves both programs must expect that.
const TCommandRow* TToolTable::Command(const QString& name) const {
  for (const TCommandRow& row : commands)
    if (row.name == name) return &row;
  return nullptr;
}

QStringList TToolTable::CommandNames() const {
  QStringList names;
  for (const TCommandRow& row : commands)
    names << row.name;
  return names;
}

// An empty command asks for the whole group. A key that no row has gives an empty result, and the
// pointers live as long as those from Option. A row whose key names no group can be had here but
// never comes out of OptionsHelp.
std::vector<const TOptionRow*> TToolTable::GroupRows(const QString& group,
                                                     const QString& command) const {
  std::vector<const TOptionRow*> rows;
  for (const TOptionRow& row : options)
    if (row.group == group && (command.isEmpty() || row.AppliesTo(command))) rows.push_back(&row);
  return rows;
}

// For the full help, where the options of all commands stand together. A row whose commands differ
// from its group's gets them in front, with the first letter of its help made small: --count, in
// the group "other", reads "program: stops after N modules programmed". So a help text should
// begin with a word that bears lower case, and it must not be empty, since front() needs a
// character.
QString TToolTable::RowHelp(const TOptionRow& row) const {
  for (const TOptionGroup& group : groups)
    if (group.key == row.group && group.commands != row.commands && !row.commands.isEmpty())
      return row.Commands().join(QStringLiteral(", ")) + QStringLiteral(": ") +
             row.help.front().toLower() + row.help.mid(1);
  return row.help;
}

// The static is built at the first call, and once even when several threads call together. The
// references handed out all name that one object, so row pointers taken from it stay good while
// the program runs.
const TToolTable& KvrctlTable() {
  static const TToolTable table = MakeKvrctlTable();
  return table;
}

const TToolTable& KvrsimTable() {
  static const TToolTable table = MakeKvrsimTable();
  return table;
}

// Fills lines greedily with whole words. The width counts the indentation, and each line, the last
// one too, ends in a newline. Runs of blanks count as one, since empty parts are skipped; a
// newline inside the text is not seen as a break and would upset the count. Text without words
// gives an empty string.
QString Wrapped(const QString& text, int indent, int width) {
  QString result;
  QString line;
  for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    // The 1 is the blank before the word. With indent 22 and width 92, a line of 60 still takes a
    // word of 9 (22 + 60 + 1 + 9 = 92) but not one of 10. A word too long for any line is left
    // whole and runs past the width; the test for an empty line keeps a blank line from being
    // written before it.
    if (!line.isEmpty() && indent + line.size() + 1 + word.size() > width) {
      result += QString(indent, QLatin1Char(' ')) + line + QLatin1Char('\n');
      line.clear();
    }
    line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
  }
  // The loop writes a line out only when the next word does not fit, so the last line is still
  // waiting here.
  if (!line.isEmpty()) result += QString(indent, QLatin1Char(' ')) + line + QLatin1Char('\n');
  return result;
}

// Wraps by itself instead of calling Wrapped, because the first line starts with the code, whose
// width varies, and the later ones with a fixed indentation. A table without exit rows gives the
// heading alone.
QString ExitStatusHelp(const TToolTable& table) {
  QString help = QStringLiteral("Exit status:\n");
  for (const TExitRow& row : table.exits) {
    // The first line after the code, the others under the first letter of a one-digit code's.
    QString line = QStringLiteral("  %1 ").arg(row.CodeText());
    bool first = true;
    for (const QString& word : row.meaning.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
      // The line already holds the code or the indentation, so its size is the whole width so far.
      // The flag keeps the first word beside the code however long it is; without it, a long word
      // could leave the code alone on its line.
      if (!first && line.size() + 1 + word.size() > ExitHelpWidth) {
        help += line + QLatin1Char('\n');
        // One blank short of ExitHelpIndent, because the next statement puts a blank before each
        // word: 4 + 1 = 5. A code longer than one digit pushes only its own first line further
        // right.
        line = QString(ExitHelpIndent - 1, QLatin1Char(' '));
      }
      line += QLatin1Char(' ') + word;
      first = false;
    }
    help += line + QLatin1Char('\n');
  }
  return help;
}

// Without a command this is the full help, in which RowHelp names a row's commands; with one, only
// that command's rows appear and need no such prefix. An unknown command is not refused: it yields
// just the rows that apply to any command.
QString OptionsHelp(const TToolTable& table, const QString& command) {
  QString help;
  for (const TOptionGroup& group : table.groups) {
    const auto rows = table.GroupRows(group.key, command);
    // A group with nothing for the command is dropped together with its heading. For detect,
    // kvrctl's table leaves just the group "other", with --json, --help and --version.
    if (rows.empty()) continue;
    // A blank line parts the groups, with none before the first one shown. A group without a
    // heading follows on directly.
    if (!help.isEmpty() && !group.heading.isEmpty()) help += QLatin1Char('\n');
    if (!group.heading.isEmpty()) help += Wrapped(group.heading, 0, HelpWidth);
    for (const TOptionRow* row : rows) {
      const QString synopsis = QStringLiteral("  ") + row->Synopsis();
      // The help text's first line beside the option when it fits, under it otherwise.
      const QString text =
          Wrapped(command.isEmpty() ? table.RowHelp(*row) : row->help, HelpColumn, HelpWidth);
      // Wrapped starts the text with HelpColumn blanks; mid() cuts those off and the padded
      // synopsis takes their place, so both must use the same column. The limit leaves at least
      // two blanks between them: "  --min-version X.Y" has 19 characters and is padded to 22,
      // while "  --save-profile FILE" has 21 and gets a line of its own.
      if (synopsis.size() < HelpColumn - 1)
        help += synopsis.leftJustified(HelpColumn) + text.mid(HelpColumn);
      else
        help += synopsis + QLatin1Char('\n') + text;
    }
  }
  return help;
}

}  // namespace kvr::cli
