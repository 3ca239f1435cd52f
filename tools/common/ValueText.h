// How a user spells a parameter value, for every tool that takes one: a list's index, its
// entry in any case, or the plain word people type for it ("max", "115200", "odd", "1s").
#pragma once

#include "protocol/ModuleParams.h"
#include "protocol/Reasons.h"

#include <QString>

#include <optional>

namespace kvr::cli {

// The index `text` names in `list`, or nothing. An index is taken up to `maxIndex`, by default
// the list's last entry; a module may hold more (kvrsim takes up to what a reply may carry).
std::optional<int> ParseListValue(TParamList list, const QString& text, int maxIndex = -1);

// "0 to 7 or one of: 0 (MIN), 1, ..." for an error message or a help text.
QString ListChoices(TParamList list);

}  // namespace kvr::cli
