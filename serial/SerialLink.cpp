#include "serial/SerialLink.h"

#include "serial/PortDiscovery.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace kvr {
namespace {

// How long Send may wait for the driver to take a frame. A frame is at most 15 bytes, so this
// only matters for a device that has stopped taking data altogether.
constexpr int SendTimeoutMs = 1000;

}  // namespace

TSerialLink::TSerialLink() {
  QObject::connect(&m_port, &QSerialPort::errorOccurred, &m_port,
                   [this](QSerialPort::SerialPortError error) { OnError(error); });
}

TSerialLink::~TSerialLink() { Close(); }

void TSerialLink::Fail(TSerialError::Kind kind, const QString& detail) {
  m_error.kind = kind;
  m_error.detail = detail;
}

bool TSerialLink::Open(const QString& name) {
  Close();
  m_error = {};
  const QString device = PortDevicePath(name);
  m_error.device = device;
  if (device.isEmpty()) {
    Fail(TSerialError::Kind::NoSuchDevice, QStringLiteral("no such port"));
    return false;
  }
  const QByteArray path = device.toLocal8Bit();
  // Qt reports a missing device, a refused one and a held one alike; ask the OS first so the
  // reason can be told apart.
  if (::access(path.constData(), F_OK) != 0) {
    Fail(TSerialError::Kind::NoSuchDevice, QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  if (::access(path.constData(), R_OK | W_OK) != 0) {
    Fail(errno == EACCES ? TSerialError::Kind::PermissionDenied : TSerialError::Kind::Other,
         QString::fromLocal8Bit(std::strerror(errno)));
    return false;
  }
  m_port.setPortName(device);
  if (!m_port.open(QIODevice::ReadWrite)) {
    const auto kind = m_port.error() == QSerialPort::DeviceNotFoundError
                          ? TSerialError::Kind::NoSuchDevice
                      : m_port.error() == QSerialPort::PermissionError ? TSerialError::Kind::Busy
                                                                       : TSerialError::Kind::Other;
    Fail(kind, m_port.errorString());
    return false;
  }
  // Qt's lock file and TIOCEXCL keep out other Qt programs and unprivileged openers; the flock
  // also keeps out root and programs that lock the device the same way.
  if (::flock(int(m_port.handle()), LOCK_EX | LOCK_NB) != 0) {
    Fail(TSerialError::Kind::Busy, QString::fromLocal8Bit(std::strerror(errno)));
    m_port.close();
    return false;
  }
  m_open = true;
  return true;
}

bool TSerialLink::SetLine9600_8N1() {
  if (!m_port.isOpen()) return false;
  const bool ok =
      m_port.setBaudRate(QSerialPort::Baud9600) && m_port.setDataBits(QSerialPort::Data8) &&
      m_port.setParity(QSerialPort::NoParity) && m_port.setStopBits(QSerialPort::OneStop);
  if (!ok) Fail(TSerialError::Kind::Other, m_port.errorString());
  return ok;
}

void TSerialLink::DropRtsDtr() {
  if (!m_port.isOpen()) return;
  m_port.setRequestToSend(false);
  m_port.setDataTerminalReady(false);
}

void TSerialLink::PurgeAll() {
  if (m_port.isOpen()) m_port.clear(QSerialPort::AllDirections);
}

void TSerialLink::PurgeReceive() {
  if (m_port.isOpen()) m_port.clear(QSerialPort::Input);
}

void TSerialLink::Send(const std::uint8_t* bytes, int n) {
  // Written straight to the device rather than through QSerialPort's queue, which would only
  // be drained later by the event loop: the frame must be on its way when Send returns.
  int done = 0;
  while (m_port.isOpen() && done < n) {
    const ssize_t written = ::write(int(m_port.handle()), bytes + done, size_t(n - done));
    if (written > 0) {
      done += int(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno == EAGAIN) {
      pollfd pfd{int(m_port.handle()), POLLOUT, 0};
      if (::poll(&pfd, 1, SendTimeoutMs) > 0 && !(pfd.revents & (POLLERR | POLLHUP))) continue;
    }
    OnError(QSerialPort::ResourceError);  // the device is gone or stuck
  }
}

int TSerialLink::PendingCount() {
  if (!m_port.isOpen()) return 0;
  int inDriver = 0;
  if (::ioctl(int(m_port.handle()), FIONREAD, &inDriver) != 0) inDriver = 0;
  return int(m_port.bytesAvailable()) + inDriver;
}

void TSerialLink::Receive(std::uint8_t* buffer, int n) {
  int got = 0;
  if (m_port.isOpen() && n > 0) {
    got = int(m_port.read(reinterpret_cast<char*>(buffer), n));
    if (got < 0) got = 0;
    // What QSerialPort has not fetched yet is still in the driver; it is newer than what the
    // buffer held, so reading it afterwards keeps the order.
    while (got < n && m_port.isOpen()) {
      const ssize_t r = ::read(int(m_port.handle()), buffer + got, size_t(n - got));
      if (r > 0) {
        got += int(r);
      } else if (!(r < 0 && errno == EINTR)) {
        break;
      }
    }
  }
  if (got < n) std::memset(buffer + got, 0, size_t(n - got));
}

void TSerialLink::Close() {
  if (m_port.isOpen()) m_port.close();
  m_open = false;
}

void TSerialLink::OnError(QSerialPort::SerialPortError error) {
  // A pseudo-terminal refuses RTS and DTR (UnsupportedOperationError): harmless. A read or
  // resource error means the device went away.
  if (error != QSerialPort::ResourceError && error != QSerialPort::ReadError &&
      error != QSerialPort::WriteError)
    return;
  if (m_port.isOpen()) {
    Fail(TSerialError::Kind::Other, m_port.errorString());
    m_port.close();
  }
}

}  // namespace kvr
