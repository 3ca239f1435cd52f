// Where kvrctl's ports run: every port's link, timers and blocking work on one thread and one
// clock. Each exchange is steps on a timer, so one thread serves hundreds of ports: it sleeps
// until the next due time of any of them, runs what is due (a few system calls a port) and
// sleeps again. The real station is this process's Qt event loop with one precise timer over
// every due time (TStepClock) and a small pool of threads for what may block; a test's station is
// a virtual clock over scripted lines, where every step lands at an exact moment.
#pragma once

#include "control/StepTimer.h"
#include "serial/Link.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace kvr::cli {

class IStation {
 public:
  virtual ~IStation() = default;

  // The link of a port: the real serial link, or a test's scripted line.
  virtual std::unique_ptr<ISerialLink> NewLink(const QString& port) = 0;
  virtual std::unique_ptr<IStepTimer> NewTimer() = 0;
  // The timer of a port's presence poll: on the real station its ticks may come a few
  // milliseconds late, on a grid every port shares, as a coarse timer's do.
  virtual std::unique_ptr<IStepTimer> NewTickTimer() { return NewTimer(); }
  virtual IBlockingWork& Work() = 0;
  // A monotonic clock in milliseconds, the one the timers run on.
  virtual qint64 NowMs() const = 0;
  // Whether a port is named on the station: the real one lists the system's ports.
  virtual bool Knows(const QString& port) const = 0;
  // Who else has the port open, for a reply that did not come (OtherReadersNote); empty for
  // none.
  virtual QString OtherReaders(const QString& port) const = 0;

  // Runs the loop until `finished` says so; it is asked again after everything that may change
  // it (a due step, blocking work coming back, a watched descriptor).
  virtual void Run(const std::function<bool()>& finished) = 0;
  // Calls `readable` from the loop whenever `fd` has something to read (the stop signals).
  virtual void Watch(int fd, std::function<void()> readable) = 0;
  // Looks at `fd` no more: a descriptor that hung up stays readable and would wake the loop at
  // every turn. Safe from inside its own `readable`.
  virtual void Unwatch(int fd) = 0;
  // Calls `changed` from the loop whenever a port comes or goes (program --all), and lists the
  // ports there are.
  virtual void WatchPorts(std::function<void()> changed) = 0;
  virtual QStringList Ports() const = 0;
};

// The real station: this thread's event loop, the system's ports, and at most `blockingThreads`
// threads for blocking work, so that a slow disk or a stuck adapter holds up no port but its
// own.
std::unique_ptr<IStation> RealStation(int blockingThreads = 3);

}  // namespace kvr::cli
