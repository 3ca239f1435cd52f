// The commands that look without writing: decode, verify, compare and regions.

#include "Decode.h"
#include "KvrctlRig.h"
#include "protocol/EscapedText.h"
#include "protocol/Frames.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QScopeGuard>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using kvr::TModuleParams;
using kvr::VirtualModule;
using namespace kvr::test;

// Runs kvrctl against virtual modules and files in the test folder m_dir and checks its exit code,
// its text and, for several commands, its --json output. Qt Test calls each slot once for each row
// of the _data slot of the same name, so a case is added as a row and seldom as code. A typical
// row writes its profiles, starts its module, runs the command and compares exit code first, then
// lines. The exit codes met here are 0 for success or a match, 2 for a refused request, 4 for a
// rejected frame and 6 for a difference. Only decodeCases bypasses the program and calls the
// decoder directly.
class TestKvrctlInspect : public TKvrctlTest {
  Q_OBJECT

 private slots:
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
  void filesNamedAsTheFileSystemHasThem_data();
  void filesNamedAsTheFileSystemHasThem();
};

// The kind is expected even for rejected bytes, so a damaged frame must still be recognised for
// what it was meant to be. A non-empty reason makes the row a rejection; it needs to be only a
// part of the decoder's text.
void TestKvrctlInspect::decodeCases_data() {
  QTest::addColumn<QString>("hex");
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("rejected");  // the reason, empty when taken

  QTest::newRow("query") << "a5 5a 4b 56 52 01 f0"
                         << "query"
                         << "";
  QTest::newRow("query with a byte after") << "a55a4b565201f000"
                                           << "query"
                                           << "1 bytes after the 7-byte query";
  // Fifteen bytes: five of preamble, two of command, three of frequency and five list indexes. The
  // frequency is in kHz, high byte first: 06 9f 00 is 6 * 65536 + 40704 = 433920, or 433.92 MHz.
  QTest::newRow("write frame at the design values") << "a55a4b56520190069f000307030005"
                                                    << "write frame"
                                                    << "";
  // The frame ends right after the frequency, 5 + 2 + 3 = 10 bytes, so the five indexes are
  // absent.
  QTest::newRow("write frame cut short") << "a5 5a 4b 56 52 01 90 06 9f 00"
                                         << "write frame"
                                         << "short frame (10 bytes)";
  // 0e a9 e8 is 961000 kHz, 1 MHz past the upper limit for a write. The length is right, so only
  // the range can reject it.
  QTest::newRow("write frame above 960 MHz") << "a55a4b565201900ea9e80307030005"
                                             << "write frame"
                                             << "frequency 961 MHz is outside 140 to 960 MHz";
  QTest::newRow("unknown opcode") << "a55a4b56520177"
                                  << "command"
                                  << "unknown opcode 0x77";
  // 0xe5 and 0x05 differ only in the top three bits, which must not get the reply rejected.
  QTest::newRow("HB71xx, top version bits ignored") << "24 0a e5"
                                                    << "family reply"
                                                    << "";
  QTest::newRow("HB35xx") << "2424"
                          << "family reply"
                          << "";
  // Prefixes, commas, a single-digit byte and a trailing separator must all get through
  // ParseHexBytes, and all of them arrive in one string.
  QTest::newRow("transcript form") << "0x24, 0x0a, 0x5, "
                                   << "family reply"
                                   << "";
  QTest::newRow("unknown family byte") << "24 41 05"
                                       << "other '$' reply"
                                       << "unrecognised family byte 0x41";
  // The three bytes of a family reply, then the frequency and the five indexes in the order of a
  // write frame: 3 + 3 + 5 = 11 bytes. The length is what tells this from the bare family reply.
  QTest::newRow("parameter reply") << "240a05069f000307030005"
                                   << "parameter reply"
                                   << "";
  QTest::newRow("short parameter reply") << "240a05069f00"
                                         << "parameter reply"
                                         << "short reply (6 bytes)";
  // 02 0f 57 is 134999 kHz, 1 kHz under the limit. Replies are judged by a window of 135 to 950
  // MHz, not by the 140 to 960 MHz of a write, so the two limits must not be merged.
  QTest::newRow("frequency below the read window")
      << "240a05020f570307030005"
      << "parameter reply"
      << "frequency: the module sent 134.999 MHz, outside 135 to 950 MHz";
  // The indexes are 03 07 03 03 05, for air rate, power, serial rate, parity and wake-up; the
  // fourth, parity, is 3 where 2 is the highest.
  QTest::newRow("parity past its range") << "240a05069f000307030305"
                                         << "parameter reply"
                                         << "parity: the module sent 3, outside 0 to 2";
  QTest::newRow("noise") << "41 42"
                         << "unknown"
                         << "neither the preamble nor '$'";
}

