// kvrctl as scripts use it: the built binary against a virtual module on a pseudo-terminal, and
// the pieces of its library whose rules are easiest to see in isolation.

#include "CommandLine.h"
#include "Decode.h"
#include "Exchanges.h"
#include "Kvrctl.h"
#include "protocol/Frames.h"
#include "serial/PortDiscovery.h"
#include "serial/SerialLink.h"
#include "support/FakeLine.h"
#include "support/ForeignHolder.h"
#include "support/ScriptedPeer.h"
#include "support/TestMain.h"
#include "support/VirtualStation.h"
#include "tools/virtualmodule/VirtualModule.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <csignal>
#include <cstring>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

using kvr::TModuleParams;
using kvr::TParamList;
using kvr::VirtualModule;

// Test tables store their cells by meta type, so the two kvr types used as columns below must be
// declared to Qt first, outside any namespace.
Q_DECLARE_METATYPE(kvr::TModuleParams)
Q_DECLARE_METATYPE(kvr::TParamList)

namespace {

// The bound of every wait; reached only when something is broken. A production run against a
// flapping module takes a few seconds, more under the sanitizers.
constexpr int BoundMs = 30000;

// The pseudo-terminal module and the scripted one share this name, so a test can change from one
// to the other without touching its arguments or the messages it expects.
const QString PortName = QStringLiteral("vm0");

using TRun = kvr::test::TProgramRun;

// The path is taken from the folder of built programs, so the tests run the binary of this build
// and not one found through PATH.
QString KvrctlPath() { return kvr::test::BinDir() + QStringLiteral("/kvrctl"); }

// With `pumping`, this process's event loop runs meanwhile, for peers that answer through it.
TRun Kvrctl(const QStringList& arguments, bool pumping = false) {
  // The child gets this process's environment as it is at the time of the call; a test that needs
  // another environment starts its own QProcess, as runtimeFolderFallback does.
  return kvr::test::RunProgram(KvrctlPath(), arguments, QProcessEnvironment::systemEnvironment(),
                               pumping);
}

// A port on a scripted line and a virtual clock, for kvrctl run in this process: the module
// answers at the exact moment its line time and delay say, however loaded the machine is.
struct TScriptedPort {
  // Members are initialised in the order they are declared, and the link's initialiser calls
  // AddPort on the station, so the station has to stand first.
  kvr::test::TVirtualStation station;
  // This refers to what the station hands out for the port; it is not a link of its own. A test
  // plugs its module in here and later reads from it what kvrctl sent.
  kvr::test::TFakeLink& link = station.AddPort(PortName);
};

// kvrctl with `arguments`, run in this process on `port`.
TRun KvrctlOn(TScriptedPort& port, const QStringList& arguments) {
  // Separate streams keep standard output and standard error apart, as two pipes would for a
  // process. A temporary file disappears when it is closed, so nothing is left to remove.
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  TRun run;
  {
    // The inner block ends the console's life before the two streams are read back; both must stay
    // open until then, since the console writes to them.
    kvr::cli::TConsole console(out, err);
    // The list starts with the program's name because RunKvrctl takes its arguments as main would
    // see them. Passing the station is what puts the run on the scripted line and its virtual
    // clock.
    run.exitCode = kvr::cli::RunKvrctl(QStringList{QStringLiteral("kvrctl")} + arguments, console,
                                       &port.station);
  }
  // There is no process here that could hang or crash on its own: once RunKvrctl has returned, the
  // run is finished. Setting it lets tests check both kinds of run by the same fields.
  run.finished = true;
  run.out = kvr::test::ReadBackStream(out);
  run.err = kvr::test::ReadBackStream(err);
  std::fclose(out);
  std::fclose(err);
  return run;
}

// The scripted module that stands for a virtual module started with `options`.
std::shared_ptr<kvr::test::TFakeModule> FakeModule(const VirtualModule::Options& options) {
  auto module = std::make_shared<kvr::test::TFakeModule>();
  module->family = options.family;
  // The module reports its version as tenths above 1.0. Version 1.5 becomes 15, less 10 is 5;
  // version 2.3 becomes 13. Rounding comes before the conversion to a byte, so a product a hair
  // below the whole number is not cut to the tenth below.
  module->versionByte = std::uint8_t(std::lround(options.version * 10) - 10);
  module->params = options.params;
  // Four faults are carried over. A flapping module and a log function are not, so tests that need
  // either start a virtual module on a pseudo-terminal instead.
  module->silent = options.faults.silent;
  module->oddReply = options.faults.oddReply;
  module->mismatch = options.faults.mismatch;
  module->floodBytes = options.faults.floodBytes;
  return module;
}

// Reads one channel of a running process until `text` has appeared in it.
bool WaitForOutput(QProcess& process, QProcess::ProcessChannel channel, const QByteArray& text,
                   QByteArray& seen) {
  // One deadline covers the whole wait, however many pieces the output arrives in; a process that
  // keeps printing other text cannot extend it.
  const QDeadlineTimer deadline(BoundMs);
  process.setReadChannel(channel);
  // The text is looked for in all that was gathered, so it is found even when it arrives split
  // over two reads. Bytes put into `seen` are gone from the process: a caller that wants the
  // complete output must append the rest to the same array later.
  while (!seen.contains(text)) {
    // A process that has ended without saying the text fails the wait at once instead of using up
    // the whole bound.
    if (deadline.hasExpired() || process.state() == QProcess::NotRunning) return false;
    // The lower limit of 1 ms covers a deadline that runs out between the check above and this
    // call, when the remaining time is 0.
    process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    seen += process.readAll();
  }
  return true;
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  // A marker instead of an empty array: a record file that cannot be opened then shows up in the
  // failing check, where an empty result would look like an empty file.
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

QJsonObject JsonOf(const QByteArray& line) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(line, &error);
  // Not a failure by itself. The caller receives an empty object, whose keys all read as
  // undefined, so its comparison fails right after this warning has shown the line at fault.
  if (error.error != QJsonParseError::NoError || !document.isObject())
    qWarning("not a JSON object: %s", line.constData());
  return document.object();
}

// The order is that of the protocol's bytes after the frequency. The settings files in these tests
// list the wake-up before the serial rate, so values must not be copied across by position:
// PowAmp=4, waketime=2, SeriesRate=6, SeriesParity=2 end up here as 4, 6, 2, 2.
TModuleParams Params(std::uint32_t kHz, int air, int power, int serial, int parity, int wake) {
  return TModuleParams{kHz, {air, power, serial, parity, wake}};
}

// Whole seconds followed by either Z or an offset such as +02:00; a time without a zone or with
// fractions of a second does not match.
const QRegularExpression IsoTime(
    QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$)"));

}  // namespace

// Each test runs once per row of its _data function, and cleanup follows each row. Tests that need
// exact timing or no real terminal plug a scripted module and call KvrctlOnLine; those about
// processes, signals, port holders or flapping start a VirtualModule and run the binary. Both
// kinds give a TRun, and the module's own state afterwards is the second witness to what kvrctl
// reports.
class TestKvrctl : public QObject {
  Q_OBJECT

 private slots:
  // QtTest calls this once before the first test and skips the tests when it fails.
  void initTestCase();
  // QtTest calls this after each test function and each data row, also when a check failed, so no
  // module or scripted port reaches the next row. The folder is not emptied: files written by one
  // test are still there for the next, which is why tests that need a fresh log remove it first.
  void cleanup() {
    m_module.reset();
    m_line.reset();
  }

  void listValues_data();
  void listValues();
  void commandLineParams_data();
  void commandLineParams();
  void echoMismatchesNameComparedFieldsOnly();
  void settingsFileAsReadByFrom_data();
  void settingsFileAsReadByFrom();
  void nearestName_data();
  void nearestName();

  void badArguments_data();
  void badArguments();
  void helpListsExitCodes();

  void detect_data();
  void detect();
  void readShowsWhatTheWindowShows();
  void readJson();
  void readRejectsField_data();
  void readRejectsField();
  void writeStoresParameters();
  void writeFromSettingsFileWithOverride();
  void writeKeepsWhatIsNotNamed_data();
  void writeKeepsWhatIsNotNamed();
  void writeMismatchNamesField();
  void silentModule_data();
  void silentModule();
  void portErrors_data();
  void portErrors();
  void writeAboveReadLimitWarns_data();
  void writeAboveReadLimitWarns();
  void runtimeFolderFallback_data();
  void runtimeFolderFallback();

  void programFlappingModuleTwice();
  void programCarriesOnWithNewModuleUnderSameName();
  void programRetriesFailedWrite();
  void programStopsOnSigtermWithFailure();
  void programTwoPortsAtOnce();
  void programKeepsRecordsWhenOutputCloses();
  void programEndsOnSignalWithEveryRecord_data();
  void programEndsOnSignalWithEveryRecord();
  void writeFinishesExchangeOnSignal_data();
  void writeFinishesExchangeOnSignal();
  void programStopsOnFullDiskAndNextRunAppendsCleanly();
  void readOfUnknownFamilyAgreesWithDetect();
  void readOfShortReply();
  void unrecognisedReplyShowsOnlyWhatCame();
  void hostileHolderNameReachesNoTerminal_data();
  void hostileHolderNameReachesNoTerminal();
  void hostilePortNameListedEscaped();
  void writeShowsWhatChanged();
  void writeRefusesWrongModule();

  void decodeCases_data();
  void decodeCases();
  void decodeAndDryRun();

  void verifyComparesGivenFields_data();
  void verifyComparesGivenFields();
  void compareSaysWhetherAPairCanTalk_data();
  void compareSaysWhetherAPairCanTalk();
  void regionWarnsOrRefuses_data();
  void regionWarnsOrRefuses();
  void regionsListsTheTable();

 private:
  // Replaces the module of an earlier call. The reference is good until the next StartModule or
  // until m_module is reset, as a test does to stand for unplugging.
  VirtualModule& StartModule(VirtualModule::Options options = {});
  // A module on a scripted port named PortName, for KvrctlOnLine.
  std::shared_ptr<kvr::test::TFakeModule> PlugModule(const VirtualModule::Options& options = {});
  // PlugModule must have been called in the same test: m_line is null before it and again after
  // cleanup.
  TRun KvrctlOnLine(const QStringList& arguments) { return KvrctlOn(*m_line, arguments); }
  // Content of an earlier file of that name is replaced. The returned path is absolute, so a child
  // process can open it whatever its working directory.
  QString WriteFile(const QString& name, const QByteArray& content);

  // One folder for the whole class, removed with its files when the test object goes.
  QTemporaryDir m_dir;
  // Null until StartModule, and at most one at a time; tests that need more modules keep the
  // others as locals.
  std::unique_ptr<VirtualModule> m_module;
  // Held by pointer because the port contains a reference into its own station; a new port is
  // built for each PlugModule and nothing is copied.
  std::unique_ptr<TScriptedPort> m_line;
};

void TestKvrctl::initTestCase() {
  // The folder comes first, since almost all the files below are written to it; without it the
  // tests would fail one by one for a reason that is hard to see.
  QVERIFY(m_dir.isValid());
  // A binary that was not built is reported once, with the path looked for, instead of as a failed
  // start in test after test.
  QVERIFY2(QFile::exists(KvrctlPath()), qPrintable(KvrctlPath()));
}

VirtualModule& TestKvrctl::StartModule(VirtualModule::Options options) {
  // The name in the options is overwritten, so a caller cannot choose it here; modules under other
  // names go through StartNamed or are constructed directly.
  options.name = PortName;
  m_module = std::make_unique<VirtualModule>(std::move(options));
  // A check macro returns from the function on failure, which a function that owes its caller a
  // reference cannot do, so a failed start ends the program with the module's own reason.
  if (!m_module->Start())
    qFatal("the virtual module did not start: %s", qPrintable(m_module->errorString()));
  return *m_module;
}

std::shared_ptr<kvr::test::TFakeModule> TestKvrctl::PlugModule(
    const VirtualModule::Options& options) {
  // A fresh station and clock for each call, so a test that plugs twice starts the second time
  // with an empty record of what was sent.
  m_line = std::make_unique<TScriptedPort>();
  // The test shares the plugged module and can read its parameters and its count of writes after
  // the run, or change its reply before one.
  return m_line->link.Plug(PortName, FakeModule(options));
}

QString TestKvrctl::WriteFile(const QString& name, const QByteArray& content) {
  const QString path = m_dir.filePath(name);
  QFile file(path);
  // The file object closes, and so flushes, as this function returns; kvrctl sees the complete
  // content when it opens the path.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) < 0)
    qFatal("cannot write %s", qPrintable(path));
  return path;
}

// ---- The library ----

void TestKvrctl::listValues_data() {
  QTest::addColumn<TParamList>("list");
  QTest::addColumn<QString>("text");
  // Indexes count from 0 in the order the window lists the entries.
  QTest::addColumn<int>("index");  // -1: refused

  QTest::newRow("entry as listed") << TParamList::AirRate << "10K/9.6K" << 3;
  QTest::newRow("any case") << TParamList::AirRate << "20k/19.2K" << 4;
  // The list's own text begins with a blank. This row and the next one show that the blank is not
  // something the user has to type, nor something that hurts when typed.
  QTest::newRow("first wake entry, listed with a blank") << TParamList::Wake << " 50ms" << 0;
  QTest::newRow("first wake entry, typed without") << TParamList::Wake << "50MS" << 0;
  QTest::newRow("blanks around") << TParamList::Parity << "  odd parity " << 1;
  QTest::newRow("entry with a note") << TParamList::Power << "0 (min)" << 0;
  QTest::newRow("index") << TParamList::SerialRate << "7" << 7;
  QTest::newRow("index with blanks") << TParamList::Parity << " 2 " << 2;
  // A module may report air rates 6 to 9, but the window's list cannot select them.
  QTest::newRow("index past the list") << TParamList::AirRate << "6" << -1;
  // Both -1 here: the text asks for an index below the list, and the expected result is a refusal.
  QTest::newRow("negative index") << TParamList::Power << "-1" << -1;
  // The number is far past the last index, 7, so it is taken as the entry's rate with its unit
  // left out; the next row has a number that is neither an index nor a rate.
  QTest::newRow("rate without its unit") << TParamList::SerialRate << "115200" << 7;
  QTest::newRow("rate that is no entry") << TParamList::SerialRate << "14400" << -1;
  QTest::newRow("parity as a word") << TParamList::Parity << "ODD" << 1;
  QTest::newRow("no parity") << TParamList::Parity << "none" << 0;
  QTest::newRow("even") << TParamList::Parity << "even" << 2;
  // Words from the notes in the entries "7 (MAX)" and "0 (MIN)" stand for those entries, in any
  // case.
  QTest::newRow("max") << TParamList::Power << "Max" << 7;
  QTest::newRow("min") << TParamList::Power << "min" << 0;
  // The entry 10K/9.6K holds two rates, and either one alone is enough to name index 3.
  QTest::newRow("air rate by its first rate") << TParamList::AirRate << "10k" << 3;
  QTest::newRow("air rate by its second rate") << TParamList::AirRate << "9.6K" << 3;
  // Durations are matched by their value and not by their spelling: 1s finds the entry shown as
  // 1.0s, and the next row gives its value in milliseconds.
  QTest::newRow("wake in seconds") << TParamList::Wake << "1s" << 5;
  QTest::newRow("wake in milliseconds") << TParamList::Wake << "1500ms" << 6;
  QTest::newRow("wake with a blank") << TParamList::Wake << "50 ms" << 0;
  QTest::newRow("wake no entry has") << TParamList::Wake << "3.5s" << -1;
  // "Parity" occurs in more than one entry, so a fragment must not pick whichever comes first.
  QTest::newRow("part of an entry") << TParamList::Parity << "parity" << -1;
  // An empty text names nothing; it must not fall through to the first entry or to index 0.
  QTest::newRow("empty") << TParamList::Wake << "" << -1;
}

