// The module session on a scripted line and a virtual clock: every wait, answer and port change
// lands at an exact moment, so each case is exact and takes no real time.
#include "control/ModuleSession.h"
#include "control/PresenceMonitor.h"
#include "protocol/Timing.h"
#include "support/FakeLine.h"
#include "support/TestMain.h"

#include <memory>
#include <optional>

using namespace kvr;
using namespace kvr::test;

// Runs a TModuleSession through opening, polling, reading, writing and reconnecting, and checks
// the result, the state left behind, the frames sent and the waits made. TRig joins the session to
// a fake link with a fake module on each of two ports, all on one clock. Its methods start an
// exchange and run that clock until the callback comes, which lets the tests read as plain calls.
// Anything that must happen during a wait is put on the clock first and the exchange started after
// it. Many cases also set the presence state, miss countdown or written flag directly, to begin
// from a known point.
Q_DECLARE_METATYPE(TPollResult::Outcome)
Q_DECLARE_METATYPE(TExchangeResult::Outcome)

namespace {

// The port most tests open first; PortB is the one they change to.
const QString PortA = QStringLiteral("ttyA");
const QString PortB = QStringLiteral("ttyB");

// Members are built in the order declared and depend on it: the link and timer need the clock, and
// the session needs both of them. Destruction runs the other way, so the session goes before what
// it refers to.
struct TRig {
  TVirtualClock clock;
  TFakeLink link{clock};
  std::unique_ptr<IStepTimer> timer = clock.NewTimer();
  TModuleSession session{link, *timer};
  // The test and the link share the module, so a change made through this pointer affects the next
  // answer while the module stays plugged in.
  std::shared_ptr<TFakeModule> a = link.Plug(PortA, std::make_shared<TFakeModule>());
  std::shared_ptr<TFakeModule> b = link.Plug(PortB, std::make_shared<TFakeModule>());

  // Makes B's module differ from A's in family and parameters, so an answer shows which port it
  // came from.
  TRig() {
    b->params = {868300, {5, 2, 4, 1, 9}};
    b->family = 35;
  }

  // Each starts an exchange, runs the clock until it has ended, and gives its result. An event
  // the test put on the clock runs at its moment, between two steps.
  TOpenResult Open(const QString& port = PortA) {
    return Run<TOpenResult>([&](auto done) { session.Open(port, done); });
  }
  TPollResult Poll() {
    return Run<TPollResult>([&](auto done) { session.Poll(done); });
  }
  TReadResult Read() {
    return Run<TReadResult>([&](auto done) { session.Read(done); });
  }
  TWriteResult Write(const TModuleParams& params = {434000, {3, 7, 3, 0, 5}}) {
    return Run<TWriteResult>([&](auto done) { session.Write(params, done); });
  }
  // For tests that need the hooks themselves, such as one that looks at the frame sent.
  TWriteResult Write(const TWriteHooks& hooks) {
    return Run<TWriteResult>([&](auto done) { session.Write(hooks, done); });
  }
  // The callback fills the optional, and the clock runs for as long as it is empty. A callback
  // made within start() works too, since the result is then there before the clock is asked to
  // run. If none ever comes, the test gets a warning and a default result instead of hanging.
  template <typename TResult, typename TStart>
  TResult Run(TStart start) {
    std::optional<TResult> result;
    start([&result](const TResult& r) { result = r; });
    if (!clock.RunWhile([&] { return !result; })) qWarning("the exchange never called back");
    return result.value_or(TResult{});
  }
  // Lets whatever the last event began run to its end.
  void Settle() {
    // Needed after changePort(), which begins an opening without waiting for its end.
    clock.RunWhile([&] { return session.Busy(); });
  }

  bool open(const QString& port = PortA) { return Open(port).opened(); }
  // Opens A and polls until the module there is present.
  bool detect() { return open() && Poll().outcome == TPollResult::Outcome::Answered; }
  // The window's change of port: close, then open the other one.
  void changePort() {
    // Returns while B is still being opened, and can therefore be called from an event inside
    // another exchange's wait. The result of this opening is dropped.
    session.Close();
    session.Open(PortB, [](const TOpenResult&) {});
  }
};

}  // namespace

