// The production records: files that hold only whole records whatever happens to the disk, and
// record files that are refused at once when they cannot hold records.
#include "protocol/EscapedText.h"
#include "records/ProductionRecords.h"
#include "records/RecordFile.h"
#include "records/RecordFormats.h"
#include "records/RecordStream.h"
#include "records/UnitIds.h"
#include "support/ForeignHolder.h"
#include "support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kvr;

namespace {

// What a run shows, kept for the test to look at; the run's threads may show something while
// the test looks.
class TKeptOutput final : public IRecordOutput {
 public:
  void Result(const QByteArray& bytes) override {
    const std::lock_guard lock(m_mutex);
    results += bytes;
  }
  void Progress(const QString& line) override {
    const std::lock_guard lock(m_mutex);
    progress << line;
  }
  void Error(const QString& line) override {
    const std::lock_guard lock(m_mutex);
    errors << line;
  }
  // The progress line that contains `text`, or empty.
  QString ProgressWith(const QString& text) const {
    const std::lock_guard lock(m_mutex);
    for (const QString& line : progress)
      if (line.contains(text)) return line;
    return {};
  }

  QByteArray results;
  QStringList progress;
  QStringList errors;

 private:
  mutable std::mutex m_mutex;
};

TModuleRecord Record(int n) {
  TModuleRecord record;
  record.time = QDateTime::currentDateTime();
  record.port = QStringLiteral("vm%1").arg(n);
  record.family = QStringLiteral("HB71xx");
  record.version = QStringLiteral("1.5");
  record.result = TModuleRecord::Result::Pass;
  record.written = TModuleParams{433920, {3, 7, 3, 0, 5}};
  record.elapsedMs = 400;
  return record;
}

// Records `count` modules through one writer, as a run would; the error it stopped with, if any.
QString RecordRun(const TRecordOptions& options, int count) {
  TKeptOutput output;
  TProductionRecords records(options, output);
  QString why;
  if (!records.Prepare(why)) return why;
  for (int n = 0; n < count; ++n)
    if (!records.Record(Record(n))) return output.errors.join(QLatin1Char('\n'));
  return {};
}

QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool WriteFile(const QString& path, const QByteArray& content) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// Another program's hold on a record file: its lock, on a descriptor of its own.
class TLockHolder {
 public:
  explicit TLockHolder(const QString& path)
      : m_fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_APPEND | O_CLOEXEC)) {
    if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) Release();
  }
  ~TLockHolder() { Release(); }
  bool Held() const { return m_fd >= 0; }
  // Writes while holding the lock, as a writer half-way through its record.
  bool Append(const QByteArray& bytes) const {
    return ::write(m_fd, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size());
  }
  void Release() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
  }

 private:
  int m_fd;
};

// Whether some process waits in the kernel for a lock on the file with this inode (/proc/locks
// marks waiters with "->").
bool SomeoneWaitsToLock(const QString& path) {
  struct stat status {};
  if (::stat(QFile::encodeName(path).constData(), &status) != 0) return false;
  const QByteArray inode = ':' + QByteArray::number(qulonglong(status.st_ino)) + ' ';
  for (const QByteArray& line : ReadFile(QStringLiteral("/proc/locks")).split('\n'))
    if (line.contains("->") && line.contains(inode)) return true;
  return false;
}

// How this test process is named where a lock's holder is shown.
QString ThisProcess() {
  QByteArray name = ReadFile(QStringLiteral("/proc/self/comm"));
  name.chop(1);
  return QStringLiteral("%1 (pid %2)").arg(QString::fromUtf8(name)).arg(::getpid());
}

}  // namespace

class TestRecords : public QObject {
  Q_OBJECT

