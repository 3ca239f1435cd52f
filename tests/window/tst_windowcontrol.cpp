// The main window's connection, presence, Write, Read and AutoWrite as the user meets them: on a
// scripted line and a virtual clock, where every answer, late or in time, lands at an exact
// moment; and a few smoke cases against the virtual module on a real pseudo-terminal.
#include "app/AppShell.h"
#include "app/Startup.h"
#include "protocol/Frames.h"
#include "protocol/Timing.h"
#include "serial/OpenDiagnosis.h"
#include "serial/PortDiscovery.h"
#include "support/FakeLine.h"
#include "support/ScriptedPeer.h"
#include "support/TestMain.h"
#include "support/VirtualWindow.h"
#include "support/WindowRig.h"
#include "window/Texts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

using namespace kvr;
using namespace kvr::test;

namespace {

// A limit in real time, so just the cases on the pseudo-terminal use it; those on the virtual
// clock move time on by themselves and wait through settle().
constexpr int Bound = 5000;  // ms; every wait below ends on an event long before

// Detects the module, then stops the poll so that the test decides what runs.
void DetectAndHoldPoll(TWindowRig& rig) {
  // A failing QVERIFY returns from this helper alone: the test is marked as failed, but the case
  // that called it runs on with its next line.
  QVERIFY(rig.waitDetected());
  // Stopping the poll holds until the next Write or Read, whose last step starts Timer2 again; a
  // case that needs the quiet for longer must stop it once more. Clearing the feedback lets later
  // checks compare the whole event list.
  rig.form->Timer2->stop();
  rig.feedback.clear();
}

// The frequency text and the list entries, which are what a Read can change. Cases take one before
// an exchange that must fail and compare it afterwards, to show that nothing of a rejected answer
// reached the window.
struct TWindowSnapshot {
  QString freq;
  QList<int> lists;
  bool operator==(const TWindowSnapshot&) const = default;
};

// The number of boxes shown, as an int, the type of the literal the port-change cases compare it
// with.
int rig_boxes(const TRecordingFeedback& feedback) { return int(feedback.boxes.size()); }

TWindowSnapshot Snapshot(const TForm1& form) {
  TWindowSnapshot s{form.FrequencyText(), {}};
  // The entries go in the order of AllParamLists, so two snapshots compare position by position.
  for (TParamList list : AllParamLists)
    s.lists << form.ListIndex(list);
  return s;
}

// The text a memo is expected to show for some bytes: 32 positions whatever the length, with
// missing ones as zero and anything after the 32nd left out. The three bytes 24 0a 05 give "0x24,
// 0x0a, 0x05, " followed by 29 times "0x00, " and a line feed.
QString Hex(const QByteArray& bytes) {
  QString s;
  // The cast to quint8 in the loop matters where char is signed: without it a byte such as 0xcc
  // would be widened as a negative number and printed as 0xffffffcc.
  for (int i = 0; i < 32; ++i)
    s += QString::asprintf("0x%02x, ", i < bytes.size() ? quint8(bytes[i]) : 0);
  return s + QLatin1Char('\n');
}

}  // namespace

// Two kinds of case share this class. Those on the virtual clock drive a TVirtualWindow, call the
// timer handlers themselves and let settle() run what follows, so the moment of an answer is
// exact. Those with names starting in "pty" use a TWindowRig and a running VirtualModule, where
// time is real, so they wait for conditions and check order and counts.
class TestWindowControl : public QObject {
  Q_OBJECT

 private slots:
  // On the virtual clock.
  void startFallsBackToFirstEntry();
  void startWithoutPortsShowsBox();
  void changingPortReopens();

  void hb71ShowsFamilyAndVersionOnce();
  void hb35LeavesVersionPanelAlone();
  void threeSilentPollsDeclareModuleGone();
  void oddReplyNeitherConfirmsNorLoses();
  void floodLeavesCountdownAlone();
  void vanishedModuleIsDeclaredGone();
  void lateAnswerIsNoAnswer_data();
  void lateAnswerIsNoAnswer();

  void autoWriteOncePerAppearance();
  void failingAutoWriteIsRetried();
  void untickingAfterDetectionKeepsStartedWrite();
  void buttonStopsPendingAutoWrite();

  void writeOutcomes_data();
  void writeOutcomes();
  void frequencyBoxLeavesWindowUsable();
  void readAppliesModuleParameters();
  void readRejectedStopsAtFirstBadField();
  void pollsInsideReadBoxCountDown();
  void threeByteReplyLeavesWindowUnchanged();
  void readFloodIsAnError();
  void busyPortIsTriedAgainUntilItsHolderLetsGo();

  void portChangeDuringReadFails_data();
  void portChangeDuringReadFails();
  void portChangeDuringWriteFails_data();
  void portChangeDuringWriteFails();
  void closingInsideEachWait_data();
  void closingInsideEachWait();

  // On a real pseudo-terminal, against the virtual module: order and counts.
  void init();
  // The prefix "pty" is not just a label: init() looks for it to decide whether a case needs a
  // pseudo-terminal. A new case on the real line must carry it, or it fails instead of being
  // skipped where none can be had.
  void ptyStartOpensRememberedPort();
  void ptyAutoWriteOncePerAppearance();
  void ptyWriteAtDesignValuesSendsTheFrame();
  void ptyStatusClearsWhenRunningIntervalEnds();
  void ptyClosingClosesTheFrequencyBox();
  void ptyPortListFollowsModulesAndReopensReplugged();
  void ptyClosingMidWriteExitsZero();
  void ptyReadBoxNamesAnotherReader();

  void frequencyBoxesSayWhatWasTypedAndTheRange_data();
  void frequencyBoxesSayWhatWasTypedAndTheRange();
  void readBoxSaysWhatTheModuleSent_data();
  void readBoxSaysWhatTheModuleSent();
  void writeBoxSaysWhatTheEchoLacked_data();
  void writeBoxSaysWhatTheEchoLacked();
  void writeAboveReadRangeSucceedsWithoutBox();
};

void TestWindowControl::startFallsBackToFirstEntry() {
  // The remembered name must match exactly: "TTYA" is not "ttyA", so entry 0 is used.
  TVirtualWindow w;
  // The settings must be on disk before open(), since the remembered port is looked up while the
  // window starts.
  w.writeIni("[PARA]\nSetupBox=TTYA\n");
  TForm1& form = w.open({QStringLiteral("aaa"), QStringLiteral("ttyA")});
  QCOMPARE(form.SetupBox->currentIndex(), 0);
  QVERIFY(!form.Session().IsOpen());  // "aaa" does not exist
  // The list is compared whole, so it fixes the order, the beep before the box, and also that
  // nothing else was announced.
  QCOMPARE(w.feedback.events,
           QStringList({QStringLiteral("error-beep"), QStringLiteral("box:") + texts::NoPort}));
  QCOMPARE(w.feedback.boxes[0].title, QStringLiteral("Err"));
  // A port that was chosen but could not be opened leaves the poll stopped. With no entry at all
  // the poll does run, as startWithoutPortsShowsBox() checks.
  QVERIFY(!form.Timer2->isActive());
  QCOMPARE(form.PanelText(0), QString());
  QVERIFY(w.link.sent.isEmpty());
}

// Builds the form by hand, with an enumerator that finds nothing and the port watch off, so the
// list stays empty for the whole case and the start has no entry to fall back to.
void TestWindowControl::startWithoutPortsShowsBox() {
  TVirtualWindow w;
  TForm1Options options;
  options.settingsPath = w.iniPath();
  options.feedback = &w.feedback;
  options.enumeratePorts = [](QStringList& out) { out.clear(); };
  options.link = &w.link;
  options.stepTimer = w.newStepTimer();
  options.watchPorts = false;
  // The form keeps using the feedback and the link that the options point to. Both belong to w,
  // which is declared first and so destroyed last; the order of the two must stay.
  TForm1 form(std::move(options));
  QCOMPARE(form.SetupBox->count(), 0);
  QCOMPARE(form.SetupBox->currentIndex(), -1);
  QVERIFY(!form.Session().IsOpen());
  QCOMPARE(w.feedback.events,
           QStringList({QStringLiteral("error-beep"), QStringLiteral("box:") + texts::NoPort}));
  QCOMPARE(w.feedback.boxes[0].title, QStringLiteral("Err"));
  QVERIFY(form.Timer2->isActive());  // started with the window, whatever the port
}

