#include "app/Unit1.h"

#include "app/AppShell.h"
#include "app/DesktopFeedback.h"
#include "app/ProfileActions.h"
#include "app/Unit2.h"
#include "control/Timers.h"
#include "protocol/Timing.h"
#include "serial/PortDiscovery.h"
#include "serial/PortIdentity.h"
#include "serial/PortWatcher.h"
#include "serial/SerialLink.h"
#include "settings/Error.h"
#include "settings/SettingsStore.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCommonStyle>
#include <QDesktopServices>
#include <QFrame>
#include <QGroupBox>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <QValidator>

#include <utility>

using namespace kvr;

namespace kvr {

TImageBox::TImageBox(QWidget* parent) : QWidget(parent) {}

void TImageBox::setPicture(const QPixmap& picture) {
  m_picture = picture;
  m_pictureFile.clear();
  update();
}

void TImageBox::setPictureFile(const QString& path) {
  m_picture = QPixmap();
  m_pictureFile = path;
  update();
}

const QPixmap& TImageBox::picture() const {
  if (!m_pictureFile.isEmpty()) m_picture.load(std::exchange(m_pictureFile, QString()));
  return m_picture;
}

void TImageBox::paintEvent(QPaintEvent*) {
  if (picture().isNull()) return;
  QSize size = m_picture.deviceIndependentSize().toSize();
  if (size.width() > width() || size.height() > height())
    size.scale(this->size(), Qt::KeepAspectRatio);
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawPixmap(QRect(QPoint(0, 0), size), m_picture);
}

void TImageBox::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    emit clicked();
}

void TDblClickLabel::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit doubleClicked();
}

}  // namespace kvr

namespace {

const QColor MoneyGreen(192, 220, 192);
const QColor Navy(0, 0, 128);
constexpr int StatusBarHeight = 24;
constexpr std::array<int, 4> PanelWidths{83, 105, 105, 50};
// The frequency box takes at most this many typed characters; a longer text from KVR.ini is
// shown in full.
constexpr int FreqBoxTypedLimit = 8;

QFont WindowFont() { return DesignFont("宋体", 12); }

void SetNavy(QWidget* widget) {
  QPalette palette = widget->palette();
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(role, Navy);
  widget->setPalette(palette);
}

void SetMoneyGreen(QWidget* widget) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Base, MoneyGreen);
  palette.setColor(QPalette::Button, MoneyGreen);
  widget->setPalette(palette);
}

// Limits what the user types without cutting a longer text that was set from outside: typing
// may not grow the text past the limit, deleting is always allowed.
class TTypingLimit : public QValidator {
 public:
  TTypingLimit(QLineEdit* edit, int limit)
      : QValidator(edit), m_limit(limit), m_length(edit->text().size()) {
    connect(edit, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_length = text.size(); });
  }

  // Text set by the program (from KVR.ini, from a module) is taken whole.
  void setSuspended(bool suspended) { m_suspended = suspended; }

  State validate(QString& input, int& pos) const override {
    if (m_suspended) return Acceptable;
    const qsizetype allowed = std::max<qsizetype>(m_limit, m_length);
    if (input.size() > allowed) {
      // Keep what fits of the insertion, which ends at the cursor.
      const qsizetype excess = input.size() - allowed;
      if (excess > pos) return Invalid;
      input.remove(pos - excess, excess);
      pos -= int(excess);
    }
    return Acceptable;
  }

 private:
  int m_limit;
  qsizetype m_length;  // the text before the change being validated
  bool m_suspended = false;
};

template <typename T>
T* Make(QWidget* parent, const char* name, int x, int y, int w = -1, int h = -1) {
  auto* widget = new T(parent);
  widget->setObjectName(QLatin1String(name));
  if (w >= 0)
    widget->setGeometry(x, y, w, h);
  else
    widget->move(x, y);
  return widget;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, int x, int y) {
  auto* label = Make<QLabel>(parent, name, x, y);
  label->setText(QString::fromLatin1(text));
  label->adjustSize();
  return label;
}

// The window's name of each parameter's drop-down list.
const char* ListControlName(TParamList list) {
  switch (list) {
    case TParamList::AirRate:
      return "Rf_Rate_Box";
    case TParamList::Power:
      return "Pow_Amp";
    case TParamList::SerialRate:
      return "Series_Rate_Box";
    case TParamList::Parity:
      return "Series_Parity";
    case TParamList::Wake:
      return "wake_time";
  }
  return "";
}

