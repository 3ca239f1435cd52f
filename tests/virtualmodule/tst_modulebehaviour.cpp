// The virtual module's pure pieces, on a clock the test gives them: how its receiver cuts bytes
// into frames, and what the module stores and answers, faults included.
#include "protocol/ModuleSide.h"
#include "support/TestMain.h"
#include "tools/virtualmodule/FrameReceiver.h"
#include "tools/virtualmodule/LineTime.h"
#include "tools/virtualmodule/ModuleBehaviour.h"

using kvr::vm::ByteNs;
using kvr::vm::NsPerMs;
using kvr::vm::NsPerSecond;
using kvr::vm::TFrameReceiver;
using kvr::vm::TModuleBehaviour;
using kvr::vm::TModuleFaults;

namespace {

// Takes hex text ending at its NUL, two digits to a byte. Both tests write their frames as hex and
// turn them into bytes here.
std::vector<std::uint8_t> Bytes(const char* hex) {
  const QByteArray bytes = QByteArray::fromHex(hex);
  // QByteArray iterates over plain char, so each value is converted to an unsigned byte: a5 comes
  // out as 0xa5 even where char is signed.
  return {bytes.begin(), bytes.end()};
}

// Gives lowercase digits with no separator, the spelling of Query, Write and the expected rows.
// The comparisons are on text, so an uppercase digit in a row would fail.
QString Hex(const std::vector<std::uint8_t>& bytes) {
  return QString::fromLatin1(
      QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())).toHex());
}

// "frame a55a...@t" with t in ns, "ignored 4142", "dropped a55a4b".
QString Described(const TFrameReceiver::TEvent& event) {
  switch (event.kind) {
    case TFrameReceiver::TEvent::Kind::Frame:
      return QStringLiteral("frame %1@%2").arg(Hex(event.bytes)).arg(event.atNs);
    case TFrameReceiver::TEvent::Kind::Ignored:
      return QStringLiteral("ignored ") + Hex(event.bytes);
    case TFrameReceiver::TEvent::Kind::Dropped:
      return QStringLiteral("dropped ") + Hex(event.bytes);
  }
  // Reached only by a kind outside the three above; the empty text then matches no expected event.
  return {};
}

// Seven bytes, the count behind queryDone. Write shares its first six bytes and differs from the
// seventh on, f0 here and 90 there.
const char* const Query = "a55a4b565201f0";
// Fifteen bytes. The 069f00 in it is 433920, the 433.92 MHz in kHz, and the 07 two bytes later is
// the power.
const char* const Write = "a55a4b56520190069f000307030005";

}  // namespace

// Qt Test pairs each _data slot with the test of the same name and runs that test once per row.
// The flapping test has no table, since it asks one module at successive times.
class TestModuleBehaviour : public QObject {
  Q_OBJECT

 private slots:
  void receiverCutsFrames_data();
  void receiverCutsFrames();
  void behaviourAnswers_data();
  void behaviourAnswers();
  void flappingAlternatesFromTheStart();
};

void TestModuleBehaviour::receiverCutsFrames_data() {
  QTest::addColumn<bool>("pacing");
  QTest::addColumn<QByteArray>("hex");    // all arriving at 0
  QTest::addColumn<qint64>("judgeAtNs");  // when the receiver is asked
  QTest::addColumn<QStringList>("events");
  QTest::addColumn<qint64>("nextNs");  // -1: never

  // The bytes arrive together at 0, but a paced receiver counts them in one ByteNs at a time, so
  // the seventh is in at 7 * ByteNs.
  const qint64 queryDone = 7 * ByteNs;
  QTest::newRow("query, unpaced") << false << QByteArray(Query) << qint64(0)
                                  << QStringList{QStringLiteral("frame %1@0").arg(Query)}
                                  << qint64(-1);
  // One nanosecond short of the last byte there is no event, and the receiver names queryDone as
  // the time to ask again.
  QTest::newRow("paced query not yet all in")
      << true << QByteArray(Query) << queryDone - 1 << QStringList{} << queryDone;
  QTest::newRow("paced query once its last byte is in")
      << true << QByteArray(Query) << queryDone
      << QStringList{QStringLiteral("frame %1@%2").arg(Query).arg(queryDone)} << qint64(-1);
  QTest::newRow("noise, then a write")
      << false << QByteArray("4142") + Write << qint64(0)
      << QStringList{QStringLiteral("ignored 4142"), QStringLiteral("frame %1@0").arg(Write)}
      << qint64(-1);
  // Skipping the unknown command's first byte turns the rest of it into noise.
  QTest::newRow("unknown opcode, then a query")
      << false << QByteArray("a55a4b56520177") + Query << qint64(0)
      << QStringList{QStringLiteral("ignored a55a4b56520177"),
                     QStringLiteral("frame %1@0").arg(Query)}
      << qint64(-1);
  // The wait for the rest of a frame runs 50 ms from the arrival at 0. This row and the next pin
  // the boundary: still waiting at 50 ms less 1 ns, given up at exactly 50 ms.
  QTest::newRow("frame cut short, still awaited")
      << false << QByteArray("a55a4b") << qint64(50 * NsPerMs - 1) << QStringList{}
      << qint64(50 * NsPerMs);
  QTest::newRow("frame cut short, given up")
      << false << QByteArray("a55a4b") << qint64(50 * NsPerMs) << QStringList{"dropped a55a4b"}
      << qint64(-1);
}

