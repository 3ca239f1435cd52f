// The window's parameter menu: a profile loaded, saved and dropped, the module verified against
// the controls, and a record of writes kept, by keyboard as by menu, offscreen against a virtual
// module.

#include "app/ProfileActions.h"
#include "app/Unit1.h"
#include "records/RecordFormats.h"
#include "support/TestMain.h"
#include "support/VirtualWindow.h"
#include "support/WindowRig.h"
#include "window/Texts.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QScopeGuard>
#include <QStatusBar>
#include <QUrl>

#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

using namespace kvr;
using namespace kvr::test;

namespace {

const QByteArray Standard =
    "[PARA]\nSetupBox=elsewhere\nFrqBox=868.3\nRfRate=4\nPowAmp=5\nwaketime=3\n"
    "SeriesRate=6\nSeriesParity=2\n";

// The six values the window shows.
QStringList Shown(TForm1& form) {
  QStringList shown{form.Freq_Box->text()};
  for (const TParamList list : AllParamLists)
    shown << QString::number(form.ListIndex(list));
  return shown;
}

// Presses `key` with Ctrl where the focus is, as a user would.
void Press(QWidget& window, Qt::Key key) {
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, key,
                  Qt::ControlModifier);
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The fields of one CSV line, quotes undone.
QStringList CsvFields(const QByteArray& line) {
  QStringList fields{QString()};
  bool quoted = false;
  for (qsizetype i = 0; i < line.size(); ++i) {
    if (line[i] == '"' && quoted && line.mid(i + 1, 1) == "\"") {
      fields.last() += QLatin1Char('"');
      ++i;
    } else if (line[i] == '"') {
      quoted = !quoted;
    } else if (line[i] == ',' && !quoted) {
      fields << QString();
    } else {
      fields.last() += QLatin1Char(line[i]);
    }
  }
  return fields;
}

// The window on the virtual clock, shown so that its shortcuts work, the module on ttyA detected.
TForm1& ShowDetected(TVirtualWindow& w) {
  TForm1& form = w.openDetected();
  form.show();
  form.activateWindow();
  if (!QTest::qWaitForWindowActive(&form)) qWarning("the window did not become active");
  form.Series_Parity->setFocus();
  return form;
}

const QString RecordEntry = QStringLiteral("Keep a record of writes...");

// The window keeps a record of writes in writes.csv, which another program keeps locked (this
// test, by a descriptor of its own, which it closes to let go). -1 when it could not lock it.
int RecordToLockedFile(TVirtualWindow& w) {
  w.chosenFile = w.dir.filePath(QStringLiteral("writes.csv"));
  w.form->ProfileActions().RecordAction()->trigger();
  const int holder = ::open(QFile::encodeName(w.chosenFile).constData(), O_RDONLY | O_CLOEXEC);
  if (holder >= 0 && ::flock(holder, LOCK_EX) != 0) {
    ::close(holder);
    return -1;
  }
  return holder;
}

// How the window names this test as the lock's holder.
QString ThisProcess() {
  return QStringLiteral("%1 (pid %2)").arg(QCoreApplication::applicationName()).arg(::getpid());
}

}  // namespace

class TestProfiles : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void loadByShortcutFillsControlsOnly();
  void notAProfileChangesNothing_data();
  void notAProfileChangesNothing();
  void partialProfileNamesWhatItLacks();
  void saveWritesTheSixKeys();
  void droppedProfileLoads();
  void verifyLeavesControlsAlone_data();
  void verifyLeavesControlsAlone();
  void menuHoldsTheActions();
  void recordKeepsEveryWrite();
  void lockedRecordFileLeavesTheWindowWorking();
  void closingGivesUpWaitingRecordsAndNamesThem_data();
  void closingGivesUpWaitingRecordsAndNamesThem();
  void unusableRecordFileChangesNothing_data();
  void unusableRecordFileChangesNothing();
  void recordThatCannotBeWrittenStops_data();
  void recordThatCannotBeWrittenStops();
  void idCodeNamesEachUnitAndCountsUp();
  void idCodeThatCannotCountUpSaysSo();

 private:
  TForm1& Open();
  QString FilePath(const QString& name) const { return m_rig->m_dir.filePath(name); }
  void Write(const QString& name, const QByteArray& content) {
    QFile file(FilePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
  }

  std::unique_ptr<TWindowRig> m_rig;
  QString m_chosen;  // what the file dialog answers
};

