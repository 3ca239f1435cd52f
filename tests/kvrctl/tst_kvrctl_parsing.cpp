// kvrctl's command line: list values, parameters, --from files, the nearest name of a
// mistyped option and every usage error, as the library parses them and as the binary refuses
// them.

#include "CommandLine.h"
#include "IdentityText.h"
#include "KvrctlRig.h"
#include "Report.h"
#include "protocol/Frames.h"
#include "support/ForeignHolder.h"

#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <cerrno>

using kvr::TModuleParams;
using kvr::TParamList;
using namespace kvr::test;

// Runs tables of typed command lines, list values and profile files against kvrctl's parser, and
// where a refusal matters to the user also against the built binary. Each test is a pair: the
// _data slot fills a table with inputs and the expected result or message, and the slot of the
// same name fetches one row at a time and checks it. The parser tests call the functions of
// kvr::cli directly, while the binary tests start a process and look at its exit status and error
// text. Files the rows refer to are put in the folder m_dir, whose path some expected messages
// contain.
class TestKvrctlParsing : public TKvrctlTest {
  Q_OBJECT

 private slots:
  // Qt Test runs the private slots as tests, and takes a slot named like a test with _data added
  // as the source of its rows. The two names must stay matched, or QFETCH finds no columns.
  void listValues_data();
  void listValues();
  void familyNames_data();
  void familyNames();
  void versionTexts_data();
  void versionTexts();
  void commandLineParams_data();
  void commandLineParams();
  void settingsFileAsReadByFrom_data();
  void settingsFileAsReadByFrom();
  void valuesNotNamedSayWhereTheyComeFrom_data();
  void valuesNotNamedSayWhereTheyComeFrom();
  void unitAndProfileOptions();
  void nearestName_data();
  void nearestName();
  void badArguments_data();
  void badArguments();
  void profileTextReachesNoTerminal_data();
  void profileTextReachesNoTerminal();
};

// Rows name a list, the text typed for it and the position expected. Positions count from 0, so in
// the wake list (50ms, 100ms, 200ms, 400ms, 600ms, 1.0s and so on) 1.0s is 5.
void TestKvrctlParsing::listValues_data() {
  QTest::addColumn<TParamList>("list");
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("index");  // -1: refused

  QTest::newRow("entry as listed") << TParamList::AirRate << "10K/9.6K" << 3;
  QTest::newRow("any case") << TParamList::AirRate << "20k/19.2K" << 4;
  // The list holds this entry with a leading blank, and it has to match with the blank or without,
  // as the next row shows.
  QTest::newRow("first wake entry, listed with a blank") << TParamList::Wake << " 50ms" << 0;
  QTest::newRow("first wake entry, typed without") << TParamList::Wake << "50MS" << 0;
  QTest::newRow("blanks around") << TParamList::Parity << "  odd parity " << 1;
  QTest::newRow("entry with a note") << TParamList::Power << "0 (min)" << 0;
  // A bare number is the value in its unit, never a place in the list.
  QTest::newRow("air rate by its first rate") << TParamList::AirRate << "5" << 2;
  QTest::newRow("air rate by its second rate") << TParamList::AirRate << "9.6" << 3;
  // Bare numbers are compared by value, not as text: 38.40 finds the entry whose second rate is
  // 38.4.
  QTest::newRow("air rate with trailing zero") << TParamList::AirRate << "38.40" << 5;
  QTest::newRow("air rate no entry has") << TParamList::AirRate << "3" << -1;
  // Seconds are the unit of a bare wake-up number, so 2 means 2.0s, which is at position 7.
  // Position 2 would be 200ms.
  QTest::newRow("wake in seconds") << TParamList::Wake << "2" << 7;
  QTest::newRow("wake in seconds, fraction") << TParamList::Wake << "0.05" << 0;
  QTest::newRow("wake no entry has") << TParamList::Wake << "3.5" << -1;
  // 50 reads as 50 seconds, which is not in the list. It is refused rather than taken for 50ms,
  // because guessing the unit would set a wake-up time a thousand times off.
  QTest::newRow("wake never in milliseconds bare") << TParamList::Wake << "50" << -1;
  // Power levels run from 0 to 7, so here the value and the position are the same number and 8 is
  // the first one refused.
  QTest::newRow("power level") << TParamList::Power << "7" << 7;
  QTest::newRow("power level above the list") << TParamList::Power << "8" << -1;
  QTest::newRow("power level not whole") << TParamList::Power << "2.5" << -1;
  QTest::newRow("serial rate") << TParamList::SerialRate << "9600" << 3;
  // 7 is a valid position in this list, that of 115200bps, but as a bare number it means a rate of
  // 7, which no entry has. Only "index:7" reaches the position.
  QTest::newRow("serial rate below any") << TParamList::SerialRate << "7" << -1;
  QTest::newRow("serial rate no entry has") << TParamList::SerialRate << "14400" << -1;
  // Position 1 is odd parity, but parity entries have no numeric value for a bare 1 to match, so
  // it is refused.
  QTest::newRow("parity has no number") << TParamList::Parity << "1" << -1;
  QTest::newRow("negative number") << TParamList::Power << "-1" << -1;
  // A place in the list is written out.
  QTest::newRow("index") << TParamList::SerialRate << "index:7" << 7;
  QTest::newRow("index in any case, blanks around") << TParamList::Parity << " INDEX: 2 " << 2;
  QTest::newRow("index first") << TParamList::Wake << "index:0" << 0;
  // A module may report air rates 6 to 9, but the window's list cannot select them.
  QTest::newRow("index past the list") << TParamList::AirRate << "index:6" << -1;
  // The number after "index:" is held to the list at both ends: one below 0 is refused like one
  // past the last entry.
  QTest::newRow("negative index") << TParamList::Power << "index:-1" << -1;
  QTest::newRow("index without a number") << TParamList::Power << "index:" << -1;
  QTest::newRow("rate with its unit") << TParamList::SerialRate << "115200bps" << 7;
  QTest::newRow("parity as a word") << TParamList::Parity << "ODD" << 1;
  QTest::newRow("no parity") << TParamList::Parity << "none" << 0;
  QTest::newRow("even") << TParamList::Parity << "even" << 2;
  QTest::newRow("max") << TParamList::Power << "Max" << 7;
  QTest::newRow("min") << TParamList::Power << "min" << 0;
  QTest::newRow("air rate by its first rate in K") << TParamList::AirRate << "10k" << 3;
  QTest::newRow("air rate by its second rate in K") << TParamList::AirRate << "9.6K" << 3;
  QTest::newRow("wake with its unit in seconds") << TParamList::Wake << "1s" << 5;
  // Units are converted before the comparison: 1500ms equals the entry listed as 1.5s, at position
  // 6.
  QTest::newRow("wake in milliseconds") << TParamList::Wake << "1500ms" << 6;
  QTest::newRow("wake with a blank") << TParamList::Wake << "50 ms" << 0;
  QTest::newRow("wake with its unit, no entry has") << TParamList::Wake << "3.5s" << -1;
  // The word occurs in both the odd and the even entry, so taking a fragment as a match would have
  // to pick one of them.
  QTest::newRow("part of an entry") << TParamList::Parity << "parity" << -1;
  QTest::newRow("empty") << TParamList::Wake << "" << -1;
}