QComboBox* MakeList(QWidget* parent, TParamList list, int x, int y, int w, int h) {
  const TValueList& values = ValueList(list);
  auto* box = Make<QComboBox>(parent, ListControlName(list), x, y, w, h);
  box->addItems(values.entries);
  box->setCurrentIndex(values.designIndex);
  // The open list shows every value; none is hidden below a scroll.
  box->setMaxVisibleItems(box->count());
  return box;
}

// The desktop's drop-down arrow takes a third of the designed lists; a narrow one leaves their
// entries the room they had in the design: the text 3 pixels in from the left, then a line and
// 11 pixels for the arrow, 1 pixel short of the right edge. The open list drops below the box.
// One style object serves every list; the colours are the list's own palette (money-green, and
// navy inside the two parameter groups), in the closed box and in the open list alike.
class TListStyle : public QProxyStyle {
 public:
  static constexpr int ArrowWidth = 12;  // the separating line and 11 pixels for the arrow
  static constexpr int TextLeft = 3, PadRight = 1;

  TListStyle()
      : QProxyStyle(QApplication::style()->name()),
        m_arrow(QStringLiteral(":/images/list-arrow.png")) {}

  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returned) const override {
    if (hint == SH_ComboBox_Popup) return 0;
    return QProxyStyle::styleHint(hint, option, widget, returned);
  }

  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                       SubControl subControl, const QWidget* widget) const override {
    if (control == CC_ComboBox) {
      const QRect r = option->rect;
      switch (subControl) {
        case SC_ComboBoxFrame:
          return r;
        case SC_ComboBoxArrow:
          return QRect(r.right() - PadRight - ArrowWidth + 1, r.top(), ArrowWidth, r.height());
        case SC_ComboBoxEditField:
          return r.adjusted(TextLeft, 0, -PadRight - ArrowWidth, 0);
        default:
          break;
      }
    }
    return QProxyStyle::subControlRect(control, option, subControl, widget);
  }

  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                          QPainter* painter, const QWidget* widget) const override {
    const auto* box = qstyleoption_cast<const QStyleOptionComboBox*>(option);
    if (control != CC_ComboBox || !box) {
      QProxyStyle::drawComplexControl(control, option, painter, widget);
      return;
    }
    QStyleOptionComboBox frame(*box);
    frame.subControls &= ~SC_ComboBoxArrow;
    QProxyStyle::drawComplexControl(control, &frame, painter, widget);
    if (!(box->subControls & SC_ComboBoxArrow)) return;
    const QRect arrow = subControlRect(control, option, SC_ComboBoxArrow, widget);
    painter->save();
    painter->setPen(box->palette.color(QPalette::Mid));
    painter->drawLine(arrow.left(), arrow.top() + 1, arrow.left(), arrow.bottom() - 1);
    // The arrow sits in the middle of the room right of the line, an odd pixel left over
    // going below and to the right of it.
    const QRect room = arrow.adjusted(1, 0, 0, 0);
    const QSize size = m_arrow.deviceIndependentSize().toSize();
    painter->drawPixmap(room.left() + (room.width() - size.width()) / 2,
                        room.top() + (room.height() - size.height()) / 2, m_arrow);
    painter->restore();
  }

  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    const auto* box = qstyleoption_cast<const QStyleOptionComboBox*>(option);
    if (element != CE_ComboBoxLabel || !box) {
      QProxyStyle::drawControl(element, option, painter, widget);
      return;
    }
    const QRect edit = subControlRect(CC_ComboBox, box, SC_ComboBoxEditField, widget);
    painter->save();
    painter->setClipRect(edit);
    if (!box->currentText.isEmpty() && !box->editable)
      drawItemText(painter, edit, int(box->textAlignment), box->palette, box->state & State_Enabled,
                   box->currentText, QPalette::Text);
    painter->restore();
  }

  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                         const QWidget* widget) const override {
    if (type == CT_ComboBox) return contents + QSize(TextLeft + PadRight + ArrowWidth, 0);
    return QProxyStyle::sizeFromContents(type, option, contents, widget);
  }

 private:
  QPixmap m_arrow;
};

