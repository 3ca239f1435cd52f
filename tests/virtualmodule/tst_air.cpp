// Virtual modules in normal operation over the shared air, each on a real pseudo-terminal with
// the utility's own serial link at its other end.

#include "protocol/Frames.h"
#include "serial/SerialLink.h"
#include "support/TestMain.h"
#include "support/WaitFor.h"
#include "tools/virtualmodule/Air.h"
#include "tools/virtualmodule/UartFraming.h"
#include "tools/virtualmodule/VirtualModule.h"

#include <QDeadlineTimer>

#include <functional>
#include <memory>
#include <mutex>

using kvr::TLineParity;
using kvr::TParamList;
using kvr::VirtualModule;
using Mode = VirtualModule::Mode;

namespace {

// The bound of every wait; reached only when something is broken.
constexpr int WaitMs = 10000;

bool WaitFor(const std::function<bool()>& condition) {
  return kvr::test::WaitFor(condition, WaitMs);
}

// A module, its log, and the utility's end of its port.
struct TStation {
  std::unique_ptr<VirtualModule> module;
  std::shared_ptr<std::mutex> logMutex = std::make_shared<std::mutex>();
  std::shared_ptr<QStringList> log = std::make_shared<QStringList>();
  kvr::TSerialLink link;

  bool Logged(const QString& text) const {
    const std::lock_guard lock(*logMutex);
    for (const QString& line : *log)
      if (line.contains(text)) return true;
    return false;
  }
  void Send(const QByteArray& bytes) {
    link.Send(reinterpret_cast<const std::uint8_t*>(bytes.constData()), int(bytes.size()));
  }
  QByteArray TakeAll() {
    QByteArray bytes(link.PendingCount(), '\0');
    link.Receive(reinterpret_cast<std::uint8_t*>(bytes.data()), int(bytes.size()));
    return bytes;
  }
  // Waits for at least `n` bytes at the host's end, then takes every byte waiting.
  QByteArray Take(int n) {
    QByteArray bytes;
    WaitFor([&] {
      bytes += TakeAll();
      return bytes.size() >= n;
    });
    return bytes;
  }
  VirtualModule::Counters counters() const { return module->counters(); }
};

}  // namespace

class TestAir : public QObject {
  Q_OBJECT

 private slots:
  void cleanup() { m_stations.clear(); }
  void bytesCrossTheAir();
  void onlyTheSameChannelHears_data();
  void onlyTheSameChannelHears();
  void modeSwitchesWhileRunning();
  void hostAtAnotherRateGetsGarbleAndTheLogSaysWhy();
  void airLossIsReproducible();

 private:
  // Starts a module named `name` and opens its port at the module's own line settings, or at
  // `hostBaud` when given.
  TStation& Start(const QString& name, VirtualModule::Options options, int hostBaud = 0);

  std::vector<std::unique_ptr<TStation>> m_stations;
};

TStation& TestAir::Start(const QString& name, VirtualModule::Options options, int hostBaud) {
  auto station = std::make_unique<TStation>();
  options.name = name;
  options.log = [mutex = station->logMutex, log = station->log](const QString& line) {
    const std::lock_guard lock(*mutex);
    log->append(line);
  };
  const int baud = kvr::SerialRateBaud(options.params[TParamList::SerialRate]).value_or(9600);
  station->module = std::make_unique<VirtualModule>(options);
  if (!station->module->Start()) qFatal("%s", qPrintable(station->module->errorString()));
  if (!station->link.Open(name) ||
      !station->link.SetLine(hostBaud ? hostBaud : baud, TLineParity::None))
    qFatal("%s", qPrintable(station->link.LastError().detail));
  m_stations.push_back(std::move(station));
  return *m_stations.back();
}

void TestAir::bytesCrossTheAir() {
  VirtualModule::Options options;
  options.mode = Mode::Data;
  TStation& a = Start(QStringLiteral("airA"), options);
  TStation& b = Start(QStringLiteral("airB"), options);
  QByteArray sent;
  for (int i = 0; i < 100; ++i)
    sent.append(char(i * 7));
  a.Send(sent);
  QCOMPARE(b.Take(sent.size()).toHex(' '), sent.toHex(' '));
  // 100 bytes are more than one packet carries.
  QVERIFY(WaitFor([&] { return a.counters().airPacketsSent == 2; }));
  QCOMPARE(b.counters().airPacketsHeard, 2u);
  // Nothing comes back to the sender.
  QCOMPARE(a.TakeAll(), QByteArray());
  QVERIFY(b.Logged(QStringLiteral("air rx 64 bytes from airA")));
}

void TestAir::onlyTheSameChannelHears_data() {
  QTest::addColumn<int>("kHz");
  QTest::addColumn<int>("airRate");
  QTest::addColumn<bool>("configuring");
  QTest::addColumn<QString>("logged");
  QTest::newRow("another frequency")
      << 868300 << 3 << false << "at 434 MHz 10K/9.6K; this module is at 868.3 MHz 10K/9.6K";
  QTest::newRow("another air rate")
      << 434000 << 4 << false << "this module is at 434 MHz 20K/19.2K";
  QTest::newRow("configuring") << 434000 << 3 << true << "";
}

