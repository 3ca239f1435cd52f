#include "serial/SerialLink.h"

#include "serial/OpenDiagnosis.h"
#include "serial/PortDiscovery.h"

#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace kvr {
namespace {

TSerialError::Kind KindOfOpenError(int error) {
  switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return TSerialError::Kind::NoSuchDevice;
    case EACCES:
    case EPERM:
      return TSerialError::Kind::PermissionDenied;
    case EBUSY:
    case EWOULDBLOCK:
      return TSerialError::Kind::Busy;
    default:
      return TSerialError::Kind::Other;
  }
}

// Errors after which the descriptor will never work again: the device is gone.
bool IsHangUp(int error) { return error == EIO || error == ENXIO || error == ENODEV; }

}  // namespace

TSerialLink::~TSerialLink() { Close(); }

bool TSerialLink::Fail(TSerialError::Kind kind, int osError) {
  m_error.kind = kind;
  m_error.osError = osError;
  m_error.detail = QString::fromLocal8Bit(std::strerror(osError));
  return false;
}

bool TSerialLink::Open(const QString& name) {
  Close();
  m_error = {};
  const QString device = PortDevicePath(name);
  m_error.device = device;
  if (device.isEmpty()) {
    m_error.kind = TSerialError::Kind::NoSuchDevice;
    m_error.detail = QStringLiteral("no such port");
    return false;
  }
  const QByteArray path = QFile::encodeName(device);
  const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(KindOfOpenError(errno), errno);
  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) {
    // Not a terminal (/dev/null, a file): frames written there reach no module.
    const int error = errno;
    ::close(fd);
    return Fail(TSerialError::Kind::Other, error);
  }
  // TIOCEXCL keeps out every later opener but root; the flock also keeps out root and programs
  // that lock the device the same way.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    return Fail(TSerialError::Kind::Busy, error);
  }
  // Root's open goes through another program's exclusive mode, and a program may use that mode
  // without a lock: while that program has the port open, the port is its. A mode nobody is
  // left to hold (a program killed with a virtual module's port open) is no reason to refuse.
  int exclusive = 0;
  if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive && !DeviceHolders(device).isEmpty()) {
    ::close(fd);
    return Fail(TSerialError::Kind::Busy, EBUSY);
  }
  ::ioctl(fd, TIOCEXCL);
  m_original = settings;
  ::cfmakeraw(&settings);
  // Raw mode leaves flow control and the input parity checks as the last user left them. With
  // CRTSCTS on a UART whose CTS is low, or IXOFF/IXON pausing on a byte of a frame, no frame
  // would ever go out; INPCK would mark or drop reply bytes that fail a parity the line does not
  // use. The module's line has none of them.
  settings.c_cflag &= ~tcflag_t(CRTSCTS);
  settings.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK | PARMRK | ISTRIP);
  settings.c_cflag |= CLOCAL | CREAD;
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
    const int error = errno;
    ::close(fd);
    return Fail(TSerialError::Kind::Other, error);
  }
  m_restore = true;
  m_fd = fd;
  m_open = true;
  return true;
}

bool TSerialLink::DeviceAvailable(const QString& name) const {
  const QString device = PortDevicePath(name);
  return !device.isEmpty() && ::access(QFile::encodeName(device).constData(), F_OK) == 0;
}

bool TSerialLink::SetLine9600_8N1() {
  if (m_fd < 0) return Fail(TSerialError::Kind::Other, ENODEV);
  termios settings{};
  ::tcgetattr(m_fd, &settings);
  ::cfsetispeed(&settings, B9600);
  ::cfsetospeed(&settings, B9600);
  settings.c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB);
  settings.c_cflag |= CS8;
  if (::tcsetattr(m_fd, TCSANOW, &settings) != 0) return Fail(TSerialError::Kind::Other, errno);
  return true;
}