void TestKvrctl::listValues() {
  QFETCH(TParamList, list);
  QFETCH(QString, text);
  QFETCH(int, index);
  // The optional is folded into the table's single number, with -1 standing for a refusal.
  QCOMPARE(kvr::cli::ParseListValue(list, text).value_or(-1), index);
}

void TestKvrctl::commandLineParams_data() {
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<TModuleParams>("params");

  // With nothing named, the request carries the first-start values: 434 MHz, air rate 3, power 7,
  // serial rate 3, parity 0, wake-up 5. Many expected results below are these values with one or
  // two changed.
  QTest::newRow("what the window writes on its first start")
      << QStringList{} << Params(434000, 3, 7, 3, 0, 5);
  // Each option is spelled in a different permitted way: blanks around the frequency, a full entry
  // for the air rate, a bare index for the power, another case for the parity. 868.3 MHz is 868300
  // kHz, 1K/1.2K is index 0, 115200bps is 7 and 5.0s is 11.
  QTest::newRow("every option") << QStringList{"--freq",        " 868.3 ",   "--air-rate",
                                               "1K/1.2K",       "--power",   "2",
                                               "--serial-rate", "115200bps", "--parity",
                                               "EVEN PARITY",   "--wake",    "5.0s"}
                                << Params(868300, 0, 2, 7, 2, 11);
  // Exact decimal arithmetic: a double times 1000 would truncate to 256399.
  QTest::newRow("frequency kHz exact")
      << QStringList{"--freq=256.4"} << Params(256400, 3, 7, 3, 0, 5);
  // The upper end belongs to the range; badArguments holds the refusal just past it, at 960.0001.
  QTest::newRow("range ends") << QStringList{"--freq", "960"} << Params(960000, 3, 7, 3, 0, 5);
}

void TestKvrctl::commandLineParams() {
  QFETCH(QStringList, options);
  QFETCH(TModuleParams, params);
  // write and program take the same parameter options, so each row is parsed once for either. Only
  // the parser runs here, and the port is a name it hands on.
  for (const QString& command : {QStringLiteral("write"), QStringLiteral("program")}) {
    const auto parsed =
        kvr::cli::ParseCommandLine(QStringList{"kvrctl", command, "/dev/ttyUSB0"} + options);
    // The outcome is checked before the request, since only a command line that may run has a
    // request worth comparing.
    QCOMPARE(parsed.outcome, kvr::cli::TParsedCommandLine::Outcome::Run);
    QCOMPARE(parsed.request.port, QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(parsed.request.params, params);
  }
}

// --from takes what the window would read from the file, or refuses the file by name; it never
// falls back to defaults unnoticed.
void TestKvrctl::settingsFileAsReadByFrom_data() {
  QTest::addColumn<QString>("name");  // a file in the test's folder, or an absolute path
  QTest::addColumn<QByteArray>("ini");
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<QString>("error");  // after "--from <path>: "; empty when the run goes ahead
  QTest::addColumn<TModuleParams>("params");

  // Fills the params column in rows that expect a refusal; the test returns before or fails
  // without looking at it there.
  const TModuleParams none;
  const QString noSection = QStringLiteral("no [PARA] section to take settings from");
  QTest::newRow("no [PARA] section")
      << "other.ini" << QByteArray("[OTHER]\nFrqBox=868.3\n") << QStringList{} << noSection << none;
  QTest::newRow("empty file") << "empty.ini" << QByteArray() << QStringList{} << noSection << none;
  // The length is spelled out because the text contains zero bytes, at the first of which a plain
  // literal would end: two bytes of mark and seven characters of two bytes each make 16. Read byte
  // by byte, the section's name has zeros between its letters and is not found.
  QTest::newRow("UTF-16") << "utf16.ini" << QByteArray("\xFF\xFE[\0P\0A\0R\0A\0]\0\n\0", 16)
                          << QStringList{} << noSection << none;
  // The literal is split after \x7F because E is a hexadecimal digit and would otherwise be read
  // as part of the escape. The length, 9, keeps the two zero bytes and what follows them.
  QTest::newRow("binary data") << "binary.ini"
                               << QByteArray(
                                      "\x7F"
                                      "ELF\x02\x01\0\0\xFF",
                                      9)
                               << QStringList{} << noSection << none;
  // The name is absolute, so no file is written for this row. The device file opens, but reading
  // from its start fails, and that has to end in a refusal like that of a file without the
  // section.
  QTest::newRow("unreadable device file")
      << "/proc/self/mem" << QByteArray() << QStringList{} << noSection << none;
  // The file name contains the place markers that QString::arg replaces. A message that inserted
  // the path and then further arguments would garble it, so the row demands the path back
  // unchanged.
  QTest::newRow("path with %1 and %2")
      << "100%1 %2.ini" << QByteArray("[X]\n") << QStringList{} << noSection << none;
  QTest::newRow("bad index, path with %1")
      << "a%1.ini" << QByteArray("[PARA]\nPowAmp=9\n") << QStringList{}
      << "power 9 is not in its list (0 to 7 or one of: 0 (MIN), 1, 2, 3, 4, 5, 6, 7 (MAX))"
      << none;
  // The mark stands directly before the bracket and must not hide the section. The keys the file
  // lacks take their first-start values: air rate 3, serial rate 3, parity 0, wake-up 5.
  QTest::newRow("byte-order mark")
      << "bom.ini" << QByteArray("\xEF\xBB\xBF[PARA]\nFrqBox=868.3\nPowAmp=2\n") << QStringList{}
      << QString() << Params(868300, 3, 2, 3, 0, 5);
  QTest::newRow("lone CR line ends") << "cr.ini" << QByteArray("[PARA]\rFrqBox=868.3\rPowAmp=2\r")
                                     << QStringList{} << QString() << Params(868300, 3, 2, 3, 0, 5);
  // A value given on the command line replaces the file's, so an index the file should not hold
  // does no harm once --power names another. The same PowAmp=9 without the option is refused
  // above.
  QTest::newRow("bad index overridden")
      << "past.ini" << QByteArray("[PARA]\nFrqBox=868.3\nPowAmp=9\n") << QStringList{"--power", "1"}
      << QString() << Params(868300, 3, 1, 3, 0, 5);
  // As with the index above, the file's text for a field that is overridden does not count, even
  // when it is no number at all.
  QTest::newRow("bad frequency overridden")
      << "freq.ini" << QByteArray("[PARA]\nFrqBox=abc\nPowAmp=2\n") << QStringList{"--freq", "434"}
      << QString() << Params(434000, 3, 2, 3, 0, 5);
}

void TestKvrctl::settingsFileAsReadByFrom() {
  QFETCH(QString, name);
  QFETCH(QByteArray, ini);
  QFETCH(QStringList, options);
  QFETCH(QString, error);
  QFETCH(TModuleParams, params);
  // Absolute names are files the system provides and are used as they stand; the others are
  // written to the test's folder with the row's content.
  const QString path = name.startsWith(QLatin1Char('/')) ? name : WriteFile(name, ini);

  const auto parsed = kvr::cli::ParseCommandLine(
      QStringList{"kvrctl", "write", "/dev/ttyUSB0", "--from", path} + options);
  // A row without an error ends with the parser's result. Running the binary on it would go on to
  // the port, which this test has no use for.
  if (error.isEmpty()) {
    QCOMPARE(parsed.error, QString());
    QCOMPARE(parsed.request.params, params);
    return;
  }
  QCOMPARE(parsed.outcome, kvr::cli::TParsedCommandLine::Outcome::UsageError);
  // Joined with + and not with arg, because some of the paths contain %1 and %2 themselves.
  QCOMPARE(parsed.error, QStringLiteral("--from ") + path + QStringLiteral(": ") + error);

  // The binary refuses such a file as a usage error, before any port is touched.
  const TRun run = Kvrctl(
      {QStringLiteral("write"), QStringLiteral("/dev/null"), QStringLiteral("--from"), path});
  // Status 2 and not 5 shows that the file was judged before /dev/null was tried as a port. The
  // row's options are left out of this run, which makes no difference while the refused rows have
  // none; a refused row with options would need them added.
  QCOMPARE(run.exitCode, 2);
  QVERIFY2(QString::fromLocal8Bit(run.err).contains(path), run.err.constData());
}

void TestKvrctl::echoMismatchesNameComparedFieldsOnly() {
  // The frame as it would be sent: 433920 kHz is 06 9F 00 in its three frequency bytes.
  kvr::TTxBuffer tx{};
  kvr::BuildWriteFrame(Params(433920, 3, 7, 3, 0, 5), tx.data());
  // The echo of another frequency, parity and wake-up; the wake-up is not compared.
  const std::uint8_t reply[kvr::ReplySize] = {'$', 0x0A, 5, 0x06, 0x9F, 0x50, 3, 7, 3, 2, 9};
  // Byte differences between frame and echo are turned into one entry per field here. The reply's
  // frequency 06 9F 50 is 434000 kHz, 80 more than was written, and its parity is 2 where 0 was
  // sent. Its wake-up, 9 against 5, must not add a third entry.
  const auto mismatches = kvr::cli::Mismatches(kvr::EchoDifferences(tx.data(), reply));
  QCOMPARE(kvr::WriteEchoMatches(tx.data(), reply), false);
  QCOMPARE(mismatches.size(), std::size_t(2));
  // Entries follow the order of the fields in the frame, frequency first, and frequencies are
  // shown in MHz without trailing zeros.
  QCOMPARE(mismatches[0].text(), QStringLiteral("frequency: wrote 433.92 MHz, module has 434 MHz"));
  QCOMPARE(mismatches[1].text(), QStringLiteral("parity: wrote 0, module has 2"));

  // Same frame as sent apart from the last byte, 11 where 5 was written.
  const std::uint8_t onlyWakeDiffers[kvr::ReplySize] = {'$', 0x0A, 5, 0x06, 0x9F, 0x00,
                                                        3,   7,    3, 0,    11};
  // The yes-or-no answer and the list of differences are computed by two functions and have to
  // agree: a match goes with an empty list, and the first reply above gave no match with two
  // entries.
  QVERIFY(kvr::WriteEchoMatches(tx.data(), onlyWakeDiffers));
  QVERIFY(kvr::EchoDifferences(tx.data(), onlyWakeDiffers).empty());
}

void TestKvrctl::nearestName_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("nearest");

  // The typed word may go on past the option's name, as here, or stop short of it, as in the next
  // row.
  QTest::newRow("longer than the option") << "frequency"
                                          << "freq";
  QTest::newRow("start of an option") << "serial"
                                      << "serial-rate";
  QTest::newRow("one letter off") << "powr"
                                  << "power";
  QTest::newRow("dash left out") << "airrate"
                                 << "air-rate";
  // Letter case does not count as a difference, or four wrong letters would leave nothing close.
  QTest::newRow("any case") << "JSON"
                            << "json";
  // An empty result means no suggestion: a word unlike any option must not be answered with a
  // random one.
  QTest::newRow("nothing close") << "speed"
                                 << "";
  // One letter begins both power and parity, so a guess would be arbitrary.
  QTest::newRow("too short to guess") << "p"
                                      << "";
}

void TestKvrctl::nearestName() {
  QFETCH(QString, typed);
  QFETCH(QString, nearest);
  // A list fixed in the test keeps the rows independent of the options kvrctl accepts; adding one
  // there cannot change which name is nearest here.
  const QStringList options{"help", "version",  "json",  "freq",        "from",   "count",
                            "log",  "air-rate", "power", "serial-rate", "parity", "wake"};
  QCOMPARE(kvr::cli::NearestName(typed, options), nearest);
}

// ---- The binary ----