void TestWindowControl::changingPortReopens() {
  TVirtualWindow w;
  TForm1& form = w.openDetected();
  QCOMPARE(form.PanelText(2), QStringLiteral(" Model: HB71xx"));
  w.chooseB();
  QCOMPARE(form.PanelText(0), QStringLiteral("ttyB Opened"));
  // The reopen alone drops the presence and clears the family panel. The new module is found only
  // by the poll below, so what was known about ttyA's module is not carried over to ttyB.
  QCOMPARE(form.ConfigState().deviceState, DeviceAbsent);
  QCOMPARE(form.PanelText(2), QString());
  w.poll();
  QCOMPARE(form.PanelText(2), QStringLiteral(" Model: HB35xx"));
  QCOMPARE(form.PanelText(3), QString());  // cleared by the reopen, never set by an HB35xx
}

void TestWindowControl::hb71ShowsFamilyAndVersionOnce() {
  TVirtualWindow w;
  TForm1& form = w.openDetected();
  QCOMPARE(form.PanelText(2), QStringLiteral(" Model: HB71xx"));
  QCOMPARE(form.PanelText(3), QStringLiteral(" Ver:1.5"));
  // Placeholder texts show whether a panel is written again: if a later poll set it, the marker
  // would be gone, whereas comparing with the real text could not tell a rewrite from no write.
  form.SetPanelText(2, QStringLiteral("x"));
  form.SetPanelText(3, QStringLiteral("y"));
  w.poll(5);
  // Confirms that the five polls really sent their queries, so that the unchanged markers below
  // mean something. The query that detected the module is not among the five.
  QCOMPARE(w.link.FramesTo(QStringLiteral("ttyA"), QueryOpcode), 5);
  QCOMPARE(form.PanelText(2), QStringLiteral("x"));  // set on detection only
  QCOMPARE(form.PanelText(3), QStringLiteral("y"));
}

void TestWindowControl::hb35LeavesVersionPanelAlone() {
  TVirtualWindow w;
  // Set before openDetected(), because the family is learned from the reply to the poll made in
  // there.
  w.a->family = 35;
  TForm1& form = w.openDetected();
  QCOMPARE(form.PanelText(2), QStringLiteral(" Model: HB35xx"));
  QCOMPARE(form.PanelText(3), QString());
  form.SetPanelText(2, QStringLiteral("x"));
  form.SetPanelText(3, QStringLiteral("keep"));
  w.poll();
  QCOMPARE(form.PanelText(2), QStringLiteral(" Model: HB35xx"));  // on every reply
  QCOMPARE(form.PanelText(3), QStringLiteral("keep"));
}

// Follows the countdown of missed polls. Detection leaves it at 3, two silent polls bring it to 1
// with the module still present, and the third reaches 0, which is the step that declares it gone.
void TestWindowControl::threeSilentPollsDeclareModuleGone() {
  TVirtualWindow w;
  TForm1& form = w.openDetected();
  form.ConfigState().WrittenSinceDetect = true;
  w.a->silent = true;
  w.poll(2);
  QCOMPARE(form.ConfigState().deviceState, DevicePresent);
  QCOMPARE(form.PanelText(2), QStringLiteral(" Model: HB71xx"));
  w.poll();
  QCOMPARE(form.ConfigState().deviceState, DeviceAbsent);
  QCOMPARE(form.PanelText(2), QString());
  QCOMPARE(form.PanelText(3), QString());
  // The loss also clears the flag, and that is what allows AutoWrite to write once more when a
  // module appears again.
  QVERIFY(!form.ConfigState().WrittenSinceDetect);

  // The 8-bit countdown wraps: with nobody answering, the loss step comes back after 256 polls.
  form.ConfigState().WrittenSinceDetect = true;
  // Starting from 1 stands in for a long wait. After the loss the countdown is 0, the next silent
  // poll takes it to 255, and 255 more bring it back to 0, which makes 256.
  form.ConfigState().MissCountdown = 1;
  w.poll();
  QVERIFY(!form.ConfigState().WrittenSinceDetect);
  QCOMPARE(form.ConfigState().MissCountdown, 0);
  form.ConfigState().WrittenSinceDetect = true;
  // From 0 the countdown wraps to 255. The loss step belongs to arriving at 0, not to being
  // absent, so this poll leaves the flag set.
  w.poll();
  QCOMPARE(form.ConfigState().MissCountdown, 255);
  QVERIFY(form.ConfigState().WrittenSinceDetect);
}

void TestWindowControl::oddReplyNeitherConfirmsNorLoses() {
  TVirtualWindow w;
  w.a->oddReply = true;
  TForm1& form = w.open();
  w.poll(4);
  QCOMPARE(form.ConfigState().deviceState, DeviceAbsent);  // never confirms
  // Four polls were answered oddly and the countdown did not move. Had they counted as misses, it
  // would have gone from 0 through 255 to 252.
  QCOMPARE(form.ConfigState().MissCountdown, 0);

  w.a->oddReply = false;
  w.poll();
  QCOMPARE(form.ConfigState().deviceState, DevicePresent);
  w.a->oddReply = true;
  w.poll(4);
  QCOMPARE(form.ConfigState().deviceState, DevicePresent);  // never loses
  // Still 3 after four odd replies: as misses, the third of them would have reached 0 and lost the
  // module.
  QCOMPARE(form.ConfigState().MissCountdown, 3);
  QCOMPARE(form.PanelText(2), QStringLiteral(" Model: HB71xx"));
}

void TestWindowControl::floodLeavesCountdownAlone() {
  TVirtualWindow w;
  TForm1& form = w.openDetected();
  // The value 2 shows a change in either direction: a reply taken as an answer would set it back
  // to 3, and a miss would lower it to 1.
  form.ConfigState().MissCountdown = 2;
  // 300 bytes are more than the 256 a collection holds, so the poll discards them and treats the
  // reply neither as an answer nor as a silence.
  w.a->floodBytes = 300;
  w.poll(4);
  QCOMPARE(w.link.FramesTo(QStringLiteral("ttyA"), QueryOpcode), 4);
  QCOMPARE(form.ConfigState().deviceState, DevicePresent);
  QCOMPARE(form.ConfigState().MissCountdown, 2);
}

void TestWindowControl::vanishedModuleIsDeclaredGone() {
  TVirtualWindow w;
  TForm1& form = w.openDetected();
  // Kept so that the same module can be plugged in again further down.
  const auto module = w.a;
  w.link.Unplug(QStringLiteral("ttyA"));  // the adapter is pulled out

  // Write and Read fail with their usual texts while the module still counts as present.
  form.Button1Click();
  w.settle();
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::WriteFailed));
  QCOMPARE(w.feedback.boxes.size(), 1);
  QCOMPARE(w.feedback.boxes[0].text, QString::fromLatin1(texts::WriteErrorBox));
  form.Button2Click();
  w.settle();
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::ReadFailed));
  QCOMPARE(w.feedback.boxes.size(), 2);
  QCOMPARE(w.feedback.boxes[1].text, QString::fromLatin1(texts::ReadErrorBox));

  // Three polls go unanswered and the module is declared gone; the link stays open.
  w.poll(2);
  // The Write and the Read above both ran to their last step, which puts the countdown at 3
  // although they failed. So two polls leave 1 and the module is still present; the next one loses
  // it.
  QCOMPARE(form.ConfigState().deviceState, DevicePresent);
  w.poll();
  QCOMPARE(form.ConfigState().deviceState, DeviceAbsent);
  QCOMPARE(form.PanelText(2), QString());
  QVERIFY(form.Session().IsOpen());

  // Plugged in again and chosen again, it is found.
  w.link.Plug(QStringLiteral("ttyA"), module);
  // The entry selected in the list has not changed, so the handler is called directly, as when the
  // user picks the same port again. That reopens the link on the adapter that has returned.
  form.SetupBoxChange();
  w.settle();
  w.poll();
  QCOMPARE(form.ConfigState().deviceState, DevicePresent);
  QCOMPARE(form.PanelText(2), QStringLiteral(" Model: HB71xx"));
}

