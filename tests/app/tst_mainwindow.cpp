// The main window as designed, its two views, start-up and the default error display.
#include "KvrVersion.h"
#include "app/AppShell.h"
#include "app/Startup.h"
#include "app/Unit1.h"
#include "app/Unit2.h"
#include "app/Widgets.h"
#include "support/TestMain.h"
#include "support/WindowRig.h"

#include <QAbstractItemView>
#include <QBackingStore>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QStyleOptionComboBox>
#include <QTimer>

#include <csignal>
#include <optional>

using namespace kvr;
using namespace kvr::test;

namespace {

QString DesignText(QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->text();
  if (auto* box = qobject_cast<QComboBox*>(w)) return box->currentText();
  if (auto* button = qobject_cast<QAbstractButton*>(w)) return button->text();
  if (auto* group = qobject_cast<QGroupBox*>(w)) return group->title();
  return {};
}

}  // namespace

class TestMainWindow : public QObject {
  Q_OBJECT

 private slots:
  void controlsAsDesigned_data();
  void controlsAsDesigned();
  void controlsCanBeReached_data();
  void controlsCanBeReached();
  void listsHoldTheirEntries_data();
  void listsHoldTheirEntries();
  void listsDrawAsDesigned_data();
  void listsDrawAsDesigned();
  void windowLooksAsDesigned();
  void partialRepaintsMatchAFullOne();
  void freqBoxLimitsTypingOnly();
  void pollAndStatusRunByThemselves();
  void doubleClickTogglesTheWideView();
  void idParametersChangeNoFrame();
  void aboutWindowAsDesigned();
  void fullStopRule_data();
  void fullStopRule();
  void constructionErrorEndsStartupWithoutWindow();
  void secondCopyExitsSilently();
  void windowIsPaintedBeforeThePortOpens_data();
  void windowIsPaintedBeforeThePortOpens();
  void unpaintedWindowStillOpensThePort();
  void laterStartIsHeardWhileAStartUpBoxIsOpen_data();
  void laterStartIsHeardWhileAStartUpBoxIsOpen();
  void windowIgnoresTheFileSizeSignal();

  void constructionErrorNamesKeyAndFile();
};

void TestMainWindow::controlsAsDesigned_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("parent");
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("visible");

  const auto row = [](const char* name, const char* parent, const char* text, bool visible = true) {
    QTest::newRow(name) << QString::fromLatin1(name) << QString::fromLatin1(parent)
                        << QString::fromLatin1(text) << visible;
  };
  row("Panel1", "Form1", "");
  row("Label15", "Panel1", "     ");
  row("GroupBox1", "Panel1", " RF Parameters ");
  row("Label1", "GroupBox1", "RF frequency");
  row("Freq_Box", "GroupBox1", "434");  // KVR.ini's default on a first start
  row("Label2", "GroupBox1", "MHz");
  row("Label3", "GroupBox1", "RF Power");
  row("Pow_Amp", "GroupBox1", "7 (MAX)");
  row("Label4", "GroupBox1", "RF TRx rate");
  row("Rf_Rate_Box", "GroupBox1", "10K/9.6K");
  row("Label5", "GroupBox1", "Wakeup Time");
  row("wake_time", "GroupBox1", "1.0s");
  row("GroupBox2", "Panel1", " Series  Parameters  ");
  row("Label6", "GroupBox2", "Series rate");
  row("Series_Rate_Box", "GroupBox2", "9600bps");
  row("Label7", "GroupBox2", "Series Parity");
  row("Series_Parity", "GroupBox2", "Disable");
  row("AutoWrite", "Form1", "AutoWrite");
  row("Panel2", "Form1", "");
  row("Label8", "Panel2", "PC  Series");
  row("SetupBox", "Panel2", "");
  row("Button1", "Panel2", "Write &W");
  row("Button2", "Panel2", "Read &R");
  row("Button3", "Panel2", "About", false);
  row("StatusBar1", "Form1", "");
  row("Panel3", "Form1", "", false);  // wide view only
  row("GroupBox3", "Panel3", " ID Parameters ");
  row("Label9", "GroupBox3", "ID CODE");
  row("Edit1", "GroupBox3", "00000000");
  row("ComboBox1", "GroupBox3", "7 (MAX)");
  row("AutoAdd", "GroupBox3", "AUTO ADD 1");
  row("Image1", "Form1", "", false);  // wide view only
  row("Label10", "Form1", "TX DATA");
  row("Memo1", "Form1", "");
  row("Label12", "Form1", "RX DATA");
  row("Memo2", "Form1", "");
  row("Label11", "Form1", WebAddress, false);
}

