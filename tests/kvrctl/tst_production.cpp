// kvrctl's production line on scripted lines and a virtual clock: every port's line, module and
// timers share one clock, so every answer and every module coming and going lands at an exact
// moment, while the ports run side by side on the line's one loop as they do for real.
#include "Production.h"
#include "Records.h"
#include "StopSignals.h"
#include "protocol/Frames.h"
#include "support/FakeLine.h"
#include "support/TestMain.h"
#include "support/VirtualStation.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <memory>

#include <unistd.h>

using namespace kvr;
using namespace kvr::test;
using kvr::cli::TRequest;

Q_DECLARE_METATYPE(kvr::TModuleParams)

namespace {

// The module answers for `ms`, is silent as long, and so on, for as long as the clock runs.
void Flap(TVirtualClock& clock, std::shared_ptr<TFakeModule> module, int ms) {
  clock.After(ms, [&clock, module, ms] {
    module->silent = !module->silent;
    Flap(clock, module, ms);
  });
}

// Ends the run at `at`, as a kill from outside would: the signal is sent to the process and the
// line's loop takes it from there.
void StopAt(TVirtualClock& clock, qint64 at) {
  clock.At(at, [] { ::kill(::getpid(), SIGTERM); });
}

struct TRun {
  int exitCode = -1;
  QByteArray out;
  QByteArray err;
  QList<QJsonObject> records;  // the JSON log
  QList<QByteArray> csv;       // the CSV log, header first

  QList<QJsonObject> RecordsOf(const QString& port) const {
    QList<QJsonObject> of;
    for (const QJsonObject& record : records)
      if (record[QStringLiteral("port")].toString() == port) of << record;
    return of;
  }
};

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A production run on `station`, with both logs in `dir`; a run that resumes appends to them.
TRun RunLine(TRequest request, TVirtualStation& station, const QTemporaryDir& dir) {
  request.command = kvr::cli::TCommand::Program;
  request.logPath = dir.filePath(QStringLiteral("record.csv"));
  request.jsonLogPath = dir.filePath(QStringLiteral("record.jsonl"));
  if (!request.resume) {
    QFile::remove(request.logPath);
    QFile::remove(request.jsonLogPath);
  }
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  TRun run;
  {
    kvr::cli::TConsole console(out, err);
    run.exitCode = kvr::cli::RunProduction(request, console, station);
  }
  run.out = kvr::test::ReadBackStream(out);
  run.err = kvr::test::ReadBackStream(err);
  std::fclose(out);
  std::fclose(err);
  for (const QByteArray& line : ReadAll(request.jsonLogPath).split('\n'))
    if (!line.isEmpty()) run.records << QJsonDocument::fromJson(line).object();
  run.csv = ReadAll(request.logPath).trimmed().split('\n');
  return run;
}

TRequest Request(const QStringList& ports) {
  TRequest request;
  request.ports = ports;
  request.port = ports.value(0);
  request.params = TModuleParams{433920, {3, 7, 3, 0, 5}};
  request.named = kvr::EveryField;
  request.sources.fill(TRequest::TSource::CommandLine);
  return request;
}

std::shared_ptr<TFakeModule> AddPort(TVirtualStation& station, const QString& name,
                                     bool plugged = true) {
  auto module = std::make_shared<TFakeModule>();
  station.AddPort(name, module, plugged);
  return module;
}

// program with a plan of units U1 to U4 on ttyA and ttyB, two modules a unit, as parsed from
// the command line; `more` adds options.
TRequest PlanRequest(const QTemporaryDir& dir, const QStringList& more = {}) {
  const QString plan = dir.filePath(QStringLiteral("plan.csv"));
  QFile file(plan);
  if (file.open(QIODevice::WriteOnly))
    file.write("unit,freq\nU1,868.1\nU2,868.2\nU3,868.3\nU4,868.4\n");
  file.close();
  const auto parsed = kvr::cli::ParseCommandLine(
      QStringList{
          "kvrctl",        "program", "ttyA",      "ttyB",
          "--plan",        plan,      "--per-row", "2",
          "--air-rate",    "10k",     "--power",   "5",
          "--serial-rate", "9600",    "--parity",  "none",
          "--wake",        "1s",      "--log",     dir.filePath(QStringLiteral("record.csv"))} +
      more);
  if (parsed.outcome != kvr::cli::TParsedCommandLine::Outcome::Run) qWarning() << parsed.error;
  return parsed.request;
}

// The units of the PASS records in the order they were kept, each checked to carry its unit's
// frequency and its port's adapter.
QStringList PassedUnits(const TRun& run) {
  QStringList units;
  for (const QJsonObject& record : run.records) {
    const QString unit = record[QStringLiteral("unit")].toString();
    // A virtual station's port has no device behind it: the adapter is the path it would open.
    if (record[QStringLiteral("adapter")].toString() !=
        QStringLiteral("/dev/") + record[QStringLiteral("port")].toString())
      return {QStringLiteral("wrong adapter in ") + QJsonDocument(record).toJson()};
    if (record[QStringLiteral("result")].toString() != QLatin1String("PASS")) continue;
    const int kHz = record[QStringLiteral("params")][QStringLiteral("frequencyKHz")].toInt();
    if (kHz != 868000 + 100 * unit.mid(1).toInt())
      return {QStringLiteral("wrong frequency in ") + QJsonDocument(record).toJson()};
    units << unit;
  }
  return units;
}

int CsvColumn(const QByteArray& name) {
  return int(kvr::cli::TResultLog::Header().indexOf(QString::fromLatin1(name)));
}

}  // namespace

