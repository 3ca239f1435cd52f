// The waits between the steps of an exchange, behind an interface so that a test can run them
// on a clock of its own.
#pragma once

namespace kvr {

class IWait {
 public:
  virtual ~IWait() = default;
  // Waits at least `ms` milliseconds. Whatever else may run meanwhile (window events, a port
  // change, the window closing) is the implementation's: callers look again afterwards.
  virtual void Wait(int ms) = 0;
};

// The real wait: PumpDelay, which keeps the window alive.
IWait& PumpDelayWait();

}  // namespace kvr
