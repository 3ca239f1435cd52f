#include "window/ConfigControl.h"

#include "control/ExchangeReasons.h"
#include "protocol/ParamCheck.h"
#include "protocol/Reasons.h"
#include "protocol/Timing.h"
#include "serial/OpenDiagnosis.h"
#include "window/Texts.h"
#include "window/Timers.h"

#include <utility>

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
      m_monitor(session, *this, *this, TPresenceMonitor::TAwayRule::CountDown) {
  m_portRetry.setInterval(PortRetryMs);
  QObject::connect(&m_portRetry, &QTimer::timeout, [this] { PortRetryDue(); });
}

void TConfigControl::Start(QTimer& timer) {
  if (!m_shutDown) StartTimer(timer);
}

bool TConfigControl::Box(const char* text, const char* title, bool owned, const QString& detail) {
  if (m_shutDown) return false;
  m_feedback.MessageBox(QString::fromLatin1(text), QString::fromLatin1(title), owned, detail);
  return !m_shutDown;
}

void TConfigControl::SetStatus(const char* text) {
  m_view.SetPanelText(1, QString::fromLatin1(text));
}

bool TConfigControl::TakeLine() {
  // What the user asks for meets what is under way here, and only here. A poll gives way at
  // once and without effect: its answer could no longer be told from the new exchange's. An
  // opening port, its settle, or a Read or Write keeps the line, and the new request is
  // dropped: the buttons are disabled meanwhile, and an auto-write comes due again with the
  // next answered poll.
  switch (m_session.Running()) {
    case TModuleSession::TExchange::None:
      return true;
    case TModuleSession::TExchange::Poll:
      m_session.Abandon();
      return true;
    case TModuleSession::TExchange::Open:
    case TModuleSession::TExchange::Pause:
    case TModuleSession::TExchange::Read:
    case TModuleSession::TExchange::Write:
      break;
  }
  return false;
}

void TConfigControl::OpenConfiguredPort(const QString& name,
                                        std::function<void(TOpenResult::Outcome)> then,
                                        bool retry) {
  if (!retry) {
    m_view.SetPanelText(2, QString());
    m_view.SetPanelText(3, QString());
  }
  m_monitor.PortClosed();
  m_session.Open(name, [this, name, then = std::move(then), retry](const TOpenResult& opened) {
    if (opened.outcome != TOpenResult::Outcome::Superseded) {
      m_portRetry.stop();
      m_portFailure = opened.outcome == TOpenResult::Outcome::Opened
                          ? QString()
                          : OpenFailureDetail(opened.error, name);
      m_view.SetPanelToolTip(0, m_portFailure);
    }
    switch (opened.outcome) {
      case TOpenResult::Outcome::Superseded:
        return;  // a port chosen meanwhile is opened instead
      case TOpenResult::Outcome::OpenFailed:
        // Held by another program: tried again until it lets go, as a replugged adapter is
        // opened again.
        if (opened.error.kind == TSerialError::Kind::Busy) m_portRetry.start();
        if (retry && opened.error.kind == TSerialError::Kind::Busy) return;
        // The designed text, and below it why: missing, held by whom, or not permitted.
        ErrorBeep();
        if (!Box(texts::NoPort, texts::TitleErr, true, m_portFailure)) return;
        break;
      case TOpenResult::Outcome::LineFailed:
        // The port stays open with the line settings it had; after the line's settle the poll
        // runs on it regardless.
        ErrorBeep();
        if (!Box(texts::NoPort, texts::TitleErr, true, m_portFailure)) return;
        m_session.Pause(timing::AfterLineSetMs, [this, then] {
          m_monitor.PortOpened();
          if (then) then(TOpenResult::Outcome::LineFailed);
        });
        return;
      case TOpenResult::Outcome::Opened:
        m_monitor.PortOpened();
        break;
    }
    if (then) then(opened.outcome);
  });
}

void TConfigControl::PortRetryDue() {
  const int index = m_view.SelectedPortIndex();
  if (m_session.IsOpen() || index < 0) return m_portRetry.stop();
  if (m_session.Busy()) return;  // the next try comes with the next interval
  const QString name = m_view.PortAt(index);
  OpenConfiguredPort(
      name,
      [this, name](TOpenResult::Outcome) {
        if (m_session.IsOpen())
          m_view.SetPanelText(0, name + QLatin1String(texts::PortOpenedSuffix));
      },
      true);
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
  OpenConfiguredPort(name, [this, name](TOpenResult::Outcome) {
    if (m_session.IsOpen()) m_view.SetPanelText(0, name + QLatin1String(texts::PortOpenedSuffix));
  });
}