// Checks the parser's result first, then, for a refused text, the message a user would get for the
// same text on a full command line.
void TestKvrctlParsing::listValues() {
  QFETCH(TParamList, list);
  QFETCH(QString, text);
  QFETCH(int, index);
  // A refusal comes back as an empty optional. Turning it into -1, which is no list position, lets
  // one integer column cover both outcomes.
  QCOMPARE(kvr::cli::ParseListValue(list, text).value_or(-1), index);
  // Whatever is refused, the message lists what the list takes.
  if (index < 0) {
    // The option's name comes from the library's field table, so the test follows a renamed
    // option. The text goes in as an argument of its own, so "-1" and the empty text have to be
    // taken as the option's value and not as another option or a missing value.
    const auto parsed = kvr::cli::ParseCommandLine(
        {"kvrctl", "write", "p", QStringLiteral("--") + QLatin1String(kvr::FieldOf(list).option),
         text});
    QCOMPARE(parsed.outcome, kvr::cli::TParsedCommandLine::Outcome::UsageError);
    // The expected choices come from ListChoices, the same source for every list, so the check
    // holds when an entry changes. The error text is printed on failure.
    QVERIFY2(parsed.error.contains(kvr::cli::ListChoices(list)), qPrintable(parsed.error));
  }
}

// kvrsim --family and kvrctl --expect-family.
void TestKvrctlParsing::familyNames_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("family");  // -1: refused

  QTest::newRow("HB71xx") << "71" << 71;
  QTest::newRow("HB35xx, blanks around") << " 35 " << 35;
  // A well-formed number is not enough: it has to be one of the known families.
  QTest::newRow("no such family") << "70" << -1;
  // An integer conversion such as QString::toInt would read both "071" and "+71" as 71. These two
  // rows hold the parser to the plain spelling of the family number.
  QTest::newRow("leading zero") << "071" << -1;
  QTest::newRow("sign") << "+71" << -1;
  QTest::newRow("the family's full name") << "HB71xx" << -1;
  QTest::newRow("empty") << "" << -1;
}

void TestKvrctlParsing::familyNames() {
  QFETCH(QString, text);
  QFETCH(int, family);
  // No family is numbered -1, so it can stand for a refusal here too.
  QCOMPARE(kvr::cli::ParseFamily(text).value_or(-1), family);
}

// kvrsim --firmware takes what a module can report; kvrctl --min-version what a byte of tenths
// could say.
void TestKvrctlParsing::versionTexts_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("minTenths");
  QTest::addColumn<int>("maxTenths");
  QTest::addColumn<int>("tenths");  // -1: refused

  // The limits come from the library, while the rows below spell the ends out as 1.0 and 4.1. A
  // change of either constant therefore fails these rows and has to be made in both places.
  const int low = kvr::VersionTenthsMin, high = kvr::VersionTenthsMax;
  QTest::newRow("X.Y") << "1.5" << low << high << 15;
  QTest::newRow("blanks around") << " 2.3 " << low << high << 23;
  QTest::newRow("whole number") << "2" << low << high << 20;
  // 1.50 is exactly 15 tenths, so the extra digit is harmless, unlike in 1.55.
  QTest::newRow("a zero that does not count") << "1.50" << low << high << 15;
  QTest::newRow("lowest a module reports") << "1.0" << low << high << low;
  QTest::newRow("highest a module reports") << "4.1" << low << high << high;
  QTest::newRow("above") << "4.2" << low << high << -1;
  QTest::newRow("below") << "0.9" << low << high << -1;
  // 1.55 is 15.5 tenths. It is refused instead of rounded, since either neighbour would be a
  // version the user did not type.
  QTest::newRow("between two tenths") << "1.55" << low << high << -1;
  QTest::newRow("decimal comma") << "1,5" << low << high << -1;
  QTest::newRow("not a number") << "nan" << 0 << 255 << -1;
  QTest::newRow("infinite") << "inf" << 0 << 255 << -1;
  // This one is a finite number but far outside int. Converting such a double to int is undefined
  // in C++, so the range has to be tested before the conversion.
  QTest::newRow("far too large") << "1e300" << 0 << 255 << -1;
  QTest::newRow("negative") << "-0.1" << 0 << 255 << -1;
  QTest::newRow("zero") << "0" << 0 << 255 << 0;
  // 25.5 is 255 tenths, the largest value a byte holds; the next row, 25.6, would need 256.
  QTest::newRow("a byte's last") << "25.5" << 0 << 255 << 255;
  QTest::newRow("past a byte") << "25.6" << 0 << 255 << -1;
  QTest::newRow("empty") << "" << 0 << 255 << -1;
}

void TestKvrctlParsing::versionTexts() {
  QFETCH(QString, text);
  QFETCH(int, minTenths);
  QFETCH(int, maxTenths);
  QFETCH(int, tenths);
  QCOMPARE(kvr::cli::ParseVersionTenths(text, minTenths, maxTenths).value_or(-1), tenths);
}

