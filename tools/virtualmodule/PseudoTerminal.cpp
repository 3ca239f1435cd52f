#include "tools/virtualmodule/PseudoTerminal.h"

#include "tools/virtualmodule/SystemError.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace kvr::vm {
namespace {

bool SetRaw(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return false;
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B9600);
  ::cfsetospeed(&tio, B9600);
  tio.c_cflag |= CLOCAL | CREAD;
  return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

bool TPseudoTerminal::Open(QString& error) {
  m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_master < 0) {
    error = SystemError(QStringLiteral("cannot open a pseudo-terminal"));
    return false;
  }
  char name[128];
  if (::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0 ||
      ::ptsname_r(m_master, name, sizeof name) != 0) {
    error = SystemError(QStringLiteral("cannot prepare the pseudo-terminal"));
    return false;
  }
  m_slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (m_slave < 0) {
    error = SystemError(QStringLiteral("cannot open ") + QString::fromLocal8Bit(name));
    return false;
  }
  // Linux applies a master's settings to its slave, but setting both states the intent
  // without relying on that. Raw both ways: every byte value must pass unchanged, with no
  // echo and no line editing, whatever the utility's side does or does not set.
  if (!SetRaw(m_master) || !SetRaw(m_slave)) {
    error = SystemError(QStringLiteral("cannot make the pseudo-terminal raw"));
    return false;
  }
  const int flags = ::fcntl(m_master, F_GETFL);
  if (flags < 0 || ::fcntl(m_master, F_SETFL, flags | O_NONBLOCK) != 0) {
    error = SystemError(QStringLiteral("cannot make the pseudo-terminal non-blocking"));
    return false;
  }
  m_devicePath = QString::fromLocal8Bit(name);
  return true;
}

void TPseudoTerminal::Close() {
  CloseFd(m_master);
  CloseFd(m_slave);
  m_devicePath.clear();
}

}  // namespace kvr::vm