void TestMainWindow::controlsAsDesigned() {
  QFETCH(QString, name);
  QFETCH(QString, parent);
  QFETCH(QString, text);
  QFETCH(bool, visible);

  TWindowRig rig;
  TForm1& form = rig.open(QStringList{});
  auto* w = form.findChild<QWidget*>(name);
  QVERIFY2(w, qPrintable(name));
  QCOMPARE(w->parentWidget()->objectName(), parent);
  QCOMPARE(DesignText(w), text);
  QCOMPARE(!w->isHidden(), visible);
}

void TestMainWindow::controlsCanBeReached_data() {
  QTest::addColumn<bool>("wide");
  QTest::addColumn<QStringList>("reached");  // in the order the window holds them

  const QStringList narrow{"Label15",  "Label1",        "Freq_Box",  "Label2",
                           "Label3",   "Pow_Amp",       "Label4",    "Rf_Rate_Box",
                           "Label5",   "wake_time",     "Label6",    "Series_Rate_Box",
                           "Label7",   "Series_Parity", "AutoWrite", "Label8",
                           "SetupBox", "Button1",       "Button2"};
  QTest::newRow("narrow view") << false << narrow;
  QTest::newRow("wide view") << true
                             << narrow + QStringList{"Label9", "Edit1", "ComboBox1", "AutoAdd",
                                                     "Image1"};
}

// Every control a user sees is whole inside the window and uncovered: a click at its middle
// reaches it. The design keeps its transmit and receive logs beyond the window's right edge,
// wholly out of sight; nothing is cut in two by an edge.
void TestMainWindow::controlsCanBeReached() {
  QFETCH(bool, wide);
  QFETCH(QStringList, reached);
  TWindowRig rig;
  TForm1& form = rig.open(QStringList{QStringLiteral("ttyUSB0")});
  if (wide) form.Label15DblClick();
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  const QRect window = form.rect();
  QStringList seen;
  for (QWidget* w : form.findChildren<QWidget*>()) {
    // The controls themselves, not the frames that group them, the parts they are made of or
    // the status bar's panels.
    const bool control = qobject_cast<QLabel*>(w) || qobject_cast<QLineEdit*>(w) ||
                         qobject_cast<QComboBox*>(w) || qobject_cast<QAbstractButton*>(w) ||
                         qobject_cast<QPlainTextEdit*>(w) || qobject_cast<TImageBox*>(w);
    if (!control || !w->isVisible() || w->objectName().startsWith(QLatin1String("qt_")) ||
        form.StatusBar1->isAncestorOf(w))
      continue;
    const QRect area(w->mapTo(&form, QPoint(0, 0)), w->size());
    if (!area.intersects(window)) continue;
    QVERIFY2(window.contains(area),
             qPrintable(QStringLiteral("%1 %2 crosses the window's edge")
                            .arg(w->objectName(), QVariant(area).toString())));
    QWidget* hit = form.childAt(area.center());
    QVERIFY2(hit && (hit == w || w->isAncestorOf(hit)),
             qPrintable(QStringLiteral("%1 is covered by %2")
                            .arg(w->objectName(), hit ? hit->objectName() : QStringLiteral("-"))));
    seen << w->objectName();
  }
  QCOMPARE(seen, reached);
}