// Every test builds its own TRig, so neither clock, ports nor session state pass from one case to
// the next.
class TestModuleSession : public QObject {
  Q_OBJECT

 private slots:
  void openSettlesAndStartsAbsent();
  void openOfMissingPortFails();

  void pollOutcomes_data();
  void pollOutcomes();
  void lossAfterThreeMissesAndTheWrap();
  void autoWriteOncePerAppearance();

  void writeOutcomes_data();
  void writeOutcomes();
  void readOutcomes_data();
  void readOutcomes();

  void lateReplyNeverAnswersNextExchange_data();
  void lateReplyNeverAnswersNextExchange();

  void portChangeInsideEachWait_data();
  void portChangeInsideEachWait();
  void portVanishingInsideEachWait_data();
  void portVanishingInsideEachWait();
  void oneExchangeAtATime();
  void abandonedPollHasNoEffect();
  void closeInsideAnOpenSupersedesIt();
  void reconnectWhenTheDeviceComesBack();
};

void TestModuleSession::openSettlesAndStartsAbsent() {
  TRig rig;
  // Set to present beforehand so that absent afterwards can only come from the opening.
  rig.session.State().deviceState = DevicePresent;
  QVERIFY(rig.open());
  // The clock records each wait in order: one before the port is opened and one after the line is
  // set.
  QCOMPARE(rig.clock.waits, QList<int>({timing::BeforeOpenMs, timing::AfterLineSetMs}));
  QCOMPARE(rig.session.State().deviceState, DeviceAbsent);
  QCOMPARE(rig.session.PortName(), PortA);
  QVERIFY(rig.link.sent.isEmpty());  // opening sends nothing
}

void TestModuleSession::openOfMissingPortFails() {
  TRig rig;
  // Nothing was plugged in under this name.
  const TOpenResult result = rig.Open(QStringLiteral("ttyGone"));
  QCOMPARE(int(result.outcome), int(TOpenResult::Outcome::OpenFailed));
  QCOMPARE(int(result.error.kind), int(TSerialError::Kind::NoSuchDevice));
  QVERIFY(!rig.session.IsOpen());
  // With no port open a poll is skipped, which is neither an answer nor a miss.
  QCOMPARE(rig.Poll().outcome, TPollResult::Outcome::Skipped);
}

void TestModuleSession::pollOutcomes_data() {
  QTest::addColumn<QString>("module");  // how the module behaves
  QTest::addColumn<bool>("present");    // present before the poll
  QTest::addColumn<TPollResult::Outcome>("outcome");
  QTest::addColumn<bool>("presentAfter");
  // An answer sets it back to 3, a miss takes it to 1, and an odd or flooded reply leaves it at 2.
  QTest::addColumn<int>("countdown");  // from 2 before the poll

  using O = TPollResult::Outcome;
  QTest::newRow("HB71xx found") << "hb71" << false << O::Answered << true << 3;
  QTest::newRow("HB35xx found") << "hb35" << false << O::Answered << true << 3;
  QTest::newRow("HB71xx again") << "hb71" << true << O::Answered << true << 3;
  // Bytes that are no valid answer neither make an absent module present nor count as a miss.
  QTest::newRow("odd reply while absent") << "odd" << false << O::Ignored << false << 2;
  QTest::newRow("odd reply while present") << "odd" << true << O::Ignored << true << 2;
  QTest::newRow("silent") << "silent" << true << O::Missed << true << 1;
  QTest::newRow("flood") << "flood" << true << O::Flooded << true << 2;
  // The module's delay equals the whole reply wait, so its answer comes too late to be collected.
  QTest::newRow("answer after the wait") << "late" << true << O::Missed << true << 1;
  // Three bytes are enough for a poll, though a Read gets no field out of them.
  QTest::newRow("three bytes") << "short" << false << O::Answered << true << 3;
}

