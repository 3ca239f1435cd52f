// How a user names what a module reports of itself: its family ("71", "35") and its firmware
// version ("1.5"). kvrsim takes them to play a module, kvrctl to refuse the wrong one.
#pragma once

#include <QString>

#include <optional>

namespace kvr::cli {

// The family `text` names, FamilyHB71 or FamilyHB35; blanks around are allowed.
std::optional<int> ParseFamily(const QString& text);

// "X.Y" in tenths (15 for "1.5"), when it is a number with at most one decimal that counts
// (1.50 is 1.5) and lies from `minTenths` to `maxTenths`; blanks around are allowed.
std::optional<int> ParseVersionTenths(const QString& text, int minTenths, int maxTenths);

}  // namespace kvr::cli