void TestKvrctl::badArguments_data() {
  // An argument that starts with "@" is replaced by a path in the test's folder before the run.
  QTest::addColumn<QStringList>("arguments");
  // Must occur in the first line on standard error. The wording matters beyond that: the test
  // expects the synopsis when this text contains the word "command".
  QTest::addColumn<QString>("says");

  // This row and the two after it are the ones where no command was recognised.
  QTest::newRow("no command") << QStringList{} << "no command";
  QTest::newRow("unknown command") << QStringList{"flash", "p"} << "unknown command \"flash\"";
  QTest::newRow("misspelt command")
      << QStringList{"raed", "p"} << "unknown command \"raed\"; did you mean read?";
  QTest::newRow("no port") << QStringList{"read"} << "read needs a PORT";
  QTest::newRow("extra argument") << QStringList{"read", "p", "q"} << "unexpected argument \"q\"";
  QTest::newRow("unknown option") << QStringList{"read", "p", "--speed"}
                                  << "unknown option --speed";
  // The suggestion comes from NearestName, whose rows are above; "speed" in the row for an unknown
  // option is close to nothing and gets none.
  QTest::newRow("longer name of an option") << QStringList{"write", "p", "--frequency", "434"}
                                            << "unknown option --frequency; did you mean --freq?";
  // The value after the equals sign must not take part in finding the nearest name, and a single
  // dash still counts as an option.
  QTest::newRow("one dash, with its value") << QStringList{"write", "p", "-airrate=3"}
                                            << "unknown option -airrate; did you mean --air-rate?";
  // Only the option's name is expected in the message, not its exact wording.
  QTest::newRow("option without its value") << QStringList{"write", "p", "--freq"} << "freq";
  QTest::newRow("parameter for read")
      << QStringList{"read", "p", "--power", "3"} << "--power does not apply to read";
  QTest::newRow("json for ports") << QStringList{"ports", "--json"} << "--json does not apply";
  QTest::newRow("count for write")
      << QStringList{"write", "p", "--count", "2"} << "--count does not apply to write";
  QTest::newRow("power past the list") << QStringList{"write", "p", "--power", "8"} << "--power";
  QTest::newRow("no such entry") << QStringList{"write", "p", "--parity", "mark"} << "--parity";
  // Without the read before writing there is nothing to fill the unnamed fields from, so all six
  // must be given. The message lists exactly those left out.
  QTest::newRow("no read and not all six")
      << QStringList{"write", "p", "--no-read-first", "--freq", "868.3", "--power", "5"}
      << "missing: --air-rate, --serial-rate, --parity, --wake";
  QTest::newRow("dry run and not all six")
      << QStringList{"write", "p", "--dry-run", "--wake", "1s"}
      << "missing: --freq, --air-rate, --power, --serial-rate, --parity";
  // The decimal separator is a point whatever the locale; a comma is refused, not read as 433 or
  // as 43392.
  QTest::newRow("locale decimal comma")
      << QStringList{"write", "p", "--freq", "433,92"} << "--freq";
  // The excess is a tenth of a kilohertz. Rounded to whole kilohertz first it would be 960000 and
  // pass, so the range has to be judged on the exact value; the next row does the same at the
  // lower end.
  QTest::newRow("frequency just above")
      << QStringList{"write", "p", "--freq", "960.0001"} << "outside 140 to 960 MHz";
  QTest::newRow("frequency just below")
      << QStringList{"program", "p", "--freq", "139.9999"} << "outside 140 to 960 MHz";
  QTest::newRow("count zero") << QStringList{"program", "p", "--count", "0"} << "--count";
  QTest::newRow("count not a number") << QStringList{"program", "p", "--count", "x"} << "--count";
  // The path leads into a folder that was not created below the test's own.
  QTest::newRow("missing settings file")
      << QStringList{"write", "p", "--from", "@/none/KVR.ini"} << "does not exist";
  // The file holds RfRate=three, a word where an integer belongs.
  QTest::newRow("settings file with a bad integer")
      << QStringList{"write", "p", "--from", "@bad.ini"} << "--from";
  QTest::newRow("settings file index past the list")
      << QStringList{"write", "p", "--from", "@past.ini"} << "power 9 is not in its list";
  // A log that cannot be opened is reported with status 2 like a wrong argument, although it is
  // found only as the run starts.
  QTest::newRow("log in a missing folder")
      << QStringList{"program", "p", "--log", "@/none/log.csv"} << "--log";
  QTest::newRow("json log in a missing folder")
      << QStringList{"program", "p", "--log-json", "@/none/log.jsonl"} << "--log-json";
  // Refused before the port, which does not exist, is looked at: the status is 2, not 5.
  QTest::newRow("log that is a FIFO without a reader")
      << QStringList{"program", "p", "--log", "@fifo"}
      << "--log: " + m_dir.path() + "/fifo is a FIFO, not a regular file";
  // Rows of CSV and JSON lines written to the same file would leave a record neither reader could
  // use.
  QTest::newRow("both logs one file")
      << QStringList{"program", "p", "--log", "@one.log", "--log-json", "@one.log"}
      << "--log and --log-json name the same file";
  // Opening a FIFO nobody writes to would block, so the run has to refuse it without waiting.
  QTest::newRow("settings file that is a FIFO")
      << QStringList{"write", "p", "--from", "@fifo"} << "--from";
  QTest::newRow("json log for write")
      << QStringList{"write", "p", "--log-json", "x"} << "--log-json does not apply to write";
  QTest::newRow("all with a port") << QStringList{"program", "p", "--all"} << "--all takes no PORT";
  QTest::newRow("match without all") << QStringList{"program", "p", "--match", "vm*"} << "--all";
  QTest::newRow("program without port") << QStringList{"program"} << "program needs a PORT";
  // The families are 71 and 35; 70 is a number but not one of them.
  QTest::newRow("family neither") << QStringList{"program", "p", "--expect-family", "70"}
                                  << "--expect-family";
  // Versions count in tenths, as the module's byte does, so two decimals cannot be a version.
  QTest::newRow("version not a version")
      << QStringList{"program", "p", "--min-version", "1.55"} << "--min-version";
  // The lower end must come first; a band given the other way round would contain no frequency at
  // all.
  QTest::newRow("band upside down")
      << QStringList{"program", "p", "--expect-freq-band", "435-433"} << "--expect-freq-band";
  // The band is compared with what the module holds before the write, which only the read can
  // tell.
  QTest::newRow("band without the read")
      << QStringList{"write", "p", "--expect-freq-band", "433-435", "--no-read-first"}
      << "needs the read";
  QTest::newRow("refusal for read")
      << QStringList{"read", "p", "--expect-family", "71"} << "--expect-family does not apply";
  QTest::newRow("dry run for program")
      << QStringList{"program", "p", "--dry-run"} << "--dry-run does not apply";
  // A dry run has no module to compare with the expected family, so the pair is refused instead of
  // one of them being ignored.
  QTest::newRow("dry run with a refusal")
      << QStringList{"write", "p", "--dry-run", "--expect-family", "71"}
      << "--dry-run opens no port";
  QTest::newRow("decode without bytes") << QStringList{"decode"} << "decode needs the bytes";
  QTest::newRow("decode of no hex") << QStringList{"decode", "24", "zz"} << "\"zz\" is not hex";
  // Three hex digits are one byte and a half.
  QTest::newRow("decode of half a byte") << QStringList{"decode", "240"} << "odd number";
  // The prefix 0x may begin a byte but not stand within one.
  QTest::newRow("decode of a prefix inside a byte")
      << QStringList{"decode", "a0x5"} << "\"a0x5\" is not hex";
  // verify compares only fields that were named, so with none named a match would say nothing.
  QTest::newRow("verify with nothing to compare")
      << QStringList{"verify", "p"} << "verify needs the values to compare";
  QTest::newRow("compare with one side") << QStringList{"compare", "p"} << "compare needs two";
  QTest::newRow("compare with three")
      << QStringList{"compare", "p", "q", "r"} << "compare needs two";
  QTest::newRow("verify-only for write")
      << QStringList{"write", "p", "--verify-only"} << "--verify-only does not apply to write";
  // Checking without writing is itself done by the read, so the two options contradict each other.
  QTest::newRow("verify-only without its read")
      << QStringList{"program", "p", "--verify-only", "--no-read-first"} << "--no-read-first";
  QTest::newRow("region not in the table")
      << QStringList{"write", "p", "--region", "Mars"} << "--region: \"Mars\" is not in the band";
  QTest::newRow("region for read")
      << QStringList{"read", "p", "--region", "EU"} << "--region does not apply to read";
  // The option only makes the region's check stricter and has no meaning without a region.
  QTest::newRow("strict region alone")
      << QStringList{"write", "p", "--strict-region"} << "--strict-region goes with --region";
  // Refused before the port is looked at: "p" names no port at all.
  QTest::newRow("strict region, frequency outside")
      << QStringList{"program", "p", "--region", "us", "--strict-region"}
      << "--strict-region: 434 MHz lies outside every band listed for US; the nearest is 902-928";
  // For verify the frequency on the command line is the expected one; it is judged although
  // nothing would be written.
  QTest::newRow("strict region, expected frequency outside")
      << QStringList{"verify", "p", "--freq", "866", "--region", "AU", "--strict-region"}
      << "--strict-region: 866 MHz lies outside every band listed for AU; the nearest is 915-928";
  // verify consists of the read, so an option that leaves the read out cannot apply.
  QTest::newRow("no read first for verify")
      << QStringList{"verify", "p", "--power", "3", "--no-read-first"}
      << "--no-read-first does not apply to verify";
  QTest::newRow("refusal for verify")
      << QStringList{"verify", "p", "--power", "3", "--expect-family", "71"}
      << "--expect-family does not apply to verify";
}

void TestKvrctl::badArguments() {
  QFETCH(QStringList, arguments);
  QFETCH(QString, says);
  // The files are written anew for each row, whether it names them or not; RfRate=three and
  // PowAmp=9 are the two mistakes the rows refer to.
  WriteFile(QStringLiteral("bad.ini"), "[PARA]\nFrqBox=434\nRfRate=three\n");
  WriteFile(QStringLiteral("past.ini"), "[PARA]\nPowAmp=9\n");
  const QByteArray fifo = QFile::encodeName(m_dir.filePath(QStringLiteral("fifo")));
  // The folder outlives the row, so from the second row on the FIFO is already there and EEXIST is
  // as good as success.
  QVERIFY(::mkfifo(fifo.constData(), 0600) == 0 || errno == EEXIST);
  // "@name" stands for a file in the test's folder.
  for (QString& argument : arguments)
    if (argument.startsWith(QLatin1Char('@')))
      argument = m_dir.path() + QLatin1Char('/') + argument.mid(1);

  const TRun run = Kvrctl(arguments);
  // A run that blocked, for instance on the FIFO, would not have finished within its bound.
  QVERIFY(run.finished);
  QCOMPARE(run.exitCode, 2);
  // A script that reads standard output must get nothing it could take for a result.
  QVERIFY(run.out.isEmpty());
  const QString err = QString::fromLocal8Bit(run.err);
  QVERIFY2(err.startsWith(QStringLiteral("kvrctl: ")), qPrintable(err));
  // Only the first line is searched: the reason has to come before the synopsis or the pointer to
  // the help.
  QVERIFY2(err.section(QLatin1Char('\n'), 0, 0).contains(says), qPrintable(err));
  // The synopsis helps only when no command was recognised; after anything else one line
  // points to --help. The --log file is checked as the run starts, not with the arguments.
  if (arguments.contains(QStringLiteral("--log")) ||
      arguments.contains(QStringLiteral("--log-json")))
    return;
  // Taken from the expected text and not from the arguments. A new row whose message happens to
  // contain "command" would be expected to print the synopsis as well.
  const bool noCommand = says.contains(QStringLiteral("command"));
  const QStringList lines = err.trimmed().split(QLatin1Char('\n'));
  // The hint ends the output in both cases, so the user finds it next to the prompt.
  QCOMPARE(lines.constLast(), kvr::cli::TryHelpText());
  // A reason and the hint make two lines; more than two means that the synopsis stood between
  // them. The comparison works both ways, so a synopsis after any other mistake fails too.
  QCOMPARE(lines.size() > 2, noCommand);
}

// Keeps the help in step with the statuses the other tests check. Each text includes the indent
// and the gap after the digit, so a number elsewhere in the help cannot stand in for the table's
// line.
void TestKvrctl::helpListsExitCodes() {
  const TRun run = Kvrctl({QStringLiteral("--help")});
  QCOMPARE(run.exitCode, 0);
  for (const char* line : {"  0  success", "  2  usage error", "  3  no module answered",
                           "  4  the module's reply was rejected", "  5  the port could not",
                           "  6  verify: a field differs"})
    QVERIFY2(run.out.contains(line), line);
}

void TestKvrctl::detect_data() {
  QTest::addColumn<int>("family");
  QTest::addColumn<double>("version");
  QTest::addColumn<bool>("silent");
  QTest::addColumn<bool>("oddReply");
  QTest::addColumn<QString>("says");
  QTest::addColumn<int>("exitCode");

  // The version byte for 2.3 is 13, and the printed text has to come back to 2.3.
  QTest::newRow("HB71xx") << 71 << 2.3 << false << false << "HB71xx 2.3" << 0;
  // The row sets a version all the same; it must not appear, because an HB35xx reply has no place
  // for it.
  QTest::newRow("HB35xx carries no version") << 35 << 1.5 << false << false << "HB35xx" << 0;
  QTest::newRow("nothing answers") << 71 << 1.5 << true << false << "no module" << 3;
  // The three bytes are '$', a family byte 0x41 that belongs to neither family, and 5 for version
  // 1.5. An answer that cannot be named is status 4, unlike silence, which is 3.
  QTest::newRow("another '$' reply")
      << 71 << 1.5 << false << true << "unrecognised reply (24 41 05)" << 4;
}

void TestKvrctl::detect() {
  QFETCH(int, family);
  QFETCH(double, version);
  QFETCH(bool, silent);
  QFETCH(bool, oddReply);
  QFETCH(QString, says);
  QFETCH(int, exitCode);
  VirtualModule::Options options;
  options.family = family;
  options.version = version;
  options.faults.silent = silent;
  options.faults.oddReply = oddReply;
  // Nothing needs the returned module here; it stays plugged in until cleanup.
  PlugModule(options);

  const TRun run = KvrctlOnLine({QStringLiteral("detect"), PortName});
  QCOMPARE(run.exitCode, exitCode);
  // The whole of standard output is compared, so an extra line would fail the test as well.
  QCOMPARE(QString::fromLocal8Bit(run.out), says + QLatin1Char('\n'));
}

void TestKvrctl::readShowsWhatTheWindowShows() {
  VirtualModule::Options options;
  // Air rate 7 and wake-up 12 are accepted from a module though no list entry shows them.
  options.params = Params(915250, 7, 2, 5, 2, 12);
  PlugModule(options);

  // An index without an entry is shown as the number alone, in brackets, where other fields show
  // entry and index. The full text is compared because the labels are padded to one column and
  // 915250 kHz must come out as 915.25.
  const TRun run = KvrctlOnLine({QStringLiteral("read"), PortName});
  QCOMPARE(run.exitCode, 0);
  QCOMPARE(QString::fromLocal8Bit(run.out), QStringLiteral("module:      HB71xx 1.5\n"
                                                           "frequency:   915.25 MHz\n"
                                                           "air rate:    (index 7)\n"
                                                           "power:       2 (index 2)\n"
                                                           "serial rate: 38400bps (index 5)\n"
                                                           "parity:      Even Parity (index 2)\n"
                                                           "wake-up:     (index 12)\n"));
}

void TestKvrctl::readJson() {
  VirtualModule::Options options;
  // Power and wake-up are set to index 0, the value an absent key would also give when read as a
  // number.
  options.params = Params(433920, 3, 0, 3, 1, 0);
  PlugModule(options);

  const TRun run = KvrctlOnLine({QStringLiteral("read"), PortName, QStringLiteral("--json")});
  QCOMPARE(run.exitCode, 0);
  // One object on one line, so that a script can read the output line by line.
  QCOMPARE(run.outLines().size(), 1);
  const QJsonObject object = JsonOf(run.out);
  QCOMPARE(object[QStringLiteral("status")].toString(), QStringLiteral("ok"));
  QCOMPARE(object[QStringLiteral("port")].toString(), PortName);
  QCOMPARE(object[QStringLiteral("family")].toString(), QStringLiteral("HB71xx"));
  QCOMPARE(object[QStringLiteral("version")].toString(), QStringLiteral("1.5"));
  const QJsonObject params = object[QStringLiteral("params")].toObject();
  // The frequency comes twice, as the decimal text a person would type and as whole kilohertz for
  // arithmetic without rounding.
  QCOMPARE(params[QStringLiteral("frequency")].toString(), QStringLiteral("433.92"));
  QCOMPARE(params[QStringLiteral("frequencyKHz")].toInt(), 433920);
  const QJsonObject power = params[QStringLiteral("power")].toObject();
  QCOMPARE(power[QStringLiteral("index")].toInt(), 0);
  // The text proves that index 0 was really there: an absent key would give an empty string.
  QCOMPARE(power[QStringLiteral("text")].toString(), QStringLiteral("0 (MIN)"));
  const QJsonObject wake = params[QStringLiteral("wake")].toObject();
  // The list's entry begins with a blank; the JSON text comes without it.
  QCOMPARE(wake[QStringLiteral("text")].toString(), QStringLiteral("50ms"));
  QCOMPARE(params[QStringLiteral("parity")].toObject()[QStringLiteral("index")].toInt(), 1);
}

void TestKvrctl::readRejectsField_data() {
  QTest::addColumn<TModuleParams>("params");
  QTest::addColumn<QString>("field");
  QTest::addColumn<QString>("error");
  // Listed alphabetically, because QJsonObject gives its keys in sorted order and the test
  // compares the lists as they are.
  QTest::addColumn<QStringList>("shown");  // the fields accepted before it

  // One kilohertz below the lower limit. The frequency is the first field judged, so nothing was
  // accepted before it and params is empty.
  QTest::newRow("frequency below the read window")
      << Params(134999, 3, 7, 3, 0, 5) << "frequency"
      << "frequency: the module sent 134.999 MHz, outside 135 to 950 MHz" << QStringList{};
  // Decoding ends at the first field out of range: power and those after it were sent with good
  // values but are not shown.
  QTest::newRow("air rate past the module's range")
      << Params(434000, 10, 7, 3, 0, 5) << "air rate"
      << "air rate: the module sent 10, outside 0 to 9" << QStringList{"frequency", "frequencyKHz"};
  // 12 is the highest wake-up a module may report, so 13 is the first one refused; the five fields
  // before it are all kept.
  QTest::newRow("wake-up, judged last")
      << Params(434000, 3, 7, 3, 0, 13) << "wake-up"
      << "wake-up: the module sent 13, outside 0 to 12"
      << QStringList{"airRate", "frequency", "frequencyKHz", "parity", "power", "serialRate"};
}

