// A production line on the bench: four virtual modules that come and go (each answers for a
// second, then is silent for a second, in turns) and one `kvrctl program --all` taking them
// all for a while. Prints the modules programmed per hour and how long each module took beyond
// the waits the design puts into it.
//
//   build/bin/bench_production [seconds] [ports]      (default 60 and 4)
//
// The floor per module is the module's own waits: the read before writing (100 + 100 + 60 ms)
// and the write (200 + 100 ms), 560 ms. The auto-write delay (50 ms) that comes first is the
// window's own wait and is counted apart.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int AutoWriteDelayMs = 50;
constexpr int ReadMs = 100 + 100 + 60;
constexpr int WriteMs = 200 + 100;
constexpr int FloorMs = ReadMs + WriteMs;

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  const int ports = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 32) : 4;
  const QString bin = QCoreApplication::applicationDirPath();

  // Ports of this run only: a runtime folder of its own.
  QTemporaryDir runtime;
  QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));

  std::vector<std::unique_ptr<QProcess>> modules;
  for (int i = 0; i < ports; ++i) {
    auto module = std::make_unique<QProcess>();
    module->start(bin + QStringLiteral("/kvrsim"),
                  {QStringLiteral("--name"), QStringLiteral("bench%1").arg(i),
                   QStringLiteral("--flap"), QStringLiteral("1")});
    if (!module->waitForReadyRead(10000)) {
      std::fprintf(stderr, "bench_production: kvrsim did not start\n");
      return 1;
    }
    modules.push_back(std::move(module));
  }

  const QString log = runtime.filePath(QStringLiteral("records.jsonl"));
  QProcess line;
  line.setStandardErrorFile(runtime.filePath(QStringLiteral("progress.txt")));
  line.start(bin + QStringLiteral("/kvrctl"),
             {QStringLiteral("program"), QStringLiteral("--all"), QStringLiteral("--match"),
              QStringLiteral("bench*"), QStringLiteral("--log-json"), log});
  line.waitForStarted();
  QThread::sleep(seconds);
  line.terminate();
  line.waitForFinished(30000);
  for (auto& module : modules) {
    module->terminate();
    module->waitForFinished(10000);
  }

  QFile file(log);
  if (!file.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "bench_production: no record at %s\n", qPrintable(log));
    return 1;
  }
  std::vector<double> elapsed;
  int failed = 0;
  for (const QByteArray& text : file.readAll().split('\n')) {
    if (text.isEmpty()) continue;
    const QJsonObject record = QJsonDocument::fromJson(text).object();
    if (record[QStringLiteral("result")].toString() == QLatin1String("PASS"))
      elapsed.push_back(record[QStringLiteral("elapsedMs")].toDouble());
    else
      ++failed;
  }
  std::sort(elapsed.begin(), elapsed.end());
  const double count = double(elapsed.size());
  double mean = 0;
  for (double ms : elapsed)
    mean += ms / std::max(count, 1.0);
  const double median = elapsed.empty() ? 0 : elapsed[elapsed.size() / 2];
  const double worst = elapsed.empty() ? 0 : elapsed.back();
  const int design = AutoWriteDelayMs + FloorMs;

  std::printf("ports: %d modules flapping 1 s on, 1 s off, for %d s\n", ports, seconds);
  std::printf(
      "programmed: %zu (failed %d) = %.0f modules per hour; the modules offer at most "
      "%d per hour\n",
      elapsed.size(), failed, count * 3600.0 / seconds, ports * 1800);
  std::printf(
      "per module, from the poll that found it to its verified record: mean %.1f ms, "
      "median %.1f ms, max %.1f ms\n",
      mean, median, worst);
  std::printf(
      "design waits in it: %d ms (auto-write %d, read %d, write %d); beyond them: mean "
      "%.1f ms, max %.1f ms\n",
      design, AutoWriteDelayMs, ReadMs, WriteMs, mean - design, worst - design);
  std::printf("read and write against the %d ms floor: mean %.1f ms = %.1f %% above it\n", FloorMs,
              mean - AutoWriteDelayMs, 100.0 * (mean - AutoWriteDelayMs - FloorMs) / FloorMs);
  return 0;
}
