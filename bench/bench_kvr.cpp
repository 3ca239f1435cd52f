// The benchmarks of the utility, each against a reference run side by side in the same
// invocation, so that the printed ratios hold on a loaded machine where absolute times do not.
//
//   bench_kvr startup [RUNS]        start to first paint and peak memory: kvrtool against a
//                                   bare QWidget program (probe_bare), interleaved, and the
//                                   bare window with one line of text for memory; on an X
//                                   display, also start to the main window mapped, as an
//                                   outside X client sees it, in the same runs, with the
//                                   window of one line of text beside it for what text costs
//   bench_kvr poll [SECONDS]        CPU while polling a present module (kvrsim) against a bare
//                                   5 Hz timer, and that timer coming back 40 ms after each tick,
//                                   all running at the same time
//   bench_kvr kvrctl [RUNS]         kvrctl detect, read and write (with and without the read
//                                   first) against kvrsim: wall time against the sum of the
//                                   design's waits
//   bench_kvr soak MINUTES [FLAP]   the window with AutoWrite on against a kvrsim that answers
//                                   and falls silent every FLAP seconds (default 5); samples
//                                   memory, descriptors and CPU every 10 s and reports growth
//
// The programs are taken from the folder of this one (build/bin). Each run gets its own
// runtime folder and KVR.ini; the window runs on the platform the environment gives
// (QT_QPA_PLATFORM, DISPLAY), offscreen when there is none.
#include "BenchSupport.h"
#include "protocol/Timing.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#ifdef KVR_BENCH_XCB
#include <xcb/xcb.h>
#endif

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace kvr::timing;
using kvr::bench::Median;

long long MonotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

std::string BinDir;

// A child process whose standard output (and, unless kept, standard error) comes through a
// pipe.
struct TChild {
  pid_t pid = -1;
  std::FILE* out = nullptr;

  // Starts `program` (a name in the bench's folder) with `args`.
  static TChild Start(const std::string& program, const std::vector<std::string>& args,
                      bool quietErrors = true) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    if (quietErrors)
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const std::string path = BinDir + "/" + program;
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    TChild child;
    if (posix_spawn(&child.pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "bench_kvr: cannot start %s\n", path.c_str());
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    child.out = ::fdopen(fds[0], "r");
    return child;
  }

  // The next line of output, without its line end; nothing at the end of the output.
  std::optional<std::string> Line() {
    char buffer[512];
    if (!std::fgets(buffer, sizeof buffer, out)) return std::nullopt;
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.pop_back();
    return line;
  }

  // The first line that starts with `word`, its remainder.
  std::optional<std::string> Field(const char* word) {
    const size_t n = std::strlen(word);
    while (auto line = Line())
      if (line->compare(0, n, word) == 0 && line->size() > n && (*line)[n] == ' ')
        return line->substr(n + 1);
    return std::nullopt;
  }

  int Wait() {
    if (out) std::fclose(out);
    out = nullptr;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void Stop() {
    ::kill(pid, SIGTERM);
    Wait();
  }
};

// CPU seconds (user + system) of a running process, from /proc.
double ProcessCpu(pid_t pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return 0;
  const QByteArray text = stat.readAll();
  // Fields after the command name, which is in parentheses and may hold blanks.
  const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
  const double ticks = double(::sysconf(_SC_CLK_TCK));
  return (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks;
}

long StatusKb(pid_t pid, const char* field) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  const QByteArray key = QByteArray(field) + ':';
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith(key)) return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
  return -1;
}

int OpenDescriptors(pid_t pid) {
  const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
  return int(fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
}

// A private runtime folder (for the single-instance guard and the virtual ports) and a KVR.ini
// that names the virtual module's port.
class TScene {
 public:
  TScene() {
    ::setenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir.path()).constData(), 1);
    if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") &&
        !std::getenv("WAYLAND_DISPLAY"))
      ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QFile ini(SettingsFile());
    if (ini.open(QIODevice::WriteOnly)) ini.write("[PARA]\nSetupBox=benchmodem\n");
  }
  ~TScene() { StopModule(); }

  std::string SettingsPath() const {
    return (m_dir.path() + QStringLiteral("/KVR.ini")).toStdString();
  }
  QString SettingsFile() const { return m_dir.path() + QStringLiteral("/KVR.ini"); }

  // Starts kvrsim as "benchmodem" with `extra` options; returns once its port is ready.
  void StartModule(std::vector<std::string> extra = {}) {
    StopModule();
    extra.insert(extra.begin(), {"--name", "benchmodem"});
    m_module = TChild::Start("kvrsim", extra);
    if (!m_module->Line()) {
      std::fprintf(stderr, "bench_kvr: kvrsim did not start\n");
      std::exit(1);
    }
  }
  void StopModule() {
    if (m_module) m_module->Stop();
    m_module.reset();
  }

 private:
  QTemporaryDir m_dir;
  std::optional<TChild> m_module;
};

