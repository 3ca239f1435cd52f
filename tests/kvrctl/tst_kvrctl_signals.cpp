// The stop signals: program ends after the exchanges under way with every record, and
// detect, read and write finish the exchange under way and exit with 128 plus the signal.

#include "KvrctlRig.h"
#include "StopSignals.h"

#include <QFile>

#include <atomic>
#include <csignal>
#include <functional>

#include <unistd.h>

using kvr::TParamList;
using kvr::VirtualModule;
using namespace kvr::test;

namespace {

// Sends `signal` to the process `pid` names as soon as the module hears a frame that starts with
// `frame` ("rx write", "rx query"): the signal comes while kvrctl's exchange is under way.
class TSignalOnFrame {
 public:
  TSignalOnFrame(int signal, QString frame) : m_signal(signal), m_frame(std::move(frame)) {}
  std::function<void(const QString&)> Log() {
    return [this](const QString& line) {
      if (line.contains(m_frame) && m_pid > 0 && !m_sent.exchange(true))
        ::kill(pid_t(m_pid.load()), m_signal);
    };
  }
  void Arm(qint64 pid) { m_pid = pid; }
  bool Sent() const { return m_sent; }

 private:
  const int m_signal;
  const QString m_frame;
  std::atomic<qint64> m_pid{0};
  std::atomic<bool> m_sent{false};
};

}  // namespace

class TestKvrctlSignals : public TKvrctlTest {
  Q_OBJECT

 private slots:
  void programStopsOnSigtermWithFailure();
  void programEndsOnSignalWithEveryRecord_data();
  void programEndsOnSignalWithEveryRecord();
  void writeFinishesExchangeOnSignal_data();
  void writeFinishesExchangeOnSignal();
  void writeStopsUpToItsFrame_data();
  void writeStopsUpToItsFrame();
};

void TestKvrctlSignals::programStopsOnSigtermWithFailure() {
  VirtualModule::Options options;
  options.faults.mismatch = true;
  StartModule(options);
  const QString log = m_dir.filePath(QStringLiteral("failures.csv"));
  QFile::remove(log);

  QProcess process;
  process.start(KvrctlPath(), {QStringLiteral("program"), PortName, QStringLiteral("--log"), log});
  QByteArray err;
  QVERIFY2(WaitForOutput(process, QProcess::StandardError, "write not verified", err),
           err.constData());
  process.terminate();
  QVERIFY(process.waitForFinished(BoundMs));
  QCOMPARE(process.exitStatus(), QProcess::NormalExit);
  QCOMPARE(process.exitCode(), 4);

  const QList<QByteArray> lines = process.readAllStandardOutput().trimmed().split('\n');
  QCOMPARE(lines.size(), 1);
  const QList<QByteArray> words = lines[0].split(' ');
  QVERIFY(IsoTime.match(QString::fromLatin1(words[0])).hasMatch());
  QCOMPARE(
      lines[0].mid(words[0].size() + 1),
      QByteArray("vm0 HB71xx 1.5 frequency_mhz=434 air_rate=10K/9.6K power=\"7 (MAX)\" "
                 "serial_rate=9600bps parity=Disable wake=1.0s FAIL power: wrote 7, module has 5"));
  err += process.readAllStandardError();
  QVERIFY2(err.contains("vm0: 0 programmed, 1 failed, 0 refused"), err.constData());

  QFile file(log);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QList<QByteArray> record = file.readAll().trimmed().split('\n');
  QCOMPARE(record.size(), 2);
  QCOMPARE(record[0], QByteArray("time,port,family,version,frequency_mhz,air_rate,power,"
                                 "serial_rate,parity,wake,result,detail,old_frequency_mhz,"
                                 "old_air_rate,old_power,old_serial_rate,old_parity,old_wake,"
                                 "changed,air_rate_entry,power_entry,serial_rate_entry,"
                                 "parity_entry,wake_entry,old_air_rate_entry,old_power_entry,"
                                 "old_serial_rate_entry,old_parity_entry,old_wake_entry,"
                                 "unit,adapter"));
  // The module's values from before the first attempt, and no change claimed for a failure.
  QVERIFY2(record[1].contains(",FAIL,\"power: wrote 7, module has 5\",434,3,7,3,0,5,,"),
           record[1].constData());
  QVERIFY2(record[1].contains(",10K/9.6K,7 (MAX),9600bps,Disable,1.0s,10K/9.6K,7 (MAX),9600bps,"
                              "Disable,1.0s,"),
           record[1].constData());
}

void TestKvrctlSignals::programEndsOnSignalWithEveryRecord_data() {
  QTest::addColumn<int>("signal");
  QTest::addColumn<QByteArray>("name");
  QTest::newRow("Ctrl-C") << SIGINT << QByteArray("SIGINT");
  QTest::newRow("kill") << SIGTERM << QByteArray("SIGTERM");
  QTest::newRow("terminal closed") << SIGHUP << QByteArray("SIGHUP");
  QTest::newRow("Ctrl-backslash") << SIGQUIT << QByteArray("SIGQUIT");
}

