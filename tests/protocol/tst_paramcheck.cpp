// Judging parameter sets (a module against its expected set, two modules as a pair) and
// frequencies against the band table: pure decisions, checked case by case.

#include "protocol/Bands.h"
#include "protocol/ParamCheck.h"
#include "support/TestMain.h"

using kvr::TFieldSet;
using kvr::TModuleParams;
using kvr::TParamField;

// Checks the judging functions against fixed tables. Parameter sets are compared with one constant
// set, first as found against expected and then as the second module of a pair, and the fields
// that differ or block must come back in field order. Frequencies are held against the built-in
// band table at and around its edges, and short made-up texts go through the table parser. The
// tests share only constants and helpers, so they can run in any order.
Q_DECLARE_METATYPE(kvr::TModuleParams)
Q_DECLARE_METATYPE(kvr::TFieldSet)

namespace {

// After the frequency in kHz come the list indices in the order air rate, power, serial rate,
// parity, wake-up. It serves as the expected set and as the first module of each pair.
const TModuleParams Standard{868300, {3, 7, 3, 0, 5}};

// `params` with one field changed to `value`.
TModuleParams With(TModuleParams params, TParamField field, int value) {
  // The frequency is a member of its own while the other five fields live in the index lists,
  // hence the two branches. `params` is a copy, so Standard stays as it is and calls can be nested
  // to change two fields.
  if (field == TParamField::Frequency)
    params.kHz = std::uint32_t(value);
  else
    params[kvr::ListOfField(field)] = value;
  return params;
}

// Reduces comparisons to field numbers and keeps their order, so a test that compares the result
// also checks the order.
QList<int> FieldsOf(const std::vector<kvr::TFieldComparison>& comparisons) {
  QList<int> fields;
  for (const auto& c : comparisons)
    fields << int(c.field);
  return fields;
}

// Indexed by int(field), so the names must follow the enum: 0 is the frequency, 1 the air rate, up
// to 5 for wake-up.
const char* const FieldNames[] = {"frequency",   "air rate", "power",
                                  "serial rate", "parity",   "wake-up"};

}  // namespace

// Qt Test runs a slot named with the suffix _data first and then its partner once for each row, so
// both names must change together.
class TestParamCheck : public QObject {
  Q_OBJECT

 private slots:
  void compareFields_data();
  void compareFields();
  void judgePair_data();
  void judgePair();
  void checkRegion_data();
  void checkRegion();
  void bandTableHoldsEveryRegionWithItsSource();
  void malformedBandTable_data();
  void malformedBandTable();
};

void TestParamCheck::compareFields_data() {
  QTest::addColumn<TModuleParams>("found");
  QTest::addColumn<TFieldSet>("fields");
  QTest::addColumn<int>("compared");
  QTest::addColumn<QList<int>>("differing");

  QTest::newRow("equal") << Standard << kvr::EveryField << 6 << QList<int>{};
  // One replacement per field, by field number, and each must differ from Standard: 433920 for
  // 868300, 4 for 3, 5 for 7, 4 for 3, 2 for 0, 0 for 5. An equal value would leave its row
  // without a difference.
  const int other[] = {433920, 4, 5, 4, 2, 0};
  for (const TParamField field : kvr::AllParamFields)
    QTest::addRow("%s differs", FieldNames[int(field)])
        << With(Standard, field, other[int(field)]) << kvr::EveryField << 6
        << QList<int>{int(field)};
  // A module may report an air rate the list has no entry for; it is never the expected one.
  QTest::newRow("air rate outside its list")
      << With(Standard, TParamField::AirRate, 7) << kvr::EveryField << 6 << QList<int>{1};
  QTest::newRow("wake-up outside its list")
      << With(Standard, TParamField::Wake, 12) << kvr::EveryField << 6 << QList<int>{5};
  // Power is 2 instead of 7, but only the first flag is set, so the frequency alone is compared
  // and nothing differs.
  QTest::newRow("a field not given is not compared")
      << With(Standard, TParamField::Power, 2) << TFieldSet{true, false, false, false, false, false}
      << 1 << QList<int>{};
  // Flags 0, 4 and 5 give three comparisons. Wake-up is equal; frequency and parity differ and
  // come out as 0, 4, although parity was changed first here.
  QTest::newRow("only the fields given, in reply order")
      << With(With(Standard, TParamField::Parity, 1), TParamField::Frequency, 434000)
      << TFieldSet{true, false, false, false, true, true} << 3 << QList<int>{0, 4};
}

