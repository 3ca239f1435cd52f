#include "Exchanges.h"

#include "Fields.h"
#include "Report.h"
#include "protocol/Timing.h"
#include "serial/PumpDelay.h"

#include <QFile>

#include <grp.h>
#include <sys/stat.h>

namespace kvr::cli {
namespace {

// The group owning the device, which is the one a user must join to use it.
QString DeviceGroup(const QString& device) {
  struct stat st {};
  if (::stat(QFile::encodeName(device).constData(), &st) != 0) return {};
  const group* g = ::getgrgid(st.st_gid);
  return g ? QString::fromLocal8Bit(g->gr_name) : QString::number(st.st_gid);
}

std::uint32_t FrequencyAt(const std::uint8_t* bytes) {
  return (std::uint32_t(bytes[0]) << 16) | (std::uint32_t(bytes[1]) << 8) | bytes[2];
}

}  // namespace

QString DescribeOpenFailure(const TSerialError& error, const QString& port) {
  // The port as typed, and the device behind it when that is another name.
  const QString shown = error.device.isEmpty() || error.device == port
                            ? port
                            : QStringLiteral("%1 (%2)").arg(port, error.device);
  switch (error.kind) {
    case TSerialError::Kind::NoSuchDevice:
      if (error.device.isEmpty())
        return QStringLiteral("%1: no such port; 'kvrctl ports' lists the ports there are")
            .arg(port);
      return QStringLiteral(
                 "%1: no such device; is the adapter plugged in? 'kvrctl ports' lists the ports "
                 "there are")
          .arg(shown);
    case TSerialError::Kind::PermissionDenied: {
      const QString group = DeviceGroup(error.device);
      if (group.isEmpty()) return QStringLiteral("%1: permission denied").arg(shown);
      // Joining root's group is no advice to give; the device needs a group of its own.
      if (group == QLatin1String("root"))
        return QStringLiteral(
                   "%1: permission denied; only root may use the device, so an administrator must "
                   "give it a group (a udev rule) for you to join")
            .arg(shown);
      return QStringLiteral(
                 "%1: permission denied; the device belongs to group '%2' and you must be in it: "
                 "sudo usermod -aG %2 $USER, then log out and in again")
          .arg(shown, group);
    }
    case TSerialError::Kind::Busy:
      return QStringLiteral(
                 "%1: busy, another program has it open (the KVR Tool window, another kvrctl, a "
                 "terminal program); close it and try again")
          .arg(shown);
    case TSerialError::Kind::None:
    case TSerialError::Kind::Other:
      break;
  }
  return QStringLiteral("%1: cannot open the port: %2").arg(shown, error.detail);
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
