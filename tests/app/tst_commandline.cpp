// What the three programs answer on their command line before they do any work: kvrtool's
// --help, --version and its one line on a machine without a display, all without a window; and
// kvrtool ending on a stop signal as on a close.

#include "KvrVersion.h"
#include "app/CommandLine.h"
#include "support/TestMain.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>

namespace {

// Runs one of the built programs with no display of any kind in its environment.
kvr::test::TProgramRun RunWithoutDisplay(const QString& program, const QStringList& arguments) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
    env.remove(QLatin1String(name));
  return kvr::test::RunProgram(kvr::test::BinDir() + QLatin1Char('/') + program, arguments, env);
}

QProcessEnvironment Environment(const QStringList& assignments) {
  QProcessEnvironment env;
  for (const QString& assignment : assignments)
    env.insert(assignment.section(QLatin1Char('='), 0, 0), assignment.section(QLatin1Char('='), 1));
  return env;
}

}  // namespace

class TestCommandLine : public QObject {
  Q_OBJECT

 private slots:
  void displayFound_data();
  void displayFound();
  void kvrtoolAnswersWithoutDisplay_data();
  void kvrtoolAnswersWithoutDisplay();
  void everyToolTellsItsVersion_data();
  void everyToolTellsItsVersion();
  void kvrtoolClosesOnStopSignal_data();
  void kvrtoolClosesOnStopSignal();
};

void TestCommandLine::displayFound_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QStringList>("environment");
  QTest::addColumn<bool>("found");

  QTest::newRow("nothing set") << QStringList{} << QStringList{} << false;
  QTest::newRow("empty values") << QStringList{} << QStringList{"DISPLAY=", "WAYLAND_DISPLAY="}
                                << false;
  QTest::newRow("X11") << QStringList{} << QStringList{"DISPLAY=:0"} << true;
  QTest::newRow("Wayland") << QStringList{} << QStringList{"WAYLAND_DISPLAY=wayland-0"} << true;
  QTest::newRow("offscreen, as the tests run")
      << QStringList{} << QStringList{"QT_QPA_PLATFORM=offscreen"} << true;
  QTest::newRow("minimal with an option")
      << QStringList{} << QStringList{"QT_QPA_PLATFORM=minimal:enable_fonts"} << true;
  QTest::newRow("xcb without DISPLAY")
      << QStringList{} << QStringList{"QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY=w"} << false;
  QTest::newRow("wayland without WAYLAND_DISPLAY")
      << QStringList{} << QStringList{"QT_QPA_PLATFORM=wayland-egl", "DISPLAY=:0"} << false;
  QTest::newRow("a list, the second can start")
      << QStringList{} << QStringList{"QT_QPA_PLATFORM=wayland;xcb", "DISPLAY=:0"} << true;
  QTest::newRow("-platform on the command line")
      << QStringList{"-platform", "offscreen"} << QStringList{} << true;
  QTest::newRow("-platform wins over the environment")
      << QStringList{"-platform=xcb"} << QStringList{"QT_QPA_PLATFORM=offscreen"} << false;
  QTest::newRow("-display names one") << QStringList{"-display", ":1"} << QStringList{} << true;
}

void TestCommandLine::displayFound() {
  QFETCH(QStringList, arguments);
  QFETCH(QStringList, environment);
  QFETCH(bool, found);
  const QString missing =
      kvr::MissingDisplay(QStringList{"kvrtool"} + arguments, Environment(environment));
  QCOMPARE(missing.isEmpty(), found);
  if (!found) QVERIFY(missing.contains(QStringLiteral("xvfb-run kvrtool")));
}

void TestCommandLine::kvrtoolAnswersWithoutDisplay_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<int>("exitCode");
  QTest::addColumn<QByteArray>("out");  // the start of standard output
  QTest::addColumn<QByteArray>("err");  // a part of standard error's only line

  QTest::newRow("help") << QStringList{"--help"} << 0 << QByteArray("Usage: kvrtool [options]\n")
                        << QByteArray();
  QTest::newRow("short help") << QStringList{"-h"} << 0 << QByteArray("Usage: kvrtool")
                              << QByteArray();
  QTest::newRow("version") << QStringList{"--version"} << 0
                           << QByteArray("kvrtool ") + kvr::ProgramVersion + '\n'
                           << QByteArray();
  // Told before the toolkit starts, so none of its own text follows.
  QTest::newRow("no display") << QStringList{} << 1 << QByteArray()
                              << QByteArray("no display to show the window on");
  QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << QByteArray()
                                  << QByteArray("bogus");
  QTest::newRow("stray argument") << QStringList{"KVR.ini"} << 2 << QByteArray()
                                  << QByteArray("unexpected argument \"KVR.ini\"");
}

