/*
 * Puts parameter comparisons made elsewhere into words, as text lines, JSON arrays and one-line
 * record details, and judges a module's reply against a request. The formatters walk the
 * comparisons in the order given and take names and values from the Field helpers, which treat
 * frequency apart because it is a number of its own and not an index into a value list.
 * JudgeInspection refuses an unusable reply first, and only then compares and lets
 * MismatchDetail's text settle the result. Nothing is kept between calls.
 */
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

// Frequency becomes a JSON string, any other field its bare index as a number, so a reader of the
// JSON meets two types under the same key.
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
  // The index is added only where SelectableIndex gives zero or more. Otherwise ListValueText's
  // wording stands alone, as in "(index 7)" for an index without an entry, which would else name
  // its number twice.
  if (SelectableIndex(list, value) >= 0) text += QStringLiteral(" (index %1)").arg(value);
  return text;
}

QStringList VerifyLines(const std::vector<TFieldComparison>& comparisons) {
  QStringList lines;
  QStringList differing;
  for (const TFieldComparison& c : comparisons) {
    // Both values go in through one arg call, which fills the places in a single pass, so a
    // percent sign inside the first value cannot be taken for a place marker.
    lines << Marked(Line(FieldLabel(c.field),
                         QStringLiteral("expected %1, found %2")
                             .arg(FieldText(c.field, c.expected), FieldText(c.field, c.found))),
                    !c.matches());
    if (!c.matches()) differing << FieldLabel(c.field);
  }
  // The verdict rests on the differing list alone, so an empty vector also ends in the match line.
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

void JudgeInspection(const TRequest& request, const TReadResult& read, const std::uint8_t* rx,
                     TModuleRecord& record) {
  // Set ahead of the early returns, so that a failed record also says it is an inspection and
  // which fields were asked for.
  record.inspection = true;
  record.compared = request.named;
  const TDecodedReply& decoded = read.decoded;
  // The decoded fields are not looked at for a short reply; the byte count alone words the
  // failure.
  if (read.count < ReplySize) {
    record.result = TModuleRecord::Result::Fail;
    record.detail = ShortReplyText(read.count);
    return;
  }
  // A field out of range that is not compared does not stand in the way of those that are.
  for (const TParamField field : AllParamFields)
    if (request.named[std::size_t(field)] && !decoded.inRange[std::size_t(field)]) {
      record.result = TModuleRecord::Result::Fail;
      record.detail = QStringLiteral("reply rejected: ") + RejectionText(decoded, rx);
      return;
    }
  // Every named field is in range by now. One that is out of range but not named is still in
  // decoded.each, and the named mask is what leaves it out.
  const auto comparisons = CompareFields(request.params, decoded.each, request.named);
  record.detail = MismatchDetail(comparisons);
  // An empty detail doubles as the test for a match: power 5 against 7 gives "power expected 5
  // found 7" and so Mismatch, while equal fields give no text. MismatchDetail must therefore
  // return text for every difference.
  record.result =
      record.detail.isEmpty() ? TModuleRecord::Result::Match : TModuleRecord::Result::Mismatch;
}

QString MismatchDetail(const std::vector<TFieldComparison>& comparisons) {
  QStringList parts;
  for (const TFieldComparison& c : Differences(comparisons)) {
    // List values as their entries, as the other result lines and records show them.
    const auto value = [&](int v) {
      // No unit is written, since the key frequency_mhz already carries it.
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
  // The first column fits the longest of the first name and the first set's values, plus a gap of
  // three. With "868.3 MHz" (9) and "10K/9.6K (index 3)" (18) the width is 21, so the frequency
  // gets 12 spaces after it.
  width += 3;
  // The names head the value columns, under a blank label.
  QString header = Line(QString(), firstName.leftJustified(width) + secondName);
  // With an empty label, the colon that Line writes comes first. It is overwritten rather than
  // removed, so the names stay above their columns.
  header[0] = QLatin1Char(' ');
  QStringList lines{header};
  for (const TFieldComparison& c : verdict.fields) {
    QString row = FieldText(c.field, c.expected).leftJustified(width) + FieldText(c.field, c.found);
    if (!c.matches())
      row += PairMustMatch(c.field) ? QStringLiteral("   <- differs: must be equal")
                                    : QStringLiteral("   (differs; information only)");
    lines << Line(FieldLabel(c.field), row);
  }
  // The note matters only where the two wake up differently.
  if (WakeUpTimesDiffer(verdict)) lines << WakeUpNote();
  if (verdict.canTalk) {
    lines << QStringLiteral("can talk: same frequency and air rate");
  } else {
    QStringList blocking;
    for (const TParamField field : verdict.blocking)
      blocking << FieldLabel(field);
    // One blocking field gives "air rate differs", two give "frequency and air rate differ".
    lines << QStringLiteral("cannot talk: %1 differ%2")
                 .arg(blocking.join(QStringLiteral(" and ")),
                      blocking.size() == 1 ? QStringLiteral("s") : QString());
  }
  return lines;
}

bool WakeUpTimesDiffer(const TPairVerdict& verdict) {
  return std::any_of(verdict.fields.begin(), verdict.fields.end(), [](const TFieldComparison& c) {
    return c.field == TParamField::Wake && !c.matches();
  });
}

// The comparison type is shared with verify: here expected holds the first set's value and found
// the second's, hence a and b.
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
