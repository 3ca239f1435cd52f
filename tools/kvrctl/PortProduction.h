// One port of the production line: modules plugged in one after the other, each written once
// and verified, with a record per module. The presence monitor decides when to poll and when a
// module is due its write; this port does the writing and the records. Everything it does is a
// step on the station's loop, so the line's ports run side by side on one thread.
#pragma once

#include "CommandLine.h"
#include "Records.h"
#include "Station.h"

#include "control/ModuleSession.h"
#include "control/PresenceMonitor.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace kvr::cli {

// What each module is written and which unit its record names, handed out by the line across
// its ports: the one set for every module, with a unit ID for each that passes, or a plan's rows.
class IUnitSource {
 public:
  struct TSlot {
    int row = -1;  // the plan's row, or none
    QString unit;  // the plan's unit; empty where the unit is known only once it passes
    TModuleParams params;
  };
  virtual ~IUnitSource() = default;
  // Whether a module that appears now would get anything to be written with.
  virtual bool Available() const = 0;
  // The slot of the module about to be written, held for it; nothing while none is free.
  virtual std::optional<TSlot> Take() = 0;
  // The module written with `slot` passed: the unit its record names.
  virtual QString Passed(const TSlot& slot) = 0;
  // It did not pass, or was not written: the slot is free for the next module.
  virtual void GiveBack(const TSlot& slot) = 0;
};

class TPortProduction final : private IPresenceEvents {
 public:
  // `stop` says the run is ending; `named` says the port was named on the command line.
  TPortProduction(const QString& port, IStation& station, const TRequest& request,
                  TProductionRecords& records, IUnitSource& units, std::function<bool()> stop,
                  bool named);
  ~TPortProduction() override;
  TPortProduction(const TPortProduction&) = delete;
  TPortProduction& operator=(const TPortProduction&) = delete;

  // Opens the port and waits for modules.
  void Start();
  // The run is ending: no module is begun any more; the one under way is finished (a write whose
  // frame has not gone yet is given up) and recorded, then the port closes. Asked again after
  // anything the port may have been waiting for, until it is done.
  void Finish();
  // The port has closed, or could not be opened.
  bool Done() const { return m_done; }
  // Called once when the port is done, so that the line need not look at every port after each
  // step.
  void WhenDone(std::function<void()> done) { m_whenDone = std::move(done); }

 private:
  void Answered(const TPollReply& reply, bool detected) override;
  void Gone(bool wasPresent) override { ModuleGone(wasPresent); }
  bool AutoWriteWanted() override;
  void WriteDue() override;
  void PortAway(bool wasPresent) override;
  void PortBack(bool) override;

  void Opened(bool opened, const QString& why);
  // Learns, as blocking work, which adapter the port is on now, for the records; then `then`.
  void LearnAdapter(std::function<void()> then);
  // The module's slot goes back, unless it passed and was settled already.
  void GiveBackSlot();
  qint64 Now() const { return m_station.NowMs(); }
  void Progress(const QString& text) { m_records.Progress(m_port, text); }
  // A module's work is under way (its read, write and record): the polls wait for it.
  void BeginModule();
  // It is done: the polls go on, or the port closes when the run is ending.
  void EndModule();
  // Puts the record on disk, then shows `after` and goes on; the other ports go on meanwhile.
  void Keep(const TModuleRecord& record, std::function<void()> after = {});
  void ReadDone(TModuleRecord record, const TReadResult& read);
  void StartWrite(TModuleRecord record);
  void WriteDone(TModuleRecord record, const TWriteResult& write);
  // The run ended before the write frame went out: the module is left as it was.
  void NotWritten();
  void ModuleGone(bool wasPresent);
  void Refuse(TModuleRecord record, const QString& why);
  // --verify-only: the module read is compared with the run's values, and left as it is.
  void Inspect(TModuleRecord record, const TReadResult& read);
  // The module on the line failed and is leaving, or the run ends with it still failing.
  void RecordPendingFailure();
  // Closes the port once the run is ending and nothing of it is under way any more.
  void TryClose();
  void MarkDone();

  const QString m_port;
  IStation& m_station;
  const TRequest& m_request;
  TProductionRecords& m_records;
  IUnitSource& m_units;
  const std::function<bool()> m_stop;
  const bool m_named;
  const std::unique_ptr<ISerialLink> m_link;
  const std::unique_ptr<IStepTimer> m_stepTimer;
  TModuleSession m_session;
  TTimerSchedule m_schedule;
  // An unattended line forgets a module whose adapter vanished: see TAwayRule.
  TPresenceMonitor m_monitor{m_session, m_schedule, *this,
                             TPresenceMonitor::TAwayRule::ForgetAtOnce};

  // What the module under way is written with.
  std::optional<IUnitSource::TSlot> m_slot;
  QString m_adapter;  // as the records name it
  std::optional<TModuleRecord> m_pendingFailure;
  // This appearance of the module was refused or inspected: it stays unwritten until it leaves.
  bool m_refused = false;
  QString m_lastReadProblem;
  // When the monitor decided to write the module on the line: its record's time counts from
  // there.
  qint64 m_writeDecided = 0;
  bool m_opening = true;
  bool m_moduleUnderWay = false;
  bool m_finishing = false;
  bool m_done = false;
  std::function<void()> m_whenDone;
  // Work handed to the station (opening, a record, a diagnosis) that has not come back yet.
  int m_away = 0;
};

}  // namespace kvr::cli