class TestProduction : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { QVERIFY(m_dir.isValid()); }

  void otherPortNeverHoldsUpAPort_data();
  void otherPortNeverHoldsUpAPort();
  void refusals_data();
  void refusals();
  void recordHoldsBeforeAndAfter_data();
  void recordHoldsBeforeAndAfter();
  void shortReplyIsNamed();
  void verifyOnlyInspectsEachModuleWithoutWriting_data();
  void verifyOnlyInspectsEachModuleWithoutWriting();
  void matchTakesNameOrDevicePath();
  void twoPortsProgramSideBySide();
  void stopSignalAtEachStepOfAModule_data();
  void stopSignalAtEachStepOfAModule();
  void planGivesEachUnitItsModulesInOrder_data();
  void planGivesEachUnitItsModulesInOrder();
  void stoppedPlanResumesWhereItStopped();
  void idStartNamesEachPassOnly();

 private:
  QTemporaryDir m_dir;
};

void TestProduction::otherPortNeverHoldsUpAPort_data() {
  QTest::addColumn<QString>("other");  // what becomes of the second port
  QTest::addColumn<int>("exitCode");
  QTest::newRow("stalled in its first wait") << "stalled" << 0;
  QTest::newRow("silent module") << "silent" << 0;
  QTest::newRow("vanishes") << "vanishes" << 0;
  QTest::newRow("missing from the start") << "missing" << 5;
}

