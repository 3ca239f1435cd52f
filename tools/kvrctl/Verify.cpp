#include "Verify.h"

#include "ParamOptions.h"
#include "Report.h"

#include <QJsonObject>

#include <algorithm>

namespace kvr::cli {
namespace {

QString Marked(const QString& text, bool differs) {
  return differs ? text + QStringLiteral("   <- differs") : text;
}

QJsonValue FieldJson(TParamField field, int value) {
  if (field == TParamField::Frequency) return MegahertzText(std::uint32_t(value));
  return value;
}

}  // namespace

QString FieldLabel(TParamField field) {
  return field == TParamField::Frequency ? QStringLiteral("frequency")
                                         : QLatin1String(FieldOf(ListOfField(field)).label);
}

QString FieldJsonKey(TParamField field) {
  return field == TParamField::Frequency ? QStringLiteral("frequency")
                                         : QLatin1String(FieldOf(ListOfField(field)).jsonKey);
}

QString FieldCsvKey(TParamField field) {
  return field == TParamField::Frequency ? QStringLiteral("frequency_mhz")
                                         : QLatin1String(FieldOf(ListOfField(field)).csvKey);
}

QString FieldText(TParamField field, int value) {
  if (field == TParamField::Frequency)
    return MegahertzText(std::uint32_t(value)) + QStringLiteral(" MHz");
  const TParamList list = ListOfField(field);
  QString text = ListValueText(list, value);
  if (SelectableIndex(list, value) >= 0) text += QStringLiteral(" (index %1)").arg(value);
  return text;
}

QStringList VerifyLines(const std::vector<TFieldComparison>& comparisons) {
  QStringList lines;
  QStringList differing;
  for (const TFieldComparison& c : comparisons) {
    lines << Marked(Line(FieldLabel(c.field),
                         QStringLiteral("expected %1, found %2")
                             .arg(FieldText(c.field, c.expected), FieldText(c.field, c.found))),
                    !c.matches());
    if (!c.matches()) differing << FieldLabel(c.field);
  }
  lines << (differing.isEmpty()
                ? QStringLiteral("match: every field compared is as expected")
                : QStringLiteral("MISMATCH: ") + differing.join(QStringLiteral(", ")));
  return lines;
}

QJsonArray VerifyJson(const std::vector<TFieldComparison>& comparisons) {
  QJsonArray fields;
  for (const TFieldComparison& c : comparisons)
    fields.append(QJsonObject{{QStringLiteral("field"), FieldJsonKey(c.field)},
                              {QStringLiteral("expected"), FieldJson(c.field, c.expected)},
                              {QStringLiteral("found"), FieldJson(c.field, c.found)},
                              {QStringLiteral("matches"), c.matches()}});
  return fields;
}

QString MismatchDetail(const std::vector<TFieldComparison>& comparisons) {
  QStringList parts;
  for (const TFieldComparison& c : Differences(comparisons)) {
    // List values as their entries, as the other result lines and records show them.
    const auto value = [&](int v) {
      return c.field == TParamField::Frequency ? MegahertzText(std::uint32_t(v))
                                               : ListValueText(ListOfField(c.field), v);
    };
    parts << QStringLiteral("%1 expected %2 found %3")
                 .arg(FieldCsvKey(c.field), value(c.expected), value(c.found));
  }
  return parts.join(QStringLiteral("; "));
}

QStringList CompareLines(const QString& firstName, const QString& secondName,
                         const TPairVerdict& verdict) {
  int width = int(firstName.size());
  for (const TFieldComparison& c : verdict.fields)
    width = std::max(width, int(FieldText(c.field, c.expected).size()));
  width += 3;
  // The names head the value columns, under a blank label.
  QString header = Line(QString(), firstName.leftJustified(width) + secondName);
  header[0] = QLatin1Char(' ');
  QStringList lines{header};
  for (const TFieldComparison& c : verdict.fields) {
    QString row = FieldText(c.field, c.expected).leftJustified(width) + FieldText(c.field, c.found);
    if (!c.matches())
      row += PairMustMatch(c.field) ? QStringLiteral("   <- differs: must be equal")
                                    : QStringLiteral("   (differs; information only)");
    lines << Line(FieldLabel(c.field), row);
  }
  lines << WakeUpNote();
  if (verdict.canTalk) {
    lines << QStringLiteral("can talk: same frequency and air rate");
  } else {
    QStringList blocking;
    for (const TParamField field : verdict.blocking)
      blocking << FieldLabel(field);
    lines << QStringLiteral("cannot talk: %1 differ%2")
                 .arg(blocking.join(QStringLiteral(" and ")),
                      blocking.size() == 1 ? QStringLiteral("s") : QString());
  }
  return lines;
}

QJsonArray CompareJson(const TPairVerdict& verdict) {
  QJsonArray fields;
  for (const TFieldComparison& c : verdict.fields)
    fields.append(QJsonObject{{QStringLiteral("field"), FieldJsonKey(c.field)},
                              {QStringLiteral("a"), FieldJson(c.field, c.expected)},
                              {QStringLiteral("b"), FieldJson(c.field, c.found)},
                              {QStringLiteral("equal"), c.matches()},
                              {QStringLiteral("mustBeEqual"), PairMustMatch(c.field)}});
  return fields;
}

}  // namespace kvr::cli
