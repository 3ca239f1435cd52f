/*
 * Lines up two parameter sets field by field and derives verdicts from the resulting comparisons,
 * which keep the reply order throughout.
 */
#include "protocol/ParamCheck.h"

namespace kvr {

int FieldValue(const TModuleParams& params, TParamField field) {
  // The frequency must be singled out first, since ListOfField would turn it into -1, which is no
  // list.
  return field == TParamField::Frequency ? int(params.kHz) : params[ListOfField(field)];
}

std::vector<TFieldComparison> CompareFields(const TModuleParams& expected,
                                            const TModuleParams& found, const TFieldSet& fields) {
  std::vector<TFieldComparison> comparisons;
  for (const TParamField field : AllParamFields)
    if (fields[std::size_t(field)])
      comparisons.push_back({field, FieldValue(expected, field), FieldValue(found, field)});
  return comparisons;
}

std::vector<TFieldComparison> Differences(const std::vector<TFieldComparison>& comparisons) {
  std::vector<TFieldComparison> differing;
  for (const TFieldComparison& comparison : comparisons)
    if (!comparison.matches()) differing.push_back(comparison);
  return differing;
}

// With equal frequencies, air rates 3 and 5 and powers 7 and 0, both differences appear in the
// fields, but only the air rate blocks.
TPairVerdict JudgePair(const TModuleParams& first, const TModuleParams& second) {
  TPairVerdict verdict;
  verdict.fields = CompareFields(first, second);
  for (const TFieldComparison& comparison : verdict.fields)
    if (PairMustMatch(comparison.field) && !comparison.matches())
      verdict.blocking.push_back(comparison.field);
  // Valid only after the loop has gathered every blocking field.
  verdict.canTalk = verdict.blocking.empty();
  return verdict;
}

QString WakeUpNote() {
  return QStringLiteral(
      "Wake-up time matters only where a module sleeps to save power: a sender's wake-up time "
      "must then be at least that of the sleeping module it calls.");
}

}  // namespace kvr