 private slots:
  void fullDiskLeavesOnlyWholeRecords_data();
  void fullDiskLeavesOnlyWholeRecords();
  void unusableRecordFileIsRefused_data();
  void unusableRecordFileIsRefused();
  void recordWaitingForTheDiskHoldsUpNoOtherPort();
  void recordNamesUnitAndAdapter_data();
  void recordNamesUnitAndAdapter();
  void unitIdSteps_data();
  void unitIdSteps();
  void unitIdsAreHandedOutOnce();
  void streamKeepsEveryRecordWholeAndInOrder_data();
  void streamKeepsEveryRecordWholeAndInOrder();
  void lastLineIsLookedAtUnderTheLock();
  void recordsWaitingForALockAreGivenUpAtAStop();
  void recordFileThatTakesNoWritesIsRefused_data();
  void recordFileThatTakesNoWritesIsRefused();
  void jsonRecordMissingWhereCsvHasItIsSaid();
  void hostilePortNameReachesNoTerminal_data();
  void hostilePortNameReachesNoTerminal();
};

void TestRecords::fullDiskLeavesOnlyWholeRecords_data() {
  QTest::addColumn<bool>("json");  // a JSON record beside the CSV
  // Room for the CSV header and this many whole CSV records, then half a record; -1: not even
  // for the header.
  QTest::addColumn<int>("csvRoom");
  QTest::newRow("not even the header fits") << false << -1;
  QTest::newRow("not even the header fits, with a JSON record") << true << -1;
  QTest::newRow("the CSV record full part way through a record") << false << 2;
  // A JSON record is longer than a CSV row: it fills first, and the CSV holds one record more.
  QTest::newRow("the JSON record full part way through a record") << true << 2;
}

// The disk fills during a run (a file-size limit stands in for it): the run stops naming the
// real reason, each file holds exactly the whole records that fitted, and a second run on a disk
// with room again appends to clean ends, so every line of both files is one whole record.
void TestRecords::fullDiskLeavesOnlyWholeRecords() {
  QFETCH(bool, json);
  QFETCH(int, csvRoom);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const TRecordOptions options{dir.filePath(QStringLiteral("record.csv")),
                               json ? dir.filePath(QStringLiteral("record.jsonl")) : QString()};
  // Every record of a run has lines of one length: the ports' names and the times have one width.
  const QByteArray header = TResultLog::CsvLine(TResultLog::Header());
  const qsizetype row = TResultLog::CsvLine(TResultLog::Fields(Record(0))).size();
  const qsizetype object = JsonLine(RecordJson(Record(0))).size();
  QVERIFY(object > row);
  const qsizetype limit =
      csvRoom < 0 ? header.size() / 2 : header.size() + (2 * csvRoom + 1) * row / 2;
  const QString tooLarge = QString::fromLocal8Bit(std::strerror(EFBIG));
  // What each file holds once the run stopped, and what it said.
  int csvHeld = 0, jsonHeld = 0;
  QString said;
  if (csvRoom < 0) {
    said = QStringLiteral("--log: cannot write %1: %2").arg(options.csvPath, tooLarge);
  } else if (!json || limit / object >= csvRoom) {
    csvHeld = jsonHeld = csvRoom;
    said = QStringLiteral("cannot write %1: %2; stopping").arg(options.csvPath, tooLarge);
  } else {
    jsonHeld = int(limit / object);
    csvHeld = jsonHeld + 1;
    said = QStringLiteral(
               "cannot write %2: %3; the two record files now differ: %1 holds the "
               "last record, which %2 lacks; stopping")
               .arg(options.csvPath, options.jsonPath, tooLarge);
  }
  if (!json) jsonHeld = 0;

  QCOMPARE(kvr::test::RunUnderFileSizeLimit(limit, [&] { return RecordRun(options, 10); }), said);
  // A file the run could not even start is removed again.
  QCOMPARE(QFileInfo::exists(options.csvPath), csvRoom >= 0);
  if (json) QCOMPARE(QFileInfo::exists(options.jsonPath), csvRoom >= 0);
  if (csvRoom >= 0) {
    QCOMPARE(ReadFile(options.csvPath).size(), header.size() + csvHeld * row);
    if (json) QCOMPARE(ReadFile(options.jsonPath).size(), jsonHeld * object);
  }

  QCOMPARE(RecordRun(options, 2), QString());
  const QList<QByteArray> rows = ReadFile(options.csvPath).split('\n');
  QCOMPARE(rows.size(), 1 + csvHeld + 2 + 1);  // the header, the records, the last line break
  QCOMPARE(rows.first() + '\n', header);
  QCOMPARE(rows.constLast(), QByteArray());
  for (qsizetype i = 1; i + 1 < rows.size(); ++i) {
    QCOMPARE(rows[i].size() + 1, row);
    QVERIFY2(rows[i].contains(",PASS,"), rows[i].constData());
  }
  if (!json) return;
  const QList<QByteArray> objects = ReadFile(options.jsonPath).trimmed().split('\n');
  QCOMPARE(objects.size(), jsonHeld + 2);
  for (const QByteArray& line : objects) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, line.constData());
    QCOMPARE(document.object()[QStringLiteral("result")].toString(), QStringLiteral("PASS"));
  }
}

