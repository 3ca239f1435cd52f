#include "records/UnitIds.h"

#include "protocol/EscapedText.h"

#include <utility>

namespace kvr {
namespace {

bool IsDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }

// Where the number at the end of `id` begins; id.size() when there is none.
qsizetype NumberStart(const QString& id) {
  qsizetype start = id.size();
  while (start > 0 && IsDigit(id[start - 1]))
    --start;
  return start;
}

}  // namespace

bool HasUnitNumber(const QString& id) { return NumberStart(id) < id.size(); }

std::optional<QString> NextUnitId(const QString& id) {
  const qsizetype start = NumberStart(id);
  if (start == id.size()) return std::nullopt;
  // Decimal addition on the text itself: any number of digits, leading zeros kept.
  QString next = id;
  qsizetype i = next.size() - 1;
  for (; i >= start; --i) {
    if (next[i] != QLatin1Char('9')) {
      next[i] = QChar(next[i].unicode() + 1);
      return next;
    }
    next[i] = QLatin1Char('0');
  }
  // Every digit was a nine: one more digit rather than a number used before.
  next.insert(start, QLatin1Char('1'));
  return next;
}

QString UnitIdProblem(const QString& id) {
  if (id.isEmpty()) return QStringLiteral("an ID needs a number at its end to count up from");
  if (!HasUnitNumber(id))
    return QStringLiteral("\"%1\" ends in no number to count up from (00000001, A0001)")
        .arg(EscapedText(id));
  return {};
}

TUnitIds::TUnitIds(QString first) : m_next(std::move(first)) {}

QString TUnitIds::Next() const {
  const std::lock_guard lock(m_mutex);
  return m_next;
}

QString TUnitIds::Take() {
  const std::lock_guard lock(m_mutex);
  QString taken = m_next;
  m_next = NextUnitId(taken).value_or(taken);
  return taken;
}

}  // namespace kvr
