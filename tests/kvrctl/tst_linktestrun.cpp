// kvrctl linktest as a user runs it: the built binary between two kvrsim in data mode, and
// between two pseudo-terminals joined by a forwarder of the test's own that loses, damages,
// repeats and holds back the packets it is told to, or hangs up. Counts and order are asserted; the
// one time asserted is a lower bound the forwarder itself imposed.

#include "support/ForeignHolder.h"
#include "support/TestMain.h"
#include "tools/virtualmodule/PseudoTerminal.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

namespace {

// The bound of every wait; reached only when something is broken.
constexpr int BoundMs = 30000;

QString Bin(const char* program) {
  return kvr::test::BinDir() + QLatin1Char('/') + QLatin1String(program);
}

QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QJsonObject JsonOf(const QByteArray& line) { return QJsonDocument::fromJson(line).object(); }

QList<QJsonObject> JsonLines(const QString& path) {
  QList<QJsonObject> objects;
  for (const QByteArray& line : ReadFile(path).split('\n'))
    if (!line.isEmpty()) objects << JsonOf(line);
  return objects;
}

// A kvrsim running for the length of a test, its log in a file.
class TSim {
 public:
  TSim(const QString& logPath, const QStringList& arguments) {
    m_process.setStandardErrorFile(logPath);
    m_process.start(Bin("kvrsim"), arguments + QStringList{QStringLiteral("--log")});
    const QDeadlineTimer deadline(BoundMs);
    while (!m_process.canReadLine() && !deadline.hasExpired() &&
           m_process.state() != QProcess::NotRunning)
      m_process.waitForReadyRead(100);
    m_ready = m_process.readLine().contains("->");
  }
  ~TSim() { Stop(); }
  bool ready() const { return m_ready; }
  // Ends the module, so that its log is complete.
  void Stop() {
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();
    if (!m_process.waitForFinished(BoundMs)) m_process.kill();
  }

 private:
  QProcess m_process;
  bool m_ready = false;
};

// Relays bytes between two pseudo-terminals, A's to B and B's to A. Going from A to B, it cuts
// the bytes into the link test's packets by their size and does to each what `fates` says,
// keeping for each packet how long it held it back. A packet whose fate is HangUp is not
// forwarded: B's side is closed there, as an adapter pulled out.
class TForwarder {
 public:
  enum class TFate { Drop, Damage, Duplicate, HoldBack, HangUp };

  TForwarder(int packetBytes, std::map<std::uint32_t, TFate> fates, int holdMs)
      : m_packetBytes(packetBytes), m_fates(std::move(fates)), m_holdMs(holdMs) {
    QString error;
    m_ok = m_a.Open(error) && m_b.Open(error);
    if (m_ok) m_thread = std::thread([this] { Run(); });
  }
  ~TForwarder() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  bool ok() const { return m_ok; }
  QString portA() const { return m_a.devicePath(); }
  QString portB() const { return m_b.devicePath(); }
  // How many milliseconds each packet was held back, by sequence, once forwarded.
  std::map<std::uint32_t, qint64> held() const {
    const std::lock_guard lock(m_mutex);
    return m_held;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct TPending {
    Clock::time_point due;
    QByteArray bytes;
    std::uint32_t sequence;
    Clock::time_point came;
  };

  void Run() {
    QByteArray fromA;
    std::vector<TPending> pending;
    while (!m_stop) {
      pollfd fds[2] = {{m_a.master(), POLLIN, 0}, {m_b.master(), POLLIN, 0}};
      ::poll(fds, 2, 5);
      char buffer[4096];
      if (fds[0].revents & POLLIN) {
        const ssize_t n = ::read(m_a.master(), buffer, sizeof buffer);
        if (n > 0) fromA.append(buffer, n);
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::read(m_b.master(), buffer, sizeof buffer);
        if (n > 0) Write(m_a.master(), QByteArray(buffer, n));
      }
      const auto now = Clock::now();
      while (fromA.size() >= m_packetBytes) {
        const QByteArray packet = fromA.left(m_packetBytes);
        fromA.remove(0, m_packetBytes);
        const std::uint32_t sequence = std::uint8_t(packet[5]) | std::uint8_t(packet[6]) << 8 |
                                       std::uint8_t(packet[7]) << 16 |
                                       std::uint32_t(std::uint8_t(packet[8])) << 24;
        const auto fate = m_fates.find(sequence);
        QByteArray out = packet;
        auto due = now;
        if (fate != m_fates.end()) {
          switch (fate->second) {
            case TFate::Drop:
              continue;
            case TFate::Damage:
              out[m_packetBytes - 5] = char(out[m_packetBytes - 5] ^ 0x20);
              break;
            case TFate::Duplicate:
              out += packet;
              break;
            case TFate::HoldBack:
              due = now + std::chrono::milliseconds(m_holdMs);
              break;
            case TFate::HangUp:
              m_b.Close();
              return;
          }
        }
        pending.push_back({due, out, sequence, now});
      }
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->due > Clock::now()) {
          ++it;
          continue;
        }
        Write(m_b.master(), it->bytes);
        {
          const std::lock_guard lock(m_mutex);
          m_held[it->sequence] =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - it->came)
                  .count();
        }
        it = pending.erase(it);
      }
    }
  }
  static void Write(int fd, const QByteArray& bytes) {
    for (qsizetype done = 0; done < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
      if (n > 0)
        done += n;
      else if (!(n < 0 && (errno == EINTR || errno == EAGAIN)))
        return;
    }
  }

  int m_packetBytes;
  std::map<std::uint32_t, TFate> m_fates;
  int m_holdMs;
  kvr::vm::TPseudoTerminal m_a, m_b;
  bool m_ok = false;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::map<std::uint32_t, qint64> m_held;
  std::thread m_thread;
};

