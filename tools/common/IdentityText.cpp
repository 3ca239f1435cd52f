/*
 * Turns typed text into a family constant or a version in whole tenths, giving nullopt for text
 * that names neither.
 */
#include "IdentityText.h"

#include "protocol/ModuleSide.h"

#include <QLocale>

#include <cmath>

namespace kvr::cli {

std::optional<int> ParseFamily(const QString& text) {
  const QString name = text.trimmed();
  for (int family : {FamilyHB71, FamilyHB35})
    if (name == QString::number(family)) return family;
  return std::nullopt;
}

std::optional<int> ParseVersionTenths(const QString& text, int minTenths, int maxTenths) {
  bool ok = false;
  const double value = QLocale::c().toDouble(text.trimmed(), &ok);
  if (!ok || !std::isfinite(value)) return std::nullopt;
  const double tenths = value * 10;
  // Half a tenth of slack lets the range be tested before rounding, so lround is not handed a huge
  // number; the exact bounds are tested after it.
  if (tenths < minTenths - 0.5 || tenths > maxTenths + 0.5) return std::nullopt;
  const long rounded = std::lround(tenths);
  // A version byte says tenths; a typed value between two of them names neither.
  if (std::abs(tenths - double(rounded)) >= 1e-6 || rounded < minTenths || rounded > maxTenths)
    return std::nullopt;
  return int(rounded);
}

}  // namespace kvr::cli
