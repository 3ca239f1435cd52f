#include "Exchanges.h"

#include "Fields.h"
#include "Report.h"

#include <QFile>

#include <cmath>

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

bool OpenModulePort(TModuleSession& session, const QString& port, QString& why) {
  const TOpenResult opened = session.Open(port);
  switch (opened.outcome) {
    case TOpenResult::Outcome::Opened:
      return true;
    case TOpenResult::Outcome::LineFailed:
      why = QStringLiteral("%1: cannot set the line to 9600 baud 8N1: %2")
                .arg(opened.error.device, opened.error.detail);
      session.Close();
      return false;
    case TOpenResult::Outcome::OpenFailed:
    case TOpenResult::Outcome::Superseded:
      break;
  }
  why = DescribeOpenFailure(opened.error, port);
  return false;
}

QString TMismatch::text() const {
  if (jsonKey == QLatin1String("frequencyKHz"))
    return QStringLiteral("%1: wrote %2 MHz, module has %3 MHz")
        .arg(field, MegahertzText(std::uint32_t(wrote)), MegahertzText(std::uint32_t(moduleHas)));
  return QStringLiteral("%1: wrote %2, module has %3").arg(field).arg(wrote).arg(moduleHas);
}

std::vector<TMismatch> Mismatches(const std::vector<TEchoDifference>& differences) {
  std::vector<TMismatch> mismatches;
  for (const TEchoDifference& d : differences) {
    if (!d.list) {
      mismatches.push_back({QStringLiteral("frequency"), QStringLiteral("frequencyKHz"),
                            int(d.wrote), int(d.moduleHas)});
    } else {
      const TListField& field = FieldOf(*d.list);
      mismatches.push_back({QLatin1String(field.label), QLatin1String(field.jsonKey), int(d.wrote),
                            int(d.moduleHas)});
    }
  }
  return mismatches;
}

TDecodedReply ValuesBefore(const TReadResult& read) {
  return read.count < ReplySize ? TDecodedReply{} : read.decoded;
}

std::optional<QString> RefusalByModule(const TRequest& request, const TPollReply& reply) {
  const QString family =
      FamilyName(reply).isEmpty() ? QStringLiteral("unrecognised") : FamilyName(reply);
  if (request.expectFamily) {
    const QString expected =
        *request.expectFamily == 35 ? QStringLiteral("HB35xx") : QStringLiteral("HB71xx");
    if (family != expected) return QStringLiteral("family %1, expected %2").arg(family, expected);
  }
  if (request.minVersionTenths) {
    const QString wanted = QString::asprintf("%0.1f", *request.minVersionTenths / 10.0);
    if (reply.kind != TPollReply::Kind::HB71xx)
      return QStringLiteral("%1 reports no version, expected %2 or later").arg(family, wanted);
    if (std::lround(reply.version * 10) < *request.minVersionTenths)
      return QStringLiteral("version %1, expected %2 or later").arg(VersionName(reply), wanted);
  }
  return std::nullopt;
}

std::optional<QString> RefusalByFrequency(const TRequest& request, const TReadResult& read,
                                          const std::uint8_t* rx) {
  if (!request.freqBandKHz) return std::nullopt;
  const auto [low, high] = *request.freqBandKHz;
  const QString band = QStringLiteral("%1 to %2 MHz").arg(MegahertzText(low), MegahertzText(high));
  const TDecodedReply before = ValuesBefore(read);
  if (!before.hasFrequency())
    return QStringLiteral("current frequency unknown (%1), expected %2")
        .arg(read.count < ReplySize ? ShortReplyText(read.count) : RejectionText(before, rx), band);
  if (before.params.kHz < low || before.params.kHz > high)
    return QStringLiteral("current frequency %1 MHz, outside the expected %2")
        .arg(MegahertzText(before.params.kHz), band);
  return std::nullopt;
}

}  // namespace kvr::cli
