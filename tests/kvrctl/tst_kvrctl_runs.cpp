// detect, read and write as scripts run them: in this process on a scripted port and a
// virtual clock where the module's answers decide, the built binary against a virtual module
// where the port itself or the system around it does.

#include "CommandLine.h"
#include "Exchanges.h"
#include "KvrctlRig.h"
#include "Report.h"
#include "protocol/Frames.h"
#include "serial/OpenDiagnosis.h"
#include "serial/PortDiscovery.h"
#include "serial/SerialLink.h"
#include "support/ForeignHolder.h"
#include "support/ScriptedPeer.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QScopeGuard>

#include <sys/stat.h>
#include <unistd.h>

using kvr::TModuleParams;
using kvr::TParamList;
using kvr::VirtualModule;
using namespace kvr::test;

// Runs detect, read, write, verify and ports against a simulated module and judges them by exit
// status, by what goes to standard output and to standard error, and by what the module holds
// afterwards. The module is set up first, since the command then finds it by its port name. After
// PlugModule a test looks straight into the returned object; after StartModule it asks through
// params() and counters(). The exit statuses checked are 0 for success, 1 for a profile that
// cannot be written, 2 for a file already there, 3 for no answer, 4 for an answer or a write that
// cannot be accepted, and 5 for a port that cannot be opened.
class TestKvrctlRuns : public TKvrctlTest {
  Q_OBJECT

 private slots:
  // Qt Test pairs these by name: a slot ending in _data is not a test itself but fills the table
  // for the slot without the suffix, which then runs once per row. Renaming one of a pair without
  // the other leaves the test without its rows, and QFETCH fails.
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
  void echoMismatchesNameComparedFieldsOnly();
  void silentModule_data();
  void silentModule();
  void portErrors_data();
  void portErrors();
  void writeAboveReadLimitWarns_data();
  void writeAboveReadLimitWarns();
  void runtimeFolderFallback_data();
  void runtimeFolderFallback();
  void readOfUnknownFamilyAgreesWithDetect();
  void readOfShortReply();
  void unrecognisedReplyShowsOnlyWhatCame();
  void hostileHolderNameReachesNoTerminal_data();
  void hostileHolderNameReachesNoTerminal();
  void hostilePortNameListedEscaped();
  void noAnswerNamesOtherReaders_data();
  void noAnswerNamesOtherReaders();
  void writeShowsWhatChanged();
  void writeRefusesWrongModule();
  void readSavesAProfile_data();
  void readSavesAProfile();
  void portsLongAndJsonDescribeEachPort();
  void portFactsShownEscaped();
};

// A column's name and type must match the QFETCH in detect() exactly, and a row's values must
// follow the order of the columns.
void TestKvrctlRuns::detect_data() {
  QTest::addColumn<int>("family");
  QTest::addColumn<double>("version");
  QTest::addColumn<bool>("silent");
  QTest::addColumn<bool>("oddReply");
  QTest::addColumn<QString>("says");
  QTest::addColumn<int>("exitCode");

  // Version 2.3 differs from the 1.5 a module reports when a test sets none, so the number printed
  // has to come from this module's reply.
  QTest::newRow("HB71xx") << 71 << 2.3 << false << false << "HB71xx 2.3" << 0;
  // The module is given version 1.5 here too, yet the expected line is the family alone: for this
  // family no version may be shown.
  QTest::newRow("HB35xx carries no version") << 35 << 1.5 << false << false << "HB35xx" << 0;
  QTest::newRow("nothing answers") << 71 << 1.5 << true << false << "no module" << 3;
  // 24 is the '$' that also opens a good reply, so the first byte alone must not be enough to
  // recognise a module. Something did answer, hence status 4 and not the 3 of a silent line.
  QTest::newRow("another '$' reply")
      << 71 << 1.5 << false << true << "unrecognised reply (24 41 05)" << 4;
}

void TestKvrctlRuns::detect() {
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
  PlugModule(options);

  const TRun run = KvrctlOnLine({QStringLiteral("detect"), PortName});
  QCOMPARE(run.exitCode, exitCode);
  // The whole output is compared, not a part of it, so one more line or word on standard output
  // fails the test; scripts can rely on the single line.
  QCOMPARE(QString::fromLocal8Bit(run.out), says + QLatin1Char('\n'));
}