void TestMainWindow::listsHoldTheirEntries_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QStringList>("entries");
  QTest::addColumn<int>("selected");
  QTest::newRow("Rf_Rate_Box") << "Rf_Rate_Box" << QStringList{"1K/1.2K",  "2K/2.4K",   "5K/4.8K",
                                                               "10K/9.6K", "20K/19.2K", "40K/38.4K"}
                               << 3;
  QTest::newRow("Pow_Amp") << "Pow_Amp"
                           << QStringList{"0 (MIN)", "1", "2", "3", "4", "5", "6", "7 (MAX)"} << 7;
  QTest::newRow("wake_time") << "wake_time"
                             << QStringList{" 50ms", "100ms", "200ms", "400ms", "600ms", "1.0s",
                                            "1.5s",  "2.0s",  "2.5s",  "3.0s",  "4.0s",  "5.0s"}
                             << 5;
  QTest::newRow("Series_Rate_Box")
      << "Series_Rate_Box" << QStringList{"1200bps",  "2400bps",  "4800bps",  "9600bps",
                                          "19200bps", "38400bps", "57600bps", "115200bps"}
      << 3;
  QTest::newRow("Series_Parity") << "Series_Parity"
                                 << QStringList{"Disable", "Odd Parity", "Even Parity"} << 0;
  QTest::newRow("ComboBox1") << "ComboBox1"
                             << QStringList{"0 (MIN)", "1", "2", "3", "4", "5", "6", "7 (MAX)"}
                             << 7;
}

void TestMainWindow::listsHoldTheirEntries() {
  QFETCH(QString, name);
  QFETCH(QStringList, entries);
  QFETCH(int, selected);
  TWindowRig rig;
  auto* box = rig.open(QStringList{}).findChild<QComboBox*>(name);
  QVERIFY(box);
  QVERIFY(!box->isEditable());  // pick only, never type
  QStringList items;
  for (int i = 0; i < box->count(); ++i)
    items << box->itemText(i);
  QCOMPARE(items, entries);
  QCOMPARE(box->currentIndex(), selected);
}

void TestMainWindow::listsDrawAsDesigned_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QColor>("text");
  const QColor navy(0, 0, 128), black(Qt::black);
  for (const char* name :
       {"Pow_Amp", "Rf_Rate_Box", "wake_time", "Series_Rate_Box", "Series_Parity"})
    QTest::newRow(name) << name << navy;  // inside the two navy groups
  QTest::newRow("SetupBox") << "SetupBox" << black;
  QTest::newRow("ComboBox1") << "ComboBox1" << black;
}

void TestMainWindow::listsDrawAsDesigned() {
  // A narrow arrow leaves the entries their room: text from 3 pixels in, then a line and the
  // arrow in the last 12 pixels but one. The open list drops below the box in the list's own
  // colours.
  QFETCH(QString, name);
  QFETCH(QColor, text);
  TWindowRig rig;
  TForm1& form = rig.open(QStringList{QStringLiteral("ttyUSB0")});
  auto* box = form.findChild<QComboBox*>(name);
  QVERIFY(box);
  form.Label15DblClick();  // the wide view, where ComboBox1 is
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QStyleOptionComboBox option;
  option.initFrom(box);
  option.subControls = QStyle::SC_All;
  const int w = box->width(), h = box->height();
  QStyle* style = box->style();
  QCOMPARE(style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, box),
           QRect(3, 0, w - 16, h));
  QCOMPARE(style->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxArrow, box),
           QRect(w - 13, 0, 12, h));
  QCOMPARE(style->styleHint(QStyle::SH_ComboBox_Popup, &option, box), 0);

  const QImage shot = box->grab().toImage();
  QCOMPARE(shot.pixelColor(w - 13, h / 2).rgb(), box->palette().color(QPalette::Mid).rgb());
  QCOMPARE(box->palette().color(QPalette::Text), text);
  // The entry's text is drawn in that colour: its darkest pixel is blue only for navy.
  QColor darkest(Qt::white);
  for (int y = 0; y < h; ++y)
    for (int x = 3; x < w - 13; ++x)
      if (shot.pixelColor(x, y).lightness() < darkest.lightness()) darkest = shot.pixelColor(x, y);
  const bool blue = darkest.blue() - darkest.red() > 40;
  QCOMPARE(blue, text.blue() > text.red());

  // Opened as a user opens it: a click builds the open list before showing it.
  QTest::mousePress(box, Qt::LeftButton, {}, QPoint(w / 2, h / 2));
  QWidget* popup = box->view()->window();
  QTRY_VERIFY(popup->isVisible());
  QVERIFY(popup->y() >= box->mapToGlobal(QPoint(0, h)).y() - 1);  // below, not over the box
  QCOMPARE(box->view()->palette().color(QPalette::Base), QColor(192, 220, 192));
  QCOMPARE(box->view()->palette().color(QPalette::Text), text);
  // The open list is built when first opened, yet as it was when built at the box's font
  // change: in the box's font, scrolled by arrows that leave the entries their full width.
  QCOMPARE(box->view()->font(), box->font());
  QCOMPARE(box->view()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  box->hidePopup();
}