// Params takes the frequency in kHz, then the positions of air rate, power, serial rate, parity
// and wake-up. The first row, with no options, sets out the values used for whatever is not named:
// 434 MHz, 10K/9.6K, power 7, 9600bps, no parity and 1.0s.
void TestKvrctlParsing::commandLineParams_data() {
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<TModuleParams>("params");

  QTest::newRow("what the window writes on its first start")
      << QStringList{} << Params(434000, 3, 7, 3, 0, 5);
  // Values are spelt in mixed ways on purpose, with blanks, another case or a unit. They come out
  // as 868300 kHz and positions 0, 2, 7, 2 and 11, the last being 5.0s at the end of the twelve
  // wake-up entries.
  QTest::newRow("every option") << QStringList{"--freq",        " 868.3 ",   "--air-rate",
                                               "1K/1.2K",       "--power",   "2",
                                               "--serial-rate", "115200bps", "--parity",
                                               "EVEN PARITY",   "--wake",    "5.0s"}
                                << Params(868300, 0, 2, 7, 2, 11);
  // Exact decimal arithmetic: a double times 1000 would truncate to 256399.
  QTest::newRow("frequency kHz exact")
      << QStringList{"--freq=256.4"} << Params(256400, 3, 7, 3, 0, 5);
  // The upper limit itself is accepted; badArguments holds the row for 960.0001, which is not.
  QTest::newRow("range ends") << QStringList{"--freq", "960"} << Params(960000, 3, 7, 3, 0, 5);
}

void TestKvrctlParsing::commandLineParams() {
  QFETCH(QStringList, options);
  QFETCH(TModuleParams, params);
  // Both writing commands have to read the same options alike. The params are compared in full
  // even for write, where request.named, tested further down, tells the values given from those
  // filled in.
  for (const QString& command : {QStringLiteral("write"), QStringLiteral("program")}) {
    const auto parsed =
        kvr::cli::ParseCommandLine(QStringList{"kvrctl", command, "/dev/ttyUSB0"} + options);
    // Outcome::Run means only that the arguments are in order. Nothing is opened here, so
    // /dev/ttyUSB0 need not exist.
    QCOMPARE(parsed.outcome, kvr::cli::TParsedCommandLine::Outcome::Run);
    QCOMPARE(parsed.request.port, QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(parsed.request.params, params);
  }
}

// --from reads the file as the window's Load does, or refuses the file by name, line and key; it
// never falls back to defaults unnoticed. What the file holds is named, what it lacks is not.
void TestKvrctlParsing::settingsFileAsReadByFrom_data() {
  QTest::addColumn<QString>("name");  // a file in the test's folder, or an absolute path
  QTest::addColumn<QByteArray>("ini");
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<QString>("error");  // after "--from <path>"; empty when the run goes ahead
  QTest::addColumn<TModuleParams>("params");
  QTest::addColumn<QString>("named");  // frequency first, then the lists in frame order

  const TModuleParams none;
  const QString noSection = QStringLiteral(": no [PARA] section, so not a profile");
  QTest::newRow("no [PARA] section") << "other.ini" << QByteArray("[OTHER]\nFrqBox=868.3\n")
                                     << QStringList{} << noSection << none << "";
  QTest::newRow("empty file") << "empty.ini" << QByteArray() << QStringList{} << noSection << none
                              << "";
  // The length is given because the text contains NUL bytes, at which a plain C string would end.
  // It is 16: two bytes of byte-order mark and seven characters of two bytes each. Read as bytes,
  // the section name has a NUL after each letter, so [PARA] is not found.
  QTest::newRow("UTF-16") << "utf16.ini" << QByteArray("\xFF\xFE[\0P\0A\0R\0A\0]\0\n\0", 16)
                          << QStringList{} << noSection << none << "";
  // The literal is split after \x7F because a hex escape takes in every hex digit that follows,
  // and the E of ELF is one. The length, 9, keeps the two NULs in the data.
  QTest::newRow("binary data") << "binary.ini"
                               << QByteArray(
                                      "\x7F"
                                      "ELF\x02\x01\0\0\xFF",
                                      9)
                               << QStringList{} << noSection << none << "";
  // On Linux this file can be opened, but reading it from address 0 fails, as nothing is mapped
  // there. The row thus covers a failure that comes after a successful open, which must not pass
  // for an empty file.
  QTest::newRow("unreadable device file")
      << "/proc/self/mem" << QByteArray() << QStringList{} << ": Input/output error" << none << "";
  // The path goes into the message as it stands. If it were inserted with QString::arg and more
  // arguments followed, its %1 and %2 would be taken for places to fill.
  QTest::newRow("path with %1 and %2")
      << "100%1 %2.ini" << QByteArray("[X]\n") << QStringList{} << noSection << none << "";
  // The misspelt key would have left the frequency at 434 MHz.
  QTest::newRow("misspelt key") << "p.ini" << QByteArray("[PARA]\nFreqBox=868.3\nPowAmp=5\n")
                                << QStringList{}
                                << ":2: unknown key FreqBox in [PARA]; did you mean FrqBox?" << none
                                << "";
  QTest::newRow("bad index, path with %1")
      << "a%1.ini" << QByteArray("[PARA]\nPowAmp=9\n") << QStringList{}
      << ":2: PowAmp=9: outside its list, which a profile gives by position from 0 to 7" << none
      << "";
  // A profile with a value that is not one is not half used.
  QTest::newRow("bad index, named on the command line too")
      << "past.ini" << QByteArray("[PARA]\nFrqBox=868.3\nPowAmp=9\n") << QStringList{"--power", "1"}
      << ":3: PowAmp=9: outside its list, which a profile gives by position from 0 to 7" << none
      << "";
  QTest::newRow("bad frequency, named on the command line too")
      << "freq.ini" << QByteArray("[PARA]\nFrqBox=abc\nPowAmp=2\n") << QStringList{"--freq", "434"}
      << ":2: FrqBox=abc: not a frequency from 140 to 960 MHz" << none << "";
  // The mark's three bytes stand directly before [PARA] and must not hide the section. In the last
  // column "101000" marks frequency and power as named; the other four values are the usual
  // defaults.
  QTest::newRow("byte-order mark")
      << "bom.ini" << QByteArray("\xEF\xBB\xBF[PARA]\nFrqBox=868.3\nPowAmp=2\n") << QStringList{}
      << QString() << Params(868300, 3, 2, 3, 0, 5) << "101000";
  // A line ended by CR alone counts as a line. If only LF did, the whole file would be a single
  // line and neither key would be found.
  QTest::newRow("lone CR line ends")
      << "cr.ini" << QByteArray("[PARA]\rFrqBox=868.3\rPowAmp=2\r") << QStringList{} << QString()
      << Params(868300, 3, 2, 3, 0, 5) << "101000";
  // Profiles keep list positions, as KVR.ini does; the command line wins over the file.
  QTest::newRow("complete, one overridden")
      << "full.ini"
      << QByteArray(
             "[PARA]\nSetupBox=COM3\nFrqBox=433.92\nRfRate=0\nPowAmp=1\nwaketime=2\n"
             "SeriesRate=7\nSeriesParity=2\n")
      << QStringList{"--power", "5"} << QString() << Params(433920, 0, 5, 7, 2, 2) << "111111";
}

// Parses a write command that takes its values from the row's file. A row without an error is
// checked for values and for which of them count as named; a row with one is checked for the exact
// message and then run through the binary.
void TestKvrctlParsing::settingsFileAsReadByFrom() {
  QFETCH(QString, name);
  QFETCH(QByteArray, ini);
  QFETCH(QStringList, options);
  QFETCH(QString, error);
  QFETCH(TModuleParams, params);
  QFETCH(QString, named);
  // An absolute path names something the system already has, such as /proc/self/mem, and must not
  // be written. Any other name becomes a file with the row's content in the test's folder.
  const QString path = name.startsWith(QLatin1Char('/')) ? name : WriteFile(name, ini);

  const auto parsed = kvr::cli::ParseCommandLine(
      QStringList{"kvrctl", "write", "/dev/ttyUSB0", "--from", path} + options);
  if (error.isEmpty()) {
    QCOMPARE(parsed.error, QString());
    QCOMPARE(parsed.request.params, params);
    // The column has one character for each field, '1' for a named one. A new field needs another
    // character in each row that succeeds, or the index runs past the end of the string.
    for (int field = 0; field < kvr::ParamFieldCount; ++field)
      QCOMPARE(parsed.request.named[std::size_t(field)], named[field] == QLatin1Char('1'));
    // The checks below are for refusals, so a row that parses ends here and the binary is not
    // started for it.
    return;
  }
  QCOMPARE(parsed.outcome, kvr::cli::TParsedCommandLine::Outcome::UsageError);
  // The whole message is compared, not a part of it, so the path has to appear once and unchanged,
  // directly followed by the line number or the reason.
  QCOMPARE(parsed.error, QStringLiteral("--from ") + path + error);

  // The binary refuses such a file as a usage error, before any port is touched.
  const TRun run = Kvrctl(
      {QStringLiteral("write"), QStringLiteral("/dev/null"), QStringLiteral("--from"), path});
  // Status 2 is the one for usage errors. The row's options are left out of this run, so the file
  // alone causes the refusal.
  QCOMPARE(run.exitCode, 2);
  QVERIFY2(QString::fromLocal8Bit(run.err).contains(path + error), run.err.constData());
}

// What only some commands take is kept for them as given.
void TestKvrctlParsing::unitAndProfileOptions() {
  const auto program = kvr::cli::ParseCommandLine(
      {"kvrctl", "program", "p", "--id-start", "00000099", "--log", "line.csv"});
  QCOMPARE(program.error, QString());
  // The unit ID is kept as text, since a number would lose the leading zeros of "00000099".
  QCOMPARE(program.request.idStart, QStringLiteral("00000099"));
  const auto ports = kvr::cli::ParseCommandLine({"kvrctl", "ports", "--long"});
  // ports lists what there is and so runs without a PORT argument, which read and program insist
  // on.
  QCOMPARE(ports.outcome, kvr::cli::TParsedCommandLine::Outcome::Run);
  QVERIFY(ports.request.longListing);
  const QString path = m_dir.filePath(QStringLiteral("new.ini"));
  const auto read =
      kvr::cli::ParseCommandLine({"kvrctl", "read", "p", "--save-profile", path, "--force"});
  QCOMPARE(read.error, QString());
  QCOMPARE(read.request.saveProfilePath, path);
  QVERIFY(read.request.force);
}

// Each row gives a typed name without its dashes and the option to suggest. An empty result means
// no suggestion, which is better than a misleading one.
void TestKvrctlParsing::nearestName_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("nearest");

  QTest::newRow("longer than the option") << "frequency"
                                          << "freq";
  QTest::newRow("start of an option") << "serial"
                                      << "serial-rate";
  QTest::newRow("one letter off") << "powr"
                                  << "power";
  QTest::newRow("dash left out") << "airrate"
                                 << "air-rate";
  // The suggestion comes back in the option's own spelling, not in the one typed.
  QTest::newRow("any case") << "JSON"
                            << "json";
  QTest::newRow("nothing close") << "speed"
                                 << "";
  // "p" begins both power and parity, so a single letter gives no ground for choosing.
  QTest::newRow("too short to guess") << "p"
                                      << "";
}

