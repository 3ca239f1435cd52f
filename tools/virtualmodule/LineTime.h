// Time as the virtual module keeps it: nanoseconds on the monotonic clock, and what a byte takes
// on the 9600-baud line it stands in for.
#pragma once

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace kvr::vm {

inline constexpr std::int64_t NsPerMs = 1000000;
inline constexpr std::int64_t NsPerSecond = 1000000000;
inline constexpr std::int64_t Never = std::numeric_limits<std::int64_t>::max();

// One byte on a 9600-baud line: start bit, eight data bits, stop bit.
inline constexpr std::int64_t ByteNs = 10 * NsPerSecond / 9600;

inline std::int64_t NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * NsPerSecond + ts.tv_nsec;
}

// Absolute deadlines keep a paced reply from drifting by the time each write takes.
inline void SleepUntil(std::int64_t ns) {
  const timespec ts{time_t(ns / NsPerSecond), long(ns % NsPerSecond)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace kvr::vm
