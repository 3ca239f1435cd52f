// The due times an exchange's steps wait in: in order, never early, shared where they end close
// together, and safe to use from inside a call (a step that asks for the next one, a call that
// opens a modal box which runs further calls).
#include "control/DeadlineQueue.h"
#include "support/TestMain.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace kvr;

class TestStepTimers : public QObject {
  Q_OBJECT

 private slots:
  void callsComeInOrderOfTheirDueTimes();
  void closeDueTimesShareOneWakeUp_data();
  void closeDueTimesShareOneWakeUp();
  void askingAgainReplacesTheCall();
  void aCallMayRunTheQueueAgain();
  void ticksShareAGridAndKeepTheirPeriod_data();
  void ticksShareAGridAndKeepTheirPeriod();
  void theStepClockNeverCallsEarly();
};

namespace {

// A queue on a clock the test sets.
struct TQueueRig {
  qint64 nowNs = 0;
  TDeadlineQueue queue{[this] { return nowNs; }, 1'000'000};
  QStringList ran;

  void At(qint64 ms) { nowNs = ms * 1'000'000; }
};

}  // namespace

void TestStepTimers::callsComeInOrderOfTheirDueTimes() {
  TQueueRig rig;
  auto a = rig.queue.NewTimer();
  auto b = rig.queue.NewTimer();
  auto c = rig.queue.NewTimer();
  a->CallAfter(40, [&] { rig.ran << "a"; });
  b->CallAfter(20, [&] { rig.ran << "b"; });
  c->CallAfter(20, [&] { rig.ran << "c"; });  // due with b, asked for after it
  rig.At(19);
  QCOMPARE(rig.queue.RunDue(), 0);
  rig.At(20);
  QCOMPARE(rig.queue.RunDue(), 2);
  QCOMPARE(rig.ran, QStringList({"b", "c"}));
  QVERIFY(a->Pending());
  QVERIFY(!b->Pending());
  rig.At(40);
  rig.queue.RunDue();
  QCOMPARE(rig.ran, QStringList({"b", "c", "a"}));
  QVERIFY(rig.queue.Empty());
}

void TestStepTimers::closeDueTimesShareOneWakeUp_data() {
  QTest::addColumn<int>("second");  // ms after the first's 40
  QTest::addColumn<qint64>("wakeMs");
  QTest::newRow("within a millisecond: woken together, at the later") << 1 << qint64(41);
  QTest::newRow("further: the first on its own") << 2 << qint64(40);
}

void TestStepTimers::closeDueTimesShareOneWakeUp() {
  QFETCH(int, second);
  QFETCH(qint64, wakeMs);
  TQueueRig rig;
  auto a = rig.queue.NewTimer();
  auto b = rig.queue.NewTimer();
  a->CallAfter(40, [] {});
  b->CallAfter(40 + second, [] {});
  QCOMPARE(rig.queue.NextWakeNs(), wakeMs * 1'000'000);
}

void TestStepTimers::askingAgainReplacesTheCall() {
  TQueueRig rig;
  auto timer = rig.queue.NewTimer();
  timer->CallAfter(10, [&] { rig.ran << "stale"; });
  timer->CallAfter(30, [&] { rig.ran << "fresh"; });
  rig.At(10);
  rig.queue.RunDue();
  QVERIFY(rig.ran.isEmpty());  // the first call can never come any more
  rig.At(30);
  rig.queue.RunDue();
  QCOMPARE(rig.ran, QStringList{"fresh"});
  timer->CallAfter(10, [&] { rig.ran << "cancelled"; });
  timer->Cancel();
  rig.At(100);
  QCOMPARE(rig.queue.RunDue(), 0);
  QVERIFY(!timer->Pending());
}

void TestStepTimers::aCallMayRunTheQueueAgain() {
  TQueueRig rig;
  auto step = rig.queue.NewTimer();
  auto poll = rig.queue.NewTimer();
  auto next = rig.queue.NewTimer();
  step->CallAfter(10, [&] {
    rig.ran << "step";
    // A box opened here runs the loop: a call due meanwhile comes inside it.
    rig.At(20);
    rig.queue.RunDue();
    step->CallAfter(5, [&] { rig.ran << "step again"; });
  });
  poll->CallAfter(20, [&] { rig.ran << "poll"; });
  next->CallAfter(40, [&] { rig.ran << "later"; });
  rig.At(10);
  rig.queue.RunDue();
  QCOMPARE(rig.ran, QStringList({"step", "poll"}));
  rig.At(25);
  rig.queue.RunDue();
  QCOMPARE(rig.ran, QStringList({"step", "poll", "step again"}));
  QVERIFY(next->Pending());
}

void TestStepTimers::ticksShareAGridAndKeepTheirPeriod_data() {
  // A 200 ms tick on a 10 ms grid, first asked for at `startMs`, its loop waking `lateMs` after
  // each due time; `ticks` are the moments it is due at.
  QTest::addColumn<int>("startMs");
  QTest::addColumn<int>("lateMs");
  QTest::addColumn<QList<qint64>>("ticks");
  QTest::newRow("asked on a grid point") << 0 << 0 << QList<qint64>{200, 400, 600};
  QTest::newRow("asked between: the first grid point after the wait, then every period")
      << 3 << 0 << QList<qint64>{210, 410, 610};
  QTest::newRow("a loop a little late keeps the period") << 3 << 4 << QList<qint64>{210, 410, 610};
  QTest::newRow("a loop a grid step late goes on from when it woke")
      << 0 << 15 << QList<qint64>{200, 420, 640};
}

void TestStepTimers::ticksShareAGridAndKeepTheirPeriod() {
  QFETCH(int, startMs);
  QFETCH(int, lateMs);
  QFETCH(QList<qint64>, ticks);
  TQueueRig rig;
  auto tick = rig.queue.NewTickTimer(10'000'000);
  QList<qint64> due;
  std::function<void()> again = [&] {
    due << rig.nowNs / 1'000'000 - lateMs;
    tick->CallAfter(200, again);
  };
  rig.At(startMs);
  tick->CallAfter(200, again);
  while (due.size() < ticks.size()) {
    const qint64 wake = *rig.queue.NextWakeNs();
    rig.nowNs = wake + qint64(lateMs) * 1'000'000;
    rig.queue.RunDue();
  }
  QCOMPARE(due, ticks);
  // An ordinary timer beside it is not moved onto the grid.
  tick->Cancel();
  auto step = rig.queue.NewTimer();
  rig.At(1003);
  step->CallAfter(40, [] {});
  QCOMPARE(rig.queue.NextWakeNs(), qint64(1043'000'000));
}

void TestStepTimers::theStepClockNeverCallsEarly() {
  // On the real clock a call may come late on a loaded machine, never early; a call asked for
  // from inside another is served by the same one system timer.
  TStepClock clock(TStepClock::ShareNs);
  auto timer = clock.NewTimer();
  QElapsedTimer elapsed;
  qint64 first = -1, second = -1;
  elapsed.start();
  timer->CallAfter(40, [&] {
    first = elapsed.nsecsElapsed();
    timer->CallAfter(20, [&] { second = elapsed.nsecsElapsed(); });
  });
  QTRY_VERIFY_WITH_TIMEOUT(second >= 0, 10000);
  QVERIFY2(first >= 40'000'000, qPrintable(QString::number(first)));
  QVERIFY2(second - first >= 20'000'000, qPrintable(QString::number(second - first)));
}

KVR_TEST_MAIN(TestStepTimers, QCoreApplication)
#include "tst_steptimers.moc"