// In the late rows the module's delay is as long as the whole wait. The line times of frame and
// answer come on top of it, so the answer cannot be complete in time, whatever value the timing
// constant has.
void TestWindowControl::lateAnswerIsNoAnswer_data() {
  QTest::addColumn<QString>("exchange");
  QTest::addColumn<int>("delayMs");  // how long the module takes before it answers
  QTest::addColumn<bool>("inTime");

  // The frame takes its line time, the module its delay, the answer its own line time: an
  // answer complete by the end of the exchange's wait counts, a later one never does.
  QTest::newRow("poll, in time") << "poll" << 15 << true;
  QTest::newRow("poll, late") << "poll" << timing::PollReplyMs << false;
  QTest::newRow("read, in time") << "read" << 30 << true;
  QTest::newRow("read, late") << "read" << timing::ReadReplyMs << false;
  QTest::newRow("write, in time") << "write" << 70 << true;
  QTest::newRow("write, late") << "write" << timing::WriteReplyMs << false;
}

void TestWindowControl::lateAnswerIsNoAnswer() {
  QFETCH(QString, exchange);
  QFETCH(int, delayMs);
  QFETCH(bool, inTime);
  TVirtualWindow w;
  TForm1& form = w.openDetected();
  const TWindowSnapshot before = Snapshot(form);
  // Chosen so that both results show: an answered poll sets the countdown to 3, a missed one
  // lowers it to 1. Left at 3, an answer would change nothing visible.
  form.ConfigState().MissCountdown = 2;
  // Changed after the snapshot and the detection, so 868.3 can appear in the window only through a
  // Read whose answer was accepted.
  w.a->params = {868300, {5, 2, 4, 1, 9}};
  w.a->delayMs = delayMs;

  if (exchange == QLatin1String("poll")) {
    w.poll();
    QCOMPARE(form.ConfigState().MissCountdown, inTime ? 3 : 1);
    // The late bytes are in the driver when the next poll starts: they are no answer to it.
    w.a->silent = true;
    // Gives the late bytes time to arrive before the next poll. That poll must throw them away:
    // the module is silent now, so the countdown goes from 1 to 0 and the module is lost. Taken as
    // an answer, the old bytes would have set it to 3.
    w.clock.Advance(timing::PollReplyMs);
    w.poll();
    QCOMPARE(form.ConfigState().MissCountdown, inTime ? 2 : 0);
    QCOMPARE(form.ConfigState().deviceState, inTime ? DevicePresent : DeviceAbsent);
  } else if (exchange == QLatin1String("read")) {
    form.Button2Click();
    w.settle();
    QCOMPARE(form.PanelText(1),
             QString::fromLatin1(inTime ? texts::ReadSucceeded : texts::ReadFailed));
    QCOMPARE(form.FrequencyText(), inTime ? QStringLiteral("868.3") : before.freq);
    QCOMPARE(w.feedback.boxes.size(), inTime ? 0 : 1);
  } else {
    form.Button1Click();
    w.settle();
    QCOMPARE(form.PanelText(1),
             QString::fromLatin1(inTime ? texts::WriteSucceeded : texts::WriteFailed));
    QCOMPARE(form.ConfigState().WrittenSinceDetect, inTime);
    QCOMPARE(w.feedback.boxes.size(), inTime ? 0 : 1);
    // The module received and counted the write in both rows. When the echo is late only the
    // confirmation is missing, so a failed Write does not mean that the module kept its old
    // parameters.
    QCOMPARE(w.a->writes, 1);
  }
}

// Takes AutoWrite through its two steps by hand: the poll that detects the module starts Timer3,
// and Timer3's handler writes. Later polls go through poll(), after which a write that has become
// due is already done.
void TestWindowControl::autoWriteOncePerAppearance() {
  TVirtualWindow w;
  TForm1& form = w.open();
  form.AutoWrite->setChecked(true);
  form.Timer2Timer();  // the detection starts Timer3, which writes 50 ms later
  w.settle();
  QVERIFY(form.Timer3->isActive());
  QCOMPARE(form.Timer3->interval(), 50);
  QCOMPARE(w.a->writes, 0);
  form.Timer3Timer();
  w.settle();
  // The handler stops its own timer; otherwise it would fire every 50 ms and write again and
  // again.
  QVERIFY(!form.Timer3->isActive());
  QCOMPARE(w.a->writes, 1);
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::WriteSucceeded));

  w.poll(8);
  QCOMPARE(w.a->writes, 1);  // none while it stays

  w.a->silent = true;
  // The successful write and the eight answered polls left the countdown at 3, so three silent
  // polls are just enough to lose the module and make the next answer a new appearance.
  w.poll(3);
  QCOMPARE(form.ConfigState().deviceState, DeviceAbsent);
  w.a->silent = false;
  w.poll();
  QCOMPARE(w.a->writes, 2);  // a new appearance
  QVERIFY(w.feedback.boxes.isEmpty());
}

// A mismatching echo leaves WrittenSinceDetect unset, and that flag is what holds AutoWrite back.
// So the next answered poll starts another write: three polls give three writes and three error
// beeps.
void TestWindowControl::failingAutoWriteIsRetried() {
  TVirtualWindow w;
  w.a->mismatch = true;
  TForm1& form = w.open();
  form.AutoWrite->setChecked(true);
  for (int i = 1; i <= 3; ++i) {
    w.poll();
    QCOMPARE(w.a->writes, i);  // after every answered poll
  }
  QVERIFY(w.feedback.boxes.isEmpty());  // AutoWrite never announces a failure with a box
  QCOMPARE(w.feedback.errorBeeps, 3);
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::WriteFailed));
  QVERIFY(!form.ConfigState().WrittenSinceDetect);
}

// The check box is looked at when the poll starts Timer3, not when Timer3 fires. Unticking it in
// between does not take back a write already on its way.
void TestWindowControl::untickingAfterDetectionKeepsStartedWrite() {
  TVirtualWindow w;
  TForm1& form = w.open();
  form.AutoWrite->setChecked(true);
  form.Timer2Timer();  // the detection starts Timer3
  w.settle();
  QVERIFY(form.Timer3->isActive());
  form.AutoWrite->setChecked(false);
  form.Timer3Timer();
  w.settle();
  QCOMPARE(w.a->writes, 1);
}

void TestWindowControl::buttonStopsPendingAutoWrite() {
  TVirtualWindow w;
  TForm1& form = w.openDetected();
  form.AutoWrite->setChecked(true);
  // Puts the window in the moment between a poll that has started Timer3 and the write 50 ms
  // later. The click must stop that timer, or the module would be written twice, once by the
  // button and once by AutoWrite.
  form.Timer3->start();  // as a poll would have, just before the click
  form.Button1->click();
  w.settle();
  QVERIFY(!form.Timer3->isActive());
  QCOMPARE(w.a->writes, 1);
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::WriteSucceeded));
}