// The frames and group boxes skip repaints that lie inside their contents (the cursor of the
// frequency box blinks there twice a second); what is on screen must stay what a full paint
// draws, in both views.
void TestMainWindow::partialRepaintsMatchAFullOne() {
  TWindowRig rig;
  TForm1& form = rig.open(QStringList{});
  form.Label15DblClick();  // the wide view, with Panel3 and its group box
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QBackingStore* store = form.backingStore();
  QVERIFY(store);
  const auto* screen = dynamic_cast<const QImage*>(store->paintDevice());
  if (!screen) QSKIP("the platform's backing store is not an image");
  // A cursor's worth inside the edit boxes and lists, and the title strip of a group box.
  for (QWidget* w :
       std::initializer_list<QWidget*>{form.Freq_Box, form.Pow_Amp, form.Edit1, form.Series_Parity})
    w->update(QRect(4, 4, 3, 10));
  form.GroupBox1->update(QRect(0, 0, form.GroupBox1->width(), 16));
  form.Freq_Box->setFocus();
  QCoreApplication::sendPostedEvents();
  QTest::qWait(0);  // the paints the updates asked for
  const QImage partial = screen->copy(QRect(QPoint(), form.size()));
  form.repaint();
  const QImage full = screen->copy(QRect(QPoint(), form.size()));
  QCOMPARE(partial, full);
}

void TestMainWindow::windowLooksAsDesigned() {
  TWindowRig rig;
  TForm1& form = rig.open(QStringList{});
  QCOMPARE(form.windowTitle(), QString::fromLatin1(AppTitle));
  QVERIFY(!form.Image1->picture().isNull());
  QCOMPARE(form.Image1->cursor().shape(), Qt::PointingHandCursor);
  QCOMPARE(form.size(), QSize(355, 272));
  QCOMPARE(form.minimumSize(), form.maximumSize());  // no resizing
  QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));

  const QColor moneyGreen(192, 220, 192), navy(0, 0, 128);
  for (QWidget* w : std::initializer_list<QWidget*>{form.Freq_Box, form.Edit1, form.Pow_Amp,
                                                    form.SetupBox, form.Series_Rate_Box})
    QCOMPARE(w->palette().color(QPalette::Base), moneyGreen);
  QCOMPARE(form.Label1->palette().color(QPalette::WindowText), navy);
  QCOMPARE(form.Label10->palette().color(QPalette::WindowText), navy);

  QCOMPARE(form.font().family(), QString::fromUtf8("宋体"));
  QCOMPARE(form.font().pixelSize(), 12);
  QCOMPARE(form.Button1->font().family(), QString::fromUtf8("宋体"));
  QCOMPARE(form.Freq_Box->font().family(), QStringLiteral("MS Sans Serif"));
  QCOMPARE(form.Freq_Box->font().pixelSize(), 11);
  QCOMPARE(form.Label6->font().pixelSize(), 11);
  QCOMPARE(form.Label7->font().pixelSize(), 12);
  QCOMPARE(form.Label8->font().pixelSize(), 11);

  // The buttons and the module's serial rate are skipped by Tab.
  for (QWidget* w : std::initializer_list<QWidget*>{form.Button1, form.Button2, form.Button3,
                                                    form.Series_Rate_Box})
    QVERIFY(!(w->focusPolicy() & Qt::TabFocus));
  QVERIFY(form.Freq_Box->focusPolicy() & Qt::TabFocus);

  // Four panels side by side in the status bar, in their order, apart and whole.
  int right = -1;
  for (int i = 0; i < 4; ++i) {
    auto* panel = form.StatusBar1->findChild<QLabel*>(QStringLiteral("StatusBar1Panel%1").arg(i));
    QVERIFY(panel);
    QVERIFY2(panel->x() > right, qPrintable(panel->objectName()));
    right = panel->geometry().right();
  }
  QVERIFY(right < form.StatusBar1->width());
}