void TestKvrctl::readRejectsField() {
  QFETCH(TModuleParams, params);
  QFETCH(QString, field);
  QFETCH(QString, error);
  QFETCH(QStringList, shown);
  VirtualModule::Options options;
  options.params = params;
  PlugModule(options);

  const TRun json = KvrctlOnLine({QStringLiteral("read"), PortName, QStringLiteral("--json")});
  // A reply that arrives but cannot be accepted is status 4, the same as an unrecognised one.
  QCOMPARE(json.exitCode, 4);
  const QJsonObject object = JsonOf(json.out);
  QCOMPARE(object[QStringLiteral("status")].toString(), QStringLiteral("rejected"));
  QCOMPARE(object[QStringLiteral("rejectedField")].toString(), field);
  QCOMPARE(object[QStringLiteral("error")].toString(), error);
  // The accepted fields are still reported, and no others: a field after the rejected one must not
  // appear with whatever byte was in its place.
  QCOMPARE(object[QStringLiteral("params")].toObject().keys(), shown);

  const TRun text = KvrctlOnLine({QStringLiteral("read"), PortName});
  QCOMPARE(text.exitCode, 4);
  // Only the last line is compared, since the accepted fields may be printed above it. It gives
  // the reason in the same words as the JSON form.
  QCOMPARE(QString::fromLocal8Bit(text.outLines().constLast()),
           QStringLiteral("rejected: ") + error);
}

void TestKvrctl::writeStoresParameters() {
  // Kept so that the parameters can be read from the module itself, not from what kvrctl says it
  // wrote.
  const auto module = PlugModule();
  // All six are named, in another order than the frame's and with entries in other letter cases,
  // so each value has to find its own field.
  const TRun run = KvrctlOnLine(
      {QStringLiteral("write"), PortName, QStringLiteral("--freq"), QStringLiteral("868.125"),
       QStringLiteral("--air-rate"), QStringLiteral("40k/38.4k"), QStringLiteral("--power"),
       QStringLiteral("1"), QStringLiteral("--wake"), QStringLiteral(" 50ms"),
       QStringLiteral("--serial-rate"), QStringLiteral("2400BPS"), QStringLiteral("--parity"),
       QStringLiteral("Odd Parity")});
  QCOMPARE(run.exitCode, 0);
  QCOMPARE(run.outLines().constLast(), QByteArray("write verified"));
  // 40K/38.4K is air rate 5, 2400 bps is serial rate 1, odd parity is 1 and 50 ms is wake-up 0.
  QCOMPARE(module->params, Params(868125, 5, 1, 1, 1, 0));
}

void TestKvrctl::writeKeepsWhatIsNotNamed_data() {
  QTest::addColumn<TModuleParams>("holds");
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<TModuleParams>("afterwards");
  QTest::addColumn<QString>("says");  // in the last line of output

  // In all five lists this differs from the first-start values 3, 7, 3, 0, 5, so a write that
  // filled unnamed fields with defaults instead of the module's values would show.
  const TModuleParams set = Params(434000, 1, 2, 5, 2, 7);
  // The frequency changes and the five lists stay as the module had them.
  QTest::newRow("frequency alone") << set << QStringList{"--freq", "868.3"} << 0
                                   << Params(868300, 1, 2, 5, 2, 7) << "write verified";
  QTest::newRow("two of six") << set << QStringList{"--power", "max", "--wake", "50ms"} << 0
                              << Params(434000, 1, 7, 5, 2, 0) << "write verified";
  // No one could select air rate 7 from the list, but a module may hold it, and a write of another
  // field must send it back unchanged.
  QTest::newRow("an index the list lacks is kept")
      << Params(434000, 7, 2, 5, 2, 7) << QStringList{"--freq", "868.3"} << 0
      << Params(868300, 7, 2, 5, 2, 7) << "write verified";
  // 955 MHz lies between the two upper limits: it may be written, up to 960, but is refused in a
  // read above 950.
  const TModuleParams above = Params(955000, 1, 2, 5, 2, 7);
  // The unreadable frequency ends the decoding before any other field, so nothing is known to
  // keep. The power was named, and the message asks for the other five. The module must be left as
  // it was.
  QTest::newRow("frequency unreadable, not named")
      << above << QStringList{"--power", "5"} << 4 << above
      << "refused: the module's values could not all be read (frequency: the module sent 955 "
         "MHz, outside 135 to 950 MHz), so they cannot be kept; name --freq, --air-rate, "
         "--serial-rate, --parity, --wake to write over them";
  // The file supplies all six values, so nothing has to be kept and the failed read does not stand
  // in the way.
  QTest::newRow("frequency unreadable, all six from a file")
      << above << QStringList{"--from", "@six.ini"} << 0 << Params(450125, 1, 4, 6, 2, 2)
      << "write verified";
  // Air rate 10 is past the 9 a module may report. The frequency before it is read, and the fields
  // after it are not.
  const TModuleParams wild = Params(434000, 10, 2, 5, 2, 7);
  // The frequency is known from the read, and air rate and power are named. Serial rate, parity
  // and wake-up are neither, so those three are asked for.
  QTest::newRow("air rate unreadable, those after it unnamed")
      << wild << QStringList{"--air-rate", "1", "--power", "3"} << 4 << wild
      << "name --serial-rate, --parity, --wake to write over them";
  // This is the way out the refusals above point to: with every field named, the unreadable value
  // is simply written over.
  QTest::newRow("air rate unreadable, all six named")
      << wild << QStringList{"--freq",        "434", "--air-rate", "1", "--power", "3",
                             "--serial-rate", "1",   "--parity",   "0", "--wake",  "0"}
      << 0 << Params(434000, 1, 3, 1, 0, 0) << "write verified";
}

void TestKvrctl::writeKeepsWhatIsNotNamed() {
  QFETCH(TModuleParams, holds);
  QFETCH(QStringList, options);
  QFETCH(int, exitCode);
  QFETCH(TModuleParams, afterwards);
  QFETCH(QString, says);
  VirtualModule::Options moduleOptions;
  moduleOptions.params = holds;
  // On a real terminal with the built binary, so what is kept passes through both the read and the
  // write as in use.
  VirtualModule& module = StartModule(moduleOptions);
  const QString ini = WriteFile(QStringLiteral("six.ini"),
                                "[PARA]\nFrqBox=450.125\nRfRate=1\nPowAmp=4\nwaketime=2\n"
                                "SeriesRate=6\nSeriesParity=2\n");
  // The path is known only at run time, so the table holds a placeholder for it.
  options.replaceInStrings(QStringLiteral("@six.ini"), ini);
  const TRun run = Kvrctl(QStringList{QStringLiteral("write"), PortName} + options);
  QCOMPARE(run.exitCode, exitCode);
  // Rows give the end of the last line, as the refusals are long and only their ending tells them
  // apart.
  QVERIFY2(QString::fromUtf8(run.outLines().constLast()).endsWith(says), run.out.constData());
  // Asked of the module directly; after a refusal this shows that no write was sent, whatever the
  // output says.
  QCOMPARE(module.params(), afterwards);
}

void TestKvrctl::writeFromSettingsFileWithOverride() {
  const auto module = PlugModule();
  // Windows line ends and a key that is no module parameter, SetupBox, as the window's own file
  // has them.
  const QString ini = WriteFile(QStringLiteral("KVR.ini"),
                                "[PARA]\r\nSetupBox=COM3\r\nFrqBox=450.125\r\nRfRate=1\r\n"
                                "PowAmp=4\r\nwaketime=2\r\nSeriesRate=6\r\nSeriesParity=2\r\n");
  const TRun run = KvrctlOnLine({QStringLiteral("write"), PortName, QStringLiteral("--from"), ini,
                                 QStringLiteral("--power"), QStringLiteral("7 (MAX)")});
  QCOMPARE(run.exitCode, 0);
  // Power 7 from the command line wins over the file's 4. The other values are the file's, with
  // SeriesRate=6 before SeriesParity=2 and waketime=2 last.
  QCOMPARE(module->params, Params(450125, 1, 7, 6, 2, 2));
}

void TestKvrctl::writeMismatchNamesField() {
  VirtualModule::Options options;
  // Echo and stored value agree with each other but not with the frame, so the write looks
  // answered and only the comparison finds the fault.
  options.faults.mismatch = true;  // stores and echoes another power level
  const auto module = PlugModule(options);

  const TRun run = KvrctlOnLine(
      {QStringLiteral("write"), PortName, QStringLiteral("--power"), QStringLiteral("7")});
  QCOMPARE(run.exitCode, 4);
  QByteArrayList differences;
  // The output also holds other lines; those with "wrote" are the differences, and there must be
  // exactly one.
  for (const QByteArray& line : run.outLines())
    if (line.contains("wrote")) differences << line;
  // The scripted module stores the power level above the one written.
  QCOMPARE(differences, QByteArrayList{"power: wrote 7, module has 0"});

  // The second write uses a level in the middle of the range, where the altered value does not
  // wrap round to 0 as it does from 7.
  const TRun json = KvrctlOnLine({QStringLiteral("write"), PortName, QStringLiteral("--power"),
                                  QStringLiteral("2"), QStringLiteral("--json")});
  QCOMPARE(json.exitCode, 4);
  const QJsonObject object = JsonOf(json.out);
  QCOMPARE(object[QStringLiteral("status")].toString(), QStringLiteral("mismatch"));
  const QJsonArray mismatches = object[QStringLiteral("mismatches")].toArray();
  QCOMPARE(mismatches.size(), 1);
  const QJsonObject power = mismatches[0].toObject();
  QCOMPARE(power[QStringLiteral("field")].toString(), QStringLiteral("power"));
  QCOMPARE(power[QStringLiteral("wrote")].toInt(), 2);
  // Compared with the module's own value instead of a number written here, so the report has to
  // match what was really stored.
  QCOMPARE(power[QStringLiteral("moduleHas")].toInt(), module->params[TParamList::Power]);
}

// The port's name is left out of the rows because it goes between the command and its options, and
// the test puts it there.
void TestKvrctl::silentModule_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::newRow("read") << QStringList{"read"};
  QTest::newRow("write") << QStringList{"write", "--power", "0"};
  QTest::newRow("read, json") << QStringList{"read", "--json"};
  QTest::newRow("verify") << QStringList{"verify", "--power", "0"};
}

void TestKvrctl::silentModule() {
  QFETCH(QStringList, arguments);
  VirtualModule::Options options;
  options.faults.silent = true;
  // The module is plugged in and hears everything, but gives no answer; this is not the same as a
  // port that cannot be opened, which is status 5.
  const auto module = PlugModule(options);
  const TModuleParams before = module->params;

  // Position 1, directly after the command word.
  arguments.insert(1, PortName);
  const TRun run = KvrctlOnLine(arguments);
  QCOMPARE(run.exitCode, 3);
  QVERIFY2(run.err.contains("no module answered on vm0"), run.err.constData());
  QVERIFY(!m_line->link.sent.isEmpty());  // it was asked
  // For write this means that the unanswered read stopped the run before anything was stored.
  QCOMPARE(module->params, before);
  if (arguments.contains(QStringLiteral("--json")))
    QCOMPARE(JsonOf(run.out)[QStringLiteral("status")].toString(), QStringLiteral("no module"));
  else
    QVERIFY(run.out.isEmpty());
}

void TestKvrctl::portErrors_data() {
  QTest::addColumn<QString>("port");
  // When true, the test itself opens the port first and keeps it for the whole run.
  QTest::addColumn<bool>("holdPort");
  QTest::addColumn<QString>("says");

  // The message must say that the port is in use, which a user can do something about, and not
  // merely that opening failed.
  QTest::newRow("held by another program") << PortName << true << "busy";
  // Never a made-up /dev path for a name: the message lists what there is instead.
  QTest::newRow("unknown name") << "vm9" << false << "vm9: no such port; the ports there are: ";
  QTest::newRow("virtual port whose module was killed")
      << "gone" << false << "gone: no such port; the ports there are: ";
  // A path is tried as given, so the message is about that device and brings no list of ports.
  QTest::newRow("missing device path")
      << "/dev/ttyKVRnone" << false << "/dev/ttyKVRnone: no such device";
}

void TestKvrctl::portErrors() {
  QFETCH(QString, port);
  QFETCH(bool, holdPort);
  QFETCH(QString, says);
  // The module runs in every row, also where another port is asked for: it is the one the list in
  // the message has to mention, and its counters show that it was left alone.
  VirtualModule& module = StartModule();
  // Declared outside the condition so that the port stays held until the test ends.
  kvr::TSerialLink holder;
  if (holdPort) QVERIFY(holder.Open(port));
  // What a killed kvrsim leaves behind: its link, pointing nowhere.
  const QString dangling = kvr::VirtualPortDirectory() + QStringLiteral("/gone");
  // The target does not exist, so the link dangles and must be treated as no port at all.
  QVERIFY(QFile::link(QStringLiteral("/dev/pts/kvr-none"), dangling));
  // A failing check returns from the test at once; the guard removes the link even then, so later
  // rows and tests do not find it.
  const auto removeLink = qScopeGuard([&] { QFile::remove(dangling); });

  const TRun run = Kvrctl({QStringLiteral("read"), port});
  QCOMPARE(run.exitCode, 5);
  QVERIFY2(run.err.contains(says.toLocal8Bit()), run.err.constData());
  // For a bare name the message must not mention /dev/ followed by that name, as no such path was
  // ever asked for. Names that are paths already are exempt.
  QVERIFY2(!run.err.contains("/dev/" + port.toLocal8Bit()) || port.startsWith(QLatin1Char('/')),
           run.err.constData());
  if (says.contains(QStringLiteral("the ports there are")))
    QVERIFY2(run.err.contains(PortName.toLocal8Bit()), run.err.constData());
  // In no row may the module have been asked anything: held, it must not be disturbed, and for a
  // wrong name kvrctl must not fall back to the port that exists.
  QCOMPARE(module.counters().queriesAnswered, std::uint64_t(0));
}

void TestKvrctl::writeAboveReadLimitWarns_data() {
  QTest::addColumn<QString>("freq");
  QTest::addColumn<bool>("readable");
  // The limit itself can be read back, so there is nothing to warn of.
  QTest::newRow("the read limit itself") << "950" << true;
  // One kilohertz above the limit is enough for the module to be unreadable afterwards.
  QTest::newRow("just above") << "950.001" << false;
  QTest::newRow("the write limit") << "960" << false;
}

void TestKvrctl::writeAboveReadLimitWarns() {
  QFETCH(QString, freq);
  QFETCH(bool, readable);
  PlugModule();
  // Both limits are the design's: the write goes through, and the warning says what follows.
  const TRun write =
      KvrctlOnLine({QStringLiteral("write"), PortName, QStringLiteral("--freq"), freq});
  QCOMPARE(write.exitCode, 0);
  // The two phrases together make up the warning; it has to be there when the value cannot be read
  // back and absent when it can.
  QCOMPARE(write.err.contains("warning: ") && write.err.contains("a Read"), !readable);
  const TRun read = KvrctlOnLine({QStringLiteral("read"), PortName});
  // Reads the same module again, which proves the warning right: above 950 MHz the read is
  // rejected with status 4.
  QCOMPARE(read.exitCode, readable ? 0 : 4);
}