// The arguments of Params run frequency in kHz, air rate, power, serial rate, parity, wake-up, and
// the lines are printed in that order. So 915250 must come out as 915.25 MHz, without a trailing
// zero, and index 5 as 38400bps. An index without a list entry is shown as the bare index, not as
// an error or as a neighbouring entry.
void TestKvrctlRuns::readShowsWhatTheWindowShows() {
  VirtualModule::Options options;
  // Air rate 7 and wake-up 12 are accepted from a module though no list entry shows them.
  options.params = Params(915250, 7, 2, 5, 2, 12);
  PlugModule(options);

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

void TestKvrctlRuns::readJson() {
  VirtualModule::Options options;
  options.params = Params(433920, 3, 0, 3, 1, 0);
  PlugModule(options);

  const TRun run = KvrctlOnLine({QStringLiteral("read"), PortName, QStringLiteral("--json")});
  QCOMPARE(run.exitCode, 0);
  // The object has to fit on one line, so that a script can read the output line by line.
  QCOMPARE(run.outLines().size(), 1);
  const QJsonObject object = JsonOf(run.out);
  QCOMPARE(object[QStringLiteral("status")].toString(), QStringLiteral("ok"));
  QCOMPARE(object[QStringLiteral("port")].toString(), PortName);
  QCOMPARE(object[QStringLiteral("family")].toString(), QStringLiteral("HB71xx"));
  QCOMPARE(object[QStringLiteral("version")].toString(), QStringLiteral("1.5"));
  const QJsonObject params = object[QStringLiteral("params")].toObject();
  // The frequency is given twice: as text in MHz, 433.92, and as a whole number of kHz, 433920,
  // which needs no rounding when compared.
  QCOMPARE(params[QStringLiteral("frequency")].toString(), QStringLiteral("433.92"));
  QCOMPARE(params[QStringLiteral("frequencyKHz")].toInt(), 433920);
  const QJsonObject power = params[QStringLiteral("power")].toObject();
  // toInt() also gives 0 for a key that is absent, so this check alone would pass on an empty
  // object. The text compared next, "0 (MIN)", is what proves that the power was reported.
  QCOMPARE(power[QStringLiteral("index")].toInt(), 0);
  QCOMPARE(power[QStringLiteral("text")].toString(), QStringLiteral("0 (MIN)"));
  const QJsonObject wake = params[QStringLiteral("wake")].toObject();
  QCOMPARE(wake[QStringLiteral("text")].toString(), QStringLiteral("50ms"));
  QCOMPARE(params[QStringLiteral("parity")].toObject()[QStringLiteral("index")].toInt(), 1);
}

// A read judges the frequency first and the wake-up last, and its JSON gives the fields accepted
// before the rejected one. The rows take the first field, the second and the last, so the expected
// keys grow from none to everything but the wake-up.
void TestKvrctlRuns::readRejectsField_data() {
  QTest::addColumn<TModuleParams>("params");
  QTest::addColumn<QString>("field");
  QTest::addColumn<QString>("error");
  QTest::addColumn<QStringList>("shown");  // the fields accepted before it

  // 134999 kHz is one step below the lowest frequency a read accepts, 135 MHz. As the frequency is
  // judged first, nothing was accepted before it and params stays empty.
  QTest::newRow("frequency below the read window")
      << Params(134999, 3, 7, 3, 0, 5) << "frequency"
      << "frequency: the module sent 134.999 MHz, outside 135 to 950 MHz" << QStringList{};
  // 10 is the first value past the limit of 9. Power, serial rate, parity and wake-up are in range
  // here, yet they are not shown, because they come after the rejected field.
  QTest::newRow("air rate past the module's range")
      << Params(434000, 10, 7, 3, 0, 5) << "air rate"
      << "air rate: the module sent 10, outside 0 to 9" << QStringList{"frequency", "frequencyKHz"};
  QTest::newRow("wake-up, judged last")
      << Params(434000, 3, 7, 3, 0, 13) << "wake-up"
      << "wake-up: the module sent 13, outside 0 to 12"
      << QStringList{"airRate", "frequency", "frequencyKHz", "parity", "power", "serialRate"};
}

void TestKvrctlRuns::readRejectsField() {
  QFETCH(TModuleParams, params);
  QFETCH(QString, field);
  QFETCH(QString, error);
  QFETCH(QStringList, shown);
  VirtualModule::Options options;
  options.params = params;
  PlugModule(options);

  const TRun json = KvrctlOnLine({QStringLiteral("read"), PortName, QStringLiteral("--json")});
  QCOMPARE(json.exitCode, 4);
  const QJsonObject object = JsonOf(json.out);
  QCOMPARE(object[QStringLiteral("status")].toString(), QStringLiteral("rejected"));
  QCOMPARE(object[QStringLiteral("rejectedField")].toString(), field);
  QCOMPARE(object[QStringLiteral("error")].toString(), error);
  // keys() returns the names sorted, not in the order they were judged, so the lists in the table
  // have to be written alphabetically.
  QCOMPARE(object[QStringLiteral("params")].toObject().keys(), shown);

  const TRun text = KvrctlOnLine({QStringLiteral("read"), PortName});
  QCOMPARE(text.exitCode, 4);
  // In text form the fields accepted earlier are printed too, so the reason is looked for in the
  // last line and not in the whole output.
  QCOMPARE(QString::fromLocal8Bit(text.outLines().constLast()),
           QStringLiteral("rejected: ") + error);
}

// Options are matched against the list texts without regard to case or a leading space:
// "40k/38.4k" gives index 5, "2400BPS" index 1 and " 50ms" index 0. All six fields are named, so
// none of the stored values has to come from what the module held before.
void TestKvrctlRuns::writeStoresParameters() {
  const auto module = PlugModule();
  const TRun run = KvrctlOnLine(
      {QStringLiteral("write"), PortName, QStringLiteral("--freq"), QStringLiteral("868.125"),
       QStringLiteral("--air-rate"), QStringLiteral("40k/38.4k"), QStringLiteral("--power"),
       QStringLiteral("1"), QStringLiteral("--wake"), QStringLiteral(" 50ms"),
       QStringLiteral("--serial-rate"), QStringLiteral("2400BPS"), QStringLiteral("--parity"),
       QStringLiteral("Odd Parity")});
  QCOMPARE(run.exitCode, 0);
  QCOMPARE(run.outLines().constLast(), QByteArray("write verified"));
  QCOMPARE(module->params, Params(868125, 5, 1, 1, 1, 0));
}

// Settings in the file are the base and an option on the command line wins over them: PowAmp=4 is
// replaced by 7, while the other five values arrive as the file has them. The file also has CRLF
// line ends and a SetupBox key that is no module parameter; neither may disturb the result. Its
// waketime comes before SeriesRate and SeriesParity, whereas Params takes the wake-up last.
void TestKvrctlRuns::writeFromSettingsFileWithOverride() {
  const auto module = PlugModule();
  const QString ini = WriteFile(QStringLiteral("KVR.ini"),
                                "[PARA]\r\nSetupBox=COM3\r\nFrqBox=450.125\r\nRfRate=1\r\n"
                                "PowAmp=4\r\nwaketime=2\r\nSeriesRate=6\r\nSeriesParity=2\r\n");
  const TRun run = KvrctlOnLine({QStringLiteral("write"), PortName, QStringLiteral("--from"), ini,
                                 QStringLiteral("--power"), QStringLiteral("7 (MAX)")});
  QCOMPARE(run.exitCode, 0);
  QCOMPARE(module->params, Params(450125, 1, 7, 6, 2, 2));
}

// A write sends all six fields, so those not named have to be read from the module first. The rows
// check that they come back unchanged, and that the write is refused, with the module left as it
// was, when a field that would have to be kept could not be read.
void TestKvrctlRuns::writeKeepsWhatIsNotNamed_data() {
  QTest::addColumn<TModuleParams>("holds");
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<TModuleParams>("afterwards");
  QTest::addColumn<QString>("says");  // in the last line of output

  const TModuleParams set = Params(434000, 1, 2, 5, 2, 7);
  QTest::newRow("frequency alone") << set << QStringList{"--freq", "868.3"} << 0
                                   << Params(868300, 1, 2, 5, 2, 7) << "write verified";
  QTest::newRow("two of six") << set << QStringList{"--power", "max", "--wake", "50ms"} << 0
                              << Params(434000, 1, 7, 5, 2, 0) << "write verified";
  // Index 7 has no text in the list, so it can be kept only as a number. Going through the shown
  // text would lose it.
  QTest::newRow("an index the list lacks is kept")
      << Params(434000, 7, 2, 5, 2, 7) << QStringList{"--freq", "868.3"} << 0
      << Params(868300, 7, 2, 5, 2, 7) << "write verified";
  // A reply rejected for one field still gives the others, each judged on its own.
  const TModuleParams above = Params(955000, 1, 2, 5, 2, 7);
  QTest::newRow("frequency unreadable, not named")
      << above << QStringList{"--power", "5"} << 4 << above
      << "refused: the module's values could not all be read (frequency: the module sent 955 "
         "MHz, outside 135 to 950 MHz), so they cannot be kept; name --freq to write over them";
  // The same unreadable frequency as in the row before, but now it is the field being replaced.
  // Nothing unknown has to be kept, so the write goes through, and the other five values survive.
  QTest::newRow("frequency unreadable, named alone")
      << above << QStringList{"--freq", "868.3"} << 0 << Params(868300, 1, 2, 5, 2, 7)
      << "write verified";
  // The file supplies the six fields, so what the module held does not matter. The name @six.ini
  // is a marker that the test replaces with the real path.
  QTest::newRow("frequency unreadable, all six from a file")
      << above << QStringList{"--from", "@six.ini"} << 0 << Params(450125, 1, 4, 6, 2, 2)
      << "write verified";
  const TModuleParams wild = Params(434000, 10, 2, 5, 2, 7);
  QTest::newRow("air rate unreadable, not named")
      << wild << QStringList{"--power", "3"} << 4 << wild << "name --air-rate to write over them";
  // The option takes the list's text, not its index: --air-rate 1 stores index 0 here, while
  // RfRate=1 in the settings file above stores index 1.
  QTest::newRow("air rate unreadable, named with another")
      << wild << QStringList{"--air-rate", "1", "--power", "3"} << 0
      << Params(434000, 0, 3, 5, 2, 7) << "write verified";
  // Wake-up 12 is the last value a read accepts, so it can be kept even though no list entry shows
  // it. The air rate 10 is what blocks the write, and the message asks for --air-rate alone.
  QTest::newRow("air rate and wake-up unreadable")
      << Params(434000, 10, 2, 5, 2, 12) << QStringList{"--power", "3"} << 4
      << Params(434000, 10, 2, 5, 2, 12) << "name --air-rate to write over them";
}

void TestKvrctlRuns::writeKeepsWhatIsNotNamed() {
  QFETCH(TModuleParams, holds);
  QFETCH(QStringList, options);
  QFETCH(int, exitCode);
  QFETCH(TModuleParams, afterwards);
  QFETCH(QString, says);
  VirtualModule::Options moduleOptions;
  moduleOptions.params = holds;
  VirtualModule& module = StartModule(moduleOptions);
  const QString ini = WriteFile(QStringLiteral("six.ini"),
                                "[PARA]\nFrqBox=450.125\nRfRate=1\nPowAmp=4\nwaketime=2\n"
                                "SeriesRate=6\nSeriesParity=2\n");
  // The path is known only while the test runs, so the rows carry the marker and it is replaced
  // here. Rows without the marker pass through unchanged.
  options.replaceInStrings(QStringLiteral("@six.ini"), ini);
  const TRun run = Kvrctl(QStringList{QStringLiteral("write"), PortName} + options);
  QCOMPARE(run.exitCode, exitCode);
  // The rows give just the end of the last line, which lets some of them leave out the long reason
  // before the advice. A run that prints nothing would break constLast(), which needs a list that
  // is not empty.
  QVERIFY2(QString::fromUtf8(run.outLines().constLast()).endsWith(says), run.out.constData());
  // Checked after a refusal as well as after a success: status 4 must also mean that nothing was
  // stored.
  QCOMPARE(module.params(), afterwards);
}

void TestKvrctlRuns::writeMismatchNamesField() {
  VirtualModule::Options options;
  options.faults.mismatch = true;  // stores and echoes another power level
  const auto module = PlugModule(options);

  const TRun run = KvrctlOnLine(
      {QStringLiteral("write"), PortName, QStringLiteral("--power"), QStringLiteral("7")});
  QCOMPARE(run.exitCode, 4);
  // Collecting the lines with "wrote" and comparing the whole list proves two things at once: the
  // power is reported with both values, and no other field is blamed. The highest level, 7, comes
  // back from this module as 0.
  QByteArrayList differences;
  for (const QByteArray& line : run.outLines())
    if (line.contains("wrote")) differences << line;
  // The scripted module stores the power level above the one written.
  QCOMPARE(differences, QByteArrayList{"power: wrote 7, module has 0"});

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
  // The expected value is taken from the module itself, so the check holds whatever level the
  // module put in place of 2.
  QCOMPARE(power[QStringLiteral("moduleHas")].toInt(), module->params[TParamList::Power]);
}

// Checks the comparison itself, without a port. In the reply the three bytes after the version are
// the frequency in kHz, highest byte first: 06 9F 50 is 434000 against the 433920 written, which
// is 06 9F 00. Then come air rate, power, serial rate, parity and wake-up. Wake-up 9 against 5
// must not appear, so two differences remain, in the order of the fields.
void TestKvrctlRuns::echoMismatchesNameComparedFieldsOnly() {
  kvr::TTxBuffer tx{};
  kvr::BuildWriteFrame(Params(433920, 3, 7, 3, 0, 5), tx.data());
  // The echo of another frequency, parity and wake-up; the wake-up is not compared.
  const std::uint8_t reply[kvr::ReplySize] = {'$', 0x0A, 5, 0x06, 0x9F, 0x50, 3, 7, 3, 2, 9};
  const auto mismatches = kvr::cli::Mismatches(kvr::EchoDifferences(tx.data(), reply));
  QCOMPARE(kvr::WriteEchoMatches(tx.data(), reply), false);
  QCOMPARE(mismatches.size(), std::size_t(2));
  QCOMPARE(mismatches[0].text(), QStringLiteral("frequency: wrote 433.92 MHz, module has 434 MHz"));
  QCOMPARE(mismatches[1].text(), QStringLiteral("parity: wrote 0, module has 2"));

  const std::uint8_t onlyWakeDiffers[kvr::ReplySize] = {'$', 0x0A, 5, 0x06, 0x9F, 0x00,
                                                        3,   7,    3, 0,    11};
  // The verdict and the list of differences come from two functions and have to agree. With 11 in
  // place of 5 for the wake-up and everything else equal, the echo counts as a match and the list
  // is empty.
  QVERIFY(kvr::WriteEchoMatches(tx.data(), onlyWakeDiffers));
  QVERIFY(kvr::EchoDifferences(tx.data(), onlyWakeDiffers).empty());
}

void TestKvrctlRuns::silentModule_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::newRow("read") << QStringList{"read"};
  QTest::newRow("write") << QStringList{"write", "--power", "0"};
  QTest::newRow("read, json") << QStringList{"read", "--json"};
  QTest::newRow("verify") << QStringList{"verify", "--power", "0"};
}

