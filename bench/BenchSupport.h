// What the benchmark drivers share: the median of their samples, and the folder they were built
// in, where the programs they start lie beside them.
#pragma once

#include <signal.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kvr::bench {

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The driver's own folder; none when it cannot be read. A child that dies early must not take
// the driver with it, so a write to its closed pipe fails instead of raising SIGPIPE.
inline std::optional<std::string> PrepareDriver() {
  ::signal(SIGPIPE, SIG_IGN);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::nullopt;
  self[n] = 0;
  return std::string(self, std::strrchr(self, '/'));
}

}  // namespace kvr::bench