void TestProduction::otherPortNeverHoldsUpAPort() {
  QFETCH(QString, other);
  QFETCH(int, exitCode);
  TVirtualStation station;
  const auto a = AddPort(station, QStringLiteral("ttyA"));
  Flap(station.clock, a, 1000);
  const auto b = AddPort(station, QStringLiteral("ttyB"), other != QLatin1String("missing"));
  if (other == QLatin1String("stalled")) station.Stall(QStringLiteral("ttyB"));
  if (other == QLatin1String("silent")) b->silent = true;
  if (other == QLatin1String("vanishes"))
    station.clock.At(100,
                     [&] { station.Line(QStringLiteral("ttyB")).Unplug(QStringLiteral("ttyB")); });
  // Port A programs its three modules (its third appearance begins at 4 s) while B has not
  // even finished opening; the run then waits for B's open to return, as it must.
  bool stalledMeanwhile = false;
  if (other == QLatin1String("stalled"))
    station.clock.At(8000, [&] {
      const QByteArray csv = ReadAll(m_dir.filePath(QStringLiteral("record.csv")));
      stalledMeanwhile = csv.count(",PASS,") == 3 && station.Held();
      station.Release();
    });

  TRequest request = Request({QStringLiteral("ttyA"), QStringLiteral("ttyB")});
  request.count = 3;
  const TRun run = RunLine(request, station, m_dir);
  if (other == QLatin1String("stalled")) QVERIFY(stalledMeanwhile);

  QCOMPARE(run.exitCode, exitCode);
  const QList<QJsonObject> ofA = run.RecordsOf(QStringLiteral("ttyA"));
  QCOMPARE(ofA.size(), 3);
  for (const QJsonObject& record : ofA)
    QCOMPARE(record[QStringLiteral("result")].toString(), QStringLiteral("PASS"));
  QVERIFY(run.RecordsOf(QStringLiteral("ttyB")).isEmpty());
  // Three appearances of the flapping module, each written once.
  QCOMPARE(a->writes, 3);
  QVERIFY2(run.err.contains("ttyA: 3 programmed, 0 failed, 0 refused"), run.err.constData());
  QVERIFY2(run.err.contains("3 programmed, 0 failed, 0 refused in "), run.err.constData());
  if (other == QLatin1String("missing"))
    QVERIFY2(run.err.contains("kvrctl: ttyB"), run.err.constData());
}

void TestProduction::refusals_data() {
  QTest::addColumn<int>("family");
  QTest::addColumn<int>("versionByte");
  QTest::addColumn<std::uint32_t>("kHz");  // the module's frequency
  QTest::addColumn<QStringList>("options");
  QTest::addColumn<QString>("detail");  // empty: written

  QTest::newRow("other family") << 35 << 5 << 434000u << QStringList{"--expect-family", "71"}
                                << "family HB35xx, expected HB71xx";
  QTest::newRow("expected family")
      << 35 << 5 << 434000u << QStringList{"--expect-family", "35"} << "";
  QTest::newRow("version too old") << 71 << 5 << 434000u << QStringList{"--min-version", "1.6"}
                                   << "version 1.5, expected 1.6 or later";
  QTest::newRow("version just enough")
      << 71 << 5 << 434000u << QStringList{"--min-version", "1.5"} << "";
  QTest::newRow("no version to judge") << 35 << 5 << 434000u << QStringList{"--min-version", "1.0"}
                                       << "HB35xx reports no version, expected 1.0 or later";
  QTest::newRow("frequency of another batch")
      << 71 << 5 << 868300u << QStringList{"--expect-freq-band", "433-435"}
      << "current frequency 868.3 MHz, outside the expected 433 to 435 MHz";
  QTest::newRow("frequency at the band's end")
      << 71 << 5 << 435000u << QStringList{"--expect-freq-band", "433-435"} << "";
}

void TestProduction::refusals() {
  QFETCH(int, family);
  QFETCH(int, versionByte);
  QFETCH(std::uint32_t, kHz);
  QFETCH(QStringList, options);
  QFETCH(QString, detail);
  const auto parsed =
      kvr::cli::ParseCommandLine(QStringList{"kvrctl", "program", "ttyA"} + options);
  QCOMPARE(parsed.outcome, kvr::cli::TParsedCommandLine::Outcome::Run);

  TVirtualStation station;
  const auto a = AddPort(station, QStringLiteral("ttyA"));
  a->family = family;
  a->versionByte = std::uint8_t(versionByte);
  a->params.kHz = kHz;
  // Two appearances, each answering several polls.
  Flap(station.clock, a, 1000);
  StopAt(station.clock, 3500);
  const TRun run = RunLine(parsed.request, station, m_dir);

  QCOMPARE(run.records.size(), 2);
  const bool refused = !detail.isEmpty();
  for (const QJsonObject& record : run.records) {
    QCOMPARE(record[QStringLiteral("result")].toString(),
             refused ? QStringLiteral("REFUSED") : QStringLiteral("PASS"));
    QCOMPARE(record[QStringLiteral("detail")].toString(), detail);
  }
  QCOMPARE(a->writes, refused ? 0 : 2);
  QCOMPARE(run.exitCode, refused ? 4 : 0);
  QCOMPARE(run.csv.size(), 3);
  const int result = CsvColumn("result");
  QCOMPARE(run.csv[1].split(',').value(result), refused ? QByteArray("REFUSED") : "PASS");
  if (refused) {
    QVERIFY2(run.out.contains(" REFUSED " + detail.toUtf8()), run.out.constData());
    QVERIFY2(run.err.contains("ttyA: 0 programmed, 0 failed, 2 refused"), run.err.constData());
  }
}