// Sets up a single behaviour of the module, polls once, and checks that the poll cost one wait and
// one query frame whatever came back.
void TestModuleSession::pollOutcomes() {
  QFETCH(QString, module);
  QFETCH(bool, present);
  QFETCH(TPollResult::Outcome, outcome);
  QFETCH(bool, presentAfter);
  QFETCH(int, countdown);

  TRig rig;
  QVERIFY(rig.open());
  TFakeModule& m = *rig.a;
  m.family = module == QLatin1String("hb35") ? 35 : 71;
  m.oddReply = module == QLatin1String("odd");
  m.silent = module == QLatin1String("silent");
  m.floodBytes = module == QLatin1String("flood") ? 300 : 0;
  m.delayMs = module == QLatin1String("late") ? timing::PollReplyMs : 0;
  if (module == QLatin1String("short")) m.fixedReply = QByteArray("$\x0a\x1f", 3);
  // Has to follow the opening, which resets the state to absent.
  rig.session.State().deviceState = present ? DevicePresent : DeviceAbsent;
  rig.session.State().MissCountdown = 2;
  // Drops the waits of the opening, leaving those of the poll to compare.
  rig.clock.waits.clear();

  const TPollResult poll = rig.Poll();
  QCOMPARE(poll.outcome, outcome);
  QCOMPARE(poll.wasPresent, present);
  QCOMPARE(rig.session.Present(), presentAfter);
  QCOMPARE(int(rig.session.State().MissCountdown), countdown);
  QCOMPARE(rig.clock.waits, QList<int>{timing::PollReplyMs});
  QCOMPARE(rig.link.FramesTo(PortA, QueryOpcode), 1);
  if (module == QLatin1String("short")) QCOMPARE(poll.reply.version, 4.1);
  if (module == QLatin1String("hb35"))
    QCOMPARE(int(poll.reply.kind), int(TPollReply::Kind::HB35xx));
}

// Detection leaves the countdown at 3, so the misses take it to 2, 1 and 0, and the one that
// reaches 0 reports the loss. The loss also clears the written flag, which is set by hand here to
// make that visible.
void TestModuleSession::lossAfterThreeMissesAndTheWrap() {
  TRig rig;
  QVERIFY(rig.detect());
  rig.session.State().WrittenSinceDetect = true;
  rig.a->silent = true;
  QCOMPARE(rig.Poll().outcome, TPollResult::Outcome::Missed);
  QCOMPARE(rig.Poll().outcome, TPollResult::Outcome::Missed);
  const TPollResult third = rig.Poll();
  QCOMPARE(third.outcome, TPollResult::Outcome::Lost);
  QVERIFY(third.wasPresent);
  QVERIFY(!rig.session.Present());
  QVERIFY(!rig.session.State().WrittenSinceDetect);

  // Eight bits: with nobody answering the loss step comes back every 256 polls, finding the
  // module already absent.
  rig.session.State().WrittenSinceDetect = true;
  // The countdown stands at 0 after the loss and the next miss wraps it to 255. After 255 misses
  // it is at 1, and the one after that reaches 0 again.
  for (int i = 0; i < 255; ++i)
    QCOMPARE(rig.Poll().outcome, TPollResult::Outcome::Missed);
  QCOMPARE(int(rig.session.State().MissCountdown), 1);
  QVERIFY(rig.session.State().WrittenSinceDetect);
  const TPollResult again = rig.Poll();
  QCOMPARE(again.outcome, TPollResult::Outcome::Lost);
  // The outcome is Lost a second time though no module was there to lose; wasPresent tells the two
  // apart.
  QVERIFY(!again.wasPresent);
  QVERIFY(!rig.session.State().WrittenSinceDetect);
}

