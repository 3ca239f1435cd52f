// Every test process runs in a world of its own: a fresh private runtime directory (virtual
// ports, the single-instance lock) and Qt's test mode for standard paths, so tests never touch
// a user's files and parallel runs never collide.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QtTest>

#include <cstdio>
#include <functional>

namespace kvr::test {

// Creates a fresh 0700 runtime directory and points XDG_RUNTIME_DIR at it. Call before the
// application object exists.
void IsolateProcess();

// The folder of the built executables (kvrtool, kvrsim, kvrctl).
QString BinDir();

// What a program run to its end left: `finished` is false when it crashed or had to be killed
// after the bound.
struct TProgramRun {
  bool finished = false;
  int exitCode = -1;
  QByteArray out;
  QByteArray err;

  QList<QByteArray> outLines() const { return out.trimmed().split('\n'); }
};

// Everything written to `file` (a std::tmpfile standing for a console stream) from its start.
QByteArray ReadBackStream(std::FILE* file);

// Runs `program` with `arguments` to its end, in `environment` when one is given. With
// `pumping`, this process's event loop runs meanwhile, for peers that answer through it.
TProgramRun RunProgram(
    const QString& program, const QStringList& arguments,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
    bool pumping = false);

// Runs one test function of this test binary again in a child process as the unprivileged
// user "nobody", for cases that file permissions decide: they do not stop root. The child's only
// group is `group`, nobody's own unless a test needs another. True when the child passed; its
// output goes to `output`.
bool RunUnprivileged(const char* function, const char* dataTag, QString* output,
                     unsigned group = 65534);

// Runs `action` in a child process whose files may grow to `limit` bytes at most, as on a full
// disk. SIGXFSZ is ignored, so a write beyond the limit fails with EFBIG and the child goes on.
// Gives what `action` returns in the child, or "<child failed: STATUS>".
QString RunUnderFileSizeLimit(unsigned long limit, const std::function<QString()>& action);

}  // namespace kvr::test

// Like QTEST_MAIN, with the process isolated first.
#define KVR_TEST_MAIN(TestObject, AppClass)  \
  int main(int argc, char** argv) {          \
    kvr::test::IsolateProcess();             \
    AppClass app(argc, argv);                \
    app.setAttribute(Qt::AA_Use96Dpi, true); \
    TestObject tc;                           \
    QTEST_SET_MAIN_SOURCE_PATH               \
    return QTest::qExec(&tc, argc, argv);    \
  }