void TestProduction::recordHoldsBeforeAndAfter_data() {
  QTest::addColumn<bool>("readFirst");
  QTest::newRow("read first") << true;
  QTest::newRow("no read first") << false;
}

void TestProduction::recordHoldsBeforeAndAfter() {
  QFETCH(bool, readFirst);
  TVirtualStation station;
  const auto a = AddPort(station, QStringLiteral("ttyA"));
  a->params = TModuleParams{434000, {3, 5, 3, 0, 5}};
  TRequest request = Request({QStringLiteral("ttyA")});
  request.params = TModuleParams{868300, {3, 7, 3, 0, 5}};
  request.readFirst = readFirst;
  request.count = 1;
  const TRun run = RunLine(request, station, m_dir);

  QCOMPARE(run.exitCode, 0);
  QCOMPARE(run.records.size(), 1);
  const QJsonObject record = run.records[0];
  QCOMPARE(record[QStringLiteral("result")].toString(), QStringLiteral("PASS"));
  QCOMPARE(record[QStringLiteral("params")][QStringLiteral("frequencyKHz")].toInt(), 868300);
  QCOMPARE(a->params, request.params);
  // The query frames are the polls' and, with the read, one more.
  const int queries =
      station.Line(QStringLiteral("ttyA")).FramesTo(QStringLiteral("ttyA"), QueryOpcode);
  QCOMPARE(queries, readFirst ? 2 : 1);

  // The CSV keeps its twelve columns first; what came before follows them.
  QCOMPARE(run.csv.size(), 2);
  const QList<QByteArray> row = run.csv[1].split(',');
  QCOMPARE(row.size(), kvr::cli::TResultLog::Header().size());
  QCOMPARE(row[4], QByteArray("868.3"));
  QCOMPARE(row[10], QByteArray("PASS"));
  if (readFirst) {
    const QJsonObject before = record[QStringLiteral("before")].toObject();
    QCOMPARE(before[QStringLiteral("frequencyKHz")].toInt(), 434000);
    QCOMPARE(before[QStringLiteral("power")][QStringLiteral("index")].toInt(), 5);
    QCOMPARE(record[QStringLiteral("changed")].toArray(),
             QJsonArray({QStringLiteral("frequency"), QStringLiteral("power")}));
    QCOMPARE(row[CsvColumn("old_frequency_mhz")], QByteArray("434"));
    QCOMPARE(row[CsvColumn("old_power")], QByteArray("5"));
    QCOMPARE(row[CsvColumn("changed")], QByteArray("frequency_mhz;power"));
    QVERIFY2(run.out.contains(" changed=frequency_mhz,power PASS\n"), run.out.constData());
  } else {
    QVERIFY(record[QStringLiteral("before")].isNull());
    QVERIFY(record[QStringLiteral("changed")].toArray().isEmpty());
    QCOMPARE(row[CsvColumn("old_frequency_mhz")], QByteArray());
    QCOMPARE(row[CsvColumn("changed")], QByteArray());
  }
}

void TestProduction::shortReplyIsNamed() {
  TVirtualStation station;
  const auto a = AddPort(station, QStringLiteral("ttyA"));
  // Family and version, then nothing: what follows would read as zero values.
  a->fixedReply = QByteArray("$\x0a\x05", 3);
  StopAt(station.clock, 1000);
  const TRun run = RunLine(Request({QStringLiteral("ttyA")}), station, m_dir);

  QCOMPARE(run.exitCode, 4);
  QCOMPARE(run.records.size(), 1);
  const QJsonObject record = run.records[0];
  QCOMPARE(record[QStringLiteral("result")].toString(), QStringLiteral("FAIL"));
  QCOMPARE(record[QStringLiteral("detail")].toString(), QStringLiteral("short reply (3 bytes)"));
  // Nothing is taken for the module's values.
  QCOMPARE(record[QStringLiteral("before")].toObject(), QJsonObject());
}