// Detection makes an automatic write due, and a confirmed write ends that for as long as the
// module keeps answering. Only a loss followed by a new answer makes it due again.
void TestModuleSession::autoWriteOncePerAppearance() {
  TRig rig;
  QVERIFY(rig.detect());
  QVERIFY(rig.session.AutoWriteDue());
  TModuleParams params{433920, {3, 7, 3, 0, 5}};
  QVERIFY(rig.Write(params).confirmed);
  for (int i = 0; i < 5; ++i) {
    QCOMPARE(rig.Poll().outcome, TPollResult::Outcome::Answered);
    QVERIFY(!rig.session.AutoWriteDue());
  }
  // A change of port keeps the flag: the module there is written only after a loss.
  rig.changePort();
  // The change of port has merely begun; polling has to wait until B is open.
  rig.Settle();
  // Opening B set the state to absent, so this answer is a fresh detection, and still the written
  // flag from A holds.
  QCOMPARE(rig.Poll().outcome, TPollResult::Outcome::Answered);
  QVERIFY(!rig.session.AutoWriteDue());
  rig.link.ModuleOn(PortB)->silent = true;
  // The answer just before put the countdown back to 3, so three misses are exactly a loss.
  for (int i = 0; i < 3; ++i)
    rig.Poll();
  QVERIFY(!rig.session.Present());
  rig.link.ModuleOn(PortB)->silent = false;
  QCOMPARE(rig.Poll().outcome, TPollResult::Outcome::Answered);
  QVERIFY(rig.session.AutoWriteDue());
}

// Stored means that the reply phase ended without a flood or failure, even if nothing arrived.
// Whether the module took the parameters is told by confirmed.
void TestModuleSession::writeOutcomes_data() {
  QTest::addColumn<QString>("module");
  QTest::addColumn<TExchangeResult::Outcome>("outcome");
  QTest::addColumn<bool>("confirmed");
  // The index counts the five list values in the order they are sent: "1" is the second value, and
  // "f3" the frequency and the fourth.
  QTest::addColumn<QString>("differences");  // list indices, 'f' for the frequency

  using O = TExchangeResult::Outcome;
  QTest::newRow("confirmed") << "module" << O::Stored << true << "";
  QTest::newRow("echo differs in power") << "mismatch" << O::Stored << false << "1";
  QTest::newRow("only wake-up differs") << "wake" << O::Stored << true << "";
  QTest::newRow("other frequency and parity") << "other" << O::Stored << false << "f3";
  QTest::newRow("no echo") << "silent" << O::Stored << false << "";
  QTest::newRow("flood") << "flood" << O::Flooded << false << "";
  QTest::newRow("device gone") << "gone" << O::SendFailed << false << "";
}

void TestModuleSession::writeOutcomes() {
  QFETCH(QString, module);
  QFETCH(TExchangeResult::Outcome, outcome);
  QFETCH(bool, confirmed);
  QFETCH(QString, differences);

  TRig rig;
  QVERIFY(rig.detect());
  TFakeModule& m = *rig.a;
  m.mismatch = module == QLatin1String("mismatch");
  m.silent = module == QLatin1String("silent");
  m.floodBytes = module == QLatin1String("flood") ? 300 : 0;
  // 069f00 is 433920, the frequency written, and 03 07 03 00 match as well. The last byte is 11
  // where 5 was sent, and this field does not count as a difference.
  if (module == QLatin1String("wake"))
    m.fixedReply = QByteArray::fromHex("240a05069f0003070300") + char(11);
  // 069f50 is 434000 instead of 433920, and the fourth list value is 2 instead of 0, which gives
  // "f3".
  if (module == QLatin1String("other"))
    m.fixedReply = QByteArray::fromHex("240a05069f5003070302") + char(5);
  // Unplugged after detection and before the write, so the session still takes the port for open
  // when the write begins.
  if (module == QLatin1String("gone")) rig.link.Unplug(PortA);
  rig.session.State().MissCountdown = 1;
  rig.clock.waits.clear();

  TTxBuffer sentFrame{};
  TWriteHooks hooks;
  hooks.params = [] { return std::optional<TModuleParams>({433920, {3, 7, 3, 0, 5}}); };
  // Copies the frame out, to be compared below with what the link recorded.
  hooks.frameSent = [&](const TTxBuffer& tx) { sentFrame = tx; };
  const TWriteResult write = rig.Write(hooks);

  QCOMPARE(write.outcome, outcome);
  QCOMPARE(write.confirmed, confirmed);
  // The flag that holds back further automatic writes follows the confirmation, not the sending.
  QCOMPARE(rig.session.State().WrittenSinceDetect, confirmed);
  QCOMPARE(int(rig.session.State().MissCountdown), 1);  // the presence monitor's to restart
  QString named;
  // A difference without a list index is one in the frequency.
  for (const TEchoDifference& d : write.differences)
    named += d.list ? QString::number(int(*d.list)) : QStringLiteral("f");
  QCOMPARE(named, differences);
  if (module == QLatin1String("gone")) {
    // The failure shows at the sending, after the settle wait, so there is no reply to wait for.
    QCOMPARE(rig.clock.waits, QList<int>{timing::WriteSettleMs});
    QVERIFY(!write.error.detail.isEmpty());
    return;
  }
  QCOMPARE(rig.clock.waits, QList<int>({timing::WriteSettleMs, timing::WriteReplyMs}));
  QCOMPARE(QByteArray(reinterpret_cast<const char*>(sentFrame.data()), WriteFrameSize),
           rig.link.sent.last().bytes);
  // From the seventh byte on: 90, then 433920 as the three bytes 06 9f 00, highest first, then the
  // five list values in order.
  QCOMPARE(rig.link.sent.last().bytes.mid(6).toHex(), QByteArray("90069f000307030005"));
}