void TestKvrctlParsing::nearestName() {
  QFETCH(QString, typed);
  QFETCH(QString, nearest);
  // The candidates are a fixed list, so the result of a row does not shift when kvrctl gains an
  // option.
  const QStringList options{"help", "version",  "json",  "freq",        "from",   "count",
                            "log",  "air-rate", "power", "serial-rate", "parity", "wake"};
  QCOMPARE(kvr::cli::NearestName(typed, options), nearest);
}

// Each row is a set of arguments and a piece of text that the first line of the error output must
// contain. Only the arguments have "@" replaced by the test's folder; expected texts that need the
// folder build it from m_dir.
void TestKvrctlParsing::badArguments_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QString>("says");

  QTest::newRow("no command") << QStringList{} << "no command";
  QTest::newRow("unknown command") << QStringList{"flash", "p"} << "unknown command \"flash\"";
  QTest::newRow("misspelt command")
      << QStringList{"raed", "p"} << "unknown command \"raed\"; did you mean read?";
  QTest::newRow("no port") << QStringList{"read"} << "read needs a PORT";
  QTest::newRow("extra argument") << QStringList{"read", "p", "q"} << "unexpected argument \"q\"";
  QTest::newRow("unknown option") << QStringList{"read", "p", "--speed"}
                                  << "unknown option --speed";
  QTest::newRow("longer name of an option") << QStringList{"write", "p", "--frequency", "434"}
                                            << "unknown option --frequency; did you mean --freq?";
  // For the guess, the single dash and the "=3" are put aside, leaving "airrate", which is one
  // dash away from air-rate. The message still shows the option as it was typed, without its
  // value.
  QTest::newRow("one dash, with its value") << QStringList{"write", "p", "-airrate=3"}
                                            << "unknown option -airrate; did you mean --air-rate?";
  QTest::newRow("option without its value")
      << QStringList{"write", "p", "--freq"} << "--freq needs a value (MHZ)";
  // Both the value and the port are missing. The value is reported, since that is where reading
  // the arguments first fails.
  QTest::newRow("option without its value, before the port")
      << QStringList{"verify", "--power"} << "--power needs a value (VALUE)";
  QTest::newRow("parameter for read")
      << QStringList{"read", "p", "--power", "3"} << "--power does not apply to read";
  QTest::newRow("long for read") << QStringList{"read", "p", "--long"} << "--long does not apply";
  QTest::newRow("count for write")
      << QStringList{"write", "p", "--count", "2"} << "--count does not apply to write";
  QTest::newRow("power past the list") << QStringList{"write", "p", "--power", "8"} << "--power";
  QTest::newRow("no such entry") << QStringList{"write", "p", "--parity", "mark"} << "--parity";
  // A write normally keeps the module's values for whatever is not named. Without the read there
  // are none to keep, so all six have to be given; here frequency and power are, and the other
  // four are listed.
  QTest::newRow("no read and not all six")
      << QStringList{"write", "p", "--no-read-first", "--freq", "868.3", "--power", "5"}
      << "missing: --air-rate, --serial-rate, --parity, --wake";
  // A dry run opens no port and cannot read the module's values either, so the same rule of all
  // six applies.
  QTest::newRow("dry run and not all six")
      << QStringList{"write", "p", "--dry-run", "--wake", "1s"}
      << "missing: --freq, --air-rate, --power, --serial-rate, --parity";
  QTest::newRow("locale decimal comma")
      << QStringList{"write", "p", "--freq", "433,92"} << "--freq";
  // 960.0001 MHz is a tenth of a kHz over the limit. Rounded to whole kHz first it would be 960000
  // and pass, so the limit has to be applied to the number as typed. 139.9999 tests the lower end
  // in the same way.
  QTest::newRow("frequency just above")
      << QStringList{"write", "p", "--freq", "960.0001"} << "outside 140 to 960 MHz";
  QTest::newRow("frequency just below")
      << QStringList{"program", "p", "--freq", "139.9999"} << "outside 140 to 960 MHz";
  QTest::newRow("count zero") << QStringList{"program", "p", "--count", "0"} << "--count";
  QTest::newRow("count not a number") << QStringList{"program", "p", "--count", "x"} << "--count";
  QTest::newRow("missing settings file")
      << QStringList{"write", "p", "--from", "@/none/KVR.ini"} << "/none/KVR.ini: no such file";
  QTest::newRow("settings file with a bad integer")
      << QStringList{"write", "p", "--from", "@bad.ini"} << "--from";
  QTest::newRow("settings file index past the list")
      << QStringList{"write", "p", "--from", "@past.ini"} << ":2: PowAmp=9: outside its list";
  QTest::newRow("settings file with a misspelt key")
      << QStringList{"verify", "p", "--from", "@misspelt.ini"}
      << ":2: unknown key FreqBox in [PARA]; did you mean FrqBox?";
  QTest::newRow("power as a position no entry has")
      << QStringList{"write", "p", "--power", "index:8"}
      << "--power: \"index:8\" is none of its values";
  // The full message is spelt out here, with the entries, the unit of a bare number and the range
  // of positions, so a change in how choices are worded shows up in this row.
  QTest::newRow("wake-up no entry has")
      << QStringList{"write", "p", "--wake", "3.5"}
      << "--wake: \"3.5\" is none of its values: 50ms, 100ms, 200ms, 400ms, 600ms, 1.0s, 1.5s, "
         "2.0s, 2.5s, 3.0s, 4.0s, 5.0s (a number is in seconds, 2 for 2.0s; also 50ms), or "
         "index:0 to index:11";
  QTest::newRow("verify-only with nothing to compare")
      << QStringList{"program", "p", "--verify-only"}
      << "--verify-only needs the values to compare";
  QTest::newRow("log in a missing folder")
      << QStringList{"program", "p", "--log", "@/none/log.csv"} << "--log";
  QTest::newRow("json log in a missing folder")
      << QStringList{"program", "p", "--log-json", "@/none/log.jsonl"} << "--log-json";
  // Refused before the port, which does not exist, is looked at: the status is 2, not 5.
  QTest::newRow("log that is a FIFO without a reader")
      << QStringList{"program", "p", "--log", "@fifo"}
      << "--log: " + m_dir.path() + "/fifo is a FIFO, not a regular file";
  // The system provides this file for reading. The expected text stops after the colon because the
  // reason that follows is the system's own wording.
  QTest::newRow("json log that takes no writes")
      << QStringList{"program", "p", "--log-json", "/proc/self/status"}
      << "--log-json: cannot write /proc/self/status: ";
  QTest::newRow("both logs one file")
      << QStringList{"program", "p", "--log", "@one.log", "--log-json", "@one.log"}
      << "--log and --log-json name the same file";
  // Opening a FIFO for reading normally waits until someone opens it for writing. The refusal has
  // to come before that, or the command would hang.
  QTest::newRow("settings file that is a FIFO")
      << QStringList{"write", "p", "--from", "@fifo"} << "--from";
  QTest::newRow("json log for write")
      << QStringList{"write", "p", "--log-json", "x"} << "--log-json does not apply to write";
  QTest::newRow("all with a port") << QStringList{"program", "p", "--all"} << "--all takes no PORT";
  QTest::newRow("match without all") << QStringList{"program", "p", "--match", "vm*"} << "--all";
  QTest::newRow("program without port") << QStringList{"program"} << "program needs a PORT";
  QTest::newRow("family neither") << QStringList{"program", "p", "--expect-family", "70"}
                                  << "--expect-family";
  QTest::newRow("version not a version")
      << QStringList{"program", "p", "--min-version", "1.55"} << "--min-version";
  QTest::newRow("version not a number")
      << QStringList{"program", "p", "--min-version", "nan"} << "--min-version";
  QTest::newRow("band upside down")
      << QStringList{"program", "p", "--expect-freq-band", "435-433"} << "--expect-freq-band";
  // The band is a condition on the frequency found in the module, which --no-read-first leaves
  // unknown.
  QTest::newRow("band without the read")
      << QStringList{"write", "p", "--expect-freq-band", "433-435", "--no-read-first"}
      << "needs the read";
  QTest::newRow("refusal for read")
      << QStringList{"read", "p", "--expect-family", "71"} << "--expect-family does not apply";
  QTest::newRow("dry run for program without a plan")
      << QStringList{"program", "p", "--dry-run"} << "program --dry-run goes with --plan";
  // Here too the condition needs an answer from the module, and a dry run never asks for one.
  QTest::newRow("dry run with a refusal")
      << QStringList{"write", "p", "--dry-run", "--expect-family", "71"}
      << "--dry-run opens no port";
  QTest::newRow("decode without bytes") << QStringList{"decode"} << "decode needs the bytes";
  // The first argument is valid hex, so the message has to pick out the one that is not.
  QTest::newRow("decode of no hex") << QStringList{"decode", "24", "zz"} << "\"zz\" is not hex";
  QTest::newRow("decode of half a byte") << QStringList{"decode", "240"} << "odd number";
  // Stripping "0x" wherever it occurs would turn this into "a5", a valid byte. The prefix counts
  // only in front of a byte.
  QTest::newRow("decode of a prefix inside a byte")
      << QStringList{"decode", "a0x5"} << "\"a0x5\" is not hex";
  QTest::newRow("verify with nothing to compare")
      << QStringList{"verify", "p"} << "verify needs the values to compare";
  QTest::newRow("compare with one side") << QStringList{"compare", "p"} << "compare needs two";
  QTest::newRow("compare with three")
      << QStringList{"compare", "p", "q", "r"} << "compare needs two";
  QTest::newRow("verify-only for write")
      << QStringList{"write", "p", "--verify-only"} << "--verify-only does not apply to write";
  QTest::newRow("verify-only without its read")
      << QStringList{"program", "p", "--verify-only", "--power", "3", "--no-read-first"}
      << "--no-read-first";
  QTest::newRow("region not in the table")
      << QStringList{"write", "p", "--region", "Mars"} << "--region: \"Mars\" is not in the band";
  QTest::newRow("region for read")
      << QStringList{"read", "p", "--region", "EU"} << "--region does not apply to read";
  QTest::newRow("strict region alone")
      << QStringList{"write", "p", "--strict-region"} << "--strict-region goes with --region";
  // Refused before the port is looked at: "p" names no port at all.
  QTest::newRow("strict region, frequency outside")
      << QStringList{"program", "p", "--region", "us", "--strict-region"}
      << "--strict-region: 434 MHz lies outside every band listed for US; the nearest is 902-928";
  // Not only frequencies to be written are held to the region: verify is refused for the frequency
  // it expects. 866 lies below the band from 915, which is named as the nearest.
  QTest::newRow("strict region, expected frequency outside")
      << QStringList{"verify", "p", "--freq", "866", "--region", "AU", "--strict-region"}
      << "--strict-region: 866 MHz lies outside every band listed for AU; the nearest is 915-928";
  QTest::newRow("no read first for verify")
      << QStringList{"verify", "p", "--power", "3", "--no-read-first"}
      << "--no-read-first does not apply to verify";
  QTest::newRow("refusal for verify")
      << QStringList{"verify", "p", "--power", "3", "--expect-family", "71"}
      << "--expect-family does not apply to verify";
  // Unit IDs are counted up from the digits at their end. "A00B" has digits, but a letter follows
  // them.
  QTest::newRow("unit ID without a number to count")
      << QStringList{"program", "p", "--id-start", "A00B"}
      << "--id-start: \"A00B\" ends in no number to count up from";
  QTest::newRow("empty unit ID") << QStringList{"program", "p", "--id-start", ""}
                                 << "--id-start: an ID needs a number";
  QTest::newRow("unit ID for write")
      << QStringList{"write", "p", "--id-start", "1"} << "--id-start does not apply to write";
  QTest::newRow("force alone") << QStringList{"read", "p", "--force"}
                               << "--force goes with --save-profile";
  QTest::newRow("profile from verify")
      << QStringList{"verify", "p", "--power", "3", "--save-profile", "x.ini"}
      << "--save-profile does not apply to verify";
  // past.ini is among the files badArguments writes before each run, so the target exists. The
  // message names the option that would allow replacing it.
  QTest::newRow("profile there already")
      << QStringList{"read", "p", "--save-profile", "@past.ini"}
      << "--save-profile: " + m_dir.path() + "/past.ini is there already; --force replaces it";
  // --force allows replacing an ordinary file, nothing else, so it does not help with a FIFO.
  QTest::newRow("profile onto a FIFO, even with --force")
      << QStringList{"read", "p", "--save-profile", "@fifo", "--force"}
      << "--save-profile: " + m_dir.path() + "/fifo is not a regular file";
  QTest::newRow("profile in a missing folder")
      << QStringList{"read", "p", "--save-profile", "@none/x.ini"} << "none: no such folder";
  QTest::newRow("--per-row without a plan")
      << QStringList{"program", "p", "--per-row", "2"} << "--per-row goes with --plan";
  QTest::newRow("--per-row of no modules")
      << QStringList{"program", "p", "--plan", "@plan.csv", "--from", "@full.ini", "--per-row", "0"}
      << "--per-row: \"0\" is not a whole number of modules from 1";
  // Resuming relies on the log of the earlier run to tell which units are done, so it makes no
  // sense without one.
  QTest::newRow("--resume without its record")
      << QStringList{"program", "p", "--plan", "@plan.csv", "--from", "@full.ini", "--resume"}
      << "--resume needs --log FILE";
  QTest::newRow("plan and unit IDs both name the units")
      << QStringList{"program", "p", "--plan", "@plan.csv", "--id-start", "A1"}
      << "--id-start and --plan both name the units";
  QTest::newRow("plan with --verify-only")
      << QStringList{"program", "p", "--plan", "@plan.csv", "--verify-only"}
      << "--plan writes each unit; --verify-only writes nothing";
  // plan.csv has the columns unit and freq, and the command line adds power. The four parameters
  // left have no source, and the message gives them both as columns and as options.
  QTest::newRow("plan lacks columns nothing gives")
      << QStringList{"program", "p", "--plan", "@plan.csv", "--power", "5"}
      << "has no air-rate, serial-rate, parity or wake column, and nothing gives them: name "
         "--air-rate, --serial-rate, --parity, --wake";
  QTest::newRow("bad plan named by line, row and column")
      << QStringList{"program", "p", "--plan", "@badplan.csv", "--from", "@full.ini"}
      << "badplan.csv:3: row 2, column power: \"11\" is none of its values";
  QTest::newRow("plan row outside the region, strictly")
      << QStringList{"program",   "p",        "--plan", "@plan.csv",      "--from",
                     "@full.ini", "--region", "EU",     "--strict-region"}
      << "plan.csv:3: unit A2: 915 MHz lies outside every band listed for EU";
}