// One row for each way a Write can end. The early refusals for a missing port or module stop
// before the Write takes hold, hence finished is false; a bad frequency is refused later, with
// finished true but nothing sent.
void TestWindowControl::writeOutcomes_data() {
  QTest::addColumn<QString>("setup");  // no port, silent, mismatch, module
  QTest::addColumn<bool>("autoWrite");
  QTest::addColumn<bool>("wide");
  QTest::addColumn<QString>("freq");
  QTest::addColumn<QString>("beep");
  QTest::addColumn<QString>("status");
  QTest::addColumn<QString>("box");
  QTest::addColumn<QString>("title");
  QTest::addColumn<bool>("owned");
  QTest::addColumn<bool>("sent");
  QTest::addColumn<bool>("finished");  // reached its last step: countdown reset, busy cleared

  const QString none;
  QTest::newRow("narrow, no port")
      << "no port" << false << false << "434"
      << "error-beep" << none << texts::NoPort << "Err" << true << false << false;
  QTest::newRow("narrow, no module, AutoWrite")
      << "silent" << true << false << "434"
      << "error-beep" << texts::WriteNoDevice << none << none << true << false << false;
  QTest::newRow("narrow, no module")
      << "silent" << false << false << "434"
      << "error-beep" << none << texts::NoDevice << "Error" << true << false << false;
  // This text is the one whose box has no owner, hence owned is false here and in the next row.
  // AutoWrite does not suppress the frequency boxes, as the rows with it ticked show.
  QTest::newRow("frequency not a number")
      << "module" << false << false << "abc"
      << "error-beep" << none << texts::FreqNotANumber << "Err" << false << false << true;
  QTest::newRow("frequency empty, AutoWrite")
      << "module" << true << false << ""
      << "error-beep" << none << texts::FreqNotANumber << "Err" << false << false << true;
  QTest::newRow("frequency above 960")
      << "module" << false << false << "970"
      << "error-beep" << none << texts::FreqOutOfRange << "Error" << true << false << true;
  QTest::newRow("frequency below 140")
      << "module" << true << false << "139.99"
      << "error-beep" << none << texts::FreqOutOfRange << "Error" << true << false << true;
  QTest::newRow("echo differs, AutoWrite")
      << "mismatch" << true << false << "434"
      << "error-beep" << texts::WriteFailed << none << none << true << true << true;
  QTest::newRow("echo differs") << "mismatch" << false << false << "434"
                                << "error-beep" << texts::WriteFailed << texts::WriteErrorBox
                                << "Error" << true << true << true;
  // 960 is itself a valid frequency, so the upper limit is included.
  QTest::newRow("confirmed") << "module" << false << false << "960"
                             << "success-beep" << texts::WriteSucceeded << none << none << true
                             << true << true;
  // In wide mode the Write does not ask whether a module is present: the frame goes out, and the
  // missing echo is what makes it fail. The narrow rows above refuse the same situation without
  // sending.
  QTest::newRow("wide, no module") << "silent" << false << true << "434"
                                   << "error-beep" << texts::WriteFailed << texts::WriteErrorBox
                                   << "Error" << true << true << true;
  // Fails while trying to send, so sent is false, yet the Write still goes through its last step
  // and reports WriteFailed.
  QTest::newRow("wide, no port") << "no port" << false << true << "434"
                                 << "error-beep" << texts::WriteFailed << texts::WriteErrorBox
                                 << "Error" << true << false << true;
}

void TestWindowControl::writeOutcomes() {
  QFETCH(QString, setup);
  QFETCH(bool, autoWrite);
  QFETCH(bool, wide);
  QFETCH(QString, freq);
  QFETCH(QString, beep);
  QFETCH(QString, status);
  QFETCH(QString, box);
  QFETCH(QString, title);
  QFETCH(bool, owned);
  QFETCH(bool, sent);
  QFETCH(bool, finished);

  TVirtualWindow w;
  w.a->silent = setup == QLatin1String("silent");
  w.a->mismatch = setup == QLatin1String("mismatch");
  TForm1& form = w.open(setup == QLatin1String("no port") ? QStringList{}
                                                          : QStringList{QStringLiteral("ttyA")});
  form.Timer2Timer();  // finds the module, or hears nothing
  w.settle();
  QCOMPARE(form.ConfigState().deviceState,
           setup == QLatin1String("module") || setup == QLatin1String("mismatch") ? DevicePresent
                                                                                  : DeviceAbsent);
  // With the poll stopped here, Timer2 running at the end of the case can only be the work of the
  // Write. The start and the detection may have beeped or shown a box as well, so the feedback is
  // cleared too.
  form.Timer2->stop();
  form.Timer3->stop();
  w.feedback.clear();
  // A double click on this label is what switches the window to wide mode.
  if (wide) QTest::mouseDClick(form.Label15, Qt::LeftButton);
  // Ticked only after the detecting poll, which would otherwise have started a write of its own.
  form.AutoWrite->setChecked(autoWrite);
  form.SetFrequencyText(freq);
  // A marker value that no step of a Write produces: 42 at the end means the countdown was left
  // alone, 3 means the last step set it.
  form.ConfigState().MissCountdown = 42;

  form.Button1->click();
  w.settle();

  QCOMPARE(w.feedback.events.value(0), beep);
  QCOMPARE(form.PanelText(1), status);
  if (box.isEmpty()) {
    QVERIFY(w.feedback.boxes.isEmpty());
  } else {
    QCOMPARE(w.feedback.boxes.size(), 1);
    QCOMPARE(w.feedback.boxes[0].text, box);
    QCOMPARE(w.feedback.boxes[0].title, title);
    QCOMPARE(w.feedback.boxes[0].owned, owned);
  }
  QCOMPARE(!form.Memo1->toPlainText().isEmpty(), sent);
  QCOMPARE(w.link.FramesTo(QStringLiteral("ttyA"), WriteOpcode), sent ? 1 : 0);
  // Only a Write that got as far as sending (or trying to) gives the module three more polls.
  const bool reachedEnd = finished && (sent || status == QLatin1String(texts::WriteFailed));
  // For "abc" the row is finished but nothing was sent and the status is empty, so 42 stays. For
  // "wide, no port" nothing was sent either, but the status is WriteFailed, so 3 is expected.
  QCOMPARE(form.ConfigState().MissCountdown, reachedEnd ? 3 : 42);
  QCOMPARE(form.Timer2->isActive(), finished);
  QVERIFY(form.Button1->isEnabled());
}

void TestWindowControl::frequencyBoxLeavesWindowUsable() {
  TVirtualWindow w;
  TForm1& form = w.openDetected();
  form.SetFrequencyText(QStringLiteral("x"));
  bool buttonsWhileOpen = true;
  w.feedback.whileOpen = [&] {
    buttonsWhileOpen = form.Button1->isEnabled();
    // Correcting the text while the box is open does not revive the refused Write: none is sent,
    // and the user has to click again.
    form.SetFrequencyText(QStringLiteral("434"));  // the user may correct it meanwhile
  };
  form.Button1->click();
  w.settle();
  QCOMPARE(w.feedback.boxes.size(), 1);
  QVERIFY(!w.feedback.boxes[0].owned);
  QVERIFY(!buttonsWhileOpen);  // busy until the box is closed
  QVERIFY(form.Button1->isEnabled());
  QCOMPARE(w.a->writes, 0);
}

void TestWindowControl::readAppliesModuleParameters() {
  TVirtualWindow w;
  w.a->params = {868300, {5, 2, 4, 1, 9}};
  TForm1& form = w.openDetected();
  form.Button2->click();
  w.settle();
  QCOMPARE(form.FrequencyText(), QStringLiteral("868.3"));
  QCOMPARE(form.Rf_Rate_Box->currentIndex(), 5);
  QCOMPARE(form.Pow_Amp->currentIndex(), 2);
  QCOMPARE(form.Series_Rate_Box->currentIndex(), 4);
  QCOMPARE(form.Series_Parity->currentIndex(), 1);
  QCOMPARE(form.wake_time->currentIndex(), 9);
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::ReadSucceeded));
  QCOMPARE(w.feedback.events, QStringList{QStringLiteral("success-beep")});
  // The reply is shown as it came: 24 0a 05, then the frequency in kHz with the highest byte first
  // (0d3fcc is 868300), then the five indices in the order air rate, power, serial rate, parity,
  // wake time.
  QCOMPARE(form.Memo2->toPlainText(),
           Hex(QByteArray("$\x0a\x05", 3) + QByteArray::fromHex("0d3fcc0502040109")));
  QVERIFY(form.Memo1->toPlainText().isEmpty());  // queries are never shown
  QVERIFY(form.Timer2->isActive());
  QCOMPARE(form.ConfigState().MissCountdown, 3);
  // Just the last three waits are compared, because the detecting poll before them has waited too.
  // A Read is two settling waits and then the wait for the reply.
  QCOMPARE(w.clock.waits.mid(w.clock.waits.size() - 3),
           QList<int>({timing::ReadSettleMs, timing::ReadSettleMs, timing::ReadReplyMs}));
}