void TestKvrctlRuns::silentModule() {
  QFETCH(QStringList, arguments);
  VirtualModule::Options options;
  options.faults.silent = true;
  const auto module = PlugModule(options);
  const TModuleParams before = module->params;

  // The rows hold the command followed by its options; the port belongs directly after the
  // command, at index 1.
  arguments.insert(1, PortName);
  const TRun run = KvrctlOnLine(arguments);
  QCOMPARE(run.exitCode, 3);
  // The message goes to standard error in the JSON row too, where standard output carries the
  // status object. In the plain rows standard output stays empty, so a script cannot take the
  // error for data.
  QVERIFY2(run.err.contains("no module answered on vm0"), run.err.constData());
  // Without this check a command that gave up before sending would pass as well, since its status
  // and its effect on the module would look the same.
  QVERIFY(!m_line->link.sent.isEmpty());  // it was asked
  QCOMPARE(module->params, before);
  if (arguments.contains(QStringLiteral("--json")))
    QCOMPARE(JsonOf(run.out)[QStringLiteral("status")].toString(), QStringLiteral("no module"));
  else
    QVERIFY(run.out.isEmpty());
}

void TestKvrctlRuns::portErrors_data() {
  QTest::addColumn<QString>("port");
  QTest::addColumn<bool>("holdPort");
  QTest::addColumn<QString>("says");

  QTest::newRow("held by another program") << PortName << true << "busy";
  // Never a made-up /dev path for a name: the message lists what there is instead.
  QTest::newRow("unknown name") << "vm9" << false << "vm9: no such port; the ports there are: ";
  // The name exists in the folder of virtual ports, but its link leads nowhere. It has to be
  // reported like a name that does not exist at all.
  QTest::newRow("virtual port whose module was killed")
      << "gone" << false << "gone: no such port; the ports there are: ";
  QTest::newRow("missing device path")
      << "/dev/ttyKVRnone" << false << "/dev/ttyKVRnone: no such device";
}