void TestRecords::unusableRecordFileIsRefused_data() {
  QTest::addColumn<QString>("made");  // what is at the --log path
  QTest::addColumn<QString>("refusal");
  QTest::newRow("FIFO without a reader") << "fifo"
                                         << "--log: %1 is a FIFO, not a regular file";
  QTest::newRow("device") << "device"
                          << "--log: %1 is a device, not a regular file";
  QTest::newRow("terminal") << "terminal"
                            << "--log: %1 is a terminal, not a regular file";
  QTest::newRow("folder") << "folder"
                          << "--log: %1 is a folder, not a regular file";
  QTest::newRow("last record cut short")
      << "cut"
      << "--log: %1 does not end in a line break: its last record is incomplete; mend "
         "or move the file";
  QTest::newRow("same file as --log-json") << "same"
                                           << "--log and --log-json name the same file (%1 and %2)";
  QTest::newRow("the other record file through a link")
      << "link"
      << "--log and --log-json name the same file (%1 and %2)";
  QTest::newRow("the other record file by a hard link")
      << "hard link"
      << "--log and --log-json name the same file (%1 and %2)";
  QTest::newRow("both through links to a file not there yet")
      << "dangling links"
      << "--log and --log-json name the same file (%1 and %2)";
}

// Each is refused when the run prepares, before any port: none is written to, and none is
// waited on (a FIFO opened for writing would wait for a reader).
void TestRecords::unusableRecordFileIsRefused() {
  QFETCH(QString, made);
  QFETCH(QString, refusal);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  QString csv = dir.filePath(QStringLiteral("record.csv"));
  QString json = dir.filePath(QStringLiteral("record.jsonl"));
  const QByteArray path = QFile::encodeName(csv);
  const QString target = dir.filePath(QStringLiteral("target.csv"));
  int terminal = -1;
  if (made == QLatin1String("fifo")) {
    QVERIFY(::mkfifo(path.constData(), 0600) == 0);
  } else if (made == QLatin1String("device")) {
    QVERIFY(QFile::link(QStringLiteral("/dev/null"), csv));
  } else if (made == QLatin1String("terminal")) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
      QSKIP("no pseudo-terminal can be had here");
    QVERIFY(QFile::link(QString::fromLocal8Bit(::ptsname(terminal)), csv));
  } else if (made == QLatin1String("folder")) {
    QVERIFY(QDir().mkdir(csv));
  } else if (made == QLatin1String("cut")) {
    QVERIFY(WriteFile(csv, TResultLog::CsvLine(TResultLog::Header()) + "2026-01-01T00:00:00,vm"));
  } else if (made == QLatin1String("same")) {
    csv = json;
  } else if (made == QLatin1String("link")) {
    QVERIFY(QFile::link(json, csv));
  } else if (made == QLatin1String("dangling links")) {
    QVERIFY(QFile::link(target, csv));
    json = dir.filePath(QStringLiteral("other.jsonl"));
    QVERIFY(QFile::link(target, json));
  } else {
    QVERIFY(WriteFile(json, {}));
    QVERIFY(::link(QFile::encodeName(json).constData(), path.constData()) == 0);
  }
  const QByteArray before = made == QLatin1String("cut") ? ReadFile(csv) : QByteArray();

  QString why;
  TKeptOutput output;
  TProductionRecords records({csv, json}, output);
  QVERIFY(!records.Prepare(why));
  if (terminal >= 0) ::close(terminal);
  QCOMPARE(why,
           QString(refusal).replace(QLatin1String("%1"), csv).replace(QLatin1String("%2"), json));
  if (made == QLatin1String("cut")) QCOMPARE(ReadFile(csv), before);
  // Nothing is written; a record file the refused run made under its own name is gone again.
  if (made == QLatin1String("same") || made == QLatin1String("link"))
    QVERIFY(!QFileInfo::exists(json));
  else if (made == QLatin1String("hard link"))
    QCOMPARE(ReadFile(json), QByteArray());
  // The file made where the links point is gone; the links are the user's and stay.
  if (made == QLatin1String("dangling links")) {
    QVERIFY(!QFileInfo::exists(target));
    QVERIFY(QFileInfo(csv).isSymLink() && QFileInfo(json).isSymLink());
  }
}

