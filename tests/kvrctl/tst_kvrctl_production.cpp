// program on virtual modules that come, go and fail on real pseudo-terminals, as a
// production line runs it.

#include "KvrctlRig.h"

#include <QFile>
#include <QJsonArray>

using kvr::TParamList;
using kvr::VirtualModule;
using namespace kvr::test;

class TestKvrctlProduction : public TKvrctlTest {
  Q_OBJECT

 private slots:
  void programFlappingModuleTwice();
  void programCarriesOnWithNewModuleUnderSameName();
  void programRetriesFailedWrite();
  void programTwoPortsAtOnce();
  void planOfPairsStopsAndResumes();
};

void TestKvrctlProduction::programFlappingModuleTwice() {
  VirtualModule::Options options;
  options.faults.flapSeconds = 2;  // answers 2 s, silent 2 s, answers again
  VirtualModule& module = StartModule(options);
  // An existing record is appended to, header and all left as they were.
  const QByteArray earlier =
      "time,port,family,version,frequency_mhz,air_rate,power,serial_rate,parity,wake,result,"
      "detail\nearlier line\n";
  const QString log = WriteFile(QStringLiteral("record.csv"), earlier);

  const TRun run =
      Kvrctl({QStringLiteral("program"), PortName, QStringLiteral("--count"), QStringLiteral("2"),
              QStringLiteral("--log"), log, QStringLiteral("--json"), QStringLiteral("--wake"),
              QStringLiteral("index:2")});
  QVERIFY(run.finished);
  QCOMPARE(run.exitCode, 0);
  // What was written stays; how many writes each appearance takes on a real line depends on how
  // late its answers come, and the once-per-appearance rule is counted on the virtual clock.
  QCOMPARE(module.params(), Params(434000, 3, 7, 3, 0, 2));

  const QList<QByteArray> lines = run.outLines();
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
  QVERIFY(record.startsWith(earlier));
  const QList<QByteArray> added = record.mid(earlier.size()).trimmed().split('\n');
  QCOMPARE(added.size(), 2);
  for (const QByteArray& line : added)
    QVERIFY2(line.contains(",vm0,HB71xx,1.5,434,3,7,3,0,2,PASS,,"), line.constData());
}

void TestKvrctlProduction::programCarriesOnWithNewModuleUnderSameName() {
  StartModule();
  QProcess process;
  process.start(KvrctlPath(), {QStringLiteral("program"), PortName, QStringLiteral("--count"),
                               QStringLiteral("2")});
  QByteArray out;
  QByteArray err;
  QVERIFY(WaitForOutput(process, QProcess::StandardOutput, " PASS\n", out));
  // The next module is a new terminal under the same name, as a replugged adapter is a new
  // device under the same path. It must be written at once, not taken for the first one.
  m_module.reset();
  VirtualModule& second = StartModule();
  QVERIFY(process.waitForFinished(BoundMs));
  QCOMPARE(process.exitCode(), 0);
  out += process.readAllStandardOutput();
  err += process.readAllStandardError();
  QCOMPARE(out.count(" PASS\n"), 2);
  QVERIFY2(err.contains("\n2 programmed, 0 failed, 0 refused in "), err.constData());
  QCOMPARE(second.counters().writesReceived, std::uint64_t(1));
}

void TestKvrctlProduction::programRetriesFailedWrite() {
  VirtualModule::Options options;
  options.faults.mismatch = true;
  VirtualModule& module = StartModule(options);

  QProcess process;
  process.start(KvrctlPath(), {QStringLiteral("program"), PortName, QStringLiteral("--count"),
                               QStringLiteral("1")});
  QByteArray err;
  QVERIFY2(WaitForOutput(process, QProcess::StandardError,
                         "write not verified (power: wrote 7, module has 5)", err),
           err.constData());
  // The module is fixed while it stays on the line: the next answered poll writes again.
  module.setFaults({});
  QVERIFY(process.waitForFinished(BoundMs));
  QCOMPARE(process.exitCode(), 0);
  const QList<QByteArray> lines = process.readAllStandardOutput().trimmed().split('\n');
  QCOMPARE(lines.size(), 1);
  QVERIFY2(lines[0].endsWith(" PASS"), lines[0].constData());
  err += process.readAllStandardError();
  QVERIFY2(err.contains("vm0: 1 programmed, 0 failed, 0 refused"), err.constData());
  QCOMPARE(module.params()[TParamList::Power], 7);
}