// Every packet sent has its row, whole, in both records, all of one direction.
void CheckRowPerPacket(const QString& csvPath, const QString& jsonPath, int sent,
                       const QString& direction) {
  const QByteArray csv = ReadFile(csvPath);
  QVERIFY(csv.endsWith('\n'));
  const QList<QByteArray> rows = csv.trimmed().split('\n');
  QCOMPARE(rows.size(), sent + 1);
  for (const QByteArray& row : rows)
    QCOMPARE(row.count(','), 5);
  const QList<QJsonObject> objects = JsonLines(jsonPath);
  QCOMPARE(objects.size(), sent);
  // A packet lost has its row when the direction ends, after those that came behind it.
  std::vector<int> sequences;
  for (const QJsonObject& object : objects) {
    QCOMPARE(object[QStringLiteral("direction")].toString(), direction);
    sequences.push_back(object[QStringLiteral("sequence")].toInt());
  }
  std::sort(sequences.begin(), sequences.end());
  for (int i = 0; i < sent; ++i)
    QCOMPARE(sequences[std::size_t(i)], i);
}

}  // namespace

class TestLinkTestRun : public QObject {
  Q_OBJECT

 private slots:
  // Each case its own folder: the record files append.
  void init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
  }
  void twoVirtualModulesPassBothWays();
  void otherFrequencyNamesTheLikelyReasons();
  void airLossCountsAgreeWithTheModulesLogs();
  void wrongSerialRateIsCalledSo();
  void countsAndLatenciesAreWhatTheForwarderDid();
  void stoppedRunKeepsAWholeRowPerPacket();
  void stopGivesUpRowsWaitingForALock();
  void vanishedPortEndsTheRunWithAWholeRowPerPacket();
  void unusablePortsAreRefused();

 private:
  QString Path(const char* name) const { return m_dir->filePath(QLatin1String(name)); }
  std::unique_ptr<QTemporaryDir> m_dir;
};

void TestLinkTestRun::twoVirtualModulesPassBothWays() {
  TSim a(Path("a.log"), {"--name", "lta", "--mode", "data"});
  TSim b(Path("b.log"), {"--name", "ltb", "--mode", "data"});
  QVERIFY(a.ready() && b.ready());
  const auto run = kvr::test::RunProgram(
      Bin("kvrctl"), {"linktest", "lta", "ltb", "--packets", "10", "--json", "--log",
                      Path("rows.csv"), "--log-json", Path("rows.jsonl")});
  QVERIFY2(run.exitCode == 0, run.err.constData());
  const QJsonObject summary = JsonOf(run.out);
  for (const char* direction : {"a_to_b", "b_to_a"}) {
    const QJsonObject d = summary[QLatin1String(direction)].toObject();
    QCOMPARE(d[QStringLiteral("sent")].toInt(), 10);
    QCOMPARE(d[QStringLiteral("received")].toInt(), 10);
    QCOMPARE(d[QStringLiteral("lost")].toInt(), 0);
    QCOMPARE(d[QStringLiteral("loss_percent")].toDouble(), 0.0);
    QVERIFY(d[QStringLiteral("latency_ms")].toObject()[QStringLiteral("min")].toDouble() > 0);
    QCOMPARE(d[QStringLiteral("pass")].toBool(), true);
  }
  QCOMPARE(summary[QStringLiteral("status")].toString(), QStringLiteral("pass"));
  const QList<QByteArray> rows = ReadFile(Path("rows.csv")).trimmed().split('\n');
  QCOMPARE(rows.size(), 21);
  QCOMPARE(rows[0], QByteArray("direction,sequence,sent,received,latency_ms,status"));
  QCOMPARE(std::count_if(rows.begin(), rows.end(),
                         [](const QByteArray& row) { return row.endsWith(",received"); }),
           20);
  QCOMPARE(JsonLines(Path("rows.jsonl")).size(), 20);
}

