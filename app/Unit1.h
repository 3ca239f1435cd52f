// The main window: the six parameters, the port list, Write and Read, the status bar.
#pragma once

#include "app/ProfileActions.h"
#include "app/Widgets.h"
#include "control/DeadlineQueue.h"
#include "control/ModuleSession.h"
#include "window/ConfigControl.h"
#include "window/ConfigView.h"
#include "window/Feedback.h"

#include <QLabel>
#include <QLocale>
#include <QPixmap>
#include <QStringList>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;
class QTimer;
namespace kvr {
class TPortWatcher;
}  // namespace kvr

// What a test may put in place of the real thing; the defaults are the utility's own.
struct TForm1Options {
  QString settingsPath;                              // KVR.ini beside the executable
  kvr::IFeedback* feedback = nullptr;                // beeps and message boxes
  std::function<void(QStringList&)> enumeratePorts;  // the system's serial ports
  QLocale locale = QLocale::system();
  kvr::ISerialLink* link = nullptr;      // the serial port
  kvr::IStepTimer* stepTimer = nullptr;  // calls the steps of an exchange back after its waits
  bool watchPorts = true;                // the port list follows devices coming and going
  // Watching the ports and opening the remembered one wait for FinishStart(), which start-up
  // runs once the window is on screen: the opening's 70 ms of waits and setting up the watch
  // then no longer hold back the first paint.
  bool finishStartWhenShown = false;
  // Where the parameter menu's entries ask for a file; a file dialog when not given.
  kvr::TProfileActions::TChooseFile chooseProfileFile;
};

class TForm1 : public QWidget, public kvr::IConfigView {
  Q_OBJECT

 public:
  explicit TForm1(TForm1Options options = {});
  ~TForm1() override;

  // Outer widths of the two views; the outer width counts a 3-pixel frame on each side.
  static constexpr int FrameWidth = 6;
  static constexpr int NarrowOuterWidth = 361;
  static constexpr int WideOuterWidth = 547;
  static constexpr int WideThreshold = 500;
  static constexpr int ClientHeight = 272;
  static constexpr int StatusBarHeight = 24;

  int OuterWidth() const;

  // Starts watching the ports and opens the one KVR.ini remembers (or the first); runs once.
  // The constructor runs it unless the options ask for it to wait until the window is shown.
  void FinishStart();

  kvr::TModuleSession& Session() { return *m_session; }
  kvr::TConfigState& ConfigState() { return m_session->State(); }
  kvr::TConfigControl& Control() { return *m_control; }
  kvr::IFeedback& Feedback() { return *m_options.feedback; }
  const QLocale& Locale() const { return m_options.locale; }
  kvr::TProfileActions& ProfileActions() { return *m_profileActions; }

  // IConfigView
  QString FrequencyText() const override;
  void SetFrequencyText(const QString& text) override;
  int ListIndex(kvr::TParamList list) const override;
  void SelectListIndex(kvr::TParamList list, int index) override;
  QString PanelText(int panel) const override;
  void SetPanelText(int panel, const QString& text) override;
  QString PanelToolTip(int panel) const override;
  void SetPanelToolTip(int panel, const QString& text) override;
  void SetButtonsEnabled(bool enabled) override;
  bool IsWideView() const override;
  bool AutoWriteTicked() const override;
  void SetTxTranscript(const QString& text) override;
  void SetRxTranscript(const QString& text) override;
  int PortCount() const override;
  QString PortAt(int index) const override;
  int SelectedPortIndex() const override;
  void SelectPort(int index) override;

  QComboBox* ListBox(kvr::TParamList list) const;

  // The controls of the window design.
  QFrame* Panel1 = nullptr;
  kvr::TDblClickLabel* Label15 = nullptr;
  QGroupBox* GroupBox1 = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* Freq_Box = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QComboBox* Pow_Amp = nullptr;
  QLabel* Label4 = nullptr;
  QComboBox* Rf_Rate_Box = nullptr;
  QLabel* Label5 = nullptr;
  QComboBox* wake_time = nullptr;
  QGroupBox* GroupBox2 = nullptr;
  QLabel* Label6 = nullptr;
  QComboBox* Series_Rate_Box = nullptr;
  QLabel* Label7 = nullptr;
  QComboBox* Series_Parity = nullptr;
  QCheckBox* AutoWrite = nullptr;
  QFrame* Panel2 = nullptr;
  QLabel* Label8 = nullptr;
  QComboBox* SetupBox = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button3 = nullptr;
  QStatusBar* StatusBar1 = nullptr;
  QFrame* Panel3 = nullptr;
  QGroupBox* GroupBox3 = nullptr;
  QLabel* Label9 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QComboBox* ComboBox1 = nullptr;
  QCheckBox* AutoAdd = nullptr;
  kvr::TImageBox* Image1 = nullptr;
  QLabel* Label10 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QLabel* Label12 = nullptr;
  QPlainTextEdit* Memo2 = nullptr;
  QLabel* Label11 = nullptr;
  QTimer* Timer1 = nullptr;
  QTimer* Timer2 = nullptr;
  QTimer* Timer3 = nullptr;

 public slots:
  void Button1Click();
  void Button2Click();
  void Button3Click();
  void Timer1Timer();
  void Timer2Timer();
  void Timer3Timer();
  void SetupBoxChange();
  void Label15DblClick();
  void Image1Click();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // Whatever the options leave unset is the utility's own: the desktop's feedback, KVR.ini
  // beside the executable, the system's ports, the real serial link and a step timer on the
  // window's event loop.
  void FillInRealParts();
  void CreateControls();
  void LoadSettings();
  void ListPorts();
  // Gives each entry of SetupBox its device as a tooltip; run whenever the entries change.
  void DescribePorts();
  void FormClose();
  void SetView(bool wide);
  void FillPortList(const QStringList& ports);

 public:
  // The system's ports changed: the list follows, keeping the selected entry, and a vanished
  // open port that came back is reopened. Nothing else is opened or changed.
  void PortsChanged();

 private:
  TForm1Options m_options;
  std::unique_ptr<kvr::IFeedback> m_ownFeedback;
  std::unique_ptr<kvr::ISerialLink> m_ownLink;
  // The steps of the session's exchanges, on the window's event loop.
  std::unique_ptr<kvr::TStepClock> m_stepClock;
  std::unique_ptr<kvr::IStepTimer> m_ownStepTimer;
  std::unique_ptr<kvr::TModuleSession> m_session;
  kvr::TPortWatcher* m_portWatcher = nullptr;
  // The port KVR.ini remembers; used once, while the window is built.
  QString m_rememberedPort;
  std::unique_ptr<kvr::TConfigControl> m_control;
  kvr::TProfileActions* m_profileActions = nullptr;
  std::array<QLabel*, 4> m_panels{};
  bool m_closed = false;
  bool m_startFinished = false;
};