void TestKvrctlProduction::programTwoPortsAtOnce() {
  VirtualModule::Options options;
  options.faults.flapSeconds = 1;
  options.name = QStringLiteral("vmA");
  VirtualModule a(options);
  options.name = QStringLiteral("vmB");
  options.family = 35;
  VirtualModule b(options);
  QVERIFY(a.Start());
  QVERIFY(b.Start());
  const QString csv = m_dir.filePath(QStringLiteral("two.csv"));
  const QString jsonl = m_dir.filePath(QStringLiteral("two.jsonl"));
  QFile::remove(csv);
  QFile::remove(jsonl);

  const TRun run = Kvrctl({QStringLiteral("program"), QStringLiteral("vmA"), QStringLiteral("vmB"),
                           QStringLiteral("--count"), QStringLiteral("4"), QStringLiteral("--log"),
                           csv, QStringLiteral("--log-json"), jsonl, QStringLiteral("--json")});
  QVERIFY(run.finished);

  QList<QByteArray> shown = run.outLines();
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
  // The index columns first, as before; the entries after them, then the unit and the adapter.
  QCOMPARE(header.split(',').size(), 31);
  QCOMPARE(header.split(',')[19], QByteArray("air_rate_entry"));
  QCOMPARE(rows.constFirst().split(',')[20], QByteArray("7 (MAX)"));
  // The one set written to every module is said once, before the first port.
  QCOMPARE(run.err.count("writing frequency 434 MHz, air rate 10K/9.6K, power 7 (MAX), serial "
                         "rate 9600bps, parity Disable, wake-up 1.0s\n"),
           1);
  QCOMPARE(rows.size(), shown.size());

  QMap<QString, int> passes;
  int failures = 0;
  for (int i = 0; i < shown.size(); ++i) {
    const QJsonObject record = JsonOf(shown[i]);
    const QString port = record[QStringLiteral("port")].toString();
    const QString result = record[QStringLiteral("result")].toString();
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
  QVERIFY(programmed >= 4);
  QCOMPARE(summary[QStringLiteral("programmed")].toInt(), programmed);
  QCOMPARE(summary[QStringLiteral("failed")].toInt(), failures);
  // A write cut short by the module leaving is a FAIL, and the exit status says whether any was.
  QCOMPARE(run.exitCode, failures > 0 ? 4 : 0);
  QCOMPARE(summary[QStringLiteral("ports")].toArray().size(), 2);
  QVERIFY(summary[QStringLiteral("modulesPerHour")].toDouble() > 0);
}

void TestKvrctlProduction::planOfPairsStopsAndResumes() {
  VirtualModule::Options options;
  options.name = QStringLiteral("vmA");
  VirtualModule a(options);
  options.name = QStringLiteral("vmB");
  VirtualModule b(options);
  QVERIFY(a.Start());
  QVERIFY(b.Start());
  const QString plan = WriteFile(QStringLiteral("pairs.csv"), "unit,freq\nP1,868.1\nP2,868.3\n");
  const QString csv = m_dir.filePath(QStringLiteral("pairs.log"));
  QFile::remove(csv);
  const QString rest =
      WriteFile(QStringLiteral("rest.ini"),
                "[PARA]\nRfRate=3\nPowAmp=5\nwaketime=5\nSeriesRate=3\nSeriesParity=0\n");
  const QStringList common{QStringLiteral("program"),
                           QStringLiteral("vmA"),
                           QStringLiteral("vmB"),
                           QStringLiteral("--plan"),
                           plan,
                           QStringLiteral("--per-row"),
                           QStringLiteral("2"),
                           QStringLiteral("--from"),
                           rest};
  const QStringList program = common + QStringList{QStringLiteral("--log"), csv};

  // Each row's frame, and no port touched.
  const TRun dry = Kvrctl(common + QStringList{QStringLiteral("--dry-run")});
  QCOMPARE(dry.exitCode, 0);
  QCOMPARE(dry.out, QByteArray("P1  a5 5a 4b 56 52 01 90 0d 3f 04 03 05 03 00 05\n"
                               "P2  a5 5a 4b 56 52 01 90 0d 3f cc 03 05 03 00 05\n"));

  // Stopped by --count after the first pair: the summary names what is left.
  const TRun first = Kvrctl(program + QStringList{QStringLiteral("--count"), QStringLiteral("2")});
  QVERIFY(first.finished);
  QCOMPARE(first.exitCode, 0);
  QVERIFY2(first.err.endsWith("\nunits left: P2\n"), first.err.constData());
  QCOMPARE(a.params().kHz, 868100u);
  QCOMPARE(b.params().kHz, 868100u);

  // Resumed: the second pair only, and the run ends by itself when the plan is used up.
  const TRun second = Kvrctl(program + QStringList{QStringLiteral("--resume")});
  QVERIFY(second.finished);
  QCOMPARE(second.exitCode, 0);
  QVERIFY2(second.err.contains("resuming from " + csv.toUtf8() + ": 1 of 2 units done already"),
           second.err.constData());
  QVERIFY2(!second.err.contains("units left"), second.err.constData());
  QCOMPARE(a.params().kHz, 868300u);
  QCOMPARE(b.params().kHz, 868300u);
  QList<QByteArray> rows = ReadAll(csv).trimmed().split('\n');
  rows.removeFirst();
  QStringList units;
  for (const QByteArray& row : rows) {
    const QList<QByteArray> cells = row.split(',');
    QCOMPARE(cells.value(10), QByteArray("PASS"));
    // A pseudo-terminal has no USB identity: its device names the adapter.
    QVERIFY2(cells.value(30).startsWith("/dev/pts/"), row.constData());
    units << QString::fromUtf8(cells.value(29));
  }
  QCOMPARE(units, QStringList({"P1", "P1", "P2", "P2"}));
}

KVR_TEST_MAIN(TestKvrctlProduction, QCoreApplication)
#include "tst_kvrctl_production.moc"
