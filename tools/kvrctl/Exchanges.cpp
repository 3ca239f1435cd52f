#include "Exchanges.h"

#include "Fields.h"
#include "Report.h"
#include "protocol/Timing.h"
#include "serial/OpenDiagnosis.h"
#include "serial/PumpDelay.h"

#include <QFile>

#include <grp.h>
#include <sys/stat.h>

namespace kvr::cli {
namespace {

std::uint32_t FrequencyAt(const std::uint8_t* bytes) {
  return (std::uint32_t(bytes[0]) << 16) | (std::uint32_t(bytes[1]) << 8) | bytes[2];
}

}  // namespace

QString DescribeOpenFailure(const TSerialError& error, const QString& port) {
  QString text = OpenFailureDetail(error, port);
  if (error.kind == TSerialError::Kind::NoSuchDevice)
    text += QStringLiteral("; 'kvrctl ports' lists the ports there are");
  return text;
}

bool OpenModulePort(TSerialLink& link, const QString& port, QString& why) {
  if (!link.Open(port)) {
    why = DescribeOpenFailure(link.LastError(), port);
    return false;
  }
  if (!link.SetLine9600_8N1()) {
    // The window polls on regardless with the line as it was; a script is better told.
    why = QStringLiteral("%1: cannot set the line to 9600 baud 8N1: %2")
              .arg(link.LastError().device, link.LastError().detail);
    link.Close();
    return false;
  }
  PumpDelay(timing::AfterLineSetMs);
  link.DropRtsDtr();
  return true;
}

TPollResult Poll(TSerialLink& link) {
  TPollResult result;
  result.collected =
      TimedExchange(link, QueryFrame.data(), QueryFrameSize, timing::PollReplyMs, result.rx.data());
  // A flood left the buffer as it was cleared to, so it classifies as no answer; callers look at
  // the outcome first.
  result.reply = ClassifyPollReply(result.rx.data());
  return result;
}

TReadResult ReadParams(TSerialLink& link) {
  TReadResult result;
  PumpDelay(timing::ReadSettleMs);
  link.PurgeAll();
  PumpDelay(timing::ReadSettleMs);
  result.collected =
      TimedExchange(link, QueryFrame.data(), QueryFrameSize, timing::ReadReplyMs, result.rx.data());
  result.reply = ClassifyPollReply(result.rx.data());
  result.decoded = DecodeReply(result.rx.data());
  return result;
}

TWriteResult WriteParams(TSerialLink& link, const TModuleParams& params) {
  TWriteResult result;
  PumpDelay(timing::WriteSettleMs);
  link.PurgeAll();
  BuildWriteFrame(params, result.tx.data());
  result.collected =
      TimedExchange(link, result.tx.data(), WriteFrameSize, timing::WriteReplyMs, result.rx.data());
  result.reply = ClassifyPollReply(result.rx.data());
  result.confirmed = WriteEchoMatches(result.tx.data(), result.rx.data());
  return result;
}

QString TMismatch::text() const {
  if (jsonKey == QLatin1String("frequencyKHz"))
    return QStringLiteral("%1: wrote %2 MHz, module has %3 MHz")
        .arg(field, MegahertzText(std::uint32_t(wrote)), MegahertzText(std::uint32_t(moduleHas)));
  return QStringLiteral("%1: wrote %2, module has %3").arg(field).arg(wrote).arg(moduleHas);
}

std::vector<TMismatch> EchoMismatches(const std::uint8_t* tx, const std::uint8_t* reply) {
  std::vector<TMismatch> mismatches;
  const std::uint32_t wroteKHz = FrequencyAt(tx + FrameParamOffset);
  const std::uint32_t hasKHz = FrequencyAt(reply + ReplyParamOffset);
  if (wroteKHz != hasKHz)
    mismatches.push_back(
        {QStringLiteral("frequency"), QStringLiteral("frequencyKHz"), int(wroteKHz), int(hasKHz)});
  for (const TListField& field : ListFields) {
    if (field.list == TParamList::Wake) continue;
    const int offset = 3 + static_cast<int>(field.list);
    const int wrote = tx[FrameParamOffset + offset];
    const int has = reply[ReplyParamOffset + offset];
    if (wrote != has)
      mismatches.push_back({QLatin1String(field.label), QLatin1String(field.jsonKey), wrote, has});
  }
  return mismatches;
}

}  // namespace kvr::cli
