// What kvrctl's tests share: running the built kvrctl as a script would, kvrctl run in this
// process on a scripted port and a virtual clock, virtual modules on real pseudo-terminals, and
// a folder of the test's own for the files a run reads and writes.
#pragma once

#include "Kvrctl.h"
#include "support/FakeLine.h"
#include "support/VirtualStation.h"
#include "support/TestMain.h"
#include "tools/virtualmodule/VirtualModule.h"

#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>

Q_DECLARE_METATYPE(kvr::TModuleParams)
Q_DECLARE_METATYPE(kvr::TParamList)

namespace kvr::test {

// The bound of every wait; reached only when something is broken. A production run against a
// flapping module takes a few seconds, more under the sanitizers.
inline constexpr int BoundMs = 30000;

// The name every test's own module is plugged in under.
inline const QString PortName = QStringLiteral("vm0");

using TRun = TProgramRun;

QString KvrctlPath();

// The built kvrctl with `arguments`, run to its end. With `pumping`, this process's event loop
// runs meanwhile, for peers that answer through it.
TRun Kvrctl(const QStringList& arguments, bool pumping = false);

// A port on a scripted line and a virtual clock, for kvrctl run in this process: the module
// answers at the exact moment its line time and delay say, however loaded the machine is.
struct TScriptedPort {
  TVirtualStation station;
  TFakeLink& link = station.AddPort(PortName);
};

// kvrctl with `arguments`, run in this process on `port`.
TRun KvrctlOn(TScriptedPort& port, const QStringList& arguments);

// The scripted module that stands for a virtual module started with `options`.
std::shared_ptr<TFakeModule> FakeModule(const VirtualModule::Options& options);

// A virtual module of its own name beside the test's vm0; null when it did not start.
std::unique_ptr<VirtualModule> StartNamed(const QString& name, VirtualModule::Options options = {});

// Reads one channel of a running process until `text` has appeared in it.
bool WaitForOutput(QProcess& process, QProcess::ProcessChannel channel, const QByteArray& text,
                   QByteArray& seen);

QByteArray ReadAll(const QString& path);
QJsonObject JsonOf(const QByteArray& line);
TModuleParams Params(std::uint32_t kHz, int air, int power, int serial, int parity, int wake);

// A record's time as kvrctl writes it.
extern const QRegularExpression IsoTime;

// The base of kvrctl's test classes: the test's folder, its virtual module and its scripted
// port, each test starting without a module.
class TKvrctlTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanup();

 protected:
  // A virtual module on a real pseudo-terminal, named PortName.
  VirtualModule& StartModule(VirtualModule::Options options = {});
  // A module on a scripted port named PortName, for KvrctlOnLine.
  std::shared_ptr<TFakeModule> PlugModule(const VirtualModule::Options& options = {});
  TRun KvrctlOnLine(const QStringList& arguments) { return KvrctlOn(*m_line, arguments); }
  // Writes `content` to `name` in the test's folder; gives its path.
  QString WriteFile(const QString& name, const QByteArray& content);

  QTemporaryDir m_dir;
  std::unique_ptr<VirtualModule> m_module;
  std::unique_ptr<TScriptedPort> m_line;
};

}  // namespace kvr::test