// The fields are checked and applied one after another, with no way back. Frequency, air rate,
// power and serial rate are already in the window when parity 3 is refused; parity and wake time
// keep their old entries.
void TestWindowControl::readRejectedStopsAtFirstBadField() {
  TVirtualWindow w;
  w.a->params = {500000, {1, 4, 6, 3, 2}};  // parity 3 is out of range
  TForm1& form = w.openDetected();
  bool pollingWhileOpen = false, buttonsWhileOpen = true;
  // The hook runs while the box is up, the one moment at which the poll and the buttons can be
  // seen in their in-between state. Both variables start with the wrong value, so a hook that did
  // not run would fail the checks.
  w.feedback.whileOpen = [&] {
    pollingWhileOpen = form.Timer2->isActive();
    buttonsWhileOpen = form.Button2->isEnabled();
  };
  form.Button2->click();
  w.settle();
  QCOMPARE(form.FrequencyText(), QStringLiteral("500"));
  QCOMPARE(form.Rf_Rate_Box->currentIndex(), 1);
  QCOMPARE(form.Pow_Amp->currentIndex(), 4);
  QCOMPARE(form.Series_Rate_Box->currentIndex(), 6);
  QCOMPARE(form.Series_Parity->currentIndex(), 0);  // as it was
  QCOMPARE(form.wake_time->currentIndex(), 5);      // as it was
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::ReadFailed));
  QCOMPARE(w.feedback.events, QStringList({QStringLiteral("error-beep"),
                                           QStringLiteral("box:") + texts::ReadErrorBox}));
  QCOMPARE(w.feedback.boxes[0].title, QStringLiteral("Error"));
  QVERIFY(pollingWhileOpen);   // the poll runs on inside the box
  QVERIFY(!buttonsWhileOpen);  // the buttons wait for it to close
  QVERIFY(form.Button2->isEnabled());
}

void TestWindowControl::pollsInsideReadBoxCountDown() {
  // The poll runs on while the "read Error!!" box is open; the Read gives the module its three
  // more polls only at its last step, once the box is closed.
  TVirtualWindow w;
  w.a->params = {500000, {1, 4, 6, 3, 2}};  // rejected
  TForm1& form = w.openDetected();
  // One miss is now enough to lose the module, so the single silent poll inside the box does it.
  // The Read's last step then sets the countdown to 3 but does not bring the presence back.
  form.ConfigState().MissCountdown = 1;
  w.feedback.whileOpen = [&] {
    w.a->silent = true;
    form.Timer2Timer();
    w.settle();
  };
  form.Button2->click();
  w.settle();
  QCOMPARE(w.feedback.boxes.size(), 1);
  QCOMPARE(form.ConfigState().deviceState, DeviceAbsent);  // lost inside the box
  QCOMPARE(form.PanelText(2), QString());
  QCOMPARE(form.ConfigState().MissCountdown, 3);
}

void TestWindowControl::threeByteReplyLeavesWindowUnchanged() {
  TVirtualWindow w;
  // These three bytes carry the family and the version, which is as much as a poll needs. A Read
  // also needs the parameters after them and must refuse the reply before touching a field.
  w.a->fixedReply = QByteArray("$\x0a\x05", 3);
  TForm1& form = w.openDetected();  // three bytes are enough for the poll
  QCOMPARE(form.ConfigState().deviceState, DevicePresent);
  const TWindowSnapshot before = Snapshot(form);
  form.Button2->click();
  w.settle();
  QVERIFY(Snapshot(form) == before);
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::ReadFailed));
  QCOMPARE(w.feedback.boxes.size(), 1);
  QCOMPARE(w.feedback.boxes[0].text, QString::fromLatin1(texts::ReadErrorBox));
}

void TestWindowControl::readFloodIsAnError() {
  TVirtualWindow w;
  TForm1& form = w.openDetected();
  w.a->floodBytes = 300;
  form.Button2->click();
  w.settle();
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::ReadFailed));
  QVERIFY(form.Memo2->toPlainText().isEmpty());  // nothing was collected
  QVERIFY(!form.Timer1->isActive());             // so the text stays until Timer1 next runs
  QCOMPARE(w.feedback.boxes.size(), 1);
}

void TestWindowControl::busyPortIsTriedAgainUntilItsHolderLetsGo() {
  TVirtualWindow w;
  // Marked as held before open(), so the attempt made at the start already finds the port busy.
  w.link.held.insert(QStringLiteral("ttyA"));
  TForm1& form = w.open();
  QVERIFY(!form.Session().IsOpen());
  QCOMPARE(w.feedback.boxes.size(), 1);
  const QString why = w.feedback.boxes[0].detail;
  QVERIFY2(why.startsWith(QStringLiteral("ttyA")) && why.contains(QStringLiteral("busy")),
           qPrintable(why));
  QVERIFY(form.Control().WaitingForPort());
  QCOMPARE(form.PanelText(0), QString());
  QCOMPARE(form.PanelToolTip(0), why);  // the reason stays while the port is closed

  // A Read meanwhile says why there is no port.
  w.read();
  QCOMPARE(w.feedback.boxes.size(), 2);
  QCOMPARE(w.feedback.boxes[1].text, QString::fromLatin1(texts::NoPort));
  QCOMPARE(w.feedback.boxes[1].detail, why);

  // Tried again quietly while it is held, then opened once its holder lets go.
  form.Control().PortRetryDue();
  w.settle();
  QCOMPARE(w.feedback.boxes.size(), 2);
  QVERIFY(form.Control().WaitingForPort());
  // Letting go does not open anything by itself: the window learns of it at the next retry. The
  // retry is called directly here, in place of the timer that would bring it.
  w.link.held.clear();
  form.Control().PortRetryDue();
  w.settle();
  QVERIFY(form.Session().IsOpen());
  QVERIFY(!form.Control().WaitingForPort());
  QCOMPARE(form.PanelText(0), QStringLiteral("ttyA Opened"));
  QCOMPARE(form.PanelToolTip(0), QString());
  QCOMPARE(w.feedback.boxes.size(), 2);
  QVERIFY(form.Timer2->isActive());
  w.poll();
  QCOMPARE(form.PanelText(2), QStringLiteral(" Model: HB71xx"));
}

// Each row lands in one of the three waits of a Read: the two settling waits and the wait for the
// reply. The moments depend on the timing constants, so a change there means checking that each
// row still hits the wait it is named after.
void TestWindowControl::portChangeDuringReadFails_data() {
  QTest::addColumn<int>("at");  // ms after the click
  QTest::newRow("first settle") << 50;
  QTest::newRow("second settle") << 150;
  QTest::newRow("reply wait") << 230;
}

void TestWindowControl::portChangeDuringReadFails() {
  QFETCH(int, at);
  TVirtualWindow w;
  TForm1& form = w.openDetected();
  const TWindowSnapshot before = Snapshot(form);
  // Arranged before the click, so the change falls due while the Read is waiting and the clock is
  // being moved on.
  w.clock.After(at, [&] { w.chooseB(); });
  form.Button2Click();
  w.settle();

  // The Read ends as failed; nothing of ttyB's module is shown as its answer.
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::ReadFailed));
  QVERIFY(Snapshot(form) == before);
  // An ordinary failed Read shows a box. Here the user changed the port, so the failure is told by
  // the status text and one beep.
  QCOMPARE(rig_boxes(w.feedback), 0);
  QCOMPARE(w.feedback.errorBeeps, 1);
  QCOMPARE(w.feedback.successBeeps, 0);
  // In the two settling rows the query has not gone out when the port changes. The Read must end
  // there instead of sending its query to the module on the new port.
  QCOMPARE(w.link.FramesTo(QStringLiteral("ttyB"), QueryOpcode), 0);
  QVERIFY(form.Button2->isEnabled());
  QVERIFY(form.Timer2->isActive());
  QCOMPARE(form.PanelText(0), QStringLiteral("ttyB Opened"));

  // The poll goes on with the new port.
  form.Timer2Timer();
  w.settle();
  QCOMPARE(form.PanelText(2), QStringLiteral(" Model: HB35xx"));
}

