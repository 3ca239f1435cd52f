// The main window offscreen on a settings file of its own, with a recording feedback and,
// when a test asks for one, a virtual module on a real pseudo-terminal.
#pragma once

#include "app/Unit1.h"
#include "support/RecordingFeedback.h"
#include "tools/virtualmodule/VirtualModule.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

namespace kvr::test {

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
    return *module;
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
  TRecordingFeedback feedback;
  std::unique_ptr<VirtualModule> module;
  std::unique_ptr<TForm1> form;
};

}  // namespace kvr::test
