// Waits for a condition that another thread or process makes true, serving this thread's events
// meanwhile. The bound is reached only when something is broken; no test depends on it.
#pragma once

#include <QDeadlineTimer>
#include <QTest>

#include <functional>

namespace kvr::test {

inline bool WaitFor(const std::function<bool()>& condition, int boundMs = 10000) {
  const QDeadlineTimer deadline(boundMs);
  while (!condition()) {
    if (deadline.hasExpired()) return false;
    QTest::qWait(2);
  }
  return true;
}

}  // namespace kvr::test
