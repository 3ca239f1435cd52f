// How each of the module's list parameters is named on the command lines of kvrctl and kvrsim,
// in text output, in JSON and in the CSV record, kept in one table so they never drift apart.
// The records below both front ends use it, which is why it sits beside the parameters.
#pragma once

#include "protocol/ModuleParams.h"

#include <array>

namespace kvr {

struct TListField {
  TParamList list;
  const char* option;   // command-line option without the dashes
  const char* label;    // in text output and in messages
  const char* jsonKey;  // in JSON output
  const char* csvKey;   // column of the --log file
};

// In frame order, which is also the order a reply is judged in: a rejected field is reported
// after the fields accepted before it.
inline constexpr std::array<TListField, ParamListCount> ListFields{{
    {TParamList::AirRate, "air-rate", "air rate", "airRate", "air_rate"},
    {TParamList::Power, "power", "power", "power", "power"},
    {TParamList::SerialRate, "serial-rate", "serial rate", "serialRate", "serial_rate"},
    {TParamList::Parity, "parity", "parity", "parity", "parity"},
    {TParamList::Wake, "wake", "wake-up", "wake", "wake"},
}};

inline const TListField& FieldOf(TParamList list) { return ListFields[static_cast<int>(list)]; }

}  // namespace kvr
