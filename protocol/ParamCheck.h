// Judging parameter sets against each other: a module against the set it should carry, and two
// modules against each other for whether they can hear one another. Pure: the window and kvrctl
// both decide with these and only show the outcome their own way.
#pragma once

#include "protocol/ModuleParams.h"

#include <QString>

#include <array>
#include <vector>

namespace kvr {

// The six fields in the order a reply carries them: the frequency, then the lists in frame
// order, so that field 1 + i is list i.
enum class TParamField { Frequency, AirRate, Power, SerialRate, Parity, Wake };
inline constexpr int ParamFieldCount = 1 + ParamListCount;

inline constexpr std::array<TParamField, ParamFieldCount> AllParamFields{
    TParamField::Frequency,  TParamField::AirRate, TParamField::Power,
    TParamField::SerialRate, TParamField::Parity,  TParamField::Wake};

constexpr TParamList ListOfField(TParamField field) {
  return static_cast<TParamList>(static_cast<int>(field) - 1);
}
constexpr TParamField FieldOfList(TParamList list) {
  return static_cast<TParamField>(static_cast<int>(list) + 1);
}

// The field's value: kHz for the frequency, the list index otherwise.
int FieldValue(const TModuleParams& params, TParamField field);

// Which fields take part in a comparison.
using TFieldSet = std::array<bool, ParamFieldCount>;
inline constexpr TFieldSet EveryField{true, true, true, true, true, true};

struct TFieldComparison {
  TParamField field = TParamField::Frequency;
  int expected = 0;  // kHz or list index; in a pair, the first set's
  int found = 0;     // in a pair, the second set's
  bool matches() const { return expected == found; }
};

// Each field of `fields`, in reply order, as `expected` has it and as `found` has it. A list
// index a module may report without a list entry (air rate 7) is compared as it is: it never
// equals an index the lists can give.
std::vector<TFieldComparison> CompareFields(const TModuleParams& expected,
                                            const TModuleParams& found,
                                            const TFieldSet& fields = EveryField);

// The comparisons whose values differ.
std::vector<TFieldComparison> Differences(const std::vector<TFieldComparison>& comparisons);

// Two modules hear each other only on the same frequency at the same air rate; the other
// fields concern each module alone (its transmit power, its host-side serial line) or only a
// module that sleeps (wake-up time).
constexpr bool PairMustMatch(TParamField field) {
  return field == TParamField::Frequency || field == TParamField::AirRate;
}

struct TPairVerdict {
  std::vector<TFieldComparison> fields;  // all six, in reply order
  bool canTalk = false;
  // The fields that must match and do not.
  std::vector<TParamField> blocking;
};
TPairVerdict JudgePair(const TModuleParams& first, const TModuleParams& second);

// When the wake-up time matters to a pair, in one line.
QString WakeUpNote();

}  // namespace kvr