void TestMainWindow::freqBoxLimitsTypingOnly() {
  TWindowRig rig;
  TForm1& form = rig.open(QStringList{});
  form.Freq_Box->clear();
  QTest::keyClicks(form.Freq_Box, QStringLiteral("433.920001"));
  QCOMPARE(form.Freq_Box->text(), QStringLiteral("433.9200"));
  form.SetFrequencyText(QStringLiteral("433.920000001"));  // from KVR.ini: shown in full
  QCOMPARE(form.Freq_Box->text(), QStringLiteral("433.920000001"));
  QTest::keyClick(form.Freq_Box, Qt::Key_Backspace);  // deleting is always possible
  QCOMPARE(form.Freq_Box->text(), QStringLiteral("433.92000000"));
  QTest::keyClicks(form.Freq_Box, QStringLiteral("7"));  // growing it is not
  QCOMPARE(form.Freq_Box->text(), QStringLiteral("433.92000000"));
}

// The window works by itself: it finds a module nobody asked it about, a result leaves the
// status bar again, and the polls go on after it. Nothing here calls the window's timers.
void TestMainWindow::pollAndStatusRunByThemselves() {
  TWindowRig rig;
  rig.startModule();
  TForm1& form = rig.open();
  QVERIFY(rig.waitDetected());
  form.Button1Click();
  QVERIFY(rig.waitIdle());
  QCOMPARE(form.PanelText(1), QStringLiteral(" write succeed!!"));
  QTRY_COMPARE_WITH_TIMEOUT(form.PanelText(1), QString(), 10000);
  const std::uint64_t answered = rig.module->counters().queriesAnswered;
  QTRY_VERIFY_WITH_TIMEOUT(rig.module->counters().queriesAnswered > answered, 10000);
  QCOMPARE(form.PanelText(1), QString());
}

// The wide view is wider and shows the ID parameters and the picture; the status bar spans
// either; a second double click brings the narrow view back as it was.
void TestMainWindow::doubleClickTogglesTheWideView() {
  TWindowRig rig;
  TForm1& form = rig.open(QStringList{});
  form.show();
  const int narrow = form.OuterWidth();
  QVERIFY(!form.IsWideView());
  QCOMPARE(form.StatusBar1->width(), form.width());

  QTest::mouseDClick(form.Label15, Qt::LeftButton);
  QVERIFY(form.IsWideView());
  QVERIFY(form.OuterWidth() > narrow);
  QVERIFY(form.Panel3->isVisible());
  QVERIFY(form.Image1->isVisible());
  QCOMPARE(form.StatusBar1->width(), form.width());

  QTest::mouseDClick(form.Label15, Qt::LeftButton);
  QVERIFY(!form.IsWideView());
  QCOMPARE(form.OuterWidth(), narrow);
  QVERIFY(!form.Panel3->isVisible());
  QVERIFY(!form.Image1->isVisible());
  QCOMPARE(form.StatusBar1->width(), form.width());
}

void TestMainWindow::idParametersChangeNoFrame() {
  TWindowRig rig;
  rig.startModule();
  TForm1& form = rig.open();
  QVERIFY(rig.waitDetected());
  form.Freq_Box->setText(QStringLiteral("433.92"));
  form.Button1Click();
  QVERIFY(rig.waitIdle());
  const QString before = form.Memo1->toPlainText();
  form.Edit1->setText(QStringLiteral("12345678"));
  form.ComboBox1->setCurrentIndex(0);
  form.AutoAdd->setChecked(true);
  form.Button1Click();
  QVERIFY(rig.waitIdle());
  QCOMPARE(form.Memo1->toPlainText(), before);
  QCOMPARE(form.PanelText(1), QStringLiteral(" write succeed!!"));
}