void TestProfiles::init() { m_rig = std::make_unique<TWindowRig>(); }
void TestProfiles::cleanup() { m_rig.reset(); }

TForm1& TestProfiles::Open() {
  TForm1Options options;
  options.settingsPath = m_rig->iniPath();
  options.feedback = &m_rig->feedback;
  options.locale = QLocale::c();
  const QStringList ports = m_rig->module ? QStringList{m_rig->module->portName()} : QStringList{};
  options.enumeratePorts = [ports](QStringList& out) { out = ports; };
  options.link = &m_rig->link;
  options.stepTimer = m_rig->newStepTimer();
  options.chooseProfileFile = [this](TFileChoice) { return m_chosen; };
  m_rig->form = std::make_unique<TForm1>(std::move(options));
  TForm1& form = *m_rig->form;
  if (!m_rig->waitIdle()) qWarning("the window's port never finished opening");
  form.show();
  form.activateWindow();
  if (!QTest::qWaitForWindowActive(&form)) qWarning("the window did not become active");
  form.Series_Parity->setFocus();
  // Without a port the start says so; what follows is the test's.
  m_rig->feedback.clear();
  return form;
}

void TestProfiles::loadByShortcutFillsControlsOnly() {
  TForm1& form = Open();
  Write(QStringLiteral("standard.ini"), Standard);
  const int portsBefore = form.SetupBox->count();
  m_chosen = FilePath(QStringLiteral("standard.ini"));
  Press(form, Qt::Key_O);
  QCOMPARE(Shown(form), (QStringList{"868.3", "4", "5", "6", "2", "3"}));
  QCOMPARE(form.SetupBox->count(), portsBefore);
  QVERIFY(m_rig->feedback.boxes.isEmpty());
  // Confirmed as the window's other routine results are, and cleared as they are.
  QCOMPARE(form.PanelText(1), QStringLiteral(" loaded standard.ini"));
  QVERIFY(form.Timer1->isActive());

  // A dialog given up on changes nothing.
  m_chosen.clear();
  form.Freq_Box->setText(QStringLiteral("433.92"));
  Press(form, Qt::Key_O);
  QCOMPARE(form.Freq_Box->text(), QStringLiteral("433.92"));
}

void TestProfiles::notAProfileChangesNothing_data() {
  QTest::addColumn<QByteArray>("content");  // empty: no file at all
  QTest::addColumn<QString>("reason");      // after the file's path

  QTest::newRow("no PARA section")
      << QByteArray("[Other]\nFrqBox=868.3\n") << ": no [PARA] section, so not a profile";
  // The key misspelt would otherwise have left the frequency as it was.
  QTest::newRow("misspelt key") << QByteArray("[PARA]\nFreqBox=868.3\nPowAmp=5\n")
                                << ":2: unknown key FreqBox in [PARA]; did you mean FrqBox?";
  QTest::newRow("value not an integer") << QByteArray(Standard).replace("PowAmp=5", "PowAmp=x")
                                        << ":5: PowAmp=x: 'x' is not a valid integer value";
  QTest::newRow("index outside its list")
      << QByteArray(Standard).replace("waketime=3", "waketime=12")
      << ":6: waketime=12: outside its list, which a profile gives by position from 0 to 11";
  QTest::newRow("over 1 MiB") << Standard + QByteArray(1024 * 1024, ';')
                              << ": larger than 1 MiB, too large for a profile";
  QTest::newRow("missing") << QByteArray() << ": no such file";
}