void TestProduction::verifyOnlyInspectsEachModuleWithoutWriting_data() {
  QTest::addColumn<TModuleParams>("held");  // what the module holds; the run expects Request's
  QTest::addColumn<QString>("result");
  QTest::addColumn<QString>("detail");
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QByteArray>("summary");
  // The fields the run names, frequency first; the others are not compared.
  QTest::addColumn<QString>("named");

  QTest::newRow("as expected") << TModuleParams{433920, {3, 7, 3, 0, 5}} << "MATCH"
                               << "" << 0 << QByteArray("ttyA: 2 matched, 0 mismatched, 0 failed")
                               << "";
  QTest::newRow("two fields differ")
      << TModuleParams{434000, {3, 5, 3, 0, 5}} << "MISMATCH"
      << "frequency_mhz expected 433.92 found 434; power expected 7 (MAX) found 5" << 6
      << QByteArray("ttyA: 0 matched, 2 mismatched, 0 failed") << "";
  // Wake-up is compared too, although a write's echo leaves it out.
  QTest::newRow("wake-up alone differs")
      << TModuleParams{433920, {3, 7, 3, 0, 12}} << "MISMATCH"
      << "wake expected 1.0s found (index 12)" << 6
      << QByteArray("ttyA: 0 matched, 2 mismatched, 0 failed") << "";
  QTest::newRow("reply rejected") << TModuleParams{433920, {10, 7, 3, 0, 5}} << "FAIL"
                                  << "reply rejected: air rate: the module sent 10, outside 0 to 9"
                                  << 4 << QByteArray("ttyA: 0 matched, 0 mismatched, 2 failed")
                                  << "";
  // Only what was named is compared: a module set otherwise in the rest matches.
  QTest::newRow("power alone named, the rest elsewhere")
      << TModuleParams{868300, {5, 7, 7, 2, 0}} << "MATCH"
      << "" << 0 << QByteArray("ttyA: 2 matched, 0 mismatched, 0 failed") << "001000";
  QTest::newRow("power alone named, and differs")
      << TModuleParams{868300, {5, 2, 7, 2, 0}} << "MISMATCH"
      << "power expected 7 (MAX) found 2" << 6
      << QByteArray("ttyA: 0 matched, 2 mismatched, 0 failed") << "001000";
  QTest::newRow("a field out of range that is not compared")
      << TModuleParams{955000, {3, 7, 3, 0, 5}} << "MATCH"
      << "" << 0 << QByteArray("ttyA: 2 matched, 0 mismatched, 0 failed") << "001000";
}

