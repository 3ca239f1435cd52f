// The record files of program under what can befall them: a reader that goes away, a
// file system that fills.

#include "KvrctlRig.h"
#include "support/ForeignHolder.h"

#include <QFile>
#include <QJsonDocument>

#include <sys/resource.h>
#include <csignal>
#include <cstring>

using kvr::VirtualModule;
using namespace kvr::test;

class TestKvrctlRecords : public TKvrctlTest {
  Q_OBJECT

 private slots:
  void programKeepsRecordsWhenOutputCloses();
  void programStopsOnFullDiskAndNextRunAppendsCleanly();
  void stopGivesUpRecordsWaitingForALock();
};

void TestKvrctlRecords::programKeepsRecordsWhenOutputCloses() {
  VirtualModule::Options options;
  options.faults.flapSeconds = 1;
  StartModule(options);
  const QString csv = m_dir.filePath(QStringLiteral("piped.csv"));
  QFile::remove(csv);

  // The reader takes one byte and goes; the run must go on keeping its record.
  QProcess shell;
  shell.start(
      QStringLiteral("/bin/sh"),
      {QStringLiteral("-c"), QStringLiteral("'%1' program %2 --count 3 --log '%3' | head -c1")
                                 .arg(KvrctlPath(), PortName, csv)});
  QVERIFY(shell.waitForFinished(BoundMs));
  QFile file(csv);
  QVERIFY(file.open(QIODevice::ReadOnly));
  const QByteArray record = file.readAll();
  QCOMPARE(record.count(",PASS,"), 3);
}

// The record files' file system fills during a run (a file-size limit stands in for it): the
// run stops with status 1 and the system's reason, and the next run's records follow whole
// lines, so every line of both files is a record.
void TestKvrctlRecords::programStopsOnFullDiskAndNextRunAppendsCleanly() {
  const auto a = StartNamed(QStringLiteral("vmA"));
  const auto b = StartNamed(QStringLiteral("vmB"));
  QVERIFY(a && b);
  const QString csv = m_dir.filePath(QStringLiteral("full.csv"));
  const QString jsonl = m_dir.filePath(QStringLiteral("full.jsonl"));
  QFile::remove(csv);
  QFile::remove(jsonl);
  const QStringList arguments{QStringLiteral("program"),
                              QStringLiteral("vmA"),
                              QStringLiteral("vmB"),
                              QStringLiteral("--count"),
                              QStringLiteral("2"),
                              QStringLiteral("--log"),
                              csv,
                              QStringLiteral("--log-json"),
                              jsonl};

  // One JSON record is about 450 bytes: the second of the run does not fit. The limit is the
  // station's (ulimit -f, LimitFSIZE), which would end kvrctl by SIGXFSZ with half a record:
  // kvrctl takes it as the full disk it is.
  QProcess full;
  full.setChildProcessModifier([] {
    ::signal(SIGXFSZ, SIG_DFL);
    const rlimit fileSize{700, 700};
    ::setrlimit(RLIMIT_FSIZE, &fileSize);
  });
  full.start(KvrctlPath(), arguments);
  QVERIFY(full.waitForFinished(BoundMs));
  const QByteArray err = full.readAllStandardError();
  QCOMPARE(full.exitStatus(), QProcess::NormalExit);
  QCOMPARE(full.exitCode(), 1);
  QVERIFY2(err.contains(": " + QByteArray(std::strerror(EFBIG))), err.constData());
  QVERIFY2(err.contains("; stopping\n"), err.constData());

  const TRun next = Kvrctl(arguments);
  // A write whose echo came late on a loaded machine is a FAIL, and a record all the same.
  QVERIFY2(next.exitCode == (next.out.contains(" FAIL ") ? 4 : 0), next.err.constData());
  const QList<QByteArray> rows = ReadAll(csv).split('\n');
  QCOMPARE(rows.constLast(), QByteArray());
  QVERIFY(rows.size() >= 4);  // the header, a record of each run, the end of the last line
  for (qsizetype i = 1; i + 1 < rows.size(); ++i)
    QVERIFY2(rows[i].count(',') == rows[0].count(',') && !rows[i].startsWith("time,"),
             rows[i].constData());
  const QByteArray objects = ReadAll(jsonl);
  QVERIFY(objects.endsWith('\n'));
  for (const QByteArray& line : objects.trimmed().split('\n')) {
    QJsonParseError error{};
    QJsonDocument::fromJson(line, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
  }
}

// Another program keeps the record file locked: the run says who holds it while its record
// waits, and a stop ends the run at once, the lock still held, naming the record it could not
// write. The module was written all the same; the file holds nothing of it.
void TestKvrctlRecords::stopGivesUpRecordsWaitingForALock() {
  StartModule();
  const QString csv = m_dir.filePath(QStringLiteral("held.csv"));
  QVERIFY(QFile(csv).open(QIODevice::WriteOnly | QIODevice::Truncate));
  const TForeignHolder holder("recholder", csv);
  QVERIFY(holder.held());
  const QByteArray holderText = "recholder (pid " + QByteArray::number(holder.pid()) + ')';

  QProcess process;
  process.start(KvrctlPath(), {QStringLiteral("program"), PortName, QStringLiteral("--log"), csv});
  QByteArray err;
  QVERIFY2(WaitForOutput(process, QProcess::StandardError, "; the records wait for it", err),
           err.constData());
  QVERIFY2(err.contains(QFile::encodeName(csv) + " is locked by " + holderText +
                        "; the records wait for it (a stop gives them up)\n"),
           err.constData());
  process.terminate();
  QVERIFY(process.waitForFinished(BoundMs));
  QCOMPARE(process.exitStatus(), QProcess::NormalExit);
  QCOMPARE(process.exitCode(), 1);
  err += process.readAllStandardError();
  const QByteArray out = process.readAllStandardOutput();
  QVERIFY2(out.endsWith(" PASS\n") && out.count('\n') == 1, out.constData());
  QVERIFY2(err.contains("kvrctl: " + QFile::encodeName(csv) + " is locked by " + holderText +
                        "; the record was given up; stopping\n"),
           err.constData());
  QVERIFY2(err.endsWith("kvrctl: 1 record is not in the record files:\n  " + out), err.constData());
  QCOMPARE(ReadAll(csv), QByteArray());
}

KVR_TEST_MAIN(TestKvrctlRecords, QCoreApplication)
#include "tst_kvrctl_records.moc"