void TConfigControl::PortChosen() {
  const int index = m_view.SelectedPortIndex();
  const QString name = index >= 0 ? m_view.PortAt(index) : QString();
  // An exchange under way ends here as a closed port ends it: a Read or Write fails without
  // anything from the new port, a poll goes unanswered, an opening gives way.
  m_session.Close();
  m_portRetry.stop();
  m_view.SetPanelText(0, QString::fromLatin1(texts::PortClosed));
  OpenConfiguredPort(name, [this, name](TOpenResult::Outcome) {
    if (!m_session.IsOpen()) {
      m_monitor.PortClosed();
      return;
    }
    m_view.SetPanelText(0, name + QLatin1String(texts::PortOpenedSuffix));
    m_session.StartAbsent();
  });
}

void TConfigControl::ReconnectIfBack() { m_monitor.ReconnectIfBack(); }

void TConfigControl::PortBack(bool wasPresent) {
  // A replugged adapter carries whatever module is on it now: it is detected afresh.
  if (wasPresent) {
    m_view.SetPanelText(2, QString());
    m_view.SetPanelText(3, QString());
  }
  m_view.SetPanelText(0, m_session.PortName() + QLatin1String(texts::PortOpenedSuffix));
}

void TConfigControl::StatusExpired() {
  m_timer1.stop();
  m_view.SetPanelText(1, QString());
}

void TConfigControl::PollDue() { m_monitor.PollDue(); }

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
  if (wasPresent && m_writeObserver) m_writeObserver->ModuleGone();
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

void TConfigControl::AutoWriteDue() { m_monitor.WriteDelayOver(); }

void TConfigControl::WriteAsked() {
  m_monitor.CancelPendingWrite();
  Write();
}

void TConfigControl::ReadAsked() {
  m_monitor.CancelPendingWrite();
  Read();
}

std::optional<TModuleParams> TConfigControl::ControlParams(TFrequencyInput& typed) const {
  typed = ParseFrequencyText(m_view.FrequencyText(), m_locale);
  if (!typed.valid()) return std::nullopt;
  TModuleParams params;
  params.kHz = typed.kHz;
  for (TParamList list : AllParamLists)
    params[list] = m_view.ListIndex(list);
  return params;
}

bool TConfigControl::FrequencyBox(const TFrequencyInput& typed) {
  ErrorBeep();
  // Under either box: the text as typed and the range a Write takes.
  const QString why = FrequencyInputTextWithRange(m_view.FrequencyText(), typed.status, m_locale);
  if (typed.status == TFrequencyInput::Status::NotANumber)
    // Without an owner: the parameters stay editable while the box is open, so the user can
    // correct the text right away. The buttons stay disabled until it is closed.
    return Box(texts::FreqNotANumber, texts::TitleErr, false, why);
  return Box(texts::FreqOutOfRange, texts::TitleError, true, why);
}

void TConfigControl::ShowRxTranscript() {
  m_view.SetRxTranscript(FormatHexTranscript(m_session.State().rxBuffer.data()));
}

void TConfigControl::NoPortBox() {
  ErrorBeep();
  Box(texts::NoPort, texts::TitleErr, true, m_portFailure);
}

QString TConfigControl::WithOtherReaders(const QString& why, const TExchangeResult& result) const {
  if (!result.stored() || result.count > 0) return why;
  const QString others = OtherReadersNote(m_session.PortName());
  return others.isEmpty() ? why : why + QStringLiteral("; ") + others;
}

void TConfigControl::Write() {
  const bool automatic = std::exchange(m_autoWriteDue, false);
  const bool wide = m_view.IsWideView();
  if (!wide && !m_session.IsOpen()) return NoPortBox();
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
  if (!TakeLine()) return;

  SetBusy(true);
  m_writeAutomatic = automatic;
  m_writeClock.start();
  m_writePort = m_session.PortName();
  m_writeParams.reset();
  TWriteHooks hooks;
  // Read from the controls after the settle, as the design reads them; a text a Write does not
  // take gives the Write up, and its box follows once the Write has ended.
  hooks.params = [this] { return m_writeParams = ControlParams(m_writeFrequency); };
  // The first preamble byte is left out of the transcript.
  hooks.frameSent = [this](const TTxBuffer& tx) {
    m_view.SetTxTranscript(FormatHexTranscript(tx.data() + 1));
  };
  m_session.Write(std::move(hooks), [this](const TWriteResult& write) { WriteEnded(write); });
}

