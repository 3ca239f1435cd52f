#include "LinkTestRun.h"

#include "Exchanges.h"
#include "LinkReport.h"
#include "LinkTest.h"
#include "StopSignals.h"
#include "protocol/EscapedText.h"
#include "protocol/LineRates.h"
#include "protocol/Reasons.h"
#include "records/RecordFormats.h"
#include "records/RecordStream.h"
#include "serial/PortDiscovery.h"
#include "serial/SerialLink.h"

#include <QLocale>
#include <QRandomGenerator>

#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>

namespace kvr::cli {
namespace {

constexpr std::int64_t NsPerMs = 1000000;
// The longest the loop sleeps without looking at the record stream and the signals.
constexpr int LongestSleepMs = 250;

std::int64_t NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// One of the two ports: the link, and what is still to be written to it.
struct TPortEnd {
  QString name;
  TSerialLink link;
  QByteArray pending;
  bool lost = false;
  QString lostWhy;

  int fd() const { return link.Descriptor(); }

  // Writes what it can without waiting; the rest goes when the port takes more.
  void Flush() {
    while (!pending.isEmpty() && !lost) {
      const ssize_t n = ::write(fd(), pending.constData(), std::size_t(pending.size()));
      if (n > 0) {
        pending.remove(0, n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;
      } else {
        Lose(n < 0 ? errno : EIO);
      }
    }
  }
  // Reads all that waits. The line is raw with neither a minimum count nor a timeout, so a
  // read with nothing waiting returns 0; a device that went away fails with EIO.
  void Drain(QByteArray& into, bool hungUp) {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd(), buffer, sizeof buffer);
      if (n > 0) {
        into.append(buffer, n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        Lose(errno);
      } else if (hungUp && into.isEmpty()) {
        Lose(EIO);
      }
      return;
    }
  }
  void Lose(int error) {
    lost = true;
    lostWhy = QStringLiteral("%1: the port went away during the test (%2)")
                  .arg(EscapedText(name), QString::fromLocal8Bit(std::strerror(error)));
  }
};

class TRunOutput final : public ILinkTestOutput {
 public:
  TRunOutput(std::array<TPortEnd, 2>& ports, TRecordStream& records, TConsole& console,
             QDateTime runStart)
      : m_ports(ports), m_records(records), m_console(console), m_runStart(std::move(runStart)) {}

  void Send(TLinkDirection direction, const QByteArray& bytes) override {
    TPortEnd& port = m_ports[direction == TLinkDirection::AToB ? 0 : 1];
    port.pending += bytes;
    port.Flush();
  }
  void Row(const TPacketRow& row) override {
    m_records.Add(TResultLog::CsvLine(LinkRecordFields(row, m_runStart)),
                  JsonLine(LinkRecordJson(row, m_runStart)));
  }
  void Progress(const QString& line) override { m_console.Progress(line); }

