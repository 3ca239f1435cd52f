// Every caption, list entry and port name of the main window fits its control at the designed
// geometry, measured with each control's own font against the room its style gives it.
#include "app/AppShell.h"
#include "app/DesktopFeedback.h"
#include "app/Unit1.h"
#include "protocol/Frames.h"
#include "protocol/Frequency.h"
#include "serial/PortIdentity.h"
#include "support/TestMain.h"
#include "support/WindowRig.h"
#include "window/Texts.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>

using namespace kvr;
using namespace kvr::test;

namespace {

// The longest port names the list must show whole: eight characters, the widest letters.
const QStringList LongPortNames{QStringLiteral("COM10"),    QStringLiteral("ttyACM10"),
                                QStringLiteral("ttyAMA10"), QStringLiteral("ttyUSB10"),
                                QStringLiteral("vmodem0"),  QStringLiteral("ttyS31")};

QString WithoutMnemonic(QString text) {
  text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
  return text;
}

// A text as far as it can be seen: blanks at its end show nothing, wherever they fall.
QString Visible(QString text) {
  while (text.endsWith(QLatin1Char(' ')))
    text.chop(1);
  return text;
}

// Collects every text that does not fit, so one run names them all.
class TFitCheck {
 public:
  void check(const QWidget* w, const QString& text, const QRect& room, const QFontMetrics& fm) {
    const int width = fm.horizontalAdvance(Visible(text));
    if (width > room.width() || fm.height() > room.height())
      failures << QStringLiteral("%1 \"%2\": text %3x%4 in room %5x%6")
                      .arg(w->objectName(), text)
                      .arg(width)
                      .arg(fm.height())
                      .arg(room.width())
                      .arg(room.height());
  }

  void comboBox(const QComboBox* box, const QStringList& texts) {
    QStyleOptionComboBox opt;
    opt.initFrom(box);
    opt.frame = box->hasFrame();
    opt.editable = box->isEditable();
    opt.subControls = QStyle::SC_All;
    for (const QString& text : texts) {
      opt.currentText = text;
      // The style draws the entry one pixel inside each side of the edit field.
      const QRect room =
          box->style()
              ->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, box)
              .adjusted(1, 0, -1, 0);
      check(box, text, room, box->fontMetrics());
    }
  }

  void lineEdit(const QLineEdit* edit, const QStringList& texts) {
    QStyleOptionFrame opt;
    opt.initFrom(edit);
    opt.rect = edit->contentsRect();
    opt.lineWidth =
        edit->hasFrame() ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, edit) : 0;
    // QLineEdit keeps two pixels each side and one above and below free of text.
    const QRect room = edit->style()
                           ->subElementRect(QStyle::SE_LineEditContents, &opt, edit)
                           .marginsRemoved(edit->textMargins())
                           .adjusted(2, 1, -2, -1);
    for (const QString& text : texts)
      check(edit, text, room, edit->fontMetrics());
  }

  // A label may be shorter than its font's line, to sit centred on its field; what must stay
  // inside it is the ink of its text, drawn where the label draws it: the line placed by the
  // label's alignment, on a whole-pixel baseline.
  void label(const QLabel* label, const QString& text) {
    QRect room = label->contentsRect();
    const int indent = label->indent() < 0 ? 0 : label->indent();
    room.adjust(indent, 0, 0, 0);
    const QFontMetrics fm = label->fontMetrics();
    qreal top = room.top();
    if (label->alignment() & Qt::AlignVCenter)
      top += (room.height() - fm.height()) / 2.0;
    else if (label->alignment() & Qt::AlignBottom)
      top += room.height() - fm.height();
    const QRect ink = fm.tightBoundingRect(text).translated(0, qRound(top + fm.ascent()));
    const int width = fm.horizontalAdvance(Visible(text));
    if (width > room.width() || ink.top() < 0 || ink.bottom() >= label->height())
      failures << QStringLiteral("%1 \"%2\": text %3 wide, ink rows %4 to %5, in room %6x%7")
                      .arg(label->objectName(), text)
                      .arg(width)
                      .arg(ink.top())
                      .arg(ink.bottom())
                      .arg(room.width())
                      .arg(label->height());
  }

  void button(const QPushButton* button) {
    QStyleOptionButton opt;
    opt.initFrom(button);
    opt.text = button->text();
    const QRect room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, button);
    check(button, WithoutMnemonic(button->text()), room, button->fontMetrics());
  }

  void checkBox(const QCheckBox* box) {
    QStyleOptionButton opt;
    opt.initFrom(box);
    opt.text = box->text();
    const QRect room = box->style()->subElementRect(QStyle::SE_CheckBoxContents, &opt, box);
    check(box, WithoutMnemonic(box->text()), room, box->fontMetrics());
  }

  void groupBox(const QGroupBox* group) {
    QStyleOptionGroupBox opt;
    opt.initFrom(group);
    opt.text = group->title();
    opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    opt.textAlignment = group->alignment();
    // The style sizes the title's room to the title; it must lie within the group.
    const QRect room =
        group->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, group);
    check(group, group->title(), room.intersected(group->rect()), group->fontMetrics());
  }

  QStringList failures;
};