void StyleList(QComboBox* box, int pixels, QStyle* listStyle) {
  box->setFont(ListFont(pixels));
  box->setStyle(listStyle);
}

// Group boxes drawn the classic way: an etched frame whose top line runs through the middle of
// the title, as the design has it. The desktop's own style draws the frame below the title,
// where it runs into the controls designed close under it.
class TClassicGroupStyle : public QProxyStyle {
 public:
  TClassicGroupStyle() : QProxyStyle(QApplication::style()->name()) {}

  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                          QPainter* painter, const QWidget* widget) const override {
    if (control == CC_GroupBox)
      m_classic.drawComplexControl(control, option, painter, widget);
    else
      QProxyStyle::drawComplexControl(control, option, painter, widget);
  }

  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                       SubControl subControl, const QWidget* widget) const override {
    if (control == CC_GroupBox)
      return m_classic.subControlRect(control, option, subControl, widget);
    return QProxyStyle::subControlRect(control, option, subControl, widget);
  }

 private:
  QCommonStyle m_classic;
};

// Sizes a label so that its line of text is centred on `field`, as the field centres its own
// text: the label keeps its designed top. A line taller than that room is centred all the same;
// the label reaches further down for its descenders.
void AlignBeside(QLabel* label, const QWidget* field) {
  const int room = 2 * field->y() + field->height() - 2 * label->y();
  const int overhang = std::max(0, (label->fontMetrics().height() - room + 1) / 2);
  label->setContentsMargins(0, 0, 0, overhang);
  label->resize(label->width(), room + overhang);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

// Frames and group boxes draw only their border and title, which lie outside their contents
// rectangle. A control inside them that is not opaque (a line edit, a list) has its parents
// painted under every update, and the blinking cursor of a focused edit box updates twice a
// second: the group box then lays out its title text again each time only to have it clipped
// away. An update that lies wholly inside the contents has nothing of theirs to draw.
class TBorderOnlyPaint : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    const auto* frame = static_cast<QWidget*>(watched);
    return !frame->autoFillBackground() &&
           frame->contentsRect().contains(
               static_cast<QPaintEvent*>(event)->region().boundingRect());
  }
};

QTimer* MakeTimer(QObject* parent, const char* name, int interval) {
  auto* timer = new QTimer(parent);
  timer->setObjectName(QLatin1String(name));
  timer->setInterval(interval);
  return timer;
}

}  // namespace

TForm1::TForm1(TForm1Options options) : m_options(std::move(options)) {
  if (!m_options.feedback) {
    m_ownFeedback = std::make_unique<TDesktopFeedback>();
    m_options.feedback = m_ownFeedback.get();
  }
  if (m_options.settingsPath.isEmpty()) m_options.settingsPath = SettingsFilePath();
  if (!m_options.enumeratePorts) m_options.enumeratePorts = EnumerateSerialPorts;
  if (!m_options.link) {
    m_ownLink = std::make_unique<TSerialLink>();
    m_options.link = m_ownLink.get();
  }
  if (!m_options.wait) m_options.wait = &PumpDelayWait();

  CreateControls();
  auto* borderOnly = new TBorderOnlyPaint(this);
  for (QWidget* frame : {static_cast<QWidget*>(Panel1), static_cast<QWidget*>(GroupBox1),
                         static_cast<QWidget*>(GroupBox2), static_cast<QWidget*>(Panel3),
                         static_cast<QWidget*>(GroupBox3)})
    frame->installEventFilter(borderOnly);
  m_session = std::make_unique<TModuleSession>(*m_options.link, *m_options.wait);
  m_control = std::make_unique<TConfigControl>(*m_session, *this, *m_options.feedback, *Timer1,
                                               *Timer2, *Timer3, m_options.locale);
  m_profileActions = new TProfileActions(*this, m_options.chooseProfileFile);
  StartTimer(*Timer2);
  LoadSettings();
  ListPorts();
  if (!m_options.finishStartWhenShown) FinishStart();
}