void TestKvrctl::runtimeFolderFallback_data() {
  // Empty for nothing, an octal mode for a folder, or "link" for a symbolic link to a folder.
  QTest::addColumn<QString>("prepare");  // what stands at the shared folder's place beforehand
  QTest::addColumn<QString>("says");     // the one line on standard error; empty: none

  QTest::newRow("nothing yet") << ""
                               << "";
  QTest::newRow("a private folder") << "0700"
                                    << "";
  // Others could look into such a folder or enter it, so it is refused although it exists and
  // belongs to the user.
  QTest::newRow("a folder open to others") << "0755"
                                           << "is open to other users";
  QTest::newRow("a link to a folder") << "link"
                                      << "is not a folder";
}

// Without XDG_RUNTIME_DIR the tools agree on one private folder, quietly: a virtual module
// started that way is listed by kvrctl started that way. A folder that is not safe is refused,
// in one line, and the tool runs on alone.
void TestKvrctl::runtimeFolderFallback() {
  QFETCH(QString, prepare);
  QFETCH(QString, says);
  QTemporaryDir temp;
  QVERIFY(temp.isValid());
  // The tools find this name by themselves: a fixed beginning and the effective user id, below the
  // temporary folder. The test has to spell it the same way or it would prepare the wrong place.
  const QString shared = temp.filePath(QStringLiteral("kvrtool-runtime-%1").arg(::geteuid()));
  if (prepare == QLatin1String("link")) {
    QVERIFY(QDir().mkdir(temp.filePath(QStringLiteral("elsewhere"))));
    QVERIFY(QFile::link(temp.filePath(QStringLiteral("elsewhere")), shared));
  } else if (!prepare.isEmpty()) {
    QVERIFY(QDir().mkdir(shared));
    // The mode is parsed as octal. It is set after the folder was made, because the umask would
    // otherwise have a say in the result.
    QVERIFY(::chmod(QFile::encodeName(shared).constData(), prepare.toUInt(nullptr, 8)) == 0);
  }
  // Both programs get this same environment: without XDG_RUNTIME_DIR they must fall back, and
  // TMPDIR points the fallback at the row's own folder instead of the system's.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
  env.insert(QStringLiteral("TMPDIR"), temp.path());

  QProcess sim;
  sim.setProcessEnvironment(env);
  sim.start(kvr::test::BinDir() + QStringLiteral("/kvrsim"), {"--name", "fallback0"});
  // kvrsim runs until it is told to stop, so each way out of the test has to end it: politely
  // first, by force when it does not go.
  const auto stopSim = qScopeGuard([&] {
    sim.terminate();
    if (!sim.waitForFinished(BoundMs)) sim.kill();
  });
  QByteArray simOut;
  // The ports are listed only after kvrsim has printed its arrow, so a list taken too early is not
  // mistaken for a missing module. This is waited for in the refused rows too, where the tool runs
  // on alone.
  QVERIFY2(WaitForOutput(sim, QProcess::StandardOutput, "->", simOut), simOut.constData());

  QProcess ctl;
  ctl.setProcessEnvironment(env);
  ctl.start(KvrctlPath(), {"ports"});
  QVERIFY(ctl.waitForFinished(BoundMs));
  // A refused folder does not make the command fail; the list just lacks the ports that would be
  // found there.
  QCOMPARE(ctl.exitCode(), 0);
  const QByteArray ports = ctl.readAllStandardOutput();
  const QByteArray err = ctl.readAllStandardError();
  if (says.isEmpty()) {
    // The fallback is an ordinary case and must not print a word.
    QCOMPARE(err, QByteArray());
    QVERIFY2(ports.split('\n').contains("fallback0"), ports.constData());
    QVERIFY(QFileInfo(shared).isDir() && !QFileInfo(shared).isSymLink());
    // lstat looks at the entry itself and does not follow a link. In the first row the tools made
    // the folder, so this also checks the mode they gave it.
    struct stat st {};
    QCOMPARE(::lstat(QFile::encodeName(shared).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0700));
  } else {
    QVERIFY2(err.startsWith("kvrctl: ") && err.contains(says.toLocal8Bit()), err.constData());
    // Said once, although more than one step of the run may need the folder.
    QCOMPARE(err.count('\n'), 1);
    QVERIFY2(!ports.contains("fallback0"), ports.constData());
  }
}

void TestKvrctl::programFlappingModuleTwice() {
  VirtualModule::Options options;
  // Two appearances can come from one module this way: going silent counts as leaving, answering
  // again as the next one.
  options.faults.flapSeconds = 2;  // answers 2 s, silent 2 s, answers again
  VirtualModule& module = StartModule(options);
  // An existing record is appended to, header and all left as they were.
  const QByteArray earlier =
      "time,port,family,version,frequency_mhz,air_rate,power,serial_rate,parity,wake,result,"
      "detail\nearlier line\n";
  const QString log = WriteFile(QStringLiteral("record.csv"), earlier);

  // The wake-up is the only parameter named; the other values of the set are the first-start ones.
  // The run ends by itself after two modules.
  const TRun run =
      Kvrctl({QStringLiteral("program"), PortName, QStringLiteral("--count"), QStringLiteral("2"),
              QStringLiteral("--log"), log, QStringLiteral("--json"), QStringLiteral("--wake"),
              QStringLiteral("2")});
  QVERIFY(run.finished);
  QCOMPARE(run.exitCode, 0);
  // What was written stays; how many writes each appearance takes on a real line depends on how
  // late its answers come, and the once-per-appearance rule is counted on the virtual clock.
  QCOMPARE(module.params(), Params(434000, 3, 7, 3, 0, 2));

  const QList<QByteArray> lines = run.outLines();
  // A line for each of the two results, and the summary last.
  QCOMPARE(lines.size(), 3);
  for (int i = 0; i < 2; ++i) {
    const QJsonObject result = JsonOf(lines[i]);
    QCOMPARE(result[QStringLiteral("result")].toString(), QStringLiteral("PASS"));
    QCOMPARE(result[QStringLiteral("family")].toString(), QStringLiteral("HB71xx"));
    QVERIFY(IsoTime.match(result[QStringLiteral("time")].toString()).hasMatch());
    QCOMPARE(result[QStringLiteral("params")].toObject()[QStringLiteral("frequencyKHz")].toInt(),
             434000);
  }
  const QJsonObject summary = JsonOf(lines[2]);
  QCOMPARE(summary[QStringLiteral("programmed")].toInt(), 2);
  QCOMPARE(summary[QStringLiteral("failed")].toInt(), 0);

  QFile file(log);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QByteArray record = file.readAll();
  // Byte for byte what was there before, so neither the header nor the earlier line was rewritten.
  QVERIFY(record.startsWith(earlier));
  const QList<QByteArray> added = record.mid(earlier.size()).trimmed().split('\n');
  QCOMPARE(added.size(), 2);
  // Matched from the comma before the port, because the time in front of it differs from run to
  // run. No second header may be among the added lines, and the count above would have shown it.
  for (const QByteArray& line : added)
    QVERIFY2(line.contains(",vm0,HB71xx,1.5,434,3,7,3,0,2,PASS,,"), line.constData());
}

void TestKvrctl::programCarriesOnWithNewModuleUnderSameName() {
  StartModule();
  QProcess process;
  process.start(KvrctlPath(), {QStringLiteral("program"), PortName, QStringLiteral("--count"),
                               QStringLiteral("2")});
  QByteArray out;
  QByteArray err;
  // The first module must be finished before it is taken away, or its write would be cut short and
  // counted as a failure. The output read here is kept, since the process will not give it again.
  QVERIFY(WaitForOutput(process, QProcess::StandardOutput, " PASS\n", out));
  // The next module is a new terminal under the same name, as a replugged adapter is a new
  // device under the same path. It must be written at once, not taken for the first one.
  m_module.reset();
  VirtualModule& second = StartModule();
  // The count of 2 is reached with the second module, which ends the run.
  QVERIFY(process.waitForFinished(BoundMs));
  QCOMPARE(process.exitCode(), 0);
  out += process.readAllStandardOutput();
  err += process.readAllStandardError();
  // `out` holds what the wait took and what came after it, so both results are counted.
  QCOMPARE(out.count(" PASS\n"), 2);
  QVERIFY2(err.contains("\n2 programmed, 0 failed, 0 refused in "), err.constData());
  // One appearance, one write: the second module must not be written again while it stays on the
  // line.
  QCOMPARE(second.counters().writesReceived, std::uint64_t(1));
}

void TestKvrctl::programRetriesFailedWrite() {
  VirtualModule::Options options;
  options.faults.mismatch = true;
  // This module turns the 7 into 5, where the scripted one would store 0, so the expected text
  // differs from that in writeMismatchNamesField.
  VirtualModule& module = StartModule(options);

  QProcess process;
  process.start(KvrctlPath(), {QStringLiteral("program"), PortName, QStringLiteral("--count"),
                               QStringLiteral("1")});
  QByteArray err;
  // Waiting for the failure on standard error makes sure that at least one attempt went wrong
  // before the module is repaired.
  QVERIFY2(WaitForOutput(process, QProcess::StandardError,
                         "write not verified (power: wrote 7, module has 5)", err),
           err.constData());
  // The module is fixed while it stays on the line: the next answered poll writes again.
  module.setFaults({});
  QVERIFY(process.waitForFinished(BoundMs));
  QCOMPARE(process.exitCode(), 0);
  const QList<QByteArray> lines = process.readAllStandardOutput().trimmed().split('\n');
  // The failed attempts belong to the same appearance as the success and leave no result line of
  // their own; the summary below counts 0 failed for the same reason.
  QCOMPARE(lines.size(), 1);
  QVERIFY2(lines[0].endsWith(" PASS"), lines[0].constData());
  err += process.readAllStandardError();
  QVERIFY2(err.contains("vm0: 1 programmed, 0 failed, 0 refused"), err.constData());
  // The level asked for is now really stored, not just reported.
  QCOMPARE(module.params()[TParamList::Power], 7);
}

void TestKvrctl::programStopsOnSigtermWithFailure() {
  VirtualModule::Options options;
  options.faults.mismatch = true;
  StartModule(options);
  const QString log = m_dir.filePath(QStringLiteral("failures.csv"));
  // The record must start from nothing, since the header is checked below and the folder is shared
  // by all tests.
  QFile::remove(log);

  QProcess process;
  // Without --count the run has no end of its own and goes on until the signal.
  process.start(KvrctlPath(), {QStringLiteral("program"), PortName, QStringLiteral("--log"), log});
  QByteArray err;
  QVERIFY2(WaitForOutput(process, QProcess::StandardError, "write not verified", err),
           err.constData());
  process.terminate();
  QVERIFY(process.waitForFinished(BoundMs));
  // kvrctl has to catch SIGTERM and leave through its normal exit; being killed by the signal
  // would show as a crash here.
  QCOMPARE(process.exitStatus(), QProcess::NormalExit);
  QCOMPARE(process.exitCode(), 4);

  const QList<QByteArray> lines = process.readAllStandardOutput().trimmed().split('\n');
  // However many attempts were made while the module stayed, it is one module and gives one FAIL.
  QCOMPARE(lines.size(), 1);
  const QList<QByteArray> words = lines[0].split(' ');
  QVERIFY(IsoTime.match(QString::fromLatin1(words[0])).hasMatch());
  // The time is cut off after it was checked by its form. An entry that contains a blank, like the
  // power's, is quoted so that the line can still be split into words.
  QCOMPARE(
      lines[0].mid(words[0].size() + 1),
      QByteArray("vm0 HB71xx 1.5 frequency_mhz=434 air_rate=10K/9.6K power=\"7 (MAX)\" "
                 "serial_rate=9600bps parity=Disable wake=1.0s FAIL power: wrote 7, module has 5"));
  err += process.readAllStandardError();
  QVERIFY2(err.contains("vm0: 0 programmed, 1 failed, 0 refused"), err.constData());

  QFile file(log);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QList<QByteArray> record = file.readAll().trimmed().split('\n');
  // The header and the one failed module.
  QCOMPARE(record.size(), 2);
  QCOMPARE(record[0], QByteArray("time,port,family,version,frequency_mhz,air_rate,power,"
                                 "serial_rate,parity,wake,result,detail,old_frequency_mhz,"
                                 "old_air_rate,old_power,old_serial_rate,old_parity,old_wake,"
                                 "changed,air_rate_entry,power_entry,serial_rate_entry,"
                                 "parity_entry,wake_entry,old_air_rate_entry,old_power_entry,"
                                 "old_serial_rate_entry,old_parity_entry,old_wake_entry"));
  // The module's values from before the first attempt, and no change claimed for a failure.
  QVERIFY2(record[1].contains(",FAIL,\"power: wrote 7, module has 5\",434,3,7,3,0,5,,"),
           record[1].constData());
  // The entries come in two groups of five: those of the values meant to be written, then those of
  // the module's old values. They are equal here because the module started with the same set.
  QVERIFY2(record[1].endsWith(",10K/9.6K,7 (MAX),9600bps,Disable,1.0s,10K/9.6K,7 (MAX),9600bps,"
                              "Disable,1.0s"),
           record[1].constData());
}