void TestKvrctlRuns::portErrors() {
  QFETCH(QString, port);
  QFETCH(bool, holdPort);
  QFETCH(QString, says);
  VirtualModule& module = StartModule();
  kvr::TSerialLink holder;
  // The test opens the port first and keeps it open until the function ends, so kvrctl finds it
  // taken. In the other rows the holder stays closed.
  if (holdPort) QVERIFY(holder.Open(port));
  // What a killed kvrsim leaves behind: its link, pointing nowhere.
  const QString dangling = kvr::VirtualPortDirectory() + QStringLiteral("/gone");
  QVERIFY(QFile::link(QStringLiteral("/dev/pts/kvr-none"), dangling));
  // A failing check returns from the function at once, so the link is removed by a guard. Left
  // behind, it would still be in the folder for the next row, where QFile::link fails on a name
  // that exists.
  const auto removeLink = qScopeGuard([&] { QFile::remove(dangling); });

  const TRun run = Kvrctl({QStringLiteral("read"), port});
  QCOMPARE(run.exitCode, 5);
  QVERIFY2(run.err.contains(says.toLocal8Bit()), run.err.constData());
  // For a bare name such as vm9 the message must not mention /dev/vm9, a path nobody asked for. A
  // port given as a path is exempt, since there the message repeats it.
  QVERIFY2(!run.err.contains("/dev/" + port.toLocal8Bit()) || port.startsWith(QLatin1Char('/')),
           run.err.constData());
  if (says.contains(QStringLiteral("the ports there are")))
    QVERIFY2(run.err.contains(PortName.toLocal8Bit()), run.err.constData());
  // The module was running all along, so a count of zero shows that kvrctl did not fall back to
  // some other port after failing on the one named.
  QCOMPARE(module.counters().queriesAnswered, std::uint64_t(0));
}

// Reads accept up to 950 MHz and writes up to 960 MHz. The rows stand on the read limit, 1 kHz
// above it, and on the write limit, so a comparison that is off by one step at 950 shows up.
void TestKvrctlRuns::writeAboveReadLimitWarns_data() {
  QTest::addColumn<QString>("freq");
  QTest::addColumn<bool>("readable");
  QTest::newRow("the read limit itself") << "950" << true;
  QTest::newRow("just above") << "950.001" << false;
  QTest::newRow("the write limit") << "960" << false;
}

void TestKvrctlRuns::writeAboveReadLimitWarns() {
  QFETCH(QString, freq);
  QFETCH(bool, readable);
  PlugModule();
  // Both limits are the design's: the write goes through, and the warning says what follows.
  const TRun write =
      KvrctlOnLine({QStringLiteral("write"), PortName, QStringLiteral("--freq"), freq});
  QCOMPARE(write.exitCode, 0);
  QCOMPARE(write.err.contains("warning: ") && write.err.contains("a Read"), !readable);
  // Reading back proves the warning true: 950 MHz is read with status 0, while 950.001 and 960
  // MHz, both written successfully, make the read end with status 4.
  const TRun read = KvrctlOnLine({QStringLiteral("read"), PortName});
  QCOMPARE(read.exitCode, readable ? 0 : 4);
}