void TestCommandLine::kvrtoolAnswersWithoutDisplay() {
  QFETCH(QStringList, arguments);
  QFETCH(int, exitCode);
  QFETCH(QByteArray, out);
  QFETCH(QByteArray, err);
  const auto run = RunWithoutDisplay(QStringLiteral("kvrtool"), arguments);
  QVERIFY(run.finished);
  QCOMPARE(run.exitCode, exitCode);
  QVERIFY2(run.out.startsWith(out), run.out.constData());
  if (err.isEmpty()) {
    QCOMPARE(run.err, QByteArray());
  } else {
    QVERIFY2(run.err.startsWith("kvrtool: ") && run.err.contains(err), run.err.constData());
    // One line, and for a bad option one more that points to --help.
    QCOMPARE(run.err.count('\n'), exitCode == 1 ? 1 : 2);
  }
  if (exitCode == 1) QVERIFY(run.err.contains("xvfb-run "));
}

void TestCommandLine::everyToolTellsItsVersion_data() {
  QTest::addColumn<QString>("program");
  QTest::addColumn<QString>("option");
  for (const char* program : {"kvrtool", "kvrctl", "kvrsim"})
    for (const char* option : {"--version", "-v"})
      QTest::addRow("%s %s", program, option)
          << QString::fromLatin1(program) << QString::fromLatin1(option);
}

void TestCommandLine::everyToolTellsItsVersion() {
  QFETCH(QString, program);
  QFETCH(QString, option);
  const auto run = RunWithoutDisplay(program, {option});
  QVERIFY(run.finished);
  QCOMPARE(run.exitCode, 0);
  QCOMPARE(QString::fromLocal8Bit(run.out),
           QStringLiteral("%1 %2\n").arg(program, QLatin1String(kvr::ProgramVersion)));
  QCOMPARE(run.err, QByteArray());
}

void TestCommandLine::kvrtoolClosesOnStopSignal_data() {
  QTest::addColumn<int>("signal");
  QTest::newRow("SIGTERM") << SIGTERM;
  QTest::newRow("SIGINT") << SIGINT;
  QTest::newRow("SIGHUP") << SIGHUP;
}

// A desktop's logout, kill or a closed terminal ends the window as a close does: KVR.ini is
// written. The program runs from a folder of its own, so that its KVR.ini is the test's.
void TestCommandLine::kvrtoolClosesOnStopSignal() {
  QFETCH(int, signal);
  QTemporaryDir folder;
  QTemporaryDir runtime;
  QVERIFY(folder.isValid() && runtime.isValid());
  const QString program = folder.filePath(QStringLiteral("kvrtool"));
  QVERIFY(QFile::copy(kvr::test::BinDir() + QStringLiteral("/kvrtool"), program));
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
  QProcess kvrtool;
  kvrtool.setProcessEnvironment(env);
  kvrtool.start(program, {});
  QVERIFY2(kvrtool.waitForStarted(30000), qPrintable(kvrtool.errorString()));
  // The signals are taken once the later-start socket listens: both come before the window is
  // built, and a signal is acted on once the event loop runs.
  const QString listening = runtime.filePath(QStringLiteral("TuneLink.raise"));
  const QDeadlineTimer deadline(30000);
  while (!QFile::exists(listening) && !deadline.hasExpired() &&
         kvrtool.state() == QProcess::Running)
    QThread::msleep(10);
  QVERIFY2(QFile::exists(listening), kvrtool.readAllStandardError().constData());

  ::kill(pid_t(kvrtool.processId()), signal);
  QVERIFY(kvrtool.waitForFinished(30000));
  QCOMPARE(kvrtool.exitStatus(), QProcess::NormalExit);
  QCOMPARE(kvrtool.exitCode(), 0);
  QFile ini(folder.filePath(QStringLiteral("KVR.ini")));
  QVERIFY(ini.open(QIODevice::ReadOnly));
  // The port is whatever this machine offered first, if anything.
  const QByteArray written = ini.readAll();
  QVERIFY2(written.startsWith("[PARA]\nSetupBox=") &&
               written.endsWith("\nFrqBox=434\nRfRate=3\nPowAmp=7\nwaketime=5\nSeriesRate=3\n"
                                "SeriesParity=0\n"),
           written.constData());
}

KVR_TEST_MAIN(TestCommandLine, QCoreApplication)

#include "tst_commandline.moc"
