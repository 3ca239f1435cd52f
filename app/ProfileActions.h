// The main window's parameter menu: load and save a profile, verify the module against the
// controls, keep a record of writes; and a profile file dropped onto the window. No visible control
// is added: the menu opens on the parameter area and its shortcuts work anywhere in the window.
// It also gives each unit written its ID: the ID Parameters group's "ID CODE" goes into the record
// of a Write that succeeds, and with "AUTO ADD 1" ticked counts up by one after it.
#pragma once

#include "records/RecordFile.h"
#include "window/ConfigControl.h"

#include <QObject>
#include <QString>

#include <functional>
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
  // From now on every Write appends its CSV record to `path`, as `kvrctl program --log` does; one
  // that succeeds names "ID CODE" as its unit. A file that cannot take records gets a box naming
  // it and why, and changes nothing.
  void RecordTo(const QString& path);
  void StopRecording();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Refuse(const QString& why);
  void Confirm(const QString& text);
  void WriteEnded(const TWriteReport& report) override;
  void Record(const TWriteReport& report, const QString& unit);
  // "AUTO ADD 1": the ID CODE after a unit that took it.
  void CountUpIdCode();

  TForm1& m_form;
  TChooseFile m_choose;
  QAction* m_load = nullptr;
  QAction* m_save = nullptr;
  QAction* m_verify = nullptr;
  QAction* m_record = nullptr;
  std::optional<TRecordFile> m_recordFile;  // while a record of writes is kept
  QString m_titleBefore;                    // the window's title before recording began
};

}  // namespace kvr