void TestModuleSession::readOutcomes_data() {
  QTest::addColumn<QByteArray>("reply");  // hex; empty for silence
  QTest::addColumn<TExchangeResult::Outcome>("outcome");
  // Counting stops at the first field out of range, so 6 means the frequency and all five list
  // values.
  QTest::addColumn<int>("accepted");  // fields accepted, in reply order

  using O = TExchangeResult::Outcome;
  // 0d3fcc is 868300, followed by the list values 5, 2, 4, 1 and 9.
  QTest::newRow("accepted") << QByteArray("240a050d3fcc0502040109") << O::Stored << 6;
  // The frequency 500000 and the values 1, 4 and 6 are accepted. The parity 3 is not, and the 0a
  // after it is no longer counted.
  QTest::newRow("parity out of range") << QByteArray("240a0507a120010406030a") << O::Stored << 4;
  // 0e7ef1 is 950001. The frequency comes first, so refusing it leaves none accepted although the
  // list values that follow would pass in other rows.
  QTest::newRow("frequency out of range") << QByteArray("240a050e7ef1030703000a") << O::Stored << 0;
  QTest::newRow("air rate 7 has no entry but is accepted")
      << QByteArray("240a05069f500707030005") << O::Stored << 6;
  QTest::newRow("three bytes") << QByteArray("240a05") << O::Stored << 0;
  // Silence is Stored with no fields: the exchange itself went as it should.
  QTest::newRow("silent") << QByteArray() << O::Stored << 0;
  QTest::newRow("flood") << QByteArray("flood") << O::Flooded << 0;
}

// Plays one prepared reply to a Read and checks how many fields were accepted. The waits must be
// the same for a good, bad, missing or flooded reply.
void TestModuleSession::readOutcomes() {
  QFETCH(QByteArray, reply);
  QFETCH(TExchangeResult::Outcome, outcome);
  QFETCH(int, accepted);

  TRig rig;
  QVERIFY(rig.detect());
  if (reply.isEmpty())
    rig.a->silent = true;
  else if (reply == "flood")
    rig.a->floodBytes = 300;
  else
    rig.a->fixedReply = QByteArray::fromHex(reply);
  rig.session.State().MissCountdown = 1;
  rig.clock.waits.clear();

  const TReadResult read = rig.Read();
  QCOMPARE(read.outcome, outcome);
  QCOMPARE(read.decoded.accepted, accepted);
  // A reply counts as accepted only if no field is missing from it.
  QCOMPARE(read.accepted(), accepted == TDecodedReply::FieldCount);
  // Two settle waits come before the query, and the third is for the reply.
  QCOMPARE(rig.clock.waits,
           QList<int>({timing::ReadSettleMs, timing::ReadSettleMs, timing::ReadReplyMs}));
  QCOMPARE(int(rig.session.State().MissCountdown), 1);  // the presence monitor's to restart
  if (accepted == 6 && reply.startsWith("240a050d"))
    QCOMPARE(read.decoded.params, TModuleParams({868300, {5, 2, 4, 1, 9}}));
}