// Prepares every file a row may refer to, runs the binary once and checks the status, the reason
// and the hint that follows it. The files are written for each row, needed or not, so rows do not
// depend on each other.
void TestKvrctlParsing::badArguments() {
  QFETCH(QStringList, arguments);
  QFETCH(QString, says);
  WriteFile(QStringLiteral("bad.ini"), "[PARA]\nFrqBox=434\nRfRate=three\n");
  WriteFile(QStringLiteral("past.ini"), "[PARA]\nPowAmp=9\n");
  WriteFile(QStringLiteral("misspelt.ini"), "[PARA]\nFreqBox=868.3\nPowAmp=5\n");
  WriteFile(QStringLiteral("full.ini"),
            "[PARA]\nFrqBox=434\nRfRate=3\nPowAmp=5\nwaketime=5\nSeriesRate=3\nSeriesParity=0\n");
  WriteFile(QStringLiteral("plan.csv"), "unit,freq\nA1,868.1\nA2,915\n");
  WriteFile(QStringLiteral("badplan.csv"), "unit,power\nA1,5\nA2,11\n");
  // mkfifo is a system call that takes bytes, so the path is converted to the encoding Qt uses for
  // file names.
  const QByteArray fifo = QFile::encodeName(m_dir.filePath(QStringLiteral("fifo")));
  // The body runs once per row in the same folder, so from the second row on the FIFO is already
  // there. EEXIST is therefore fine, while any other failure stops the row.
  QVERIFY(::mkfifo(fifo.constData(), 0600) == 0 || errno == EEXIST);
  // "@name" stands for a file in the test's folder.
  for (QString& argument : arguments)
    if (argument.startsWith(QLatin1Char('@')))
      argument = m_dir.path() + QLatin1Char('/') + argument.mid(1);

  const TRun run = Kvrctl(arguments);
  // Checked before the exit code, which means nothing for a process that did not end, such as one
  // stuck opening the FIFO.
  QVERIFY(run.finished);
  QCOMPARE(run.exitCode, 2);
  // Errors go to standard error only, so a script reading the output gets nothing it could take
  // for a result.
  QVERIFY(run.out.isEmpty());
  const QString err = QString::fromLocal8Bit(run.err);
  QVERIFY2(err.startsWith(QStringLiteral("kvrctl: ")), qPrintable(err));
  // Only the first line is searched, so the reason has to come first and cannot be satisfied by
  // words in the synopsis or the hint.
  QVERIFY2(err.section(QLatin1Char('\n'), 0, 0).contains(says), qPrintable(err));
  // The synopsis helps only when no command was recognised; after anything else one line
  // points to --help. The --log file is checked as the run starts, not with the arguments.
  if (arguments.contains(QStringLiteral("--log")) ||
      arguments.contains(QStringLiteral("--log-json")))
    return;
  // Derived from the expected text, not from the output: "command" in it marks the rows where no
  // command was recognised. A new row for another kind of error must not use that word, or the
  // wrong hint is expected.
  const bool noCommand = says.contains(QStringLiteral("command"));
  // Trimming removes the final line end, which would otherwise leave an empty last line where the
  // hint should be.
  const QStringList lines = err.trimmed().split(QLatin1Char('\n'));
  // Any error in a command points to that command's own help.
  const QString command = arguments.value(0);
  // The hint is the last line in both cases: the general one when no command was recognised,
  // otherwise the one for the command typed.
  QCOMPARE(lines.constLast(), kvr::cli::TryHelpText(noCommand ? QString() : command));
  if (!noCommand)
    QVERIFY(lines.constLast().contains(QStringLiteral("'kvrctl ") + command +
                                       QStringLiteral(" --help'")));
  // Without the synopsis there are at most two lines, the reason and the hint. With it there must
  // be more.
  QCOMPARE(lines.size() > 2, noCommand);
}

