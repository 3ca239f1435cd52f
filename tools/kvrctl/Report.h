// How kvrctl shows a module and its parameters, as text for people and as JSON for scripts.
#pragma once

#include "CommandLine.h"
#include "ValueText.h"
#include "protocol/Frames.h"
#include "protocol/ParamCheck.h"
#include "protocol/Reasons.h"
#include "records/RecordFormats.h"
#include "serial/PortIdentity.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace kvr::cli {

// "HB71xx 1.5" or "HB35xx".
QString ModuleName(const TPollReply& reply);

// "label:" padded to line up the values of a block, then the value.
QString Line(const QString& label, const QString& value);

// The first `fields` parameters in reply order, frequency first, one "label: value" line each.
// Fewer than all six when a reply was rejected part way.
QStringList ParamLines(const TModuleParams& params, int fields = TDecodedReply::FieldCount);
// "frequency 868.3 MHz, air rate 10K/9.6K, power 5, ...": the values of `fields` on one line.
QString ParamsSummary(const TModuleParams& params, const TFieldSet& fields = EveryField);

// What program says once at the start: the set it writes (or, inspecting, the values it expects
// of the fields named), then where the values the user did not name come from.
QStringList ProgramSetLines(const TRequest& request);
// For write, verify and compare: what takes the place of the values the --from file lacks
// ("p.ini has no PowAmp: power keeps the module's value"). Empty when it lacks none the command
// uses. program says it in ProgramSetLines.
QString FromFileNote(const TRequest& request);

// What `ports --long` shows of one port: its name, then a line for each fact the system knows,
// every text escaped, and the adapter as records name it.
QStringList PortLines(const QString& name, const TPortFacts& facts);
// The same as one JSON object for `ports --json`; a fact the system does not know is null.
QJsonObject PortJson(const QString& name, const TPortFacts& facts);

}  // namespace kvr::cli
