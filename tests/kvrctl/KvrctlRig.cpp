/*
 * Gives kvrctl's tests two ways to run it with one result type: as a process of its own, or inside
 * this process on a scripted port, with its console on two temporary streams that are read back
 * afterwards. The base class holds at most one virtual module and one scripted port; StartModule
 * and PlugModule replace them, and cleanup drops both after each test. A run on the scripted line
 * needs PlugModule first, while the folder and its files last for the whole test class.
 */
#include "KvrctlRig.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QtTest>

#include <cmath>
#include <cstdio>

namespace kvr::test {

QString KvrctlPath() { return BinDir() + QStringLiteral("/kvrctl"); }

TRun Kvrctl(const QStringList& arguments, bool pumping) {
  return RunProgram(KvrctlPath(), arguments, QProcessEnvironment::systemEnvironment(), pumping);
}

TRun KvrctlOn(TScriptedPort& port, const QStringList& arguments) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  TRun run;
  {
    // The console's block ends before the streams are read back and closed.
    cli::TConsole console(out, err);
    run.exitCode = cli::RunKvrctl(QStringList{QStringLiteral("kvrctl")} + arguments, console,
                                  &port.station);
  }
  run.finished = true;
  run.out = ReadBackStream(out);
  run.err = ReadBackStream(err);
  std::fclose(out);
  std::fclose(err);
  return run;
}

std::shared_ptr<TFakeModule> FakeModule(const VirtualModule::Options& options) {
  auto module = std::make_shared<TFakeModule>();
  module->family = options.family;
  // The byte counts tenths above 1.0: version 1.5 rounds to 15 and is stored as 5.
  module->versionByte = std::uint8_t(std::lround(options.version * 10) - 10);
  module->params = options.params;
  module->silent = options.faults.silent;
  module->oddReply = options.faults.oddReply;
  module->mismatch = options.faults.mismatch;
  module->floodBytes = options.faults.floodBytes;
  return module;
}

std::unique_ptr<VirtualModule> StartNamed(const QString& name, VirtualModule::Options options) {
  options.name = name;
  auto module = std::make_unique<VirtualModule>(std::move(options));
  return module->Start() ? std::move(module) : nullptr;
}

bool WaitForOutput(QProcess& process, QProcess::ProcessChannel channel, const QByteArray& text,
                   QByteArray& seen) {
  const QDeadlineTimer deadline(BoundMs);
  process.setReadChannel(channel);
  while (!seen.contains(text)) {
    if (deadline.hasExpired() || process.state() == QProcess::NotRunning) return false;
    // At least 1 ms, so a deadline that passes after the check above still gives a valid wait.
    process.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    seen += process.readAll();
  }
  return true;
}

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

QJsonObject JsonOf(const QByteArray& line) {
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(line, &error);
  // The warning only explains what follows: the caller gets an empty object, and its comparisons
  // fail on the absent keys.
  if (error.error != QJsonParseError::NoError || !document.isObject())
    qWarning("not a JSON object: %s", line.constData());
  return document.object();
}

TModuleParams Params(std::uint32_t kHz, int air, int power, int serial, int parity, int wake) {
  return TModuleParams{kHz, {air, power, serial, parity, wake}};
}

const QRegularExpression IsoTime(
    QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$)"));

void TKvrctlTest::initTestCase() {
  QVERIFY(m_dir.isValid());
  QVERIFY2(QFile::exists(KvrctlPath()), qPrintable(KvrctlPath()));
}

void TKvrctlTest::cleanup() {
  m_module.reset();
  m_line.reset();
}

VirtualModule& TKvrctlTest::StartModule(VirtualModule::Options options) {
  options.name = PortName;
  m_module = std::make_unique<VirtualModule>(std::move(options));
  // The caller needs a reference to a running module, so a failed start ends the whole test
  // program.
  if (!m_module->Start())
    qFatal("the virtual module did not start: %s", qPrintable(m_module->errorString()));
  return *m_module;
}

std::shared_ptr<TFakeModule> TKvrctlTest::PlugModule(const VirtualModule::Options& options) {
  m_line = std::make_unique<TScriptedPort>();
  return m_line->link.Plug(PortName, FakeModule(options));
}

QString TKvrctlTest::WriteFile(const QString& name, const QByteArray& content) {
  const QString path = m_dir.filePath(name);
  QFile file(path);
  // Truncating lets a later row write the same name again with other content.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) < 0)
    qFatal("cannot write %s", qPrintable(path));
  return path;
}

}  // namespace kvr::test