void TestModuleBehaviour::receiverCutsFrames() {
  QFETCH(bool, pacing);
  QFETCH(QByteArray, hex);
  QFETCH(qint64, judgeAtNs);
  QFETCH(QStringList, events);
  QFETCH(qint64, nextNs);

  TFrameReceiver receiver(pacing);
  const std::vector<std::uint8_t> bytes = Bytes(hex.constData());
  receiver.Arrived(bytes.data(), bytes.size(), 0);
  std::vector<TFrameReceiver::TEvent> seen;
  // Judge adds what it has decided by the given time to `seen` and returns when it next needs
  // asking.
  const std::int64_t next = receiver.Judge(judgeAtNs, seen);
  QStringList described;
  for (const TFrameReceiver::TEvent& event : seen)
    described << Described(event);
  QCOMPARE(described, events);
  // The table's -1 stands for Never, so a row without a further deadline must return exactly that
  // value.
  QCOMPARE(next, nextNs < 0 ? kvr::vm::Never : nextNs);
}

void TestModuleBehaviour::behaviourAnswers_data() {
  QTest::addColumn<TModuleFaults>("faults");
  QTest::addColumn<QByteArray>("frame");
  QTest::addColumn<QByteArray>("answer");  // hex; empty: none
  QTest::addColumn<qint64>("dueNs");       // heard at 1 s
  QTest::addColumn<int>("storedPower");

  const qint64 heard = NsPerSecond;
  // Starts at 434 MHz, power 7; the write asks for 433.92 MHz, power 7.
  QTest::newRow("query") << TModuleFaults{} << QByteArray(Query)
                         << QByteArray("240a05069f500307030005") << heard << 7;
  // The echo carries 069f00 where the starting settings give 069f50, which tells the two apart;
  // the power is 7 in both.
  QTest::newRow("write is stored and echoed")
      << TModuleFaults{} << QByteArray(Write) << QByteArray("240a05069f000307030005") << heard << 7;
  QTest::newRow("silent: a write is not stored")
      << TModuleFaults{.silent = true} << QByteArray(Write) << QByteArray() << heard << 7;
  // Only the second byte differs from the normal reply, 41 in place of 0a.
  QTest::newRow("odd family byte") << TModuleFaults{.oddReply = true} << QByteArray(Query)
                                   << QByteArray(
                                          "2441"
                                          "05069f500307030005")
                                   << heard << 7;
  // Four bytes of 55 take the place of the reply, due at the same moment the reply would have
  // been.
  QTest::newRow("flood instead of the reply") << TModuleFaults{.floodBytes = 4} << QByteArray(Query)
                                              << QByteArray("55555555") << heard << 7;
  QTest::newRow("delay") << TModuleFaults{.delayMs = 30} << QByteArray(Query)
                         << QByteArray("240a05069f500307030005") << heard + 30 * NsPerMs << 7;
  // The write asks for power 07, yet both the echo and the stored value are 05: the answer agrees
  // with the store and not with the request.
  QTest::newRow("mismatch stores another power")
      << TModuleFaults{.mismatch = true} << QByteArray(Write)
      << QByteArray("240a05069f000305030005") << heard << 5;
}

void TestModuleBehaviour::behaviourAnswers() {
  QFETCH(TModuleFaults, faults);
  QFETCH(QByteArray, frame);
  QFETCH(QByteArray, answer);
  QFETCH(qint64, dueNs);
  QFETCH(int, storedPower);

  TModuleBehaviour module(kvr::FamilyHB71, 15, kvr::FirstStartParams());
  module.setFaults(faults);
  // The time given here must equal `heard` in the table, as every dueNs there is counted from it.
  const auto answered = module.Hear(Bytes(frame.constData()), NsPerSecond);
  // An empty answer column means no answer object at all, and the row's dueNs is then not
  // compared.
  QCOMPARE(answered.has_value(), !answer.isEmpty());
  if (answered) {
    QCOMPARE(Hex(answered->bytes), QString::fromLatin1(answer));
    QCOMPARE(answered->dueNs, dueNs);
    QCOMPARE(answered->toQuery, frame == Query);
    QCOMPARE(answered->flood, faults.floodBytes > 0);
  }
  QCOMPARE(module.stored()[kvr::TParamList::Power], storedPower);
}

// With flapSeconds at 2, the module answers for two seconds and is silent for two, counted from
// its start. The start at 5 s matters: blocks counted from time zero would put 5 s and 6 s in
// different ones, and the check at 1 s after the start would fail.
void TestModuleBehaviour::flappingAlternatesFromTheStart() {
  TModuleBehaviour module(kvr::FamilyHB35, 15, kvr::FirstStartParams());
  module.setFaults({.flapSeconds = 2});
  module.setStart(5 * NsPerSecond);
  const auto answers = [&](qint64 secondsAfterStart) {
    return module.Hear(Bytes(Query), (5 + secondsAfterStart) * NsPerSecond).has_value();
  };
  QVERIFY(answers(0));
  QVERIFY(answers(1));
  QVERIFY(!answers(2));
  QVERIFY(!answers(3));
  QVERIFY(answers(4));
}

KVR_TEST_MAIN(TestModuleBehaviour, QCoreApplication)
#include "tst_modulebehaviour.moc"
