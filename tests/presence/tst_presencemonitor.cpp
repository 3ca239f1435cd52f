// The presence monitor on a scripted line and a virtual clock, driven the way a loop drives it
// (TTimerSchedule): what it reports, and at which moment, as modules come, go and vanish with their
// adapters.
#include "control/PresenceMonitor.h"
#include "protocol/Timing.h"
#include "support/FakeLine.h"
#include "support/TestMain.h"

#include <memory>

using namespace kvr;
using namespace kvr::test;

Q_DECLARE_METATYPE(TPresenceMonitor::TAwayRule)

namespace {

const QString Port = QStringLiteral("ttyA");

// A driver that writes each module it is told to, records every event with the clock's time,
// and runs the monitor's timers until a moment of the test's choosing.
struct TRig final : IPresenceEvents {
  explicit TRig(TPresenceMonitor::TAwayRule rule) : monitor(session, schedule, *this, rule) {
    schedule.Serve(monitor);
    module = link.Plug(Port, std::make_shared<TFakeModule>());
    session.Open(Port, [this](const TOpenResult& opened) {
      QVERIFY(opened.opened());
      monitor.PortOpened();
    });
  }

  void Answered(const TPollReply& reply, bool detected) override {
    if (detected) Log(QStringLiteral("detected ") + reply.familyText().trimmed());
  }
  void Gone(bool wasPresent) override { Log(wasPresent ? "gone" : "gone again"); }
  bool AutoWriteWanted() override { return autoWrite; }
  void WriteDue() override {
    Log("write due");
    monitor.HoldPolls();
    session.Write(TModuleParams{433920, {3, 7, 3, 0, 5}}, [this](const TWriteResult& write) {
      monitor.ExchangeFinished();
      monitor.ResumePolls();
      Log(write.confirmed ? "written" : "not written");
    });
  }
  void PortAway(bool wasPresent) override { Log(wasPresent ? "away with module" : "away"); }
  void PortBack(bool wasPresent) override { Log(wasPresent ? "back, had module" : "back"); }

  void Log(const QString& what) { events << QStringLiteral("%1 %2").arg(clock.now()).arg(what); }
  void Log(const char* what) { Log(QString::fromLatin1(what)); }

  // Runs what falls due until `until` (ms on the clock).
  void RunUntil(qint64 until) { clock.RunUntil(until); }

  TVirtualClock clock;
  TFakeLink link{clock};
  std::unique_ptr<IStepTimer> stepTimer = clock.NewTimer();
  TModuleSession session{link, *stepTimer};
  TTimerSchedule schedule{clock.NewTimer(), clock.NewTimer()};
  TPresenceMonitor monitor;
  std::shared_ptr<TFakeModule> module;
  bool autoWrite = true;
  QStringList events;
};

// The port opens by 70 ms (20 before opening, 50 for the line); the first poll is due one
// interval later, at 270, and is answered by 310 (its 40 ms wait). A write takes 300 ms.
constexpr qint64 Opened = timing::BeforeOpenMs + timing::AfterLineSetMs;
constexpr qint64 FirstAnswer = Opened + timing::PollIntervalMs + timing::PollReplyMs;

}  // namespace

class TestPresenceMonitor : public QObject {
  Q_OBJECT

 private slots:
  void eventsOverTime_data();
  void eventsOverTime();
  void startingARunningTimerKeepsItsInterval();
};