void TestRecords::recordWaitingForTheDiskHoldsUpNoOtherPort() {
  QTemporaryDir dir;
  const QString csv = dir.filePath(QStringLiteral("record.csv"));
  const QString json = dir.filePath(QStringLiteral("record.jsonl"));
  TKeptOutput output;
  TRecordOptions options{csv, json};
  options.lockPatienceMs = 0;  // the wait is told at once
  TProductionRecords records(options, output);
  QString why;
  QVERIFY2(records.Prepare(why), qPrintable(why));

  // Another run holds the file: the first record waits for it, as it would for a slow disk.
  TLockHolder holder(csv);
  QVERIFY(holder.Held());
  std::thread first([&] { records.Record(Record(1)); });
  QVERIFY(QTest::qWaitFor(
      [&] { return !output.ProgressWith(QStringLiteral("is locked by")).isEmpty(); }, 30000));

  // Meanwhile another port's progress is shown, and its record queues behind the first.
  std::atomic<bool> shown{false};
  std::thread progress([&] {
    records.Progress(QStringLiteral("vm2"), QStringLiteral("HB71xx 1.5 detected"));
    shown = true;
  });
  std::thread second([&] { records.Record(Record(2)); });
  const bool shownMeanwhile = QTest::qWaitFor([&] { return shown.load(); }, 30000);
  const QByteArray resultsMeanwhile = [&] {
    records.Progress(QStringLiteral("vm3"), QStringLiteral("waiting"));
    return output.results;
  }();
  holder.Release();
  first.join();
  progress.join();
  second.join();

  QVERIFY(shownMeanwhile);
  // No result is shown before its record is on disk.
  QCOMPARE(resultsMeanwhile, QByteArray());
  const QList<QByteArray> rows = ReadFile(csv).trimmed().split('\n');
  QCOMPARE(rows.size(), 3);
  QVERIFY(rows[1].contains(",vm1,"));
  QVERIFY(rows[2].contains(",vm2,"));
  QCOMPARE(ReadFile(json).count('\n'), 2);
  QCOMPARE(output.results.count('\n'), 2);
  QVERIFY(output.errors.isEmpty());
  // Who held the file was named, and that the records no longer wait.
  QCOMPARE(output.ProgressWith(QStringLiteral("is locked by")),
           QStringLiteral("%1 is locked by %2; the records wait for it (a stop gives them up)")
               .arg(csv, ThisProcess()));
  QVERIFY(!output.ProgressWith(QStringLiteral("the lock is free again")).isEmpty());
}