void TestProduction::verifyOnlyInspectsEachModuleWithoutWriting() {
  QFETCH(TModuleParams, held);
  QFETCH(QString, result);
  QFETCH(QString, detail);
  QFETCH(int, exitCode);
  QFETCH(QByteArray, summary);
  QFETCH(QString, named);
  TVirtualStation station;
  const auto a = AddPort(station, QStringLiteral("ttyA"));
  a->params = held;
  // Two appearances, each answering several polls: each is inspected once.
  Flap(station.clock, a, 1000);
  StopAt(station.clock, 3500);
  TRequest request = Request({QStringLiteral("ttyA")});
  request.verifyOnly = true;
  for (int field = 0; field < kvr::ParamFieldCount; ++field)
    request.named[std::size_t(field)] = named.isEmpty() || named[field] == QLatin1Char('1');
  const TRun run = RunLine(request, station, m_dir);

  QCOMPARE(run.exitCode, exitCode);
  QCOMPARE(a->writes, 0);
  QCOMPARE(station.Line(QStringLiteral("ttyA")).FramesTo(QStringLiteral("ttyA"), WriteOpcode), 0);
  QCOMPARE(run.records.size(), 2);
  for (const QJsonObject& record : run.records) {
    QCOMPARE(record[QStringLiteral("result")].toString(), result);
    QCOMPARE(record[QStringLiteral("detail")].toString(), detail);
  }
  // The same CSV columns as programming, named for what they hold here: the values expected
  // where the written ones go, and those found where the ones from before go.
  QCOMPARE(run.csv.size(), 3);
  const QStringList header = kvr::cli::TResultLog::Header(true);
  QCOMPARE(run.csv[0], kvr::cli::TResultLog::CsvLine(header).trimmed());
  QCOMPARE(header.size(), kvr::cli::TResultLog::Header().size());
  QCOMPARE(header[4], QStringLiteral("expected_frequency_mhz"));
  QCOMPARE(header[12], QStringLiteral("found_frequency_mhz"));
  const QList<QByteArray> row = run.csv[1].split(',');
  const auto at = [&](const char* column) {
    return row.value(header.indexOf(QLatin1String(column)));
  };
  QCOMPARE(at("expected_frequency_mhz"), named.isEmpty() ? QByteArray("433.92") : QByteArray());
  QCOMPARE(at("expected_power"), QByteArray("7"));
  QCOMPARE(QString::fromLatin1(at("result")), result);
  for (const QJsonObject& record : run.records) {
    QVERIFY(record.contains(QStringLiteral("expected")));
    QVERIFY(record.contains(QStringLiteral("found")));
    QCOMPARE(record[QStringLiteral("expected")].toObject().contains(QStringLiteral("frequency")),
             named.isEmpty());
    QCOMPARE(
        record[QStringLiteral("found")][QStringLiteral("power")][QStringLiteral("index")].toInt(),
        held.index[1]);
  }
  QVERIFY2(run.out.contains(" " + result.toLatin1()), run.out.constData());
  QVERIFY2(run.err.contains(summary), run.err.constData());
  // The set said once at the start is what each module is held to; nothing is written.
  QVERIFY2(run.err.contains(named.isEmpty() ? "expecting frequency 433.92 MHz, air rate"
                                            : "expecting power 7 (MAX)\nnot named, so not "
                                              "compared: frequency, air rate, serial rate, "
                                              "parity and wake-up\n"),
           run.err.constData());
  QVERIFY2(!run.err.contains("writing"), run.err.constData());
}

void TestProduction::matchTakesNameOrDevicePath() {
  QVERIFY(kvr::cli::PortMatches(QStringLiteral("tty*"), QStringLiteral("ttyS0")));
  QVERIFY(kvr::cli::PortMatches(QStringLiteral("/dev/tty?0"), QStringLiteral("ttyS0")));
  QVERIFY(!kvr::cli::PortMatches(QStringLiteral("vm*"), QStringLiteral("ttyS0")));
  QVERIFY(!kvr::cli::PortMatches(QStringLiteral("*FTDI*"), QStringLiteral("ttyS0")));
}

void TestProduction::twoPortsProgramSideBySide() {
  // A answers from 0 for a second, B from 500 ms; both flap. Each appearance is written once, on
  // one loop, and the run ends with the fourth module: A, B, A, B.
  TVirtualStation station;
  const auto a = AddPort(station, QStringLiteral("ttyA"));
  const auto b = AddPort(station, QStringLiteral("ttyB"));
  b->family = 35;
  b->silent = true;
  Flap(station.clock, a, 1000);
  station.clock.At(500, [&] {
    b->silent = false;
    Flap(station.clock, b, 1000);
  });
  TRequest request = Request({QStringLiteral("ttyA"), QStringLiteral("ttyB")});
  request.count = 4;
  const TRun run = RunLine(request, station, m_dir);

  QCOMPARE(run.exitCode, 0);
  QStringList order;
  for (const QJsonObject& record : run.records) {
    QCOMPARE(record[QStringLiteral("result")].toString(), QStringLiteral("PASS"));
    order << record[QStringLiteral("port")].toString();
  }
  QCOMPARE(order, QStringList({"ttyA", "ttyB", "ttyA", "ttyB"}));
  QCOMPARE(run.RecordsOf(QStringLiteral("ttyB")).value(0)[QStringLiteral("family")].toString(),
           QStringLiteral("HB35xx"));
  QCOMPARE(a->writes, 2);
  QCOMPARE(b->writes, 2);
  QCOMPARE(run.csv.size(), 5);
  QVERIFY2(run.err.contains("4 programmed, 0 failed, 0 refused in "), run.err.constData());
}

