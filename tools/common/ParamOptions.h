// The parameters' option names on kvrctl's and kvrsim's command lines come from the field table
// that also names the records' columns.
#pragma once

#include "protocol/FieldNames.h"

namespace kvr::cli {
using kvr::FieldOf;
using kvr::ListFields;
using kvr::TListField;
}  // namespace kvr::cli