void TestParamCheck::compareFields() {
  QFETCH(TModuleParams, found);
  QFETCH(TFieldSet, fields);
  QFETCH(int, compared);
  QFETCH(QList<int>, differing);
  const auto comparisons = kvr::CompareFields(Standard, found, fields);
  QCOMPARE(int(comparisons.size()), compared);
  QCOMPARE(FieldsOf(kvr::Differences(comparisons)), differing);
  for (const auto& c : comparisons) {
    // Equal fields are checked too: each comparison carries both values, not just those that
    // differ.
    QCOMPARE(c.expected, kvr::FieldValue(Standard, c.field));
    QCOMPARE(c.found, kvr::FieldValue(found, c.field));
  }
}

void TestParamCheck::judgePair_data() {
  QTest::addColumn<TModuleParams>("second");
  QTest::addColumn<bool>("canTalk");
  QTest::addColumn<QList<int>>("blocking");

  QTest::newRow("same set") << Standard << true << QList<int>{};
  // The frequencies must be equal to the kHz; there is no tolerance.
  QTest::newRow("frequency differs by 1 kHz")
      << With(Standard, TParamField::Frequency, 868301) << false << QList<int>{0};
  QTest::newRow("air rate differs")
      << With(Standard, TParamField::AirRate, 4) << false << QList<int>{1};
  QTest::newRow("both differ") << With(With(Standard, TParamField::AirRate, 0),
                                       TParamField::Frequency, 433920)
                               << false << QList<int>{0, 1};
  // The rest concern each module alone.
  QTest::newRow("power differs") << With(Standard, TParamField::Power, 0) << true << QList<int>{};
  QTest::newRow("serial rate differs")
      << With(Standard, TParamField::SerialRate, 7) << true << QList<int>{};
  QTest::newRow("parity differs") << With(Standard, TParamField::Parity, 2) << true << QList<int>{};
  QTest::newRow("wake-up differs") << With(Standard, TParamField::Wake, 11) << true << QList<int>{};
}

void TestParamCheck::judgePair() {
  QFETCH(TModuleParams, second);
  QFETCH(bool, canTalk);
  QFETCH(QList<int>, blocking);
  const kvr::TPairVerdict verdict = kvr::JudgePair(Standard, second);
  QCOMPARE(verdict.canTalk, canTalk);
  QList<int> blocked;
  for (const TParamField field : verdict.blocking)
    blocked << int(field);
  QCOMPARE(blocked, blocking);
  // The verdict lists every field, also those that do not keep the modules from talking.
  QCOMPARE(int(verdict.fields.size()), kvr::ParamFieldCount);
}

