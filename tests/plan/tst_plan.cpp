// The production plan: a CSV file of units checked whole before any port is opened, and the
// rows handed to modules in file order, a failing module's row going to the next.
#include "plan/ProductionPlan.h"
#include "protocol/EscapedText.h"
#include "support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

using namespace kvr;

namespace {

// What a run gives the fields a plan has no column for.
const TModuleParams Base{433920, {3, 7, 3, 0, 5}};

std::optional<TPlan> Parse(const QByteArray& text, QString& why) {
  return ParsePlan(text, QStringLiteral("plan.csv"), Base, why);
}

}  // namespace

class TestPlan : public QObject {
  Q_OBJECT

 private slots:
  void readsEveryRowInOrderInAnySpelling();
  void badPlanNamesLineRowAndColumn_data();
  void badPlanNamesLineRowAndColumn();
  void rowsGoInOrderAndAFailureLeavesItsRow();
  void resumeCountsThePassesInTheRecord();
  void fileNameReachesNoTerminal();
  void fileNameThatIsNotUtf8IsOpenedByItsBytes();

 private:
  QTemporaryDir m_dir;
};

void TestPlan::readsEveryRowInOrderInAnySpelling() {
  // A spreadsheet's export: a byte order mark, CRLF line ends, capitals in the header, quoted
  // cells and a blank line at the end.
  const QByteArray text =
      "\xef\xbb\xbfUnit,FREQ,power,air-rate,parity\r\n"
      "\"A, 1\",868.1,max,10k,odd\r\n"
      "A2,\"868.3\",index:2,4.8K,Even Parity\r\n"
      "\"say \"\"hi\"\"\", 434 ,5,2.4,none\r\n"
      "\r\n";
  QString why;
  const std::optional<TPlan> plan = Parse(text, why);
  QVERIFY2(plan, qPrintable(why));
  QCOMPARE(plan->rows.size(), std::size_t(3));
  QCOMPARE(plan->columns, (TFieldSet{true, true, true, false, true, false}));
  const TPlanRow& first = plan->rows[0];
  QCOMPARE(first.unit, QStringLiteral("A, 1"));
  QCOMPARE(first.line, 2);
  QCOMPARE(first.params.kHz, 868100u);
  QCOMPARE(first.params[TParamList::Power], 7);
  QCOMPARE(first.params[TParamList::AirRate], 3);
  QCOMPARE(first.params[TParamList::Parity], 1);
  // What the plan has no column for is the run's.
  QCOMPARE(first.params[TParamList::SerialRate], Base[TParamList::SerialRate]);
  QCOMPARE(first.params[TParamList::Wake], Base[TParamList::Wake]);
  QCOMPARE(plan->rows[1].params[TParamList::Power], 2);
  QCOMPARE(plan->rows[1].params[TParamList::AirRate], 2);
  QCOMPARE(plan->rows[1].params[TParamList::Parity], 2);
  QCOMPARE(plan->rows[2].unit, QStringLiteral("say \"hi\""));
  QCOMPARE(plan->rows[2].params.kHz, 434000u);
  QCOMPARE(plan->rows[2].params[TParamList::AirRate], 1);
}