// A Write has one settling wait before the frame and then the wait for the echo. In the first row
// nothing has been sent yet, in the second the frame has already gone to ttyA.
void TestWindowControl::portChangeDuringWriteFails_data() {
  QTest::addColumn<int>("at");
  QTest::newRow("settle") << 100;
  QTest::newRow("reply wait") << 250;
}

void TestWindowControl::portChangeDuringWriteFails() {
  QFETCH(int, at);
  TVirtualWindow w;
  TForm1& form = w.openDetected();
  w.clock.After(at, [&] { w.chooseB(); });
  form.Button1Click();
  w.settle();

  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::WriteFailed));
  QCOMPARE(rig_boxes(w.feedback), 0);
  QCOMPARE(w.feedback.errorBeeps, 1);
  // The most important check of the case: parameters meant for the module on ttyA must not end up
  // in the one on ttyB.
  QCOMPARE(w.link.FramesTo(QStringLiteral("ttyB"), WriteOpcode), 0);
  QCOMPARE(w.link.ModuleOn(QStringLiteral("ttyB"))->writes, 0);
  QVERIFY(!form.ConfigState().WrittenSinceDetect);
  QVERIFY(form.Button1->isEnabled());
  QVERIFY(form.Timer2->isActive());
  QCOMPARE(form.PanelText(0), QStringLiteral("ttyB Opened"));
}

void TestWindowControl::closingInsideEachWait_data() {
  QTest::addColumn<QString>("operation");
  QTest::addColumn<int>("at");
  QTest::newRow("write, settle") << "write" << 50;
  QTest::newRow("write, reply wait") << "write" << 250;
  QTest::newRow("read, between purge and query") << "read" << 150;
  QTest::newRow("read, reply wait") << "read" << 230;
  QTest::newRow("poll") << "poll" << 10;
}

void TestWindowControl::closingInsideEachWait() {
  QFETCH(QString, operation);
  QFETCH(int, at);
  TVirtualWindow w;
  TForm1& form = w.openDetected();
  // A known value for the last check: had the interrupted poll still been counted as missed, 2
  // would be left.
  form.ConfigState().MissCountdown = 3;
  w.clock.After(at, [&] { form.close(); });
  if (operation == QLatin1String("write"))
    form.Button1Click();
  else if (operation == QLatin1String("read"))
    form.Button2Click();
  else
    form.Timer2Timer();
  w.settle();

  // After the close, the exchange that was waiting must end without reporting a result, since its
  // window is going away.
  QVERIFY(w.feedback.events.isEmpty());  // no box, no beep
  QVERIFY(!form.Session().IsOpen());
  QVERIFY(!form.Timer1->isActive());
  QVERIFY(!form.Timer2->isActive());
  QVERIFY(w.readIni().contains("SetupBox=ttyA"));  // saved as designed
  // The exchange under way was dropped with the window: it counted for nothing.
  QCOMPARE(form.ConfigState().MissCountdown, 3);
}

// Qt Test calls init() before each test function and each of its data rows, hence the check of the
// name. A machine without pseudo-terminals gets the "pty" cases skipped, not failed, and the
// others still run.
void TestWindowControl::init() {
  if (!QByteArray(QTest::currentTestFunction()).startsWith("pty")) return;
  // Opening a master side is the whole probe; it is closed at once and the modules open their own.
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0)
    QSKIP(qPrintable(QStringLiteral("no pseudo-terminal can be had here: ") +
                     QString::fromLocal8Bit(std::strerror(errno))));
  ::close(fd);
}

void TestWindowControl::ptyStartOpensRememberedPort() {
  TWindowRig rig;
  rig.startModule();
  rig.writeIni("[PARA]\nSetupBox=vmodem0\n");
  // "aaa" stands first in the list, so falling back to entry 0 would be noticed: the module's port
  // can only be selected through the remembered name.
  TForm1& form = rig.open(QStringList{QStringLiteral("aaa"), QStringLiteral("vmodem0")});
  QCOMPARE(form.SetupBox->currentText(), QStringLiteral("vmodem0"));
  QVERIFY(form.Session().IsOpen());
  QCOMPARE(form.PanelText(0), QStringLiteral("vmodem0 Opened"));
  QVERIFY(rig.feedback.boxes.isEmpty());
  QVERIFY(rig.waitDetected());
}

void TestWindowControl::ptyAutoWriteOncePerAppearance() {
  TWindowRig rig;
  rig.startModule();
  TForm1& form = rig.open();
  form.AutoWrite->setChecked(true);
  QTRY_COMPARE_WITH_TIMEOUT(rig.module->counters().writesReceived, 1u, Bound);
  QTRY_COMPARE_WITH_TIMEOUT(form.PanelText(1), QString::fromLatin1(texts::WriteSucceeded), Bound);
  const auto seen = rig.module->counters().queriesAnswered;
  // Real time has no exact number of polls, so the case waits for at least eight more answers.
  // That gives a second write ample opportunity before the count is checked.
  QTRY_VERIFY_WITH_TIMEOUT(rig.module->counters().queriesAnswered >= seen + 8, Bound);
  QCOMPARE(rig.module->counters().writesReceived, 1u);  // none while it stays

  rig.module->setSilent(true);
  QTRY_COMPARE_WITH_TIMEOUT(form.ConfigState().deviceState, DeviceAbsent, Bound);
  rig.module->setSilent(false);
  QTRY_COMPARE_WITH_TIMEOUT(rig.module->counters().writesReceived, 2u, Bound);
  QVERIFY(rig.feedback.boxes.isEmpty());
}

void TestWindowControl::ptyWriteAtDesignValuesSendsTheFrame() {
  TWindowRig rig;
  // The module starts with values that differ from what is about to be written, so the 433920
  // found in it later must come from this Write.
  rig.startModule({.params = {500000, {0, 0, 0, 0, 0}}});
  TForm1& form = rig.open();
  DetectAndHoldPoll(rig);
  form.SetFrequencyText(QStringLiteral("433.92"));  // lists are at their design entries
  form.Button1->click();
  QVERIFY(rig.waitIdle());

  QByteArray frame;
  // The memo leaves out the first byte of the preamble, hence the loop starts at 1. The opcode 90
  // follows, then 069f00, which is 433920 kHz, then the indices 3 7 3 0 5.
  for (int i = 1; i < 6; ++i)
    frame += char(CommandPreamble[size_t(i)]);
  frame += QByteArray::fromHex("90069f000307030005");
  QCOMPARE(form.Memo1->toPlainText(), Hex(frame));
  QCOMPARE(form.Memo2->toPlainText(),
           Hex(QByteArray("$\x0a\x05", 3) + QByteArray::fromHex("069f0003070300") + '\x05'));
  QCOMPARE(rig.module->params().kHz, 433920u);
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::WriteSucceeded));
  QCOMPARE(rig.feedback.events, QStringList{QStringLiteral("success-beep")});
  QVERIFY(form.ConfigState().WrittenSinceDetect);
  QCOMPARE(form.ConfigState().MissCountdown, 3);
  QVERIFY(form.Timer1->isActive());
  QVERIFY(form.Timer2->isActive());
  QVERIFY(form.Button1->isEnabled());
}