void TestParamCheck::checkRegion_data() {
  QTest::addColumn<QString>("region");
  QTest::addColumn<std::uint32_t>("kHz");
  QTest::addColumn<bool>("inside");
  QTest::addColumn<std::uint32_t>("nearestLow");  // the band found, by its lower edge
  QTest::addColumn<std::uint32_t>("distance");

  struct TEdge {
    const char* region;
    std::uint32_t low;
    std::uint32_t high;
  };
  // Both edges belong to the band. For the first one 433050 and 434790 are inside, while 433049
  // and 434791 are outside at a distance of 1.
  const TEdge edges[] = {{"EU", 433050, 434790}, {"EU", 863000, 870000}, {"US", 902000, 928000},
                         {"IN", 865000, 867000}, {"AU", 433050, 434790}, {"AU", 915000, 928000}};
  for (const TEdge& e : edges) {
    QTest::addRow("%s %u low edge", e.region, e.low) << e.region << e.low << true << e.low << 0u;
    QTest::addRow("%s %u 1 kHz below", e.region, e.low)
        << e.region << e.low - 1 << false << e.low << 1u;
    QTest::addRow("%s %u high edge", e.region, e.low) << e.region << e.high << true << e.low << 0u;
    QTest::addRow("%s %u 1 kHz above", e.region, e.low)
        << e.region << e.high + 1 << false << e.low << 1u;
  }
  QTest::newRow("region in any case") << "eu" << 868300u << true << 863000u << 0u;
  QTest::newRow("434 MHz set shipped for India") << "IN" << 434000u << false << 865000u << 431000u;
  // 915000 - 700000 = 215000 is less than 700000 - 434790 = 265210, so the upper band wins.
  QTest::newRow("nearest of two bands") << "AU" << 700000u << false << 915000u << 215000u;
  QTest::newRow("between EU's bands, nearer the upper")
      << "EU" << 700000u << false << 863000u << 163000u;
}

void TestParamCheck::checkRegion() {
  QFETCH(QString, region);
  QFETCH(std::uint32_t, kHz);
  QFETCH(bool, inside);
  QFETCH(std::uint32_t, nearestLow);
  QFETCH(std::uint32_t, distance);
  const kvr::TRegionCheck check = kvr::CheckRegion(kvr::Bands(), region, kHz);
  QCOMPARE(check.inside, inside);
  // QVERIFY leaves the function when it fails, so the lines below never follow a null band.
  QVERIFY(check.band);
  QCOMPARE(check.band->lowKHz, nearestLow);
  QCOMPARE(check.distanceKHz, distance);
}

void TestParamCheck::bandTableHoldsEveryRegionWithItsSource() {
  const auto& bands = kvr::Bands();
  // EU and AU have two bands each, yet each region is named once.
  QCOMPARE(kvr::RegionNames(bands), (QStringList{"EU", "US", "IN", "AU"}));
  for (const kvr::TBand& band : bands) {
    QVERIFY(!band.source.isEmpty());
    QVERIFY(!band.edition.isEmpty());
  }
  // Blanks around the name and its case are ignored, and the answer is the table's own spelling.
  QCOMPARE(kvr::FindRegion(bands, QStringLiteral(" au ")), QStringLiteral("AU"));
  QVERIFY(kvr::FindRegion(bands, QStringLiteral("Mars")).isEmpty());
  QVERIFY(!kvr::CheckRegion(bands, QStringLiteral("Mars"), 434000).band);
}

void TestParamCheck::malformedBandTable_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<int>("line");  // 0: parses

  QTest::newRow("comments, blank lines and CR LF")
      << QByteArray("# note\r\n\r\nXX\t1\t2\tsource\tedition\r\n") << 0;
  QTest::newRow("four columns") << QByteArray("XX\t1\t2\tsource\n") << 1;
  QTest::newRow("edge not a number") << QByteArray("# a\nXX\t1\tmany\tsource\tedition\n") << 2;
  QTest::newRow("edges reversed") << QByteArray("XX\t2\t1\tsource\tedition\n") << 1;
  // An edition of blanks only counts as missing.
  QTest::newRow("no edition") << QByteArray("XX\t1\t2\tsource\t \n") << 1;
}

void TestParamCheck::malformedBandTable() {
  QFETCH(QByteArray, text);
  QFETCH(int, line);
  QString why;
  const auto bands = kvr::ParseBandTable(text, why);
  QCOMPARE(bands.has_value(), line == 0);
  if (line != 0) QVERIFY2(why.startsWith(QStringLiteral("line %1 ").arg(line)), qPrintable(why));
}

KVR_TEST_MAIN(TestParamCheck, QCoreApplication)
#include "tst_paramcheck.moc"
