/*
 * Scores each candidate against the typed name in lower case and keeps the lowest score within the
 * limit.
 */
#include "protocol/NearestName.h"

#include <algorithm>
#include <vector>

namespace kvr {
namespace {

// Levenshtein distance in a single row: before row[j] is overwritten, its old value is saved as
// the diagonal for the next column.
int EditDistance(const QString& a, const QString& b) {
  std::vector<int> row(std::size_t(b.size()) + 1);
  for (std::size_t j = 0; j < row.size(); ++j)
    row[j] = int(j);
  for (qsizetype i = 1; i <= a.size(); ++i) {
    int diagonal = row[0];
    row[0] = int(i);
    for (qsizetype j = 1; j <= b.size(); ++j) {
      const int above = row[std::size_t(j)];
      row[std::size_t(j)] = std::min(
          {above + 1, row[std::size_t(j - 1)] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row.back();
}

}  // namespace

QString NearestName(const QString& typed, const QStringList& candidates) {
  const QString wanted = typed.toLower();
  QString best;
  int bestScore = 0;
  for (const QString& candidate : candidates) {
    const QString known = candidate.toLower();
    int score = EditDistance(wanted, known);
    const bool prefix = std::min(wanted.size(), known.size()) >= 3 &&
                        (known.startsWith(wanted) || wanted.startsWith(known));
    // A prefix match scores 0, level with an exact one. Otherwise the shorter word sets the limit:
    // three letters allow one edit, four allow two.
    if (prefix)
      score = 0;
    else if (score > (std::min(wanted.size(), known.size()) >= 4 ? 2 : 1))
      continue;
    // Strictly less, so the earlier candidate wins a tie.
    if (best.isEmpty() || score < bestScore) {
      best = candidate;
      bestScore = score;
    }
  }
  return best;
}

}  // namespace kvr
