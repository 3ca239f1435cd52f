/*
 * Opens a module's port and puts failures, echo differences and refusals into kvrctl's words.
 * OpenModulePort reports through a callback, while the rest work at once on results the session
 * has already delivered. The two refusal checks serve the read before a write: RefusalByModule
 * needs only the announced family and version, RefusalByFrequency the decoded parameters, and an
 * empty optional from either means no objection.
 */
#include "Exchanges.h"

#include "ParamOptions.h"
#include "Report.h"
#include "protocol/EscapedText.h"
#include "serial/OpenDiagnosis.h"

#include <QFile>

#include <cmath>

#include <grp.h>
#include <sys/stat.h>

namespace kvr::cli {

QString DescribeOpenFailure(const TSerialError& error, const QString& port) {
  QString text = OpenFailureDetail(error, port);
  if (error.kind == TSerialError::Kind::NoSuchDevice)
    text += QStringLiteral("; 'kvrctl ports' lists the ports there are");
  return text;
}

void OpenModulePort(TModuleSession& session, const QString& port, IBlockingWork& work,
                    std::function<void(bool opened, const QString& why)> done) {
  // `session` and `work` are captured by reference and must outlive the callback; `port` is
  // copied, so the caller's string need not.
  session.Open(port, [&session, port, &work, done = std::move(done)](const TOpenResult& opened) {
    switch (opened.outcome) {
      case TOpenResult::Outcome::Opened:
        return done(true, {});
      case TOpenResult::Outcome::LineFailed:
        session.Close();
        return done(false, QStringLiteral("%1: cannot set the line to 9600 baud 8N1: %2")
                               .arg(EscapedText(opened.error.device), opened.error.detail));
      case TOpenResult::Outcome::OpenFailed:
      case TOpenResult::Outcome::Superseded:
        break;
    }
    // The shared string carries the text from the work to its completion, and stays alive until
    // both lambdas are gone.
    auto why = std::make_shared<QString>();
    work.Run([why, error = opened.error, port] { *why = DescribeOpenFailure(error, port); },
             [why, done] { done(false, *why); });
  });
}

std::vector<TMismatch> Mismatches(const std::vector<TEchoDifference>& differences) {
  std::vector<TMismatch> mismatches;
  for (const TEchoDifference& d : differences) {
    // A difference without a list is the frequency, whose two values are in kHz.
    if (!d.list) {
      mismatches.push_back({QStringLiteral("frequency"), QStringLiteral("frequencyKHz"),
                            int(d.wrote), int(d.moduleHas), d});
    } else {
      const TListField& field = FieldOf(*d.list);
      mismatches.push_back({QLatin1String(field.label), QLatin1String(field.jsonKey), int(d.wrote),
                            int(d.moduleHas), d});
    }
  }
  return mismatches;
}

TDecodedReply ValuesBefore(const TReadResult& read) {
  return read.count < ReplySize ? TDecodedReply{} : read.decoded;
}

std::optional<QString> RefusalByModule(const TRequest& request, const TPollReply& reply) {
  // An unknown family gets a name here, so it fails either expected family and the message can
  // still say what was found.
  const QString family =
      FamilyName(reply).isEmpty() ? QStringLiteral("unrecognised") : FamilyName(reply);
  if (request.expectFamily) {
    const QString expected =
        *request.expectFamily == 35 ? QStringLiteral("HB35xx") : QStringLiteral("HB71xx");
    if (family != expected) return QStringLiteral("family %1, expected %2").arg(family, expected);
  }
  if (request.minVersionTenths) {
    const QString wanted = QString::asprintf("%0.1f", *request.minVersionTenths / 10.0);
    // Only HB71xx carries a version, so a minimum version refuses an HB35xx module even when that
    // family was expected.
    if (reply.kind != TPollReply::Kind::HB71xx)
      return QStringLiteral("%1 reports no version, expected %2 or later").arg(family, wanted);
    // Compared in whole tenths: a version of 1.5 held as slightly less still rounds to 15 and
    // meets a minimum of 15.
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
  // A frequency that could not be read is a refusal, since the module cannot be shown to lie in
  // the band.
  if (!before.hasFrequency())
    return QStringLiteral("current frequency unknown (%1), expected %2")
        .arg(ReadRejectionText(read.count, before, rx), band);
  // Both ends belong to the band: with 433000 to 435000, a module at 435000 kHz passes and one at
  // 435001 is refused.
  if (before.params.kHz < low || before.params.kHz > high)
    return QStringLiteral("current frequency %1 MHz, outside the expected %2")
        .arg(MegahertzText(before.params.kHz), band);
  return std::nullopt;
}

}  // namespace kvr::cli
