// A production station on the bench: virtual modules on pseudo-terminals, hosted in this
// process, and one `kvrctl program --all` taking them. Two benchmarks:
//
//   bench_station station [SECONDS] [N...]   N ports (default 8 32 128 256) whose modules come
//                                            and go (answer 1 s, silent 1 s, their phases spread
//                                            over the 2 s), programmed for SECONDS (default 40)
//   bench_station plug [PLUGS]               one module appears at a time under an idle
//                                            `program --all` (default 8 plugs): the time from
//                                            its start to its record on disk
//
// station prints, over the span after a warm-up of 5 s:
//   - modules programmed against what the modules offered (one appearance per port every 2 s;
//     only appearances wholly inside the span count, and a port's writes are counted while it
//     is silent, so none is cut in two),
//   - mean and worst time per module, from the poll that found it to its verified record,
//     against the design's waits in it (auto-write 50, read 100 + 100 + 60, write 200 + 100),
//   - kvrctl's CPU share of one core, its memory, threads and descriptors, and each per port.
// The modules' own work runs in this process, not in kvrctl's figures.
#include "BenchSupport.h"
#include "control/PresenceMonitor.h"
#include "protocol/Timing.h"
#include "tools/virtualmodule/VirtualModule.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace kvr::timing;
using kvr::bench::Median;

constexpr int FlapMs = 1000;  // on for a second, off for a second
constexpr int CycleMs = 2 * FlapMs;
constexpr int WarmupMs = 5000;
// From the poll that found the module to its verified record.
constexpr int ModuleWaitsMs =
    AutoWriteDelayMs + ReadSettleMs + ReadSettleMs + ReadReplyMs + WriteSettleMs + WriteReplyMs;
// From the port's appearance to the record: the opening, the first poll, then the module's.
constexpr int PlugFloorMs = BeforeOpenMs + AfterLineSetMs + PollReplyMs + ModuleWaitsMs;

double NowMsExact() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

void SleepMs(long long ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string BinDir;

// kvrctl program --all on the ports named PREFIX*, its records as JSON Lines in `log`.
pid_t StartLine(const QString& prefix, const QString& log) {
  const std::string path = BinDir + "/kvrctl";
  const std::string match = (prefix + QLatin1Char('*')).toStdString();
  const std::string logPath = QFile::encodeName(log).toStdString();
  std::vector<const char*> argv{path.c_str(),  "program",    "--all",         "--match",
                                match.c_str(), "--log-json", logPath.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, const_cast<char**>(argv.data()),
                  environ) != 0) {
    std::fprintf(stderr, "bench_station: cannot start %s\n", path.c_str());
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void StopLine(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// What /proc tells of a running process.
struct TProcess {
  double cpuS = 0;
  long rssKb = 0, hwmKb = 0, threads = 0, fds = 0;

  static TProcess Of(pid_t pid) {
    TProcess p;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
      const QByteArray text = stat.readAll();
      const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
      p.cpuS = (fields.value(11).toDouble() + fields.value(12).toDouble()) /
               double(::sysconf(_SC_CLK_TCK));
    }
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly))
      for (const QByteArray& line : status.readAll().split('\n')) {
        const auto value = [&] { return line.mid(line.indexOf(':') + 1).trimmed().split(' ')[0]; };
        if (line.startsWith("VmRSS:")) p.rssKb = value().toLong();
        if (line.startsWith("VmHWM:")) p.hwmKb = value().toLong();
        if (line.startsWith("Threads:")) p.threads = value().toLong();
      }
    p.fds = QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                .size();
    return p;
  }
};

// The PASS records' elapsed times among the lines of `log` from byte `from` to byte `to`.
std::vector<double> PassTimes(const QString& log, qint64 from, qint64 to) {
  QFile file(log);
  std::vector<double> times;
  if (!file.open(QIODevice::ReadOnly) || !file.seek(from)) return times;
  for (const QByteArray& line : file.read(to - from).split('\n')) {
    const QJsonObject record = QJsonDocument::fromJson(line).object();
    if (record.value(QStringLiteral("result")).toString() == QLatin1String("PASS"))
      times.push_back(record.value(QStringLiteral("elapsedMs")).toDouble());
  }
  return times;
}

// --- station

struct TPort {
  std::unique_ptr<kvr::VirtualModule> module;
  double startMs = 0;  // when its first answering phase began
  // The first and last silent phases seen in the span, with the writes stored by then.
  long long firstCycle = -1, lastCycle = -1;
  std::uint64_t firstWrites = 0, lastWrites = 0;
};

