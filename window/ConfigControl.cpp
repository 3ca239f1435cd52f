#include "window/ConfigControl.h"

#include "control/ExchangeReasons.h"
#include "protocol/Frequency.h"
#include "protocol/ParamCheck.h"
#include "protocol/Reasons.h"
#include "protocol/Timing.h"
#include "serial/OpenDiagnosis.h"
#include "window/Texts.h"
#include "window/Timers.h"

#include <QElapsedTimer>
#include <QScopeGuard>

namespace kvr {

TConfigControl::TConfigControl(TModuleSession& session, IConfigView& view, IFeedback& feedback,
                               QTimer& timer1, QTimer& timer2, QTimer& timer3,
                               const QLocale& locale)
    : m_session(session),
      m_view(view),
      m_feedback(feedback),
      m_timer1(timer1),
      m_timer2(timer2),
      m_timer3(timer3),
      m_locale(locale),
      // The window keeps showing a module whose adapter was pulled out until its polls have
      // gone unanswered, as it shows one that fell silent.
      m_monitor(session, *this, *this, TPresenceMonitor::TAwayRule::CountDown) {}

void TConfigControl::Start(QTimer& timer) {
  if (!m_shutDown) StartTimer(timer);
}

void TConfigControl::ErrorBeep() {
  if (!m_shutDown) m_feedback.ErrorBeep();
}

void TConfigControl::SuccessBeep() {
  if (!m_shutDown) m_feedback.SuccessBeep();
}

void TConfigControl::Box(const char* text, const char* title, bool owned, const QString& detail) {
  if (!m_shutDown)
    m_feedback.MessageBox(QString::fromLatin1(text), QString::fromLatin1(title), owned, detail);
}

void TConfigControl::SetStatus(const char* text) {
  m_view.SetPanelText(1, QString::fromLatin1(text));
}

TOpenResult::Outcome TConfigControl::OpenConfiguredPort(const QString& name) {
  m_view.SetPanelText(2, QString());
  m_view.SetPanelText(3, QString());
  m_monitor.PortClosed();
  const TOpenResult opened = m_session.Open(name);
  if (m_shutDown) return TOpenResult::Outcome::Superseded;
  switch (opened.outcome) {
    case TOpenResult::Outcome::Superseded:
      break;  // a port chosen meanwhile has been opened instead
    case TOpenResult::Outcome::OpenFailed:
      // The designed text, and below it why: missing, held by whom, or not permitted.
      ErrorBeep();
      Box(texts::NoPort, texts::TitleErr, true, OpenFailureDetail(opened.error, name));
      break;
    case TOpenResult::Outcome::LineFailed:
      // The port stays open with the line settings it had; the poll runs on it regardless.
      ErrorBeep();
      Box(texts::NoPort, texts::TitleErr, true, OpenFailureDetail(opened.error, name));
      m_session.Wait(timing::AfterLineSetMs);
      m_monitor.PortOpened();
      break;
    case TOpenResult::Outcome::Opened:
      m_monitor.PortOpened();
      break;
  }
  return opened.outcome;
}

void TConfigControl::ConnectAtStart(const QString& rememberedPort) {
  m_view.SelectPort(0);
  if (m_view.PortCount() == 0) {
    m_view.SelectPort(-1);
    ErrorBeep();
    Box(texts::NoPort, texts::TitleErr);
    return;
  }
  int chosen = 0;
  for (int i = 0; i < m_view.PortCount(); ++i) {
    if (m_view.PortAt(i) == rememberedPort) {
      chosen = i;
      break;
    }
  }
  m_view.SelectPort(chosen);
  const QString name = m_view.PortAt(chosen);
  if (OpenConfiguredPort(name) == TOpenResult::Outcome::Superseded) return;
  if (m_session.IsOpen()) m_view.SetPanelText(0, name + QLatin1String(texts::PortOpenedSuffix));
}

void TConfigControl::SetupBoxChange() {
  const int index = m_view.SelectedPortIndex();
  const QString name = index >= 0 ? m_view.PortAt(index) : QString();
  // A Read or Write waiting on the old port ends as failed when it wakes.
  if (m_session.IsOpen()) m_session.Close();
  m_view.SetPanelText(0, QString::fromLatin1(texts::PortClosed));
  if (OpenConfiguredPort(name) == TOpenResult::Outcome::Superseded) return;
  if (!m_session.IsOpen()) {
    m_monitor.PortClosed();
    return;
  }
  m_view.SetPanelText(0, name + QLatin1String(texts::PortOpenedSuffix));
  m_session.StartAbsent();
}

void TConfigControl::ReconnectIfBack() {
  if (!m_shutDown) m_monitor.ReconnectIfBack();
}

void TConfigControl::PortBack(bool wasPresent) {
  if (m_shutDown) return;
  // A replugged adapter carries whatever module is on it now: it is detected afresh.
  if (wasPresent) {
    m_view.SetPanelText(2, QString());
    m_view.SetPanelText(3, QString());
  }
  m_view.SetPanelText(0, m_session.PortName() + QLatin1String(texts::PortOpenedSuffix));
}

void TConfigControl::Timer1Timer() {
  m_timer1.stop();
  m_view.SetPanelText(1, QString());
}

void TConfigControl::Timer2Timer() { m_monitor.PollDue(); }

void TConfigControl::Answered(const TPollReply& reply, bool detected) {
  if (reply.kind == TPollReply::Kind::HB71xx) {
    // The family and version are shown once per detection; a module swapped in before the old
    // one was declared gone keeps the old texts.
    if (detected) {
      m_view.SetPanelText(2, reply.familyText());
      m_view.SetPanelText(3, reply.versionText());
    }
  } else {
    m_view.SetPanelText(2, reply.familyText());
  }
}

void TConfigControl::Gone(bool wasPresent) {
  if (wasPresent) {
    m_view.SetPanelText(2, QString());
    m_view.SetPanelText(3, QString());
  }
}

void TConfigControl::SetBusy(bool busy) {
  m_view.SetButtonsEnabled(!busy);
  if (busy)
    m_monitor.HoldPolls();
  else
    m_monitor.ResumePolls();
}

void TConfigControl::Timer3Timer() { m_monitor.WriteDelayOver(); }

void TConfigControl::Button1Click() {
  m_monitor.CancelPendingWrite();
  Write();
}

void TConfigControl::Button2Click() {
  m_monitor.CancelPendingWrite();
  Read();
}

std::optional<TModuleParams> TConfigControl::ParamsToWrite() {
  const QString typed = m_view.FrequencyText();
  const TFrequencyInput frequency = ParseFrequencyText(typed, m_locale);
  // Under either box: the text as typed and the range a Write takes.
  const auto why = [&] { return FrequencyInputTextWithRange(typed, frequency.status, m_locale); };
  if (frequency.status == TFrequencyInput::Status::NotANumber) {
    ErrorBeep();
    // Without an owner: the parameters stay editable while the box is open, so the user can
    // correct the text right away. The buttons stay disabled until it is closed.
    Box(texts::FreqNotANumber, texts::TitleErr, false, why());
    return std::nullopt;
  }
  if (frequency.status == TFrequencyInput::Status::OutOfRange) {
    ErrorBeep();
    Box(texts::FreqOutOfRange, texts::TitleError, true, why());
    return std::nullopt;
  }
  TModuleParams params;
  params.kHz = frequency.kHz;
  for (TParamList list : AllParamLists)
    params[list] = m_view.ListIndex(list);
  return params;
}

void TConfigControl::ShowRxTranscript() {
  m_view.SetRxTranscript(FormatHexTranscript(m_session.State().rxBuffer.data()));
}

void TConfigControl::Write() {
  const bool wide = m_view.IsWideView();
  if (!wide && !m_session.IsOpen()) {
    ErrorBeep();
    Box(texts::NoPort, texts::TitleErr);
    return;
  }
  if (!wide && m_session.State().deviceState == DeviceAbsent) {
    ErrorBeep();
    if (m_view.AutoWriteTicked()) {
      SetStatus(texts::WriteNoDevice);
      Start(m_timer1);
    } else {
      Box(texts::NoDevice, texts::TitleError);
    }
    return;
  }

  SetBusy(true);
  QElapsedTimer clock;
  clock.start();
  const QString port = m_session.PortName();
  std::optional<TModuleParams> sent;
  TWriteHooks hooks;
  hooks.params = [this, &sent] { return sent = ParamsToWrite(); };
  // The first preamble byte is left out of the transcript.
  hooks.frameSent = [this](const TTxBuffer& tx) {
    m_view.SetTxTranscript(FormatHexTranscript(tx.data() + 1));
  };
  // Whichever way the Write ends once it has begun, it ends with three more polls for the
  // module and the window no longer busy; only a Write given up for its frequency text ends
  // without the first.
  auto finished = qScopeGuard([this] {
    m_monitor.ExchangeFinished();
    SetBusy(false);
  });
  const TWriteResult write = m_session.Write(hooks);
  // Only a Write that built its frame wrote anything to keep a record of.
  if (m_writeObserver && sent && !m_shutDown)
    m_writeObserver->WriteEnded({port, m_session.State().module, *sent, write, clock.elapsed()});

  bool confirmed = false;
  switch (write.outcome) {
    case TExchangeResult::Outcome::Abandoned:
      finished.dismiss();
      SetBusy(false);
      return;
    case TExchangeResult::Outcome::PortChanged:
    case TExchangeResult::Outcome::Busy:
      // Whatever the newly chosen port holds is no answer to this Write: it failed, and the
      // user who changed the port needs no box to learn it.
      SetStatus(texts::WriteFailed);
      ErrorBeep();
      Start(m_timer1);
      return;
    case TExchangeResult::Outcome::SendFailed:
      // A device gone under the port: the frame went nowhere and nothing came back.
      m_view.SetTxTranscript(FormatHexTranscript(m_session.State().txBuffer.data() + 1));
      [[fallthrough]];
    case TExchangeResult::Outcome::Stored:
    case TExchangeResult::Outcome::Flooded:
      Start(m_timer1);
      ShowRxTranscript();
      confirmed = write.confirmed;
      if (confirmed) SetStatus(texts::WriteSucceeded);
      break;
    case TExchangeResult::Outcome::NoPort:
      break;
  }

  // A module written above what a Read takes confirms the Write all the same; the result's
  // panel says on hover, until the next Write or Read, that a Read will now refuse it.
  const std::uint32_t kHz = KiloHertzAt(m_session.State().txBuffer.data() + FrameParamOffset);
  m_view.SetPanelToolTip(
      1, confirmed && kHz > ReadMaxKHz ? AboveReadRangeText(kHz, m_locale) : QString());
  if (confirmed) {
    m_monitor.ResumePolls();
    SuccessBeep();
    Start(m_timer1);
  } else {
    SetStatus(texts::WriteFailed);
    ErrorBeep();
    // With AutoWrite ticked the next answered poll retries; a box would only get in the way.
    if (m_view.AutoWriteTicked())
      Start(m_timer1);
    else
      Box(texts::WriteErrorBox, texts::TitleError, true, WhyWriteFailed(write, m_locale));
  }
}

bool TConfigControl::ModuleToRead() {
  if (!m_session.IsOpen()) {
    ErrorBeep();
    Box(texts::NoPort, texts::TitleErr);
    return false;
  }
  if (m_session.State().deviceState == DeviceAbsent) {
    ErrorBeep();
    Box(texts::NoDevice, texts::TitleErr);
    return false;
  }
  return true;
}

void TConfigControl::Read() {
  if (!ModuleToRead()) return;

  SetBusy(true);
  // The Read's last step, however it ends: the buttons come back (after any box) and the
  // module gets three more polls.
  const auto finished = qScopeGuard([this] {
    m_view.SetButtonsEnabled(true);
    m_monitor.ExchangeFinished();
  });
  const TReadResult read = m_session.Read();
  if (read.outcome == TExchangeResult::Outcome::PortChanged ||
      read.outcome == TExchangeResult::Outcome::Busy) {
    // Nothing from the newly chosen port is shown as this Read's answer.
    m_monitor.ResumePolls();
    SetStatus(texts::ReadFailed);
    ErrorBeep();
    Start(m_timer1);
    return;
  }
  if (read.outcome == TExchangeResult::Outcome::Stored ||
      read.outcome == TExchangeResult::Outcome::SendFailed) {
    Start(m_timer1);
    ShowRxTranscript();
  }

  const TDecodedReply& decoded = read.decoded;
  if (decoded.hasFrequency())
    m_view.SetFrequencyText(FrequencyToText(decoded.params.kHz, m_locale).value_or(QString()));
  for (TParamList list : AllParamLists)
    if (decoded.hasList(list)) m_view.SelectListIndex(list, decoded.params[list]);

  // The poll resumes before the outcome is shown, so it runs on while the box is open.
  m_monitor.ResumePolls();
  m_view.SetPanelToolTip(1, QString());
  if (decoded.ok()) {
    SetStatus(texts::ReadSucceeded);
    SuccessBeep();
  } else {
    SetStatus(texts::ReadFailed);
    ErrorBeep();
    Box(texts::ReadErrorBox, texts::TitleError, true,
        WhyReadFailed(read, m_session.State().rxBuffer.data(), m_locale));
  }
}

namespace {

// A field as the window names it, and its value as the window shows it.
QString FieldName(TParamField field) {
  static const char* const names[] = {"RF frequency", "RF TRx rate",   "RF Power",
                                      "Series rate",  "Series Parity", "Wakeup Time"};
  return QString::fromLatin1(names[static_cast<int>(field)]);
}

QString FieldShown(TParamField field, int value, const QLocale& locale) {
  // A no-break space: the box wraps its lines, and never between a value and its unit.
  if (field == TParamField::Frequency)
    return locale.toString(value * 0.001, 'g', 15) + QChar(0x00A0) + QStringLiteral("MHz");
  const TParamList list = ListOfField(field);
  if (SelectableIndex(list, value) < 0) return QStringLiteral("(index %1)").arg(value);
  return ValueList(list).entries[value].trimmed();
}

}  // namespace

void TConfigControl::VerifyModule() {
  if (!ModuleToRead()) return;
  SetBusy(true);
  const std::optional<TModuleParams> expected = ParamsToWrite();
  if (!expected) {
    SetBusy(false);
    return;
  }
  const TReadResult read = m_session.Read();
  if (read.outcome == TExchangeResult::Outcome::Stored ||
      read.outcome == TExchangeResult::Outcome::SendFailed)
    ShowRxTranscript();
  // The poll resumes before the outcome is shown, so it runs on while a box is open.
  m_monitor.ResumePolls();
  Start(m_timer1);
  if (!read.accepted()) {
    SetStatus(texts::ReadFailed);
    ErrorBeep();
    Box(texts::ReadErrorBox, texts::TitleError, true,
        WhyReadFailed(read, m_session.State().rxBuffer.data(), m_locale));
  } else if (const auto differing = Differences(CompareFields(*expected, read.decoded.params));
             differing.empty()) {
    SetStatus(texts::VerifyMatched);
    SuccessBeep();
  } else {
    QStringList lines;
    for (const TFieldComparison& c : differing)
      lines << QStringLiteral("%1: expected %2, found %3")
                   .arg(FieldName(c.field), FieldShown(c.field, c.expected, m_locale),
                        FieldShown(c.field, c.found, m_locale));
    SetStatus(texts::VerifyMismatched);
    ErrorBeep();
    Box(texts::VerifyBoxHeading, texts::VerifyBoxTitle, true, lines.join(QLatin1Char('\n')));
  }
  m_view.SetButtonsEnabled(true);
  m_monitor.ExchangeFinished();
}

void TConfigControl::Shutdown() {
  m_shutDown = true;
  m_timer1.stop();
  m_timer2.stop();
  m_timer3.stop();
  m_feedback.DismissBoxes();
  m_session.Close();
}

}  // namespace kvr