void TestMainWindow::aboutWindowAsDesigned() {
  TForm2 about;
  QCOMPARE(about.windowTitle(), QStringLiteral("about"));
  QCOMPARE(about.size(), QSize(391, 341));
  QCOMPARE(about.pos(), QPoint(292, 178));
  QCOMPARE(about.Label6->text(), QString::fromLatin1(WebAddress));
  QVERIFY(about.Label6->font().underline());
  QCOMPARE(about.Label6->palette().color(QPalette::WindowText), QColor(Qt::blue));
  QCOMPARE(about.Label9->text(), QStringLiteral("Web:  "));
  QCOMPARE(about.Label4->text(), QStringLiteral("Email:  "));
  QVERIFY(about.Label2->text().contains(QLatin1String(kvr::ProgramVersion)));
  QVERIFY(about.Memo1->isReadOnly());
  QVERIFY(!about.Memo1->toPlainText().isEmpty());
  QVERIFY(!about.Image1->picture().isNull());
  QCOMPARE(about.Button1->text(), QStringLiteral("OK"));
  about.show();
  QTest::mouseClick(about.Button1, Qt::LeftButton);
  QVERIFY(!about.isVisible());
}

void TestMainWindow::fullStopRule_data() {
  QTest::addColumn<QString>("message");
  QTest::addColumn<QString>("shown");
  QTest::newRow("letter") << "Unable to write to /x/KVR.ini"
                          << "Unable to write to /x/KVR.ini.";
  QTest::newRow("digit") << "error 5"
                         << "error 5.";
  QTest::newRow("full stop") << "done."
                             << "done.";
  QTest::newRow("exclamation") << "Err!!"
                               << "Err!!";
  QTest::newRow("quote") << "'x' is"
                         << "'x' is.";
  QTest::newRow("slash above stop") << "a/"
                                    << "a/.";
  QTest::newRow("hyphen below stop") << "a-"
                                     << "a-";
  QTest::newRow("blank") << "a "
                         << "a ";
  QTest::newRow("empty") << ""
                         << "";
}

void TestMainWindow::fullStopRule() {
  QFETCH(QString, message);
  QFETCH(QString, shown);
  QCOMPARE(WithFullStop(message), shown);
  QStringList seen;
  SetErrorDisplay([&](const QString& text) { seen << text; });
  ShowDefaultError(message);
  SetErrorDisplay({});
  QCOMPARE(seen, QStringList{shown});
}

void TestMainWindow::constructionErrorEndsStartupWithoutWindow() {
  TWindowRig rig;
  rig.writeIni("[PARA]\nRfRate=abc\n");
  QStringList seen;
  SetErrorDisplay([&](const QString& text) { seen << text; });
  TForm1Options options;
  options.settingsPath = rig.iniPath();
  options.feedback = &rig.feedback;
  options.enumeratePorts = [](QStringList& out) { out.clear(); };
  QCOMPARE(RunKvrTool(*qApp, options), 0);
  SetErrorDisplay({});
  QCOMPARE(seen, QStringList{QStringLiteral("'abc' is not a valid integer value.")});
  for (QWidget* w : QApplication::topLevelWidgets())
    QVERIFY(!qobject_cast<TForm1*>(w));
}

void TestMainWindow::secondCopyExitsSilently() {
  // Real processes on a virtual port, with a copy of the utility in a folder of its own so
  // that its KVR.ini is the test's.
  TWindowRig rig;
  rig.startModule();
  const QString binary = rig.m_dir.filePath(QStringLiteral("kvrtool"));
  QVERIFY(QFile::copy(BinDir() + QStringLiteral("/kvrtool"), binary));
  rig.writeIni("[PARA]\nSetupBox=vmodem0\n");
  // The remembered port is the virtual one, so no serial port of this machine is opened.

  QProcess first;
  first.start(binary, {});
  QVERIFY(first.waitForStarted());
  // The first copy holds the guard once it polls the module.
  QTRY_VERIFY_WITH_TIMEOUT(rig.module->counters().queriesAnswered > 0, 10000);

  QProcess second;
  second.start(binary, {});
  QVERIFY(second.waitForFinished(10000));
  QCOMPARE(second.exitStatus(), QProcess::NormalExit);
  QCOMPARE(second.exitCode(), 0);
  QCOMPARE(second.readAllStandardOutput(), QByteArray());
  QCOMPARE(first.state(), QProcess::Running);

  // A crash never blocks the next start.
  ::kill(pid_t(first.processId()), SIGKILL);
  QVERIFY(first.waitForFinished(10000));
  const auto answered = rig.module->counters().queriesAnswered;
  QProcess third;
  third.start(binary, {});
  QVERIFY(third.waitForStarted());
  QTRY_VERIFY_WITH_TIMEOUT(rig.module->counters().queriesAnswered > answered, 10000);
  QCOMPARE(third.state(), QProcess::Running);
  third.kill();
  third.waitForFinished();
}