void TestProduction::stopSignalAtEachStepOfAModule_data() {
  QTest::addColumn<int>("at");  // ms: the port opens by 70, is polled at once and answers by 110
  QTest::addColumn<bool>("written");
  // The write is due at 160; its read runs to 420, its settle to 620, its echo comes by 720.
  QTest::newRow("during the read before writing") << 300 << false;
  QTest::newRow("in the write's settle, before the frame") << 500 << false;
  QTest::newRow("after the frame went out") << 650 << true;
}

void TestProduction::stopSignalAtEachStepOfAModule() {
  // Up to the moment the write frame goes out a stop leaves the module as it was; once it has
  // gone, the write is finished and recorded. Both ports are at the same step.
  QFETCH(int, at);
  QFETCH(bool, written);
  TVirtualStation station;
  const auto a = AddPort(station, QStringLiteral("ttyA"));
  const auto b = AddPort(station, QStringLiteral("ttyB"));
  StopAt(station.clock, at);
  const TRun run =
      RunLine(Request({QStringLiteral("ttyA"), QStringLiteral("ttyB")}), station, m_dir);

  // A run that programmed nothing says no module was handled.
  QCOMPARE(run.exitCode, written ? 0 : 3);
  for (const QString& port : {QStringLiteral("ttyA"), QStringLiteral("ttyB")}) {
    QCOMPARE(station.Line(port).FramesTo(port, WriteOpcode), written ? 1 : 0);
    QCOMPARE(run.RecordsOf(port).size(), written ? 1 : 0);
  }
  QCOMPARE(a->writes + b->writes, written ? 2 : 0);
  QVERIFY2(run.err.contains("SIGTERM: finishing the exchanges under way"), run.err.constData());
  QCOMPARE(run.err.count("the run is ending; not written"), written ? 0 : 2);
  QVERIFY2(run.err.contains(written ? "2 programmed, 0 failed" : "0 programmed, 0 failed"),
           run.err.constData());
}

void TestProduction::planGivesEachUnitItsModulesInOrder_data() {
  QTest::addColumn<bool>("firstEchoWrong");  // ttyB's first module stores another power
  QTest::newRow("every module passes") << false;
  QTest::newRow("a module fails") << true;
}

void TestProduction::planGivesEachUnitItsModulesInOrder() {
  // Both ports flap together: a module on each from 0, 2000, 4000 ms... Each unit goes to two
  // modules, whichever port they are on, and the run ends with the last unit's second module.
  QFETCH(bool, firstEchoWrong);
  TVirtualStation station;
  const auto a = AddPort(station, QStringLiteral("ttyA"));
  const auto b = AddPort(station, QStringLiteral("ttyB"));
  Flap(station.clock, a, 1000);
  Flap(station.clock, b, 1000);
  b->mismatch = firstEchoWrong;
  station.clock.At(1500, [b] { b->mismatch = false; });
  const TRun run = RunLine(PlanRequest(m_dir), station, m_dir);

  QCOMPARE(run.exitCode, firstEchoWrong ? 4 : 0);
  QCOMPARE(PassedUnits(run), QStringList({"U1", "U1", "U2", "U2", "U3", "U3", "U4", "U4"}));
  // The failing module was written again at each answer while it stayed.
  QCOMPARE(a->writes + b->writes > 8, firstEchoWrong);
  const QList<QJsonObject> failed = [&run] {
    QList<QJsonObject> of;
    for (const QJsonObject& record : run.records)
      if (record[QStringLiteral("result")].toString() == QLatin1String("FAIL")) of << record;
    return of;
  }();
  QCOMPARE(failed.size(), firstEchoWrong ? 1 : 0);
  if (firstEchoWrong) {
    // The failing module was being written as U1; U1 then went to a module that came after.
    QCOMPARE(failed[0][QStringLiteral("port")].toString(), QStringLiteral("ttyB"));
    QCOMPARE(failed[0][QStringLiteral("unit")].toString(), QStringLiteral("U1"));
    QCOMPARE(run.records.indexOf(failed[0]), 1);
    QCOMPARE(run.records[2][QStringLiteral("unit")].toString(), QStringLiteral("U1"));
  }
  QVERIFY2(run.err.contains("plan " + m_dir.filePath("plan.csv").toUtf8() +
                            ": 4 units, 2 modules each; the plan gives frequency\n"
                            "every unit: air rate 10K/9.6K, power 5, serial rate 9600bps, "
                            "parity Disable, wake-up 1.0s\n"),
           run.err.constData());
  QVERIFY2(!run.err.contains("units left"), run.err.constData());
  // The CSV record names the unit and the adapter in its last two columns.
  const QList<QByteArray> last = run.csv.constLast().split(',');
  QCOMPARE(last.value(CsvColumn("unit")), QByteArray("U4"));
  QVERIFY(last.value(CsvColumn("adapter")).startsWith("/dev/tty"));
}