void TestKvrctl::programTwoPortsAtOnce() {
  // Both modules flap each second, so they keep appearing and one run can program four.
  VirtualModule::Options options;
  options.faults.flapSeconds = 1;
  options.name = QStringLiteral("vmA");
  VirtualModule a(options);
  options.name = QStringLiteral("vmB");
  // The two families differ, which lets the records be checked for a mix-up between the ports.
  options.family = 35;
  VirtualModule b(options);
  QVERIFY(a.Start());
  QVERIFY(b.Start());
  const QString csv = m_dir.filePath(QStringLiteral("two.csv"));
  const QString jsonl = m_dir.filePath(QStringLiteral("two.jsonl"));
  // Rows are compared by number with what was shown, so records left by an earlier run would shift
  // them.
  QFile::remove(csv);
  QFile::remove(jsonl);

  const TRun run = Kvrctl({QStringLiteral("program"), QStringLiteral("vmA"), QStringLiteral("vmB"),
                           QStringLiteral("--count"), QStringLiteral("4"), QStringLiteral("--log"),
                           csv, QStringLiteral("--log-json"), jsonl, QStringLiteral("--json")});
  QVERIFY(run.finished);

  QList<QByteArray> shown = run.outLines();
  // The summary is the last line shown and is not part of either log.
  const QJsonObject summary = JsonOf(shown.takeLast());
  QFile jsonFile(jsonl);
  QVERIFY(jsonFile.open(QIODevice::ReadOnly));
  // The JSON log holds what was shown, line for line and in the same order.
  QCOMPARE(jsonFile.readAll().trimmed().split('\n'), shown);
  QFile csvFile(csv);
  QVERIFY(csvFile.open(QIODevice::ReadOnly));
  QList<QByteArray> rows = csvFile.readAll().trimmed().split('\n');
  const QByteArray header = rows.takeFirst();
  QVERIFY(header.startsWith("time,port,family"));
  // The index columns first, as before; the entries after everything else.
  QCOMPARE(header.split(',').size(), 29);
  QCOMPARE(header.split(',')[19], QByteArray("air_rate_entry"));
  // Column 20 counting from 0 is the second of the entries, the power's.
  QCOMPARE(rows.constFirst().split(',')[20], QByteArray("7 (MAX)"));
  // The one set written to every module is said once, before the first port.
  QCOMPARE(run.err.count("writing frequency 434 MHz, air rate 10K/9.6K, power 7 (MAX), serial "
                         "rate 9600bps, parity Disable, wake-up 1.0s\n"),
           1);
  // Needed before the loop below, which reads both lists with the same index.
  QCOMPARE(rows.size(), shown.size());

  QMap<QString, int> passes;
  int failures = 0;
  for (int i = 0; i < shown.size(); ++i) {
    const QJsonObject record = JsonOf(shown[i]);
    const QString port = record[QStringLiteral("port")].toString();
    const QString result = record[QStringLiteral("result")].toString();
    // Column 1 is the port and column 10 the result. Equal values line for line mean that the two
    // logs keep the same order although two ports feed them.
    QCOMPARE(QString::fromUtf8(rows[i].split(',')[1]), port);
    QCOMPARE(QString::fromUtf8(rows[i].split(',')[10]), result);
    QCOMPARE(record[QStringLiteral("family")].toString(),
             port == QLatin1String("vmA") ? QStringLiteral("HB71xx") : QStringLiteral("HB35xx"));
    if (result == QLatin1String("PASS"))
      ++passes[port];
    else
      ++failures;
  }
  // Both ports ran; the run ended once four were programmed, after the exchanges under way.
  QVERIFY(passes.value(QStringLiteral("vmA")) > 0);
  QVERIFY(passes.value(QStringLiteral("vmB")) > 0);
  const int programmed = passes.value(QStringLiteral("vmA")) + passes.value(QStringLiteral("vmB"));
  // At least four and not exactly four: when the fourth is done the other port may be in the
  // middle of a write, which is finished and counted.
  QVERIFY(programmed >= 4);
  // The summary is checked against the records and not against --count.
  QCOMPARE(summary[QStringLiteral("programmed")].toInt(), programmed);
  QCOMPARE(summary[QStringLiteral("failed")].toInt(), failures);
  // A write cut short by the module leaving is a FAIL, and the exit status says whether any was.
  QCOMPARE(run.exitCode, failures > 0 ? 4 : 0);
  QCOMPARE(summary[QStringLiteral("ports")].toArray().size(), 2);
  // A rate of 0 would mean that the elapsed time or the count never reached the calculation.
  QVERIFY(summary[QStringLiteral("modulesPerHour")].toDouble() > 0);
}

void TestKvrctl::programKeepsRecordsWhenOutputCloses() {
  VirtualModule::Options options;
  options.faults.flapSeconds = 1;
  StartModule(options);
  const QString csv = m_dir.filePath(QStringLiteral("piped.csv"));
  QFile::remove(csv);

  // The reader takes one byte and goes; the run must go on keeping its record.
  QProcess shell;
  // The shell is there for the pipe: when head has its byte it exits, and kvrctl's later output
  // has no reader. The shell's status is not checked, because it is that of head.
  shell.start(
      QStringLiteral("/bin/sh"),
      {QStringLiteral("-c"), QStringLiteral("'%1' program %2 --count 3 --log '%3' | head -c1")
                                 .arg(KvrctlPath(), PortName, csv)});
  QVERIFY(shell.waitForFinished(BoundMs));
  QFile file(csv);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QByteArray record = file.readAll();
  // All three records are in the file, also those made after the output had closed.
  QCOMPARE(record.count(",PASS,"), 3);
}

// A virtual module of its own name beside the test's vm0; null when it did not start.
std::unique_ptr<VirtualModule> StartNamed(const QString& name,
                                          VirtualModule::Options options = {}) {
  options.name = name;
  auto module = std::make_unique<VirtualModule>(std::move(options));
  // Callers test the pointer before use, so a failed start is reported by the test itself.
  return module->Start() ? std::move(module) : nullptr;
}

// Sends `signal` to the process `pid` names as soon as the module hears a frame that starts with
// `frame` ("rx write", "rx query"): the signal comes while kvrctl's exchange is under way.
class TSignalOnFrame {
 public:
  // The text is searched for anywhere in the module's log line, so it need not be the line's
  // beginning.
  TSignalOnFrame(int signal, QString frame) : m_signal(signal), m_frame(std::move(frame)) {}
  std::function<void(const QString&)> Log() {
    return [this](const QString& line) {
      // The order of the conditions matters. Before Arm the id is 0, and kill with 0 would signal
      // this test's whole process group. A frame heard that early must not use up the one signal
      // either, so the flag is set only after the id was found; exchange lets a single caller
      // through.
      if (line.contains(m_frame) && m_pid > 0 && !m_sent.exchange(true))
        ::kill(pid_t(m_pid.load()), m_signal);
    };
  }
  // Called once the process has started, as it has no id before that.
  void Arm(qint64 pid) { m_pid = pid; }
  // Tells the test that the signal really went out; without it a run that ended for another reason
  // could pass.
  bool Sent() const { return m_sent; }

 private:
  const int m_signal;
  const QString m_frame;
  // Atomic, so that the log function may run on another thread than the one that arms it.
  std::atomic<qint64> m_pid{0};
  std::atomic<bool> m_sent{false};
};

void TestKvrctl::programEndsOnSignalWithEveryRecord_data() {
  QTest::addColumn<int>("signal");
  QTest::addColumn<QByteArray>("name");
  // The name is what kvrctl has to print for the signal, the row's title is how it usually comes
  // about.
  QTest::newRow("Ctrl-C") << SIGINT << QByteArray("SIGINT");
  QTest::newRow("kill") << SIGTERM << QByteArray("SIGTERM");
  QTest::newRow("terminal closed") << SIGHUP << QByteArray("SIGHUP");
  QTest::newRow("Ctrl-backslash") << SIGQUIT << QByteArray("SIGQUIT");
}

// The signal comes while the first port's module is being written: that write is finished and
// recorded, the other port's module too if it was written, and the summary counts them all.
void TestKvrctl::programEndsOnSignalWithEveryRecord() {
  QFETCH(int, signal);
  QFETCH(QByteArray, name);
  // Fires on the write frame, not on the query before it, so the module is in the middle of being
  // written.
  TSignalOnFrame stop(signal, QStringLiteral("rx write"));
  VirtualModule::Options options;
  options.log = stop.Log();
  const auto a = StartNamed(QStringLiteral("vmA"), options);
  // Without a log function: only vmA's write sends the signal. Whether vmB was written by then is
  // left open, and the checks below count what its module received.
  const auto b = StartNamed(QStringLiteral("vmB"));
  QVERIFY(a && b);
  const QString csv = m_dir.filePath(QStringLiteral("signal.csv"));
  const QString jsonl = m_dir.filePath(QStringLiteral("signal.jsonl"));
  QFile::remove(csv);
  QFile::remove(jsonl);

  QProcess process;
  process.start(KvrctlPath(),
                {QStringLiteral("program"), QStringLiteral("vmA"), QStringLiteral("vmB"),
                 QStringLiteral("--log"), csv, QStringLiteral("--log-json"), jsonl});
  // The process id is valid only from here on, and Arm needs it.
  QVERIFY(process.waitForStarted(BoundMs));
  stop.Arm(process.processId());
  QVERIFY(process.waitForFinished(BoundMs));
  QVERIFY(stop.Sent());
  const QByteArray err = process.readAllStandardError();
  // An orderly end, not a death by the signal, even for SIGQUIT, which would leave a core dump by
  // default.
  QCOMPARE(process.exitStatus(), QProcess::NormalExit);

  // A write whose echo came too late on a loaded machine is a FAIL, and a record all the same.
  const int written = int(a->counters().writesReceived + b->counters().writesReceived);
  QCOMPARE(a->counters().writesReceived, 1u);
  const QList<QByteArray> results = process.readAllStandardOutput().trimmed().split('\n');
  QCOMPARE(results.size(), written);
  int failed = 0;
  for (const QByteArray& line : results) {
    QVERIFY2(line.endsWith(" PASS") || line.contains(" FAIL "), line.constData());
    failed += line.contains(" FAIL ") ? 1 : 0;
  }
  // A production run that was stopped reports what became of its modules, so its status is 4 or 0;
  // the write command below gives 128 plus the signal instead.
  QVERIFY2(process.exitCode() == (failed > 0 ? 4 : 0), err.constData());
  QFile csvFile(csv);
  QVERIFY(csvFile.open(QIODevice::ReadOnly));
  const QList<QByteArray> rows = csvFile.readAll().split('\n');
  // Splitting after the last line end leaves one empty piece. Two records therefore make four
  // rows.
  QCOMPARE(rows.size(), written + 2);  // the header, a row per module, nothing after the last
  QVERIFY(rows.constLast().isEmpty());
  // The same number of commas as in the header shows that no row was cut off by the stop.
  for (int i = 1; i <= written; ++i)
    QCOMPARE(rows[i].count(','), rows[0].count(','));
  QFile jsonFile(jsonl);
  QVERIFY(jsonFile.open(QIODevice::ReadOnly));
  const QList<QByteArray> objects = jsonFile.readAll().trimmed().split('\n');
  QCOMPARE(objects.size(), written);
  // Each line has to parse and to carry a result; a torn line would give an empty object and fail
  // here.
  for (const QByteArray& line : objects)
    QVERIFY(!JsonOf(line)[QStringLiteral("result")].toString().isEmpty());
  QVERIFY2(err.contains(name + ": finishing the exchanges under way"), err.constData());
  // The numbers are worked out from the result lines, so the summary has to agree with them.
  QVERIFY2(err.contains(QStringLiteral("%1 programmed, %2 failed, 0 refused in ")
                            .arg(written - failed)
                            .arg(failed)
                            .toUtf8()),
           err.constData());
}

void TestKvrctl::writeFinishesExchangeOnSignal_data() {
  QTest::addColumn<int>("signal");
  QTest::addColumn<QString>("frame");
  // Whether the module is expected to hold the new power afterwards; it also decides whether the
  // read before writing is left out.
  QTest::addColumn<bool>("written");
  QTest::addColumn<QByteArray>("said");
  QTest::newRow("during the write, Ctrl-C")
      << SIGINT << QStringLiteral("rx write") << true
      << QByteArray("SIGINT came during the exchange; it was finished and its result stands");
  QTest::newRow("during the write, terminal closed")
      << SIGHUP << QStringLiteral("rx write") << true
      << QByteArray("SIGHUP came during the exchange; it was finished and its result stands");
  // The signal comes with the query, when nothing has been sent that would change the module, so
  // the right thing is to stop there.
  QTest::newRow("during the read before writing")
      << SIGTERM << QStringLiteral("rx query") << false
      << QByteArray("SIGTERM came during the read before writing; vm0 was not written");
}

// A write under way is finished and shown; a stop during the read before it leaves the module
// unwritten. Either way the command says so and its status is the shell's 128 + signal.
void TestKvrctl::writeFinishesExchangeOnSignal() {
  QFETCH(int, signal);
  QFETCH(QString, frame);
  QFETCH(bool, written);
  QFETCH(QByteArray, said);
  // The frame to wait for is the row's: the write itself or the query of the read before it.
  TSignalOnFrame stop(signal, frame);
  VirtualModule::Options options;
  options.log = stop.Log();
  VirtualModule& module = StartModule(options);

  QProcess process;
  // Without the read before writing when the write is the exchange under test, so that the
  // write is sent whether or not the read would have been answered in time.
  QStringList arguments{QStringLiteral("write"), PortName, QStringLiteral("--power"),
                        QStringLiteral("2")};
  // Without the read, every parameter must be named.
  if (written)
    arguments << QStringList{QStringLiteral("--no-read-first"),
                             QStringLiteral("--freq"),
                             QStringLiteral("434"),
                             QStringLiteral("--air-rate"),
                             QStringLiteral("3"),
                             QStringLiteral("--wake"),
                             QStringLiteral("5"),
                             QStringLiteral("--serial-rate"),
                             QStringLiteral("3"),
                             QStringLiteral("--parity"),
                             QStringLiteral("0")};
  process.start(KvrctlPath(), arguments);
  QVERIFY(process.waitForStarted(BoundMs));
  // From now on the next matching frame the module hears sends the signal.
  stop.Arm(process.processId());
  QVERIFY(process.waitForFinished(BoundMs));
  // Checked before the output, since without a signal sent none of what follows would mean
  // anything.
  QVERIFY(stop.Sent());
  const QByteArray out = process.readAllStandardOutput();
  const QByteArray err = process.readAllStandardError();
  QCOMPARE(process.exitStatus(), QProcess::NormalExit);
  // SIGHUP gives 129, SIGINT 130 and SIGTERM 143. The process exits normally with that number, as
  // the check above requires.
  QCOMPARE(process.exitCode(), 128 + signal);
  QVERIFY2(err.contains("kvrctl: " + said), err.constData());
  // The module started with power 7 and the command asks for 2, so the value alone tells whether
  // the write took place.
  QCOMPARE(module.params()[TParamList::Power], written ? 2 : 7);
  // A run that stopped before writing must not claim a verified write.
  if (!written) QVERIFY2(!out.contains("write verified"), out.constData());
}