void TestMainWindow::windowIsPaintedBeforeThePortOpens_data() {
  QTest::addColumn<QString>("port");
  QTest::addColumn<QString>("panel0");
  QTest::addColumn<QStringList>("events");
  QTest::newRow("module on the port") << "vmodem0"
                                      << "vmodem0 Opened" << QStringList{};
  QTest::newRow("port missing") << "vmodem9"
                                << ""
                                << QStringList{QStringLiteral("error-beep"),
                                               QStringLiteral("box:Couldn't find serial port!!")};
}

void TestMainWindow::windowIsPaintedBeforeThePortOpens() {
  // The whole start-up: the window reaches the screen first, then the remembered port opens
  // (or its failure is reported) over it, and polling goes on from there.
  QFETCH(QString, port);
  QFETCH(QString, panel0);
  QFETCH(QStringList, events);
  TWindowRig rig;
  rig.startModule();
  const TForm1Options options = rig.appOptions(port);

  struct TFirstPaint : QObject {
    std::optional<bool> openAtPaint;
    qsizetype eventsAtPaint = -1;
    TRecordingFeedback* feedback = nullptr;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() == QEvent::Paint && !openAtPaint)
        if (auto* form = qobject_cast<TForm1*>(watched)) {
          openAtPaint = form->Session().IsOpen();
          eventsAtPaint = feedback->events.size();
        }
      return false;
    }
  } watcher;
  watcher.feedback = &rig.feedback;
  qApp->installEventFilter(&watcher);

  // Ends the run once start-up is over: the module detected, or the failure reported.
  QString shownPanel0;
  QTimer driver;
  driver.setInterval(10);
  QObject::connect(&driver, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* form = qobject_cast<TForm1*>(w);
      if (!form) continue;
      const bool done = port == QLatin1String("vmodem0")
                            ? form->ConfigState().deviceState == DevicePresent
                            : !rig.feedback.boxes.isEmpty();
      if (!done) continue;
      driver.stop();
      shownPanel0 = form->PanelText(0);
      form->close();
    }
  });
  driver.start();
  QCOMPARE(RunKvrTool(*qApp, options), 0);
  qApp->removeEventFilter(&watcher);

  QVERIFY(watcher.openAtPaint.has_value());
  QCOMPARE(*watcher.openAtPaint, false);
  QCOMPARE(watcher.eventsAtPaint, qsizetype(0));
  QCOMPARE(shownPanel0, panel0);
  QCOMPARE(rig.feedback.events, events);
}

void TestMainWindow::unpaintedWindowStillOpensThePort() {
  // A window the desktop does not paint (started minimised, say) still opens its port.
  TWindowRig rig;
  rig.startModule();
  const TForm1Options options = rig.appOptions(QStringLiteral("vmodem0"));

  struct TNoPaint : QObject {
    int swallowed = 0;
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (event->type() != QEvent::Paint || !qobject_cast<TForm1*>(watched)) return false;
      ++swallowed;
      return true;
    }
  } noPaint;
  qApp->installEventFilter(&noPaint);

  QString shownPanel0;
  QTimer driver;
  driver.setInterval(10);
  QObject::connect(&driver, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* form = qobject_cast<TForm1*>(w); form && !form->PanelText(0).isEmpty()) {
        driver.stop();
        shownPanel0 = form->PanelText(0);
        form->close();
      }
  });
  driver.start();
  // Without the port opening, the window is closed after a while so the test fails, not hangs.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      w->close();
  });
  guard.start(10000);
  QCOMPARE(RunKvrTool(*qApp, options), 0);
  qApp->removeEventFilter(&noPaint);
  QVERIFY(noPaint.swallowed > 0);
  QCOMPARE(shownPanel0, QStringLiteral("vmodem0 Opened"));
  QVERIFY(rig.feedback.events.isEmpty());
}