void TestWindowControl::ptyStatusClearsWhenRunningIntervalEnds() {
  TWindowRig rig;
  rig.startModule();
  TForm1& form = rig.open();
  DetectAndHoldPoll(rig);
  form.Button1->click();
  QVERIFY(rig.waitIdle());
  QVERIFY(form.Timer1->isActive());
  // Measured while the interval from the first Write is running. Were Timer1 restarted by the
  // second Write, the time remaining afterwards would be back near the full interval and not below
  // this value.
  const int left = form.Timer1->remainingTime();
  // The first Write started the poll again at its last step, so it has to be stopped a second
  // time.
  form.Timer2->stop();
  form.Button1->click();  // starts Timer1 twice more while it runs
  QVERIFY(rig.waitIdle());
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::WriteSucceeded));
  QVERIFY(form.Timer1->isActive());
  QVERIFY(form.Timer1->remainingTime() < left);  // the running interval was not restarted
  QTRY_COMPARE_WITH_TIMEOUT(form.PanelText(1), QString(), Bound);
  QVERIFY(!form.Timer1->isActive());
}

void TestWindowControl::ptyClosingClosesTheFrequencyBox() {
  // The box without owner leaves the main window usable, so the user may close the window
  // while it is open: the box goes with it and the Write ends without another word.
  TWindowRig rig;
  rig.startModule();
  TForm1& form = rig.open();
  DetectAndHoldPoll(rig);
  form.show();
  form.SetFrequencyText(QStringLiteral("abc"));
  // Far longer than the case may last: if closing the window did not take the box down, waitIdle()
  // would not succeed. The box can go only by being dismissed, which is counted below.
  rig.feedback.boxOpenMs = 60000;
  // The close comes shortly after the box has opened, from the event loop, as a user's would. The
  // form is the timer's context object, so the call is dropped if the form is gone by then.
  rig.feedback.whileOpen = [&] { QTimer::singleShot(50, &form, &QWidget::close); };
  form.Button1->click();
  QVERIFY(rig.waitIdle());
  QCOMPARE(rig.feedback.dismissed, 1);
  QCOMPARE(rig.feedback.events, QStringList({QStringLiteral("error-beep"),
                                             QStringLiteral("box:") + texts::FreqNotANumber}));
  QVERIFY(!form.Session().IsOpen());
  QVERIFY(!form.Timer2->isActive());
}

void TestWindowControl::ptyPortListFollowsModulesAndReopensReplugged() {
  // The window's list is this test's virtual ports as the system lists them, and it follows
  // them as modules start and stop.
  TWindowRig rig;
  TForm1Options options;
  options.settingsPath = rig.iniPath();
  options.feedback = &rig.feedback;
  options.link = &rig.link;
  options.stepTimer = rig.newStepTimer();
  // Only names that lead to a pseudo-terminal are passed on. Serial ports the machine really has
  // would otherwise upset the counts checked below.
  options.enumeratePorts = [](QStringList& out) {
    QStringList all;
    EnumerateSerialPorts(all);
    out.clear();
    for (const QString& name : all)
      if (PortDevicePath(name).startsWith(QLatin1String("/dev/pts/"))) out << name;
  };
  rig.form = std::make_unique<TForm1>(std::move(options));
  TForm1& form = *rig.form;
  QCOMPARE(form.SetupBox->count(), 0);
  QCOMPARE(rig.feedback.boxes.size(), 1);  // no port at start, as designed
  rig.feedback.clear();

  // A module started after the window shows up, and nothing is opened by itself.
  rig.startModule();
  QTRY_COMPARE_WITH_TIMEOUT(form.SetupBox->count(), 1, Bound);
  QCOMPARE(form.SetupBox->itemText(0), QStringLiteral("vmodem0"));
  QCOMPARE(form.SetupBox->currentIndex(), -1);
  QVERIFY(!form.Session().IsOpen());

  // Selecting the entry and then calling the handler stands for the user's choice; until then the
  // port that appeared is listed but not opened.
  form.SetupBox->setCurrentIndex(0);
  form.SetupBoxChange();
  QVERIFY(rig.waitIdle());
  QVERIFY(rig.waitDetected());
  // Runs to the end of the case, so the list still has two entries when vmodem0 has gone and come
  // back.
  VirtualModule other({.name = QStringLiteral("vmodem1")});
  QVERIFY(other.Start());
  QTRY_COMPARE_WITH_TIMEOUT(form.SetupBox->count(), 2, Bound);
  QCOMPARE(form.SetupBox->currentText(), QStringLiteral("vmodem0"));  // the choice stays

  // Pulled out: the entry stays while its module is declared gone.
  rig.module->Stop();
  QTRY_COMPARE_WITH_TIMEOUT(form.ConfigState().deviceState, DeviceAbsent, Bound);
  // The missed polls and the link's own knowledge that the device has gone are separate signs, and
  // they may come in either order, so both are waited for.
  QTRY_VERIFY_WITH_TIMEOUT(form.Session().DeviceLost(), Bound);
  QCOMPARE(form.SetupBox->currentText(), QStringLiteral("vmodem0"));
  QCOMPARE(form.PanelText(2), QString());

  // Plugged back under the same name: reopened by itself, detected again, no box.
  rig.startModule();
  QTRY_VERIFY_WITH_TIMEOUT(!form.Session().DeviceLost(), Bound);
  QVERIFY(rig.waitDetected(Bound));
  QCOMPARE(form.PanelText(0), QStringLiteral("vmodem0 Opened"));
  QCOMPARE(form.PanelText(2), QStringLiteral(" Model: HB71xx"));
  QVERIFY(rig.feedback.boxes.isEmpty());
  QCOMPARE(form.SetupBox->count(), 2);
}

void TestWindowControl::ptyClosingMidWriteExitsZero() {
  // The whole application: the window is closed by the user while a Write waits.
  TWindowRig rig;
  rig.startModule();
  const TForm1Options options = rig.appOptions(QStringLiteral("vmodem0"));
  // RunKvrTool() builds the window itself and returns only when the application ends, so
  // everything the user does has to be arranged beforehand. This timer looks for the window until
  // the module has been detected, then acts once.
  QTimer driver;
  driver.setInterval(20);
  QObject::connect(&driver, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* form = qobject_cast<TForm1*>(w);
      if (!form || form->ConfigState().deviceState != DevicePresent) continue;
      driver.stop();
      // The close is scheduled before the click, so it is already pending when the Write begins
      // and falls due while the Write waits.
      QTimer::singleShot(100, form, &QWidget::close);
      form->Button1->click();
    }
  });
  driver.start();
  QCOMPARE(RunKvrTool(*qApp, options), 0);
  QVERIFY(rig.feedback.boxes.isEmpty());
  QVERIFY(rig.readIni().contains("FrqBox=434"));
}

void TestWindowControl::ptyReadBoxNamesAnotherReader() {
  // Another program reads the port without taking it for itself: the module's reply may have
  // gone to it, and the box says who it is.
  TWindowRig rig;
  rig.startModule();
  QProcess reader;
  // Started before the window opens the port, because the utility's link puts the device into
  // exclusive mode, after which an ordinary user's program could no longer open it.
  reader.start(QStringLiteral("cat"), {rig.module->devicePath()});
  QVERIFY(reader.waitForStarted(Bound));
  const QString named = QStringLiteral("cat (pid %1)").arg(reader.processId());
  // A started process has not necessarily opened the device yet, so the case waits until the
  // reader can be found by name and pid.
  QTRY_VERIFY_WITH_TIMEOUT(OtherReadersNote(rig.module->portName()).contains(named), Bound);
  TForm1& form = rig.open();
  rig.module->setSilent(true);
  form.SetPanelText(2, QString());
  // Presence is set by hand because detection cannot be relied on here: the reader competes for
  // the replies. Without it the Read would not get as far as waiting for an answer.
  form.ConfigState().deviceState = DevicePresent;  // as found before it fell silent
  form.Timer2->stop();
  form.Button2Click();
  QVERIFY(rig.waitIdle());
  reader.kill();
  reader.waitForFinished(Bound);
  QCOMPARE(rig.feedback.boxes.size(), 1);
  QCOMPARE(rig.feedback.boxes[0].detail,
           QStringLiteral("no reply; also open by %1, which may have taken the reply").arg(named));
}

// The boxes keep their designed texts, titles, beeps and order; the reason goes under the text.