void TestKvrctlInspect::decodeCases() {
  QFETCH(QString, hex);
  QFETCH(QString, kind);
  QFETCH(QString, rejected);
  QString why;
  // A row's whole text goes in as one list element, so it is ParseHexBytes that splits it. A row
  // that does not parse fails here with the parser's own message, before the decoder is reached.
  const std::optional<QByteArray> bytes = kvr::cli::ParseHexBytes({hex}, why);
  QVERIFY2(bytes, qPrintable(why));
  const kvr::cli::TFrameDecoding decoding = kvr::cli::DecodeBytes(*bytes);
  QCOMPARE(decoding.kind, kind);
  QCOMPARE(decoding.ok, rejected.isEmpty());
  // contains() holds for an empty string, so for accepted rows the check of ok above is the one
  // that decides.
  QVERIFY2(decoding.reason.contains(rejected), qPrintable(decoding.reason));
  // Every byte is named once, in order; bytes that are neither a command nor a reply, not at all.
  int next = 0;
  // The last position of a note is inclusive, so the next note must start at last + 1. A gap or an
  // overlap fails at the note where it occurs. For a full write frame the notes begin at 0 and
  // next ends at 15.
  for (const kvr::cli::TByteNote& note : decoding.notes) {
    QCOMPARE(note.first, next);
    next = note.last + 1;
  }
  QCOMPARE(next, kind == QLatin1String("unknown") ? 0 : int(bytes->size()));
}

// Bytes may come as separate arguments or run together in one; both forms are used here. A
// decoding that rejects its bytes gives exit code 4, the same as a module's rejected reply.
void TestKvrctlInspect::decodeAndDryRun() {
  const TRun reply = Kvrctl(
      {QStringLiteral("decode"), QStringLiteral("24"), QStringLiteral("0a"), QStringLiteral("05")});
  QCOMPARE(reply.exitCode, 0);
  QCOMPARE(reply.outLines().constFirst(), QByteArray("family reply, 3 bytes"));
  QVERIFY(reply.out.contains("version: 1.5"));
  const TRun odd = Kvrctl({QStringLiteral("decode"), QStringLiteral("2441")});
  QCOMPARE(odd.exitCode, 4);

  // No port is opened: this one does not exist.
  const TRun cut = Kvrctl({QStringLiteral("decode"), QStringLiteral("a55a4b5652")});
  // The preamble alone has no command after it, yet its bytes must still be listed. The leading
  // newline in the pattern ties the match to the start of a line.
  QVERIFY2(cut.out.contains("\n  bytes 0-4   a5 5a 4b 56 52 "), cut.out.constData());

  // No port is opened: this one does not exist.
  const TRun dry = Kvrctl(
      {QStringLiteral("write"), QStringLiteral("/dev/ttyKVRnone"), QStringLiteral("--dry-run"),
       QStringLiteral("--freq"), QStringLiteral("868.3"), QStringLiteral("--air-rate"),
       QStringLiteral("index:3"), QStringLiteral("--power"), QStringLiteral("max"),
       QStringLiteral("--serial-rate"), QStringLiteral("9600"), QStringLiteral("--parity"),
       QStringLiteral("none"), QStringLiteral("--wake"), QStringLiteral("1s")});
  QCOMPARE(dry.exitCode, 0);
  const QList<QByteArray> lines = dry.outLines();
  // Each value given by name or unit must end as its index: 868.3 MHz is 868300 kHz, or 0d 3f cc;
  // then air rate 3, max power 7, 9600 as 3, no parity 0 and 1s as 5.
  QCOMPARE(lines[0], QByteArray("frame: a5 5a 4b 56 52 01 90 0d 3f cc 03 07 03 00 05"));
  QCOMPARE(lines.size(), 1 + 8);  // preamble, opcode, frequency and the five lists
  QVERIFY(dry.out.contains("frequency: 868300 kHz = 868.3 MHz"));
}

