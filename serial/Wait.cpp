/*
 * Adapts PumpDelay to IWait through one stateless object that every caller shares.
 */
#include "serial/Wait.h"

#include "serial/PumpDelay.h"

namespace kvr {
namespace {

class TPumpDelayWait final : public IWait {
 public:
  void Wait(int ms) override { PumpDelay(ms); }
};

}  // namespace

IWait& PumpDelayWait() {
  static TPumpDelayWait wait;
  return wait;
}

}  // namespace kvr
