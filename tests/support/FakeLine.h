// A serial line in the test's hands: a virtual clock that the session's waits advance, and a
// link whose ports carry scripted modules. Replies travel at the 9600-baud pace, so they arrive
// where a real module's would, and everything is exact and repeatable however loaded the
// machine is.
#pragma once

#include "control/DeadlineQueue.h"
#include "protocol/ModuleSide.h"
#include "serial/Link.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace kvr::test {

// Time in the test's hands. Every timer of the engine under test (the session's steps, a
// production port's polls) and every action the test schedules wait in one deadline queue on
// this clock, and run in the order of their due times, those due together in the order they were
// asked for: exact and the same however loaded the machine is.
class TVirtualClock {
 public:
  TVirtualClock();
  qint64 now() const { return m_now; }
  // Runs `action` when the clock reaches `at` (ms), between the steps due then, the way an
  // event is dispatched between two steps of an exchange.
  void At(qint64 at, std::function<void()> action);
  void After(qint64 delay, std::function<void()> action) { At(m_now + delay, std::move(action)); }
  // A timer on this clock; every wait it is asked for is kept in `waits`, in order.
  std::unique_ptr<IStepTimer> NewTimer();
  QList<int> waits;

  // Runs what is due next, moving the clock there; false when nothing is asked for.
  bool RunNext();
  // Runs everything that falls due until `until`, then stands there.
  void RunUntil(qint64 until);
  void Advance(qint64 ms) { RunUntil(m_now + ms); }
  // Runs what falls due while `busy` says so; false when nothing more was due although it still
  // did, or when `limitMs` of virtual time passed first.
  bool RunWhile(const std::function<bool()>& busy, qint64 limitMs = 3'600'000);

 private:
  qint64 m_now = 0;
  TDeadlineQueue m_queue;
  std::list<std::unique_ptr<IStepTimer>> m_actions;
};

// A module as the line sees it: it answers the query and the write frame in the reply layout.
struct TFakeModule {
  int family = FamilyHB71;                     // or FamilyHB35
  std::uint8_t versionByte = VersionByte(15);  // 1.5
  TModuleParams params{434000, {3, 7, 3, 0, 5}};
  bool silent = false;
  bool oddReply = false;                 // '$' then 'A'
  int floodBytes = 0;                    // this many bytes instead of a reply
  int delayMs = 0;                       // extra time before answering
  bool mismatch = false;                 // stores another power level than written
  std::optional<QByteArray> fixedReply;  // answers every frame with exactly these bytes

  int queries = 0;
  int writes = 0;

  QByteArray Reply() const;
  // What the module sends back to `frame`; empty for none.
  QByteArray Answer(const QByteArray& frame);
};

class TFakeLink final : public ISerialLink {
 public:
  explicit TFakeLink(TVirtualClock& clock) : m_clock(clock) {}

  // A port with a module on it (or none: a port where nothing answers).
  std::shared_ptr<TFakeModule> Plug(const QString& name,
                                    std::shared_ptr<TFakeModule> module = nullptr);
  // The port's device vanishes; the link on it loses its device.
  void Unplug(const QString& name);
  // Another program holds the port: opening it fails as busy until it lets go.
  QSet<QString> held;
  std::shared_ptr<TFakeModule> ModuleOn(const QString& name) const;

  struct TSent {
    qint64 at;
    QString port;
    QByteArray bytes;
  };
  QList<TSent> sent;
  // Frames sent to `port` that began with `opcode`.
  int FramesTo(const QString& port, std::uint8_t opcode) const;

  bool Open(const QString& name) override;
  bool IsOpen() const override { return m_open; }
  bool DeviceLost() const override { return m_open && m_lost; }
  const TSerialError& LastError() const override { return m_error; }
  bool DeviceAvailable(const QString& name) const override { return m_ports.count(name) > 0; }
  bool SetLine9600_8N1() override { return m_open && !m_lost; }
  void DropRtsDtr() override {}
  void PurgeAll() override { PurgeReceive(); }
  void PurgeReceive() override;
  bool Send(const std::uint8_t* bytes, int n) override;
  int PendingCount() override;
  int Receive(std::uint8_t* buffer, int n) override;
  void Close() override;

  const QString& OpenPort() const { return m_name; }

 private:
  struct TArrival {
    qint64 at;
    QByteArray bytes;
  };

  TVirtualClock& m_clock;
  std::map<QString, std::shared_ptr<TFakeModule>> m_ports;
  bool m_open = false;
  bool m_lost = false;
  QString m_name;
  std::vector<TArrival> m_inFlight;  // of the open port only
  TSerialError m_error;
};

}  // namespace kvr::test
