// Named frequency bands by region, each with the regulation it comes from. The table is the file
// protocol/bands.tsv, compiled in. It backs warnings that help, never a lock: a table can be
// wrong or out of date where a user is not.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace kvr {

struct TBand {
  QString region;            // "EU", "US", ...
  std::uint32_t lowKHz = 0;  // both edges belong to the band
  std::uint32_t highKHz = 0;
  QString source;   // the regulation or standard
  QString edition;  // which edition of it, or why none is named
};

// The table in the tab-separated form of bands.tsv: one band a line, '#' lines and blank lines
// skipped. Nothing, with `why` naming the line, when a line is malformed.
std::optional<std::vector<TBand>> ParseBandTable(const QByteArray& text, QString& why);

// The compiled-in table.
const std::vector<TBand>& Bands();

// The regions of `bands`, each once, in table order.
QStringList RegionNames(const std::vector<TBand>& bands);
// The region's name as the table spells it, for a name in any case; empty when none matches.
QString FindRegion(const std::vector<TBand>& bands, const QString& name);

struct TRegionCheck {
  bool inside = false;
  // The band of the region that holds the frequency, or else the nearest one; null only for a
  // region with no bands.
  const TBand* band = nullptr;
  std::uint32_t distanceKHz = 0;  // to the nearest edge of `band`; 0 inside
};
TRegionCheck CheckRegion(const std::vector<TBand>& bands, const QString& region, std::uint32_t kHz);

}  // namespace kvr