void TestProfiles::notAProfileChangesNothing() {
  QFETCH(QByteArray, content);
  QFETCH(QString, reason);
  TForm1& form = Open();
  if (!content.isEmpty()) Write(QStringLiteral("bad.ini"), content);
  const QStringList before = Shown(form);
  m_chosen = FilePath(QStringLiteral("bad.ini"));
  form.ProfileActions().LoadAction()->trigger();
  QCOMPARE(Shown(form), before);
  QCOMPARE(m_rig->feedback.boxes.size(), 1);
  QCOMPARE(m_rig->feedback.boxes[0].text, m_chosen + reason);
  QCOMPARE(m_rig->feedback.errorBeeps, 1);
}

// A profile that lacks a key fills the controls it has keys for; the others keep their values,
// and a box names the keys, so that nothing is taken from elsewhere unsaid.
void TestProfiles::partialProfileNamesWhatItLacks() {
  TForm1& form = Open();
  form.Pow_Amp->setCurrentIndex(2);
  form.wake_time->setCurrentIndex(0);
  Write(QStringLiteral("partial.ini"),
        "[PARA]\nFrqBox=868.3\nRfRate=1\nSeriesRate=6\n"
        "SeriesParity=2\n");
  m_chosen = FilePath(QStringLiteral("partial.ini"));
  form.ProfileActions().LoadAction()->trigger();
  QCOMPARE(Shown(form), (QStringList{"868.3", "1", "2", "6", "2", "0"}));
  QCOMPARE(m_rig->feedback.boxes.size(), 1);
  QCOMPARE(m_rig->feedback.boxes[0].text,
           m_chosen + QStringLiteral(" has no PowAmp, waketime; their controls keep the values "
                                     "they had."));
  QCOMPARE(m_rig->feedback.errorBeeps, 0);
}

void TestProfiles::saveWritesTheSixKeys() {
  TForm1& form = Open();
  form.Freq_Box->setText(QStringLiteral("450.125"));
  form.Pow_Amp->setCurrentIndex(2);
  m_chosen = FilePath(QStringLiteral("saved.ini"));
  Press(form, Qt::Key_S);
  QFile saved(m_chosen);
  QVERIFY(saved.open(QIODevice::ReadOnly));
  QCOMPARE(saved.readAll(), QByteArray("[PARA]\nFrqBox=450.125\nRfRate=3\nPowAmp=2\nwaketime=5\n"
                                       "SeriesRate=3\nSeriesParity=0\n"));
  QCOMPARE(form.PanelText(1), QStringLiteral(" saved saved.ini"));

  // A name without an extension is a profile all the same.
  m_chosen = FilePath(QStringLiteral("bare"));
  Press(form, Qt::Key_S);
  QVERIFY(!QFile::exists(m_chosen));
  QVERIFY(QFile::exists(m_chosen + QStringLiteral(".ini")));
  QCOMPARE(form.PanelText(1), QStringLiteral(" saved bare.ini"));
  QVERIFY(m_rig->feedback.boxes.isEmpty());

  // What does not load again is not saved.
  form.Freq_Box->setText(QStringLiteral("961"));
  m_chosen = FilePath(QStringLiteral("other.ini"));
  Press(form, Qt::Key_S);
  QVERIFY(!QFile::exists(m_chosen));
  QCOMPARE(m_rig->feedback.boxes.size(), 1);
  QVERIFY2(m_rig->feedback.boxes[0].text.contains(QStringLiteral("not saved")),
           qPrintable(m_rig->feedback.boxes[0].text));
}

