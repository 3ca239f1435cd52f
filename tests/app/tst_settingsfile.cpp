// KVR.ini as the window reads it while it is built and writes it when it closes.
#include "app/AppShell.h"
#include "app/Startup.h"
#include "support/TestMain.h"
#include "support/WindowRig.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QProcess>
#include <QRegularExpression>

#include <sys/stat.h>
#include <unistd.h>

using namespace kvr;
using namespace kvr::test;

namespace {

// Runs the window on `ini` through start-up and returns the message of the error display, if
// any. The window is closed again right away when it came up.
QString StartWith(const QByteArray& ini, TWindowRig& rig);

// Runs the window through start-up on whatever is at the rig's KVR.ini path, as StartWith does.
QString StartOn(TWindowRig& rig) {
  // The message lands in this local through a lambda that holds a reference to it, so the display
  // has to be set back before the function returns.
  QString shown;
  SetErrorDisplay([&](const QString& text) { shown = text; });
  TForm1Options options;
  options.settingsPath = rig.iniPath();
  options.feedback = &rig.feedback;
  options.enumeratePorts = [](QStringList& out) { out = {QStringLiteral("vmodem9")}; };
  // The loop ends as soon as it starts: a window that came up is closed at once.
  QTimer::singleShot(0, qApp, [] {
    // The timer is queued before the event loop exists, so it fires once RunKvrTool starts one. If
    // start-up ends before that, it stays pending until events are next processed; it captures
    // nothing, so firing late touches no dead local.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) w->close();
  });
  const int code = RunKvrTool(*qApp, options);
  SetErrorDisplay({});
  // A non-zero code takes the message's place, so a test that compares this result with a start-up
  // message also checks that the run ended with 0.
  if (code != 0) return QStringLiteral("exit code %1").arg(code);
  return shown;
}

QString StartWith(const QByteArray& ini, TWindowRig& rig) {
  rig.writeIni(ini);
  return StartOn(rig);
}

}  // namespace

// Checks the settings file from both ends: most tests put a KVR.ini in place, open the window,
// close it and compare the file byte by byte or line by line. Tests of a failing start go through
// StartWith or StartOn instead, which run the whole start-up and hand back the error text. Each
// test makes its own TWindowRig, so no file or window carries over. The error display is shared by
// the process, so whoever sets it must reset it.
class TestSettingsFile : public QObject {
  Q_OBJECT

 private slots:
  void firstStartWritesTheEightLines();
  void restartBringsBackPortAndParameters();
  void foreignLinesSurviveASave();
  void lineEndingsAndByteOrderMarkSurviveAClose_data();
  void lineEndingsAndByteOrderMarkSurviveAClose();
  void indexValuesLoad_data();
  void indexValuesLoad();
  void badIndexEndsStartup_data();
  void badIndexEndsStartup();
  void fifoAsSettingsFileEndsStartup();
  void frequencyTextKeptAsIs();
  void noPortSavesCom1();
  void unwritableFileIsReportedAndKept_data();
  void unwritableFileIsReportedAndKept();
};

void TestSettingsFile::firstStartWritesTheEightLines() {
  TWindowRig rig;
  rig.startModule();
  TForm1& form = rig.open();
  QVERIFY(form.Session().IsOpen());
  form.close();
  // No file was there before, so these are the values the controls start with, plus the port of
  // the module started above. The comparison fixes the order of the keys too: waketime stands
  // before SeriesRate.
  QCOMPARE(rig.readIni(), QByteArray("[PARA]\n"
                                     "SetupBox=vmodem0\n"
                                     "FrqBox=434\n"
                                     "RfRate=3\n"
                                     "PowAmp=7\n"
                                     "waketime=5\n"
                                     "SeriesRate=3\n"
                                     "SeriesParity=0\n"));
  QVERIFY(!form.Session().IsOpen());  // released on close
}

