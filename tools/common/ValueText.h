// How a user spells a parameter value, for every tool that takes one. A bare number is the value
// in the parameter's unit, never a position in its list: "5" is air rate 5K/4.8K, "2" a wake-up
// time of 2.0s, "9600" a serial rate, "7" power 7. A list position is written out, "index:2",
// counted from 0 as KVR.ini and the frame count them. An entry's own text in any case, and the
// plain word for it ("max", "odd", "115200bps", "1s", "50ms"), name it too.
#pragma once

#include "protocol/ModuleParams.h"
#include "protocol/Reasons.h"

#include <QString>

#include <optional>

namespace kvr::cli {

// How a list position is written: "index:2".
inline constexpr char IndexPrefix[] = "index:";

// The index `text` names in `list`, or nothing. A position ("index:N") is taken up to
// `maxIndex`, by default the list's last entry; a module may hold more (kvrsim takes up to what
// a reply may carry).
std::optional<int> ParseListValue(TParamList list, const QString& text, int maxIndex = -1);

// Every spelling a list takes, for an error message or a help text: "1K/1.2K, 2K/2.4K, ...
// (a number is either rate in K), or index:0 to index:5". `maxIndex` as for ParseListValue.
QString ListChoices(TParamList list, int maxIndex = -1);

}  // namespace kvr::cli
