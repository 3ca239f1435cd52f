// How kvrctl shows a module and its parameters, as text for people and as JSON for scripts.
#pragma once

#include "protocol/Frames.h"
#include "records/RecordFormats.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace kvr::cli {

// The value formats the records use are kvrctl's too.
using kvr::JsonLine;
using kvr::ListValueText;
using kvr::MegahertzText;
using kvr::ParamsJson;

// "HB71xx", "HB35xx", or empty for anything else.
QString FamilyName(const TPollReply& reply);
// "1.5" for HB71xx, which carries a version; empty otherwise.
QString VersionName(const TPollReply& reply);
// "HB71xx 1.5" or "HB35xx".
QString ModuleName(const TPollReply& reply);

// "label:" padded to line up the values of a block, then the value.
QString Line(const QString& label, const QString& value);

// The first `fields` parameters in reply order, frequency first, one "label: value" line each.
// Fewer than all six when a reply was rejected part way.
QStringList ParamLines(const TModuleParams& params, int fields = TDecodedReply::FieldCount);

// The reply's field that stopped decoding, e.g. "air rate: the module sent 12, outside 0 to 9".
// Only for a reply that is not ok().
QString RejectionText(const TDecodedReply& decoded, const std::uint8_t* reply);
// The label of that field ("frequency", "air rate", ...).
QString RejectedField(const TDecodedReply& decoded);

// "short reply (N bytes)": a reply that stopped before its last parameter byte, whose missing
// bytes would otherwise read as zero values the module never sent.
QString ShortReplyText(int count);

}  // namespace kvr::cli
