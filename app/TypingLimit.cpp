#include "app/TypingLimit.h"

#include <algorithm>

namespace kvr {

QValidator::State TTypingLimit::validate(QString& input, int& pos) const {
  if (m_suspended) return Acceptable;
  const qsizetype allowed = std::max<qsizetype>(m_limit, m_length);
  if (input.size() > allowed) {
    // Keep what fits of the insertion, which ends at the cursor.
    const qsizetype excess = input.size() - allowed;
    if (excess > pos) return Invalid;
    input.remove(pos - excess, excess);
    pos -= int(excess);
  }
  return Acceptable;
}

void SetWholeText(QLineEdit* edit, const QString& text) {
  // The only validator the window's edit boxes have.
  auto* limit = static_cast<TTypingLimit*>(const_cast<QValidator*>(edit->validator()));
  if (limit) limit->setSuspended(true);
  edit->setText(text);
  if (limit) limit->setSuspended(false);
}

}  // namespace kvr
