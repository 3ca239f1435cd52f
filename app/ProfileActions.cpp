#include "app/ProfileActions.h"

#include "app/TypingLimit.h"
#include "app/Unit1.h"
#include "control/ExchangeReasons.h"
#include "protocol/EscapedText.h"
#include "protocol/Frequency.h"
#include "records/RecordFormats.h"
#include "records/UnitIds.h"
#include "serial/PortIdentity.h"
#include "settings/Profile.h"
#include "window/Timers.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QStatusBar>
#include <QUrl>

#include <algorithm>

namespace kvr {
namespace {

// The one local file a drag carries, or empty: anything else is not this window's to take.
QString DraggedFile(const QMimeData* mime) {
  if (!mime || !mime->hasUrls() || mime->urls().size() != 1) return {};
  const QUrl url = mime->urls().constFirst();
  return url.isLocalFile() ? url.toLocalFile() : QString();
}

QString ProfileFilter() { return QStringLiteral("Profiles (*.ini);;All files (*)"); }

const char* const RecordText = "Keep a record of writes...";

}  // namespace

TProfileActions::TProfileActions(TForm1& form, TChooseFile choose)
    : QObject(&form), m_form(form), m_choose(std::move(choose)) {
  if (!m_choose) {
    m_choose = [&form](TFileChoice choice) {
      switch (choice) {
        case TFileChoice::LoadProfile:
          return QFileDialog::getOpenFileName(&form, QStringLiteral("Load parameters"), QString(),
                                              ProfileFilter());
        case TFileChoice::SaveProfile:
          return QFileDialog::getSaveFileName(&form, QStringLiteral("Save parameters as"),
                                              QString(), ProfileFilter());
        case TFileChoice::WriteRecord:
          // Records are appended to a file that exists: nothing in it is replaced.
          return QFileDialog::getSaveFileName(&form, QStringLiteral("Keep a record of writes"),
                                              QString(),
                                              QStringLiteral("Records (*.csv);;All files (*)"),
                                              nullptr, QFileDialog::DontConfirmOverwrite);
      }
      return QString();
    };
  }
  const auto make = [this](const char* text, QKeySequence keys, const char* name) {
    auto* action = new QAction(QString::fromLatin1(text), &m_form);
    action->setObjectName(QString::fromLatin1(name));
    action->setShortcut(keys);
    // Anywhere in the window, whichever control has the focus.
    action->setShortcutContext(Qt::WindowShortcut);
    m_form.Panel1->addAction(action);
    return action;
  };
  m_load = make("Load parameters...", QKeySequence(Qt::CTRL | Qt::Key_O), "LoadParameters");
  m_save = make("Save parameters as...", QKeySequence(Qt::CTRL | Qt::Key_S), "SaveParameters");
  m_verify = make("Verify module", QKeySequence(Qt::CTRL | Qt::Key_E), "VerifyModule");
  m_record = make(RecordText, QKeySequence(Qt::CTRL | Qt::Key_R), "RecordWrites");
  m_form.Panel1->setContextMenuPolicy(Qt::ActionsContextMenu);
  connect(m_load, &QAction::triggered, this, [this] {
    const QString path = m_choose(TFileChoice::LoadProfile);
    if (!path.isEmpty()) LoadFrom(path);
  });
  connect(m_save, &QAction::triggered, this, [this] {
    const QString path = m_choose(TFileChoice::SaveProfile);
    if (!path.isEmpty()) SaveTo(path);
  });
  connect(m_verify, &QAction::triggered, this, [this] { m_form.Control().VerifyAsked(); });
  connect(m_record, &QAction::triggered, this, [this] {
    if (m_recording != 0) return StopRecording();
    const QString path = m_choose(TFileChoice::WriteRecord);
    if (!path.isEmpty()) RecordTo(path);
  });

  // Every Write is seen, recorded or not: AUTO ADD counts up after each that succeeds.
  m_form.Control().SetWriteObserver(this);

  // A file may be dropped anywhere on the window, the edit box included, which would otherwise
  // take the file's name as text.
  m_form.setAcceptDrops(true);
  m_form.installEventFilter(this);
  for (QWidget* child : m_form.findChildren<QWidget*>())
    child->installEventFilter(this);
}

void TProfileActions::Refuse(const QString& why) {
  m_form.Feedback().ErrorBeep();
  m_form.Feedback().MessageBox(why, QStringLiteral("Error"), true);
}

void TProfileActions::LoadFrom(const QString& path) {
  QString why;
  const std::optional<TProfile> profile = LoadProfile(path, why);
  if (!profile) return Refuse(why);
  // What the file holds goes into the controls; a control whose key it lacks keeps its value,
  // and the box says which.
  if (profile->held[std::size_t(TParamField::Frequency)])
    m_form.SetFrequencyText(m_form.Locale().toString(profile->params.kHz * 0.001, 'g', 15));
  for (const TParamList list : AllParamLists)
    if (profile->held[std::size_t(FieldOfList(list))])
      m_form.SelectListIndex(list, profile->params[list]);
  Confirm(QStringLiteral(" loaded ") + QFileInfo(path).fileName());
  if (!profile->Complete())
    m_form.Feedback().MessageBox(
        MissingKeysText(*profile, path) +
            (profile->MissingKeys().size() == 1
                 ? QStringLiteral("; its control keeps the value it had.")
                 : QStringLiteral("; their controls keep the values they had.")),
        QStringLiteral("Load parameters"), true);
}

void TProfileActions::SaveTo(const QString& chosen) {
  // A profile is an .ini file; a name typed without an extension gets it, as the dialog's
  // filter suggests.
  QString path = chosen;
  if (!QFileInfo(path).fileName().contains(QLatin1Char('.'))) path += QStringLiteral(".ini");
  // Only what loads again is saved.
  const QString frequency = m_form.FrequencyText();
  if (!ParseFrequencyText(frequency, m_form.Locale()).valid())
    return Refuse(QStringLiteral("%1: not saved: the frequency \"%2\" is not a number from %3 "
                                 "to %4 MHz")
                      .arg(path, frequency)
                      .arg(WriteMinKHz / 1000)
                      .arg(WriteMaxKHz / 1000));
  TModuleParams lists;
  for (const TParamList list : AllParamLists) {
    lists[list] = m_form.ListIndex(list);
    if (SelectableIndex(list, lists[list]) < 0)
      return Refuse(QStringLiteral("%1: not saved: %2 has no entry selected")
                        .arg(path, m_form.ListBox(list)->objectName()));
  }
  QString why;
  if (!SaveProfile(path, frequency, lists, why)) return Refuse(why);
  Confirm(QStringLiteral(" saved ") + QFileInfo(path).fileName());
}

void TProfileActions::Confirm(const QString& text) {
  // A routine result, shown as the window shows its others: on status panel 1 for 1.2 s.
  m_form.SetPanelText(1, EscapedText(text));
  StartTimer(*m_form.Timer1);
}

void TProfileActions::RecordTo(const QString& path) {
  TRecordFile file(path, TResultLog::CsvLine(TResultLog::Header()));
  QString why;
  if (!file.Check(why)) return Refuse(why);
  if (!file.Prepare(why)) {
    file.Withdraw();  // a file made for the check is not left behind
    return Refuse(why);
  }
  if (m_recording != 0) StopRecording();
  const int id = ++m_lastWriter;
  auto writer = std::make_unique<TRecordWriter>(std::move(file));
  // Queued: what a writer tells may end the writer, which must not go while it is telling. By
  // then it may be gone already: its number then finds nothing.
  connect(
      writer.get(), &TRecordWriter::lockWaiting, this,
      [this, id](const QString& holder) {
        if (holder.isEmpty())
          m_lockHolders.erase(id);
        else if (m_writers.count(id) != 0)
          m_lockHolders[id] = holder;
        ShowLockWaits();
      },
      Qt::QueuedConnection);
  connect(
      writer.get(), &TRecordWriter::failed, this,
      [this, id](const QString& why, const QStringList& unwritten) {
        WriterFailed(id, why, unwritten);
      },
      Qt::QueuedConnection);
  connect(
      writer.get(), &TRecordWriter::drained, this,
      [this, id] {
        // An earlier recording's writer is done once it has nothing left to write.
        const auto found = m_writers.find(id);
        if (id != m_recording && found != m_writers.end() && !found->second->Waiting()) {
          m_lockHolders.erase(id);
          m_writers.erase(found);
          ShowLockWaits();
        }
      },
      Qt::QueuedConnection);
  m_writers[id] = std::move(writer);
  m_recording = id;
  // While records are kept the window says so, and where: a record that goes on unnoticed
  // fills a file nobody looks at.
  const QString name = EscapedText(QFileInfo(path).fileName());
  m_record->setText(QStringLiteral("Stop recording to %1").arg(name));
  m_titleBefore = m_form.windowTitle();
  m_form.setWindowTitle(QStringLiteral("%1 - recording writes to %2").arg(m_titleBefore, name));
}

void TProfileActions::StopRecording() {
  KeepPendingFailure();
  const auto current = m_writers.find(m_recording);
  if (current != m_writers.end() && !current->second->Waiting()) m_writers.erase(current);
  EndRecording();
}

void TProfileActions::EndRecording() {
  m_recording = 0;
  m_record->setText(QString::fromLatin1(RecordText));
  if (!m_titleBefore.isEmpty()) m_form.setWindowTitle(m_titleBefore);
  m_titleBefore.clear();
}

bool TProfileActions::RecordsWaiting() const {
  return std::any_of(m_writers.begin(), m_writers.end(),
                     [](const auto& writer) { return writer.second->Waiting(); });
}

void TProfileActions::Keep(const TModuleRecord& record) {
  const auto writer = m_writers.find(m_recording);
  if (writer != m_writers.end())
    writer->second->Append(TResultLog::CsvLine(TResultLog::Fields(record)), RecordLine(record));
}

void TProfileActions::KeepPendingFailure() {
  if (m_pendingFailure) Keep(*m_pendingFailure);
  m_pendingFailure.reset();
}

void TProfileActions::WriteEnded(const TWriteReport& report) {
  // The module that took the write is the unit the ID CODE names; one that did not is no unit.
  const bool passed = report.result.confirmed;
  const QString unit = passed ? m_form.Edit1->text() : QString();
  if (m_recording != 0) Record(report, unit);
  // Nothing of the ID goes to the module: the module stores none.
  if (passed && m_form.AutoAdd->isChecked()) CountUpIdCode();
}

void TProfileActions::CountUpIdCode() {
  const QString id = m_form.Edit1->text();
  if (const std::optional<QString> next = NextUnitId(id)) return SetWholeText(m_form.Edit1, *next);
  // Counting cannot go on, and the next unit would get the same ID: the user must hear of it.
  Refuse(QStringLiteral("ID CODE \"%1\" ends in no number, so AUTO ADD 1 cannot count it up; "
                        "the next unit written would get the same ID")
             .arg(EscapedText(id)));
}

void TProfileActions::Record(const TWriteReport& report, const QString& unit) {
  // The window writes without reading first, so the record has no values from before.
  const bool confirmed = report.result.confirmed;
  TModuleRecord record =
      WriteRecord(report.port, report.module, report.params, confirmed,
                  confirmed ? QString() : WhyWriteFailed(report.result), report.elapsedMs);
  record.unit = unit;
  record.adapter = AdapterIdentity(report.port);
  // AutoWrite tries a module that failed again at every answered poll; like the production
  // line, the record keeps one result per appearance, not one per try.
  if (m_pendingFailure) {
    if (confirmed && report.port == m_pendingFailure->port)
      m_pendingFailure.reset();
    else if (report.port != m_pendingFailure->port)
      KeepPendingFailure();
  }
  if (report.automatic && !confirmed) {
    m_pendingFailure = record;
    return;
  }
  Keep(record);
}

void TProfileActions::WriterFailed(int id, const QString& why, const QStringList& unwritten) {
  const auto writer = m_writers.find(id);
  if (writer == m_writers.end()) return;
  m_lockHolders.erase(id);
  ShowLockWaits();
  // A record with holes in it is no record: it ends here, and the user hears of it once.
  if (id == m_recording) {
    m_pendingFailure.reset();
    EndRecording();
  }
  m_writers.erase(writer);
  QString text = why + QStringLiteral("; recording stopped");
  if (unwritten.size() > 1)
    text += QStringLiteral("; not written: ") + unwritten.join(QStringLiteral("; "));
  m_form.Feedback().MessageBox(text, QStringLiteral("Error"), true);
}

void TProfileActions::ShowLockWaits() {
  QStringList lines;
  for (const auto& [id, holder] : m_lockHolders)
    if (const auto writer = m_writers.find(id); writer != m_writers.end())
      lines << QStringLiteral("Records of writes wait for %1: it is locked by %2")
                   .arg(writer->second->Shown(), holder);
  m_form.StatusBar1->setToolTip(lines.join(QLatin1Char('\n')));
}

void TProfileActions::GiveUpWaitingRecords() {
  KeepPendingFailure();
  // Each file that lacks records, followed by the records it lacks.
  QStringList lines;
  QList<bool> isFile;
  for (const auto& [id, writer] : m_writers) {
    const QStringList lost = writer->Abandon();
    if (lost.isEmpty()) continue;
    const auto holder = m_lockHolders.find(id);
    lines << (lost.size() == 1
                  ? QStringLiteral("1 record of writes is not in %1%2:")
                  : QStringLiteral("%1 records of writes are not in %2%3:").arg(lost.size()))
                 .arg(writer->Shown(),
                      holder == m_lockHolders.end()
                          ? QString()
                          : QStringLiteral(", which is locked by ") + holder->second)
          << lost;
    isFile << true;
    isFile.append(QList<bool>(lost.size(), false));
  }
  m_writers.clear();
  m_lockHolders.clear();
  EndRecording();
  if (lines.isEmpty()) return;
  if (!m_signalErr)
    return m_form.Feedback().MessageBox(lines.join(QLatin1Char('\n')), QStringLiteral("Error"),
                                        true);
  // A box would hold the exit until somebody clicked it away, and a stop signal must end the
  // program: the records go where whoever sent it reads, each under the file it is missing from.
  QByteArray text;
  for (qsizetype i = 0; i < lines.size(); ++i)
    text += (isFile[i] ? "kvrtool: " : "  ") + lines[i].toLocal8Bit() + '\n';
  std::fwrite(text.constData(), 1, std::size_t(text.size()), m_signalErr);
  std::fflush(m_signalErr);
}

bool TProfileActions::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Close:
      if (watched == &m_form) GiveUpWaitingRecords();
      break;
    case QEvent::ShortcutOverride: {
      // An edit box claims some of these keys for itself (Ctrl+E is end of line on many
      // desktops); the window's menu goes first, as its shortcuts work anywhere in the window.
      const QKeySequence pressed(static_cast<QKeyEvent*>(event)->keyCombination());
      for (const QAction* action : {m_load, m_save, m_verify, m_record})
        if (action->shortcut() == pressed) {
          event->ignore();
          return true;
        }
      break;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* drag = static_cast<QDropEvent*>(event);
      if (DraggedFile(drag->mimeData()).isEmpty()) break;
      drag->acceptProposedAction();
      return true;
    }
    case QEvent::Drop: {
      auto* drop = static_cast<QDropEvent*>(event);
      const QString path = DraggedFile(drop->mimeData());
      if (path.isEmpty()) break;
      drop->acceptProposedAction();
      LoadFrom(path);
      return true;
    }
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace kvr