void TestSettingsFile::restartBringsBackPortAndParameters() {
  TWindowRig rig;
  rig.startModule();
  const QStringList ports{QStringLiteral("aaa"), QStringLiteral("vmodem0")};
  {
    // The scope keeps this reference from being used after the second open below.
    TForm1& form = rig.open(ports);
    // The second port is chosen, so a restart that simply took the first entry would fail.
    // SetupBoxChange is called directly after the index is set, and waitIdle lets the port finish
    // opening before the other controls are filled.
    form.SetupBox->setCurrentIndex(1);
    form.SetupBoxChange();
    QVERIFY(rig.waitIdle());
    // Each value differs from the one a first start shows (434, 3, 7, 5, 3, 0), so a key that was
    // not saved or not read back shows up as its default.
    form.Freq_Box->setText(QStringLiteral("868.3"));
    form.Rf_Rate_Box->setCurrentIndex(5);
    form.Pow_Amp->setCurrentIndex(2);
    form.wake_time->setCurrentIndex(0);
    form.Series_Rate_Box->setCurrentIndex(7);
    form.Series_Parity->setCurrentIndex(2);
    form.AutoWrite->setChecked(true);
    form.close();
  }
  TForm1& again = rig.open(ports);
  QCOMPARE(again.SetupBox->currentText(), QStringLiteral("vmodem0"));
  QVERIFY(again.Session().IsOpen());
  QCOMPARE(again.Freq_Box->text(), QStringLiteral("868.3"));
  QCOMPARE(again.Rf_Rate_Box->currentIndex(), 5);
  QCOMPARE(again.Pow_Amp->currentIndex(), 2);
  QCOMPARE(again.wake_time->currentIndex(), 0);
  QCOMPARE(again.Series_Rate_Box->currentIndex(), 7);
  QCOMPARE(again.Series_Parity->currentIndex(), 2);
  QVERIFY(!again.AutoWrite->isChecked());  // never remembered
}

void TestSettingsFile::foreignLinesSurviveASave() {
  TWindowRig rig;
  // The SetupBox in [other] has the name of one of the window's own keys: a save that looked for
  // keys without regard to their section would overwrite it.
  rig.writeIni(
      "; written by hand\n"
      "[other]\n"
      "SetupBox=keep me\n"
      "\n"
      "[PARA]\n"
      "Operator=Ann\n"
      "PowAmp=2\n"
      "\n"
      "[tail]\n"
      "x=1\n");
  TForm1& form = rig.open(QStringList{});
  QCOMPARE(form.Pow_Amp->currentIndex(), 2);
  form.close();
  // PowAmp stays where it was, and the six missing keys go in after the last line of [PARA], ahead
  // of the blank line that sets off [tail]. Appended at the end of the file, they would belong to
  // [tail].
  QCOMPARE(rig.readIni(), QByteArray("; written by hand\n"
                                     "[other]\n"
                                     "SetupBox=keep me\n"
                                     "\n"
                                     "[PARA]\n"
                                     "Operator=Ann\n"
                                     "PowAmp=2\n"
                                     "SetupBox=COM1\n"
                                     "FrqBox=434\n"
                                     "RfRate=3\n"
                                     "waketime=5\n"
                                     "SeriesRate=3\n"
                                     "SeriesParity=0\n"
                                     "\n"
                                     "[tail]\n"
                                     "x=1\n"));
}

// Files an editor on another system left behind: the user's values load, and a close adds the
// missing keys as lines of their own.
void TestSettingsFile::lineEndingsAndByteOrderMarkSurviveAClose_data() {
  QTest::addColumn<QByteArray>("ini");
  QTest::addColumn<QByteArray>("saved");
  // Were the mark taken as part of the first line, [PARA] would not be recognised and PowAmp would
  // not load as 5.
  QTest::newRow("byte-order mark")
      << QByteArray("\xEF\xBB\xBF[PARA]\nPowAmp=5\n")
      << QByteArray(
             "\xEF\xBB\xBF[PARA]\nPowAmp=5\nSetupBox=COM1\nFrqBox=434\nRfRate=3\n"
             "waketime=5\nSeriesRate=3\nSeriesParity=0\n");
  // The lone CR has to count as a line end, or the first added key would run on from PowAmp=5. The
  // save turns it into CR LF, which the added lines use as well.
  QTest::newRow("CR LF, last line ended by a lone CR")
      << QByteArray("[PARA]\r\nPowAmp=5\r")
      << QByteArray(
             "[PARA]\r\nPowAmp=5\r\nSetupBox=COM1\r\nFrqBox=434\r\nRfRate=3\r\n"
             "waketime=5\r\nSeriesRate=3\r\nSeriesParity=0\r\n");
  QTest::newRow("lone CR line ends")
      << QByteArray("[PARA]\rPowAmp=5\r")
      << QByteArray(
             "[PARA]\rPowAmp=5\rSetupBox=COM1\rFrqBox=434\rRfRate=3\rwaketime=5\r"
             "SeriesRate=3\rSeriesParity=0\r");
}