QStringList Entries(const QComboBox* box) {
  QStringList entries;
  for (int i = 0; i < box->count(); ++i)
    entries << box->itemText(i);
  return entries;
}

}  // namespace

class TestWindowTexts : public QObject {
  Q_OBJECT

 private slots:
  void designSansIsTheFaceQtPicksForSansSerif();
  void everyTextFits_data();
  void everyTextFits();
  void labelsSitBesideTheirFields_data();
  void labelsSitBesideTheirFields();
  void listsStayInsideTheirFrames();
  void popupsShowEveryEntry();
  void portToolTipNamesTheDevice();
  void byIdNameOfADevice();
  void boxShowsTheReasonUnderItsText_data();
  void boxShowsTheReasonUnderItsText();
  void windowWithDetectedModule();
};

// The face behind "MS Sans Serif" is asked of the font configuration directly at start; it must
// be the one Qt's own matching settles on for "sans-serif", which every caption was fitted with.
void TestWindowTexts::designSansIsTheFaceQtPicksForSansSerif() {
  const QString matched = TFontConfigWarmup::SansSerifFamily();
  QVERIFY(!matched.isEmpty());
  QFont sans;
  sans.setStyleHint(QFont::SansSerif);
  sans.setFamilies({QStringLiteral("sans-serif")});
  QCOMPARE(matched, QFontInfo(sans).family());
  RegisterFontSubstitutions();
  QCOMPARE(QFontInfo(DesignFont("MS Sans Serif", 11)).family(), matched);
}

void TestWindowTexts::everyTextFits_data() {
  QTest::addColumn<QLocale>("locale");
  QTest::newRow("C") << QLocale::c();
  QTest::newRow("de_DE") << QLocale(QLocale::German, QLocale::Germany);
}

void TestWindowTexts::everyTextFits() {
  QFETCH(QLocale, locale);
  const QLocale before;
  QLocale::setDefault(locale);
  TWindowRig rig;
  TForm1& form = rig.open(LongPortNames, locale);
  QLocale::setDefault(before);
  form.Label15DblClick();  // the wide view, for the ID Parameters

  TFitCheck fit;
  for (const QComboBox* box : form.findChildren<QComboBox*>())
    fit.comboBox(box, Entries(box));
  // The frequency as typed, as set at start and as read back from a module.
  QStringList frequencies{form.Freq_Box->text(), QStringLiteral("433.92")};
  for (std::uint32_t kHz : {433920u, 868125u, ReadMinKHz, ReadMaxKHz - 1})
    frequencies << FrequencyToText(kHz, locale).value_or(QString());
  fit.lineEdit(form.Freq_Box, frequencies);
  fit.lineEdit(form.Edit1, {form.Edit1->text(), QStringLiteral("88888888")});
  for (const QPushButton* button : form.findChildren<QPushButton*>())
    fit.button(button);
  for (const QCheckBox* box : form.findChildren<QCheckBox*>())
    fit.checkBox(box);
  for (const QGroupBox* group : form.findChildren<QGroupBox*>())
    fit.groupBox(group);
  for (const QLabel* label : form.findChildren<QLabel*>())
    if (label->parentWidget() != form.StatusBar1) fit.label(label, label->text());

  // The status panels, with every text each one shows.
  const auto panel = [&](int i) {
    return form.StatusBar1->findChild<QLabel*>(QStringLiteral("StatusBar1Panel%1").arg(i));
  };
  for (const QString& port : LongPortNames)
    fit.label(panel(0), port + QLatin1String(texts::PortOpenedSuffix));
  for (const char* text : {texts::WriteSucceeded, texts::WriteFailed, texts::WriteNoDevice,
                           texts::ReadSucceeded, texts::ReadFailed})
    fit.label(panel(1), QString::fromLatin1(text));
  for (auto kind : {TPollReply::Kind::HB71xx, TPollReply::Kind::HB35xx}) {
    TPollReply reply;
    reply.kind = kind;
    fit.label(panel(2), reply.familyText());
  }
  for (double version : {1.0, 4.1}) {
    TPollReply reply;
    reply.version = version;
    fit.label(panel(3), reply.versionText());
  }

  QVERIFY2(fit.failures.isEmpty(), qPrintable(fit.failures.join(QLatin1Char('\n'))));
}

