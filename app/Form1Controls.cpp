// The window as designed: every control at its place, size, font and colour, and the timers.
#include "app/AppShell.h"
#include "app/DesignStyles.h"
#include "app/TypingLimit.h"
#include "app/Unit1.h"
#include "control/PresenceMonitor.h"
#include "settings/SettingsStore.h"
#include "window/Timers.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>

#include <array>
#include <utility>

using namespace kvr;

namespace {

// The widths add up to 343, inside the status bar's 355. Each panel is drawn 2 pixels narrower
// than its entry, which leaves the gap to the next one.
constexpr std::array<int, 4> PanelWidths{83, 105, 105, 50};
// The frequency box takes at most this many typed characters; a longer text from KVR.ini is
// shown in full.
constexpr int FreqBoxTypedLimit = 8;
// The same for the ID CODE: an ID counted up past eight characters is shown whole.
constexpr int IdCodeTypedLimit = 8;

// Makes a named child that its parent owns. A negative `w` means that only the position is given:
// the widget keeps its size and `h` is ignored.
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

// The label is sized to its text in the font it has at this moment. Whoever changes the font
// afterwards must call adjustSize() again, as is done for Label6 and Label8.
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
  // Reached only by a value that is none of the enumerators. With no default case above, a
  // compiler can warn when a new parameter has no name here.
  return "";
}

// The entries go in before the index is set, since an index into an empty list would select
// nothing.
QComboBox* MakeList(QWidget* parent, TParamList list, int x, int y, int w, int h) {
  const TValueList& values = ValueList(list);
  auto* box = Make<TDropDownList>(parent, ListControlName(list), x, y, w, h);
  box->addItems(values.entries);
  box->setCurrentIndex(values.designIndex);
  // The open list shows every value; none is hidden below a scroll.
  box->setMaxVisibleItems(box->count());
  return box;
}

// Sizes a label so that its line of text is centred on `field`, as the field centres its own
// text: the label keeps its designed top. A line taller than that room is centred all the same;
// the label reaches further down for its descenders.
void AlignBeside(QLabel* label, const QWidget* field) {
  // The height that puts the label's middle level with the field's. Label1 at y 26 beside Freq_Box
  // at y 24, 21 high, gets 48 + 21 - 52 = 17: both middles are then at 34.5. Label and field must
  // have the same parent, or their y values cannot be compared.
  const int room = 2 * field->y() + field->height() - 2 * label->y();
  // Half of what the line is taller than the room, rounded up. A line of 20 in a room of 17 gives
  // (20 - 17 + 1) / 2 = 2: the label becomes 19 high, and the bottom margin of 2 keeps the text
  // centred in the same 17.
  const int overhang = std::max(0, (label->fontMetrics().height() - room + 1) / 2);
  label->setContentsMargins(0, 0, 0, overhang);
  label->resize(label->width(), room + overhang);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

// The timer is only made, not started; `interval` is in milliseconds.
QTimer* MakeTimer(QObject* parent, const char* name, int interval) {
  auto* timer = new QTimer(parent);
  timer->setObjectName(QLatin1String(name));
  timer->setInterval(interval);
  return timer;
}

}  // namespace