// Another writer holds the file half-way through its record: the record waits for the lock,
// then finds the other record whole and follows it. Looked at before the lock, the end would
// seem cut short, and a whole file would be refused as in need of mending.
void TestRecords::lastLineIsLookedAtUnderTheLock() {
  QTemporaryDir dir;
  const QString csv = dir.filePath(QStringLiteral("record.csv"));
  TRecordFile file(csv, "header\n");
  QString why;
  QVERIFY2(file.Check(why) && file.Prepare(why), qPrintable(why));
  TLockHolder other(csv);
  QVERIFY(other.Held());
  QVERIFY(other.Append("other's record, half"));

  std::atomic<bool> written{false}, done{false};
  QString failure;
  std::thread writer([&] {
    written = file.Write("ours\n", failure);
    done = true;
  });
  // The writer waits for the lock (or has already given up, which is the fault).
  QVERIFY(QTest::qWaitFor([&] { return done || SomeoneWaitsToLock(csv); }, 30000));
  QVERIFY(other.Append(" and the rest\n"));
  other.Release();
  writer.join();
  QVERIFY2(written, qPrintable(failure));
  QCOMPARE(ReadFile(csv), QByteArray("header\nother's record, half and the rest\nours\n"));
}

// A record file that another program keeps locked: the run says who holds it; a stop gives up
// the records that wait at once, and the summary names each one. Nothing of them is in the
// files.
void TestRecords::recordsWaitingForALockAreGivenUpAtAStop() {
  QTemporaryDir dir;
  const QString csv = dir.filePath(QStringLiteral("held.csv"));
  TKeptOutput output;
  TRecordOptions options{csv, {}};
  options.lockPatienceMs = 0;
  TProductionRecords records(options, output);
  QString why;
  QVERIFY2(records.Prepare(why), qPrintable(why));
  const QByteArray before = ReadFile(csv);
  TLockHolder holder(csv);
  QVERIFY(holder.Held());

  std::atomic<bool> kept{true};
  std::thread port([&] { kept = records.Record(Record(1)); });
  QVERIFY(QTest::qWaitFor(
      [&] { return !output.ProgressWith(QStringLiteral("is locked by")).isEmpty(); }, 30000));
  records.StopWaiting();
  port.join();
  QVERIFY(!kept);
  QVERIFY(records.Finished());
  // A record that comes after the stop, while the file is still held, is not written either.
  QVERIFY(!records.Record(Record(2)));

  const TRecordSummary summary = records.Finish(1000);
  QVERIFY(summary.recordFailed);
  QCOMPARE(summary.unwritten.size(), 2);
  QVERIFY(summary.unwritten[0].contains(QStringLiteral(" vm1 ")));
  QVERIFY(summary.unwritten[1].contains(QStringLiteral(" vm2 ")));
  QCOMPARE(output.errors.first(),
           QStringLiteral("%1 is locked by %2; the record was given up; stopping")
               .arg(csv, ThisProcess()));
  QCOMPARE(output.errors.last(), QStringLiteral("2 records are not in the record files:"));
  QCOMPARE(output.progress.mid(output.progress.size() - 2),
           (QStringList{QStringLiteral("  ") + summary.unwritten[0],
                        QStringLiteral("  ") + summary.unwritten[1]}));
  holder.Release();
  QCOMPARE(ReadFile(csv), before);
}

void TestRecords::recordFileThatTakesNoWritesIsRefused_data() {
  QTest::addColumn<bool>("json");
  QTest::newRow("--log") << false;
  QTest::newRow("--log-json") << true;
}

// Most of /proc opens as a regular file and refuses the first write: both records are checked
// alike, before any port, though the JSON record has no header to write at the start.
void TestRecords::recordFileThatTakesNoWritesIsRefused() {
  QFETCH(bool, json);
  const QString proc = QStringLiteral("/proc/self/status");
  TKeptOutput output;
  TProductionRecords records(json ? TRecordOptions{{}, proc} : TRecordOptions{proc, {}}, output);
  QString why;
  QVERIFY(!records.Prepare(why));
  const QString option = QLatin1String(json ? "--log-json" : "--log");
  QVERIFY2(why.startsWith(option + QStringLiteral(": cannot write ") + proc + QStringLiteral(": ")),
           qPrintable(why));
}

