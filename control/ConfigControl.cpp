#include "control/ConfigControl.h"

#include "control/Texts.h"
#include "control/Timers.h"
#include "protocol/Frequency.h"
#include "protocol/Timing.h"
#include "serial/PumpDelay.h"
#include "serial/TimedExchange.h"

#include <cstring>

namespace kvr {
namespace {

// Read and Write clear the start of the shared receive buffer before each exchange.
constexpr int RxClearBytes = 72;

}  // namespace

TConfigControl::TConfigControl(TConfigState& state, IConfigView& view, IFeedback& feedback,
                               QTimer& timer1, QTimer& timer2, QTimer& timer3,
                               const QLocale& locale)
    : S(state),
      m_view(view),
      m_feedback(feedback),
      m_timer1(timer1),
      m_timer2(timer2),
      m_timer3(timer3),
      m_locale(locale) {}

void TConfigControl::Start(QTimer& timer) {
  if (!m_shutDown) StartTimer(timer);
}

void TConfigControl::ErrorBeep() {
  if (!m_shutDown) m_feedback.ErrorBeep();
}

void TConfigControl::SuccessBeep() {
  if (!m_shutDown) m_feedback.SuccessBeep();
}

void TConfigControl::Box(const char* text, const char* title, bool owned) {
  if (!m_shutDown)
    m_feedback.MessageBox(QString::fromLatin1(text), QString::fromLatin1(title), owned);
}

void TConfigControl::SetStatus(const char* text) {
  m_view.SetPanelText(1, QString::fromLatin1(text));
}

bool TConfigControl::OpenConfiguredPort(const QString& name) {
  m_view.SetPanelText(2, QString());
  m_view.SetPanelText(3, QString());
  m_timer2.stop();
  PumpDelay(timing::BeforeOpenMs);
  if (m_shutDown) return false;
  ++m_portGeneration;
  if (!S.port.Open(name)) {
    ErrorBeep();
    Box(texts::NoPort, texts::TitleErr);
    return false;
  }
  if (!S.port.SetLine9600_8N1()) {
    // The port stays open with the line settings it had; the poll runs on it regardless.
    ErrorBeep();
    Box(texts::NoPort, texts::TitleErr);
    PumpDelay(timing::AfterLineSetMs);
    Start(m_timer2);
    return false;
  }
  PumpDelay(timing::AfterLineSetMs);
  S.port.DropRtsDtr();
  Start(m_timer2);
  S.deviceState = DeviceAbsent;
  return true;
}

void TConfigControl::ConnectAtStart() {
  m_view.SelectPort(0);
  if (m_view.PortCount() == 0) {
    m_view.SelectPort(-1);
    ErrorBeep();
    Box(texts::NoPort, texts::TitleErr);
    return;
  }
  int chosen = 0;
  for (int i = 0; i < m_view.PortCount(); ++i) {
    if (m_view.PortAt(i) == S.rememberedPort) {
      chosen = i;
      break;
    }
  }
  m_view.SelectPort(chosen);
  const QString name = m_view.PortAt(chosen);
  OpenConfiguredPort(name);
  if (S.port.IsOpen()) m_view.SetPanelText(0, name + QLatin1String(texts::PortOpenedSuffix));
}

void TConfigControl::SetupBoxChange() {
  const int index = m_view.SelectedPortIndex();
  const QString name = index >= 0 ? m_view.PortAt(index) : QString();
  if (S.port.IsOpen()) {
    S.port.Close();
    ++m_portGeneration;
  }
  m_view.SetPanelText(0, QString::fromLatin1(texts::PortClosed));
  OpenConfiguredPort(name);
  if (!S.port.IsOpen()) {
    m_timer2.stop();
    return;
  }
  m_view.SetPanelText(0, name + QLatin1String(texts::PortOpenedSuffix));
  S.port.DropRtsDtr();
  S.deviceState = DeviceAbsent;
}

void TConfigControl::Timer1Timer() {
  m_timer1.stop();
  m_view.SetPanelText(1, QString());
}

void TConfigControl::Timer2Timer() {
  if (!S.port.IsOpen()) return;
  TRxBuffer reply{};
  const unsigned generation = m_portGeneration;
  const TCollected got =
      TimedExchange(S.port, QueryFrame.data(), QueryFrameSize, timing::PollReplyMs, reply.data());
  // A flood is discarded without counting as a miss: something is on the line.
  if (got.outcome == TCollected::Outcome::Flooded) return;
  // A port closed or changed during the wait gave this poll no answer.
  if (got.outcome == TCollected::Outcome::NoPort || generation != m_portGeneration) reply.fill(0);
  ApplyPollReply(ClassifyPollReply(reply.data()));
}

void TConfigControl::ApplyPollReply(const TPollReply& reply) {
  switch (reply.kind) {
    case TPollReply::Kind::HB71xx:
      // The family and version are shown once per detection; a module swapped in before the
      // old one was declared gone keeps the old texts.
      if (S.deviceState != DevicePresent) {
        m_view.SetPanelText(2, reply.familyText());
        m_view.SetPanelText(3, reply.versionText());
      }
      break;
    case TPollReply::Kind::HB35xx:
      m_view.SetPanelText(2, reply.familyText());
      break;
    case TPollReply::Kind::OtherDollar:
      return;  // neither confirms nor loses the module
    case TPollReply::Kind::NoAnswer:
      if (--S.MissCountdown == 0) {
        if (S.deviceState != DeviceAbsent) {
          m_view.SetPanelText(2, QString());
          m_view.SetPanelText(3, QString());
        }
        S.deviceState = DeviceAbsent;
        S.WrittenSinceDetect = false;
      }
      return;
  }
  S.deviceState = DevicePresent;
  S.MissCountdown = timing::MissesBeforeLoss;
  AutoWriteCheck();
}

void TConfigControl::AutoWriteCheck() {
  if (m_view.AutoWriteTicked() && !S.WrittenSinceDetect) Start(m_timer3);
}

void TConfigControl::SetBusy(bool busy) {
  m_view.SetButtonsEnabled(!busy);
  if (busy)
    m_timer2.stop();
  else
    Start(m_timer2);
}

void TConfigControl::Timer3Timer() {
  m_timer3.stop();
  Write();
}

void TConfigControl::Button1Click() {
  // An auto-write due any moment would run inside this Write's waits and overwrite the receive
  // buffer it shares with it.
  m_timer3.stop();
  Write();
}

void TConfigControl::Button2Click() {
  m_timer3.stop();  // the same for Read
  Read();
}

void TConfigControl::Write() {
  const bool wide = m_view.IsWideView();
  if (!wide && !S.port.IsOpen()) {
    ErrorBeep();
    Box(texts::NoPort, texts::TitleErr);
    return;
  }
  if (!wide && S.deviceState == DeviceAbsent) {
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
  PumpDelay(timing::WriteSettleMs);
  if (S.port.IsOpen()) S.port.PurgeAll();

  const TFrequencyInput frequency = ParseFrequencyText(m_view.FrequencyText(), m_locale);
  if (frequency.status == TFrequencyInput::Status::NotANumber) {
    ErrorBeep();
    // Without an owner: the parameters stay editable while the box is open, so the user can
    // correct the text right away. The buttons stay disabled until it is closed.
    Box(texts::FreqNotANumber, texts::TitleErr, false);
    SetBusy(false);
    return;
  }
  if (frequency.status == TFrequencyInput::Status::OutOfRange) {
    ErrorBeep();
    Box(texts::FreqOutOfRange, texts::TitleError);
    SetBusy(false);
    return;
  }

  TModuleParams params;
  params.kHz = frequency.kHz;
  for (TParamList list : AllParamLists)
    params[list] = m_view.ListIndex(list);
  BuildWriteFrame(params, S.txBuffer.data());

  bool confirmed = false;
  if (S.port.IsOpen()) {
    std::memset(S.rxBuffer.data(), 0, RxClearBytes);
    // The first preamble byte is left out of the transcript.
    m_view.SetTxTranscript(FormatHexTranscript(S.txBuffer.data() + 1));
    TimedExchange(S.port, S.txBuffer.data(), WriteFrameSize, timing::WriteReplyMs,
                  S.rxBuffer.data());
    Start(m_timer1);
    m_view.SetRxTranscript(FormatHexTranscript(S.rxBuffer.data()));
    confirmed = WriteEchoMatches(S.txBuffer.data(), S.rxBuffer.data());
    if (confirmed) SetStatus(texts::WriteSucceeded);
  }

  if (confirmed) {
    Start(m_timer2);
    SuccessBeep();
    Start(m_timer1);
    S.WrittenSinceDetect = true;
  } else {
    SetStatus(texts::WriteFailed);
    ErrorBeep();
    // With AutoWrite ticked the next answered poll retries; a box would only get in the way.
    if (m_view.AutoWriteTicked())
      Start(m_timer1);
    else
      Box(texts::WriteErrorBox, texts::TitleError);
  }
  S.MissCountdown = timing::MissesBeforeLoss;
  SetBusy(false);
}

void TConfigControl::Read() {
  if (!S.port.IsOpen()) {
    ErrorBeep();
    Box(texts::NoPort, texts::TitleErr);
    return;
  }
  if (S.deviceState == DeviceAbsent) {
    ErrorBeep();
    Box(texts::NoDevice, texts::TitleErr);
    return;
  }

  SetBusy(true);
  PumpDelay(timing::ReadSettleMs);
  S.port.PurgeAll();
  std::memset(S.rxBuffer.data(), 0, RxClearBytes);
  PumpDelay(timing::ReadSettleMs);
  const TCollected got = TimedExchange(S.port, QueryFrame.data(), QueryFrameSize,
                                       timing::ReadReplyMs, S.rxBuffer.data());
  if (got.outcome == TCollected::Outcome::Stored) {
    Start(m_timer1);
    m_view.SetRxTranscript(FormatHexTranscript(S.rxBuffer.data()));
  }

  const TDecodedReply decoded = DecodeReply(S.rxBuffer.data());
  if (decoded.hasFrequency())
    m_view.SetFrequencyText(FrequencyToText(decoded.params.kHz, m_locale).value_or(QString()));
  for (TParamList list : AllParamLists)
    if (decoded.hasList(list)) m_view.SelectListIndex(list, decoded.params[list]);

  // The poll resumes before the outcome is shown, so it runs on while the box is open.
  Start(m_timer2);
  if (decoded.ok()) {
    SetStatus(texts::ReadSucceeded);
    SuccessBeep();
  } else {
    SetStatus(texts::ReadFailed);
    ErrorBeep();
    Box(texts::ReadErrorBox, texts::TitleError);
  }
  m_view.SetButtonsEnabled(true);
  S.MissCountdown = timing::MissesBeforeLoss;
}

void TConfigControl::Shutdown() {
  m_shutDown = true;
  m_timer1.stop();
  m_timer2.stop();
  m_timer3.stop();
  m_feedback.DismissBoxes();
  S.port.Close();
  ++m_portGeneration;
}

}  // namespace kvr