// A value the user did not name is taken from somewhere: the module (write), the window's first
// start (program), or nowhere (verify compares only what was named). Each says so, and a key the
// --from file lacks is named.
void TestKvrctlParsing::valuesNotNamedSayWhereTheyComeFrom_data() {
  QTest::addColumn<QStringList>("arguments");  // "@" is the partial profile's path
  QTest::addColumn<QStringList>("said");       // program's lines at the start, or the note

  // The partial profile gives only FrqBox and PowAmp. The missing keys and the parameters after
  // them are listed in different orders, waketime second but wake-up last, and the comparison is
  // exact, so both orders matter.
  const QString missing = QStringLiteral("@ has no RfRate, waketime, SeriesRate, SeriesParity");
  QTest::newRow("write from a partial profile")
      << QStringList{"write", "p", "--from", "@"}
      << QStringList{missing +
                     ": air rate, serial rate, parity and wake-up keep the module's "
                     "values"};
  // Three of the four gaps are filled on the command line. With one left, the sentence has to
  // switch to the singular, "keeps" and "value".
  QTest::newRow("write from it, one more named")
      << QStringList{"write", "p",      "--from", "@",        "--air-rate",
                     "5",     "--wake", "2",      "--parity", "odd"}
      << QStringList{"@ has no SeriesRate: serial rate keeps the module's value"};
  QTest::newRow("verify from it")
      << QStringList{"verify", "p", "--from", "@"}
      << QStringList{missing + ": air rate, serial rate, parity and wake-up are not compared"};
  // No profile is given, so there is nothing to say about one and the note is empty, although five
  // values are not named.
  QTest::newRow("write, everything named")
      << QStringList{"write", "p", "--power", "5"} << QStringList{""};
  // The first line gives all six values that will be written, and the second repeats those the
  // user did not choose, so that a default does not go unnoticed.
  QTest::newRow("program, three named")
      << QStringList{"program", "p", "--freq", "868.3", "--power", "5", "--serial-rate", "19200"}
      << QStringList{
             "writing frequency 868.3 MHz, air rate 10K/9.6K, power 5, serial rate "
             "19200bps, parity Disable, wake-up 1.0s",
             "not named, so as the window writes them on its first start: air rate "
             "10K/9.6K, parity Disable, wake-up 1.0s"};
  // Three sources are kept apart: the line of values, what the profile gave, and what was filled
  // in, with the profile's missing keys in brackets.
  QTest::newRow("program from a partial profile")
      << QStringList{"program", "p", "--from", "@"}
      << QStringList{
             "writing frequency 868.3 MHz, air rate 10K/9.6K, power 5, serial rate "
             "9600bps, parity Disable, wake-up 1.0s",
             "from @: frequency and power",
             "not named, so as the window writes them on its first start: air rate "
             "10K/9.6K, serial rate 9600bps, parity Disable, wake-up 1.0s (" +
                 missing + ")"};
  // With nothing filled in, the line of values stands alone. Entries are shown as the list words
  // them, so a typed 0 appears as "0 (MIN)" and index:0 as 50ms.
  QTest::newRow("program, all six named")
      << QStringList{"program",  "p",       "--freq", "868.3",         "--air-rate",
                     "20k",      "--power", "0",      "--serial-rate", "115200",
                     "--parity", "even",    "--wake", "index:0"}
      << QStringList{
             "writing frequency 868.3 MHz, air rate 20K/19.2K, power 0 (MIN), serial "
             "rate 115200bps, parity Even Parity, wake-up 50ms"};
  // Inspection fills in nothing: only power is expected, and the other five are said to be left
  // out.
  QTest::newRow("program inspecting what is named")
      << QStringList{"program", "p", "--verify-only", "--power", "5"}
      << QStringList{"expecting power 5",
                     "not named, so not compared: frequency, air rate, serial rate, parity and "
                     "wake-up"};
}