 private:
  std::array<TPortEnd, 2>& m_ports;
  TRecordStream& m_records;
  TConsole& m_console;
  QDateTime m_runStart;
};

QString LineText(int baud, TLineParity parity) {
  return QStringLiteral("%1 baud, parity %2").arg(baud).arg(QLatin1String(ParityWord(parity)));
}

}  // namespace

int RunLinkTest(const TRequest& request, TConsole& console) {
  const TModuleParams& a = request.params;
  const TModuleParams& b = request.link.paramsB;
  TLinkTestPlan plan;
  plan.packets = request.link.packets;
  plan.payloadBytes = request.link.size;
  plan.directions.clear();
  if (request.link.aToB) plan.directions.push_back(TLinkDirection::AToB);
  if (request.link.bToA) plan.directions.push_back(TLinkDirection::BToA);
  // The parser took only values in the lists, so each has its rate.
  plan.baudA = SerialRateBaud(a[TParamList::SerialRate]).value_or(9600);
  plan.parityA = SerialParity(a[TParamList::Parity]).value_or(TLineParity::None);
  plan.baudB = SerialRateBaud(b[TParamList::SerialRate]).value_or(9600);
  plan.parityB = SerialParity(b[TParamList::Parity]).value_or(TLineParity::None);
  plan.airBitsPerSecond = AirRateBitsPerSecond(a[TParamList::AirRate]).value_or(10000);
  plan.maxLossPercent = request.link.maxLossPercent;
  if (request.link.timeoutSeconds)
    plan.timeoutNs = std::int64_t(*request.link.timeoutSeconds * 1e9);

  const auto usage = [&](const QString& why) {
    console.Error(why);
    if (request.json)
      console.Result(JsonLine({{QStringLiteral("status"), QStringLiteral("usage error")},
                               {QStringLiteral("error"), why}}));
    return int(ExitUsage);
  };
  const auto portError = [&](const QString& why) {
    console.Error(why);
    if (request.json)
      console.Result(JsonLine({{QStringLiteral("status"), QStringLiteral("port error")},
                               {QStringLiteral("error"), why}}));
    return int(ExitPortError);
  };

  // Both record files are checked before a port is touched.
  TRecordStream records(TRecordFile(request.logPath, TResultLog::CsvLine(LinkRecordHeader())),
                        TRecordFile(request.jsonLogPath, {}));
  QString why;
  if (!records.Prepare(why)) return usage(why);

  const QString deviceA = PortDevicePath(request.port);
  if (!deviceA.isEmpty() && deviceA == PortDevicePath(request.link.portB))
    return usage(
        QStringLiteral("PORT_A and PORT_B are the same port (%1)").arg(EscapedText(deviceA)));

  std::array<TPortEnd, 2> ports;
  ports[0].name = request.port;
  ports[1].name = request.link.portB;
  const std::array<std::pair<int, TLineParity>, 2> lines{
      {{plan.baudA, plan.parityA}, {plan.baudB, plan.parityB}}};
  for (std::size_t i = 0; i < 2; ++i) {
    TPortEnd& port = ports[i];
    if (!port.link.Open(port.name))
      return portError(DescribeOpenFailure(port.link.LastError(), port.name));
    if (!port.link.SetLine(lines[i].first, lines[i].second))
      return portError(QStringLiteral("%1: cannot set the line to %2: %3")
                           .arg(EscapedText(port.name), LineText(lines[i].first, lines[i].second),
                                port.link.LastError().detail));
    // What waited from before the run is no packet of it.
    port.link.PurgeAll();
  }

  console.Progress(
      QStringLiteral("A %1 at %2, B %3 at %4, the air at %5; Ctrl-C ends with what was "
                     "measured")
          .arg(EscapedText(ports[0].name), LineText(plan.baudA, plan.parityA),
               EscapedText(ports[1].name), LineText(plan.baudB, plan.parityB),
               ListValueText(TParamList::AirRate, a[TParamList::AirRate])));

  TStopSignals stops;
  const std::int64_t startNs = NowNs();
  TRunOutput output(ports, records, console, QDateTime::currentDateTimeUtc());
  TLinkTest test(plan, output, std::uint16_t(QRandomGenerator::global()->generate()));
  test.Start(startNs);
  bool recordFailed = false;
  const TPortEnd* lostPort = nullptr;
  for (;;) {
    std::int64_t now = NowNs();
    const std::int64_t next = test.Advance(now);
    if (test.Finished()) break;
    pollfd fds[3] = {};
    for (std::size_t i = 0; i < 2; ++i)
      fds[i] = {ports[i].fd(), short(POLLIN | (ports[i].pending.isEmpty() ? 0 : POLLOUT)), 0};
    fds[2] = {stops.Descriptor(), POLLIN, 0};
    const std::int64_t waitNs = std::max<std::int64_t>(0, next - now);
    const int waitMs =
        int(std::min<std::int64_t>((waitNs + NsPerMs - 1) / NsPerMs, LongestSleepMs));
    if (::poll(fds, 3, waitMs) < 0 && errno != EINTR) break;
    now = NowNs();
    for (std::size_t i = 0; i < 2; ++i) {
      TPortEnd& port = ports[i];
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        QByteArray bytes;
        port.Drain(bytes, fds[i].revents & (POLLHUP | POLLERR));
        if (!bytes.isEmpty())
          test.Received(i == 0 ? TLinkPort::A : TLinkPort::B,
                        reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                        std::size_t(bytes.size()), now);
      }
      if (fds[i].revents & POLLOUT) port.Flush();
      if (port.lost && !lostPort) {
        lostPort = &port;
        test.Stop(now, port.lostWhy);
      }
    }
    if (stops.Collect(0)) test.Stop(now, TStopSignals::Name(TStopSignals::Signal()));
    if (records.Failed()) {
      recordFailed = true;
      test.Stop(now, QStringLiteral("a record could not be written"));
    }
  }

  // Every row handed over is on disk before the summary.
  if (!records.Finish(why)) {
    console.Error(why + QStringLiteral("; stopping"));
    recordFailed = true;
  }
  const TLinkTestReport report = test.Report();
  if (request.json)
    console.Result(JsonLine(LinkReportJson(report, plan, test.pacing())));
  else
    for (const QString& line : LinkReportLines(report, plan, test.pacing()))
      console.Result(line);
  if (!report.stopped.isEmpty() && !lostPort)
    console.Progress(QStringLiteral("stopped by %1: the counts are what was measured until then")
                         .arg(report.stopped));
  if (recordFailed) return ExitOther;
  if (lostPort) {
    console.Error(lostPort->lostWhy);
    return ExitPortError;
  }
  switch (report.verdict) {
    case TLinkTestReport::Verdict::Pass:
      return ExitOk;
    case TLinkTestReport::Verdict::BelowThreshold: {
      QStringList failed;
      for (const TDirectionReport& d : report.directions)
        if (d.run && !d.pass)
          failed << QStringLiteral("%1 lost %2 %")
                        .arg(DirectionName(d.direction))
                        .arg(QLocale::c().toString(d.totals.LossPercent(), 'f', 1));
      console.Error(QStringLiteral("link below threshold: %1, at most %2 % allowed")
                        .arg(failed.join(QStringLiteral(", ")),
                             QLocale::c().toString(plan.maxLossPercent, 'g', 6)));
      return ExitBelowThreshold;
    }
    case TLinkTestReport::Verdict::NothingArrived:
      console.Error(report.reason);
      return ExitNoModule;
  }
  return ExitOk;
}

}  // namespace kvr::cli
