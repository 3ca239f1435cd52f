// What the presence poll's waits cost: a loop of 200 ms periods, each asking the step clock to
// come back 40 ms later, as a poll's step does, for a while. Prints the CPU time used as percent
// of one core and how much later than asked each step came.
//
//   build/bin/bench_steps [seconds]      (default 10)
#include "control/DeadlineQueue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <sys/resource.h>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  constexpr int PeriodMs = 200;
  constexpr int WaitMs = 40;

  std::vector<double> overshootMs;
  kvr::TStepClock clock;
  const auto step = clock.NewTimer();
  QElapsedTimer wait;
  QTimer period;
  period.setTimerType(Qt::PreciseTimer);
  period.setInterval(PeriodMs);
  QObject::connect(&period, &QTimer::timeout, [&] {
    wait.start();
    step->CallAfter(WaitMs,
                    [&] { overshootMs.push_back(double(wait.nsecsElapsed()) / 1e6 - WaitMs); });
  });

  const double cpuBefore = CpuSeconds();
  QElapsedTimer wall;
  wall.start();
  period.start();
  QTimer::singleShot(seconds * 1000, Qt::PreciseTimer, &app, &QCoreApplication::quit);
  app.exec();
  const double cpu = CpuSeconds() - cpuBefore;
  const double elapsed = double(wall.nsecsElapsed()) / 1e9;

  std::sort(overshootMs.begin(), overshootMs.end());
  const double median = overshootMs.empty() ? 0 : overshootMs[overshootMs.size() / 2];
  const double worst = overshootMs.empty() ? 0 : overshootMs.back();
  std::printf("periods: %zu of %d ms, each waiting %d ms\n", overshootMs.size(), PeriodMs, WaitMs);
  std::printf("cpu: %.3f s in %.1f s = %.2f %% of one core\n", cpu, elapsed, 100.0 * cpu / elapsed);
  std::printf("overshoot: median %.3f ms, max %.3f ms\n", median, worst);
  return 0;
}