void TestPresenceMonitor::eventsOverTime_data() {
  QTest::addColumn<QString>("story");
  QTest::addColumn<TPresenceMonitor::TAwayRule>("rule");
  QTest::addColumn<qint64>("until");
  QTest::addColumn<QStringList>("events");

  using R = TPresenceMonitor::TAwayRule;
  // Detected at 310, written from 360 to 660; the next poll comes a whole interval later.
  QTest::newRow("found and written once")
      << "stays" << R::CountDown << qint64(2000)
      << QStringList{"310 detected Model: HB71xx", "360 write due", "660 written"};
  QTest::newRow("left alone when not wanted")
      << "not wanted" << R::CountDown << qint64(2000) << QStringList{"310 detected Model: HB71xx"};
  // A write that was not confirmed is tried again after every answer.
  QTest::newRow("a failed write is retried at each answer")
      << "mismatch" << R::CountDown << qint64(1900)
      << QStringList{
             "310 detected Model: HB71xx", "360 write due",  "660 not written", "950 write due",
             "1250 not written",           "1540 write due", "1840 not written"};
  // Written, then silent from 1000: three polls go unanswered (their waits end at 1100, 1300
  // and 1500 ms); back at 2000, it answers the poll of 2060 as a new appearance.
  QTest::newRow("silent module, then back")
      << "silent" << R::CountDown << qint64(2600)
      << QStringList{"310 detected Model: HB71xx",  "360 write due",  "660 written", "1500 gone",
                     "2100 detected Model: HB71xx", "2150 write due", "2450 written"};
  // The window: the vanished adapter's polls fail at once until the countdown runs out; the
  // poll of 2060 finds the device back, reopens the port (70 ms) and polls the new appearance.
  QTest::newRow("vanished adapter, counted down")
      << "vanishes" << R::CountDown << qint64(2700) << QStringList{"310 detected Model: HB71xx",
                                                                   "360 write due",
                                                                   "660 written",
                                                                   "1460 gone",
                                                                   "2130 back",
                                                                   "2170 detected Model: HB71xx",
                                                                   "2220 write due",
                                                                   "2520 written"};
  // kvrctl: the module is forgotten at the first poll that finds the device gone, and no poll
  // runs until it is back.
  QTest::newRow("vanished adapter, forgotten at once")
      << "vanishes" << R::ForgetAtOnce << qint64(2700)
      << QStringList{"310 detected Model: HB71xx",
                     "360 write due",
                     "660 written",
                     "1060 away with module",
                     "2130 back",
                     "2170 detected Model: HB71xx",
                     "2220 write due",
                     "2520 written"};
}

void TestPresenceMonitor::eventsOverTime() {
  QFETCH(QString, story);
  QFETCH(TPresenceMonitor::TAwayRule, rule);
  QFETCH(qint64, until);
  QFETCH(QStringList, events);

  TRig rig(rule);
  rig.autoWrite = story != QLatin1String("not wanted");
  rig.module->mismatch = story == QLatin1String("mismatch");
  if (story == QLatin1String("silent")) {
    rig.clock.At(1000, [&] { rig.module->silent = true; });
    rig.clock.At(2000, [&] { rig.module->silent = false; });
  }
  if (story == QLatin1String("vanishes")) {
    rig.clock.At(1000, [&] { rig.link.Unplug(Port); });
    rig.clock.At(2000, [&] { rig.link.Plug(Port, rig.module); });
  }
  rig.RunUntil(until);
  QCOMPARE(rig.events, events);
}

void TestPresenceMonitor::startingARunningTimerKeepsItsInterval() {
  TRig rig(TPresenceMonitor::TAwayRule::CountDown);
  rig.autoWrite = false;
  rig.RunUntil(FirstAnswer);  // the next poll is due at 470
  rig.clock.Advance(100);
  const int queries = rig.module->queries;
  rig.monitor.ResumePolls();  // while polling: no new interval
  rig.RunUntil(469);
  QCOMPARE(rig.module->queries, queries);
  rig.RunUntil(470);
  QCOMPARE(rig.module->queries, queries + 1);
  rig.RunUntil(500);
  rig.monitor.HoldPolls();
  rig.monitor.ResumePolls();  // from the stopped state: a whole interval from now
  rig.RunUntil(699);
  QCOMPARE(rig.module->queries, queries + 1);
  rig.RunUntil(700);
  QCOMPARE(rig.module->queries, queries + 2);
  rig.monitor.PortClosed();
  QVERIFY(!rig.schedule.Polling());
}

KVR_TEST_MAIN(TestPresenceMonitor, QCoreApplication)
#include "tst_presencemonitor.moc"