// --- start-up

struct TStart {
  double paintMs = 0;
  long hwmKb = 0;
  double mappedMs = -1;  // none without an X display
};

// An X client of its own, as a user's desktop would be: it watches the root window for the
// windows that other clients map.
class TMapWatch {
 public:
#ifdef KVR_BENCH_XCB
  TMapWatch() {
    if (!std::getenv("DISPLAY") || std::getenv("QT_QPA_PLATFORM")) return;
    m_connection = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(m_connection)) {
      xcb_disconnect(m_connection);
      m_connection = nullptr;
      return;
    }
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(m_connection);
  }
  ~TMapWatch() {
    if (m_connection) xcb_disconnect(m_connection);
  }
  bool Active() const { return m_connection != nullptr; }
  // Forgets the events of the windows before.
  void Drain() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection))
      std::free(event);
  }
  // CLOCK_MONOTONIC when a top-level window was next mapped; -1 when none came in `ms`.
  long long NextMap(int ms) {
    const long long end = MonotonicNs() + ms * 1000000LL;
    for (;;) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
        const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                            reinterpret_cast<xcb_map_notify_event_t*>(event)->event == m_root;
        std::free(event);
        if (mapped) return MonotonicNs();
      }
      const long long left = end - MonotonicNs();
      if (left <= 0 || xcb_connection_has_error(m_connection)) return -1;
      pollfd pfd{xcb_get_file_descriptor(m_connection), POLLIN, 0};
      ::poll(&pfd, 1, int(left / 1000000) + 1);
    }
  }

 private:
  xcb_connection_t* m_connection = nullptr;
  xcb_window_t m_root = 0;
#else
  bool Active() const { return false; }
  void Drain() {}
  long long NextMap(int) { return -1; }
#endif
};

std::optional<TStart> StartOnce(const std::string& program, const TScene& scene, TMapWatch& watch,
                                std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"--hold", "3000"};
  if (program == "probe_kvrtool") args.insert(args.end(), {"--settings", scene.SettingsPath()});
  args.insert(args.end(), extra.begin(), extra.end());
  if (watch.Active()) watch.Drain();
  const long long t0 = MonotonicNs();
  TChild child = TChild::Start(program, args);
  const long long mapped = watch.Active() ? watch.NextMap(10000) : -1;
  const auto paint = child.Field("paint");
  const auto hwm = child.Field("hwm");
  child.Wait();
  if (!paint || !hwm) return std::nullopt;
  return TStart{double(std::stoll(*paint) - t0) / 1e6, std::stol(*hwm),
                mapped < 0 ? -1.0 : double(mapped - t0) / 1e6};
}

int Startup(int runs) {
  TScene scene;
  scene.StartModule();
  struct TProgram {
    const char* program;
    std::vector<std::string> extra;
    std::vector<double> paintMs, hwmKb, mappedMs;
  };
  TProgram tool{"probe_kvrtool", {}, {}, {}, {}}, bare{"probe_bare", {}, {}, {}, {}},
      text{"probe_bare", {"--text"}, {}, {}, {}};
  TMapWatch watch;
  for (int i = 0; i < runs; ++i) {
    for (TProgram* p : {&tool, &bare, &text}) {
      const auto start = StartOnce(p->program, scene, watch, p->extra);
      if (!start) {
        std::fprintf(stderr, "bench_kvr: %s did not paint\n", p->program);
        return 1;
      }
      p->paintMs.push_back(start->paintMs);
      p->hwmKb.push_back(double(start->hwmKb));
      if (start->mappedMs >= 0) p->mappedMs.push_back(start->mappedMs);
    }
  }
  const double t = Median(tool.paintMs), b = Median(bare.paintMs);
  std::printf("start to first paint, median of %d interleaved runs\n", runs);
  std::printf("  kvrtool %.1f ms, bare QWidget %.1f ms: ratio %.2f\n", t, b, t / b);
  if (!tool.mappedMs.empty() && !bare.mappedMs.empty()) {
    const auto range = [](const std::vector<double>& v) {
      return std::make_pair(*std::min_element(v.begin(), v.end()),
                            *std::max_element(v.begin(), v.end()));
    };
    const double tm = Median(tool.mappedMs), bm = Median(bare.mappedMs);
    const auto [tl, th] = range(tool.mappedMs);
    const auto [bl, bh] = range(bare.mappedMs);
    std::printf("start to main window mapped, seen by an outside X client, same runs\n");
    std::printf(
        "  kvrtool %.1f ms (%.0f to %.0f), bare QWidget %.1f ms (%.0f to %.0f): ratio %.2f\n", tm,
        tl, th, bm, bl, bh, tm / bm);
    // What any window with text pays before it is mapped: the font configuration, and the
    // accessibility bridge's wait for the session bus, which the first text brings forward.
    if (!text.mappedMs.empty()) {
      const double xm = Median(text.mappedMs);
      std::printf(
          "  (the bare QWidget with one line of text: %.1f ms, ratio %.2f; kvrtool to it %.2f)\n",
          xm, xm / bm, tm / xm);
    }
  } else if (!watch.Active()) {
    std::printf("  (no X display or no xcb in this build: start to mapped not measured)\n");
  }
  const double th = Median(tool.hwmKb) / 1024, bh = Median(bare.hwmKb) / 1024,
               xh = Median(text.hwmKb) / 1024;
  std::printf("peak resident memory 3 s after the first paint\n");
  std::printf("  kvrtool %.1f MiB, bare QWidget %.1f MiB: ratio %.2f, %+.1f MiB\n", th, bh, th / bh,
              th - bh);
  std::printf("  (the bare QWidget with one line of text: %.1f MiB, %+.1f MiB)\n", xh, xh - bh);
  return 0;
}