void TConfigControl::WriteEnded(const TWriteResult& write) {
  // Only a Write that built its frame wrote anything to keep a record of.
  if (m_writeObserver && m_writeParams)
    m_writeObserver->WriteEnded({m_writePort, m_session.State().module, *m_writeParams, write,
                                 m_writeClock.elapsed(), m_writeAutomatic});

  // Whichever way the Write ends once it has begun, it ends with three more polls for the
  // module and the window no longer busy; only a Write given up for its frequency text ends
  // without the first.
  const auto finished = [this] {
    m_monitor.ExchangeFinished();
    SetBusy(false);
  };
  bool confirmed = false;
  switch (write.outcome) {
    case TExchangeResult::Outcome::Abandoned:
      if (FrequencyBox(m_writeFrequency)) SetBusy(false);
      return;
    case TExchangeResult::Outcome::PortChanged:
      // Whatever the newly chosen port holds is no answer to this Write: it failed, and the
      // user who changed the port needs no box to learn it.
      SetStatus(texts::WriteFailed);
      ErrorBeep();
      Start(m_timer1);
      return finished();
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
    else if (!Box(texts::WriteErrorBox, texts::TitleError, true,
                  WithOtherReaders(WhyWriteFailed(write, m_locale), write)))
      return;
  }
  finished();
}

bool TConfigControl::ModuleToRead() {
  if (!m_session.IsOpen()) {
    NoPortBox();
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
  if (!ModuleToRead() || !TakeLine()) return;
  SetBusy(true);
  m_session.Read([this](const TReadResult& read) { ReadEnded(read); });
}

void TConfigControl::ReadFinished() {
  m_view.SetButtonsEnabled(true);
  m_monitor.ExchangeFinished();
}

void TConfigControl::ReadEnded(const TReadResult& read) {
  if (read.outcome == TExchangeResult::Outcome::PortChanged) {
    // Nothing from the newly chosen port is shown as this Read's answer.
    m_monitor.ResumePolls();
    SetStatus(texts::ReadFailed);
    ErrorBeep();
    Start(m_timer1);
    return ReadFinished();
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
    if (!Box(texts::ReadErrorBox, texts::TitleError, true,
             WithOtherReaders(WhyReadFailed(read, m_session.State().rxBuffer.data(), m_locale),
                              read)))
      return;
  }
  ReadFinished();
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

void TConfigControl::VerifyAsked() {
  if (!ModuleToRead()) return;
  SetBusy(true);
  TFrequencyInput typed;
  const std::optional<TModuleParams> expected = ControlParams(typed);
  if (!expected) {
    if (FrequencyBox(typed)) SetBusy(false);
    return;
  }
  if (!TakeLine()) {
    SetBusy(false);
    return;
  }
  m_monitor.CancelPendingWrite();
  m_session.Read(
      [this, expected = *expected](const TReadResult& read) { VerifyEnded(read, expected); });
}

void TConfigControl::VerifyEnded(const TReadResult& read, const TModuleParams& expected) {
  if (read.outcome == TExchangeResult::Outcome::Stored ||
      read.outcome == TExchangeResult::Outcome::SendFailed)
    ShowRxTranscript();
  // The poll resumes before the outcome is shown, so it runs on while a box is open.
  m_monitor.ResumePolls();
  Start(m_timer1);
  if (read.outcome == TExchangeResult::Outcome::PortChanged) {
    // As for a Read: nothing from the newly chosen port is compared.
    SetStatus(texts::ReadFailed);
    ErrorBeep();
  } else if (!read.accepted()) {
    SetStatus(texts::ReadFailed);
    ErrorBeep();
    if (!Box(texts::ReadErrorBox, texts::TitleError, true,
             WithOtherReaders(WhyReadFailed(read, m_session.State().rxBuffer.data(), m_locale),
                              read)))
      return;
  } else if (const auto differing = Differences(CompareFields(expected, read.decoded.params));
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
    if (!Box(texts::VerifyBoxHeading, texts::VerifyBoxTitle, true, lines.join(QLatin1Char('\n'))))
      return;
  }
  ReadFinished();
}

void TConfigControl::Shutdown() {
  m_shutDown = true;
  m_portRetry.stop();
  m_timer1.stop();
  m_timer2.stop();
  m_timer3.stop();
  m_feedback.DismissBoxes();
  m_session.Abandon();
  m_session.Close();
}

}  // namespace kvr
