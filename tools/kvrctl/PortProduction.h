// One port of the production line: modules plugged in one after the other, each written once
// and verified, with a record per module. The presence monitor decides when to poll and when a
// module is due its write; this loop waits for it and does the writing and the records.
#pragma once

#include "CommandLine.h"
#include "Records.h"

#include "control/ModuleSession.h"
#include "control/PresenceMonitor.h"
#include "serial/Link.h"
#include "serial/Wait.h"

#include <QString>

#include <functional>
#include <optional>

namespace kvr::cli {

// What one port's worker runs on: a real serial link and a wait that sleeps, or a test's
// scripted line and virtual clock.
class IPortRig {
 public:
  virtual ~IPortRig() = default;
  virtual ISerialLink& Link() = 0;
  virtual IWait& Wait() = 0;
  // A monotonic clock in milliseconds, the one the waits pass.
  virtual qint64 NowMs() = 0;
  // Runs work that may wait for a slow disk, without holding up the other ports meanwhile.
  virtual void Blocking(const std::function<void()>& work) { work(); }
};

// One port's production loop, as a task of the line's workers.
class TPortProduction final : private IPresenceEvents {
 public:
  // `stop` is asked between waits; `named` says the port was named on the command line.
  TPortProduction(const QString& port, IPortRig& rig, const TRequest& request,
                  TProductionRecords& records, std::function<bool()> stop, bool named);

  void Run();

 private:
  void Answered(const TPollReply& reply, bool detected) override;
  void Gone(bool wasPresent) override { ModuleGone(wasPresent); }
  bool AutoWriteWanted() override;
  void WriteDue() override;
  void PortAway(bool wasPresent) override;
  void PortBack(bool) override { Progress(QStringLiteral("is back")); }

  qint64 Now() { return m_rig.NowMs(); }
  void Progress(const QString& text) { m_records.Progress(m_port, text); }
  // Puts the record on disk and shows it; the other ports go on meanwhile.
  void Keep(const TModuleRecord& record) {
    m_rig.Blocking([&] { m_records.Record(record); });
  }
  void ModuleGone(bool wasPresent);
  void Refuse(TModuleRecord& record, const QString& why);
  // --verify-only: the module read is compared with the run's values, and left as it is.
  void Inspect(TModuleRecord& record, const TReadResult& read);
  // The module on the line failed and is leaving, or the run ends with it still failing.
  void RecordPendingFailure();

  const QString m_port;
  IPortRig& m_rig;
  const TRequest& m_request;
  TProductionRecords& m_records;
  const std::function<bool()> m_stop;
  const bool m_named;
  TModuleSession m_session{m_rig.Link(), m_rig.Wait()};
  TDueTimes m_due{[this] { return Now(); }};
  // An unattended line forgets a module whose adapter vanished: see TAwayRule.
  TPresenceMonitor m_monitor{m_session, m_due, *this, TPresenceMonitor::TAwayRule::ForgetAtOnce};

  std::optional<TModuleRecord> m_pendingFailure;
  // This appearance of the module was refused or inspected: it stays unwritten until it leaves.
  bool m_refused = false;
  QString m_lastReadProblem;
  // When the monitor decided to write the module on the line: its record's time counts from
  // there.
  qint64 m_writeDecided = 0;
};

}  // namespace kvr::cli