void TestKvrctlRuns::runtimeFolderFallback_data() {
  // Empty means that nothing is prepared, "link" makes a symbolic link to a folder, and anything
  // else is the folder's mode in octal.
  QTest::addColumn<QString>("prepare");  // what stands at the shared folder's place beforehand
  QTest::addColumn<QString>("says");     // the one line on standard error; empty: none

  QTest::newRow("nothing yet") << ""
                               << "";
  QTest::newRow("a private folder") << "0700"
                                    << "";
  QTest::newRow("a folder open to others") << "0755"
                                           << "is open to other users";
  QTest::newRow("a link to a folder") << "link"
                                      << "is not a folder";
}

// Without XDG_RUNTIME_DIR the tools agree on one private folder, quietly: a virtual module
// started that way is listed by kvrctl started that way. A folder that is not safe is refused,
// in one line, and the tool runs on alone.
void TestKvrctlRuns::runtimeFolderFallback() {
  QFETCH(QString, prepare);
  QFETCH(QString, says);
  QTemporaryDir temp;
  QVERIFY(temp.isValid());
  const QString shared = temp.filePath(QStringLiteral("kvrtool-runtime-%1").arg(::geteuid()));
  if (prepare == QLatin1String("link")) {
    QVERIFY(QDir().mkdir(temp.filePath(QStringLiteral("elsewhere"))));
    QVERIFY(QFile::link(temp.filePath(QStringLiteral("elsewhere")), shared));
  } else if (!prepare.isEmpty()) {
    QVERIFY(QDir().mkdir(shared));
    // The mode is set separately because mkdir applies the process's umask, which could turn the
    // intended 0755 into something narrower. Base 8 is given explicitly, so "0700" is read as
    // octal.
    QVERIFY(::chmod(QFile::encodeName(shared).constData(), prepare.toUInt(nullptr, 8)) == 0);
  }
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Both programs get this environment. With XDG_RUNTIME_DIR gone and TMPDIR set to the test's own
  // folder, they look for the shared folder where this test prepared it, away from the user's real
  // one.
  env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
  env.insert(QStringLiteral("TMPDIR"), temp.path());

  QProcess sim;
  sim.setProcessEnvironment(env);
  sim.start(kvr::test::BinDir() + QStringLiteral("/kvrsim"), {"--name", "fallback0"});
  // Declared after the process, so it runs before the process object is destroyed, also when a
  // check fails midway. The simulator gets the chance to end by itself, and is killed if it does
  // not end in time.
  const auto stopSim = qScopeGuard([&] {
    sim.terminate();
    if (!sim.waitForFinished(BoundMs)) sim.kill();
  });
  QByteArray simOut;
  // The listing must not start before the simulator has announced its port, or a missing name
  // would just mean that it was too early. The wait applies to the refused folders too: there the
  // simulator still has to come up.
  QVERIFY2(WaitForOutput(sim, QProcess::StandardOutput, "->", simOut), simOut.constData());

  QProcess ctl;
  ctl.setProcessEnvironment(env);
  ctl.start(KvrctlPath(), {"ports"});
  QVERIFY(ctl.waitForFinished(BoundMs));
  QCOMPARE(ctl.exitCode(), 0);
  const QByteArray ports = ctl.readAllStandardOutput();
  const QByteArray err = ctl.readAllStandardError();
  if (says.isEmpty()) {
    QCOMPARE(err, QByteArray());
    QVERIFY2(ports.split('\n').contains("fallback0"), ports.constData());
    QVERIFY(QFileInfo(shared).isDir() && !QFileInfo(shared).isSymLink());
    // lstat looks at the entry itself and does not follow a link. The mode must be exactly 0700,
    // both for the folder that was prepared and for the one the tools made themselves.
    struct stat st {};
    QCOMPARE(::lstat(QFile::encodeName(shared).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0700));
  } else {
    QVERIFY2(err.startsWith("kvrctl: ") && err.contains(says.toLocal8Bit()), err.constData());
    QCOMPARE(err.count('\n'), 1);
    // With the folder refused the two programs share no place to meet, so the port that is running
    // must not be listed.
    QVERIFY2(!ports.contains("fallback0"), ports.constData());
  }
}

void TestKvrctlRuns::readOfUnknownFamilyAgreesWithDetect() {
  VirtualModule::Options options;
  options.faults.oddReply = true;
  PlugModule(options);
  const TRun read = KvrctlOnLine({QStringLiteral("read"), PortName});
  const TRun detect = KvrctlOnLine({QStringLiteral("detect"), PortName});
  QCOMPARE(read.exitCode, 4);
  QCOMPARE(read.exitCode, detect.exitCode);
  // Both commands end with the same words for the same reply, so a script can treat them alike.
  // JSON gives the case a status of its own, apart from "rejected", which means that a known
  // module sent a bad value.
  QCOMPARE(read.outLines().constLast(), detect.outLines().constLast());
  const TRun json = KvrctlOnLine({QStringLiteral("read"), PortName, QStringLiteral("--json")});
  QCOMPARE(JsonOf(json.out)[QStringLiteral("status")].toString(),
           QStringLiteral("unrecognised reply"));
}

void TestKvrctlRuns::readOfShortReply() {
  const auto module = PlugModule();
  // The bytes are the start of a good reply, enough to recognise the module, with nothing after
  // them. So this is a reply cut short, not an unrecognised one. No frequency may be printed,
  // because its bytes did not arrive.
  module->fixedReply = QByteArray("$\x0a\x05", 3);
  const TRun run = KvrctlOnLine({QStringLiteral("read"), PortName});
  QCOMPARE(run.exitCode, 4);
  QCOMPARE(run.outLines().constLast(), QByteArray("rejected: short reply (3 bytes)"));
  QVERIFY2(!run.out.contains("MHz"), run.out.constData());
}

