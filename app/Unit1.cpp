/*
 * Builds the main window, starts it in two stages and passes its buttons, timers and port list on
 * to m_control, which does the work. The constructor makes the controls, session and control in
 * that order, each needing the one before; FinishStart then connects the port, at once or when
 * called later. m_closed keeps closing, the late start and destruction from undoing each other.
 */
#include "app/Unit1.h"

#include "app/AppShell.h"
#include "app/BorderOnlyPaint.h"
#include "app/DesktopFeedback.h"
#include "app/ProfileActions.h"
#include "app/Unit2.h"
#include "serial/PortWatcher.h"
#include "window/Timers.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFrame>
#include <QGroupBox>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>

#include <utility>

using namespace kvr;

TForm1::TForm1(TForm1Options options) : m_options(std::move(options)) {
  FillInRealParts();
  CreateControls();
  auto* borderOnly = new TBorderOnlyPaint(this);
  for (QWidget* frame : {static_cast<QWidget*>(Panel1), static_cast<QWidget*>(GroupBox1),
                         static_cast<QWidget*>(GroupBox2), static_cast<QWidget*>(Panel3),
                         static_cast<QWidget*>(GroupBox3)})
    frame->installEventFilter(borderOnly);
  m_session = std::make_unique<TModuleSession>(*m_options.link, *m_options.stepTimer);
  m_control = std::make_unique<TConfigControl>(*m_session, *this, *m_options.feedback, *Timer1,
                                               *Timer2, *Timer3, m_options.locale);
  // Comes after m_control and the widgets: its constructor registers a write observer with the
  // control and puts event filters on the child widgets that exist by then.
  m_profileActions = new TProfileActions(*this, m_options.chooseProfileFile);
  StartTimer(*Timer2);
  LoadSettings();
  ListPorts();
  if (!m_options.finishStartWhenShown) FinishStart();
}

void TForm1::FinishStart() {
  // A deferred call can come after the window was closed, when no port may be opened any more; a
  // repeated call does nothing.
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
  // Child widgets are destroyed after the form's own members, so a late signal from this box would
  // reach a control that is gone.
  SetupBox->disconnect(this);
}

int TForm1::OuterWidth() const { return width() + FrameWidth; }

void TForm1::SetView(bool wide) {
  const int clientWidth = (wide ? WideOuterWidth : NarrowOuterWidth) - FrameWidth;
  setFixedSize(clientWidth, ClientHeight);
  StatusBar1->setGeometry(0, ClientHeight - StatusBarHeight, clientWidth, StatusBarHeight);
  Panel3->setVisible(wide);
  Image1->setVisible(wide);
}

// Toggles: a width below the threshold becomes wide, any other narrow.
void TForm1::Label15DblClick() { SetView(OuterWidth() < WideThreshold); }

void TForm1::Image1Click() { QDesktopServices::openUrl(QUrl(Label11->text())); }

void TForm1::Button3Click() {
  TForm2 about;
  about.setWindowModality(Qt::ApplicationModal);
  about.exec();
}

void TForm1::Button1Click() { m_control->WriteAsked(); }
void TForm1::Button2Click() { m_control->ReadAsked(); }
void TForm1::Timer1Timer() { m_control->StatusExpired(); }
void TForm1::Timer2Timer() { m_control->PollDue(); }
void TForm1::Timer3Timer() { m_control->AutoWriteDue(); }
void TForm1::SetupBoxChange() { m_control->PortChosen(); }

void TForm1::closeEvent(QCloseEvent* event) {
  if (!m_closed) {
    // Set before FormClose, so a second close event arriving meanwhile does not run it again.
    m_closed = true;
    FormClose();
  }
  event->accept();
}