void TestLinkTestRun::otherFrequencyNamesTheLikelyReasons() {
  TSim a(Path("a.log"), {"--name", "lta", "--mode", "data"});
  TSim b(Path("b.log"), {"--name", "ltb", "--mode", "data", "--freq", "868.3"});
  QVERIFY(a.ready() && b.ready());
  const auto run =
      kvr::test::RunProgram(Bin("kvrctl"), {"linktest", "lta", "ltb", "--packets", "3"});
  QCOMPARE(run.exitCode, 3);
  QVERIFY2(run.err.contains("kvrctl: nothing arrived: likely the modules are not on the same "
                            "frequency and air rate"),
           run.err.constData());
  b.Stop();
  QVERIFY(ReadFile(Path("b.log")).contains("this module is at 868.3 MHz 10K/9.6K"));
}

void TestLinkTestRun::airLossCountsAgreeWithTheModulesLogs() {
  TSim a(Path("a.log"), {"--name", "lta", "--mode", "data", "--air-loss", "20", "--seed", "1"});
  TSim b(Path("b.log"), {"--name", "ltb", "--mode", "data", "--air-loss", "20", "--seed", "1"});
  QVERIFY(a.ready() && b.ready());
  const auto run =
      kvr::test::RunProgram(Bin("kvrctl"), {"linktest", "lta", "ltb", "--packets", "20", "--json"});
  QCOMPARE(run.exitCode, 7);
  QVERIFY2(run.err.contains("kvrctl: link below threshold: "), run.err.constData());
  a.Stop();
  b.Stop();
  // What each module lost of what it heard is what the other direction lost.
  const QJsonObject summary = JsonOf(run.out);
  const int lostAtB = int(ReadFile(Path("b.log")).count("air lost"));
  const int lostAtA = int(ReadFile(Path("a.log")).count("air lost"));
  QVERIFY(lostAtB > 0);
  QCOMPARE(summary[QStringLiteral("a_to_b")].toObject()[QStringLiteral("lost")].toInt(), lostAtB);
  QCOMPARE(summary[QStringLiteral("b_to_a")].toObject()[QStringLiteral("lost")].toInt(), lostAtA);
  QCOMPARE(summary[QStringLiteral("a_to_b")].toObject()[QStringLiteral("received")].toInt(),
           20 - lostAtB);
  QVERIFY(ReadFile(Path("b.log"))
              .contains(QStringLiteral("air: 20 packets sent, 20 heard, %1 of them lost")
                            .arg(lostAtB)
                            .toUtf8()));
}

void TestLinkTestRun::wrongSerialRateIsCalledSo() {
  TSim a(Path("a.log"), {"--name", "lta", "--mode", "data"});
  TSim b(Path("b.log"), {"--name", "ltb", "--mode", "data"});
  QVERIFY(a.ready() && b.ready());
  const auto run = kvr::test::RunProgram(
      Bin("kvrctl"), {"linktest", "lta", "ltb", "--packets", "3", "--serial-rate", "19200"});
  QCOMPARE(run.exitCode, 3);
  QVERIFY2(run.err.contains("likely a serial rate or parity differs from the modules'"),
           run.err.constData());
  a.Stop();
  QVERIFY(ReadFile(Path("a.log"))
              .contains("the host's line is at 19200 baud 8N1, the module's at 9600 baud 8N1: what "
                        "passes between "
                        "them is garbled"));
}