// --- CPU while polling

int Poll(int seconds) {
  TScene scene;
  scene.StartModule();
  const std::string hold = std::to_string((seconds + 2) * 1000);
  const std::vector<std::string> timing{"--hold", hold, "--warmup", "2000"};
  std::vector<std::string> toolArgs{"--settings", scene.SettingsPath()}, waitsArgs{"--poll-waits"};
  toolArgs.insert(toolArgs.end(), timing.begin(), timing.end());
  waitsArgs.insert(waitsArgs.end(), timing.begin(), timing.end());
  TChild tool = TChild::Start("probe_kvrtool", toolArgs);
  TChild bare = TChild::Start("probe_bare", timing);
  TChild waits = TChild::Start("probe_bare", waitsArgs);
  const auto toolCpu = tool.Field("cpu");
  const auto bareCpu = bare.Field("cpu");
  const auto waitsCpu = waits.Field("cpu");
  tool.Wait();
  bare.Wait();
  waits.Wait();
  if (!toolCpu || !bareCpu || !waitsCpu) {
    std::fprintf(stderr, "bench_kvr: a probe did not report\n");
    return 1;
  }
  const auto percent = [](const std::string& field) {
    double cpu = 0, wall = 1;
    std::sscanf(field.c_str(), "%lf %lf", &cpu, &wall);
    return 100 * cpu / wall;
  };
  const double tp = percent(*toolCpu), bp = percent(*bareCpu), wp = percent(*waitsCpu);
  std::printf("CPU over %d s, side by side\n", seconds);
  std::printf(
      "  kvrtool polling a present module %.3f %% of a core, bare 5 Hz timer %.3f %%:"
      " ratio %.1f\n",
      tp, bp, bp > 0 ? tp / bp : 0.0);
  std::printf(
      "  the bare timer coming back %d ms after each tick, as the poll does: %.3f %%, kvrtool's"
      " ratio to it %.1f\n",
      PollReplyMs, wp, wp > 0 ? tp / wp : 0.0);
  return 0;
}

// --- kvrctl

int Kvrctl(int runs) {
  TScene scene;
  scene.StartModule();
  struct TCommand {
    const char* name;
    std::vector<std::string> options;
    int waitsMs;
  };
  const int open = BeforeOpenMs + AfterLineSetMs;
  const int read = ReadSettleMs + ReadSettleMs + ReadReplyMs;
  const int write = WriteSettleMs + WriteReplyMs;
  // write reads the module first (to show what changes) unless told not to; without the read
  // it needs all six values.
  const std::vector<std::string> all{"--freq",   "434",     "--air-rate",    "10K/9.6K",
                                     "--power",  "7 (MAX)", "--serial-rate", "9600bps",
                                     "--parity", "Disable", "--wake",        "1.0s"};
  std::vector<std::string> noRead{"--no-read-first"};
  noRead.insert(noRead.end(), all.begin(), all.end());
  const TCommand commands[] = {
      {"detect", {}, open + PollReplyMs},
      {"read", {}, open + read},
      {"write --no-read-first", noRead, open + write},
      {"write", all, open + read + write},
  };
  constexpr int Commands = int(std::size(commands));
  std::vector<double> walls[Commands], bare;
  for (int i = 0; i < runs; ++i) {
    const long long b0 = MonotonicNs();
    TChild(TChild::Start("probe_exit", {})).Wait();
    bare.push_back(double(MonotonicNs() - b0) / 1e6);
    for (int c = 0; c < Commands; ++c) {
      std::vector<std::string> args{
          std::string(commands[c].name).substr(0, std::string(commands[c].name).find(' '))};
      args.insert(args.end(), commands[c].options.begin(), commands[c].options.end());
      args.push_back("benchmodem");
      const long long t0 = MonotonicNs();
      TChild child = TChild::Start("kvrctl", args);
      while (child.Line()) {
      }
      const int status = child.Wait();
      walls[c].push_back(double(MonotonicNs() - t0) / 1e6);
      if (status != 0) {
        std::fprintf(stderr, "bench_kvr: kvrctl %s exited with %d\n", commands[c].name, status);
        return 1;
      }
    }
  }
  std::printf("kvrctl wall time against the design's waits, median of %d interleaved runs\n", runs);
  for (int c = 0; c < Commands; ++c) {
    const double wall = Median(walls[c]);
    const std::string name = commands[c].name;
    std::printf("  %-23s %6.1f ms, waits %3d ms: ratio %.3f, %+.1f ms\n", name.c_str(), wall,
                commands[c].waitsMs, wall / commands[c].waitsMs, wall - commands[c].waitsMs);
  }
  std::printf("  (a Qt console program that only starts and ends takes %.1f ms here)\n",
              Median(bare));
  return 0;
}

