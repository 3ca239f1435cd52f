#pragma once

#include <QTimer>

namespace kvr {

namespace timing {

inline constexpr int StatusClearMs = 1200;  // Timer1: a status text stays this long

}  // namespace timing

// Starting a timer that already runs leaves it on its current interval; only a start from the
// stopped state begins a new one. QTimer::start() would restart it, so that a status text shown
// while Timer1 runs would stay up longer than its 1.2 s.
inline void StartTimer(QTimer& timer) {
  if (!timer.isActive()) timer.start();
}

}  // namespace kvr
