// How kvrctl shows a comparison of parameter sets: a module against the values it should hold
// (verify, program --verify-only) and two sets side by side (compare). The decisions are
// kvr::CompareFields and kvr::JudgePair; this only words them.
#pragma once

#include "CommandLine.h"
#include "Records.h"
#include "control/ModuleSession.h"
#include "protocol/ParamCheck.h"

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace kvr::cli {

// "frequency", "air rate", ... as in text output; "frequency", "airRate", ... in JSON;
// "frequency_mhz", "air_rate", ... in the CSV.
QString FieldLabel(TParamField field);
QString FieldJsonKey(TParamField field);
QString FieldCsvKey(TParamField field);
// "868.3 MHz", "10K/9.6K (index 3)", "(index 7)" for an index without an entry.
QString FieldText(TParamField field, int value);

// One line per compared field, "power:       expected 5 (index 5), found 7 (MAX) (index 7)",
// a differing one marked, then the verdict line.
QStringList VerifyLines(const std::vector<TFieldComparison>& comparisons);
// Each compared field as {field, expected, found, matches}.
QJsonArray VerifyJson(const std::vector<TFieldComparison>& comparisons);
// An inspection's verdict on the module a read found, put into its record: MATCH or MISMATCH
// over the fields the request names (all six with --from a complete profile), the others left
// alone; FAIL for a short reply, or for a reply whose fields out of range include one to compare
// (`rx` the bytes collected). The record says it is an inspection and which fields it compared.
void JudgeInspection(const TRequest& request, const TReadResult& read, const std::uint8_t* rx,
                     TModuleRecord& record);

// The differing fields in one line, as a record's detail:
// "power expected 5 found 7; frequency_mhz expected 868.3 found 434".
QString MismatchDetail(const std::vector<TFieldComparison>& comparisons);

// The two sets side by side under their names, the must-match fields that differ marked, the
// others noted as information, the note on wake-up time where they differ in it, then the
// verdict line.
QStringList CompareLines(const QString& firstName, const QString& secondName,
                         const TPairVerdict& verdict);
QJsonArray CompareJson(const TPairVerdict& verdict);
// Whether the two sets' wake-up times differ, which is when the note on them matters.
bool WakeUpTimesDiffer(const TPairVerdict& verdict);

}  // namespace kvr::cli