// The record files' file system fills during a run (a file-size limit stands in for it): the
// run stops with status 1 and the system's reason, and the next run's records follow whole
// lines, so every line of both files is a record.
void TestKvrctl::programStopsOnFullDiskAndNextRunAppendsCleanly() {
  const auto a = StartNamed(QStringLiteral("vmA"));
  const auto b = StartNamed(QStringLiteral("vmB"));
  QVERIFY(a && b);
  const QString csv = m_dir.filePath(QStringLiteral("full.csv"));
  const QString jsonl = m_dir.filePath(QStringLiteral("full.jsonl"));
  // The size limit counts the whole file, so records of an earlier run would use up the room for
  // the first one.
  QFile::remove(csv);
  QFile::remove(jsonl);
  // Both runs use the same arguments and so the same two files; only the limit differs.
  const QStringList arguments{QStringLiteral("program"),
                              QStringLiteral("vmA"),
                              QStringLiteral("vmB"),
                              QStringLiteral("--count"),
                              QStringLiteral("2"),
                              QStringLiteral("--log"),
                              csv,
                              QStringLiteral("--log-json"),
                              jsonl};

  // One JSON record is about 450 bytes: the second of the run does not fit.
  QProcess full;
  // The function runs in the child just before kvrctl is started, so the limit holds for that run
  // and not for this test or the next run. Going over the limit normally kills the process with
  // SIGXFSZ; ignored, which lasts across the start of the program, it makes the write fail with an
  // error that kvrctl can report.
  full.setChildProcessModifier([] {
    ::signal(SIGXFSZ, SIG_IGN);
    // 700 bytes lie between one JSON record of about 450 and two of about 900.
    const rlimit fileSize{700, 700};
    ::setrlimit(RLIMIT_FSIZE, &fileSize);
  });
  full.start(KvrctlPath(), arguments);
  QVERIFY(full.waitForFinished(BoundMs));
  const QByteArray err = full.readAllStandardError();
  // Status 1 is for the record that could not be kept; it says nothing about the modules, whose
  // failures are status 4.
  QCOMPARE(full.exitCode(), 1);
  // The system's own text for "file too large" has to be passed on, so the user learns what went
  // wrong with the file.
  QVERIFY2(err.contains(": " + QByteArray(std::strerror(EFBIG)) + "; stopping"), err.constData());

  // No limit this time: the run opens the two files as the stopped one left them and appends to
  // them.
  const TRun next = Kvrctl(arguments);
  // A write whose echo came late on a loaded machine is a FAIL, and a record all the same.
  QVERIFY2(next.exitCode == (next.out.contains(" FAIL ") ? 4 : 0), next.err.constData());
  const QList<QByteArray> rows = ReadAll(csv).split('\n');
  // The last line is complete: nothing follows the final line end.
  QCOMPARE(rows.constLast(), QByteArray());
  QVERIFY(rows.size() >= 4);  // the header, a record of each run, the end of the last line
  // The header is left out at the front and the empty piece at the end. A half-written row joined
  // to the next one would have the wrong number of commas, and a row that starts with "time,"
  // would be a second header.
  for (qsizetype i = 1; i + 1 < rows.size(); ++i)
    QVERIFY2(rows[i].count(',') == rows[0].count(',') && !rows[i].startsWith("time,"),
             rows[i].constData());
  const QByteArray objects = ReadAll(jsonl);
  QVERIFY(objects.endsWith('\n'));
  // Each line is parsed by itself, so one piece left over from the failed write would be found.
  for (const QByteArray& line : objects.trimmed().split('\n')) {
    QJsonParseError error{};
    QJsonDocument::fromJson(line, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
  }
}

void TestKvrctl::readOfUnknownFamilyAgreesWithDetect() {
  VirtualModule::Options options;
  // The module answers with '$' and a family byte that belongs to neither family.
  options.faults.oddReply = true;
  PlugModule(options);
  const TRun read = KvrctlOnLine({QStringLiteral("read"), PortName});
  const TRun detect = KvrctlOnLine({QStringLiteral("detect"), PortName});
  QCOMPARE(read.exitCode, 4);
  // The two commands take different ways to the reply but must judge it alike, in status and in
  // wording.
  QCOMPARE(read.exitCode, detect.exitCode);
  QCOMPARE(read.outLines().constLast(), detect.outLines().constLast());
  const TRun json = KvrctlOnLine({QStringLiteral("read"), PortName, QStringLiteral("--json")});
  // The JSON form has a status of its own for this, apart from "rejected", which is for a known
  // family with a bad field.
  QCOMPARE(JsonOf(json.out)[QStringLiteral("status")].toString(),
           QStringLiteral("unrecognised reply"));
}

void TestKvrctl::readOfShortReply() {
  const auto module = PlugModule();
  // Three bytes are a complete answer to detect: '$', 0x0A for HB71xx and 5 for version 1.5. A
  // read needs the eleven bytes that include the parameters, so here the same answer is too short.
  module->fixedReply = QByteArray("$\x0a\x05", 3);
  const TRun run = KvrctlOnLine({QStringLiteral("read"), PortName});
  QCOMPARE(run.exitCode, 4);
  QCOMPARE(run.outLines().constLast(), QByteArray("rejected: short reply (3 bytes)"));
  // The receive buffer is zero beyond the reply. A frequency shown here would be made up of those
  // zeros.
  QVERIFY2(!run.out.contains("MHz"), run.out.constData());
}

// Two bytes came: the zeros after them in the buffer are no part of the reply.
void TestKvrctl::unrecognisedReplyShowsOnlyWhatCame() {
  kvr::test::TScriptedPeer peer(QStringLiteral("sp0"));
  QVERIFY(peer.isOpen());
  peer.setReply(QByteArray("$A", 2));
  for (const QString& command : {QStringLiteral("detect"), QStringLiteral("read")}) {
    // The peer answers through this process's event loop, so the loop has to run while kvrctl
    // does; without pumping it would stay silent.
    const TRun run = Kvrctl({command, QStringLiteral("sp0")}, true);
    QCOMPARE(run.exitCode, 4);
    // The odd reply in the detect rows has three bytes and is shown as three; this one must stop
    // after two.
    QCOMPARE(run.outLines().constLast(), QByteArray("unrecognised reply (24 41)"));
  }
}

// The names and the way each has to be displayed come from the shared support code, so that each
// program's tests use the same set.
void TestKvrctl::hostileHolderNameReachesNoTerminal_data() { kvr::test::AddHostileNameRows(); }

// A process holds the port under a name built to attack whoever reads kvrctl's output. This
// test process is the virtual module (it holds the terminal's master and a slave descriptor
// to keep the port alive): it is never named as something to close.
void TestKvrctl::hostileHolderNameReachesNoTerminal() {
  QFETCH(QByteArray, name);
  QFETCH(QString, shown);
  VirtualModule& module = StartModule();
  // Another process opens the module's terminal under the row's name; it has to be holding it
  // before kvrctl looks.
  kvr::test::TForeignHolder holder(name, module.devicePath());
  QVERIFY(holder.held());
  // The name appears in its displayed form, next to the process id that a user needs to find the
  // program.
  const QString busy =
      QStringLiteral("busy, held by %1 (pid %2); close it").arg(shown).arg(holder.pid());
  const QString us = QStringLiteral("(pid %1)").arg(QCoreApplication::applicationPid());

  const TRun run = Kvrctl({QStringLiteral("read"), PortName});
  QCOMPARE(run.exitCode, 5);
  // Both streams are checked together, as both usually end up on the same terminal.
  const QByteArray printed = run.out + run.err;
  QVERIFY2(kvr::test::DisplayHazard(printed).isEmpty(),
           qPrintable(kvr::test::DisplayHazard(printed)));
  // A name with a line break in it could otherwise put a line of its own on the screen that looks
  // like kvrctl's.
  for (const QByteArray& line : printed.split('\n'))
    QVERIFY2(!line.startsWith("kvrctl: ok"), printed.constData());
  QVERIFY2(QString::fromUtf8(run.err).contains(busy), run.err.constData());
  // This process also has the terminal open, but closing it would take the module away, so its id
  // must not be suggested.
  QVERIFY2(!QString::fromUtf8(run.err).contains(us), run.err.constData());

  const TRun json = Kvrctl({QStringLiteral("read"), PortName, QStringLiteral("--json")});
  QCOMPARE(json.exitCode, 5);
  QVERIFY2(kvr::test::DisplayHazard(json.out).isEmpty(),
           qPrintable(kvr::test::DisplayHazard(json.out)));
  // Read after parsing: the JSON text may escape the name in its own way, and the decoded message
  // must still equal the one for people.
  QVERIFY2(JsonOf(json.out)[QStringLiteral("error")].toString().contains(busy),
           json.out.constData());
  // A held port is left alone; neither run may have sent it a query.
  QCOMPARE(module.counters().queriesAnswered, std::uint64_t(0));
}

// Whoever may write to the folder of virtual ports chooses the names the port list prints. The
// list already passes over names with C0 controls; the rest must come escaped.
void TestKvrctl::hostilePortNameListedEscaped() {
  const VirtualModule& module = StartModule();
  // The name contains a right-to-left override, a C1 control and a line separator, none of which
  // is a C0 control.
  const QString link = kvr::VirtualPortDirectory() + QStringLiteral("/x\u202ey\u009b\u2028z");
  // The link leads to a terminal that really exists, so the port is listed and not passed over as
  // dangling.
  QVERIFY(QFile::link(module.devicePath(), link));
  const auto removeLink = qScopeGuard([&] { QFile::remove(link); });
  const TRun run = Kvrctl({QStringLiteral("ports")});
  QCOMPARE(run.exitCode, 0);
  QVERIFY2(kvr::test::DisplayHazard(run.out).isEmpty(), run.out.constData());
  // Each of the three comes out as a backslash, "u" and four hex digits, and the plain letters
  // between them stay.
  QVERIFY2(run.outLines().contains("x\\u202ey\\u009b\\u2028z"), run.out.constData());
  QVERIFY2(run.outLines().contains(PortName.toUtf8()), run.out.constData());
}

void TestKvrctl::writeShowsWhatChanged() {
  PlugModule();  // 434 MHz, power 7
  // Only two of the fields are named, so the line of changes must hold these two and none of those
  // that were kept.
  const TRun run =
      KvrctlOnLine({QStringLiteral("write"), PortName, QStringLiteral("--freq"),
                    QStringLiteral("868.3"), QStringLiteral("--power"), QStringLiteral("2")});
  QCOMPARE(run.exitCode, 0);
  // Old value, arrow, new value, with the entry's own text for the power. The line breaks in the
  // search text make sure that nothing else stands on the line.
  QVERIFY2(run.out.contains("\nchanged:     frequency 434 -> 868.3 MHz; power 7 (MAX) -> 2\n"),
           run.out.constData());
  QCOMPARE(run.outLines().constLast(), QByteArray("write verified"));

  // The same write again: the module already holds these values, so it is written and verified but
  // nothing has changed.
  const TRun again = KvrctlOnLine({QStringLiteral("write"), PortName, QStringLiteral("--freq"),
                                   QStringLiteral("868.3"), QStringLiteral("--power"),
                                   QStringLiteral("2"), QStringLiteral("--json")});
  const QJsonObject object = JsonOf(again.out);
  // The values before the second write are those the first one stored.
  QCOMPARE(object[QStringLiteral("before")][QStringLiteral("frequencyKHz")].toInt(), 868300);
  QVERIFY(object[QStringLiteral("changed")].toArray().isEmpty());
}

void TestKvrctl::writeRefusesWrongModule() {
  VirtualModule::Options options;
  options.family = 35;
  const auto module = PlugModule(options);
  // No parameter is named, so apart from the refusal this would be a write that keeps everything.
  const TRun run = KvrctlOnLine(
      {QStringLiteral("write"), PortName, QStringLiteral("--expect-family"), QStringLiteral("71")});
  QCOMPARE(run.exitCode, 4);
  QCOMPARE(run.outLines().constLast(), QByteArray("refused: family HB35xx, expected HB71xx"));
  // The refusal has to come between the read and the write; a count of 0 shows that no write frame
  // reached the module.
  QCOMPARE(module->writes, 0);
}

void TestKvrctl::decodeCases_data() {
  QTest::addColumn<QString>("hex");
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("rejected");  // the reason, empty when taken

  // Five bytes of preamble, an opcode in two bytes, and nothing else: seven in all.
  QTest::newRow("query") << "a5 5a 4b 56 52 01 f0"
                         << "query"
                         << "";
  // The same bytes without blanks and with one too many. The frame is still recognised for what it
  // is and then refused for the extra byte.
  QTest::newRow("query with a byte after") << "a55a4b565201f000"
                                           << "query"
                                           << "1 bytes after the 7-byte query";
  // After the seven bytes of preamble and opcode come 06 9f 00, which is 433920 kHz, and the five
  // list indexes 3, 7, 3, 0, 5.
  QTest::newRow("write frame at the design values") << "a55a4b56520190069f000307030005"
                                                    << "write frame"
                                                    << "";
  // Ends after the frequency, five bytes before the frame does.
  QTest::newRow("write frame cut short") << "a5 5a 4b 56 52 01 90 06 9f 00"
                                         << "write frame"
                                         << "short frame (10 bytes)";
  // 0e a9 e8 is 961000 kHz, just over the limit for a write.
  QTest::newRow("write frame above 960 MHz") << "a55a4b565201900ea9e80307030005"
                                             << "write frame"
                                             << "frequency 961 MHz is outside 140 to 960 MHz";
  QTest::newRow("unknown opcode") << "a55a4b56520177"
                                  << "command"
                                  << "unknown opcode 0x77";
  // Only the low five bits of the version byte count: e5 leaves 5, which is version 1.5.
  QTest::newRow("HB71xx, top version bits ignored") << "24 0a e5"
                                                    << "family reply"
                                                    << "";
  QTest::newRow("HB35xx") << "2424"
                          << "family reply"
                          << "";
  // Bytes may be copied from a transcript as they are, with prefixes, commas, a trailing separator
  // and a single digit for a small value.
  QTest::newRow("transcript form") << "0x24, 0x0a, 0x5, "
                                   << "family reply"
                                   << "";
  QTest::newRow("unknown family byte") << "24 41 05"
                                       << "other '$' reply"
                                       << "unrecognised family byte 0x41";
  QTest::newRow("parameter reply") << "240a05069f000307030005"
                                   << "parameter reply"
                                   << "";
  // Longer than a family reply of three bytes but short of the eleven of a parameter reply, so it
  // is taken for the latter, cut off.
  QTest::newRow("short parameter reply") << "240a05069f00"
                                         << "parameter reply"
                                         << "short reply (6 bytes)";
  // 02 0f 57 is 134999 kHz, one below the window.
  QTest::newRow("frequency below the read window")
      << "240a05020f570307030005"
      << "parameter reply"
      << "frequency: the module sent 134.999 MHz, outside 135 to 950 MHz";
  // The fourth index, 3, is one past the last parity.
  QTest::newRow("parity past its range") << "240a05069f000307030305"
                                         << "parameter reply"
                                         << "parity: the module sent 3, outside 0 to 2";
  QTest::newRow("noise") << "41 42"
                         << "unknown"
                         << "neither the preamble nor '$'";
}

void TestKvrctl::decodeCases() {
  QFETCH(QString, hex);
  QFETCH(QString, kind);
  QFETCH(QString, rejected);
  QString why;
  // The row's text goes in as one argument; decodeAndDryRun gives the bytes as separate ones.
  const std::optional<QByteArray> bytes = kvr::cli::ParseHexBytes({hex}, why);
  QVERIFY2(bytes, qPrintable(why));
  const kvr::cli::TFrameDecoding decoding = kvr::cli::DecodeBytes(*bytes);
  QCOMPARE(decoding.kind, kind);
  QCOMPARE(decoding.ok, rejected.isEmpty());
  // For an accepted row the expected text is empty and this holds for any reason; the check above
  // has then already settled the case.
  QVERIFY2(decoding.reason.contains(rejected), qPrintable(decoding.reason));
  // Every byte is named once, in order.
  int next = 0;
  for (const kvr::cli::TByteNote& note : decoding.notes) {
    // Each note must begin where the one before it ended plus one, so gaps and overlaps both fail.
    QCOMPARE(note.first, next);
    next = note.last + 1;
  }
  // An accepted frame has to be explained to its last byte; a refused one may end its notes
  // earlier.
  QVERIFY(next >= bytes->size() || !decoding.ok);
}

void TestKvrctl::decodeAndDryRun() {
  // Three arguments are joined into one reply, which the line below counts as 3 bytes.
  const TRun reply = Kvrctl(
      {QStringLiteral("decode"), QStringLiteral("24"), QStringLiteral("0a"), QStringLiteral("05")});
  QCOMPARE(reply.exitCode, 0);
  QCOMPARE(reply.outLines().constFirst(), QByteArray("family reply, 3 bytes"));
  QVERIFY(reply.out.contains("version: 1.5"));
  const TRun odd = Kvrctl({QStringLiteral("decode"), QStringLiteral("2441")});
  // Bytes that are well-formed hex but no known reply give 4, like such a reply from a module;
  // text that is no hex is a usage error.
  QCOMPARE(odd.exitCode, 4);

  // No port is opened: this one does not exist.
  const TRun cut = Kvrctl({QStringLiteral("decode"), QStringLiteral("a55a4b5652")});
  // These five bytes are the preamble alone. A note that covers several bytes shows the first and
  // the last position, counted from 0.
  QVERIFY2(cut.out.contains("\n  bytes 0-4   a5 5a 4b 56 52 "), cut.out.constData());

  // No port is opened: this one does not exist.
  const TRun dry = Kvrctl(
      {QStringLiteral("write"), QStringLiteral("/dev/ttyKVRnone"), QStringLiteral("--dry-run"),
       QStringLiteral("--freq"), QStringLiteral("868.3"), QStringLiteral("--air-rate"),
       QStringLiteral("3"), QStringLiteral("--power"), QStringLiteral("max"),
       QStringLiteral("--serial-rate"), QStringLiteral("9600"), QStringLiteral("--parity"),
       QStringLiteral("none"), QStringLiteral("--wake"), QStringLiteral("1s")});
  QCOMPARE(dry.exitCode, 0);
  const QList<QByteArray> lines = dry.outLines();
  // 868300 kHz is 0d 3f cc in the frame; the words given for power, serial rate, parity and
  // wake-up become 07, 03, 00 and 05.
  QCOMPARE(lines[0], QByteArray("frame: a5 5a 4b 56 52 01 90 0d 3f cc 03 07 03 00 05"));
  // One line shows the frame, and one follows for each part of it.
  QCOMPARE(lines.size(), 1 + 8);  // preamble, opcode, frequency and the five lists
  QVERIFY(dry.out.contains("frequency: 868300 kHz = 868.3 MHz"));
}

// ---- Verify, compare and regions ----

void TestKvrctl::verifyComparesGivenFields_data() {
  QTest::addColumn<TModuleParams>("held");
  QTest::addColumn<QStringList>("arguments");  // after "verify vm0"; "@name" a file in the folder
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QStringList>("lines");  // the lines after "module:"

  // Taken from the library and not spelled out, as the module holds these values when a test sets
  // none.
  const TModuleParams firstStart = kvr::FirstStartParams();
  // Only the named field is compared and listed, and the last line gives the verdict.
  QTest::newRow("one field, as expected")
      << firstStart << QStringList{"--power", "7"} << 0
      << QStringList{"power:       expected 7 (MAX) (index 7), found 7 (MAX) (index 7)",
                     "match: every field compared is as expected"};
  // Status 6 is for a module that was read well but holds something else. The field that matches
  // is listed too, without a mark.
  QTest::newRow("two fields, one differs")
      << firstStart << QStringList{"--freq", "868.3", "--wake", "1.0s"} << 6
      << QStringList{"frequency:   expected 868.3 MHz, found 434 MHz   <- differs",
                     "wake-up:     expected 1.0s (index 5), found 1.0s (index 5)",
                     "MISMATCH: frequency"};
  // The module holds air rate 7, for which the list has no entry, so the found side shows the bare
  // index while the expected side shows entry and index.
  QTest::newRow("all six from a profile, with an index outside its list")
      << Params(434000, 7, 7, 3, 0, 5) << QStringList{"--from", "@std.ini"} << 6
      << QStringList{"frequency:   expected 434 MHz, found 434 MHz",
                     "air rate:    expected 10K/9.6K (index 3), found (index 7)   <- differs",
                     "power:       expected 7 (MAX) (index 7), found 7 (MAX) (index 7)",
                     "serial rate: expected 9600bps (index 3), found 9600bps (index 3)",
                     "parity:      expected Disable (index 0), found Disable (index 0)",
                     "wake-up:     expected 1.0s (index 5), found 1.0s (index 5)",
                     "MISMATCH: air rate"};
}

void TestKvrctl::verifyComparesGivenFields() {
  QFETCH(TModuleParams, held);
  QFETCH(QStringList, arguments);
  QFETCH(int, exitCode);
  QFETCH(QStringList, lines);
  // Holds the first-start values, so against an unchanged module all six fields would match.
  WriteFile(QStringLiteral("std.ini"),
            "[PARA]\r\nSetupBox=COM3\r\nFrqBox=434\r\nRfRate=3\r\n"
            "PowAmp=7\r\nwaketime=5\r\nSeriesRate=3\r\nSeriesParity=0\r\n");
  for (QString& argument : arguments)
    if (argument.startsWith(QLatin1Char('@'))) argument = m_dir.filePath(argument.mid(1));
  VirtualModule::Options options;
  options.params = held;
  VirtualModule& module = StartModule(options);

  const TRun run = Kvrctl(QStringList{QStringLiteral("verify"), PortName} + arguments);
  QCOMPARE(run.exitCode, exitCode);
  QStringList out = QString::fromLocal8Bit(run.out).trimmed().split(QLatin1Char('\n'));
  // The line about the module is the same in each row and is taken off, which leaves the rows with
  // what depends on them.
  QCOMPARE(out.takeFirst(), QStringLiteral("module:      HB71xx 1.5"));
  QCOMPARE(out, lines);
  // verify may only read; together with the next check this shows that the module was neither
  // written nor changed.
  QCOMPARE(module.counters().writesReceived, std::uint64_t(0));
  QCOMPARE(module.params(), held);

  const TRun json =
      Kvrctl(QStringList{QStringLiteral("verify"), PortName, QStringLiteral("--json")} + arguments);
  QCOMPARE(json.exitCode, exitCode);
  const QJsonObject object = JsonOf(json.out);
  QCOMPARE(object[QStringLiteral("status")].toString(),
           exitCode == 0 ? QStringLiteral("match") : QStringLiteral("mismatch"));
  const QJsonArray fields = object[QStringLiteral("fields")].toArray();
  // The expected text has one line per field and one for the verdict, hence one fewer here.
  QCOMPARE(fields.size(), lines.size() - 1);
  int differing = 0;
  for (const QJsonValue& field : fields)
    differing += field[QStringLiteral("matches")].toBool() ? 0 : 1;
  // The mismatching rows differ in exactly one field each; a row with two would need its own
  // number here.
  QCOMPARE(differing, exitCode == 0 ? 0 : 1);
}

void TestKvrctl::compareSaysWhetherAPairCanTalk_data() {
  QTest::addColumn<QString>("first");  // "vm0", "vm1" or a file in the folder
  QTest::addColumn<QString>("second");
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QString>("marked");   // the line expected to carry a mark; empty for none
  QTest::addColumn<QString>("verdict");  // the last line

  // A port and a file may stand on either side, in any mix; this row has one of each.
  QTest::newRow("a module and its profile") << "vm0"
                                            << "std.ini" << 0 << ""
                                            << "can talk: same frequency and air rate";
  // Only frequency and air rate decide whether two modules understand each other. Another power is
  // mentioned but gives status 0.
  QTest::newRow("power differs: information only")
      << "std.ini"
      << "lowpower.ini" << 0
      << "power:       7 (MAX) (index 7)    0 (MIN) (index 0)   (differs; information only)"
      << "can talk: same frequency and air rate";
  QTest::newRow("a module on another channel")
      << "vm0"
      << "other.ini" << 6
      << "frequency:   434 MHz              868.3 MHz   <- differs: must be equal"
      << "cannot talk: frequency differs";
  // vm1 is started by the test with air rate 5 and is otherwise the same as vm0.
  QTest::newRow("two modules, air rates differ")
      << "vm0"
      << "vm1" << 6
      << "air rate:    10K/9.6K (index 3)   40K/38.4K (index 5)   <- differs: must be equal"
      << "cannot talk: air rate differs";
}

void TestKvrctl::compareSaysWhetherAPairCanTalk() {
  QFETCH(QString, first);
  QFETCH(QString, second);
  QFETCH(int, exitCode);
  QFETCH(QString, marked);
  QFETCH(QString, verdict);
  const QByteArray para =
      "[PARA]\nFrqBox=434\nRfRate=3\nPowAmp=7\nwaketime=5\nSeriesRate=3\n"
      "SeriesParity=0\n";
  WriteFile(QStringLiteral("std.ini"), para);
  // replace changes the array it is called on, so it works on a copy and the next file starts from
  // the original text again.
  WriteFile(QStringLiteral("lowpower.ini"), QByteArray(para).replace("PowAmp=7", "PowAmp=0"));
  WriteFile(QStringLiteral("other.ini"), QByteArray(para).replace("FrqBox=434", "FrqBox=868.3"));
  StartModule();
  VirtualModule::Options options;
  options.name = QStringLiteral("vm1");
  options.params = Params(434000, 5, 7, 3, 0, 5);
  VirtualModule other(options);
  QVERIFY(other.Start());
  // The name as given heads the column; a file is given by its path.
  const QString folder = QDir::currentPath();
  // kvrctl inherits this folder and can be given the files by their bare names, which keeps the
  // heading line as short as the rows expect.
  QDir::setCurrent(m_dir.path());
  // Later tests must find the old folder again, also when one of the checks below returns early.
  const auto restore = qScopeGuard([&] { QDir::setCurrent(folder); });

  const TRun run = Kvrctl({QStringLiteral("compare"), first, second});
  QCOMPARE(run.exitCode, exitCode);
  const QStringList lines = QString::fromLocal8Bit(run.out).trimmed().split(QLatin1Char('\n'));
  QCOMPARE(lines.size(), 9);  // the names, six fields, the note on wake-up, the verdict
  QVERIFY2(lines[0].trimmed().startsWith(first), qPrintable(lines[0]));
  QVERIFY2(lines[0].endsWith(second), qPrintable(lines[0]));
  QStringList marks;
  // The six lines between the heading and the note. The verdict would match as well, since it may
  // say that something differs, and is left out.
  for (const QString& line : lines.mid(1, 6))
    if (line.contains(QLatin1String("differs"))) marks << line;
  // At most one line carries a mark; comparing the lists also fails on a mark where none is
  // expected.
  QCOMPARE(marks, marked.isEmpty() ? QStringList{} : QStringList{marked});
  QVERIFY(lines[7].startsWith(QLatin1String("Wake-up time matters only")));
  QCOMPARE(lines[8], verdict);

  const TRun json = Kvrctl({QStringLiteral("compare"), first, second, QStringLiteral("--json")});
  QCOMPARE(json.exitCode, exitCode);
  const QJsonObject object = JsonOf(json.out);
  QCOMPARE(object[QStringLiteral("canTalk")].toBool(), exitCode == 0);
  // The kind follows from what the argument turned out to be, and in this table the files are
  // those that end in .ini.
  QCOMPARE(object[QStringLiteral("a")][QStringLiteral("kind")].toString(),
           QString::fromLatin1(first.endsWith(QLatin1String(".ini")) ? "profile" : "port"));
  QCOMPARE(object[QStringLiteral("fields")].toArray().size(), 6);
}

void TestKvrctl::regionWarnsOrRefuses_data() {
  // Here the row holds the complete command line, the command and its port included.
  QTest::addColumn<QStringList>("arguments");  // after the command's port
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QString>("warning");  // on standard error; empty for none
  QTest::addColumn<bool>("asked");       // the module was spoken to

  const QString usOutside = QStringLiteral(
      "434 MHz lies outside every band listed for US; the nearest is 902-928 MHz under 47 CFR "
      "15.247");
  // The region may be given in lower case, and a frequency inside a band prints nothing at all.
  QTest::newRow("write inside the region")
      << QStringList{"write", "vm0", "--freq", "868.3", "--region", "eu"} << 0 << "" << true;
  // Without the strict option the region only advises: the write goes through with status 0.
  QTest::newRow("write outside the region")
      << QStringList{"write", "vm0", "--freq", "915", "--region", "EU"} << 0
      << "kvrctl: warning: 915 MHz lies outside every band listed for EU; the nearest is 863-870 "
         "MHz under CEPT ERC Recommendation 70-03"
      << true;
  // The frequency is on the command line, so the strict refusal comes before the module is spoken
  // to.
  QTest::newRow("write outside, strict")
      << QStringList{"write", "vm0", "--freq", "915", "--region", "EU", "--strict-region"} << 2
      << "kvrctl: --strict-region: 915 MHz lies outside" << false;
  // The frequency write keeps is the module's, known only once it is read: judged then.
  QTest::newRow("write judges the frequency it keeps, strict")
      << QStringList{"write", "vm0", "--power", "3", "--region", "US", "--strict-region"} << 2
      << "kvrctl: --strict-region: " + usOutside << true;
  // No frequency is expected here, so there is none to judge until the module's own has been read;
  // the comparison itself still succeeds.
  QTest::newRow("verify judges the module's frequency when none is expected")
      << QStringList{"verify", "vm0", "--power", "7", "--region", "US"} << 0
      << "kvrctl: warning: " + usOutside << true;
  // One side's frequency is known from the file. It is outside the region, which settles the
  // matter without asking the module.
  QTest::newRow("compare judges a profile before any port")
      << QStringList{"compare", "vm0", "@std.ini", "--region", "US", "--strict-region"} << 2
      << "kvrctl: --strict-region: " + usOutside << false;
}

void TestKvrctl::regionWarnsOrRefuses() {
  QFETCH(QStringList, arguments);
  QFETCH(int, exitCode);
  QFETCH(QString, warning);
  QFETCH(bool, asked);
  // Holds only the frequency; the other keys are not needed for the region to be judged.
  WriteFile(QStringLiteral("std.ini"), "[PARA]\nFrqBox=434\n");
  for (QString& argument : arguments)
    if (argument.startsWith(QLatin1Char('@'))) argument = m_dir.filePath(argument.mid(1));
  VirtualModule& module = StartModule();

  const TRun run = Kvrctl(arguments);
  QCOMPARE(run.exitCode, exitCode);
  const QString err = QString::fromLocal8Bit(run.err);
  // Silence is checked as strictly as the warning: an unexpected word on standard error fails the
  // row.
  if (warning.isEmpty())
    QVERIFY2(err.isEmpty(), qPrintable(err));
  else
    QVERIFY2(err.startsWith(warning), qPrintable(err));
  // Counts any frame the module handled, a query as well as a write, so the strict refusals are
  // shown to have happened before the first byte.
  QCOMPARE(module.counters().framesHandled > 0, asked);
}

void TestKvrctl::regionsListsTheTable() {
  const TRun run = Kvrctl({QStringLiteral("regions")});
  QCOMPARE(run.exitCode, 0);
  const QString out = QString::fromUtf8(run.out);
  // Region and limits are searched for together, with the blanks between them, so a band listed
  // under the wrong region is not accepted.
  for (const char* band : {"EU   433.05-434.79 MHz", "EU   863-870 MHz", "US   902-928 MHz",
                           "IN   865-867 MHz", "AU   433.05-434.79 MHz", "AU   915-928 MHz"})
    QVERIFY2(out.contains(QLatin1String(band)), band);
  const TRun json = Kvrctl({QStringLiteral("regions"), QStringLiteral("--json")});
  const QJsonArray bands = JsonOf(json.out)[QStringLiteral("bands")].toArray();
  // As many as are searched for above, so a band added to the table has to be added here too.
  QCOMPARE(bands.size(), 6);
  // The third band is the one for US. Only the first 13 characters of its source are compared, and
  // the rest may say more.
  QCOMPARE(bands[2][QStringLiteral("source")].toString().left(13), QStringLiteral("47 CFR 15.247"));
}

// The tests need an event loop for processes and scripted peers but no window, so a
// QCoreApplication is enough and no display has to be there.
KVR_TEST_MAIN(TestKvrctl, QCoreApplication)
#include "tst_kvrctl.moc"
