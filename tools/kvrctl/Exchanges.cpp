#include "Exchanges.h"

#include "Fields.h"
#include "Report.h"
#include "serial/OpenDiagnosis.h"

namespace kvr::cli {

QString DescribeOpenFailure(const TSerialError& error, const QString& port) {
  QString text = OpenFailureDetail(error, port);
  if (error.kind == TSerialError::Kind::NoSuchDevice)
    text += QStringLiteral("; 'kvrctl ports' lists the ports there are");
  return text;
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

}  // namespace kvr::cli