void TForm1::FinishStart() {
  if (m_closed || m_startFinished) return;
  m_startFinished = true;
  if (m_options.watchPorts) {
    m_portWatcher = new TPortWatcher(this);
    connect(m_portWatcher, &TPortWatcher::portsChanged, this, &TForm1::PortsChanged);
    // A device that came or went since the list was filled has sent its event already.
    if (m_options.finishStartWhenShown) PortsChanged();
  }
  m_control->ConnectAtStart(m_rememberedPort);
}

TForm1::~TForm1() {
  for (QTimer* timer : {Timer1, Timer2, Timer3})
    timer->stop();
  if (!m_closed) m_control->Shutdown();
  SetupBox->disconnect(this);
}

void TForm1::CreateControls() {
  RegisterFontSubstitutions();
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QString::fromLatin1(AppTitle));
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFont(WindowFont());
  const QFont sans11 = DesignFont("MS Sans Serif", 11);
  const QFont sans12 = DesignFont("MS Sans Serif", 12);

  Panel1 = Make<QFrame>(this, "Panel1", 8, 11, 337, 166);
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Label15 = Make<TDblClickLabel>(Panel1, "Label15", 14, 2, 30, 12);
  Label15->setText(QStringLiteral("     "));

  GroupBox1 = Make<QGroupBox>(Panel1, "GroupBox1", 9, 11, 317, 86);
  GroupBox1->setTitle(QStringLiteral(" RF Parameters "));
  GroupBox1->setFont(sans11);
  SetNavy(GroupBox1);
  Label1 = MakeLabel(GroupBox1, "Label1", "RF frequency", 11, 26);
  Freq_Box = Make<QLineEdit>(GroupBox1, "Freq_Box", 78, 24, 54, 21);
  Freq_Box->setValidator(new TTypingLimit(Freq_Box, FreqBoxTypedLimit));
  SetFrequencyText(QStringLiteral("433.92"));
  SetMoneyGreen(Freq_Box);
  Label2 = MakeLabel(GroupBox1, "Label2", "MHz", 140, 27);
  Label3 = MakeLabel(GroupBox1, "Label3", "RF Power", 182, 27);
  Pow_Amp = MakeList(GroupBox1, TParamList::Power, 239, 23, 69, 21);
  Label4 = MakeLabel(GroupBox1, "Label4", "RF TRx rate", 11, 55);
  Rf_Rate_Box = MakeList(GroupBox1, TParamList::AirRate, 78, 53, 78, 21);
  Label5 = MakeLabel(GroupBox1, "Label5", "Wakeup Time", 166, 56);
  wake_time = MakeList(GroupBox1, TParamList::Wake, 239, 53, 69, 21);

  GroupBox2 = Make<QGroupBox>(Panel1, "GroupBox2", 9, 104, 317, 49);
  GroupBox2->setTitle(QStringLiteral(" Series  Parameters  "));
  GroupBox2->setFont(sans12);
  SetNavy(GroupBox2);
  Label6 = MakeLabel(GroupBox2, "Label6", "Series rate", 16, 20);
  Label6->setFont(sans11);
  Label6->adjustSize();
  Series_Rate_Box = MakeList(GroupBox2, TParamList::SerialRate, 77, 18, 70, 21);
  Label7 = MakeLabel(GroupBox2, "Label7", "Series Parity", 172, 21);
  Series_Parity = MakeList(GroupBox2, TParamList::Parity, 238, 17, 70, 21);

  AutoWrite = Make<QCheckBox>(this, "AutoWrite", 248, 184, 97, 17);
  AutoWrite->setText(QStringLiteral("AutoWrite"));

  Panel2 = Make<QFrame>(this, "Panel2", -10, 195, 361, 57);
  Panel2->setFrameStyle(QFrame::NoFrame);
  Label8 = MakeLabel(Panel2, "Label8", "PC  Series", 25, 22);
  Label8->setFont(sans11);
  SetNavy(Label8);
  Label8->adjustSize();
  SetupBox = Make<QComboBox>(Panel2, "SetupBox", 79, 18, 58, 20);
  for (int i = 1; i <= 8; ++i)
    SetupBox->addItem(QStringLiteral("COM%1").arg(i));
  Button1 = Make<QPushButton>(Panel2, "Button1", 177, 14, 63, 25);
  Button1->setText(QStringLiteral("Write &W"));
  Button2 = Make<QPushButton>(Panel2, "Button2", 250, 14, 63, 25);
  Button2->setText(QStringLiteral("Read &R"));
  Button3 = Make<QPushButton>(Panel2, "Button3", 291, 13, 62, 26);
  Button3->setText(QStringLiteral("About"));
  Button3->setVisible(false);

  Panel3 = Make<QFrame>(this, "Panel3", 360, 11, 169, 145);
  Panel3->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  GroupBox3 = Make<QGroupBox>(Panel3, "GroupBox3", 11, 11, 145, 118);
  GroupBox3->setTitle(QStringLiteral(" ID Parameters "));
  Label9 = MakeLabel(GroupBox3, "Label9", "ID CODE", 13, 28);
  Edit1 = Make<QLineEdit>(GroupBox3, "Edit1", 70, 23, 67, 20);
  Edit1->setMaxLength(8);
  Edit1->setText(QStringLiteral("00000000"));
  SetMoneyGreen(Edit1);
  ComboBox1 = Make<QComboBox>(GroupBox3, "ComboBox1", 71, 56, 66, 20);
  ComboBox1->addItems(ValueList(TParamList::Power).entries);
  ComboBox1->setCurrentIndex(ValueList(TParamList::Power).designIndex);
  ComboBox1->setMaxVisibleItems(ComboBox1->count());
  AutoAdd = Make<QCheckBox>(GroupBox3, "AutoAdd", 37, 88, 100, 17);
  AutoAdd->setText(QStringLiteral("AUTO ADD 1"));

  Image1 = Make<TImageBox>(this, "Image1", 361, 178, 169, 55);
  Image1->setPictureFile(QStringLiteral(":/images/banner.png"));
  Image1->setCursor(Qt::PointingHandCursor);

  // The transcripts lie beyond both view widths: kept for whoever inspects the window, never
  // on screen.
  Label10 = MakeLabel(this, "Label10", "TX DATA", 576, 8);
  SetNavy(Label10);
  Memo1 = Make<QPlainTextEdit>(this, "Memo1", 570, 32, 217, 97);
  Label12 = MakeLabel(this, "Label12", "RX DATA", 589, 134);
  SetNavy(Label12);
  Memo2 = Make<QPlainTextEdit>(this, "Memo2", 570, 150, 217, 91);
  for (QPlainTextEdit* memo : {Memo1, Memo2}) {
    memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  }

  Label11 = MakeLabel(this, "Label11", WebAddress, 147, 278);
  Label11->setVisible(false);

  StatusBar1 =
      Make<QStatusBar>(this, "StatusBar1", 0, ClientHeight - StatusBarHeight, 355, StatusBarHeight);
  StatusBar1->setSizeGripEnabled(false);
  StatusBar1->setFont(StatusBarFont());
  int x = 0;
  for (int i = 0; i < 4; ++i) {
    auto* panel = new QLabel(StatusBar1);
    panel->setObjectName(QStringLiteral("StatusBar1Panel%1").arg(i));
    panel->setGeometry(x, 2, PanelWidths[size_t(i)] - 2, StatusBarHeight - 4);
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel->setIndent(2);
    x += PanelWidths[size_t(i)];
    m_panels[size_t(i)] = panel;
  }

  auto* listStyle = new TListStyle;
  listStyle->setParent(this);
  for (QComboBox* list :
       {Pow_Amp, Rf_Rate_Box, wake_time, Series_Rate_Box, Series_Parity, ComboBox1})
    StyleList(list, 11, listStyle);
  // Port names run to eight characters (ttyACM10) in the narrowest list.
  StyleList(SetupBox, 10, listStyle);
  auto* groupStyle = new TClassicGroupStyle;
  groupStyle->setParent(this);
  for (QGroupBox* group : {GroupBox1, GroupBox2, GroupBox3})
    group->setStyle(groupStyle);
  const std::pair<QLabel*, QWidget*> captions[] = {
      {Label1, Freq_Box},      {Label2, Freq_Box},  {Label3, Pow_Amp},
      {Label4, Rf_Rate_Box},   {Label5, wake_time}, {Label6, Series_Rate_Box},
      {Label7, Series_Parity}, {Label8, SetupBox},  {Label9, Edit1}};
  for (const auto& [label, field] : captions)
    AlignBeside(label, field);

  for (QWidget* list : {static_cast<QWidget*>(Pow_Amp), static_cast<QWidget*>(Rf_Rate_Box),
                        static_cast<QWidget*>(wake_time), static_cast<QWidget*>(Series_Rate_Box),
                        static_cast<QWidget*>(Series_Parity), static_cast<QWidget*>(SetupBox),
                        static_cast<QWidget*>(ComboBox1)})
    SetMoneyGreen(list);
  for (QWidget* w : {static_cast<QWidget*>(Button1), static_cast<QWidget*>(Button2),
                     static_cast<QWidget*>(Button3), static_cast<QWidget*>(Series_Rate_Box)})
    w->setFocusPolicy(Qt::ClickFocus);
  const QList<QWidget*> tabOrder{Freq_Box,      Pow_Amp,   Rf_Rate_Box, wake_time,
                                 Series_Parity, AutoWrite, SetupBox,    Edit1,
                                 ComboBox1,     AutoAdd,   Memo1,       Memo2};
  for (qsizetype i = 1; i < tabOrder.size(); ++i)
    setTabOrder(tabOrder[i - 1], tabOrder[i]);

  Timer1 = MakeTimer(this, "Timer1", timing::StatusClearMs);
  Timer2 = MakeTimer(this, "Timer2", timing::PollIntervalMs);
  Timer3 = MakeTimer(this, "Timer3", timing::AutoWriteDelayMs);
  for (QTimer* timer : {Timer1, Timer2, Timer3})
    timer->setTimerType(Qt::PreciseTimer);
  connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
  connect(Timer2, &QTimer::timeout, this, &TForm1::Timer2Timer);
  connect(Timer3, &QTimer::timeout, this, &TForm1::Timer3Timer);
  connect(Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
  connect(Button3, &QPushButton::clicked, this, &TForm1::Button3Click);
  connect(SetupBox, &QComboBox::activated, this, &TForm1::SetupBoxChange);
  // The closed list names the device of its entry, as the open list does for each.
  connect(SetupBox, &QComboBox::currentIndexChanged, this,
          [this] { SetupBox->setToolTip(SetupBox->currentData(Qt::ToolTipRole).toString()); });
  connect(Label15, &TDblClickLabel::doubleClicked, this, &TForm1::Label15DblClick);
  connect(Image1, &TImageBox::clicked, this, &TForm1::Image1Click);

  SetView(false);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
}