void TestKvrctlParsing::valuesNotNamedSayWhereTheyComeFrom() {
  QFETCH(QStringList, arguments);
  QFETCH(QStringList, said);
  const QString partial =
      WriteFile(QStringLiteral("partial.ini"), "[PARA]\nFrqBox=868.3\nPowAmp=5\n");
  // "@" is replaced wherever it occurs, in the arguments and inside the expected sentences, so no
  // row may use that character for anything else.
  arguments.replaceInStrings(QStringLiteral("@"), partial);
  said.replaceInStrings(QStringLiteral("@"), partial);
  const auto parsed = kvr::cli::ParseCommandLine(QStringList{"kvrctl"} + arguments);
  // An argument error would leave a request not worth comparing, so it is ruled out first and
  // shown if there is one. Parsing opens no port, so "p" can stand for one.
  QCOMPARE(parsed.error, QString());
  // program has a list of lines, compared as a whole, so an extra line fails too. The other
  // commands have a single note, compared with the first entry.
  if (parsed.request.command == kvr::cli::TCommand::Program)
    QCOMPARE(kvr::cli::ProgramSetLines(parsed.request), said);
  else
    QCOMPARE(kvr::cli::FromFileNote(parsed.request), said.value(0));
}

void TestKvrctlParsing::profileTextReachesNoTerminal_data() {
  QTest::addColumn<QStringList>("arguments");  // "@name" is the file in the test's folder
  QTest::addColumn<QByteArray>("profile");     // what the file holds; none is written for ""
  QTest::addColumn<QString>("says");           // in the one error line, escaped

  // On a terminal the first sequence would set the window's title and the second clear the screen.
  // In the message each control byte has to appear as \x and two hex digits, with the ordinary
  // characters between them unchanged.
  QTest::newRow("escape sequences in the frequency, --from")
      << QStringList{"verify", "p", "--from", "@title.ini"}
      << QByteArray("[PARA]\nFrqBox=\x1b]0;title\x07\x1b[2J\n")
      << "FrqBox=\\x1b]0;title\\x07\\x1b[2J: not a frequency";
  // The three bytes are U+202E in UTF-8, which makes a terminal show the following text from right
  // to left. The literal is split before the 7 because \xae would take it in as another hex digit.
  QTest::newRow("right-to-left override in an index, compare")
      << QStringList{"compare", "@rtl.ini", "@rtl.ini"}
      << QByteArray(
             "[PARA]\nPowAmp=\xe2\x80\xae"
             "7\n")
      << "PowAmp=\\u202e7: '\\u202e7' is not a valid integer value";
  // The literal is split after \0 because "\04" would be a single octal escape. The length, 19,
  // keeps the NUL and what follows, and the message has to show the 4 after it instead of ending
  // there.
  QTest::newRow("NUL in the frequency, compare") << QStringList{"compare", "@nul.ini", "@nul.ini"}
                                                 << QByteArray(
                                                        "[PARA]\nFrqBox=43\0"
                                                        "4\n",
                                                        19)
                                                 << "FrqBox=43\\x004: not a frequency";
  // Here the name itself carries the sequence. The empty profile means no file is written, so the
  // error is about a missing file and has to quote its name.
  QTest::newRow("escape sequences in the file's name")
      << QStringList{"verify", "p", "--from", "@\x1b[2Jgone.ini"} << QByteArray()
      << "\\x1b[2Jgone.ini: no such file";
}

