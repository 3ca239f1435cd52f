#include "LinkTestRun.h"

#include "Exchanges.h"
#include "LinkReport.h"
#include "LinkTest.h"
#include "Station.h"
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

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kvr::cli {
namespace {

constexpr std::int64_t NsPerMs = 1000000;
// Without a descriptor for the stop signals (none left to the process) they are looked for a few
// times a second instead.
constexpr int SignalCheckMs = 100;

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
  // Brings the rest of `pending` to the port once it has had time to take more.
  std::unique_ptr<IStepTimer> flushLater;
  int baud = 9600;
  bool lost = false;
  QString lostWhy;

  int fd() const { return link.Descriptor(); }

  // Writes what it can without waiting; the rest goes when the line has carried what the
  // driver holds. Pacing keeps the driver's buffer from filling, so that is rare.
  void Flush() {
    while (!pending.isEmpty() && !lost) {
      const ssize_t n = ::write(fd(), pending.constData(), std::size_t(pending.size()));
      if (n > 0) {
        pending.remove(0, n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        const int lineMs = int(std::min<qint64>(qint64(pending.size()) * 11 * 1000 / baud, 1000));
        flushLater->CallAfter(std::max(1, lineMs), [this] { Flush(); });
        return;
      } else {
        Lose(n < 0 ? errno : EIO);
      }
    }
  }
  // Reads all that waits. The line is raw with neither a minimum count nor a timeout, so a
  // read with nothing waiting returns 0; a device that went away fails with EIO, or reads
  // nothing while the descriptor says it hung up.
  void Drain(QByteArray& into) {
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
      } else if (into.isEmpty() && HungUp()) {
        Lose(EIO);
      }
      return;
    }
  }
  bool HungUp() const {
    pollfd ready{fd(), POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0 && (ready.revents & (POLLHUP | POLLERR | POLLNVAL));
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

// Opens the port and sets its line; empty when it worked, else why not.
QString OpenAt(TPortEnd& port, TLineParity parity) {
  if (!port.link.Open(port.name)) return DescribeOpenFailure(port.link.LastError(), port.name);
  if (!port.link.SetLine(port.baud, parity))
    return QStringLiteral("%1: cannot set the line to %2: %3")
        .arg(EscapedText(port.name), LineText(port.baud, parity), port.link.LastError().detail);
  // What waited from before the run is no packet of it.
  port.link.PurgeAll();
  return {};
}

}  // namespace

int RunLinkTest(const TRequest& request, TConsole& console, IStation& station) {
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

  // Both record files are checked before a port is touched. Rows are written on the station's
  // pool, so the disk never holds up a packet's timing.
  TRecordStream records(
      TRecordFile(request.logPath, TResultLog::CsvLine(LinkRecordHeader())),
      TRecordFile(request.jsonLogPath, {}),
      [&station](std::function<void()> work, std::function<void()> then) {
        station.Work().Run(std::move(work), std::move(then));
      },
      // From the pool, while the rows wait: a line of standard error is written whole,
      // whichever thread writes it.
      [&console](const QString& path, const QString& holder) {
        console.Progress(RecordLockNotice(path, holder));
      });
  QString why;
  if (!records.Prepare(why)) return usage(why);

  const QString deviceA = PortDevicePath(request.port);
  if (!deviceA.isEmpty() && deviceA == PortDevicePath(request.link.portB))
    return usage(
        QStringLiteral("PORT_A and PORT_B are the same port (%1)").arg(EscapedText(deviceA)));

  std::array<TPortEnd, 2> ports;
  ports[0].name = request.port;
  ports[0].baud = plan.baudA;
  ports[1].name = request.link.portB;
  ports[1].baud = plan.baudB;
  // From here a stop signal is kept: one that comes while the ports open ends the run at its
  // first turn.
  TStopSignals stops;
  // An adapter may answer its open only after a round trip on its bus: both open on the pool.
  std::array<QString, 2> openFailed;
  bool opened = false;
  station.Work().Run(
      [&] {
        openFailed[0] = OpenAt(ports[0], plan.parityA);
        if (openFailed[0].isEmpty()) openFailed[1] = OpenAt(ports[1], plan.parityB);
      },
      [&opened] { opened = true; });
  station.Run([&opened] { return opened; });
  for (const QString& failed : openFailed)
    if (!failed.isEmpty()) return portError(failed);

  console.Progress(
      QStringLiteral("A %1 at %2, B %3 at %4, the air at %5; Ctrl-C ends with what was "
                     "measured")
          .arg(EscapedText(ports[0].name), LineText(plan.baudA, plan.parityA),
               EscapedText(ports[1].name), LineText(plan.baudB, plan.parityB),
               ListValueText(TParamList::AirRate, a[TParamList::AirRate])));

  // The whole run is on the station's loop: a timer for the next packet (or progress line, or
  // the end of a direction), the two ports' descriptors and the stop signals' watched, and the
  // rows written on its pool.
  const std::int64_t startNs = NowNs();
  TRunOutput output(ports, records, console, QDateTime::currentDateTimeUtc());
  TLinkTest test(plan, output, std::uint16_t(QRandomGenerator::global()->generate()));
  const std::unique_ptr<IStepTimer> due = station.NewTimer();
  bool recordFailed = false;
  const TPortEnd* lostPort = nullptr;
  const auto stop = [&](const QString& why) {
    test.Stop(NowNs(), why);
    due->Cancel();
  };
  std::function<void()> advance = [&] {
    if (test.Finished()) return;
    if (records.Failed()) {
      recordFailed = true;
      return stop(QStringLiteral("a record could not be written"));
    }
    const std::int64_t now = NowNs();
    const std::int64_t next = test.Advance(now);
    if (test.Finished()) return;
    const std::int64_t waitNs = std::max<std::int64_t>(0, next - now);
    due->CallAfter(int(std::min<std::int64_t>((waitNs + NsPerMs - 1) / NsPerMs, 1000)), advance);
  };
  for (auto& port : ports)
    port.flushLater = station.NewTimer();
  for (std::size_t i = 0; i < 2; ++i)
    station.Watch(ports[i].fd(), [&, i] {
      TPortEnd& port = ports[i];
      if (port.lost) return station.Unwatch(port.fd());
      // Read even once the run is over: bytes left waiting would wake the loop again and again
      // while the last rows go to disk.
      QByteArray bytes;
      port.Drain(bytes);
      if (test.Finished()) return;
      if (!bytes.isEmpty())
        test.Received(i == 0 ? TLinkPort::A : TLinkPort::B,
                      reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                      std::size_t(bytes.size()), NowNs());
      if (port.lost) station.Unwatch(port.fd());
      if (port.lost && !lostPort) {
        lostPort = &port;
        return stop(port.lostWhy);
      }
      // What came may have ended a direction early.
      advance();
    });
  const auto stopped = [&] {
    if (!stops.Collect(0)) return;
    stop(TStopSignals::Name(TStopSignals::Signal()));
    // Rows that wait for another program's lock are given up, not waited for.
    records.StopWaiting();
  };
  const std::unique_ptr<IStepTimer> signalCheck = station.NewTimer();
  std::function<void()> lookForSignals = [&] {
    stopped();
    if (!test.Finished() || !records.Idle()) signalCheck->CallAfter(SignalCheckMs, lookForSignals);
  };
  if (stops.Descriptor() >= 0)
    station.Watch(stops.Descriptor(), stopped);
  else
    lookForSignals();

  test.Start(startNs);
  advance();
  // Every row handed over is on disk before the summary.
  station.Run([&] { return test.Finished() && records.Idle(); });
  for (auto& port : ports)
    port.flushLater->Cancel();
  signalCheck->Cancel();

  if (records.Failed()) {
    console.Error(records.Failure() + QStringLiteral("; stopping"));
    console.Error(
        records.Unwritten() == 1
            ? QStringLiteral("1 row is not in the record files")
            : QStringLiteral("%1 rows are not in the record files").arg(records.Unwritten()));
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