void TForm1::LoadSettings() {
  const TSavedSettings saved = TSettingsStore(m_options.settingsPath).Load();
  m_rememberedPort = saved.port;
  SetFrequencyText(saved.frequencyText);
  for (TParamList list : AllParamLists)
    SelectListIndex(list, saved.lists[list]);
  AutoWrite->setChecked(false);
}

void TForm1::ListPorts() {
  QStringList ports;
  m_options.enumeratePorts(ports);
  FillPortList(ports);
}

void TForm1::FillPortList(const QStringList& ports) {
  SetupBox->clear();
  SetupBox->addItems(ports);
  DescribePorts();
}

void TForm1::DescribePorts() {
  for (int i = 0; i < SetupBox->count(); ++i)
    SetupBox->setItemData(i, PortDescription(SetupBox->itemText(i)), Qt::ToolTipRole);
  SetupBox->setToolTip(SetupBox->currentData(Qt::ToolTipRole).toString());
}

void TForm1::PortsChanged() {
  if (m_closed) return;
  QStringList ports;
  m_options.enumeratePorts(ports);
  // The selected entry stays, even while its device is away: it is the port the window has
  // open, and it is reopened when the device returns.
  const int selectedIndex = SetupBox->currentIndex();
  const QString selected = selectedIndex >= 0 ? SetupBox->itemText(selectedIndex) : QString();
  if (selectedIndex >= 0 && !ports.contains(selected)) {
    ports << selected;
    SortPortNames(ports);
  }
  QStringList shown;
  for (int i = 0; i < SetupBox->count(); ++i)
    shown << SetupBox->itemText(i);
  if (shown != ports) {
    // Filling the list is no choice of the user's: SetupBoxChange follows `activated` only.
    FillPortList(ports);
    SetupBox->setCurrentIndex(selectedIndex >= 0 ? int(ports.indexOf(selected)) : -1);
  }
  m_control->ReconnectIfBack();
}