void TestProfiles::droppedProfileLoads() {
  TForm1& form = Open();
  Write(QStringLiteral("dropped.ini"), Standard);
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(FilePath(QStringLiteral("dropped.ini")))});
  // Onto the edit box, which would otherwise take the file's name as its text.
  QWidget* target = form.Freq_Box;
  const QPoint at = target->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  QVERIFY(enter.isAccepted());
  QDropEvent drop(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
  QCOMPARE(Shown(form), (QStringList{"868.3", "4", "5", "6", "2", "3"}));
}

void TestProfiles::verifyLeavesControlsAlone_data() {
  QTest::addColumn<TModuleParams>("held");
  QTest::addColumn<QString>("panel");
  QTest::addColumn<QString>("detail");  // the box's; empty for no box

  QTest::newRow("every field matches")
      << FirstStartParams() << QString::fromLatin1(texts::VerifyMatched) << "";
  QTest::newRow("two fields differ")
      << TModuleParams{868300, {3, 5, 3, 0, 5}} << QString::fromLatin1(texts::VerifyMismatched)
      << QStringLiteral(
             "RF frequency: expected 434\u00a0MHz, found 868.3\u00a0MHz\n"
             "RF Power: expected 7 (MAX), found 5");
  QTest::newRow("an index outside its list")
      << TModuleParams{434000, {7, 7, 3, 0, 5}} << QString::fromLatin1(texts::VerifyMismatched)
      << "RF TRx rate: expected 10K/9.6K, found (index 7)";
}

void TestProfiles::verifyLeavesControlsAlone() {
  QFETCH(TModuleParams, held);
  QFETCH(QString, panel);
  QFETCH(QString, detail);
  VirtualModule::Options options;
  options.name = QStringLiteral("vprof0");
  options.params = held;
  m_rig->startModule(options);
  TForm1& form = Open();
  QVERIFY(m_rig->waitDetected());
  const QStringList before = Shown(form);
  // From the edit box, whose own keys would otherwise take Ctrl+E (end of line).
  form.Freq_Box->setFocus();
  Press(form, Qt::Key_E);
  QVERIFY(m_rig->waitIdle());
  QCOMPARE(Shown(form), before);
  QCOMPARE(form.PanelText(1), panel);
  QCOMPARE(m_rig->module->counters().writesReceived, std::uint64_t(0));
  if (detail.isEmpty()) {
    QVERIFY(m_rig->feedback.boxes.isEmpty());
    QCOMPARE(m_rig->feedback.successBeeps, 1);
  } else {
    QCOMPARE(m_rig->feedback.boxes.size(), 1);
    QCOMPARE(m_rig->feedback.boxes[0].title, QString::fromLatin1(texts::VerifyBoxTitle));
    QCOMPARE(m_rig->feedback.boxes[0].detail, detail);
  }
}

void TestProfiles::menuHoldsTheActions() {
  TForm1& form = Open();
  QStringList menu;
  for (const QAction* action : form.Panel1->actions())
    menu << action->text() + QLatin1Char('\t') + action->shortcut().toString();
  QCOMPARE(menu, (QStringList{"Load parameters...\tCtrl+O", "Save parameters as...\tCtrl+S",
                              "Verify module\tCtrl+E", "Keep a record of writes...\tCtrl+R"}));
  QCOMPARE(form.Panel1->contextMenuPolicy(), Qt::ActionsContextMenu);
}