void TestLinkTestRun::countsAndLatenciesAreWhatTheForwarderDid() {
  using F = TForwarder::TFate;
  // 12 packets of 55 bytes, one every 72 ms: packet 8 held back a second comes after 9 to 11.
  constexpr int HoldMs = 1000;
  TForwarder forwarder(55, {{2, F::Drop}, {4, F::Damage}, {6, F::Duplicate}, {8, F::HoldBack}},
                       HoldMs);
  QVERIFY(forwarder.ok());
  const auto run =
      kvr::test::RunProgram(Bin("kvrctl"), {"linktest", forwarder.portA(), forwarder.portB(),
                                            "--packets", "12", "--direction", "a-b", "--max-loss",
                                            "20", "--json", "--log-json", Path("rows.jsonl")});
  QVERIFY2(run.exitCode == 0, run.err.constData());
  const QJsonObject summary = JsonOf(run.out);
  const QJsonObject ab = summary[QStringLiteral("a_to_b")].toObject();
  QCOMPARE(ab[QStringLiteral("sent")].toInt(), 12);
  QCOMPARE(ab[QStringLiteral("received")].toInt(), 10);
  QCOMPARE(ab[QStringLiteral("lost")].toInt(), 1);
  QCOMPARE(ab[QStringLiteral("corrupted")].toInt(), 1);
  QCOMPARE(ab[QStringLiteral("duplicated")].toInt(), 1);
  QCOMPARE(ab[QStringLiteral("out_of_order")].toInt(), 1);
  QCOMPARE(summary[QStringLiteral("b_to_a")], QJsonValue());

  std::map<int, QStringList> statuses;
  std::map<int, double> latency;
  for (const QJsonObject& row : JsonLines(Path("rows.jsonl"))) {
    const int sequence = row[QStringLiteral("sequence")].toInt();
    statuses[sequence] << row[QStringLiteral("status")].toString();
    if (row[QStringLiteral("status")].toString() != QLatin1String("duplicate"))
      latency[sequence] = row[QStringLiteral("latency_ms")].toDouble();
  }
  QCOMPARE(statuses.size(), std::size_t(12));
  QCOMPARE(statuses[2], QStringList{"lost"});
  QCOMPARE(statuses[4], QStringList{"corrupted"});
  QCOMPARE(statuses[6], (QStringList{"received", "duplicate"}));
  QCOMPARE(statuses[8], QStringList{"out of order"});
  // The packet held back took at least as long as the forwarder held it, and longest of all.
  const qint64 held = forwarder.held().at(8);
  QVERIFY(held >= HoldMs);
  QVERIFY2(latency[8] >= double(held), qPrintable(QString::number(latency[8])));
  const double slowest =
      ab[QStringLiteral("latency_ms")].toObject()[QStringLiteral("max")].toDouble();
  QCOMPARE(slowest, latency[8]);
}

void TestLinkTestRun::stoppedRunKeepsAWholeRowPerPacket() {
  TSim a(Path("a.log"), {"--name", "lta", "--mode", "data"});
  TSim b(Path("b.log"), {"--name", "ltb", "--mode", "data"});
  QVERIFY(a.ready() && b.ready());
  QProcess kvrctl;
  kvrctl.start(Bin("kvrctl"), {"linktest", "lta", "ltb", "--packets", "1000", "--json", "--log",
                               Path("rows.csv"), "--log-json", Path("rows.jsonl")});
  // Once progress shows packets coming, the run is stopped as a supervisor would stop it.
  QByteArray err;
  const QDeadlineTimer deadline(BoundMs);
  while (!err.contains("received") && !deadline.hasExpired()) {
    kvrctl.waitForReadyRead(100);
    err += kvrctl.readAllStandardError();
  }
  ::kill(pid_t(kvrctl.processId()), SIGTERM);
  QVERIFY(kvrctl.waitForFinished(BoundMs));
  err += kvrctl.readAllStandardError();
  QVERIFY2(err.contains("stopped by SIGTERM: the counts are what was measured until then"),
           err.constData());
  QCOMPARE(kvrctl.exitCode(), 0);
  const QJsonObject ab =
      JsonOf(kvrctl.readAllStandardOutput())[QStringLiteral("a_to_b")].toObject();
  const int sent = ab[QStringLiteral("sent")].toInt();
  QVERIFY(sent > 0 && sent < 1000);
  QCOMPARE(ab[QStringLiteral("received")].toInt() + ab[QStringLiteral("in_flight")].toInt() +
               ab[QStringLiteral("lost")].toInt(),
           sent);

  CheckRowPerPacket(Path("rows.csv"), Path("rows.jsonl"), sent, QStringLiteral("a-b"));
}