int TForm1::OuterWidth() const { return width() + FrameWidth; }

void TForm1::SetView(bool wide) {
  const int clientWidth = (wide ? WideOuterWidth : NarrowOuterWidth) - FrameWidth;
  setFixedSize(clientWidth, ClientHeight);
  StatusBar1->setGeometry(0, ClientHeight - StatusBarHeight, clientWidth, StatusBarHeight);
  Panel3->setVisible(wide);
  Image1->setVisible(wide);
}

void TForm1::Label15DblClick() { SetView(OuterWidth() < WideThreshold); }

void TForm1::Image1Click() { QDesktopServices::openUrl(QUrl(Label11->text())); }

void TForm1::Button3Click() {
  TForm2 about;
  about.setWindowModality(Qt::ApplicationModal);
  about.exec();
}

void TForm1::Button1Click() { m_control->Button1Click(); }
void TForm1::Button2Click() { m_control->Button2Click(); }
void TForm1::Timer1Timer() { m_control->Timer1Timer(); }
void TForm1::Timer2Timer() { m_control->Timer2Timer(); }
void TForm1::Timer3Timer() { m_control->Timer3Timer(); }
void TForm1::SetupBoxChange() { m_control->SetupBoxChange(); }

void TForm1::closeEvent(QCloseEvent* event) {
  if (!m_closed) {
    m_closed = true;
    FormClose();
  }
  event->accept();
}

