#include "Report.h"

#include "ParamOptions.h"
#include "protocol/Frequency.h"

#include <QLocale>

namespace kvr::cli {
namespace {

// Wide enough for the longest label, "serial rate:".
constexpr int LabelWidth = 13;

}  // namespace

QString Line(const QString& label, const QString& value) {
  return (label + QLatin1Char(':')).leftJustified(LabelWidth) + value;
}

QString FamilyName(const TPollReply& reply) {
  switch (reply.kind) {
    case TPollReply::Kind::HB71xx:
      return QStringLiteral("HB71xx");
    case TPollReply::Kind::HB35xx:
      return QStringLiteral("HB35xx");
    default:
      return {};
  }
}

QString VersionName(const TPollReply& reply) {
  if (reply.kind != TPollReply::Kind::HB71xx) return {};
  return QString::asprintf("%0.1f", reply.version);
}

QString ModuleName(const TPollReply& reply) {
  const QString version = VersionName(reply);
  return version.isEmpty() ? FamilyName(reply) : FamilyName(reply) + QLatin1Char(' ') + version;
}

QStringList ParamLines(const TModuleParams& params, int fields) {
  QStringList lines;
  if (fields < 1) return lines;
  lines << Line(QStringLiteral("frequency"),
                FrequencyToText(params.kHz, QLocale::c()).value_or(MegahertzText(params.kHz)) +
                    QStringLiteral(" MHz"));
  for (const TListField& field : ListFields) {
    if (static_cast<int>(field.list) + 2 > fields) break;
    const int index = params[field.list];
    QString value = ListValueText(field.list, index);
    if (SelectableIndex(field.list, index) >= 0) value += QStringLiteral(" (index %1)").arg(index);
    lines << Line(QLatin1String(field.label), value);
  }
  return lines;
}

QString RejectedField(const TDecodedReply& decoded) {
  if (decoded.accepted < 1) return QStringLiteral("frequency");
  return QLatin1String(ListFields[decoded.accepted - 1].label);
}

QString RejectionText(const TDecodedReply& decoded, const std::uint8_t* reply) {
  const std::uint8_t* p = reply + ReplyParamOffset;
  if (decoded.accepted < 1) {
    const std::uint32_t kHz = KiloHertzAt(p);
    return QStringLiteral("frequency: the module sent %1 MHz, outside %2 to %3 MHz")
        .arg(MegahertzText(kHz))
        .arg(ReadMinKHz / 1000)
        .arg(ReadMaxKHz / 1000);
  }
  const TListField& field = ListFields[decoded.accepted - 1];
  return QStringLiteral("%1: the module sent %2, outside 0 to %3")
      .arg(QLatin1String(field.label))
      .arg(p[3 + static_cast<int>(field.list)])
      .arg(ValueList(field.list).maxReplyIndex);
}

QString ShortReplyText(int count) { return QStringLiteral("short reply (%1 bytes)").arg(count); }

}  // namespace kvr::cli
