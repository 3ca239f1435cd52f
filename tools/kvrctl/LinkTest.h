// The link test as steps on a clock: when each packet goes out, when a direction has waited
// long enough for its last packets, when the run has taken too long, and what every byte that
// arrives amounts to. Nothing in it waits or touches a port: the caller tells it the time and
// what arrived, and it says what to send and when to come back, so kvrctl's loop drives it on
// the real clock and the tests on a virtual one.
#pragma once

#include "LinkCounts.h"
#include "LinkPacket.h"

#include "protocol/LineRates.h"

#include <QString>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace kvr::cli {

inline constexpr std::int64_t LinkNever = std::numeric_limits<std::int64_t>::max();

// What one run is asked to do, and over what.
struct TLinkTestPlan {
  int packets = 100;
  int payloadBytes = 32;
  std::vector<TLinkDirection> directions{TLinkDirection::AToB, TLinkDirection::BToA};
  // Each port's line, as its module's own serial rate and parity are set.
  int baudA = 9600;
  TLineParity parityA = TLineParity::None;
  int baudB = 9600;
  TLineParity parityB = TLineParity::None;
  int airBitsPerSecond = 10000;
  double maxLossPercent = 0;
  std::optional<std::int64_t> timeoutNs;  // none: Pace's own

  int PacketBytes() const { return payloadBytes + LinkOverheadBytes; }
};

// How fast a plan may go: packets never come faster than the slowest of the two lines and the
// air carries them, with room to spare, so no module's buffer fills.
struct TLinkPacing {
  std::int64_t intervalNs = 0;       // from one packet's sending to the next one's
  std::int64_t oneWayNs = 0;         // the least a packet takes: A's line, the air, B's line
  std::int64_t allowanceNs = 0;      // how long after its sending a packet may still arrive
  std::int64_t timeoutNs = 0;        // the whole run's bound, unless the plan names one
  double allowedBytesPerSecond = 0;  // what the slowest of them carries
  QString slowest;                   // which that is: "serial rate 9600 baud", "the air, 10 kbit/s"
};
TLinkPacing Pace(const TLinkTestPlan& plan);

// Where the test's packets go, what it keeps and what it tells meanwhile.
class ILinkTestOutput {
 public:
  virtual ~ILinkTestOutput() = default;
  // Hands a packet to the port that `direction` sends from (A for a-b).
  virtual void Send(TLinkDirection direction, const QByteArray& bytes) = 0;
  virtual void Row(const TPacketRow& row) = 0;
  virtual void Progress(const QString& line) = 0;
};

enum class TLinkPort { A, B };

struct TDirectionReport {
  TLinkDirection direction = TLinkDirection::AToB;
  bool run = false;  // false: the run ended before this direction began
  TDirectionTotals totals;
  bool pass = false;
};

struct TLinkTestReport {
  enum class Verdict { Pass, BelowThreshold, NothingArrived };
  std::vector<TDirectionReport> directions;  // as asked, in order
  QString stopped;  // what ended the run early ("SIGINT", "the timeout of 30 s"); empty if none
  Verdict verdict = Verdict::NothingArrived;
  QString reason;  // for NothingArrived: the likely reasons, in one line
};

class TLinkTest {
 public:
  // `run` marks this run's packets; pick it at random, so an earlier run's are not counted.
  TLinkTest(TLinkTestPlan plan, ILinkTestOutput& output, std::uint16_t run);

  const TLinkTestPlan& plan() const { return m_plan; }
  const TLinkPacing& pacing() const { return m_pacing; }

  void Start(std::int64_t nowNs);
  // Does what is due by `nowNs` and returns when to come back; LinkNever once finished.
  std::int64_t Advance(std::int64_t nowNs);
  // Bytes that came on `port` at `nowNs`.
  void Received(TLinkPort port, const std::uint8_t* bytes, std::size_t n, std::int64_t nowNs);
  // Ends the run at once, with what was measured: packets sent too recently to be due are in
  // flight, not lost. `why` says what ended it.
  void Stop(std::int64_t nowNs, const QString& why);
  bool Finished() const { return m_finished; }
  TLinkTestReport Report() const;

 private:
  struct TDirection {
    TDirectionCounts counts;
    bool started = false;
    bool ended = false;
  };

  TDirection& Current() { return m_directions[m_current]; }
  TDirection& Of(TLinkDirection direction);
  void Begin(std::int64_t nowNs);
  void SendNext(std::int64_t nowNs);
  void End(std::int64_t nowNs, std::int64_t inFlightFromNs);
  void Take(TDirection& direction, const std::vector<TLinkPacketParser::TEvent>& events,
            std::int64_t nowNs);
  void ShowProgress(std::int64_t nowNs);
  std::int64_t Since(std::int64_t nowNs) const { return nowNs - m_startNs; }

  TLinkTestPlan m_plan;
  TLinkPacing m_pacing;
  ILinkTestOutput& m_output;
  std::uint16_t m_run;
  std::vector<TDirection> m_directions;        // as in the plan
  std::array<TLinkPacketParser, 2> m_parsers;  // by the port they read: A gets b-a's packets
  std::size_t m_current = 0;
  bool m_draining = false;
  bool m_finished = false;
  QString m_stopped;
  std::int64_t m_startNs = 0;
  std::int64_t m_nextSendNs = 0;
  std::int64_t m_drainUntilNs = 0;
  std::int64_t m_timeoutNs = LinkNever;
  std::int64_t m_nextProgressNs = LinkNever;
};

}  // namespace kvr::cli
