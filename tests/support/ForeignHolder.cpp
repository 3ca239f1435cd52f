#include "support/ForeignHolder.h"

#include <QFile>
#include <QtTest>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvr::test {

TForeignHolder::TForeignHolder(const QByteArray& name, const QString& device, THold hold) {
  const QByteArray path = QFile::encodeName(device);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  m_pid = ::fork();
  if (m_pid == 0) {
    // Only async-signal-safe calls from here: the parent has threads.
    // Nothing of the parent's comes along: a master it holds would make the child the far end
    // of that terminal.
    ::close_range(3, unsigned(ready[1]) - 1, 0);
    ::close_range(unsigned(ready[1]) + 1, ~0U, 0);
    ::prctl(PR_SET_NAME, name.constData(), 0, 0, 0);
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY);
    const bool holding = (hold == THold::ExclusiveMode || ::flock(fd, LOCK_EX | LOCK_NB) == 0) &&
                         (hold == THold::Lock || ::ioctl(fd, TIOCEXCL) == 0);
    const char ok = fd >= 0 && holding ? 1 : 0;
    [[maybe_unused]] const ssize_t sent = ::write(ready[1], &ok, 1);
    for (;;)
      ::pause();
  }
  ::close(ready[1]);
  char ok = 0;
  // The child answers at once; a read that fails leaves held() false.
  while (m_pid > 0 && ::read(ready[0], &ok, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  m_held = m_pid > 0 && ok == 1;
}

TForeignHolder::~TForeignHolder() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGKILL);
  ::waitpid(m_pid, nullptr, 0);
}

void AddHostileNameRows() {
  QTest::addColumn<QByteArray>("name");
  QTest::addColumn<QString>("shown");
  // A name holds at most 15 bytes.
  QTest::newRow("terminal title and clear screen")
      << QByteArray("\x1b]0;pwn\x07\x1b[2J") << QStringLiteral("\\x1b]0;pwn\\x07\\x1b[2J");
  QTest::newRow("forged line") << QByteArray("\nkvrctl: ok") << QStringLiteral("\\x0akvrctl: ok");
  QTest::newRow("right-to-left override and isolate") << QByteArray(
                                                             "\xe2\x80\xae"
                                                             "evil"
                                                             "\xe2\x81\xa6"
                                                             "x")
                                                      << QStringLiteral("\\u202eevil\\u2066x");
  QTest::newRow("invalid UTF-8, DEL, C1 control") << QByteArray(
                                                         "\xff\x7f\xc2\x9b"
                                                         "a")
                                                  << QStringLiteral("\\xff\\x7f\\u009ba");
  QTest::newRow("carriage return and backslash")
      << QByteArray("ok\rx\\y") << QStringLiteral("ok\\x0dx\\\\y");
}

QString DisplayHazard(const QString& text) {
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (qsizetype l = 0; l < lines.size(); ++l) {
    for (const char32_t c : lines[l].toUcs4()) {
      const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
      const bool bidi = c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                        (c >= 0x2066 && c <= 0x2069);
      if (control || bidi || c == 0x2028 || c == 0x2029)
        return QStringLiteral("U+%1 in line %2: %3")
            .arg(uint(c), 4, 16, QLatin1Char('0'))
            .arg(l + 1)
            .arg(lines[l]);
    }
  }
  return {};
}

QString DisplayHazard(const QByteArray& utf8) {
  // Bytes that are not UTF-8 would read as replacement characters and hide nothing; they are
  // hazards of their own to a terminal that reads them otherwise.
  for (const char byte : utf8)
    if (std::uint8_t(byte) >= 0xF5 || std::uint8_t(byte) == 0xC0 || std::uint8_t(byte) == 0xC1)
      return QStringLiteral("a byte that is never UTF-8: 0x%1")
          .arg(uint(std::uint8_t(byte)), 2, 16, QLatin1Char('0'));
  return DisplayHazard(QString::fromUtf8(utf8));
}

}  // namespace kvr::test
