// The window's parameter menu: a profile loaded, saved and dropped, and the module verified
// against the controls, by keyboard as by menu, offscreen against a virtual module.

#include "app/ProfileActions.h"
#include "app/Unit1.h"
#include "window/Texts.h"
#include "support/TestMain.h"
#include "support/WindowRig.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMimeData>
#include <QUrl>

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

}  // namespace

class TestProfiles : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();

  void loadByShortcutFillsControlsOnly();
  void notAProfileChangesNothing_data();
  void notAProfileChangesNothing();
  void saveWritesTheSixKeys();
  void droppedProfileLoads();
  void verifyLeavesControlsAlone_data();
  void verifyLeavesControlsAlone();
  void menuHoldsTheActions();

 private:
  TForm1& Open();
  QString FilePath(const QString& name) const { return m_rig->m_dir.filePath(name); }
  void Write(const QString& name, const QByteArray& content) {
    QFile file(FilePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
  }
  // Presses `key` with Ctrl where the focus is, as a user would.
  void Press(TForm1& form, Qt::Key key) {
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &form, key,
                    Qt::ControlModifier);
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
  options.wait = &m_rig->wait;
  options.chooseProfileFile = [this](bool) { return m_chosen; };
  m_rig->form = std::make_unique<TForm1>(std::move(options));
  TForm1& form = *m_rig->form;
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

  // A dialog given up on changes nothing.
  m_chosen.clear();
  form.Freq_Box->setText(QStringLiteral("433.92"));
  Press(form, Qt::Key_O);
  QCOMPARE(form.Freq_Box->text(), QStringLiteral("433.92"));
}

void TestProfiles::notAProfileChangesNothing_data() {
  QTest::addColumn<QByteArray>("content");  // empty: no file at all
  QTest::addColumn<QString>("reason");

  QTest::newRow("no PARA section")
      << QByteArray("[Other]\nFrqBox=868.3\n") << "no [PARA] section, so not a profile";
  QTest::newRow("value not an integer")
      << QByteArray(Standard).replace("PowAmp=5", "PowAmp=x") << "'x' is not a valid integer value";
  QTest::newRow("over 1 MiB") << Standard + QByteArray(1024 * 1024, ';') << "larger than 1 MiB";
  QTest::newRow("missing") << QByteArray() << "no such file";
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
  const QString text = m_rig->feedback.boxes[0].text;
  QVERIFY2(text.startsWith(m_chosen + QStringLiteral(": ")) && text.contains(reason),
           qPrintable(text));
  QCOMPARE(m_rig->feedback.errorBeeps, 1);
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
      << "RF frequency: expected 434 MHz, found 868.3 MHz\nRF Power: expected 7 (MAX), found 5";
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
                              "Verify module\tCtrl+E"}));
  QCOMPARE(form.Panel1->contextMenuPolicy(), Qt::ActionsContextMenu);
}

KVR_TEST_MAIN(TestProfiles, QApplication)
#include "tst_profiles.moc"