void TestAir::onlyTheSameChannelHears() {
  QFETCH(int, kHz);
  QFETCH(int, airRate);
  QFETCH(bool, configuring);
  QFETCH(QString, logged);
  VirtualModule::Options options;
  options.mode = Mode::Data;
  TStation& a = Start(QStringLiteral("airA"), options);
  options.params.kHz = std::uint32_t(kHz);
  options.params[TParamList::AirRate] = airRate;
  options.mode = configuring ? Mode::Config : Mode::Data;
  TStation& b = Start(QStringLiteral("airB"), options);
  a.Send("hello");
  QVERIFY(WaitFor([&] { return b.counters().airPacketsNotHeard == 1; }));
  QCOMPARE(b.counters().airPacketsHeard, 0u);
  QCOMPARE(b.TakeAll(), QByteArray());
  if (!logged.isEmpty()) QVERIFY(b.Logged(logged));
}

void TestAir::modeSwitchesWhileRunning() {
  TStation& a = Start(QStringLiteral("airA"), {});
  VirtualModule::Options data;
  data.mode = Mode::Data;
  TStation& b = Start(QStringLiteral("airB"), data);
  const QByteArray query(reinterpret_cast<const char*>(kvr::QueryFrame.data()),
                         kvr::QueryFrameSize);

  // Configuring, A answers a query and sends nothing on the air.
  a.Send(query);
  QCOMPARE(a.Take(kvr::ReplySize).size(), kvr::ReplySize);
  QCOMPARE(a.counters().airPacketsSent, 0u);

  // Switched from another process, the same bytes are data.
  const kvr::test::TProgramRun run = kvr::test::RunProgram(
      kvr::test::BinDir() + QStringLiteral("/kvrsim"), {"mode", "airA", "data"});
  QCOMPARE(run.exitCode, 0);
  QCOMPARE(run.out, QByteArray("airA: data mode\n"));
  QCOMPARE(a.module->mode(), Mode::Data);
  a.Send(query);
  QCOMPARE(b.Take(query.size()).toHex(' '), query.toHex(' '));
  QCOMPARE(a.TakeAll(), QByteArray());
  QVERIFY(WaitFor([&] { return a.counters().framesHandled == 1; }));
  QCOMPARE(a.counters().queriesAnswered, 1u);

  QString error;
  QVERIFY(kvr::vm::RequestMode(QStringLiteral("airA"), Mode::Config, WaitMs, error));
  QCOMPARE(a.module->mode(), Mode::Config);
  QVERIFY(!kvr::vm::RequestMode(QStringLiteral("nosuch"), Mode::Data, WaitMs, error));
  QCOMPARE(error, QStringLiteral("no virtual module named nosuch is running"));
}

void TestAir::hostAtAnotherRateGetsGarbleAndTheLogSaysWhy() {
  VirtualModule::Options options;
  options.mode = Mode::Data;
  TStation& a = Start(QStringLiteral("airA"), options);
  TStation& b = Start(QStringLiteral("airB"), options, 19200);
  const QByteArray sent = QByteArray::fromHex("00ff55aa0f");
  a.Send(sent);
  // The host reads the module's bytes at twice their rate, as its UART would.
  QByteArray garbled;
  for (const kvr::vm::TUartByte& byte : kvr::vm::Reframe(
           reinterpret_cast<const std::uint8_t*>(sent.constData()), std::size_t(sent.size()),
           {9600, 8, TLineParity::None, 1}, {19200, 8, TLineParity::None, 1}))
    garbled.append(char(byte.value));
  QVERIFY(garbled != sent);
  QCOMPARE(b.Take(garbled.size()).toHex(' '), garbled.toHex(' '));
  QVERIFY(WaitFor([&] {
    return b.Logged(QStringLiteral(
        "the host's line is at 19200 baud 8N1, the module's at 9600 baud 8N1: what passes "
        "between them is garbled"));
  }));
}

void TestAir::airLossIsReproducible() {
  // Which of 20 packets arrive, by their first byte, with a module losing half at seed 7.
  const auto arrivals = [this]() {
    VirtualModule::Options options;
    options.mode = Mode::Data;
    TStation& a = Start(QStringLiteral("airA"), options);
    options.airLossPercent = 50;
    options.seed = 7;
    TStation& b = Start(QStringLiteral("airB"), options);
    for (int i = 0; i < 20; ++i) {
      // One packet at a time: the next goes once this one has left the air.
      a.Send(QByteArray(4, char('a' + i)));
      if (!WaitFor([&] { return b.counters().airPacketsHeard == std::uint64_t(i + 1); }))
        return QByteArray();
    }
    const std::uint64_t lost = b.counters().airPacketsLost;
    QByteArray got = b.Take(int(4 * (20 - lost)));
    m_stations.clear();
    QByteArray firsts;
    for (int i = 0; i < got.size(); i += 4)
      firsts.append(got[i]);
    return firsts;
  };
  const QByteArray first = arrivals();
  QVERIFY(first.size() > 0 && first.size() < 20);
  QCOMPARE(arrivals(), first);
}

KVR_TEST_MAIN(TestAir, QCoreApplication)
#include "tst_air.moc"