void TestProfiles::recordKeepsEveryWrite() {
  TVirtualWindow w;
  TForm1& form = ShowDetected(w);
  QAction* entry = form.ProfileActions().RecordAction();
  w.chosenFile = w.dir.filePath(QStringLiteral("writes.csv"));
  const QString title = form.windowTitle();
  Press(form, Qt::Key_R);
  // While writes are recorded, the window says so and where.
  QCOMPARE(entry->text(), QStringLiteral("Stop recording to writes.csv"));
  QCOMPARE(form.windowTitle(), title + QStringLiteral(" - recording writes to writes.csv"));
  const QStringList header = TResultLog::Header();
  QCOMPARE(ReadAll(w.chosenFile), TResultLog::CsvLine(header));
  const auto written = [&form] { return !form.ProfileActions().RecordsWaiting(); };

  // By button: the Write behaves as it does unrecorded.
  form.Freq_Box->setText(QStringLiteral("868.3"));
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  w.settle();
  QCOMPARE(w.a->writes, 1);
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::WriteSucceeded));
  QCOMPARE(w.feedback.successBeeps, 1);
  QVERIFY(w.feedback.boxes.isEmpty());

  // By AutoWrite, one record for each appearance of a module, as the production line keeps:
  // a module whose first try fails and whose next passes is a PASS; one that fails every try
  // is one FAIL, kept once it has left.
  form.AutoWrite->setChecked(true);
  const auto appear = [&w](bool failing) {
    w.a->silent = true;
    w.poll(3);
    w.a->silent = false;
    w.a->mismatch = failing;
  };
  appear(true);
  w.poll();
  w.a->mismatch = false;
  w.poll();
  QCOMPARE(w.a->writes, 3);
  appear(true);
  w.poll(3);
  QCOMPARE(w.a->writes, 6);
  appear(false);
  QVERIFY(w.feedback.boxes.isEmpty());
  form.AutoWrite->setChecked(false);
  w.poll();

  QTRY_VERIFY(written());
  const QList<QByteArray> lines = ReadAll(w.chosenFile).split('\n');
  QCOMPARE(lines.size(), 5);  // the header, three records, and the last line break
  QVERIFY(lines[4].isEmpty());
  const QStringList pass = CsvFields(lines[1]);
  const QStringList fail = CsvFields(lines[3]);
  // The columns kvrctl's records have; nothing was read before writing.
  QCOMPARE(pass.size(), header.size());
  QCOMPARE(fail.size(), header.size());
  const auto at = [&header](const QStringList& row, const char* column) {
    return row.value(header.indexOf(QLatin1String(column)));
  };
  QCOMPARE(at(pass, "port"), QStringLiteral("ttyA"));
  QCOMPARE(at(pass, "family"), QStringLiteral("HB71xx"));
  QCOMPARE(at(pass, "version"), QStringLiteral("1.5"));
  QCOMPARE(at(pass, "frequency_mhz"), QStringLiteral("868.3"));
  QCOMPARE(at(pass, "result"), QStringLiteral("PASS"));
  QCOMPARE(at(pass, "detail"), QString());
  QCOMPARE(at(pass, "old_frequency_mhz"), QString());
  QCOMPARE(at(pass, "changed"), QString());
  QCOMPARE(at(CsvFields(lines[2]), "result"), QStringLiteral("PASS"));
  QCOMPARE(at(fail, "result"), QStringLiteral("FAIL"));
  QVERIFY2(!at(fail, "detail").isEmpty(), qPrintable(lines[3]));

  // "Stop recording" ends it.
  Press(form, Qt::Key_R);
  QCOMPARE(entry->text(), RecordEntry);
  QCOMPARE(form.windowTitle(), title);
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  w.settle();
  QCOMPARE(w.a->writes, 7);
  QTRY_VERIFY(written());
  QCOMPARE(ReadAll(w.chosenFile).count('\n'), 4);
}