void TForm1::FormClose() {
  TSavedSettings settings;
  settings.port = m_session->IsOpen() ? SetupBox->currentText() : DefaultPortName();
  settings.frequencyText = Freq_Box->text();
  for (TParamList list : AllParamLists)
    settings.lists[list] = ListIndex(list);
  QString failure;
  try {
    TSettingsStore(m_options.settingsPath).Save(settings);
  } catch (const TError& error) {
    failure = error.message();
  }
  // The port is released and the window closes even when the settings could not be saved.
  m_control->Shutdown();
  if (!failure.isEmpty()) ShowDefaultError(failure);
}

QComboBox* TForm1::ListBox(TParamList list) const {
  switch (list) {
    case TParamList::AirRate:
      return Rf_Rate_Box;
    case TParamList::Power:
      return Pow_Amp;
    case TParamList::SerialRate:
      return Series_Rate_Box;
    case TParamList::Parity:
      return Series_Parity;
    case TParamList::Wake:
      return wake_time;
  }
  return nullptr;
}

QString TForm1::FrequencyText() const { return Freq_Box->text(); }
void TForm1::SetFrequencyText(const QString& text) {
  auto* limit = static_cast<TTypingLimit*>(const_cast<QValidator*>(Freq_Box->validator()));
  limit->setSuspended(true);
  Freq_Box->setText(text);
  limit->setSuspended(false);
}
int TForm1::ListIndex(TParamList list) const { return ListBox(list)->currentIndex(); }
void TForm1::SelectListIndex(TParamList list, int index) {
  ListBox(list)->setCurrentIndex(SelectableIndex(list, index));
}
QString TForm1::PanelText(int panel) const { return m_panels[size_t(panel)]->text(); }
void TForm1::SetPanelText(int panel, const QString& text) {
  // The poll sets the same texts over and over; only a change is worth a repaint.
  QLabel* label = m_panels[size_t(panel)];
  if (label->text() != text) label->setText(text);
}
void TForm1::SetButtonsEnabled(bool enabled) {
  for (QPushButton* button : {Button1, Button2, Button3})
    button->setEnabled(enabled);
}
bool TForm1::IsWideView() const { return OuterWidth() >= WideThreshold; }
bool TForm1::AutoWriteTicked() const { return AutoWrite->isChecked(); }
void TForm1::SetTxTranscript(const QString& text) { Memo1->setPlainText(text); }
void TForm1::SetRxTranscript(const QString& text) { Memo2->setPlainText(text); }
int TForm1::PortCount() const { return SetupBox->count(); }
QString TForm1::PortAt(int index) const { return SetupBox->itemText(index); }
int TForm1::SelectedPortIndex() const { return SetupBox->currentIndex(); }
void TForm1::SelectPort(int index) { SetupBox->setCurrentIndex(index); }