// The delay is counted from the first exchange's query and has to exceed that exchange's own reply
// wait; changing a wait in the timing constants may call for new delays here.
void TestModuleSession::lateReplyNeverAnswersNextExchange_data() {
  QTest::addColumn<QString>("first");
  QTest::addColumn<QString>("next");
  QTest::addColumn<int>("delayMs");  // how late the module answers the first exchange

  // Each late answer arrives after its own wait has closed and before the next exchange
  // sends (for a Read, between its purge and its query); the module then stays silent, so
  // only the late bytes could answer.
  QTest::newRow("poll, then poll") << "poll"
                                   << "poll" << 100;
  QTest::newRow("poll, then read") << "poll"
                                   << "read" << 130;
  QTest::newRow("read, then poll") << "read"
                                   << "poll" << 50;
  QTest::newRow("write, then read") << "write"
                                    << "read" << 200;
}

void TestModuleSession::lateReplyNeverAnswersNextExchange() {
  QFETCH(QString, first);
  QFETCH(QString, next);
  QFETCH(int, delayMs);

  TRig rig;
  QVERIFY(rig.detect());
  // Set after detection, which needs an answer in time.
  rig.a->delayMs = delayMs;
  if (first == QLatin1String("poll")) {
    QCOMPARE(rig.Poll().outcome, TPollResult::Outcome::Missed);
  } else if (first == QLatin1String("read")) {
    QVERIFY(!rig.Read().received());
  } else {
    QVERIFY(!rig.Write(TModuleParams{434000, {3, 7, 3, 0, 5}}).received());
  }
  // Stops answers to later queries. The late one is already on its way and still arrives.
  rig.a->silent = true;

  if (next == QLatin1String("poll")) {
    rig.clock.Advance(timing::PollIntervalMs);  // the late answer is in the driver by now
    QVERIFY(rig.link.PendingCount() > 0);
    const TPollResult poll = rig.Poll();
    QCOMPARE(poll.outcome, TPollResult::Outcome::Missed);
    // Bytes were waiting a moment ago and none were collected, so they were discarded before the
    // poll began to listen.
    QCOMPARE(poll.collected.count, 0);
  } else {
    bool lateBytesWaiting = false;
    // One millisecond before the second settle wait ends is the last moment before the query goes
    // out. The late bytes must be there by then, or the row would prove nothing.
    rig.clock.After(timing::ReadSettleMs * 2 - 1,
                    [&] { lateBytesWaiting = rig.link.PendingCount() > 0; });
    const TReadResult read = rig.Read();
    QVERIFY(lateBytesWaiting);
    QVERIFY(!read.received());
    QVERIFY(!read.accepted());
  }
}

// The offsets are chosen to fall inside the named wait, so they depend on the timing constants.
// Several rows of one operation cover each of its waits in turn.
void TestModuleSession::portChangeInsideEachWait_data() {
  QTest::addColumn<QString>("operation");
  QTest::addColumn<int>("at");  // ms after the operation begins: inside which wait

  QTest::newRow("poll, its reply wait") << "poll" << 20;
  QTest::newRow("read, first settle") << "read" << 50;
  QTest::newRow("read, second settle") << "read" << 150;
  QTest::newRow("read, reply wait") << "read" << 230;
  QTest::newRow("write, settle") << "write" << 100;
  QTest::newRow("write, reply wait") << "write" << 250;
  QTest::newRow("open, before opening") << "open" << 10;
  QTest::newRow("open, line settle") << "open" << 40;
}