// The CSV record took a record the JSON record could not: the stop says the two files now
// differ, and by which record.
void TestRecords::jsonRecordMissingWhereCsvHasItIsSaid() {
  QTemporaryDir dir;
  const QString csv = dir.filePath(QStringLiteral("line.csv"));
  const QString json = dir.filePath(QStringLiteral("line.jsonl"));
  TKeptOutput output;
  TProductionRecords records({csv, json}, output);
  QString why;
  QVERIFY2(records.Prepare(why), qPrintable(why));
  QVERIFY(records.Record(Record(1)));
  // The JSON record becomes a folder: nothing more can go in it.
  QVERIFY(QFile::remove(json));
  QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("line.jsonl")));
  QVERIFY(!records.Record(Record(2)));
  QCOMPARE(output.errors,
           QStringList{QStringLiteral("%2 is a folder, not a regular file; the two record files "
                                      "now differ: %1 holds the last record, which %2 lacks; "
                                      "stopping")
                           .arg(csv, json)});
  QCOMPARE(ReadFile(csv).count('\n'), 3);
}

void TestRecords::recordNamesUnitAndAdapter_data() {
  QTest::addColumn<QString>("unit");
  QTest::addColumn<QString>("adapter");
  QTest::addColumn<QString>("csvEnd");  // the CSV line's last two fields as written
  QTest::addColumn<QString>("word");    // in the result line, before the result; empty: none

  QTest::newRow("a unit ID on an adapter with a serial number") << "00000099"
                                                                << "A50285BI"
                                                                << ",00000099,A50285BI"
                                                                << "unit=00000099";
  QTest::newRow("no unit, the device path") << ""
                                            << "/dev/ttyUSB0"
                                            << ",,/dev/ttyUSB0"
                                            << "";
  QTest::newRow("a unit with a blank, a comma and an escape")
      << "pair 3, \x1b[2Jleft"
      << "usb-1a86_USB_Serial-if00-port0"
      << ",\"pair 3, \x1b[2Jleft\",usb-1a86_USB_Serial-if00-port0"
      << "unit=\"pair 3, \\x1b[2Jleft\"";
}

// The unit and the adapter come after every column readers know; the other forms carry them too,
// the result line escaped.
void TestRecords::recordNamesUnitAndAdapter() {
  QFETCH(QString, unit);
  QFETCH(QString, adapter);
  QFETCH(QString, csvEnd);
  QFETCH(QString, word);
  TModuleRecord record = Record(1);
  record.unit = unit;
  record.adapter = adapter;

  const QStringList header = TResultLog::Header();
  QCOMPARE(header.size(), 31);
  QCOMPARE(header.indexOf(QStringLiteral("old_wake_entry")), 28);
  QCOMPARE(header.mid(29), (QStringList{"unit", "adapter"}));
  const QStringList fields = TResultLog::Fields(record);
  QCOMPARE(fields.size(), header.size());
  QCOMPARE(fields.mid(29), (QStringList{unit, adapter}));
  QVERIFY(TResultLog::CsvLine(fields).endsWith(csvEnd.toUtf8() + '\n'));

  const QJsonObject json = RecordJson(record);
  QCOMPARE(json[QStringLiteral("unit")].isNull(), unit.isEmpty());
  QCOMPARE(json[QStringLiteral("unit")].toString(), unit);
  QCOMPARE(json[QStringLiteral("adapter")].toString(), adapter);

  const QStringList words = RecordLine(record).split(QLatin1Char(' '));
  QCOMPARE(words.constLast(), QStringLiteral("PASS"));
  if (word.isEmpty())
    QVERIFY(!RecordLine(record).contains(QStringLiteral("unit=")));
  else
    QVERIFY2(RecordLine(record).endsWith(QLatin1Char(' ') + word + QStringLiteral(" PASS")),
             qPrintable(RecordLine(record)));
}