void TestPlan::badPlanNamesLineRowAndColumn_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<QString>("says");

  QTest::newRow("empty file") << QByteArray("\n\n") << "plan.csv: empty";
  QTest::newRow("header and no row")
      << QByteArray("unit,freq\n") << "plan.csv:1: a header and no row, so no unit";
  QTest::newRow("unknown column, with the nearest")
      << QByteArray("unit,frq\nA1,868.1\n")
      << "plan.csv:1: unknown column \"frq\"; did you mean freq?";
  QTest::newRow("record's column name is not an option")
      << QByteArray("unit,serial_rate\nA1,9600\n")
      << "plan.csv:1: unknown column \"serial_rate\"; did you mean serial-rate?";
  QTest::newRow("column twice") << QByteArray("unit,power,Power\nA1,5,6\n")
                                << "plan.csv:1: column power is given twice";
  QTest::newRow("no unit column") << QByteArray("freq\n868.1\n") << "plan.csv:1: no unit column";
  QTest::newRow("duplicate unit")
      << QByteArray("unit,freq\nA1,868.1\nA2,868.3\n A1 ,868.5\n")
      << "plan.csv:4: row 3, column unit: \"A1\" is row 1's unit already";
  QTest::newRow("empty unit") << QByteArray("unit,freq\n,868.1\n")
                              << "plan.csv:2: row 1, column unit: empty";
  QTest::newRow("frequency out of range") << QByteArray("unit,freq\nA1,868.1\n\nA2,999\n")
                                          << "plan.csv:4: row 2, column freq: \"999\" is outside";
  QTest::newRow("a cell too many (an unquoted decimal comma)")
      << QByteArray("unit,freq\nA1,868,3\n") << "plan.csv:2: row 1 has 3 columns, the header 2";
  // 868.3 or 8683? The plan is read in one locale, whatever the machine's.
  QTest::newRow("quoted decimal comma")
      << QByteArray("unit,freq\nA1,\"868,3\"\n")
      << "plan.csv:2: row 1, column freq: \"868,3\" is not a frequency in MHz";
  QTest::newRow("list value out of range")
      << QByteArray("unit,power\nA1,9\n")
      << "plan.csv:2: row 1, column power: \"9\" is none of its values";
  QTest::newRow("index beyond the list")
      << QByteArray("unit,wake\nA1,index:12\n")
      << "plan.csv:2: row 1, column wake: \"index:12\" is none of its values";
  QTest::newRow("empty value") << QByteArray("unit,parity\nA1,\n")
                               << "plan.csv:2: row 1, column parity: empty";
  QTest::newRow("quote left open")
      << QByteArray("unit,freq\n\"A1,868.1\n") << "plan.csv:2: row 1: a quote is not closed";
}

void TestPlan::badPlanNamesLineRowAndColumn() {
  QFETCH(QByteArray, text);
  QFETCH(QString, says);
  QString why;
  QVERIFY(!Parse(text, why));
  QVERIFY2(why.startsWith(says), qPrintable(why));
}

void TestPlan::rowsGoInOrderAndAFailureLeavesItsRow() {
  QString why;
  const std::optional<TPlan> plan = Parse("unit\nU1\nU2\nU3\n", why);
  QVERIFY(plan);
  TPlanProgress progress(*plan, 2);
  // Two ports take the first row for their modules; a third module gets the next row.
  QCOMPARE(progress.Take(), 0);
  QCOMPARE(progress.Take(), 0);
  QCOMPARE(progress.Take(), 1);
  // The second module of row 0 fails: the next module takes its place in row 0.
  progress.Passed(0);
  progress.GiveBack(0);
  QCOMPARE(progress.Take(), 0);
  progress.Passed(0);
  progress.Passed(1);
  QCOMPARE(progress.UnitsLeft(), (QStringList{"U2", "U3"}));
  QCOMPARE(progress.Take(), 1);
  QCOMPARE(progress.Take(), 2);
  QCOMPARE(progress.Take(), 2);
  // Every row is held: nothing for a further module until one comes back.
  QVERIFY(!progress.CanTake());
  QCOMPARE(progress.Take(), std::nullopt);
  progress.GiveBack(2);
  QCOMPARE(progress.Take(), 2);
  progress.Passed(1);
  progress.Passed(2);
  QVERIFY(!progress.AllUsed());
  progress.Passed(2);
  QVERIFY(progress.AllUsed());
  QVERIFY(progress.UnitsLeft().isEmpty());
}