// A profile is shared between stations: whatever it holds, and whatever its name, reaches the
// terminal escaped, so it can neither work the terminal nor rewrite the reason it is refused.
void TestKvrctlParsing::profileTextReachesNoTerminal() {
  QFETCH(QStringList, arguments);
  QFETCH(QByteArray, profile);
  QFETCH(QString, says);
  for (QString& argument : arguments) {
    if (!argument.startsWith(QLatin1Char('@'))) continue;
    argument = m_dir.filePath(argument.mid(1));
    // WriteFile takes a name within the test's folder, so the path just built is cut back to its
    // last part. The compare rows name one file twice and simply write it twice.
    if (!profile.isEmpty()) WriteFile(QFileInfo(argument).fileName(), profile);
  }
  TScriptedPort line;
  // The run has a scripted port at hand, but each row is refused over its file, with status 2 for
  // a usage error.
  const TRun run = KvrctlOn(line, arguments);
  QCOMPARE(run.exitCode, 2);
  // The error output is compared as bytes, with the expected text in UTF-8, so no decoding can
  // hide a raw control byte.
  QVERIFY2(run.err.contains(says.toUtf8()), run.err.constData());
  // The check above shows that the escaped form is present; this one covers the rest of the
  // output, where the same text could still appear raw. What it finds is printed when the row
  // fails.
  const QString hazard = kvr::test::DisplayHazard(run.err);
  QVERIFY2(hazard.isEmpty(), qPrintable(hazard));
}

// The tests need an event loop for processes but no windows, so QCoreApplication is enough. As the
// class with Q_OBJECT is declared in a .cpp file, moc's output has to be included after it, or its
// meta-object is missing at link time.
KVR_TEST_MAIN(TestKvrctlParsing, QCoreApplication)
#include "tst_kvrctl_parsing.moc"
