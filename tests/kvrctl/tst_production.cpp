// kvrctl's production line on scripted lines and virtual clocks: each port's worker gets a
// clock and a line of its own, so every answer and every module coming and going lands at an
// exact moment of that port's time, while the ports still run side by side as the line's tasks.
#include "PortScheduler.h"
#include "Production.h"
#include "Records.h"
#include "StopSignals.h"
#include "protocol/Frames.h"
#include "support/FakeLine.h"
#include "support/TestMain.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

using namespace kvr;
using namespace kvr::test;
using kvr::cli::IPortRig;
using kvr::cli::TRequest;

Q_DECLARE_METATYPE(kvr::TModuleParams)

namespace {

constexpr int BoundMs = 30000;

// Holds up the first wait of its port until released: a port stuck in a call to its adapter
// that does not return, which the line runs as blocking work.
class TGate {
 public:
  void Pass() {
    std::unique_lock lock(m_mutex);
    if (m_passed) return;
    m_blocked = true;
    m_released.wait(lock, [this] { return m_open; });
    m_passed = true;
  }
  void Release() {
    const std::lock_guard lock(m_mutex);
    m_open = true;
    m_released.notify_all();
  }
  bool Blocked() {
    const std::lock_guard lock(m_mutex);
    return m_blocked;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_released;
  bool m_open = false;
  bool m_blocked = false;
  bool m_passed = false;
};

// One port's line and clock; the worker reaches it through a rig that the run owns.
struct TPortLine {
  explicit TPortLine(const QString& name) : name(name) {}
  QString name;
  TVirtualClock clock;
  TFakeLink link{clock};
  std::shared_ptr<TFakeModule> module;
  TGate* gate = nullptr;

  class TRig final : public IPortRig, public IWait {
   public:
    explicit TRig(TPortLine& line) : m_line(line) {}
    ISerialLink& Link() override { return m_line.link; }
    IWait& Wait() override { return *this; }
    qint64 NowMs() override { return m_line.clock.now(); }
    void Wait(int ms) override {
      if (m_line.gate) kvr::cli::TPortScheduler::Blocking([this] { m_line.gate->Pass(); });
      m_line.clock.Wait(ms);
    }