void TestProduction::stoppedPlanResumesWhereItStopped() {
  // Stopped after the second unit, then started again on the same record: units 3 and 4 only.
  {
    TVirtualStation station;
    for (const char* port : {"ttyA", "ttyB"})
      Flap(station.clock, AddPort(station, QLatin1String(port)), 1000);
    StopAt(station.clock, 3500);
    const TRun run = RunLine(PlanRequest(m_dir), station, m_dir);
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(PassedUnits(run), QStringList({"U1", "U1", "U2", "U2"}));
    QVERIFY2(run.err.contains("\nunits left: U3, U4\n"), run.err.constData());
  }
  TVirtualStation station;
  for (const char* port : {"ttyA", "ttyB"})
    Flap(station.clock, AddPort(station, QLatin1String(port)), 1000);
  const TRun run = RunLine(PlanRequest(m_dir, {"--resume"}), station, m_dir);
  QCOMPARE(run.exitCode, 0);
  QCOMPARE(PassedUnits(run), QStringList({"U1", "U1", "U2", "U2", "U3", "U3", "U4", "U4"}));
  QCOMPARE(QList<QByteArray>(run.out.split('\n')).count(), 5);  // four results and the end
  QVERIFY2(!run.out.contains("unit=U1") && !run.out.contains("unit=U2"), run.out.constData());
  QVERIFY2(run.err.contains(": 2 of 4 units done already\n"), run.err.constData());
  // One header, then a row per module of both runs.
  QCOMPARE(run.csv.size(), 9);
}

void TestProduction::idStartNamesEachPassOnly() {
  // The first appearance fails and gets no ID; the next three pass and take one each in turn.
  TVirtualStation station;
  const auto a = AddPort(station, QStringLiteral("ttyA"));
  Flap(station.clock, a, 1000);
  a->mismatch = true;
  station.clock.At(1500, [a] { a->mismatch = false; });
  TRequest request = Request({QStringLiteral("ttyA")});
  request.idStart = QStringLiteral("00000099");
  request.count = 3;
  const TRun run = RunLine(request, station, m_dir);
  QStringList units;
  for (const QJsonObject& record : run.records)
    units << record[QStringLiteral("result")].toString() + QLatin1Char(' ') +
                 record[QStringLiteral("unit")].toString();
  QCOMPARE(units, QStringList({"FAIL ", "PASS 00000099", "PASS 00000100", "PASS 00000101"}));
}

// The stop signals are blocked before main, as kvrctl's main blocks them before any thread
// starts: QtTest's watchdog thread must not take a SIGTERM meant for the run.
[[maybe_unused]] const bool g_stopSignalsBlocked = (kvr::cli::TStopSignals::Block(), true);

KVR_TEST_MAIN(TestProduction, QCoreApplication)
#include "tst_production.moc"