// Builds the window in an order that matters: parents before their children, fonts before the
// labels measured with them, and the styles, caption alignment and tab order once the controls
// exist. Signals are connected near the end, so filling the controls here calls none of the form's
// handlers.
void TForm1::CreateControls() {
  RegisterFontSubstitutions();
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QString::fromLatin1(AppTitle));
  // With CustomizeWindowHint the title bar has only the parts listed: there is no maximize button,
  // as the window's layout is fixed.
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFont(WindowFont());
  const QFont sans11 = DesignFont("MS Sans Serif", 11);
  const QFont sans12 = DesignFont("MS Sans Serif", 12);

  Panel1 = Make<QFrame>(this, "Panel1", 8, 11, 337, 166);
  Panel1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  Label15 = Make<TDblClickLabel>(Panel1, "Label15", 14, 2, 30, 12);
  // Blank text: the label shows nothing but still takes double clicks in its 30 by 12 pixels,
  // which go to Label15DblClick.
  Label15->setText(QStringLiteral("     "));

  GroupBox1 = Make<QGroupBox>(Panel1, "GroupBox1", 9, 11, 317, 86);
  GroupBox1->setTitle(QStringLiteral(" RF Parameters "));
  // Font and colour are set before the children are made: they inherit both, and MakeLabel
  // measures each caption in the inherited font.
  GroupBox1->setFont(sans11);
  SetNavy(GroupBox1);
  Label1 = MakeLabel(GroupBox1, "Label1", "RF frequency", 11, 26);
  Freq_Box = Make<QLineEdit>(GroupBox1, "Freq_Box", 78, 24, 54, 21);
  // The validator must be in place before SetFrequencyText, which uses it without checking for
  // null.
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
  // Smaller than the group's font, so the label has to be measured again.
  Label6->setFont(sans11);
  Label6->adjustSize();
  Series_Rate_Box = MakeList(GroupBox2, TParamList::SerialRate, 77, 18, 70, 21);
  Label7 = MakeLabel(GroupBox2, "Label7", "Series Parity", 172, 21);
  Series_Parity = MakeList(GroupBox2, TParamList::Parity, 238, 17, 70, 21);

  AutoWrite = Make<QCheckBox>(this, "AutoWrite", 248, 184, 97, 17);
  AutoWrite->setText(QStringLiteral("AutoWrite"));

  // The panel starts 10 pixels left of the window's edge, so its children appear 10 further left
  // than their x says: SetupBox at 79 is seen at 69.
  Panel2 = Make<QFrame>(this, "Panel2", -10, 195, 361, 57);
  Panel2->setFrameStyle(QFrame::NoFrame);
  Label8 = MakeLabel(Panel2, "Label8", "PC  Series", 25, 22);
  Label8->setFont(sans11);
  SetNavy(Label8);
  Label8->adjustSize();
  SetupBox = Make<TDropDownList>(Panel2, "SetupBox", 79, 18, 58, 20);
  // Entries for the time until FillPortList clears them and puts in the ports found on the system.
  for (int i = 1; i <= 8; ++i)
    SetupBox->addItem(QStringLiteral("COM%1").arg(i));
  Button1 = Make<QPushButton>(Panel2, "Button1", 177, 14, 63, 25);
  Button1->setText(QStringLiteral("Write &W"));
  Button2 = Make<QPushButton>(Panel2, "Button2", 250, 14, 63, 25);
  Button2->setText(QStringLiteral("Read &R"));
  Button3 = Make<QPushButton>(Panel2, "Button3", 291, 13, 62, 26);
  Button3->setText(QStringLiteral("About"));
  // Button3 would cover the right part of Button2, from x 291 to 312, if it were shown.
  Button3->setVisible(false);

  Panel3 = Make<QFrame>(this, "Panel3", 360, 11, 169, 145);
  Panel3->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  GroupBox3 = Make<QGroupBox>(Panel3, "GroupBox3", 11, 11, 145, 118);
  GroupBox3->setTitle(QStringLiteral(" ID Parameters "));
  Label9 = MakeLabel(GroupBox3, "Label9", "ID CODE", 13, 28);
  Edit1 = Make<QLineEdit>(GroupBox3, "Edit1", 70, 23, 67, 20);
  Edit1->setValidator(new TTypingLimit(Edit1, IdCodeTypedLimit));
  Edit1->setText(DesignIdCode());
  SetMoneyGreen(Edit1);
  // Offers the same values as Pow_Amp but is a list of its own: ListBox returns Pow_Amp for the
  // power, so loading and saving the settings do not touch this one.
  ComboBox1 = Make<TDropDownList>(GroupBox3, "ComboBox1", 71, 56, 66, 20);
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
  // The panels are placed by hand rather than through the bar's layout, at x 0, 83, 188 and 293.
  // Their index in m_panels is the number PanelText and SetPanelText take.
  for (int i = 0; i < 4; ++i) {
    auto* panel = new QLabel(StatusBar1);
    panel->setObjectName(QStringLiteral("StatusBar1Panel%1").arg(i));
    panel->setGeometry(x, 2, PanelWidths[size_t(i)] - 2, StatusBarHeight - 4);
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel->setIndent(2);
    // A port's name is whatever its link or device was called: never markup.
    panel->setTextFormat(Qt::PlainText);
    x += PanelWidths[size_t(i)];
    m_panels[size_t(i)] = panel;
  }

  // A widget does not own the style it is given, so the window is made the parent of the one
  // object that all the lists share.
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
  // Done after the last font change, because AlignBeside works from each label's font metrics.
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
  // These take the focus by a click but not by Tab, and so are absent from the tab order below.
  // Write and Read can still be reached by Alt+W and Alt+R.
  for (QWidget* w : {static_cast<QWidget*>(Button1), static_cast<QWidget*>(Button2),
                     static_cast<QWidget*>(Button3), static_cast<QWidget*>(Series_Rate_Box)})
    w->setFocusPolicy(Qt::ClickFocus);
  const QList<QWidget*> tabOrder{Freq_Box,      Pow_Amp,   Rf_Rate_Box, wake_time,
                                 Series_Parity, AutoWrite, SetupBox,    Edit1,
                                 ComboBox1,     AutoAdd,   Memo1,       Memo2};
  // Each call puts the second widget right after the first, so the pairs must be linked from front
  // to back to form one chain.
  for (qsizetype i = 1; i < tabOrder.size(); ++i)
    setTabOrder(tabOrder[i - 1], tabOrder[i]);

  Timer1 = MakeTimer(this, "Timer1", timing::StatusClearMs);
  Timer2 = MakeTimer(this, "Timer2", timing::PollIntervalMs);
  Timer3 = MakeTimer(this, "Timer3", timing::AutoWriteDelayMs);
  // Qt's default coarse timers may be off by about 5 percent of the interval; precise ones keep to
  // the millisecond as far as the system can.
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

  // Comes before the centring, which reads the window's size.
  SetView(false);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // size() leaves out the title bar and borders, so it is the window's content that is centred,
    // in the screen area free of panels and docks. Without a screen the window stays where the
    // system puts it.
    QRect frame(QPoint(), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
}