void TestWindowTexts::labelsSitBesideTheirFields_data() {
  QTest::addColumn<QString>("label");
  QTest::addColumn<QString>("field");
  QTest::newRow("RF frequency") << "Label1"
                                << "Freq_Box";
  QTest::newRow("MHz") << "Label2"
                       << "Freq_Box";
  QTest::newRow("RF Power") << "Label3"
                            << "Pow_Amp";
  QTest::newRow("RF TRx rate") << "Label4"
                               << "Rf_Rate_Box";
  QTest::newRow("Wakeup Time") << "Label5"
                               << "wake_time";
  QTest::newRow("Series rate") << "Label6"
                               << "Series_Rate_Box";
  QTest::newRow("Series Parity") << "Label7"
                                 << "Series_Parity";
  QTest::newRow("PC  Series") << "Label8"
                              << "SetupBox";
  QTest::newRow("ID CODE") << "Label9"
                           << "Edit1";
}

void TestWindowTexts::labelsSitBesideTheirFields() {
  QFETCH(QString, label);
  QFETCH(QString, field);
  TWindowRig rig;
  TForm1& form = rig.open(LongPortNames);
  auto* l = form.findChild<QLabel*>(label);
  auto* f = form.findChild<QWidget*>(field);
  QVERIFY(l && f);
  QCOMPARE(l->parentWidget(), f->parentWidget());
  QVERIFY2(!l->geometry().intersects(f->geometry()),
           qPrintable(QStringLiteral("%1 %2 overlaps %3 %4")
                          .arg(label, QVariant(l->geometry()).toString(), field,
                               QVariant(f->geometry()).toString())));
  // The label's line of text is centred on the field, as the field centres its own text.
  QVERIFY(l->alignment() & Qt::AlignVCenter);
  const QRect cr = l->contentsRect().translated(l->pos());
  const int labelCentreTwice = cr.top() + cr.bottom() + 1;
  const int fieldCentreTwice = f->geometry().top() + f->geometry().bottom() + 1;
  QVERIFY2(std::abs(labelCentreTwice - fieldCentreTwice) <= 1,
           qPrintable(QStringLiteral("label centre %1, field centre %2")
                          .arg(labelCentreTwice / 2.0)
                          .arg(fieldCentreTwice / 2.0)));
}

void TestWindowTexts::listsStayInsideTheirFrames() {
  TWindowRig rig;
  TForm1& form = rig.open(LongPortNames);
  for (const QGroupBox* group : form.findChildren<QGroupBox*>()) {
    QStyleOptionGroupBox opt;
    opt.initFrom(group);
    opt.text = group->title();
    opt.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    opt.lineWidth = 1;
    const QRect frame =
        group->style()->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxFrame, group);
    // Inside the frame's etched line: a dark and a light row.
    const QRect inside = frame.adjusted(2, 2, -2, -2);
    for (const QWidget* child : group->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      QVERIFY2(inside.contains(child->geometry()),
               qPrintable(QStringLiteral("%1 %2 crosses the frame of %3 %4")
                              .arg(child->objectName(), QVariant(child->geometry()).toString(),
                                   group->objectName(), QVariant(inside).toString())));
  }
}

void TestWindowTexts::popupsShowEveryEntry() {
  // More ports than an open list shows at once, so it scrolls.
  QStringList ports = LongPortNames;
  for (int i = 0; i < 10; ++i)
    ports << QStringLiteral("ttyS%1").arg(i);
  TWindowRig rig;
  TForm1& form = rig.open(ports);
  form.Label15DblClick();
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  for (QComboBox* box : form.findChildren<QComboBox*>()) {
    if (!box->isVisibleTo(&form)) continue;
    box->showPopup();
    QAbstractItemView* view = box->view();
    QTRY_VERIFY(view->isVisible());
    // A list of the module's values shows them all at once.
    if (box != form.SetupBox) QCOMPARE(box->maxVisibleItems(), box->count());
    for (int i = 0; i < box->count(); ++i) {
      const QModelIndex index = box->model()->index(i, 0);
      const int needed = view->sizeHintForIndex(index).width();
      QVERIFY2(view->visualRect(index).width() >= needed && view->viewport()->width() >= needed,
               qPrintable(
                   QStringLiteral("%1 \"%2\" needs %3, popup row has %4")
                       .arg(box->objectName(), box->itemText(i))
                       .arg(needed)
                       .arg(std::min(view->visualRect(index).width(), view->viewport()->width()))));
    }
    box->hidePopup();
  }
}

