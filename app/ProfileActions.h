// The main window's parameter menu: load and save a profile, verify the module against the
// controls, keep a record of writes; and a profile file dropped onto the window. No visible control
// is added: the menu opens on the parameter area and its shortcuts work anywhere in the window.
// It also gives each unit written its ID: the ID Parameters group's "ID CODE" goes into the record
// of a Write that succeeds, and with "AUTO ADD 1" ticked counts up by one after it.
#pragma once

#include "app/RecordWriter.h"
#include "records/RecordFormats.h"
#include "window/ConfigControl.h"

#include <QObject>
#include <QString>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class QAction;
class TForm1;

namespace kvr {

// What a file is asked for.
enum class TFileChoice { LoadProfile, SaveProfile, WriteRecord };

class TProfileActions : public QObject, private IWriteObserver {
  Q_OBJECT

 public:
  // Asks the user for a file; empty when the user gave up. The window's default is a file
  // dialog; tests put in a name of their own.
  using TChooseFile = std::function<QString(TFileChoice)>;

  TProfileActions(TForm1& form, TChooseFile choose);

  // "Load parameters...", "Save parameters as...", "Verify module".
  QAction* LoadAction() const { return m_load; }
  QAction* SaveAction() const { return m_save; }
  QAction* VerifyAction() const { return m_verify; }
  // "Keep a record of writes...", which reads "Stop recording" while a record is kept.
  QAction* RecordAction() const { return m_record; }

  // Puts the profile's values into the controls, the port list untouched, and confirms on the
  // status bar. A control whose key the file lacks keeps its value, and a box names the keys. A
  // file that is not a profile gets a box naming it, the line and key, and why, and changes
  // nothing.
  void LoadFrom(const QString& path);
  // Saves the six controls as a profile, ".ini" added to a name without an extension, and
  // confirms on the status bar.
  void SaveTo(const QString& path);
  // From now on every Write appends its CSV record to `path`, as `kvrctl program --log` does:
  // a Write by the button, and for each appearance of a module one AutoWrite, its first that
  // passed or, when none did, the last that failed. One that succeeds names "ID CODE" as its
  // unit. A file that cannot take records gets a box naming it and why, and changes nothing.
  // The records go to the file off the window's thread; while they wait for another program's
  // lock on it, the status bar's tooltip says so.
  void RecordTo(const QString& path);
  // Records that are made go on to the file; none are made any more.
  void StopRecording();
  // Whether records of writes are made but not yet in their file.
  bool RecordsWaiting() const;
  // The window is about to close on a stop signal, with nobody there to click a box away: the
  // records given up at the close are named on `err` (standard error) instead of in a box.
  void ClosingOnSignal(std::FILE* err) { m_signalErr = err; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Refuse(const QString& why);
  void Confirm(const QString& text);
  void WriteEnded(const TWriteReport& report) override;
  void Record(const TWriteReport& report, const QString& unit);
  // "AUTO ADD 1": the ID CODE after a unit that took it.
  void CountUpIdCode();
  void ModuleGone() override { KeepPendingFailure(); }
  // Hands the record to the current recording's writer.
  void Keep(const TModuleRecord& record);
  void KeepPendingFailure();
  // No record of writes is kept from now on: the menu entry and the window's title say so.
  void EndRecording();
  // A writer could not put a record in its file: it ends, and the user hears of it once.
  void WriterFailed(int id, const QString& why, const QStringList& unwritten);
  // The status bar's tooltip names the files whose records wait for another program's lock.
  void ShowLockWaits();
  // The window is closing: records still waiting for a lock are given up, and named in a box
  // (on standard error when a stop signal closes it).
  void GiveUpWaitingRecords();

  TForm1& m_form;
  TChooseFile m_choose;
  QAction* m_load = nullptr;
  QAction* m_save = nullptr;
  QAction* m_verify = nullptr;
  QAction* m_record = nullptr;
  // The writers by number: the current recording's, and those of earlier recordings that still
  // have records to put in their files. Their signals name them by number, so a signal that
  // comes after its writer is gone finds nothing.
  std::map<int, std::unique_ptr<TRecordWriter>> m_writers;
  int m_recording = 0;  // the current recording's writer; 0 while none is kept
  int m_lastWriter = 0;
  std::map<int, QString> m_lockHolders;  // the writers waiting for a lock, and who holds it
  // An AutoWrite that failed: it is recorded once the module leaves unwritten, unless a later
  // Write of the same appearance passes.
  std::optional<TModuleRecord> m_pendingFailure;
  QString m_titleBefore;  // the window's title before recording began
  std::FILE* m_signalErr = nullptr;
};

}  // namespace kvr
