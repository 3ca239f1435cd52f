// --region and kvrctl regions: the band table shown, and the warning (or with --strict-region
// the refusal) for a frequency outside every band of a region.
#pragma once

#include "CommandLine.h"

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace kvr::cli {

// The table as kvrctl regions prints it: one band a line, region, edges, source and edition,
// then the note that it is a warning to help, not legal advice.
QStringList RegionLines();
QString RegionsNote();
QJsonArray RegionsJson();

// The region as the table spells it, or a usage error naming the regions there are.
std::optional<QString> RegionNameProblem(const QString& typed, QString& region);

// Why `kHz` draws a warning under `region`, naming the nearest band and its source; nothing
// when a band of the region holds it.
std::optional<QString> RegionWarning(const QString& region, std::uint32_t kHz);

// The last checks of a parsed request, which need the parameters complete: verify has values
// to compare, --verify-only has its read, --region names a region of the table and, with
// --strict-region, the frequency to be written or compared lies in one of its bands. Sets the
// request's region and modes; a usage error when something does not hold.
std::optional<QString> ApplyVerifyAndRegion(const QString& region, bool strict, bool verifyOnly,
                                            TRequest& request);

}  // namespace kvr::cli
