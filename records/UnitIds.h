// Unit IDs: the name each module gets in its record, so that a unit can be traced afterwards.
// An ID is any text that ends in a number; the next one has that number one higher, in the
// same width: 00000099, 00000100; A0009, A0010. An ID is never handed out twice, so a number
// that has run out of digits grows by one (99 to 100, A99 to A100, 99999999 to 100000000)
// rather than starting again at zero.
#pragma once

#include <QString>

#include <mutex>
#include <optional>

namespace kvr {

// Whether `id` ends in a number (ASCII digits) that can be stepped.
bool HasUnitNumber(const QString& id);

// The ID after `id`; nothing when `id` ends in no number.
std::optional<QString> NextUnitId(const QString& id);

// Why `id` cannot start a run of IDs, for a message; empty when it can.
QString UnitIdProblem(const QString& id);

// The IDs a run hands out, from a first one on: each module that passes takes the next. Safe to
// call from several threads; each ID goes to exactly one caller.
class TUnitIds {
 public:
  // `first` must end in a number (UnitIdProblem(first) empty).
  explicit TUnitIds(QString first);

  // The ID the next Take() gives, without taking it.
  QString Next() const;
  // The next ID, stepped past so that nobody else gets it.
  QString Take();

 private:
  mutable std::mutex m_mutex;
  QString m_next;
};

}  // namespace kvr
