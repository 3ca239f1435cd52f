// The record files of program under what can befall them: a reader that goes away, a
// file system that fills.

#include "KvrctlRig.h"
#include "records/RecordFormats.h"
#include "support/ForeignHolder.h"

#include <QFile>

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
// CSV header fits, the record does not. The run stops with status 1 and the system's reason,
// names the record it could not keep, and leaves both files as they were before the record;
// the next run appends to that clean end.
void TestKvrctlRecords::programStopsOnFullDiskAndNextRunAppendsCleanly() {
  StartModule();
  const QString csv = m_dir.filePath(QStringLiteral("full.csv"));
  const QString jsonl = m_dir.filePath(QStringLiteral("full.jsonl"));
  QFile::remove(csv);
  QFile::remove(jsonl);
  const QStringList arguments{
      QStringLiteral("program"), PortName, QStringLiteral("--count"),    QStringLiteral("1"),
      QStringLiteral("--log"),   csv,      QStringLiteral("--log-json"), jsonl};
  const QByteArray header = kvr::TResultLog::CsvLine(kvr::TResultLog::Header());

  // The limit is the station's (ulimit -f, LimitFSIZE), which would end kvrctl by SIGXFSZ with
  // half a record: kvrctl takes it as the full disk it is.
  QProcess full;
  full.setChildProcessModifier([limit = rlim_t(header.size() + 10)] {
    ::signal(SIGXFSZ, SIG_DFL);
    const rlimit fileSize{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &fileSize);
  });
  full.start(KvrctlPath(), arguments);
  QVERIFY(full.waitForFinished(BoundMs));
  const QByteArray err = full.readAllStandardError();
  const QByteArray out = full.readAllStandardOutput();
  QCOMPARE(full.exitStatus(), QProcess::NormalExit);
  QCOMPARE(full.exitCode(), 1);
  // The module was written; its record is what could not be kept.
  QVERIFY2(out.endsWith(" PASS\n") && out.count('\n') == 1, out.constData());
  QVERIFY2(err.contains("kvrctl: cannot write " + QFile::encodeName(csv) + ": " +
                        QByteArray(std::strerror(EFBIG)) + "; stopping\n"),
           err.constData());
  QVERIFY2(err.endsWith("kvrctl: 1 record is not in the record files:\n  " + out), err.constData());
  QCOMPARE(ReadAll(csv), header);
  QCOMPARE(ReadAll(jsonl), QByteArray());

  const TRun next = Kvrctl(arguments);
  QVERIFY2(next.exitCode == 0, next.err.constData());
  const QList<QByteArray> rows = ReadAll(csv).split('\n');
  QCOMPARE(rows.size(), 3);  // the header, the record, the end of the last line
  QCOMPARE(rows[0] + '\n', header);
  QCOMPARE(rows[1].count(','), rows[0].count(','));
  QVERIFY2(rows[1].contains(",PASS,"), rows[1].constData());
  const QByteArray objects = ReadAll(jsonl);
  QCOMPARE(objects.count('\n'), 1);
  QVERIFY(objects.endsWith('\n'));
  QCOMPARE(JsonOf(objects.trimmed())[QStringLiteral("result")].toString(), QStringLiteral("PASS"));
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