struct TStationResult {
  int ports = 0;
  long long offered = 0, programmed = 0;
  double seconds = 0;
  std::vector<double> times;
  TProcess start, end;
};

bool RunStation(int n, int seconds, TStationResult& result) {
  QTemporaryDir runtime;
  ::setenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()).constData(), 1);
  const QString log = runtime.filePath(QStringLiteral("records.jsonl"));
  std::vector<TPort> ports(static_cast<size_t>(n));
  // The modules' phases spread evenly over a cycle, as modules plugged in by hand would be.
  const double base = NowMsExact();
  for (int i = 0; i < n; ++i) {
    SleepMs(llround(base + double(i) * CycleMs / n - NowMsExact()));
    kvr::VirtualModule::Options options;
    options.name = QStringLiteral("st%1").arg(i, 3, 10, QLatin1Char('0'));
    options.faults.flapSeconds = FlapMs / 1000;
    auto module = std::make_unique<kvr::VirtualModule>(options);
    const double before = NowMsExact();
    if (!module->Start()) {
      std::fprintf(stderr, "bench_station: %s\n", qPrintable(module->errorString()));
      return false;
    }
    ports[size_t(i)].startMs = (before + NowMsExact()) / 2;
    ports[size_t(i)].module = std::move(module);
  }
  const pid_t line = StartLine(QStringLiteral("st"), log);
  SleepMs(WarmupMs);
  const double spanStart = NowMsExact();
  result.start = TProcess::Of(line);
  const qint64 logFrom = QFileInfo(log).size();
  const double spanEnd = spanStart + seconds * 1000.0;
  // Every port is looked at in the middle of each of its silent phases, when no write of its
  // is under way.
  for (;;) {
    const double now = NowMsExact();
    if (now >= spanEnd) break;
    for (TPort& port : ports) {
      const double into = now - port.startMs;
      const long long cycle = (long long)std::floor(into / CycleMs);
      const double phase = into - double(cycle) * CycleMs;
      if (phase < FlapMs + 300 || phase > FlapMs + 700) continue;
      if (port.lastCycle == cycle) continue;
      const std::uint64_t writes = port.module->counters().writesReceived;
      if (port.firstCycle < 0) {
        port.firstCycle = cycle;
        port.firstWrites = writes;
      }
      port.lastCycle = cycle;
      port.lastWrites = writes;
    }
    SleepMs(50);
  }
  result.end = TProcess::Of(line);
  const qint64 logTo = QFileInfo(log).size();
  StopLine(line);
  result.ports = n;
  result.seconds = (spanEnd - spanStart) / 1000;
  for (const TPort& port : ports) {
    if (port.firstCycle < 0) continue;
    result.offered += port.lastCycle - port.firstCycle;
    result.programmed += (long long)(port.lastWrites - port.firstWrites);
  }
  ports.clear();
  result.times = PassTimes(log, logFrom, logTo);
  return true;
}

bool Station(int seconds, const std::vector<int>& sizes) {
  std::printf(
      "station: kvrctl program --all on N virtual modules (on 1 s, off 1 s, phases spread), "
      "%d s after a %d s warm-up\n",
      seconds, WarmupMs / 1000);
  std::vector<TStationResult> results;
  std::printf("%5s %9s %9s %6s %8s %8s %8s %7s %8s %7s %6s %7s %6s\n", "N", "offered/h", "done/h",
              "ratio", "mean ms", "+waits", "worst ms", "CPU %", "CPU%/port", "RSS MiB", "KiB/p",
              "threads", "fds");
  for (int n : sizes) {
    TStationResult r;
    if (!RunStation(n, seconds, r)) return false;
    double mean = 0;
    for (double t : r.times)
      mean += t / double(std::max<size_t>(r.times.size(), 1));
    const double worst = r.times.empty() ? 0 : *std::max_element(r.times.begin(), r.times.end());
    const double cpu = 100 * (r.end.cpuS - r.start.cpuS) / r.seconds;
    // Each port offers one appearance per cycle; the span's own counts give the ratio.
    const double offeredPerHour = n * 3600000.0 / CycleMs;
    const double ratio = r.offered ? double(r.programmed) / double(r.offered) : 0.0;
    std::printf("%5d %9.0f %9.0f %6.3f %8.1f %+8.1f %8.0f %7.2f %8.4f %7.1f %6.0f %7ld %6ld\n", n,
                offeredPerHour, ratio * offeredPerHour, ratio, mean, mean - ModuleWaitsMs, worst,
                cpu, cpu / n, double(r.end.rssKb) / 1024, double(r.end.rssKb) / n, r.end.threads,
                r.end.fds);
    std::fflush(stdout);
    results.push_back(r);
  }
  if (results.size() > 1) {
    const TStationResult &a = results.front(), &b = results.back();
    const double ports = b.ports - a.ports;
    const double cpuA = 100 * (a.end.cpuS - a.start.cpuS) / a.seconds;
    const double cpuB = 100 * (b.end.cpuS - b.start.cpuS) / b.seconds;
    std::printf(
        "each port more, from N=%d to N=%d: %.4f %% of a core, %.1f KiB resident, %.2f threads, "
        "%.2f descriptors\n",
        a.ports, b.ports, (cpuB - cpuA) / ports, double(b.end.rssKb - a.end.rssKb) / ports,
        double(b.end.threads - a.end.threads) / ports, double(b.end.fds - a.end.fds) / ports);
  }
  std::printf("design waits per module: %d ms (auto-write %d, read %d, write %d)\n", ModuleWaitsMs,
              AutoWriteDelayMs, ReadSettleMs + ReadSettleMs + ReadReplyMs,
              WriteSettleMs + WriteReplyMs);
  return true;
}

