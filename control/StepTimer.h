// What an exchange asks of whoever drives it. An exchange with a module is a few steps with
// fixed waits between them (send, wait 40 ms, collect what came); it never waits itself. Each
// step asks its driver to come back after the next wait, and the driver's own loop (the window's
// event loop, kvrctl's one deadline queue, a test's virtual clock) calls it back.
#pragma once

#include <functional>

namespace kvr {

class IStepTimer {
 public:
  virtual ~IStepTimer() = default;
  // Calls `due` once `ms` have passed, never sooner, from the driver's loop; replaces whatever
  // was asked before, so a stale call can never come.
  virtual void CallAfter(int ms, std::function<void()> due) = 0;
  // Forgets what was asked.
  virtual void Cancel() = 0;
  // Whether a call is asked for and has not come yet.
  virtual bool Pending() const = 0;
};

// Work that may stay long in the kernel: opening a device (some adapters answer the open only
// after a USB round trip), a busy port's diagnosis, a record synced to a slow disk.
class IBlockingWork {
 public:
  virtual ~IBlockingWork() = default;
  // Runs `work`, then `then` on the caller's thread. A driver with other ports to serve runs
  // `work` on another thread meanwhile; `then` may also come before Run returns.
  virtual void Run(std::function<void()> work, std::function<void()> then) = 0;
};

// Runs the work and what follows at once, on the calling thread: for a driver of one port, the
// window, where nothing else waits for the thread meanwhile.
IBlockingWork& InlineWork();

}  // namespace kvr