   private:
    TPortLine& m_line;
  };
};

// The module answers for `ms`, is silent as long, and so on, for as long as the clock runs.
void Flap(TVirtualClock& clock, std::shared_ptr<TFakeModule> module, int ms) {
  clock.After(ms, [&clock, module, ms] {
    module->silent = !module->silent;
    Flap(clock, module, ms);
  });
}

// Ends the run at `at` on this port's clock, as a kill from outside would: sent to the process,
// not to the worker's thread. The run's main thread collects it; until it has, this port's
// clock stands still, so the stop comes at `at` however fast the virtual clock runs.
void StopAt(TVirtualClock& clock, qint64 at) {
  clock.At(at, [] {
    ::kill(::getpid(), SIGTERM);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!kvr::cli::TStopSignals::Requested() && std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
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

// A production run over `lines`, with both logs in `dir`. `during` runs on the test's thread
// while the run goes on, and must let it end.
TRun RunLine(TRequest request, std::map<QString, std::unique_ptr<TPortLine>>& lines,
             const QTemporaryDir& dir, const std::function<void(std::atomic<bool>&)>& during = {}) {
  request.command = kvr::cli::TCommand::Program;
  request.logPath = dir.filePath(QStringLiteral("record.csv"));
  request.jsonLogPath = dir.filePath(QStringLiteral("record.jsonl"));
  QFile::remove(request.logPath);
  QFile::remove(request.jsonLogPath);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  kvr::cli::TConsole console(out, err);
  TRun run;
  std::atomic<bool> finished{false};
  std::thread runner([&] {
    run.exitCode = kvr::cli::RunProduction(request, console, [&](const QString& port) {
      return std::unique_ptr<IPortRig>(new TPortLine::TRig(*lines.at(port)));
    });
    finished = true;
  });
  if (during) during(finished);
  runner.join();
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

TPortLine& AddLine(std::map<QString, std::unique_ptr<TPortLine>>& lines, const QString& name,
                   bool plugged = true) {
  auto& line = lines[name];
  line = std::make_unique<TPortLine>(name);
  if (plugged) line->module = line->link.Plug(name, std::make_shared<TFakeModule>());
  return *line;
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
  std::map<QString, std::unique_ptr<TPortLine>> lines;
  TPortLine& a = AddLine(lines, QStringLiteral("ttyA"));
  Flap(a.clock, a.module, 1000);
  TPortLine& b = AddLine(lines, QStringLiteral("ttyB"), other != QLatin1String("missing"));
  TGate gate;
  if (other == QLatin1String("stalled")) b.gate = &gate;
  if (other == QLatin1String("silent")) b.module->silent = true;
  if (other == QLatin1String("vanishes"))
    b.clock.At(100, [&b] { b.link.Unplug(QStringLiteral("ttyB")); });

  TRequest request = Request({QStringLiteral("ttyA"), QStringLiteral("ttyB")});
  request.count = 3;
  bool stalledMeanwhile = false;
  const TRun run = RunLine(request, lines, m_dir, [&](std::atomic<bool>& finished) {
    if (!b.gate) return;
    // Port A programs its three modules while B has not even finished opening; the run then
    // waits for B's exchange to end, as it must.
    const QString csv = m_dir.filePath(QStringLiteral("record.csv"));
    // B's thread may be scheduled late on a loaded machine: wait for it to reach its wait too.
    (void)QTest::qWaitFor([&] { return ReadAll(csv).count(",PASS,") == 3 && gate.Blocked(); },
                          BoundMs);
    stalledMeanwhile = ReadAll(csv).count(",PASS,") == 3 && gate.Blocked() && !finished;
    gate.Release();
  });
  if (b.gate) QVERIFY(stalledMeanwhile);

  QCOMPARE(run.exitCode, exitCode);
  const QList<QJsonObject> ofA = run.RecordsOf(QStringLiteral("ttyA"));
  QCOMPARE(ofA.size(), 3);
  for (const QJsonObject& record : ofA)
    QCOMPARE(record[QStringLiteral("result")].toString(), QStringLiteral("PASS"));
  QVERIFY(run.RecordsOf(QStringLiteral("ttyB")).isEmpty());
  // Three appearances of the flapping module, each written once.
  QCOMPARE(a.module->writes, 3);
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

  std::map<QString, std::unique_ptr<TPortLine>> lines;
  TPortLine& a = AddLine(lines, QStringLiteral("ttyA"));
  a.module->family = family;
  a.module->versionByte = std::uint8_t(versionByte);
  a.module->params.kHz = kHz;
  // Two appearances, each answering several polls.
  Flap(a.clock, a.module, 1000);
  StopAt(a.clock, 3500);
  const TRun run = RunLine(parsed.request, lines, m_dir);

  QCOMPARE(run.records.size(), 2);
  const bool refused = !detail.isEmpty();
  for (const QJsonObject& record : run.records) {
    QCOMPARE(record[QStringLiteral("result")].toString(),
             refused ? QStringLiteral("REFUSED") : QStringLiteral("PASS"));
    QCOMPARE(record[QStringLiteral("detail")].toString(), detail);
  }
  QCOMPARE(a.module->writes, refused ? 0 : 2);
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
  std::map<QString, std::unique_ptr<TPortLine>> lines;
  TPortLine& a = AddLine(lines, QStringLiteral("ttyA"));
  a.module->params = TModuleParams{434000, {3, 5, 3, 0, 5}};
  TRequest request = Request({QStringLiteral("ttyA")});
  request.params = TModuleParams{868300, {3, 7, 3, 0, 5}};
  request.readFirst = readFirst;
  request.count = 1;
  const TRun run = RunLine(request, lines, m_dir);

  QCOMPARE(run.exitCode, 0);
  QCOMPARE(run.records.size(), 1);
  const QJsonObject record = run.records[0];
  QCOMPARE(record[QStringLiteral("result")].toString(), QStringLiteral("PASS"));
  QCOMPARE(record[QStringLiteral("params")][QStringLiteral("frequencyKHz")].toInt(), 868300);
  QCOMPARE(a.module->params, request.params);
  // The query frames are the polls' and, with the read, one more.
  const int queries = a.link.FramesTo(QStringLiteral("ttyA"), QueryOpcode);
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
  std::map<QString, std::unique_ptr<TPortLine>> lines;
  TPortLine& a = AddLine(lines, QStringLiteral("ttyA"));
  // Family and version, then nothing: what follows would read as zero values.
  a.module->fixedReply = QByteArray("$\x0a\x05", 3);
  StopAt(a.clock, 1000);
  const TRun run = RunLine(Request({QStringLiteral("ttyA")}), lines, m_dir);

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
  std::map<QString, std::unique_ptr<TPortLine>> lines;
  TPortLine& a = AddLine(lines, QStringLiteral("ttyA"));
  a.module->params = held;
  // Two appearances, each answering several polls: each is inspected once.
  Flap(a.clock, a.module, 1000);
  StopAt(a.clock, 3500);
  TRequest request = Request({QStringLiteral("ttyA")});
  request.verifyOnly = true;
  for (int field = 0; field < kvr::ParamFieldCount; ++field)
    request.named[std::size_t(field)] = named.isEmpty() || named[field] == QLatin1Char('1');
  const TRun run = RunLine(request, lines, m_dir);

  QCOMPARE(run.exitCode, exitCode);
  QCOMPARE(a.module->writes, 0);
  QCOMPARE(a.link.FramesTo(QStringLiteral("ttyA"), WriteOpcode), 0);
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

// The stop signals are blocked before main, as kvrctl's main blocks them before any thread
// starts: QtTest's watchdog thread must not take a SIGTERM meant for the run.
[[maybe_unused]] const bool g_stopSignalsBlocked = (kvr::cli::TStopSignals::Block(), true);

KVR_TEST_MAIN(TestProduction, QCoreApplication)
#include "tst_production.moc"