// The arguments decide which fields are compared, and so which lines appear. Lines are matched to
// the letter, padding included, so a change in kvrctl's layout has to be made here too.
void TestKvrctlInspect::verifyComparesGivenFields_data() {
  QTest::addColumn<TModuleParams>("held");
  QTest::addColumn<QStringList>("arguments");  // after "verify vm0"; "@name" a file in the folder
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QStringList>("lines");  // the lines after "module:"

  const TModuleParams firstStart = kvr::FirstStartParams();
  QTest::newRow("one field, as expected")
      << firstStart << QStringList{"--power", "7"} << 0
      << QStringList{"power:       expected 7 (MAX) (index 7), found 7 (MAX) (index 7)",
                     "match: every field compared is as expected"};
  QTest::newRow("two fields, one differs")
      << firstStart << QStringList{"--freq", "868.3", "--wake", "1.0s"} << 6
      << QStringList{"frequency:   expected 868.3 MHz, found 434 MHz   <- differs",
                     "wake-up:     expected 1.0s (index 5), found 1.0s (index 5)",
                     "MISMATCH: frequency"};
  // Params takes the frequency in kHz, then air rate, power, serial rate, parity and wake-up. The
  // air rate 7 has no name in its list, so the module's value is shown as an index alone, and it
  // still counts as a difference, not as an error.
  QTest::newRow("all six from a profile, with an index outside its list")
      << Params(434000, 7, 7, 3, 0, 5) << QStringList{"--from", "@std.ini"} << 6
      << QStringList{"frequency:   expected 434 MHz, found 434 MHz",
                     "air rate:    expected 10K/9.6K (index 3), found (index 7)   <- differs",
                     "power:       expected 7 (MAX) (index 7), found 7 (MAX) (index 7)",
                     "serial rate: expected 9600bps (index 3), found 9600bps (index 3)",
                     "parity:      expected Disable (index 0), found Disable (index 0)",
                     "wake-up:     expected 1.0s (index 5), found 1.0s (index 5)",
                     "MISMATCH: air rate"};
  // A reply a Read rejects for a field not compared still gives the fields compared.
  QTest::newRow("a field out of range, not compared")
      << Params(955000, 3, 5, 3, 0, 5) << QStringList{"--power", "5"} << 0
      << QStringList{"power:       expected 5 (index 5), found 5 (index 5)",
                     "match: every field compared is as expected"};
}

// Each row runs twice, as text and as JSON, and both runs must give the same exit code.
void TestKvrctlInspect::verifyComparesGivenFields() {
  QFETCH(TModuleParams, held);
  QFETCH(QStringList, arguments);
  QFETCH(int, exitCode);
  QFETCH(QStringList, lines);
  // The line ends are CRLF and SetupBox is no radio setting; neither may disturb the reading of
  // the six values.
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
  QCOMPARE(out.takeFirst(), QStringLiteral("module:      HB71xx 1.5"));
  QCOMPARE(out, lines);
  // The proof that verify only looks: no write reached the module, and it still holds what it was
  // started with, even where that is out of range.
  QCOMPARE(module.counters().writesReceived, std::uint64_t(0));
  QCOMPARE(module.params(), held);

  const TRun json =
      Kvrctl(QStringList{QStringLiteral("verify"), PortName, QStringLiteral("--json")} + arguments);
  QCOMPARE(json.exitCode, exitCode);
  const QJsonObject object = JsonOf(json.out);
  QCOMPARE(object[QStringLiteral("status")].toString(),
           exitCode == 0 ? QStringLiteral("match") : QStringLiteral("mismatch"));
  const QJsonArray fields = object[QStringLiteral("fields")].toArray();
  // One JSON field for each text line, less the verdict, which JSON gives as status.
  QCOMPARE(fields.size(), lines.size() - 1);
  int differing = 0;
  for (const QJsonValue& field : fields)
    differing += field[QStringLiteral("matches")].toBool() ? 0 : 1;
  // Each mismatch row has exactly one differing field. A row with two would need its own count as
  // a column.
  QCOMPARE(differing, exitCode == 0 ? 0 : 1);
}