void TestWindowTexts::portToolTipNamesTheDevice() {
  TWindowRig rig;
  VirtualModule& module = rig.startModule();
  TForm1& form = rig.open(QStringList{QStringLiteral("COM1"), module.portName()});
  const QString expected = module.portName() + QLatin1Char('\n') + module.devicePath();
  QCOMPARE(form.SetupBox->itemData(1, Qt::ToolTipRole).toString(), expected);
  // The closed list follows its selection.
  form.SelectPort(1);
  QCOMPARE(form.SetupBox->toolTip(), expected);
  // A port that is not there has only its name, and a path names only itself.
  form.SelectPort(0);
  QCOMPARE(form.SetupBox->toolTip(), QStringLiteral("COM1\n/dev/COM1"));
  QCOMPARE(PortDescription(QStringLiteral("/dev/ttyKVRnone")), QStringLiteral("/dev/ttyKVRnone"));
}

void TestWindowTexts::byIdNameOfADevice() {
  QTemporaryDir dir;
  const QString device = dir.filePath(QStringLiteral("ttyUSB0"));
  QFile(device).open(QIODevice::WriteOnly);
  QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("serial/by-id")));
  const QString byId = dir.filePath(QStringLiteral("serial/by-id"));
  const QString link = byId + QStringLiteral("/usb-1a86_USB_Serial-if00-port0");
  // udev's links are relative.
  QVERIFY(QFile::link(QStringLiteral("../../ttyUSB0"), link));
  QVERIFY(QFile::link(QStringLiteral("../../ttyUSB9"), byId + QStringLiteral("/usb-gone-port0")));
  QCOMPARE(ByIdPath(device, byId), link);
  QCOMPARE(ByIdPath(dir.filePath(QStringLiteral("ttyUSB1")), byId), QString());
  QCOMPARE(ByIdPath(device, dir.filePath(QStringLiteral("none"))), QString());
  QCOMPARE(PortDescription(device, byId), device + QLatin1Char('\n') + link);
}

void TestWindowTexts::boxShowsTheReasonUnderItsText_data() {
  QTest::addColumn<QString>("detail");
  QTest::newRow("with a reason")
      << "ttyUSB0 (/dev/ttyUSB0): busy, held by minicom (pid 1200); close it and try again";
  QTest::newRow("without") << QString();
  // What came from outside is shown as it is, never taken for markup.
  QTest::newRow("markup") << "\"<b>433</b>\" is outside 140 to 960 MHz";
}

void TestWindowTexts::boxShowsTheReasonUnderItsText() {
  QFETCH(QString, detail);
  TDesktopFeedback feedback;
  QStringList shown;
  QTimer closer;
  closer.setInterval(10);
  connect(&closer, &QTimer::timeout, this, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    shown = QStringList{box->windowTitle(), box->text(), box->informativeText()};
    bool plain = detail.isEmpty();
    for (const QLabel* label : box->findChildren<QLabel*>())
      plain = plain || (label->text() == detail && label->textFormat() == Qt::PlainText);
    if (!plain) shown << QStringLiteral("not shown as plain text");
    box->done(QMessageBox::Ok);
  });
  closer.start();
  feedback.MessageBox(QString::fromLatin1(texts::NoPort), QString::fromLatin1(texts::TitleErr),
                      true, detail);
  QCOMPARE(shown, (QStringList{"Err", "Couldn't find serial port!!", detail}));
}

// The window as the README shows it: a virtual module detected. With KVR_SCREENSHOT set, the
// picture is written there (run under Xvfb for the desktop's rendering).
void TestWindowTexts::windowWithDetectedModule() {
  TWindowRig rig;
  rig.startModule();
  TForm1& form = rig.open();
  form.show();
  QVERIFY(QTest::qWaitForWindowExposed(&form));
  QVERIFY(rig.waitDetected());
  QCOMPARE(form.PanelText(0), QStringLiteral("vmodem0 Opened"));
  QCOMPARE(form.PanelText(2), QStringLiteral(" Model: HB71xx"));
  const QPixmap picture = form.grab();
  QCOMPARE(picture.deviceIndependentSize().toSize(), form.size());
  const QString path = qEnvironmentVariable("KVR_SCREENSHOT");
  if (!path.isEmpty()) QVERIFY(picture.save(path, "PNG"));
}

KVR_TEST_MAIN(TestWindowTexts, TKvrApplication)
#include "tst_windowtexts.moc"
