/*
 * Builds the texts and JSON that describe modules, parameters, a run's settings and ports; nothing
 * here prints, the callers get strings, lists or objects. The parameter functions share one field
 * numbering, frequency at 0 and the list values after it, and a field set selects which of them
 * appear. ProgramSetLines and FromFileNote combine such sets with the request's record of what was
 * named and what came from a file, to tell where each value comes from.
 */
#include "Report.h"

#include "ParamOptions.h"
#include "protocol/EscapedText.h"
#include "protocol/Frequency.h"

#include <QLocale>

namespace kvr::cli {
namespace {

// Wide enough for the longest label, "serial rate:".
constexpr int LabelWidth = 13;
// A port's facts, under its name: wide enough for "adapter:".
constexpr int FactIndent = 2;
// "adapter:" takes 8 characters, so one space is left before the value.
constexpr int FactLabelWidth = 9;

}  // namespace

QString Line(const QString& label, const QString& value) {
  // "frequency:" is 10 characters and gets 3 spaces. leftJustified does not cut, so a label of 13
  // or more characters would touch its value.
  return (label + QLatin1Char(':')).leftJustified(LabelWidth) + value;
}

QString ModuleName(const TPollReply& reply) {
  const QString version = VersionName(reply);
  // The space is added only with a version, so a family alone has no trailing blank.
  return version.isEmpty() ? FamilyName(reply) : FamilyName(reply) + QLatin1Char(' ') + version;
}

QStringList ParamLines(const TModuleParams& params, int fields) {
  QStringList lines;
  if (fields < 1) return lines;
  // When FrequencyToText gives no text for the value, the plain megahertz text stands in, so the
  // line is never left without a number.
  lines << Line(QStringLiteral("frequency"),
                FrequencyToText(params.kHz, QLocale::c()).value_or(MegahertzText(params.kHz)) +
                    QStringLiteral(" MHz"));
  for (const TListField& field : ListFields) {
    // List 0 is the second field, hence the 2. With `fields` at 3, lists 0 and 1 pass (2 and 3)
    // and list 2 stops the loop (4 > 3). Breaking instead of skipping relies on ListFields being
    // in reply order.
    if (static_cast<int>(field.list) + 2 > fields) break;
    const int index = params[field.list];
    QString value = ListValueText(field.list, index);
    // The index is shown only when SelectableIndex accepts it; otherwise the value's text stands
    // alone.
    if (SelectableIndex(field.list, index) >= 0) value += QStringLiteral(" (index %1)").arg(index);
    lines << Line(QLatin1String(field.label), value);
  }
  return lines;
}

QString ParamsSummary(const TModuleParams& params, const TFieldSet& fields) {
  QStringList values;
  if (fields[0]) values << QStringLiteral("frequency %1 MHz").arg(MegahertzText(params.kHz));
  // ListFields sets the order of the output, and FieldOfList turns each list into its position in
  // the field set. A set with no flag raised gives an empty string.
  for (const TListField& field : ListFields)
    if (fields[std::size_t(FieldOfList(field.list))])
      values << QLatin1String(field.label) + QLatin1Char(' ') +
                    ListValueText(field.list, params[field.list]);
  return values.join(QStringLiteral(", "));
}

namespace {

// "air rate, power and wake-up": the labels of `fields`.
QString Labels(const TFieldSet& fields) {
  QStringList labels;
  for (const TParamField field : AllParamFields)
    if (fields[std::size_t(field)])
      labels << (field == TParamField::Frequency
                     ? QStringLiteral("frequency")
                     : QLatin1String(FieldOf(ListOfField(field)).label));
  // None gives an empty text and one gives its label alone. Going on would take the last label
  // from an empty list, or put " and " before a single one.
  if (labels.size() < 2) return labels.join(QString());
  const QString last = labels.takeLast();
  return labels.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

TFieldSet FromProfile(const TRequest& request) {
  TFieldSet fields{};
  // Walks `sources` and the result by the same index, so both must keep the same field order.
  for (std::size_t i = 0; i < fields.size(); ++i)
    fields[i] = request.sources[i] == TRequest::TSource::Profile;
  return fields;
}

TFieldSet NotNamed(const TRequest& request) {
  TFieldSet fields{};
  for (std::size_t i = 0; i < fields.size(); ++i)
    fields[i] = !request.named[i];
  return fields;
}

// "; p.ini has no RfRate, waketime either", for fields the file could have named.
QString NotInFile(const TRequest& request) {
  // Without a --from file the callers' last placeholder becomes empty and the sentence ends after
  // the fields.
  if (request.fromPath.isEmpty()) return {};
  return QStringLiteral(" (%1 has no %2)")
      .arg(EscapedText(request.fromPath), request.fromMissing.join(QStringLiteral(", ")));
}

}  // namespace

QStringList ProgramSetLines(const TRequest& request) {
  QStringList lines;
  // A plan has its own wording and returns early, so the lines about unnamed fields further down
  // never apply to it.
  if (request.plan) {
    // Nothing falls back to the first start here: the plan or the user gave every value.
    const TPlan& plan = *request.plan;
    const int rows = int(plan.rows.size());
    // Each single arg call fills the lowest placeholder left, and the last call fills %5 and %6
    // together, so the order of the calls matters. One row with perRow 2 reads "1 unit, 2 modules
    // each".
    lines << QStringLiteral("plan %1: %2 unit%3, %4 module%5 each; the plan gives %6")
                 .arg(plan.path)
                 .arg(rows)
                 .arg(rows == 1 ? QString() : QStringLiteral("s"))
                 .arg(request.perRow)
                 .arg(request.perRow == 1 ? QString() : QStringLiteral("s"), Labels(plan.columns));
    TFieldSet common{}, profile{};
    // `common` holds what the plan has no column for, so one value serves all units; `profile` is
    // the part of it that came from the --from file. A field with a plan column is left out of
    // both, even if the file gave it too.
    for (std::size_t i = 0; i < common.size(); ++i) {
      common[i] = !plan.columns[i];
      profile[i] = common[i] && request.sources[i] == TRequest::TSource::Profile;
    }
    if (common != TFieldSet{})
      lines << QStringLiteral("every unit: ") + ParamsSummary(request.params, common);
    if (profile != TFieldSet{})
      lines << QStringLiteral("from %1: %2").arg(request.fromPath, Labels(profile));
    return lines;
  }
  // Only named fields are listed when comparing, since the others are not compared. A write lists
  // all fields, the unnamed ones with the values they fall back to.
  if (request.verifyOnly) {
    lines << QStringLiteral("expecting ") + ParamsSummary(request.params, request.named);
  } else {
    lines << QStringLiteral("writing ") + ParamsSummary(request.params);
  }
  const TFieldSet profile = FromProfile(request);
  if (profile != TFieldSet{})
    lines << QStringLiteral("from %1: %2").arg(EscapedText(request.fromPath), Labels(profile));
  // With every field named, nothing is left to explain, and the lines below would have an empty
  // list of fields.
  if (request.AllNamed()) return lines;
  if (request.verifyOnly)
    lines << QStringLiteral("not named, so not compared: %1%2")
                 .arg(Labels(NotNamed(request)), NotInFile(request));
  else
    lines << QStringLiteral("not named, so as the window writes them on its first start: %1%2")
                 .arg(ParamsSummary(request.params, NotNamed(request)), NotInFile(request));
  return lines;
}

QString FromFileNote(const TRequest& request) {
  if (request.fromPath.isEmpty() || request.fromMissing.isEmpty()) return {};
  // The file's missing keys come from fromMissing but the labels after the colon from the unnamed
  // fields, so the sentence is right only while the two describe the same fields.
  const QString missing =
      QStringLiteral("%1 has no %2: %3")
          .arg(EscapedText(request.fromPath), request.fromMissing.join(QStringLiteral(", ")),
               Labels(NotNamed(request)));
  // The verb follows the number of missing keys: one "keeps the module's value", two "keep the
  // module's values".
  const bool one = request.fromMissing.size() == 1;
  switch (request.command) {
    case TCommand::Write:
      return missing + (one ? QStringLiteral(" keeps the module's value")
                            : QStringLiteral(" keep the module's values"));
    case TCommand::Verify:
      return missing +
             (one ? QStringLiteral(" is not compared") : QStringLiteral(" are not compared"));
    // For other commands the text built above is dropped and no note is given.
    default:
      return {};
  }
}

QStringList PortLines(const QString& name, const TPortFacts& facts) {
  QStringList lines{EscapedText(name)};
  // Skipping empty values here lets the calls below pass each fact without testing it first.
  const auto add = [&lines](const char* label, const QString& value) {
    if (value.isEmpty()) return;
    lines << QString(FactIndent, QLatin1Char(' ')) +
                 (QLatin1String(label) + QLatin1Char(':')).leftJustified(FactLabelWidth) +
                 EscapedText(value);
  };
  add("device", facts.device);
  add("by-id", facts.byId);
  // Tested before joining because the colon alone would make the text non-empty and get past the
  // check in `add`. If just one half is known, it is still shown beside the colon.
  if (!facts.vendorId.isEmpty() || !facts.productId.isEmpty())
    add("usb id", facts.vendorId + QLatin1Char(':') + facts.productId);
  add("serial", facts.serialNumber);
  add("driver", facts.driver);
  add("adapter", AdapterIdentity(facts));
  return lines;
}

QJsonObject PortJson(const QString& name, const TPortFacts& facts) {
  // A default QJsonValue is null, so the key stays in the object, whereas PortLines leaves the
  // whole line out.
  const auto orNull = [](const QString& text) {
    return text.isEmpty() ? QJsonValue() : QJsonValue(text);
  };
  // The texts go in without EscapedText, unlike in PortLines, because writing out JSON does its
  // own escaping. The two USB ids stay separate keys.
  return {{QStringLiteral("name"), name},
          {QStringLiteral("device"), orNull(facts.device)},
          {QStringLiteral("byId"), orNull(facts.byId)},
          {QStringLiteral("vendorId"), orNull(facts.vendorId)},
          {QStringLiteral("productId"), orNull(facts.productId)},
          {QStringLiteral("serialNumber"), orNull(facts.serialNumber)},
          {QStringLiteral("driver"), orNull(facts.driver)},
          {QStringLiteral("adapter"), orNull(AdapterIdentity(facts))}};
}

}  // namespace kvr::cli