// Only frequency and air rate decide whether a pair can talk. Differences in power or wake-up are
// shown but keep exit code 0, so the marks have two wordings.
void TestKvrctlInspect::compareSaysWhetherAPairCanTalk_data() {
  QTest::addColumn<QString>("first");  // "vm0", "vm1" or a file in the folder
  QTest::addColumn<QString>("second");
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QString>("marked");   // the line expected to carry a mark; empty for none
  QTest::addColumn<QString>("verdict");  // the last line

  QTest::newRow("a module and its profile") << "vm0"
                                            << "std.ini" << 0 << ""
                                            << "can talk: same frequency and air rate";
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
  QTest::newRow("two modules, air rates differ")
      << "vm0"
      << "vm1" << 6
      << "air rate:    10K/9.6K (index 3)   40K/38.4K (index 5)   <- differs: must be equal"
      << "cannot talk: air rate differs";
  // The note on wake-up times comes only where they differ.
  QTest::newRow("wake-up differs: information, and the note")
      << "std.ini"
      << "sleepy.ini" << 0
      << "wake-up:     1.0s (index 5)       5.0s (index 11)   (differs; information only)"
      << "can talk: same frequency and air rate";
}

void TestKvrctlInspect::compareSaysWhetherAPairCanTalk() {
  QFETCH(QString, first);
  QFETCH(QString, second);
  QFETCH(int, exitCode);
  QFETCH(QString, marked);
  QFETCH(QString, verdict);
  const QByteArray para =
      "[PARA]\nFrqBox=434\nRfRate=3\nPowAmp=7\nwaketime=5\nSeriesRate=3\n"
      "SeriesParity=0\n";
  WriteFile(QStringLiteral("std.ini"), para);
  // replace() changes the array it is called on, so each variant is made from a copy. The variants
  // differ from std.ini in one value each, which keeps the expected mark to a single line.
  WriteFile(QStringLiteral("lowpower.ini"), QByteArray(para).replace("PowAmp=7", "PowAmp=0"));
  WriteFile(QStringLiteral("other.ini"), QByteArray(para).replace("FrqBox=434", "FrqBox=868.3"));
  WriteFile(QStringLiteral("sleepy.ini"), QByteArray(para).replace("waketime=5", "waketime=11"));
  StartModule();
  VirtualModule::Options options;
  options.name = QStringLiteral("vm1");
  // Air rate index 5 is the one difference from std.ini's values. This second module is started
  // for all rows, also those that do not name it.
  options.params = Params(434000, 5, 7, 3, 0, 5);
  VirtualModule other(options);
  QVERIFY(other.Start());
  // The name as given heads the column; a file is given by its path.
  const QString folder = QDir::currentPath();
  // Bare file names resolve only from inside the folder, and the heading is checked against the
  // names exactly as the row gives them. The guard below puts the directory back even when a
  // failed check returns early.
  QDir::setCurrent(m_dir.path());
  const auto restore = qScopeGuard([&] { QDir::setCurrent(folder); });

  const TRun run = Kvrctl({QStringLiteral("compare"), first, second});
  QCOMPARE(run.exitCode, exitCode);
  const QStringList lines = QString::fromLocal8Bit(run.out).trimmed().split(QLatin1Char('\n'));
  // The names, six fields, the note on wake-up where they differ in it, the verdict.
  const bool wakeDiffers = marked.startsWith(QLatin1String("wake-up"));
  QCOMPARE(lines.size(), wakeDiffers ? 9 : 8);
  QVERIFY2(lines[0].trimmed().startsWith(first), qPrintable(lines[0]));
  QVERIFY2(lines[0].endsWith(second), qPrintable(lines[0]));
  QStringList marks;
  // Just the six field lines are searched, because a verdict such as "cannot talk: frequency
  // differs" has the same word. Comparing whole lists then also catches a mark on a second field.
  for (const QString& line : lines.mid(1, 6))
    if (line.contains(QLatin1String("differs"))) marks << line;
  QCOMPARE(marks, marked.isEmpty() ? QStringList{} : QStringList{marked});
  if (wakeDiffers) QVERIFY(lines[7].startsWith(QLatin1String("Wake-up time matters only")));
  QCOMPARE(lines.constLast(), verdict);
  // Complete profiles: nothing is taken from elsewhere, so nothing is said of it.
  QVERIFY2(!run.err.contains("note:"), run.err.constData());

  const TRun json = Kvrctl({QStringLiteral("compare"), first, second, QStringLiteral("--json")});
  QCOMPARE(json.exitCode, exitCode);
  const QJsonObject object = JsonOf(json.out);
  QCOMPARE(object[QStringLiteral("canTalk")].toBool(), exitCode == 0);
  QCOMPARE(object[QStringLiteral("a")][QStringLiteral("kind")].toString(),
           QString::fromLatin1(first.endsWith(QLatin1String(".ini")) ? "profile" : "port"));
  QCOMPARE(object[QStringLiteral("fields")].toArray().size(), 6);
  QCOMPARE(object.contains(QStringLiteral("wakeUpNote")), wakeDiffers);
}