void TestWindowControl::frequencyBoxesSayWhatWasTypedAndTheRange_data() {
  // The typed text is quoted in the detail just as it was, even when empty. 139.999 is there to
  // show that the lower limit is compared without rounding, as rounding would make it 140.
  QTest::addColumn<QString>("freq");
  QTest::addColumn<QString>("box");
  QTest::addColumn<QString>("title");
  QTest::addColumn<QString>("detail");

  QTest::newRow("not a number")
      << "abc" << texts::FreqNotANumber << "Err"
      << R"("abc" is not a frequency in MHz (write it like 433.92); a Write takes 140 to 960 MHz)";
  QTest::newRow("empty")
      << "" << texts::FreqNotANumber << "Err"
      << R"("" is not a frequency in MHz (write it like 433.92); a Write takes 140 to 960 MHz)";
  QTest::newRow("above 960") << "1000" << texts::FreqOutOfRange << "Error"
                             << R"("1000" is outside 140 to 960 MHz)";
  QTest::newRow("below 140") << "139.999" << texts::FreqOutOfRange << "Error"
                             << R"("139.999" is outside 140 to 960 MHz)";
}

void TestWindowControl::frequencyBoxesSayWhatWasTypedAndTheRange() {
  QFETCH(QString, freq);
  QFETCH(QString, box);
  QFETCH(QString, title);
  QFETCH(QString, detail);
  TVirtualWindow w;
  TForm1& form = w.openDetected();
  form.SetFrequencyText(freq);
  form.Button1Click();
  w.settle();
  QCOMPARE(w.feedback.events, QStringList({QStringLiteral("error-beep"), "box:" + box}));
  QCOMPARE(w.feedback.boxes[0].title, title);
  QCOMPARE(w.feedback.boxes[0].detail, detail);
  QCOMPARE(w.link.FramesTo(QStringLiteral("ttyA"), WriteOpcode), 0);
}

void TestWindowControl::readBoxSaysWhatTheModuleSent_data() {
  QTest::addColumn<QString>("module");  // what the module on ttyA does when read
  QTest::addColumn<QString>("detail");

  // Write and Read have different upper limits, so a module written at 955 MHz is healthy but
  // refused here; the detail names both limits.
  QTest::newRow("written above 950 MHz")
      << "955"
      << "frequency: the module sent 955 MHz, outside 135 to 950 MHz; a Write takes up to 960 "
         "MHz, a Read only up to 950 MHz";
  QTest::newRow("field out of range") << "parity 3"
                                      << "parity: the module sent 3, outside 0 to 2";
  QTest::newRow("short reply") << "three bytes"
                               << "short reply (3 bytes)";
  QTest::newRow("no reply") << "silent"
                            << "no reply";
  QTest::newRow("flood") << "flood"
                         << "reply flooded (more than 256 bytes), discarded";
}

void TestWindowControl::readBoxSaysWhatTheModuleSent() {
  QFETCH(QString, module);
  QFETCH(QString, detail);
  TVirtualWindow w;
  const auto a = w.link.ModuleOn(QStringLiteral("ttyA"));
  // The three-byte reply may be set before the detection, since a poll accepts it. Silence and
  // flood come after openDetected(), because a module behaving like that would not have been found
  // in the first place.
  if (module == QLatin1String("three bytes")) a->fixedReply = QByteArray("$\x0a\x05", 3);
  TForm1& form = w.openDetected();
  if (module == QLatin1String("955")) a->params.kHz = 955000;
  if (module == QLatin1String("parity 3")) a->params[TParamList::Parity] = 3;
  a->silent = module == QLatin1String("silent");
  if (module == QLatin1String("flood")) a->floodBytes = 300;
  form.Button2Click();
  w.settle();
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::ReadFailed));
  QCOMPARE(w.feedback.events, QStringList({QStringLiteral("error-beep"),
                                           QStringLiteral("box:") + texts::ReadErrorBox}));
  QCOMPARE(w.feedback.boxes[0].title, QStringLiteral("Error"));
  QVERIFY(w.feedback.boxes[0].owned);
  QCOMPARE(w.feedback.boxes[0].detail, detail);
}

void TestWindowControl::writeBoxSaysWhatTheEchoLacked_data() {
  QTest::addColumn<QString>("module");  // what the module on ttyA does with the write
  QTest::addColumn<QString>("detail");

  // The scripted module on the virtual line spoils the power by storing 0. The VirtualModule of
  // the pseudo-terminal cases does it differently and turns 7 into 5, so this text holds for the
  // scripted one.
  QTest::newRow("echo differs") << "mismatch"
                                << "power: wrote 7, module has 0";
  QTest::newRow("no echo") << "silent"
                           << "no echo";
  QTest::newRow("short echo") << "five bytes"
                              << "short reply (5 bytes)";
  QTest::newRow("flood") << "flood"
                         << "echo flooded (more than 256 bytes), discarded";
  QTest::newRow("device gone") << "unplugged"
                               << "cannot send to the port: Input/output error";
}

void TestWindowControl::writeBoxSaysWhatTheEchoLacked() {
  QFETCH(QString, module);
  QFETCH(QString, detail);
  TVirtualWindow w;
  const auto a = w.link.ModuleOn(QStringLiteral("ttyA"));
  // The header and just two bytes of the frequency: enough for the poll to detect the module, too
  // short to be the echo of a Write.
  if (module == QLatin1String("five bytes")) a->fixedReply = QByteArray("$\x0a\x05\x06\x9f", 5);
  TForm1& form = w.openDetected();
  a->mismatch = module == QLatin1String("mismatch");
  a->silent = module == QLatin1String("silent");
  if (module == QLatin1String("flood")) a->floodBytes = 300;
  // Unplugged only after the detection, so the module still counts as present and the Write gets
  // as far as sending, which is where the error in the detail comes from.
  if (module == QLatin1String("unplugged")) w.link.Unplug(QStringLiteral("ttyA"));
  form.Button1Click();
  w.settle();
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::WriteFailed));
  QCOMPARE(w.feedback.events, QStringList({QStringLiteral("error-beep"),
                                           QStringLiteral("box:") + texts::WriteErrorBox}));
  QCOMPARE(w.feedback.boxes[0].title, QStringLiteral("Error"));
  QVERIFY(w.feedback.boxes[0].owned);
  QCOMPARE(w.feedback.boxes[0].detail, detail);
}

void TestWindowControl::writeAboveReadRangeSucceedsWithoutBox() {
  // The module takes up to 960 MHz: the Write succeeds as designed, with nothing modal, though
  // a Read will refuse the module afterwards.
  TVirtualWindow w;
  TForm1& form = w.openDetected();
  form.SetFrequencyText(QStringLiteral("955"));
  form.Button1Click();
  w.settle();
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::WriteSucceeded));
  QCOMPARE(w.feedback.events, QStringList{QStringLiteral("success-beep")});
  QCOMPARE(w.link.ModuleOn(QStringLiteral("ttyA"))->params.kHz, 955000u);
  // Hovering over the result says what the user will meet at the next Read.
  QCOMPARE(form.PanelToolTip(1),
           QStringLiteral("955 MHz is above 950 MHz; the module takes it, but a Read (kvrctl read "
                          "or the window) will not accept it"));
  // Called directly to end the status interval at once, so that the panel's text and its tooltip
  // can be seen to have different lifetimes.
  form.Timer1Timer();  // the text goes, the note stays until the next Write or Read
  QVERIFY(!form.PanelToolTip(1).isEmpty());

  // 950 is the highest frequency a Read accepts, so it needs no warning, and the new Write takes
  // the old one away.
  form.SetFrequencyText(QStringLiteral("950"));
  form.Button1Click();
  w.settle();
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::WriteSucceeded));
  QCOMPARE(form.PanelToolTip(1), QString());
}

// The cases create widgets, so the main function needs a QApplication; a QCoreApplication would
// not do. The .moc include below is needed because a class with Q_OBJECT is defined in a source
// file, not in a header.
KVR_TEST_MAIN(TestWindowControl, QApplication)
#include "tst_windowcontrol.moc"
