// The beeps on a machine without sound: nothing on standard error, whatever the sound library
// and ALSA would have said. Boxes and tooltips show their text as it is, never as markup.
#include "app/AppShell.h"
#include "app/DesktopFeedback.h"
#include "support/TestMain.h"

#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QToolTip>
#include <QtTest>

#include <unistd.h>

using namespace kvr;

namespace {

// What `work` writes to this process's standard error, by file descriptor, so that lines
// written by C libraries are caught as well as Qt's.
template <typename Work>
QByteArray StandardErrorOf(Work work) {
  QTemporaryFile file;
  if (!file.open()) return "cannot capture standard error";
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file.handle(), STDERR_FILENO);
  work();
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  file.seek(0);
  return file.readAll();
}

// What a profile can hold: a box or a tooltip that took it for markup would show bold text, a
// huge font and a local picture.
const QString Markup =
    QStringLiteral("<b>BOLD</b><img src=\"/some/local.png\"><font size=7>BIG</font>");

// The text a box or tooltip shows, as a reader sees it.
QString AsShown(const QString& text, Qt::TextFormat format) {
  if (format == Qt::PlainText) return text;
  QTextDocument document;
  document.setHtml(text);
  return document.toPlainText();
}

}  // namespace

class TestDesktopFeedback : public QObject {
  Q_OBJECT

 private slots:
  void beepsAreQuietWithoutSound_data();
  void beepsAreQuietWithoutSound();
  void boxesShowTheirTextAsItIs_data();
  void boxesShowTheirTextAsItIs();
  void toolTipsShowTheirTextAsItIs();
};

void TestDesktopFeedback::beepsAreQuietWithoutSound_data() {
  QTest::addColumn<bool>("deviceListed");
  // No device at all: the sound library is never loaded.
  QTest::newRow("no sound device") << false;
  // A device that is listed but does not work: the library is loaded and ALSA fails inside it.
  QTest::newRow("a device that does not work") << true;
}

void TestDesktopFeedback::beepsAreQuietWithoutSound() {
  QFETCH(bool, deviceListed);
  QTemporaryDir devices;
  QVERIFY(devices.isValid());
  if (deviceListed) {
    QFile device(devices.filePath(QStringLiteral("pcmC0D0p")));
    QVERIFY(device.open(QIODevice::WriteOnly));
  }
  qunsetenv("PULSE_SERVER");
  const QByteArray said = StandardErrorOf([&] {
    TDesktopFeedback feedback(devices.path());
    for (int i = 0; i < 2; ++i) {
      feedback.ErrorBeep();
      feedback.SuccessBeep();
    }
  });
  QVERIFY2(said.isEmpty(), said.constData());
}

void TestDesktopFeedback::boxesShowTheirTextAsItIs_data() {
  QTest::addColumn<bool>("defaultError");
  QTest::newRow("the window's box") << false;
  QTest::newRow("the start-up's error box") << true;
}

void TestDesktopFeedback::boxesShowTheirTextAsItIs() {
  QFETCH(bool, defaultError);
  QStringList shown;
  QTimer::singleShot(0, [&shown] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"})
      if (const auto* label = box->findChild<QLabel*>(QLatin1String(name)))
        shown << AsShown(label->text(), label->textFormat());
    box->done(QMessageBox::Ok);
  });
  const QString detail = QStringLiteral("<i>detail</i>");
  if (defaultError) {
    ShowDefaultError(Markup, detail);
  } else {
    TDesktopFeedback feedback;
    feedback.MessageBox(Markup, QStringLiteral("Error"), true, detail);
  }
  QCOMPARE(shown, (QStringList{defaultError ? Markup + QLatin1Char('.') : Markup, detail}));
}

// Whoever set it, a widget's tooltip or an entry's in a list.
void TestDesktopFeedback::toolTipsShowTheirTextAsItIs() {
  ShowToolTipsAsPlainText(*qApp);
  QWidget window;
  auto* label = new QLabel(QStringLiteral("panel"), &window);
  label->setToolTip(Markup);
  auto* list = new QListWidget(&window);
  list->move(0, 40);
  auto* entry = new QListWidgetItem(QStringLiteral("ttyUSB0"), list);
  entry->setToolTip(Markup + QStringLiteral(" entry"));
  window.show();
  QVERIFY(QTest::qWaitForWindowExposed(&window));

  const auto hover = [](QWidget* widget, QPoint at) {
    QHelpEvent event(QEvent::ToolTip, at, widget->mapToGlobal(at));
    QApplication::sendEvent(widget, &event);
    return AsShown(QToolTip::text(), Qt::RichText);
  };
  QCOMPARE(hover(label, label->rect().center()), Markup);
  QCOMPARE(hover(list->viewport(), list->visualItemRect(entry).center()),
           Markup + QStringLiteral(" entry"));
  QToolTip::hideText();
}

KVR_TEST_MAIN(TestDesktopFeedback, QApplication)
#include "tst_desktopfeedback.moc"