// --- soak

int Soak(int minutes, int flapSeconds) {
  TScene scene;
  scene.StartModule({"--flap", std::to_string(flapSeconds)});
  // The window with AutoWrite ticked, so every reappearance of the module gets its write.
  TChild tool =
      TChild::Start("probe_kvrtool", {"--settings", scene.SettingsPath(), "--hold",
                                      std::to_string(minutes * 60000 + 5000), "--autowrite"});
  if (!tool.Field("paint")) {
    std::fprintf(stderr, "bench_kvr: the window did not start\n");
    return 1;
  }
  std::printf("soak: %d min against kvrsim --flap %d, AutoWrite on\n", minutes, flapSeconds);
  std::printf("%8s %10s %10s %6s %8s\n", "min", "VmRSS kB", "VmHWM kB", "fds", "CPU %");
  const long long start = MonotonicNs();
  double lastCpu = ProcessCpu(tool.pid);
  long long lastT = start;
  long firstRss = -1, lastRss = 0;
  int firstFds = -1, lastFds = 0, minFds = 1 << 30, maxFds = 0;
  double cpuSum = 0;
  int samples = 0;
  for (;;) {
    ::usleep(10 * 1000 * 1000);
    const long long now = MonotonicNs();
    if (now - start > (long long)minutes * 60 * 1000000000LL) break;
    const double cpu = ProcessCpu(tool.pid);
    const double share = 100 * (cpu - lastCpu) / (double(now - lastT) / 1e9);
    lastCpu = cpu;
    lastT = now;
    const long rss = StatusKb(tool.pid, "VmRSS");
    const int fds = OpenDescriptors(tool.pid);
    if (rss < 0) {
      std::fprintf(stderr, "bench_kvr: the window ended early\n");
      return 1;
    }
    // The first minute lets the window finish settling (fonts, the first write).
    if (now - start >= 60 * 1000000000LL) {
      if (firstRss < 0) {
        firstRss = rss;
        firstFds = fds;
      }
      lastRss = rss;
      lastFds = fds;
      minFds = std::min(minFds, fds);
      maxFds = std::max(maxFds, fds);
      cpuSum += share;
      ++samples;
    }
    std::printf("%8.2f %10ld %10ld %6d %8.3f\n", double(now - start) / 60e9, rss,
                StatusKb(tool.pid, "VmHWM"), fds, share);
    std::fflush(stdout);
  }
  tool.Stop();
  if (samples == 0) {
    std::printf("soak: too short to report growth (the first minute is settling)\n");
    return 0;
  }
  std::printf(
      "growth after the first minute: VmRSS %+ld kB, descriptors %+d (%d to %d), "
      "mean CPU %.3f %%\n",
      lastRss - firstRss, lastFds - firstFds, minFds, maxFds, cpuSum / samples);
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_kvr startup [RUNS] | poll [SECONDS] | kvrctl [RUNS] |"
               " soak MINUTES [FLAP]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const auto folder = kvr::bench::PrepareDriver();
  if (!folder) return 1;
  BinDir = *folder;
  if (argc < 2) return Usage();
  const std::string what = argv[1];
  const auto count = [&](int fallback) {
    return argc > 2 ? std::max(1, std::atoi(argv[2])) : fallback;
  };
  if (what == "startup") return Startup(count(5));
  if (what == "poll") return Poll(count(30));
  if (what == "kvrctl") return Kvrctl(count(5));
  if (what == "soak" && argc > 2)
    return Soak(count(1), argc > 3 ? std::max(1, std::atoi(argv[3])) : 5);
  return Usage();
}
