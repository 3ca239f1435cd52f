// The main window offscreen on a settings file of its own, with a recording feedback and,
// when a test asks for one, a virtual module on a real pseudo-terminal.
#pragma once

#include "app/Unit1.h"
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

// The design's wait, and then, while the virtual module has not yet answered every frame the
// window sent it, until it has. The window on a real pseudo-terminal then sees each answer in
// the wait it belongs to, however loaded the machine is; timing itself is tested on the
// virtual clock.
class TPatientWait final : public IWait {
 public:
  explicit TPatientWait(std::function<bool()> settled) : m_settled(std::move(settled)) {}
  void Wait(int ms) override {
    PumpDelay(ms);
    const QDeadlineTimer bound(5000);
    while (!m_settled() && !bound.hasExpired())
      PumpDelay(1);
  }

 private:
  std::function<bool()> m_settled;
};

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
    options.wait = &wait;
    form = std::make_unique<TForm1>(std::move(options));
    return *form;
  }

  // Waits for the poll to find the module.
  bool waitDetected(int timeoutMs = 3000) {
    QElapsedTimer clock;
    clock.start();
    while (form->ConfigState().deviceState != DevicePresent) {
      if (clock.elapsed() > timeoutMs) return false;
      PumpDelay(10);
    }
    return true;
  }

  QTemporaryDir m_dir;
  TCountingLink link;
  TPatientWait wait{[this] { return moduleSettled(); }};
  std::uint64_t m_framesBefore = 0;
  TRecordingFeedback feedback;
  std::unique_ptr<VirtualModule> module;
  std::unique_ptr<TForm1> form;
};

}  // namespace kvr::test
