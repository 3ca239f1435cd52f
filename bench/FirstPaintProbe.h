// What the start-up and polling benchmarks watch from inside a program: the moment its first
// window is painted, then, after a hold, the CPU it used while idle and its peak memory.
//
// The probe prints, on standard output:
//   paint NS             CLOCK_MONOTONIC when the first window got its first paint event
//   cpu SECONDS WALL     CPU used from the end of the warm-up to the end of the hold, and the
//                        wall time of that span (only with a hold)
//   hwm KB rss KB        peak and current resident memory at the end
// and then quits the application.
#pragma once

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <sys/resource.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

namespace kvr::bench {

inline long long MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

inline double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A field of /proc/self/status in kB ("VmHWM", "VmRSS").
inline long StatusKb(const char* field) {
  std::FILE* file = std::fopen("/proc/self/status", "r");
  if (!file) return -1;
  char line[256];
  long kb = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, file))
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kb = std::atol(line + n + 1);
  std::fclose(file);
  return kb;
}

// Options: --hold MS (stay that long after the first paint; default 0) and --warmup MS (when
// the CPU count starts; default 0).
struct TProbeOptions {
  int holdMs = 0;
  int warmupMs = 0;

  static TProbeOptions FromArguments(int argc, char** argv) {
    TProbeOptions options;
    for (int i = 1; i + 1 < argc; ++i) {
      if (std::strcmp(argv[i], "--hold") == 0) options.holdMs = std::atoi(argv[i + 1]);
      if (std::strcmp(argv[i], "--warmup") == 0) options.warmupMs = std::atoi(argv[i + 1]);
    }
    return options;
  }
};

class TFirstPaintProbe : public QObject {
 public:
  // `onPaint` runs once the first paint is done.
  explicit TFirstPaintProbe(TProbeOptions options, std::function<void()> onPaint = {})
      : m_options(options), m_onPaint(std::move(onPaint)) {
    qApp->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!m_painted && event->type() == QEvent::Paint && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow()) {
      m_painted = true;
      std::printf("paint %lld\n", MonotonicNs());
      std::fflush(stdout);
      if (m_onPaint) QTimer::singleShot(0, this, m_onPaint);
      QTimer::singleShot(m_options.warmupMs, Qt::PreciseTimer, this, [this] {
        m_cpu = CpuSeconds();
        m_wall = MonotonicNs();
      });
      QTimer::singleShot(m_options.holdMs, Qt::PreciseTimer, this, [this] { Finish(); });
    }
    return false;
  }

 private:
  void Finish() {
    if (m_options.holdMs > 0)
      std::printf("cpu %.6f %.6f\n", CpuSeconds() - m_cpu, double(MonotonicNs() - m_wall) / 1e9);
    std::printf("hwm %ld rss %ld\n", StatusKb("VmHWM"), StatusKb("VmRSS"));
    std::fflush(stdout);
    QApplication::exit(0);
  }

  TProbeOptions m_options;
  std::function<void()> m_onPaint;
  bool m_painted = false;
  double m_cpu = 0;
  long long m_wall = 0;
};

}  // namespace kvr::bench