bool TSerialLink::SetLine(int baud, TLineParity parity) {
  static constexpr struct {
    int baud;
    speed_t speed;
  } Speeds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
                {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
  if (m_fd < 0) return Fail(TSerialError::Kind::Other, ENODEV);
  const auto* rate = std::find_if(std::begin(Speeds), std::end(Speeds),
                                  [baud](const auto& entry) { return entry.baud == baud; });
  if (rate == std::end(Speeds)) return Fail(TSerialError::Kind::Other, EINVAL);
  termios settings{};
  ::tcgetattr(m_fd, &settings);
  ::cfsetispeed(&settings, rate->speed);
  ::cfsetospeed(&settings, rate->speed);
  settings.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB);
  settings.c_cflag |= CS8;
  settings.c_iflag &= ~tcflag_t(INPCK);
  if (parity != TLineParity::None) {
    settings.c_cflag |= PARENB | (parity == TLineParity::Odd ? PARODD : 0);
    // A byte with a parity error then reads as 0, and the data's own checks find it.
    settings.c_iflag |= INPCK;
  }
  if (::tcsetattr(m_fd, TCSANOW, &settings) != 0) return Fail(TSerialError::Kind::Other, errno);
  return true;
}

void TSerialLink::DropRtsDtr() {
  if (m_fd < 0) return;
  // A pseudo-terminal has neither line and refuses both: harmless.
  int bit = TIOCM_RTS;
  ::ioctl(m_fd, TIOCMBIC, &bit);
  bit = TIOCM_DTR;
  ::ioctl(m_fd, TIOCMBIC, &bit);
}

void TSerialLink::PurgeAll() {
  if (m_fd >= 0) ::tcflush(m_fd, TCIOFLUSH);
}

void TSerialLink::PurgeReceive() {
  if (m_fd >= 0) ::tcflush(m_fd, TCIFLUSH);
}

bool TSerialLink::Send(const std::uint8_t* bytes, int n) {
  if (!m_open) return Fail(TSerialError::Kind::Other, EBADF);
  int done = 0;
  while (done < n) {
    if (m_fd < 0) return Fail(TSerialError::Kind::NoSuchDevice, ENODEV);
    const ssize_t written = ::write(m_fd, bytes + done, size_t(n - done));
    if (written > 0) {
      done += int(written);
      continue;
    }
    const int error = written < 0 ? errno : EIO;
    if (error == EINTR) continue;
    if (error == EAGAIN) {
      // The driver holds as much output as it takes: the device has stopped taking data (a
      // stuck adapter, a line held by flow control). A frame is at most 15 bytes, so a moment's
      // wait would change nothing, and the thread may serve other ports meanwhile: the frame
      // fails at once.
      pollfd pfd{m_fd, POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, 0);
      if (ready > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))) {
        Lost(EIO);
        return false;
      }
      if (ready > 0) continue;
      return Fail(TSerialError::Kind::Other, EAGAIN);
    }
    if (IsHangUp(error)) {
      Lost(error);
      return false;
    }
    return Fail(TSerialError::Kind::Other, error);
  }
  return true;
}

int TSerialLink::PendingCount() {
  if (m_fd < 0) return 0;
  pollfd pfd{m_fd, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, 0);
  if (ready > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL))) {
    Lost(EIO);
    return 0;
  }
  // Nothing to read: on hundreds of ports most polls find nothing, and the count would cost a
  // system call more each.
  if (ready == 0) return 0;
  int pending = 0;
  if (::ioctl(m_fd, FIONREAD, &pending) != 0) {
    const int error = errno;
    if (IsHangUp(error))
      Lost(error);
    else
      Fail(TSerialError::Kind::Other, error);
    return 0;
  }
  return pending;
}

int TSerialLink::Receive(std::uint8_t* buffer, int n) {
  int got = 0;
  while (m_fd >= 0 && got < n) {
    const ssize_t r = ::read(m_fd, buffer + got, size_t(n - got));
    if (r > 0) {
      got += int(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && IsHangUp(errno)) Lost(errno);
    break;
  }
  if (got < n) std::memset(buffer + got, 0, size_t(n - got));
  return got;
}

void TSerialLink::Lost(int osError) {
  Fail(TSerialError::Kind::NoSuchDevice, osError);
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_restore = false;
}

void TSerialLink::Close() {
  if (m_fd >= 0) {
    // Output a stuck device never took would hold the close until the driver gives up on it
    // (half a minute on many adapters): it is no frame anyone waits for.
    ::tcflush(m_fd, TCOFLUSH);
    // Another program opening the port after us finds it as it was. The last close of a real
    // port ends its exclusive mode; a virtual module keeps its terminal open, so the mode is
    // lifted here, or the port would stay busy for everybody else.
    if (m_restore) ::tcsetattr(m_fd, TCSANOW, &m_original);
    ::ioctl(m_fd, TIOCNXCL);
    ::close(m_fd);
  }
  m_fd = -1;
  m_restore = false;
  m_open = false;
}

}  // namespace kvr