void TestRecords::unitIdSteps_data() {
  QTest::addColumn<QString>("id");
  QTest::addColumn<QString>("next");  // empty: the ID ends in no number

  QTest::newRow("a digit") << "00000000"
                           << "00000001";
  QTest::newRow("a carry keeps the width") << "00000099"
                                           << "00000100";
  QTest::newRow("letters before the number") << "A0009"
                                             << "A0010";
  QTest::newRow("digits before the letters stay") << "7B-19"
                                                  << "7B-20";
  QTest::newRow("no leading zero") << "41"
                                   << "42";
  QTest::newRow("out of digits grows a digit") << "99"
                                               << "100";
  QTest::newRow("out of digits after letters") << "A99"
                                               << "A100";
  QTest::newRow("the design's eight characters run out") << "99999999"
                                                         << "100000000";
  QTest::newRow("longer than any integer") << "123456789012345678901234567899"
                                           << "123456789012345678901234567900";
  QTest::newRow("no number at the end") << "A00B"
                                        << "";
  QTest::newRow("empty") << ""
                         << "";
  QTest::newRow("a digit that is not ASCII") << QString::fromUtf8("A\u0661") << "";
}

// The number at the end steps by one in its own width; an ID never comes round again.
void TestRecords::unitIdSteps() {
  QFETCH(QString, id);
  QFETCH(QString, next);
  QCOMPARE(NextUnitId(id).value_or(QString()), next);
  QCOMPARE(HasUnitNumber(id), !next.isEmpty());
  QCOMPARE(UnitIdProblem(id).isEmpty(), !next.isEmpty());
}

// A run from 00000099 gives 00000099, 00000100, 00000101, and each ID to one taker only, however
// many ports pass at once.
void TestRecords::unitIdsAreHandedOutOnce() {
  TUnitIds ids(QStringLiteral("00000099"));
  QCOMPARE(ids.Next(), QStringLiteral("00000099"));
  QCOMPARE(ids.Take(), QStringLiteral("00000099"));
  QCOMPARE(ids.Take(), QStringLiteral("00000100"));
  QCOMPARE(ids.Next(), QStringLiteral("00000101"));
  QCOMPARE(ids.Take(), QStringLiteral("00000101"));

  constexpr int Takers = 4;
  constexpr int Each = 250;
  std::vector<QStringList> taken(Takers);
  std::vector<std::thread> threads;
  for (int t = 0; t < Takers; ++t)
    threads.emplace_back([&ids, &taken, t] {
      for (int n = 0; n < Each; ++n)
        taken[std::size_t(t)] << ids.Take();
    });
  for (std::thread& thread : threads)
    thread.join();
  QSet<QString> all;
  for (const QStringList& list : taken)
    for (const QString& id : list)
      all.insert(id);
  QCOMPARE(all.size(), Takers * Each);
  QCOMPARE(ids.Next(), QStringLiteral("00001102"));
}

void TestRecords::streamKeepsEveryRecordWholeAndInOrder_data() {
  QTest::addColumn<QString>("gone");  // the file made a folder before the first write
  QTest::newRow("room enough") << QString();
  QTest::newRow("the CSV file made a folder") << QStringLiteral("rows.csv");
  QTest::newRow("the JSON file made a folder") << QStringLiteral("rows.jsonl");
}