// Schedules the change of port, starts the operation, and checks how it ends. Read and Write
// report the changed port, a poll counts a miss and an opening is superseded. B must come out open
// and untouched by the interrupted operation.
void TestModuleSession::portChangeInsideEachWait() {
  QFETCH(QString, operation);
  QFETCH(int, at);

  TRig rig;
  if (operation == QLatin1String("open")) {
    // The opening under test is that of A, so the session starts out on B and the change leads
    // back there.
    QVERIFY(rig.Open(PortB).opened());
  } else {
    QVERIFY(rig.detect());
  }
  rig.session.State().MissCountdown = 2;
  // Forgets the frames of detection, so what is counted below was sent from here on.
  rig.link.sent.clear();
  // Counted from now. The operation starts at this same moment, as nothing moves the clock in
  // between.
  rig.clock.After(at, [&] { rig.changePort(); });

  if (operation == QLatin1String("poll")) {
    const TPollResult poll = rig.Poll();
    // What the new port holds is no answer to a query sent on the old one.
    QCOMPARE(poll.outcome, TPollResult::Outcome::Missed);
  } else if (operation == QLatin1String("read")) {
    const TReadResult read = rig.Read();
    QCOMPARE(read.outcome, TExchangeResult::Outcome::PortChanged);
    QCOMPARE(read.decoded.accepted, 0);
  } else if (operation == QLatin1String("write")) {
    const TWriteResult write = rig.Write(TModuleParams{434000, {3, 7, 3, 0, 5}});
    QCOMPARE(write.outcome, TExchangeResult::Outcome::PortChanged);
    QVERIFY(!write.confirmed);
    QVERIFY(!rig.session.State().WrittenSinceDetect);
  } else {
    rig.session.Close();
    const TOpenResult open = rig.Open(PortA);
    QCOMPARE(int(open.outcome), int(TOpenResult::Outcome::Superseded));
  }
  rig.Settle();  // the opening the change of port began
  // Whatever ran, the port now is the one chosen last, and it was sent nothing but polls'
  // business: no frame of the interrupted operation went to it.
  QVERIFY(rig.session.IsOpen());
  QCOMPARE(rig.link.OpenPort(), PortB);
  QCOMPARE(rig.link.FramesTo(PortB, QueryOpcode), 0);
  QCOMPARE(rig.link.FramesTo(PortB, WriteOpcode), 0);
  // The session carries on with the new port.
  QCOMPARE(rig.Poll().outcome, TPollResult::Outcome::Answered);
  // B's module is the HB35xx, so this answer can't be one left over from A.
  QCOMPARE(int(rig.session.State().module.kind), int(TPollReply::Kind::HB35xx));
}

void TestModuleSession::portVanishingInsideEachWait_data() {
  QTest::addColumn<QString>("operation");
  QTest::addColumn<int>("at");

  QTest::newRow("poll") << "poll" << 20;
  QTest::newRow("read, settle") << "read" << 50;
  QTest::newRow("read, reply wait") << "read" << 230;
  QTest::newRow("write, settle") << "write" << 100;
  QTest::newRow("write, reply wait") << "write" << 250;
}

// Unlike a change of port, an unplugged device leaves the session open on the same port. The
// operation ends without an answer, and the module's absence is then found by the ordinary count
// of misses.
void TestModuleSession::portVanishingInsideEachWait() {
  QFETCH(QString, operation);
  QFETCH(int, at);

  TRig rig;
  QVERIFY(rig.detect());
  rig.session.State().MissCountdown = 2;
  rig.clock.After(at, [&] { rig.link.Unplug(PortA); });

  if (operation == QLatin1String("poll")) {
    const TPollResult poll = rig.Poll();
    QCOMPARE(poll.outcome, TPollResult::Outcome::Missed);
    // The miss alone would look like a silent module; portGone says that the device is what went
    // away.
    QVERIFY(poll.portGone);
  } else if (operation == QLatin1String("read")) {
    const TReadResult read = rig.Read();
    QVERIFY(!read.accepted());
    QVERIFY(!read.received());
  } else {
    const TWriteResult write = rig.Write(TModuleParams{434000, {3, 7, 3, 0, 5}});
    QVERIFY(!write.confirmed);
    QVERIFY(!write.received());
  }
  QVERIFY(rig.session.IsOpen());
  QVERIFY(rig.session.DeviceLost());
  // The module is declared gone in the usual way, within the countdown's polls.
  bool lost = false;
  // The countdown was 2 or less when this begins, so the loss comes well within the limit. The
  // loop ends at the first Lost.
  for (int poll = 0; poll < timing::MissesBeforeLoss && !lost; ++poll)
    lost = rig.Poll().outcome == TPollResult::Outcome::Lost;
  QVERIFY(lost);
  QVERIFY(!rig.session.Present());
}