// Two bytes came: the zeros after them in the buffer are no part of the reply.
void TestKvrctlRuns::unrecognisedReplyShowsOnlyWhatCame() {
  kvr::test::TScriptedPeer peer(QStringLiteral("sp0"));
  QVERIFY(peer.isOpen());
  peer.setReply(QByteArray("$A", 2));
  for (const QString& command : {QStringLiteral("detect"), QStringLiteral("read")}) {
    const TRun run = Kvrctl({command, QStringLiteral("sp0")}, true);
    QCOMPARE(run.exitCode, 4);
    QCOMPARE(run.outLines().constLast(), QByteArray("unrecognised reply (24 41)"));
  }
}

// The rows are shared with other tests. They have to define the columns name, the raw process
// name, and shown, the form in which it may be printed.
void TestKvrctlRuns::hostileHolderNameReachesNoTerminal_data() { kvr::test::AddHostileNameRows(); }

// A process holds the port under a name built to attack whoever reads kvrctl's output. This
// test process is the virtual module (it holds the terminal's master and a slave descriptor
// to keep the port alive): it is never named as something to close.
void TestKvrctlRuns::hostileHolderNameReachesNoTerminal() {
  QFETCH(QByteArray, name);
  QFETCH(QString, shown);
  VirtualModule& module = StartModule();
  kvr::test::TForeignHolder holder(name, module.devicePath());
  QVERIFY(holder.held());
  const QString busy =
      QStringLiteral("busy, held by %1 (pid %2); close it").arg(shown).arg(holder.pid());
  const QString us = QStringLiteral("(pid %1)").arg(QCoreApplication::applicationPid());

  const TRun run = Kvrctl({QStringLiteral("read"), PortName});
  QCOMPARE(run.exitCode, 5);
  const QByteArray printed = run.out + run.err;
  // DisplayHazard returns an empty text when it finds nothing harmful to a terminal; otherwise its
  // result serves as the failure message. Both streams are checked together, since both may end up
  // on a screen.
  QVERIFY2(kvr::test::DisplayHazard(printed).isEmpty(),
           qPrintable(kvr::test::DisplayHazard(printed)));
  // A line break inside the name could begin a new line that reads like a message of kvrctl's own,
  // so no line may start that way.
  for (const QByteArray& line : printed.split('\n'))
    QVERIFY2(!line.startsWith("kvrctl: ok"), printed.constData());
  QVERIFY2(QString::fromUtf8(run.err).contains(busy), run.err.constData());
  QVERIFY2(!QString::fromUtf8(run.err).contains(us), run.err.constData());

  const TRun json = Kvrctl({QStringLiteral("read"), PortName, QStringLiteral("--json")});
  QCOMPARE(json.exitCode, 5);
  QVERIFY2(kvr::test::DisplayHazard(json.out).isEmpty(),
           qPrintable(kvr::test::DisplayHazard(json.out)));
  // The JSON is parsed first and then searched, so the escaped name has to be part of the message
  // itself and not just a product of JSON's escaping.
  QVERIFY2(JsonOf(json.out)[QStringLiteral("error")].toString().contains(busy),
           json.out.constData());
  QCOMPARE(module.counters().queriesAnswered, std::uint64_t(0));
}

// Whoever may write to the folder of virtual ports chooses the names the port list prints. The
// list already passes over names with C0 controls; the rest must come escaped.
void TestKvrctlRuns::hostilePortNameListedEscaped() {
  const VirtualModule& module = StartModule();
  const QString link = kvr::VirtualPortDirectory() + QStringLiteral("/x\u202ey\u009b\u2028z");
  // The link leads to a terminal that is alive, so its name is listed as a port. The name holds a
  // character that reverses the writing direction, a C1 control and a line separator, none of them
  // a C0 control.
  QVERIFY(QFile::link(module.devicePath(), link));
  const auto removeLink = qScopeGuard([&] { QFile::remove(link); });
  const TRun run = Kvrctl({QStringLiteral("ports")});
  QCOMPARE(run.exitCode, 0);
  QVERIFY2(kvr::test::DisplayHazard(run.out).isEmpty(), run.out.constData());
  // One whole line is compared: the escapes are plain text, a backslash with u and four hex
  // digits, and the name does not spill over into a second line. The ordinary name next to it
  // stays as it is.
  QVERIFY2(run.outLines().contains("x\\u202ey\\u009b\\u2028z"), run.out.constData());
  QVERIFY2(run.outLines().contains(PortName.toUtf8()), run.out.constData());
}

void TestKvrctlRuns::writeShowsWhatChanged() {
  const auto module = PlugModule();  // 434 MHz, power 7
  const TRun run =
      KvrctlOnLine({QStringLiteral("write"), PortName, QStringLiteral("--freq"),
                    QStringLiteral("868.3"), QStringLiteral("--power"), QStringLiteral("2")});
  QCOMPARE(run.exitCode, 0);
  // Only fields whose value differs from the one read before are named, separated by semicolons.
  // The four fields that were kept do not appear.
  QVERIFY2(run.out.contains("\nchanged:     frequency 434 -> 868.3 MHz; power 7 (MAX) -> 2\n"),
           run.out.constData());
  QCOMPARE(run.outLines().constLast(), QByteArray("write verified"));

  const TRun again = KvrctlOnLine({QStringLiteral("write"), PortName, QStringLiteral("--freq"),
                                   QStringLiteral("868.3"), QStringLiteral("--power"),
                                   QStringLiteral("2"), QStringLiteral("--json")});
  const QJsonObject object = JsonOf(again.out);
  QCOMPARE(object[QStringLiteral("before")][QStringLiteral("frequencyKHz")].toInt(), 868300);
  // The second write asks for what the module already holds. The value before it is 868300 kHz,
  // the result of the first write, and the list of changes is there but empty.
  QVERIFY(object[QStringLiteral("changed")].toArray().isEmpty());

  // A reply rejected for its frequency still gives the other five: they are kept and shown as
  // read, and only the value the read could not give is unknown.
  module->params = Params(955000, 1, 2, 5, 2, 7);
  const TRun mended = KvrctlOnLine(
      {QStringLiteral("write"), PortName, QStringLiteral("--freq"), QStringLiteral("868.3")});
  QCOMPARE(mended.exitCode, 0);
  QVERIFY2(mended.out.contains("\nchanged:     frequency ? -> 868.3 MHz\n"),
           mended.out.constData());
  QCOMPARE(module->params, Params(868300, 1, 2, 5, 2, 7));
  // The write just made has repaired the frequency, so the unreadable one is put back to check the
  // same case in JSON.
  module->params = Params(955000, 1, 2, 5, 2, 7);
  const TRun json = KvrctlOnLine({QStringLiteral("write"), PortName, QStringLiteral("--freq"),
                                  QStringLiteral("868.3"), QStringLiteral("--power"),
                                  QStringLiteral("5"), QStringLiteral("--json")});
  const QJsonObject before = JsonOf(json.out)[QStringLiteral("before")].toObject();
  // A value that could not be read is left out of before and not given as zero or empty, yet the
  // frequency still counts as changed below. The power, index 2, was read and is there.
  QVERIFY(!before.contains(QStringLiteral("frequency")));
  QCOMPARE(before[QStringLiteral("power")][QStringLiteral("index")].toInt(), 2);
  QCOMPARE(JsonOf(json.out)[QStringLiteral("changed")].toArray(),
           QJsonArray({QStringLiteral("frequency"), QStringLiteral("power")}));
}