// The last column fixes when the region is judged. A frequency known from the arguments or a
// profile is judged before the port is used, so a strict refusal leaves the module unasked; one
// held by the module needs a read first.
void TestKvrctlInspect::regionWarnsOrRefuses_data() {
  QTest::addColumn<QStringList>("arguments");  // after the command's port
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QString>("warning");  // on standard error; empty for none
  QTest::addColumn<bool>("asked");       // the module was spoken to

  const QString usOutside = QStringLiteral(
      "434 MHz lies outside every band listed for US; the nearest is 902-928 MHz under 47 CFR "
      "15.247");
  // The region's code is accepted in lower case; 868.3 MHz lies in the 863-870 MHz band, so
  // nothing may be printed on standard error.
  QTest::newRow("write inside the region")
      << QStringList{"write", "vm0", "--freq", "868.3", "--region", "eu"} << 0 << "" << true;
  // Without --strict-region a warning does not stop the write, and the exit code stays 0. The
  // nearest band is 45 MHz below 915; the other EU band ends at 434.79 MHz.
  QTest::newRow("write outside the region")
      << QStringList{"write", "vm0", "--freq", "915", "--region", "EU"} << 0
      << "kvrctl: warning: 915 MHz lies outside every band listed for EU; the nearest is 863-870 "
         "MHz under CEPT ERC Recommendation 70-03"
      << true;
  QTest::newRow("write outside, strict")
      << QStringList{"write", "vm0", "--freq", "915", "--region", "EU", "--strict-region"} << 2
      << "kvrctl: --strict-region: 915 MHz lies outside" << false;
  // The frequency write keeps is the module's, known only once it is read: judged then.
  QTest::newRow("write judges the frequency it keeps, strict")
      << QStringList{"write", "vm0", "--power", "3", "--region", "US", "--strict-region"} << 2
      << "kvrctl: --strict-region: " + usOutside << true;
  QTest::newRow("verify judges the module's frequency when none is expected")
      << QStringList{"verify", "vm0", "--power", "7", "--region", "US"} << 0
      << "kvrctl: warning: " + usOutside << true;
  QTest::newRow("compare judges a profile before any port")
      << QStringList{"compare", "vm0", "@std.ini", "--region", "US", "--strict-region"} << 2
      << "kvrctl: --strict-region: " + usOutside << false;
}

