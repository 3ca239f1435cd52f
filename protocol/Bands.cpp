/*
 * Turns tab-separated text into a list of bands and answers region questions by scanning that list
 * in order. The built-in table is parsed once, on the first call of its accessor, and kept until
 * the process ends. The lookups take the list as an argument, so they work on any parsed table. A
 * region check returns a pointer into the list it was given, so that list must outlive the result
 * and stay unchanged.
 */
#include "protocol/Bands.h"

#include "protocol/BandsTable.h"

namespace kvr {

std::optional<std::vector<TBand>> ParseBandTable(const QByteArray& text, QString& why) {
  std::vector<TBand> bands;
  const QList<QByteArray> lines = text.split('\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const QString line = QString::fromUtf8(lines[i]).remove(QLatin1Char('\r'));
    // A '#' counts only in the first column; after leading blanks the line is parsed as a band and
    // refused.
    if (line.trimmed().isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    const QStringList columns = line.split(QLatin1Char('\t'));
    bool lowOk = false;
    bool highOk = false;
    TBand band;
    // With any other column count both flags stay false, so the test below refuses the line.
    if (columns.size() == 5) {
      band.region = columns[0].trimmed();
      band.lowKHz = columns[1].trimmed().toUInt(&lowOk);
      band.highKHz = columns[2].trimmed().toUInt(&highOk);
      band.source = columns[3].trimmed();
      band.edition = columns[4].trimmed();
    }
    if (!lowOk || !highOk || band.region.isEmpty() || band.source.isEmpty() ||
        band.edition.isEmpty() || band.lowKHz > band.highKHz) {
      why = QStringLiteral(
                "line %1 is not region, low kHz, high kHz, source and edition "
                "separated by tabs, low not above high")
                .arg(i + 1);
      return std::nullopt;
    }
    bands.push_back(band);
  }
  return bands;
}

const std::vector<TBand>& Bands() {
  static const std::vector<TBand> bands = [] {
    QString why;
    // The table is part of the build and a test parses it, so this cannot fail at run time.
    return ParseBandTable(QByteArray(BandsTableText), why).value_or(std::vector<TBand>{});
  }();
  return bands;
}

QStringList RegionNames(const std::vector<TBand>& bands) {
  QStringList names;
  for (const TBand& band : bands)
    if (!names.contains(band.region)) names << band.region;
  return names;
}

QString FindRegion(const std::vector<TBand>& bands, const QString& name) {
  for (const TBand& band : bands)
    if (band.region.compare(name.trimmed(), Qt::CaseInsensitive) == 0) return band.region;
  return {};
}

TRegionCheck CheckRegion(const std::vector<TBand>& bands, const QString& region,
                         std::uint32_t kHz) {
  TRegionCheck check;
  for (const TBand& band : bands) {
    if (band.region.compare(region, Qt::CaseInsensitive) != 0) continue;
    // The larger value always comes first, since an unsigned difference would otherwise wrap to a
    // huge distance.
    const std::uint32_t distance = kHz < band.lowKHz    ? band.lowKHz - kHz
                                   : kHz > band.highKHz ? kHz - band.highKHz
                                                        : 0;
    // Strictly less, so the earlier band wins a tie: 250 between 100-200 and 300-400 is 50 from
    // both and keeps the first.
    if (!check.band || distance < check.distanceKHz) {
      check.band = &band;
      check.distanceKHz = distance;
    }
  }
  check.inside = check.band && check.distanceKHz == 0;
  return check;
}

}  // namespace kvr