// A run hands its records over without waiting; one write is away at a time, and what comes
// meanwhile goes in the next one. All of them are on disk, in order, once the stream is idle;
// when a file can no longer take them, the stream says why and nothing more is kept.
void TestRecords::streamKeepsEveryRecordWholeAndInOrder() {
  QFETCH(QString, gone);
  const bool fileGone = !gone.isEmpty();
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString csv = dir.filePath(QStringLiteral("rows.csv"));
  const QString json = dir.filePath(QStringLiteral("rows.jsonl"));
  // The writes are held until the test lets them go, as a busy pool would hold them.
  std::vector<std::pair<std::function<void()>, std::function<void()>>> away;
  TRecordStream stream(TRecordFile(csv, "n,text\n"), TRecordFile(json, {}),
                       [&away](std::function<void()> work, std::function<void()> then) {
                         away.emplace_back(std::move(work), std::move(then));
                       });
  const auto add = [&stream](int n) {
    stream.Add(QByteArray::number(n) + ",row\n",
               "{\"n\":" + QByteArray::number(n) + ",\"text\":\"row\"}\n");
  };
  int writes = 0;
  const auto letGo = [&] {
    while (!away.empty()) {
      auto [work, then] = std::move(away.front());
      away.erase(away.begin());
      work();
      then();
      ++writes;
    }
  };
  QString why;
  QVERIFY2(stream.Prepare(why), qPrintable(why));
  if (fileGone) {
    QFile::remove(dir.filePath(gone));
    QVERIFY(QDir().mkdir(dir.filePath(gone)));
  }
  add(0);
  QCOMPARE(away.size(), std::size_t(1));
  for (int n = 1; n < 200; ++n)
    add(n);
  QCOMPARE(away.size(), std::size_t(1));
  QVERIFY(!stream.Idle());
  letGo();
  QVERIFY(stream.Idle());
  if (fileGone) {
    QVERIFY(stream.Failed());
    if (gone == QLatin1String("rows.csv")) {
      QCOMPARE(stream.Failure(), csv + QStringLiteral(" is a folder, not a regular file"));
      QCOMPARE(ReadFile(json), QByteArray());
    } else {
      // The CSV file took the first record, which the JSON file could not: the two now differ.
      QCOMPARE(stream.Failure(),
               json + QStringLiteral(" is a folder, not a regular file; the two record files now "
                                     "differ: %1 holds the last record, which %2 lacks")
                          .arg(csv, json));
      QCOMPARE(ReadFile(csv), QByteArray("n,text\n0,row\n"));
    }
    QCOMPARE(writes, 1);
    QCOMPARE(stream.Unwritten(), 200);
    add(200);
    QVERIFY(away.empty());
    QCOMPARE(stream.Unwritten(), 201);
    return;
  }
  QVERIFY(!stream.Failed());
  QCOMPARE(writes, 2);
  const QList<QByteArray> rows = ReadFile(csv).split('\n');
  QCOMPARE(rows.size(), 202);
  QCOMPARE(rows[0], QByteArray("n,text"));
  for (int n = 0; n < 200; ++n)
    QCOMPARE(rows[n + 1], QByteArray::number(n) + ",row");
  QCOMPARE(ReadFile(json).count('\n'), 200);
}

void TestRecords::hostilePortNameReachesNoTerminal_data() { kvr::test::AddHostileNameRows(); }

// A port is named by whoever made its link: its progress, its result line and its summary show
// the name escaped.
void TestRecords::hostilePortNameReachesNoTerminal() {
  QFETCH(QByteArray, name);
  QFETCH(QString, shown);
  QTemporaryDir dir;
  const QString csv = dir.filePath(QStringLiteral("record.csv"));
  TKeptOutput output;
  TProductionRecords records({csv, {}}, output);
  QString why;
  QVERIFY2(records.Prepare(why), qPrintable(why));
  TModuleRecord record = Record(1);
  record.port = NameText(name);
  records.Progress(record.port, QStringLiteral("HB71xx 1.5 detected"));
  QVERIFY(records.Record(record));
  records.Finish(1000);

  const QString said = output.progress.join(QLatin1Char('\n')) + QLatin1Char('\n') +
                       QString::fromUtf8(output.results);
  QVERIFY2(said.contains(shown + QStringLiteral(": HB71xx 1.5 detected")), qPrintable(said));
  QVERIFY2(QString::fromUtf8(output.results).contains(QLatin1Char(' ') + shown + QLatin1Char(' ')),
           output.results.constData());
  const QString hazard = kvr::test::DisplayHazard(said);
  QVERIFY2(hazard.isEmpty(), qPrintable(hazard));
}

KVR_TEST_MAIN(TestRecords, QCoreApplication)
#include "tst_records.moc"