void TestKvrctlInspect::regionWarnsOrRefuses() {
  QFETCH(QStringList, arguments);
  QFETCH(int, exitCode);
  QFETCH(QString, warning);
  QFETCH(bool, asked);
  WriteFile(QStringLiteral("std.ini"),
            "[PARA]\nFrqBox=434\nRfRate=3\nPowAmp=7\nwaketime=5\nSeriesRate=3\nSeriesParity=0\n");
  for (QString& argument : arguments)
    if (argument.startsWith(QLatin1Char('@'))) argument = m_dir.filePath(argument.mid(1));
  VirtualModule& module = StartModule();

  const TRun run = Kvrctl(arguments);
  QCOMPARE(run.exitCode, exitCode);
  const QString err = QString::fromLocal8Bit(run.err);
  // An expected warning is only the start of standard error, so more text may follow it. Where
  // none is expected, standard error must be wholly empty.
  if (warning.isEmpty())
    QVERIFY2(err.isEmpty(), qPrintable(err));
  else
    QVERIFY2(err.startsWith(warning), qPrintable(err));
  // The count of frames handled shows whether kvrctl spoke to the module at all, which the exit
  // code cannot: both strict write rows end with 2.
  QCOMPARE(module.counters().framesHandled > 0, asked);
}

void TestKvrctlInspect::regionsListsTheTable() {
  const TRun run = Kvrctl({QStringLiteral("regions")});
  QCOMPARE(run.exitCode, 0);
  const QString out = QString::fromUtf8(run.out);
  for (const char* band : {"EU   433.05-434.79 MHz", "EU   863-870 MHz", "US   902-928 MHz",
                           "IN   865-867 MHz", "AU   433.05-434.79 MHz", "AU   915-928 MHz"})
    QVERIFY2(out.contains(QLatin1String(band)), band);
  const TRun json = Kvrctl({QStringLiteral("regions"), QStringLiteral("--json")});
  const QJsonArray bands = JsonOf(json.out)[QStringLiteral("bands")].toArray();
  QCOMPARE(bands.size(), 6);
  // The order of the table matters here: the third band must be the US one. Only the first 13
  // characters, the length of "47 CFR 15.247", are compared, so the source may say more.
  QCOMPARE(bands[2][QStringLiteral("source")].toString().left(13), QStringLiteral("47 CFR 15.247"));
  // The table says what it is in its own output, not only in the manual.
  const QString note = QStringLiteral("A warning to help, not legal advice");
  QVERIFY2(QString::fromUtf8(run.outLines().constLast()).startsWith(note), run.out.constData());
  QVERIFY(JsonOf(json.out)[QStringLiteral("note")].toString().startsWith(note));
}

void TestKvrctlInspect::filesNamedAsTheFileSystemHasThem_data() {
  QTest::addColumn<QStringList>("arguments");  // "@name" is the thing made in the test's folder
  QTest::addColumn<QString>("made");           // what it is: a profile, a FIFO, ...
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QString>("says");  // in the output, or on standard error for a refusal

  // The bytes ff and fe cannot occur in UTF-8. The escape \xfe ends at the dot; a hex digit in
  // that place would be taken into it.
  const QByteArray notUtf8 = "pro\xff\xfe.ini";
  QTest::newRow("a profile whose name is not UTF-8, compare")
      << QStringList{"compare", "@" + kvr::NameText(notUtf8), "@std.ini"} << "profile" << 0
      << "pro\\xff\\xfe.ini";
  // The power 2 is found only in the profile made for the row, so this line shows that the oddly
  // named file was really read. The dry run needs no port, and "p" just fills its place.
  QTest::newRow("a profile whose name is not UTF-8, --from")
      << QStringList{"write", "--dry-run", "p", "--from", "@" + kvr::NameText(notUtf8)} << "profile"
      << 0 << "power: 2 = 2\n";
  // Opening a FIFO to read normally waits for a writer, and /dev/zero has no end. Such things must
  // be refused by their type before they are read, or the command could hang.
  QTest::newRow("a FIFO, compare") << QStringList{"compare", "@fifo.ini", "@std.ini"} << "fifo" << 2
                                   << "fifo.ini cannot be read as a profile (a FIFO, not a "
                                      "regular file), and is no serial port";
  QTest::newRow("a folder, compare") << QStringList{"compare", "@std.ini", "@folder"} << "folder"
                                     << 2 << "folder cannot be read as a profile (a folder";
  QTest::newRow("a link to /dev/zero, compare")
      << QStringList{"compare", "@zero.ini", "@std.ini"} << "zero" << 2
      << "zero.ini cannot be read as a profile (a device, not a regular file), and is no serial "
         "port";
}