void TestKvrctlRuns::writeRefusesWrongModule() {
  VirtualModule::Options options;
  options.family = 35;
  const auto module = PlugModule(options);
  const TRun run = KvrctlOnLine(
      {QStringLiteral("write"), PortName, QStringLiteral("--expect-family"), QStringLiteral("71")});
  QCOMPARE(run.exitCode, 4);
  QCOMPARE(run.outLines().constLast(), QByteArray("refused: family HB35xx, expected HB71xx"));
  // The family is checked before anything is sent for storing. Counting the writes shows this more
  // surely than comparing parameters, which a write of the same values would leave alike.
  QCOMPARE(module->writes, 0);
}

void TestKvrctlRuns::noAnswerNamesOtherReaders_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QByteArray>("out");  // standard output, which scripts read
  // Having no module is a result for detect, so it prints that on standard output. For read and
  // write it is a failure, and standard output stays empty.
  QTest::newRow("detect") << QStringList{"detect", "vm0"} << QByteArray("no module\n");
  QTest::newRow("read") << QStringList{"read", "vm0"} << QByteArray();
  QTest::newRow("write") << QStringList{"write", "vm0", "--power", "5"} << QByteArray();
}

// Another program reads the port without asking for it alone (a terminal program, cat): what
// the module answers may go to it. When no module answered, kvrctl names it. The module here
// stays silent, so the outcome does not hang on which reader is quicker.
void TestKvrctlRuns::noAnswerNamesOtherReaders() {
  QFETCH(QStringList, arguments);
  QFETCH(QByteArray, out);
  VirtualModule::Options options;
  options.faults.silent = true;
  VirtualModule& module = StartModule(options);
  QProcess cat;
  cat.start(QStringLiteral("cat"), {module.devicePath()});
  QVERIFY(cat.waitForStarted(BoundMs));
  const QString reader = QStringLiteral("cat (pid %1)").arg(cat.processId());
  // waitForStarted says that the process runs, not that it has opened the device yet. Without
  // waiting until the port's other readers include it, kvrctl could look too early and name
  // nobody.
  QTRY_VERIFY_WITH_TIMEOUT(kvr::OtherReadersNote(PortName).contains(reader), BoundMs);

  const TRun run = Kvrctl(arguments);
  QCOMPARE(run.exitCode, 3);
  QCOMPARE(run.out, out);
  QCOMPARE(QString::fromUtf8(run.err),
           QStringLiteral("kvrctl: no module answered on vm0; also open by %1, which may have "
                          "taken the reply\n")
               .arg(reader));
  const TRun json = Kvrctl(arguments + QStringList{QStringLiteral("--json")});
  QCOMPARE(json.exitCode, 3);
  QVERIFY2(JsonOf(json.out)[QStringLiteral("error")].toString().contains(reader),
           json.out.constData());
  cat.kill();
  // Waiting for the end makes sure that the device is closed again; otherwise the next run could
  // still find the reader there.
  QVERIFY(cat.waitForFinished(BoundMs));

  // Alone on the line, it says only that nothing answered.
  const TRun alone = Kvrctl(arguments);
  QCOMPARE(alone.exitCode, 3);
  QVERIFY2(!alone.err.contains("also open by"), alone.err.constData());
}

void TestKvrctlRuns::readSavesAProfile_data() {
  QTest::addColumn<TModuleParams>("held");
  QTest::addColumn<QByteArray>("there");  // the file before; empty: none
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QByteArray>("after");  // the file after; empty: none

  const TModuleParams held = Params(868300, 4, 5, 6, 2, 3);
  const QByteArray profile =
      "[PARA]\nFrqBox=868.3\nRfRate=4\nPowAmp=5\nwaketime=3\nSeriesRate=6\nSeriesParity=2\n";
  // An existing file with more than a profile in it: another key, another section and CRLF line
  // ends. It shows whether a file is kept byte for byte or replaced as a whole.
  const QByteArray station = "[PARA]\r\nSetupBox=COM3\r\nFrqBox=434\r\n[ID]\r\nNextIdCode=7\r\n";
  QTest::newRow("a new file: the six keys in KVR.ini's order")
      << held << QByteArray() << QStringList{} << 0 << profile;
  QTest::newRow("a file there is kept") << held << station << QStringList{} << 2 << station;
  // With --force nothing of the old file is merged: SetupBox and the [ID] section are gone
  // afterwards.
  QTest::newRow("--force: the profile alone in its place")
      << held << station << QStringList{"--force"} << 0 << profile;
  // 137.5 MHz can be read, as reads begin at 135 MHz, but a profile begins at 140 MHz. The read
  // itself succeeds, and only saving fails, with no file left.
  QTest::newRow("a frequency no profile holds")
      << Params(137500, 3, 7, 3, 0, 5) << QByteArray() << QStringList{} << 1 << QByteArray();
}

