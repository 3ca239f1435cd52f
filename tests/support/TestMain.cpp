/*
 * Gives a test process its own runtime directory and runs code in other processes: a built
 * program, this test binary again as another user, or a function in a forked child. The runners
 * wait for the child and report its crash or failure through their result instead of ending the
 * test. IsolateProcess changes the environment that programs started later inherit by default, so
 * it has to come first.
 */
#include "support/TestMain.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

namespace kvr::test {

void IsolateProcess() {
  QByteArray pattern = QDir::tempPath().toLocal8Bit() + "/kvr-test-XXXXXX";
  if (!::mkdtemp(pattern.data())) std::abort();
  ::chmod(pattern.constData(), 0700);
  ::setenv("XDG_RUNTIME_DIR", pattern.constData(), 1);
  // The runtime directory goes with the process; an abandoned one is a few empty folders.
  static const QByteArray keep = pattern;
  // atexit takes a plain function pointer, so the lambda captures nothing and reads the static
  // copy.
  std::atexit([] { QDir(QString::fromLocal8Bit(keep)).removeRecursively(); });
  QStandardPaths::setTestModeEnabled(true);
}

QString BinDir() {
  const QByteArray fromEnv = qgetenv("KVR_BIN_DIR");
  if (!fromEnv.isEmpty()) return QString::fromLocal8Bit(fromEnv);
  return QCoreApplication::applicationDirPath() + QStringLiteral("/../bin");
}

TProgramRun RunProgram(const QString& program, const QStringList& arguments,
                       const QProcessEnvironment& environment, bool pumping) {
  // A wrong turn in a program under test ends here rather than in the suite's own timeout.
  constexpr int BoundMs = 30000;
  QProcess process;
  // Connected before the start, so the signal cannot be missed; its wait runs the event loop,
  // while waitForFinished blocks it.
  QSignalSpy finished(&process, &QProcess::finished);
  process.setProcessEnvironment(environment);
  process.start(program, arguments);
  TProgramRun run;
  if (!(pumping ? finished.wait(BoundMs) : process.waitForFinished(BoundMs))) {
    process.kill();
    process.waitForFinished();
    return run;
  }
  run.finished = process.exitStatus() == QProcess::NormalExit;
  run.exitCode = process.exitCode();
  run.out = process.readAllStandardOutput();
  run.err = process.readAllStandardError();
  return run;
}

bool RunUnprivileged(const char* function, const char* dataTag, QString* output, unsigned group) {
  constexpr uid_t Nobody = 65534;
  // The build folder may not be open to other users: run a copy from a folder that is.
  QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/kvr-unprivileged-XXXXXX"));
  // Mode 0705: the other user can enter the folder and run the copy, but not add or replace files
  // there.
  QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                        QFile::ReadOther | QFile::ExeOther);
  const QString binary = dir.filePath(QStringLiteral("test"));
  if (!QFile::copy(QCoreApplication::applicationFilePath(), binary)) {
    *output = QStringLiteral("cannot copy the test binary");
    return false;
  }
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
  env.insert(QStringLiteral("HOME"), QDir::tempPath());
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.setChildProcessModifier([group] {
    // Groups go first, because setuid gives up the privilege that changing them needs. Exit code
    // 97 makes the caller return false.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid_t(group)) != 0 || ::setuid(Nobody) != 0)
      ::_exit(97);
  });
  QString test = QString::fromLatin1(function);
  // Qt Test's syntax for a single data row: function "opens" with tag "busy" becomes opens:busy.
  if (dataTag && *dataTag) test += QLatin1Char(':') + QString::fromLatin1(dataTag);
  child.start(binary, {test});
  const bool finished = child.waitForFinished(120000);
  *output = QString::fromLocal8Bit(child.readAll());
  return finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

QByteArray ReadBackStream(std::FILE* file) {
  std::fflush(file);
  std::rewind(file);
  QByteArray bytes;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    bytes.append(buffer, qsizetype(n));
  return bytes;
}

QString RunUnderFileSizeLimit(unsigned long limit, const std::function<QString()>& action) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return QStringLiteral("<no pipe>");
  const pid_t child = ::fork();
  // The child leaves by _exit, so the cleanup registered in IsolateProcess does not run there and
  // delete the directory the parent still uses.
  if (child == 0) {
    ::close(pipeFds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // This limit covers regular files, not pipes, so the answer gets through even with a limit of
    // 0.
    const rlimit fileSize{rlim_t(limit), rlim_t(limit)};
    if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0) ::_exit(2);
    const QByteArray said = action().toUtf8();
    const bool sent =
        ::write(pipeFds[1], said.constData(), size_t(said.size())) == ssize_t(said.size());
    ::_exit(sent ? 0 : 3);
  }
  ::close(pipeFds[1]);
  QByteArray received;
  char buffer[512];
  // The pipe is drained before waitpid, as a child whose answer is larger than the pipe holds
  // would otherwise block in write forever.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) != 0;)
    if (n > 0)
      received.append(buffer, n);
    else if (errno != EINTR)
      break;
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The raw wait status is shown, not the exit code: a child that exits with 3 gives 768.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return QStringLiteral("<child failed: %1>").arg(status);
  return QString::fromUtf8(received);
}

}  // namespace kvr::test
