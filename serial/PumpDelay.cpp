#include "serial/PumpDelay.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace kvr {

void PumpDelay(int ms) {
  if (ms <= 0) return;
  QElapsedTimer clock;  // monotonic, 64-bit: no wrap-around to handle
  clock.start();
  const qint64 duration = qint64(ms) * 1000000;
  for (;;) {
    const qint64 remaining = duration - clock.nsecsElapsed();
    if (remaining <= 0) return;
    QEventLoop loop;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    bool expired = false;
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
      expired = true;
      loop.quit();
    });
    // Round up: a timer may fire a fraction of a millisecond early, and the wait is a minimum.
    timer.start(int((remaining + 999999) / 1000000));
    loop.exec();
    if (!expired) return;  // the loop was ended from outside: the application is quitting
  }
}

}  // namespace kvr