void TestModuleSession::oneExchangeAtATime() {
  // While a Read or Write runs, the session is busy from its first step to its last, so a
  // driver never has a poll sent in the middle of it.
  TRig rig;
  QVERIFY(rig.detect());
  QList<bool> busy;
  // Samples at 10, 50 and so on up to 290, eight for each of the two exchanges.
  for (int t = 10; t < 300; t += 40)
    rig.clock.After(t, [&] { busy << rig.session.Busy(); });
  QVERIFY(rig.Read().accepted());
  for (int t = 10; t < 300; t += 40)
    rig.clock.After(t, [&] { busy << rig.session.Busy(); });
  QVERIFY(rig.Write().confirmed);
  // All 16 samples must have been taken, or an exchange that ended early could pass unnoticed.
  QCOMPARE(busy.size(), 16);
  QVERIFY(!busy.contains(false));
  QVERIFY(!rig.session.Busy());
  // The Write sends no query of its own.
  QCOMPARE(rig.a->queries, 2);  // the detection and the Read
}

void TestModuleSession::abandonedPollHasNoEffect() {
  TRig rig;
  QVERIFY(rig.detect());
  rig.session.State().MissCountdown = 2;
  rig.a->silent = true;
  bool pollCalledBack = false;
  // Started directly and not through the rig's Poll(), which would wait for a callback that is not
  // meant to come.
  rig.session.Poll([&](const TPollResult&) { pollCalledBack = true; });
  // Far enough to be inside the reply wait, with the query already sent.
  rig.clock.Advance(10);
  // A Write takes the line: the poll gives way, and its missing answer counts for nothing.
  rig.session.Abandon();
  rig.a->silent = false;
  QVERIFY(rig.Write().confirmed);
  // Long enough for a timer left over from the poll to fire, if there were one.
  rig.clock.Advance(1000);
  QVERIFY(!pollCalledBack);
  QCOMPARE(int(rig.session.State().MissCountdown), 2);
  // The poll's wait was begun and cut short. The Write then made its own two waits in full and did
  // not inherit the rest of the poll's.
  QCOMPARE(rig.clock.waits.mid(rig.clock.waits.size() - 3),
           QList<int>({timing::PollReplyMs, timing::WriteSettleMs, timing::WriteReplyMs}));
}

// The second opening starts inside the first one's initial wait. Both callers must hear back: the
// first that it was superseded, the second that its port is open.
void TestModuleSession::closeInsideAnOpenSupersedesIt() {
  TRig rig;
  TOpenResult inner;
  rig.clock.After(10, [&] {
    rig.session.Close();
    rig.session.Open(PortB, [&](const TOpenResult& r) { inner = r; });
  });
  const TOpenResult outer = rig.Open(PortA);
  // The outer call returns as soon as it is superseded, when the inner opening may still be
  // running.
  rig.Settle();
  QCOMPARE(int(inner.outcome), int(TOpenResult::Outcome::Opened));
  QCOMPARE(int(outer.outcome), int(TOpenResult::Outcome::Superseded));
  QCOMPARE(rig.link.OpenPort(), PortB);
}

void TestModuleSession::reconnectWhenTheDeviceComesBack() {
  TRig rig;
  QVERIFY(rig.detect());
  QVERIFY(rig.Write(TModuleParams{434000, {3, 7, 3, 0, 5}}).confirmed);
  // Holds on to the module while it is unplugged, so that the same one can be plugged in again.
  const auto module = rig.link.ModuleOn(PortA);
  rig.link.Unplug(PortA);
  QVERIFY(rig.Poll().portGone);
  QVERIFY(!rig.session.DeviceBack());  // nothing there yet
  rig.link.Plug(PortA, module);
  QVERIFY(rig.session.DeviceBack());
  // A callback that never came would give false here and fail the check.
  QVERIFY(rig.Run<bool>([&](auto done) { rig.session.Reconnect(done); }));
  QVERIFY(!rig.session.DeviceLost());
  QCOMPARE(rig.Poll().outcome, TPollResult::Outcome::Answered);
  // The confirmed write before the unplugging no longer counts. A change of port keeps the written
  // flag, but a device that went away and came back is to be written again.
  QVERIFY(rig.session.AutoWriteDue());  // a new appearance
}

KVR_TEST_MAIN(TestModuleSession, QCoreApplication)
#include "tst_modulesession.moc"