// Another program keeps the record file locked: the Write, its result and the polls go on as
// ever, the status bar's tooltip says the records wait and for whom, and the record goes in once
// the lock is let go.
void TestProfiles::lockedRecordFileLeavesTheWindowWorking() {
  TVirtualWindow w;
  TForm1& form = ShowDetected(w);
  const int holder = RecordToLockedFile(w);
  QVERIFY(holder >= 0);

  QTest::mouseClick(form.Button1, Qt::LeftButton);
  w.settle();
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::WriteSucceeded));
  QTRY_COMPARE(form.StatusBar1->toolTip(),
               QStringLiteral("Records of writes wait for %1: it is locked by %2")
                   .arg(w.chosenFile, ThisProcess()));
  w.poll();  // the first poll after a Write lets its echo go by
  const int queries = w.a->queries;
  w.poll(2);
  QCOMPARE(w.a->queries, queries + 2);
  QVERIFY(form.ProfileActions().RecordsWaiting());
  QCOMPARE(ReadAll(w.chosenFile).count('\n'), 1);

  ::close(holder);
  QTRY_VERIFY(!form.ProfileActions().RecordsWaiting());
  QTRY_COMPARE(form.StatusBar1->toolTip(), QString());
  QCOMPARE(ReadAll(w.chosenFile).count('\n'), 2);
  QVERIFY(w.feedback.boxes.isEmpty());
}

// The window closes while a record still waits for another program's lock: the record is given
// up rather than the window held open, and a box names it; when a stop signal closes the window
// nobody is there to click a box away, so the record is named on standard error instead.
void TestProfiles::closingGivesUpWaitingRecordsAndNamesThem_data() {
  QTest::addColumn<bool>("bySignal");
  QTest::newRow("closed by the user: a box") << false;
  QTest::newRow("closed by a stop signal: standard error") << true;
}

void TestProfiles::closingGivesUpWaitingRecordsAndNamesThem() {
  QFETCH(bool, bySignal);
  TVirtualWindow w;
  TForm1& form = ShowDetected(w);
  const int holder = RecordToLockedFile(w);
  QVERIFY(holder >= 0);
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  w.settle();
  QTRY_VERIFY(!form.StatusBar1->toolTip().isEmpty());

  std::FILE* err = std::tmpfile();
  QVERIFY(err);
  if (bySignal) form.ProfileActions().ClosingOnSignal(err);
  form.close();
  std::rewind(err);
  QFile errFile;
  QVERIFY(errFile.open(err, QIODevice::ReadOnly));
  const QByteArray errText = errFile.readAll();
  errFile.close();
  std::fclose(err);

  const QString file = QStringLiteral("1 record of writes is not in %1, which is locked by %2:")
                           .arg(w.chosenFile, ThisProcess());
  QStringList lines;
  if (bySignal) {
    QVERIFY(w.feedback.boxes.isEmpty());
    QVERIFY2(errText.endsWith('\n'), errText.constData());
    lines = QString::fromLocal8Bit(errText.chopped(1)).split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QStringLiteral("kvrtool: ") + file);
    QVERIFY(lines[1].startsWith(QStringLiteral("  ")));
  } else {
    QCOMPARE(errText, QByteArray());
    QCOMPARE(w.feedback.boxes.size(), 1);
    lines = w.feedback.boxes[0].text.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], file);
  }
  QVERIFY2(lines[1].contains(QStringLiteral(" ttyA HB71xx 1.5 ")) &&
               lines[1].endsWith(QStringLiteral(" PASS")),
           qPrintable(lines[1]));
  ::close(holder);
  QCOMPARE(ReadAll(w.chosenFile).count('\n'), 1);
}

void TestProfiles::unusableRecordFileChangesNothing_data() {
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("reason");

  QTest::newRow("FIFO") << "fifo"
                        << "is a FIFO, not a regular file";
  QTest::newRow("folder") << "folder"
                          << "is a folder, not a regular file";
  QTest::newRow("last record cut short") << "cut"
                                         << "does not end in a line break";
}