// The signal comes while the first port's module is being written: that write is finished and
// recorded, the other port's module too if it was written, and the summary counts them all.
void TestKvrctlSignals::programEndsOnSignalWithEveryRecord() {
  QFETCH(int, signal);
  QFETCH(QByteArray, name);
  TSignalOnFrame stop(signal, QStringLiteral("rx write"));
  VirtualModule::Options options;
  options.log = stop.Log();
  const auto a = StartNamed(QStringLiteral("vmA"), options);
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
  QVERIFY(process.waitForStarted(BoundMs));
  stop.Arm(process.processId());
  QVERIFY(process.waitForFinished(BoundMs));
  QVERIFY(stop.Sent());
  const QByteArray err = process.readAllStandardError();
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
  QVERIFY2(process.exitCode() == (failed > 0 ? 4 : 0), err.constData());
  QFile csvFile(csv);
  QVERIFY(csvFile.open(QIODevice::ReadOnly));
  const QList<QByteArray> rows = csvFile.readAll().split('\n');
  QCOMPARE(rows.size(), written + 2);  // the header, a row per module, nothing after the last
  QVERIFY(rows.constLast().isEmpty());
  for (int i = 1; i <= written; ++i)
    QCOMPARE(rows[i].count(','), rows[0].count(','));
  QFile jsonFile(jsonl);
  QVERIFY(jsonFile.open(QIODevice::ReadOnly));
  const QList<QByteArray> objects = jsonFile.readAll().trimmed().split('\n');
  QCOMPARE(objects.size(), written);
  for (const QByteArray& line : objects)
    QVERIFY(!JsonOf(line)[QStringLiteral("result")].toString().isEmpty());
  QVERIFY2(err.contains(name + ": finishing the exchanges under way"), err.constData());
  QVERIFY2(err.contains(QStringLiteral("%1 programmed, %2 failed, 0 refused in ")
                            .arg(written - failed)
                            .arg(failed)
                            .toUtf8()),
           err.constData());
}

void TestKvrctlSignals::writeFinishesExchangeOnSignal_data() {
  QTest::addColumn<int>("signal");
  QTest::addColumn<QString>("frame");
  QTest::addColumn<bool>("written");
  QTest::addColumn<QByteArray>("said");
  QTest::newRow("during the write, Ctrl-C")
      << SIGINT << QStringLiteral("rx write") << true
      << QByteArray("SIGINT came during the exchange; it was finished and its result stands");
  QTest::newRow("during the write, terminal closed")
      << SIGHUP << QStringLiteral("rx write") << true
      << QByteArray("SIGHUP came during the exchange; it was finished and its result stands");
  QTest::newRow("during the read before writing")
      << SIGTERM << QStringLiteral("rx query") << false
      << QByteArray("SIGTERM came during the read before writing; vm0 was not written");
}

// A write under way is finished and shown; a stop during the read before it leaves the module
// unwritten. Either way the command says so and its status is the shell's 128 + signal.
void TestKvrctlSignals::writeFinishesExchangeOnSignal() {
  QFETCH(int, signal);
  QFETCH(QString, frame);
  QFETCH(bool, written);
  QFETCH(QByteArray, said);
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
                             QStringLiteral("index:3"),
                             QStringLiteral("--wake"),
                             QStringLiteral("index:5"),
                             QStringLiteral("--serial-rate"),
                             QStringLiteral("index:3"),
                             QStringLiteral("--parity"),
                             QStringLiteral("index:0")};
  process.start(KvrctlPath(), arguments);
  QVERIFY(process.waitForStarted(BoundMs));
  stop.Arm(process.processId());
  QVERIFY(process.waitForFinished(BoundMs));
  QVERIFY(stop.Sent());
  const QByteArray out = process.readAllStandardOutput();
  const QByteArray err = process.readAllStandardError();
  QCOMPARE(process.exitStatus(), QProcess::NormalExit);
  QCOMPARE(process.exitCode(), 128 + signal);
  QVERIFY2(err.contains("kvrctl: " + said), err.constData());
  QCOMPARE(module.params()[TParamList::Power], written ? 2 : 7);
  if (!written) QVERIFY2(!out.contains("write verified"), out.constData());
}

void TestKvrctlSignals::writeStopsUpToItsFrame_data() {
  QTest::addColumn<int>("at");  // ms: the port is open by 70 and read by 330
  QTest::addColumn<QString>("said");
  QTest::addColumn<int>("writes");
  QTest::newRow("during the read") << 250 << "SIGTERM came during the read before writing" << 0;
  // The write waits 200 ms before its frame: the frame is the point of no return.
  QTest::newRow("in the write's settle")
      << 400 << "SIGTERM came before the write frame; vm0 was not written" << 0;
  QTest::newRow("after the frame") << 600 << "SIGTERM came during the exchange" << 1;
}

// kvrctl in this process on the virtual clock: the signal comes at an exact step of the write.
void TestKvrctlSignals::writeStopsUpToItsFrame() {
  QFETCH(int, at);
  QFETCH(QString, said);
  QFETCH(int, writes);
  const auto module = PlugModule();
  m_line->station.clock.At(at, [] { ::kill(::getpid(), SIGTERM); });
  const TRun run = KvrctlOnLine(
      {QStringLiteral("write"), PortName, QStringLiteral("--freq"), QStringLiteral("868.3")});
  QCOMPARE(run.exitCode, 128 + SIGTERM);
  QVERIFY2(run.err.contains(said.toUtf8()), run.err.constData());
  QCOMPARE(module->writes, writes);
  QCOMPARE(m_line->link.FramesTo(PortName, kvr::WriteOpcode), writes);
}

// The stop signals stay blocked, as kvrctl's main blocks them, so that a signal this test sends
// to itself waits for the run to take it.
[[maybe_unused]] const bool g_stopSignalsBlocked = (kvr::cli::TStopSignals::Block(), true);

KVR_TEST_MAIN(TestKvrctlSignals, QCoreApplication)
#include "tst_kvrctl_signals.moc"
