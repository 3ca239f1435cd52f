/*
 * Prints the band table as text or JSON and judges a region name and frequency against it.
 * ApplyVerifyAndRegion ties the checks together for a parsed request: it settles the verify modes
 * first, then the region name, then the frequency if that is already known. Functions that return
 * an optional text give nothing when all is well and the message otherwise.
 */
#include "Regions.h"

#include "Report.h"
#include "protocol/Bands.h"

#include <QJsonObject>

namespace kvr::cli {
namespace {

QString BandText(const TBand& band) {
  return QStringLiteral("%1-%2 MHz").arg(MegahertzText(band.lowKHz), MegahertzText(band.highKHz));
}

}  // namespace

QString RegionsNote() {
  return QStringLiteral(
      "A warning to help, not legal advice: each band has further conditions (power, duty cycle, "
      "channel use) that only its source states, sources change, and the table may be wrong "
      "where you are.");
}

QStringList RegionLines() {
  QStringList lines;
  // The padding lines up the columns but never cuts: a longer region or band text pushes the rest
  // of its line right.
  for (const TBand& band : Bands())
    lines << QStringLiteral("%1  %2  %3; edition: %4")
                 .arg(band.region.leftJustified(3), BandText(band).leftJustified(20), band.source,
                      band.edition);
  return lines << RegionsNote();
}

QJsonArray RegionsJson() {
  QJsonArray bands;
  // The edges stay plain kHz numbers, cast because QJsonValue has no constructor for unsigned
  // integers. The note that ends the text listing is not part of the array.
  for (const TBand& band : Bands())
    bands.append(QJsonObject{{QStringLiteral("region"), band.region},
                             {QStringLiteral("lowKHz"), qint64(band.lowKHz)},
                             {QStringLiteral("highKHz"), qint64(band.highKHz)},
                             {QStringLiteral("source"), band.source},
                             {QStringLiteral("edition"), band.edition}});
  return bands;
}

std::optional<QString> RegionNameProblem(const QString& typed, QString& region) {
  // The output is overwritten even on failure, so an unknown name leaves `region` empty.
  region = FindRegion(Bands(), typed);
  if (!region.isEmpty()) return std::nullopt;
  return QStringLiteral(
             "--region: \"%1\" is not in the band table; the regions are %2 "
             "(kvrctl regions lists the bands)")
      .arg(typed, RegionNames(Bands()).join(QStringLiteral(", ")));
}

std::optional<QString> RegionWarning(const QString& region, std::uint32_t kHz) {
  const TRegionCheck check = CheckRegion(Bands(), region, kHz);
  // A check that names no band gives no warning either, which keeps the dereferences below valid.
  if (check.inside || !check.band) return std::nullopt;
  return QStringLiteral(
             "%1 MHz lies outside every band listed for %2; the nearest is %3 under %4; "
             "edition: %5")
      .arg(MegahertzText(kHz), region, BandText(*check.band), check.band->source,
           check.band->edition);
}

std::optional<QString> ApplyVerifyAndRegion(const QString& region, bool strict, bool verifyOnly,
                                            TRequest& request) {
  // A value-initialised field set has every flag false, so this catches a verify with nothing
  // named.
  if (request.command == TCommand::Verify && request.named == TFieldSet{})
    return QStringLiteral(
        "verify needs the values to compare: parameters (--freq, --power, ...) "
        "or --from FILE");
  if (verifyOnly) {
    if (request.named == TFieldSet{})
      return QStringLiteral(
          "--verify-only needs the values to compare: parameters (--freq, --power, ...) or "
          "--from FILE");
    // The comparison works on values read from the module, so it cannot go together with skipping
    // the read.
    if (!request.readFirst)
      return QStringLiteral("--verify-only reads every module; drop --no-read-first");
    request.verifyOnly = true;
  }
  // Without a region there is nothing to judge, and --strict-region alone is an error rather than
  // silently ignored.
  if (region.isEmpty()) {
    if (strict) return QStringLiteral("--strict-region goes with --region NAME");
    return std::nullopt;
  }
  // On success this also stores the table's spelling in the request, which the frequency check
  // below looks up.
  if (const auto problem = RegionNameProblem(region, request.region)) return problem;
  // Stored before the check below because the commands skipped there still have to apply it later.
  request.strictRegion = strict;
  // compare learns its frequencies from files and modules, and write and verify without a
  // frequency named learn it from the module: each checks them itself once it has them.
  // A plan's frequencies are judged row by row.
  const bool known = (request.command == TCommand::Program && !request.PlanGivesFrequency()) ||
                     ((request.command == TCommand::Write || request.command == TCommand::Verify) &&
                      request.named[0]);
  // Only the strict case is decided here; without it an outside frequency passes this function
  // unremarked. For example, write with --freq is checked now, write without it is not.
  if (strict && known) {
    if (const auto warning = RegionWarning(request.region, request.params.kHz))
      return QStringLiteral("--strict-region: ") + *warning;
  }
  return std::nullopt;
}

}  // namespace kvr::cli