void TestProfiles::unusableRecordFileChangesNothing() {
  QFETCH(QString, kind);
  QFETCH(QString, reason);
  TVirtualWindow w;
  TForm1& form = ShowDetected(w);
  w.chosenFile = w.dir.filePath(QStringLiteral("record"));
  if (kind == QLatin1String("fifo")) {
    QCOMPARE(::mkfifo(QFile::encodeName(w.chosenFile).constData(), 0600), 0);
  } else if (kind == QLatin1String("folder")) {
    QVERIFY(QDir(w.dir.path()).mkdir(QStringLiteral("record")));
  } else {
    QFile file(w.chosenFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("time,port\n2026-01-01T00:00:00,tty");
  }
  const QByteArray before = kind == QLatin1String("cut") ? ReadAll(w.chosenFile) : QByteArray();

  form.ProfileActions().RecordAction()->trigger();
  QCOMPARE(w.feedback.boxes.size(), 1);
  const QString text = w.feedback.boxes[0].text;
  QVERIFY2(text.contains(w.chosenFile) && text.contains(reason), qPrintable(text));
  QCOMPARE(form.ProfileActions().RecordAction()->text(), RecordEntry);

  // Nothing is recorded.
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  w.settle();
  QCOMPARE(w.a->writes, 1);
  QCOMPARE(w.feedback.boxes.size(), 1);
  if (kind == QLatin1String("cut")) QCOMPARE(ReadAll(w.chosenFile), before);
}

void TestProfiles::recordThatCannotBeWrittenStops_data() {
  QTest::addColumn<QString>("fault");
  QTest::addColumn<QString>("said");  // before "; recording stopped"; %1 is the file
  QTest::newRow("last record cut short by something else")
      << "cut"
      << "%1 does not end in a line break: its last record is incomplete; mend or move the file";
  // The station's file-size limit (ulimit -f, LimitFSIZE), which would kill the window with half
  // a record, is a full disk like any other.
  QTest::newRow("file-size limit")
      << "limit"
      << QStringLiteral("cannot write %1: ") + QString::fromLocal8Bit(std::strerror(EFBIG));
}

void TestProfiles::recordThatCannotBeWrittenStops() {
  QFETCH(QString, fault);
  QFETCH(QString, said);
  TVirtualWindow w;
  TForm1& form = ShowDetected(w);
  w.chosenFile = w.dir.filePath(QStringLiteral("writes.csv"));
  form.ProfileActions().RecordAction()->trigger();
  QTest::mouseClick(form.Button1, Qt::LeftButton);
  w.settle();
  QTRY_VERIFY(!form.ProfileActions().RecordsWaiting());
  rlimit fileSize{};
  QCOMPARE(::getrlimit(RLIMIT_FSIZE, &fileSize), 0);
  const rlim_t unlimited = fileSize.rlim_cur;
  const auto lift = qScopeGuard([&] {
    fileSize.rlim_cur = unlimited;
    ::setrlimit(RLIMIT_FSIZE, &fileSize);
  });
  if (fault == QLatin1String("cut")) {
    QFile file(w.chosenFile);
    QVERIFY(file.open(QIODevice::Append));
    file.write("2026-01-01T00:00:00,tty");
  } else {
    // Ignored as the window's start ignores it, or the limit would end the test.
    std::signal(SIGXFSZ, SIG_IGN);
    fileSize.rlim_cur = rlim_t(ReadAll(w.chosenFile).size() + 10);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &fileSize), 0);
  }
  const QByteArray before = ReadAll(w.chosenFile);

  // The Write goes on as ever; its record stops the recording, said once, and the file is left
  // as it was: no half record. The next Write is not recorded.
  for (int write = 2; write <= 3; ++write) {
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    w.settle();
    QCOMPARE(w.a->writes, write);
    QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::WriteSucceeded));
    QTRY_COMPARE(w.feedback.boxes.size(), 1);
  }
  QCOMPARE(w.feedback.boxes[0].text,
           said.arg(w.chosenFile) + QStringLiteral("; recording stopped"));
  QCOMPARE(ReadAll(w.chosenFile), before);
  QCOMPARE(form.ProfileActions().RecordAction()->text(), RecordEntry);
  QCOMPARE(w.feedback.successBeeps, 3);
}