// Another program keeps the record file locked: the run says who holds it while the rows wait,
// and a stop ends it at once, the lock still held, saying how many rows are not in the file.
void TestLinkTestRun::stopGivesUpRowsWaitingForALock() {
  TSim a(Path("a.log"), {"--name", "lta", "--mode", "data"});
  TSim b(Path("b.log"), {"--name", "ltb", "--mode", "data"});
  QVERIFY(a.ready() && b.ready());
  const QString csv = Path("held.csv");
  QVERIFY(QFile(csv).open(QIODevice::WriteOnly | QIODevice::Truncate));
  const kvr::test::TForeignHolder holder("rowholder", csv);
  QVERIFY(holder.held());
  const QByteArray held = QFile::encodeName(csv) + " is locked by rowholder (pid " +
                          QByteArray::number(holder.pid()) + ')';
  QProcess kvrctl;
  kvrctl.start(Bin("kvrctl"),
               {"linktest", "lta", "ltb", "--packets", "1000", "--json", "--log", csv});
  QByteArray err;
  const QDeadlineTimer deadline(BoundMs);
  while (!err.contains("; the records wait for it") && !deadline.hasExpired() &&
         kvrctl.state() != QProcess::NotRunning) {
    kvrctl.waitForReadyRead(100);
    err += kvrctl.readAllStandardError();
  }
  QVERIFY2(err.contains(held + "; the records wait for it (a stop gives them up)\n"),
           err.constData());
  ::kill(pid_t(kvrctl.processId()), SIGTERM);
  QVERIFY(kvrctl.waitForFinished(BoundMs));
  err += kvrctl.readAllStandardError();
  QCOMPARE(kvrctl.exitStatus(), QProcess::NormalExit);
  QCOMPARE(kvrctl.exitCode(), 1);
  QVERIFY2(err.contains("kvrctl: " + held + "; the record was given up; stopping\n"),
           err.constData());
  // Every packet sent has its row, and none of them is in the file.
  const int sent = JsonOf(kvrctl.readAllStandardOutput())[QStringLiteral("a_to_b")]
                       .toObject()[QStringLiteral("sent")]
                       .toInt();
  QVERIFY(sent > 0);
  QVERIFY2(err.contains(
               QStringLiteral("kvrctl: %1 rows are not in the record files\n").arg(sent).toUtf8()),
           err.constData());
  QCOMPARE(ReadFile(csv), QByteArray());
}

// An adapter pulled out during the run: the port error says which, and every packet sent until
// then has its row, those after the last that arrived as lost or in flight.
void TestLinkTestRun::vanishedPortEndsTheRunWithAWholeRowPerPacket() {
  TForwarder forwarder(55, {{5, TForwarder::TFate::HangUp}}, 0);
  QVERIFY(forwarder.ok());
  // Named before the run: the forwarder forgets B's name as it closes it.
  const QString portB = forwarder.portB();
  const auto run =
      kvr::test::RunProgram(Bin("kvrctl"), {"linktest", forwarder.portA(), portB, "--packets",
                                            "1000", "--direction", "a-b", "--json", "--log",
                                            Path("rows.csv"), "--log-json", Path("rows.jsonl")});
  QCOMPARE(run.exitCode, 5);
  QVERIFY2(
      run.err.contains(
          QStringLiteral("kvrctl: %1: the port went away during the test").arg(portB).toUtf8()),
      run.err.constData());
  const QJsonObject ab = JsonOf(run.out)[QStringLiteral("a_to_b")].toObject();
  const int sent = ab[QStringLiteral("sent")].toInt();
  QVERIFY(sent >= 6 && sent < 1000);
  // What the forwarder passed before it hung up may still have been in the line when it did.
  QVERIFY(ab[QStringLiteral("received")].toInt() <= 5);
  QCOMPARE(ab[QStringLiteral("received")].toInt() + ab[QStringLiteral("in_flight")].toInt() +
               ab[QStringLiteral("lost")].toInt(),
           sent);
  CheckRowPerPacket(Path("rows.csv"), Path("rows.jsonl"), sent, QStringLiteral("a-b"));
}

void TestLinkTestRun::unusablePortsAreRefused() {
  TSim b(Path("b.log"), {"--name", "ltb", "--mode", "data"});
  QVERIFY(b.ready());
  const auto run = kvr::test::RunProgram(Bin("kvrctl"), {"linktest", "nosuch", "ltb"});
  QCOMPARE(run.exitCode, 5);
  QVERIFY2(run.err.startsWith("kvrctl: nosuch (/dev/nosuch): no such device"), run.err.constData());
  QVERIFY(run.err.contains("'kvrctl ports' lists the ports there are"));
  // One port twice would send to itself: refused before it is opened.
  const auto twice = kvr::test::RunProgram(Bin("kvrctl"), {"linktest", "ltb", "ltb"});
  QCOMPARE(twice.exitCode, 2);
  QVERIFY2(twice.err.startsWith("kvrctl: PORT_A and PORT_B are the same port (/dev/pts/"),
           twice.err.constData());
}

KVR_TEST_MAIN(TestLinkTestRun, QCoreApplication)
#include "tst_linktestrun.moc"
