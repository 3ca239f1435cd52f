/*
 * Builds a fixed-size window at fixed pixel positions, all in the constructor. The widgets hang
 * off the dialog through their parents, so Qt deletes them with it. One label acts as a link: the
 * dialog filters that label's events, a left release calls Label6Click(), and that opens the
 * label's own text as an address.
 */
#include "app/Unit2.h"

#include "KvrVersion.h"
#include "app/AppShell.h"
#include "app/Unit1.h"

#include <QDesktopServices>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>

namespace {

// adjustSize() measures the text in the font inherited from `parent`, so the parent's font has to
// be set first. A label whose text or font changes later needs another adjustSize(), as Label6
// gets below.
QLabel* MakeLabel(QWidget* parent, const char* name, const QString& text, int x, int y) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QLatin1String(name));
  label->move(x, y);
  label->adjustSize();
  return label;
}

// Converted with fromLatin1(), so the text has to stay within Latin-1. Adjacent literals join
// without a space: a piece that breaks off mid-sentence must end with its own blank.
const char* Description =
    "KVR Tool configures a radio data-modem module attached to a serial port.\n\n"
    "It writes the module's radio frequency, air data rate, transmit power, wake-up time and "
    "the rate and parity of the module's own serial interface, reads them back, and checks "
    "every write against the module's echo.\n\n"
    "Five times a second it looks for a module on the chosen port and shows its family and "
    "firmware version. With AutoWrite ticked it programs each newly connected module by "
    "itself, once.\n\n"
    "The last values and the chosen port are kept in KVR.ini beside the program.";

}  // namespace

TForm2::TForm2(QWidget* parent) : QDialog(parent) {
  kvr::RegisterFontSubstitutions();
  setObjectName(QStringLiteral("Form2"));
  setWindowTitle(QStringLiteral("about"));
  // CustomizeWindowHint drops the default decorations, leaving those named here; there is no
  // maximize button, in keeping with the fixed size.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFont(kvr::DesignFont("MS Sans Serif", 11));
  setFixedSize(391, 341);
  move(292, 178);

  Image1 = new kvr::TImageBox(this);
  Image1->setObjectName(QStringLiteral("Image1"));
  Image1->setGeometry(13, 15, 233, 73);
  Image1->setPicture(QPixmap(QStringLiteral(":/images/about.png")));

  Label2 = MakeLabel(this, "Label2",
                     QStringLiteral("Version %1").arg(QLatin1String(kvr::ProgramVersion)), 17, 96);
  // No telephone, author or fax to give: the lines stay empty.
  Label7 = MakeLabel(this, "Label7", QString(), 225, 97);
  Label3 = MakeLabel(this, "Label3", QString(), 17, 110);
  Label11 = MakeLabel(this, "Label11", QString(), 225, 111);
  Label9 = MakeLabel(this, "Label9", QStringLiteral("Web:  "), 18, 126);
  Label6 = MakeLabel(this, "Label6", QString::fromLatin1(kvr::WebAddress), 51, 126);
  QFont link = Label6->font();
  link.setUnderline(true);
  Label6->setFont(link);
  QPalette blue = Label6->palette();
  blue.setColor(QPalette::WindowText, Qt::blue);
  Label6->setPalette(blue);
  Label6->setCursor(Qt::PointingHandCursor);
  Label6->adjustSize();
  Label6->installEventFilter(this);
  Label4 = MakeLabel(this, "Label4", QStringLiteral("Email:  "), 225, 126);
  Label10 = MakeLabel(this, "Label10", QString(), 259, 127);
  Label5 = MakeLabel(this, "Label5", QStringLiteral("KVR Tool"), 17, 141);

  Panel2 = new QFrame(this);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  Panel2->setGeometry(16, 160, 355, 2);
  Panel2->setFrameStyle(QFrame::HLine | QFrame::Sunken);
  Panel1 = new QFrame(Panel2);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setGeometry(0, -6, 355, 2);

  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setGeometry(8, 168, 374, 129);
  Memo1->setReadOnly(true);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setFont(kvr::DesignFont("宋体", 12));
  // Base is the background of the text area; giving it the Window colour makes the read-only text
  // blend into the dialog.
  QPalette face = Memo1->palette();
  face.setColor(QPalette::Base, face.color(QPalette::Window));
  Memo1->setPalette(face);
  Memo1->setPlainText(QString::fromLatin1(Description));

  Button1 = new QPushButton(QStringLiteral("OK"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(144, 305, 89, 24);
  Button1->setFont(kvr::DesignFont("宋体", 13));
  connect(Button1, &QPushButton::clicked, this, &TForm2::Button1Click);
}

// The target is read back from the label, so changing the shown text changes what is opened.
void TForm2::Label6Click() { QDesktopServices::openUrl(QUrl(Label6->text())); }

// QDialog handles close() through reject(), so a modal caller gets Rejected even though the button
// says OK.
void TForm2::Button1Click() { close(); }

bool TForm2::eventFilter(QObject* watched, QEvent* event) {
  // The type is tested before the cast, which is valid only for a mouse event. The event is not
  // consumed: the label still receives it.
  if (watched == Label6 && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
    Label6Click();
  return QDialog::eventFilter(watched, event);
}