// --- plug to PASS

bool Plug(int plugs) {
  QTemporaryDir runtime;
  ::setenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()).constData(), 1);
  const QString log = runtime.filePath(QStringLiteral("records.jsonl"));
  const pid_t line = StartLine(QStringLiteral("plug"), log);
  // The line is up once it has made the record file.
  for (int i = 0; i < 500 && !QFile::exists(log); ++i)
    SleepMs(10);
  SleepMs(500);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (watch < 0 || ::inotify_add_watch(watch, QFile::encodeName(log).constData(),
                                       IN_CLOSE_WRITE | IN_MODIFY) < 0) {
    std::fprintf(stderr, "bench_station: cannot watch %s\n", qPrintable(log));
    StopLine(line);
    return false;
  }
  std::vector<double> times;
  for (int i = 0; i < plugs; ++i) {
    const qint64 size = QFileInfo(log).size();
    kvr::VirtualModule::Options options;
    options.name = QStringLiteral("plug%1").arg(i);
    kvr::VirtualModule module(options);
    const double t0 = NowMsExact();
    if (!module.Start()) {
      std::fprintf(stderr, "bench_station: %s\n", qPrintable(module.errorString()));
      break;
    }
    // The record is on disk once the file holds a whole line more: kvrctl syncs it before it
    // closes the file.
    bool done = false;
    while (!done) {
      pollfd pfd{watch, POLLIN, 0};
      if (::poll(&pfd, 1, 5000) <= 0) break;
      char events[4096];
      if (::read(watch, events, sizeof events) <= 0) break;
      QFile file(log);
      if (file.open(QIODevice::ReadOnly) && file.size() > size && file.seek(size) &&
          file.readAll().endsWith('\n'))
        done = true;
    }
    if (!done) {
      std::fprintf(stderr, "bench_station: no record for plug %d\n", i);
      break;
    }
    times.push_back(NowMsExact() - t0);
    module.Stop();
    SleepMs(700);
  }
  ::close(watch);
  StopLine(line);
  if (times.empty()) return false;
  const double median = Median(times);
  std::printf(
      "plug to PASS under program --all, %zu plugs: median %.1f ms (%.1f to %.1f); floor %d ms "
      "(opening %d + %d, first poll %d, auto-write %d, read %d, write %d): %+.1f ms\n",
      times.size(), median, *std::min_element(times.begin(), times.end()),
      *std::max_element(times.begin(), times.end()), PlugFloorMs, BeforeOpenMs, AfterLineSetMs,
      PollReplyMs, AutoWriteDelayMs, ReadSettleMs + ReadSettleMs + ReadReplyMs,
      WriteSettleMs + WriteReplyMs, median - PlugFloorMs);
  return true;
}

int Usage() {
  std::fprintf(stderr, "usage: bench_station station [SECONDS] [N...] | plug [PLUGS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const auto folder = kvr::bench::PrepareDriver();
  if (!folder) return 1;
  BinDir = *folder;
  // Each module holds five descriptors.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (argc < 2) return Usage();
  const std::string what = argv[1];
  if (what == "station") {
    const int seconds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 40;
    std::vector<int> sizes;
    for (int i = 3; i < argc; ++i)
      sizes.push_back(std::clamp(std::atoi(argv[i]), 1, 1000));
    if (sizes.empty()) sizes = {8, 32, 128, 256};
    return Station(seconds, sizes) ? 0 : 1;
  }
  if (what == "plug") return Plug(argc > 2 ? std::max(1, std::atoi(argv[2])) : 8) ? 0 : 1;
  return Usage();
}