// Each Write that succeeds is the unit "ID CODE" names, in the record of writes; AUTO ADD counts
// the ID up after it, and KVR.ini keeps the next one for the next start.
void TestProfiles::idCodeNamesEachUnitAndCountsUp() {
  TVirtualWindow w;
  TForm1& form = w.openDetected();
  form.Label15DblClick();  // the wide view, where the ID Parameters group is
  form.Edit1->setText(QStringLiteral("00000099"));
  form.AutoAdd->setChecked(true);
  w.chosenFile = w.dir.filePath(QStringLiteral("writes.csv"));
  form.ProfileActions().RecordTo(w.chosenFile);

  form.Button1Click();
  w.settle();

  QCOMPARE(form.Edit1->text(), QStringLiteral("00000100"));
  w.a->mismatch = true;  // a Write that fails names no unit and takes no ID
  form.Button1Click();
  w.settle();
  QCOMPARE(form.Edit1->text(), QStringLiteral("00000100"));
  w.a->mismatch = false;
  form.Button1Click();
  w.settle();
  QCOMPARE(form.Edit1->text(), QStringLiteral("00000101"));
  // Nothing of the ID reaches the module: its frames are the same whatever the group holds.
  QCOMPARE(w.link.sent.constLast().bytes, w.link.sent.constFirst().bytes);
  QCOMPARE(w.feedback.boxes.size(), 1);  // the failed Write's own
  QCOMPARE(w.feedback.boxes[0].text, QString::fromLatin1(texts::WriteErrorBox));

  const QStringList header = TResultLog::Header();
  QTRY_VERIFY(!form.ProfileActions().RecordsWaiting());
  const QList<QByteArray> lines = ReadAll(w.chosenFile).trimmed().split('\n');
  QCOMPARE(lines.size(), 4);
  QStringList units;
  for (const QByteArray& line : lines.mid(1)) {
    const QStringList fields = CsvFields(line);
    units << fields.value(header.indexOf(QStringLiteral("result"))) + QLatin1Char(' ') +
                 fields.value(header.indexOf(QStringLiteral("unit")));
    // A port that is no device of this machine is named by its path.
    QCOMPARE(fields.value(header.indexOf(QStringLiteral("adapter"))), QStringLiteral("/dev/ttyA"));
  }
  QCOMPARE(units, (QStringList{"PASS 00000099", "FAIL ", "PASS 00000100"}));

  // Another start hands out the next ID, not one given before.
  form.close();
  QVERIFY2(w.readIni().endsWith("[ID]\nNextIdCode=00000101\n"), w.readIni().constData());
  TForm1& again = w.open();
  QCOMPARE(again.Edit1->text(), QStringLiteral("00000101"));
  QVERIFY(!again.AutoAdd->isChecked());
}

void TestProfiles::idCodeThatCannotCountUpSaysSo() {
  TVirtualWindow w;
  TForm1& form = w.openDetected();
  form.Label15DblClick();
  form.AutoAdd->setChecked(true);
  // Past its eight digits an ID grows one rather than come round again, and is shown whole.
  form.Edit1->setText(QStringLiteral("99999999"));
  form.Button1Click();
  w.settle();
  QCOMPARE(form.Edit1->text(), QStringLiteral("100000000"));
  QVERIFY(w.feedback.boxes.isEmpty());

  form.Edit1->setText(QStringLiteral("LOT-A"));
  form.Button1Click();
  w.settle();
  QCOMPARE(form.PanelText(1), QString::fromLatin1(texts::WriteSucceeded));
  QCOMPARE(form.Edit1->text(), QStringLiteral("LOT-A"));
  QCOMPARE(w.feedback.boxes.size(), 1);
  QCOMPARE(w.feedback.boxes[0].text,
           QStringLiteral("ID CODE \"LOT-A\" ends in no number, so AUTO ADD 1 cannot count it up; "
                          "the next unit written would get the same ID"));
}

KVR_TEST_MAIN(TestProfiles, QApplication)
#include "tst_profiles.moc"