void TestSettingsFile::lineEndingsAndByteOrderMarkSurviveAClose() {
  QFETCH(QByteArray, ini);
  QFETCH(QByteArray, saved);
  TWindowRig rig;
  rig.writeIni(ini);
  // The second run starts from what the first one saved and must give the same bytes, so a save
  // neither adds a key twice nor changes the line ends again.
  for (int run = 0; run < 2; ++run) {
    TForm1& form = rig.open(QStringList{});
    QCOMPARE(form.Pow_Amp->currentIndex(), 5);
    form.close();
    QCOMPARE(rig.readIni(), saved);
    rig.form.reset();
  }
}

void TestSettingsFile::indexValuesLoad_data() {
  QTest::addColumn<QByteArray>("value");
  QTest::addColumn<int>("selected");
  QTest::addColumn<QByteArray>("saved");
  // A number with no entry in the list is no error: nothing is selected, and the close writes -1
  // over the 9.
  QTest::newRow("outside the list") << QByteArray("9") << -1 << QByteArray("-1");
  QTest::newRow("leading blanks") << QByteArray(" 5") << 5 << QByteArray("5");
  QTest::newRow("plus sign") << QByteArray("+2") << 2 << QByteArray("2");
  // $A reads as 10, which is outside the list. It gives -1 because it was understood as a number;
  // text that is not one ends the start, as in badIndexEndsStartup.
  QTest::newRow("dollar hex") << QByteArray("$A") << -1 << QByteArray("-1");
  QTest::newRow("0x hex") << QByteArray("0x5") << 5 << QByteArray("5");
  // This is what a close writes when nothing is selected, so it must load again at the next start.
  QTest::newRow("minus one") << QByteArray("-1") << -1 << QByteArray("-1");
}

void TestSettingsFile::indexValuesLoad() {
  QFETCH(QByteArray, value);
  QFETCH(int, selected);
  QFETCH(QByteArray, saved);
  TWindowRig rig;
  rig.writeIni("[PARA]\nPowAmp=" + value + "\n");
  TForm1& form = rig.open(QStringList{});
  QCOMPARE(form.Pow_Amp->currentIndex(), selected);
  form.close();
  // The line breaks on both sides tie the match to a whole line; without the last one, PowAmp=5
  // would also be found in PowAmp=50.
  QVERIFY(rig.readIni().contains("\nPowAmp=" + saved + "\n"));
}

void TestSettingsFile::badIndexEndsStartup_data() {
  QTest::addColumn<QByteArray>("ini");
  QTest::addColumn<QString>("message");
  QTest::newRow("letters") << QByteArray("[PARA]\nRfRate=abc\n")
                           << "'abc' is not a valid integer value.";
  // A key with an empty value is an error, whereas a key that is absent leaves its control at the
  // default.
  QTest::newRow("empty") << QByteArray("[PARA]\nwaketime=\n") << "'' is not a valid integer value.";
  QTest::newRow("trailing letter")
      << QByteArray("[PARA]\nSeriesRate=5x\n") << "'5x' is not a valid integer value.";
  QTest::newRow("beyond 32 bits") << QByteArray("[PARA]\nSeriesParity=99999999999\n")
                                  << "'99999999999' is not a valid integer value.";
  // The keys are read in the window's order, not the file's: PowAmp is reported although
  // SeriesParity, also bad, stands above it.
  QTest::newRow("first bad key wins")
      << QByteArray("[PARA]\nSeriesParity=z\nPowAmp=y\n") << "'y' is not a valid integer value.";
}

void TestSettingsFile::badIndexEndsStartup() {
  QFETCH(QByteArray, ini);
  QFETCH(QString, message);
  TWindowRig rig;
  QCOMPARE(StartWith(ini, rig), message);
  // The list includes hidden windows, so a form that was built but not shown, and then left
  // behind, would be found too.
  for (QWidget* w : QApplication::topLevelWidgets())
    QVERIFY(!qobject_cast<TForm1*>(w));
  QCOMPARE(rig.readIni(), ini);  // nothing saved
}