// The profile a module gives is one verify --from finds it matching, unchanged.
void TestKvrctlRuns::readSavesAProfile() {
  QFETCH(TModuleParams, held);
  QFETCH(QByteArray, there);
  QFETCH(QStringList, options);
  QFETCH(int, exitCode);
  QFETCH(QByteArray, after);
  const QString path = m_dir.filePath(QStringLiteral("taken.ini"));
  // The rows use the same path, so a file saved by an earlier row has to go before this one
  // starts.
  QFile::remove(path);
  if (!there.isEmpty()) WriteFile(QStringLiteral("taken.ini"), there);
  VirtualModule::Options moduleOptions;
  moduleOptions.params = held;
  const auto module = PlugModule(moduleOptions);

  const TRun run = KvrctlOnLine(
      QStringList{QStringLiteral("read"), PortName, QStringLiteral("--save-profile"), path} +
      options);
  QCOMPARE(run.exitCode, exitCode);
  QCOMPARE(QFile::exists(path), !after.isEmpty());
  if (!after.isEmpty()) QCOMPARE(ReadAll(path), after);
  if (exitCode == 2) {
    QVERIFY2(run.err.contains("is there already; --force replaces it"), run.err.constData());
    QVERIFY(m_line->link.sent.isEmpty());  // refused before the port is opened
    return;
  }
  // The values read are shown either way.
  QVERIFY2(run.out.startsWith("module:      HB71xx 1.5\nfrequency:"), run.out.constData());
  if (exitCode != 0) {
    QVERIFY2(run.err.contains("not written: the module's 137.5 MHz is outside 140 to 960 MHz"),
             run.err.constData());
    return;
  }
  QCOMPARE(run.outLines().constLast(), ("profile:     saved to " + path).toLocal8Bit());

  // The round trip: the saved file is given back to verify, which must find every compared field
  // equal. The write counter then shows that neither command stored anything.
  const TRun verify =
      KvrctlOnLine({QStringLiteral("verify"), PortName, QStringLiteral("--from"), path});
  QCOMPARE(verify.exitCode, 0);
  QCOMPARE(verify.outLines().constLast(), QByteArray("match: every field compared is as expected"));
  QCOMPARE(module->writes, 0);
}

void TestKvrctlRuns::portsLongAndJsonDescribeEachPort() {
  const VirtualModule& module = StartModule();
  const TRun run = Kvrctl({QStringLiteral("ports"), QStringLiteral("--long")});
  QCOMPARE(run.exitCode, 0);
  const QList<QByteArray> lines = run.outLines();
  const qsizetype at = lines.indexOf(PortName.toUtf8());
  QVERIFY2(at >= 0, run.out.constData());
  // A pseudo-terminal has no by-id name, no USB identity and no driver: the device names it.
  const QByteArray device = QFile::encodeName(module.devicePath());
  // The adapter follows the device directly. In the full description by-id, usb id, serial and
  // driver stand between the two, so their lines are left out here and not printed empty.
  QCOMPARE(lines.mid(at + 1, 2),
           (QList<QByteArray>{"  device:  " + device, "  adapter: " + device}));

  const TRun json = Kvrctl({QStringLiteral("ports"), QStringLiteral("--json")});
  QCOMPARE(json.exitCode, 0);
  QJsonObject found;
  for (const QByteArray& line : json.outLines())
    if (JsonOf(line)[QStringLiteral("name")].toString() == PortName) found = JsonOf(line);
  QCOMPARE(found[QStringLiteral("device")].toString(), module.devicePath());
  QCOMPARE(found[QStringLiteral("adapter")].toString(), module.devicePath());
  // isNull() is true for a JSON null but not for a key that is absent. The keys therefore have to
  // be there with the value null, which keeps the same shape for every port.
  for (const char* unknown : {"byId", "vendorId", "productId", "serialNumber", "driver"})
    QVERIFY2(found[QLatin1String(unknown)].isNull(), unknown);
  // One JSON line per port, as many as the plain list has, so no port is dropped because facts
  // about it are unknown.
  QCOMPARE(json.outLines().size(), Kvrctl({QStringLiteral("ports")}).outLines().size());
}

// What an adapter says of itself is its maker's text: shown escaped, it cannot write into the
// terminal.
void TestKvrctlRuns::portFactsShownEscaped() {
  kvr::TPortFacts facts;
  facts.device = QStringLiteral("/dev/ttyUSB0");
  facts.byId = QStringLiteral("/dev/serial/by-id/usb-x\u202e-if00-port0");
  facts.vendorId = QStringLiteral("0403");
  facts.productId = QStringLiteral("6001");
  // ESC ] 0 ; up to BEL is the sequence by which a program sets a terminal's window title, so
  // printing this serial number raw would change the reader's window.
  facts.serialNumber = QStringLiteral("A5\x1b]0;owned\x07");
  facts.driver = QStringLiteral("ftdi_sio");
  const QStringList lines = kvr::cli::PortLines(QStringLiteral("ttyUSB0"), facts);
  // Here the adapter is named by its serial number, where a port without one is named by its
  // device. The number is shown twice and must be escaped in both places.
  QCOMPARE(lines, (QStringList{"ttyUSB0", "  device:  /dev/ttyUSB0",
                               "  by-id:   /dev/serial/by-id/usb-x\\u202e-if00-port0",
                               "  usb id:  0403:6001", "  serial:  A5\\x1b]0;owned\\x07",
                               "  driver:  ftdi_sio", "  adapter: A5\\x1b]0;owned\\x07"}));
  QVERIFY(kvr::test::DisplayHazard(lines.join(QLatin1Char('\n'))).isEmpty());
  // JSON says it exactly; its own escaping keeps the controls out of the line.
  const QByteArray json = kvr::JsonLine(kvr::cli::PortJson(QStringLiteral("ttyUSB0"), facts));
  // Parsing gives back the exact text with its control characters, unlike the escaped form above,
  // so a program can compare it with what the system reports.
  QCOMPARE(kvr::test::JsonOf(json)[QStringLiteral("serialNumber")].toString(), facts.serialNumber);
  QVERIFY(!json.contains('\x1b'));
}

// The class with Q_OBJECT stands in this source file and not in a header, so the moc include after
// this line has to stay, or the test does not link.
KVR_TEST_MAIN(TestKvrctlRuns, QCoreApplication)
#include "tst_kvrctl_runs.moc"