void TestMainWindow::laterStartIsHeardWhileAStartUpBoxIsOpen_data() {
  QTest::addColumn<QByteArray>("ini");
  QTest::addColumn<bool>("portListed");
  QTest::newRow("a KVR.ini that stops the start") << QByteArray("[PARA]\nRfRate=abc\n") << true;
  QTest::newRow("no serial port") << QByteArray("[PARA]\n") << false;
}

// A start-up box (a KVR.ini that cannot be used, no serial port) holds up the start until the
// user reads it: a later start meanwhile finds the running copy listening, and asks it to come
// to the front, rather than exiting with nothing raised.
void TestMainWindow::laterStartIsHeardWhileAStartUpBoxIsOpen() {
  QFETCH(QByteArray, ini);
  QFETCH(bool, portListed);
  TWindowRig rig;
  rig.writeIni(ini);
  std::optional<bool> heard;
  const auto askFromLaterStart = [&heard] {
    TSingleInstance later(QStringLiteral("TuneLink"));
    heard = !later.acquired() && later.AskToRaise();
  };
  SetErrorDisplay([&](const QString&) { askFromLaterStart(); });
  rig.feedback.whileOpen = askFromLaterStart;
  TForm1Options options;
  options.settingsPath = rig.iniPath();
  options.feedback = &rig.feedback;
  options.enumeratePorts = [portListed](QStringList& out) {
    out = portListed ? QStringList{QStringLiteral("vmodem9")} : QStringList{};
  };
  QTimer driver;
  driver.setInterval(10);
  QObject::connect(&driver, &QTimer::timeout, [&] {
    if (!heard) return;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<TForm1*>(w)) w->close();
  });
  driver.start();
  QCOMPARE(RunKvrTool(*qApp, options), 0);
  SetErrorDisplay({});
  QCOMPARE(heard, std::optional<bool>(true));
}

// A file-size limit (ulimit -f, LimitFSIZE) makes a write past it fail, as a full disk does,
// rather than end the window by a signal with half a record in the file.
void TestMainWindow::windowIgnoresTheFileSizeSignal() {
  TWindowRig rig;
  rig.startModule();
  const QString binary = rig.m_dir.filePath(QStringLiteral("kvrtool"));
  QVERIFY(QFile::copy(BinDir() + QStringLiteral("/kvrtool"), binary));
  // The remembered port is the virtual one, so no serial port of this machine is opened.
  rig.writeIni("[PARA]\nSetupBox=vmodem0\n");
  QProcess window;
  window.setChildProcessModifier([] { ::signal(SIGXFSZ, SIG_DFL); });
  window.start(binary, {});
  QVERIFY(window.waitForStarted());
  // Set first thing in main, so once the process runs Qt it is set.
  const QString status = QStringLiteral("/proc/%1/status").arg(window.processId());
  const auto ignored = [&status] {
    QFile file(status);
    if (!file.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : file.readAll().split('\n'))
      if (line.startsWith("SigIgn:"))
        return ((line.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGXFSZ - 1)) & 1) != 0;
    return false;
  };
  QTRY_VERIFY_WITH_TIMEOUT(ignored(), 10000);
  window.kill();
  window.waitForFinished();
}

void TestMainWindow::constructionErrorNamesKeyAndFile() {
  // The box keeps the conversion's message; the file and the key go under it.
  TWindowRig rig;
  rig.writeIni("[PARA]\nPowAmp=max\n");
  QStringList seen;
  SetErrorDetailDisplay(
      [&](const QString& text, const QString& detail) { seen << text << detail; });
  TForm1Options options;
  options.settingsPath = rig.iniPath();
  options.feedback = &rig.feedback;
  options.enumeratePorts = [](QStringList& out) { out.clear(); };
  QCOMPARE(RunKvrTool(*qApp, options), 0);
  SetErrorDisplay({});
  QCOMPARE(seen, (QStringList{QStringLiteral("'max' is not a valid integer value."),
                              QStringLiteral("key PowAmp in section [PARA] of %1; correct the "
                                             "value, or delete the line to use the default (7)")
                                  .arg(rig.iniPath())}));
}

KVR_TEST_MAIN(TestMainWindow, QApplication)
#include "tst_mainwindow.moc"