// Reading a FIFO would wait for a writer before any window shows, holding the single-instance
// lock, so every later start would do nothing. It gets the start-up error instead, at once and
// without a word from Qt on standard error.
void TestSettingsFile::fifoAsSettingsFileEndsStartup() {
  // The pattern matches a warning with at least one character in its text, and it has to be set
  // before start-up runs.
  QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
  TWindowRig rig;
  // mkfifo fails if something already has that name, so this test uses StartOn, which writes no
  // file first.
  QVERIFY(::mkfifo(QFile::encodeName(rig.iniPath()).constData(), 0600) == 0);
  QCOMPARE(
      StartOn(rig),
      QStringLiteral("%1 is a FIFO, not a settings file; it is left as it is.").arg(rig.iniPath()));
  for (QWidget* w : QApplication::topLevelWidgets())
    QVERIFY(!qobject_cast<TForm1*>(w));
  // stat looks at the name without opening it, so it cannot block on the FIFO. The check would
  // catch a save that had put a regular file in its place.
  struct stat status {};
  QVERIFY(::stat(QFile::encodeName(rig.iniPath()).constData(), &status) == 0);
  QVERIFY(S_ISFIFO(status.st_mode));
}

void TestSettingsFile::frequencyTextKeptAsIs() {
  TWindowRig rig;
  // The frequency is loaded as text, so abc, which would end the start as an index, simply appears
  // in the box.
  rig.writeIni("[PARA]\nFrqBox=abc\n");
  QCOMPARE(rig.open(QStringList{}).Freq_Box->text(), QStringLiteral("abc"));
  rig.form.reset();

  rig.writeIni("[PARA]\nFrqBox=433.920000001\n");
  TForm1& form = rig.open(QStringList{});
  QCOMPARE(form.Freq_Box->text(), QStringLiteral("433.920000001"));
  form.close();
  QVERIFY(rig.readIni().contains("\nFrqBox=433.920000001\n"));
}

void TestSettingsFile::noPortSavesCom1() {
  TWindowRig rig;
  rig.writeIni("[PARA]\nSetupBox=ttyUSB7\n");
  TForm1& form = rig.open(QStringList{QStringLiteral("nothing-here")});
  QVERIFY(!form.Session().IsOpen());
  form.close();
  // The remembered port is not among those listed, so none is opened, and the close replaces
  // ttyUSB7 with COM1 instead of keeping it.
  QVERIFY(rig.readIni().contains("\nSetupBox=COM1\n"));
}

void TestSettingsFile::unwritableFileIsReportedAndKept_data() {
  QTest::addColumn<bool>("folder");
  QTest::newRow("read-only file") << false;
  // The file itself stays writable in this row, yet the save is expected to fail; one that wrote
  // straight into the existing file would not pass.
  QTest::newRow("read-only folder") << true;
}

void TestSettingsFile::unwritableFileIsReportedAndKept() {
  QFETCH(bool, folder);
  if (::geteuid() == 0) {
    // Permissions do not stop root: run this case again as an unprivileged user.
    QString output;
    // The function and row names pick out this one case for the second run, whose output is shown
    // if it fails.
    QVERIFY2(RunUnprivileged(QTest::currentTestFunction(), QTest::currentDataTag(), &output),
             qPrintable(output));
    return;
  }
  TWindowRig rig;
  const QByteArray old = "[PARA]\nFrqBox=500\n";
  rig.writeIni(old);
  TForm1& form = rig.open(QStringList{});
  const QString target = folder ? rig.m_dir.path() : rig.iniPath();
  // Permissions change only after the window has read the file. The folder keeps its execute bit,
  // without which the files in it could not be reached.
  QVERIFY(QFile::setPermissions(target,
                                folder ? QFile::ReadOwner | QFile::ExeOwner : QFile::ReadOwner));
  QString shown;
  SetErrorDisplay([&](const QString& text) { shown = text; });
  form.Freq_Box->setText(QStringLiteral("600"));
  form.close();
  SetErrorDisplay({});
  // Put back before the checks, because a failed QCOMPARE returns at once and would leave a folder
  // from which nothing can be deleted.
  QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  QCOMPARE(shown, QStringLiteral("Unable to write to %1.").arg(rig.iniPath()));
  QCOMPARE(rig.readIni(), old);
  // A failed save does not stop the close from releasing the port.
  QVERIFY(!form.Session().IsOpen());
}

KVR_TEST_MAIN(TestSettingsFile, QApplication)
#include "tst_settingsfile.moc"