// A name is bytes: a profile named in bytes that are not UTF-8 is read, and shown escaped; what
// is neither a profile nor a serial port is refused as --from refuses it, not looked for among
// the ports.
void TestKvrctlInspect::filesNamedAsTheFileSystemHasThem() {
  QFETCH(QStringList, arguments);
  QFETCH(QString, made);
  QFETCH(int, exitCode);
  QFETCH(QString, says);
  const QString folder = QDir::currentPath();
  QDir::setCurrent(m_dir.path());
  QList<QByteArray> names;
  // Qt's own removal of the folder cannot name a file whose name is not UTF-8.
  const auto restore = qScopeGuard([&] {
    // unlink() does not remove a folder, so rmdir() is tried when it fails. The names are
    // relative, so this has to happen before the working directory is put back.
    for (const QByteArray& name : names)
      if (::unlink(name.constData()) != 0) ::rmdir(name.constData());
    QDir::setCurrent(folder);
  });
  WriteFile(QStringLiteral("std.ini"), "[PARA]\nFrqBox=434\n");
  for (QString& argument : arguments) {
    if (!argument.startsWith(QLatin1Char('@'))) continue;
    argument = argument.mid(1);
    // This file was written above and has a plain name, so it is neither made again nor put on the
    // list for removal.
    if (argument == QLatin1String("std.ini")) continue;
    const QByteArray name = kvr::NameBytes(argument);
    // The name is listed before the thing is made, so it is cleaned up even if a check fails
    // halfway. A name that never came to exist just makes both removals fail quietly.
    names << name;
    if (made == QLatin1String("profile")) {
      // The name goes to the system as raw bytes; a QString could not carry it unchanged. The file
      // is closed before kvrctl runs.
      const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      QVERIFY(fd >= 0);
      const QByteArray profile =
          "[PARA]\nFrqBox=434\nRfRate=3\nPowAmp=2\nwaketime=5\nSeriesRate=3\nSeriesParity=0\n";
      QCOMPARE(::write(fd, profile.constData(), size_t(profile.size())), ssize_t(profile.size()));
      ::close(fd);
    } else if (made == QLatin1String("fifo")) {
      QCOMPARE(::mkfifo(name.constData(), 0600), 0);
    } else if (made == QLatin1String("folder")) {
      QCOMPARE(::mkdir(name.constData(), 0700), 0);
    } else {
      // The link itself has an ordinary .ini name, so only following it to its target shows a
      // device.
      QCOMPARE(::symlink("/dev/zero", name.constData()), 0);
    }
  }
  TScriptedPort line;
  const TRun run = KvrctlOn(line, arguments);
  QVERIFY2(run.exitCode == exitCode, run.err.constData());
  // A result is looked for on standard output and a refusal on standard error, so a message sent
  // to the wrong stream fails. Both streams are printed on failure.
  QVERIFY2((exitCode == 0 ? run.out : run.err).contains(says.toUtf8()),
           (run.out + run.err).constData());
}

KVR_TEST_MAIN(TestKvrctlInspect, QCoreApplication)
#include "tst_kvrctl_inspect.moc"