void TestPlan::resumeCountsThePassesInTheRecord() {
  QVERIFY(m_dir.isValid());
  const QString path = m_dir.filePath(QStringLiteral("line.csv"));
  QString why;
  // A record not there yet has nothing done.
  QCOMPARE(PassesInRecord(path, why), (std::map<QString, int>{}));
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(
      "time,port,result,detail,unit,adapter\n"
      "t,a,PASS,,U1,x\n"
      "t,b,PASS,,U1,y\n"
      "t,a,FAIL,\"echo, differs\",U2,x\n"
      "t,b,PASS,,U2,y\n"
      "t,a,PASS,,,x\n");
  file.close();
  const auto passes = PassesInRecord(path, why);
  QVERIFY2(passes, qPrintable(why));
  QCOMPARE(*passes, (std::map<QString, int>{{"U1", 2}, {"U2", 1}}));

  const std::optional<TPlan> plan = Parse("unit\nU1\nU2\nU3\n", why);
  QVERIFY(plan);
  TPlanProgress progress(*plan, 2, *passes);
  QCOMPARE(progress.RowsDoneBefore(), 1);
  // U2 has one of its two modules: one more, then U3.
  QCOMPARE(progress.Take(), 1);
  QCOMPARE(progress.Take(), 2);
  QCOMPARE(progress.UnitsLeft(), (QStringList{"U2", "U3"}));

  // A file that is no record of units is not resumed from.
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write("time,port,result\n");
  file.close();
  QVERIFY(!PassesInRecord(path, why));
  QVERIFY2(why.contains(QStringLiteral("no unit and result columns")), qPrintable(why));
}

// A plan's name is whatever its maker chose: a message shows it escaped, as any name from outside.
void TestPlan::fileNameReachesNoTerminal() {
  const QString path = m_dir.filePath(QStringLiteral("\x1b]0;pwn\x07plan.csv"));
  const QString shown = m_dir.filePath(QStringLiteral("\\x1b]0;pwn\\x07plan.csv"));
  QString why;
  QVERIFY(!LoadPlan(path, Base, why));
  QCOMPARE(why, shown + QStringLiteral(": no such file"));
  QVERIFY(QDir().mkdir(path));
  QVERIFY(!PassesInRecord(path, why));
  QCOMPARE(why, shown + QStringLiteral(": not a regular file"));
}

// A file name is bytes: one that is not UTF-8 (Latin-1 from an old share) is the file it names,
// not a neighbour of a similar name, for the plan and for the record a line resumes from.
void TestPlan::fileNameThatIsNotUtf8IsOpenedByItsBytes() {
  const QByteArray dir = QFile::encodeName(m_dir.path()) + '/';
  const auto write = [](const QByteArray& name, const QByteArray& content) {
    QFile file;
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    QVERIFY(file.open(fd, QIODevice::WriteOnly, QFile::AutoCloseHandle));
    file.write(content);
  };
  write(dir + "pl\xe4n.csv", "unit\nLATIN1\n");
  // What the bytes would turn into, were the name taken as text on the way to the file.
  write(dir + "pl\xef\xbf\xbdn.csv", "unit\nREPLACED\n");
  write(dir + "rec\xe4.csv", "time,port,result,detail,unit,adapter\nt,a,PASS,,LATIN1,x\n");
  QString why;
  const std::optional<TPlan> plan = LoadPlan(NameText(dir + "pl\xe4n.csv"), Base, why);
  QVERIFY2(plan, qPrintable(why));
  QCOMPARE(plan->rows.size(), 1);
  QCOMPARE(plan->rows[0].unit, QStringLiteral("LATIN1"));
  const auto passes = PassesInRecord(NameText(dir + "rec\xe4.csv"), why);
  QVERIFY2(passes, qPrintable(why));
  QCOMPARE(*passes, (std::map<QString, int>{{"LATIN1", 1}}));
  QVERIFY(!LoadPlan(NameText(dir + "n\xe4.csv"), Base, why));
  QVERIFY2(why.endsWith(QStringLiteral("n\\xe4.csv: no such file")), qPrintable(why));
  // The temporary folder takes its names as text and could not remove these.
  for (const char* name : {"pl\xe4n.csv", "pl\xef\xbf\xbdn.csv", "rec\xe4.csv"})
    ::unlink((dir + name).constData());
}

KVR_TEST_MAIN(TestPlan, QCoreApplication)
#include "tst_plan.moc"
