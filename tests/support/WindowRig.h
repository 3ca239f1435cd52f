// The main window offscreen on a settings file of its own, with a recording feedback and,
// when a test asks for one, a virtual module on a real pseudo-terminal.
#pragma once

#include "app/Unit1.h"
#include "control/DeadlineQueue.h"
#include "serial/SerialLink.h"
#include "support/RecordingFeedback.h"
#include "tools/virtualmodule/VirtualModule.h"

#include <QDeadlineTimer>
#include <QHash>

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

namespace kvr::test {

// The real serial link, counting the frames sent to each port.
class TCountingLink final : public ISerialLink {
 public:
  bool Open(const QString& name) override {
    m_port = name;
    return m_link.Open(name);
  }
  bool IsOpen() const override { return m_link.IsOpen(); }
  bool DeviceLost() const override { return m_link.DeviceLost(); }
  const TSerialError& LastError() const override { return m_link.LastError(); }
  bool DeviceAvailable(const QString& name) const override { return m_link.DeviceAvailable(name); }
  bool SetLine9600_8N1() override { return m_link.SetLine9600_8N1(); }
  void DropRtsDtr() override { m_link.DropRtsDtr(); }
  void PurgeAll() override { m_link.PurgeAll(); }
  void PurgeReceive() override { m_link.PurgeReceive(); }
  bool Send(const std::uint8_t* bytes, int n) override {
    const bool sent = m_link.Send(bytes, n);
    if (sent) ++framesSent[m_port];
    return sent;
  }
  int PendingCount() override { return m_link.PendingCount(); }
  int Receive(std::uint8_t* buffer, int n) override { return m_link.Receive(buffer, n); }
  void Close() override { m_link.Close(); }

  QHash<QString, std::uint64_t> framesSent;

 private:
  TSerialLink m_link;
  QString m_port;
};

// The design's waits on the window's event loop, and then, while the virtual module has not
// yet answered every frame the window sent it, until it has. The window on a real
// pseudo-terminal then sees each answer in the wait it belongs to, however loaded the machine
// is; timing itself is tested on the virtual clock.
class TPatientTimer final : public IStepTimer {
 public:
  explicit TPatientTimer(std::function<bool()> settled) : m_settled(std::move(settled)) {}
  void CallAfter(int ms, std::function<void()> due) override {
    m_bound = QDeadlineTimer(5000 + ms);
    m_due = std::move(due);
    m_timer->CallAfter(ms, [this] { Look(); });
  }
  void Cancel() override { m_timer->Cancel(); }
  bool Pending() const override { return m_timer->Pending(); }

 private:
  void Look() {
    if (!m_settled() && !m_bound.hasExpired()) return m_timer->CallAfter(1, [this] { Look(); });
    std::exchange(m_due, {})();
  }

  std::function<bool()> m_settled;
  TStepClock m_clock;
  std::unique_ptr<IStepTimer> m_timer = m_clock.NewTimer();
  std::function<void()> m_due;
  QDeadlineTimer m_bound;
};

// Runs this thread's event loop until `done` says so, or `timeoutMs` have passed.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 5000) {
  return QTest::qWaitFor(done, timeoutMs);
}

class TWindowRig {
 public:
  QString iniPath() const { return m_dir.filePath(QStringLiteral("KVR.ini")); }

  void writeIni(const QByteArray& content) {
    QFile file(iniPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
  }

  QByteArray readIni() const {
    QFile file(iniPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

  // Starts a virtual module; the default is an HB71xx 1.5 at the window's defaults.
  VirtualModule& startModule(VirtualModule::Options options = {}) {
    module = std::make_unique<VirtualModule>(std::move(options));
    if (!module->Start()) qFatal("virtual module: %s", qPrintable(module->errorString()));
    m_framesBefore = link.framesSent.value(module->portName());
    return *module;
  }

  // Whether the module has dealt with every frame the window sent it.
  bool moduleSettled() const {
    if (!module || !module->IsRunning()) return true;
    return m_framesBefore + module->counters().framesHandled >=
           link.framesSent.value(module->portName());
  }

  // Options for running the whole application (RunKvrTool) with `port` remembered in KVR.ini
  // and listed as the only port; the real link and waits.
  TForm1Options appOptions(const QString& port) {
    writeIni("[PARA]\nSetupBox=" + port.toLatin1() + "\n");
    TForm1Options options;
    options.settingsPath = iniPath();
    options.feedback = &feedback;
    options.enumeratePorts = [port](QStringList& out) { out = {port}; };
    return options;
  }

  // Builds the window on a port list of the test's: the given one, else the virtual module's
  // port alone, else none. The machine's own serial ports are never touched.
  TForm1& open(std::optional<QStringList> ports = std::nullopt, QLocale locale = QLocale::c()) {
    if (!ports) ports = module ? QStringList{module->portName()} : QStringList{};
    TForm1Options options;
    options.settingsPath = iniPath();
    options.feedback = &feedback;
    options.locale = locale;
    options.enumeratePorts = [list = *ports](QStringList& out) { out = list; };
    options.link = &link;
    options.stepTimer = newStepTimer();
    form = std::make_unique<TForm1>(std::move(options));
    // Opening the remembered port takes its two waits on the event loop.
    if (!waitIdle()) qWarning("the window's port never finished opening");
    return *form;
  }

  // Waits for the poll to find the module.
  bool waitDetected(int timeoutMs = 3000) {
    return WaitFor([this] { return form->ConfigState().deviceState == DevicePresent; }, timeoutMs);
  }
  // Waits for the exchange under way to end.
  bool waitIdle(int timeoutMs = 5000) {
    return WaitFor([this] { return !form->Session().Busy(); }, timeoutMs);
  }

  QTemporaryDir m_dir;
  TCountingLink link;
  // A step timer for the next window; the window there was goes first, as the timer was its own.
  IStepTimer* newStepTimer() {
    form.reset();
    m_timer = std::make_unique<TPatientTimer>([this] { return moduleSettled(); });
    return m_timer.get();
  }
  std::unique_ptr<TPatientTimer> m_timer;
  std::uint64_t m_framesBefore = 0;
  TRecordingFeedback feedback;
  std::unique_ptr<VirtualModule> module;
  std::unique_ptr<TForm1> form;
};

}  // namespace kvr::test
