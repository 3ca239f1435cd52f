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

QString ParamsSummary(const TModuleParams& params) {
  QStringList values{QStringLiteral("frequency %1 MHz").arg(MegahertzText(params.kHz))};
  for (const TListField& field : ListFields)
    values << QLatin1String(field.label) + QLatin1Char(' ') +
                  ListValueText(field.list, params[field.list]);
  return values.join(QStringLiteral(", "));
}

}  // namespace kvr::cli
