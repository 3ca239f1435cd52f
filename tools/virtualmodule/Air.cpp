#include "tools/virtualmodule/Air.h"

#include "serial/PortDiscovery.h"
#include "tools/virtualmodule/LineTime.h"
#include "tools/virtualmodule/PortRegistration.h"
#include "tools/virtualmodule/SystemError.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cstring>

namespace kvr::vm {
namespace {

// Every datagram begins with these, then a version and its kind.
constexpr char Magic[3] = {'K', 'V', 'A'};
constexpr std::uint8_t Version = 1;
constexpr char KindPacket = 'P';
constexpr char KindMode = 'M';
constexpr char KindAnswer = 'A';
constexpr std::size_t MaxDatagram = 2048;
// The hidden socket a mode request's answer goes to; the pid follows.
constexpr char AnswerPrefix[] = ".mode-";

// A socket's file name: a port name may be longer than a socket address can hold, so the
// socket is named by a digest of it.
QByteArray SocketName(const QString& portName) {
  return QCryptographicHash::hash(portName.toUtf8(), QCryptographicHash::Sha1).toHex().left(16);
}

// The address of `file` in the folder open as `folder`. Through the folder's descriptor the
// address stays short however deep the runtime folder lies.
bool Address(int folder, const QByteArray& file, sockaddr_un& address, socklen_t& length) {
  address = {};
  address.sun_family = AF_UNIX;
  const QByteArray path = "/proc/self/fd/" + QByteArray::number(folder) + '/' + file;
  if (std::size_t(path.size()) >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
  length = socklen_t(offsetof(sockaddr_un, sun_path) + std::size_t(path.size()) + 1);
  return true;
}

QByteArray Header(char kind) {
  QByteArray bytes(Magic, 3);
  bytes.append(char(Version));
  bytes.append(kind);
  return bytes;
}

// Opens the shared folder, made private to the user where it is missing.
int OpenFolder(QString& error) {
  const QString dir = TAirMedium::Directory();
  if (dir.isEmpty()) {
    error = QStringLiteral("there is no runtime folder for the air");
    return -1;
  }
  if (!MakePrivateFolder(dir, error)) return -1;
  const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) error = SystemError(QStringLiteral("cannot open ") + dir);
  return fd;
}

int NewSocket(QString& error) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) error = SystemError(QStringLiteral("cannot make a socket for the air"));
  return fd;
}

std::optional<TModuleMode> ModeOf(char byte) {
  if (byte == 'd') return TModuleMode::Data;
  if (byte == 'c') return TModuleMode::Config;
  return std::nullopt;
}

char ModeByte(TModuleMode mode) { return mode == TModuleMode::Data ? 'd' : 'c'; }

}  // namespace

QString TAirMedium::Directory() {
  const QString ports = VirtualPortDirectory();
  if (ports.isEmpty()) return {};
  return QFileInfo(ports).dir().filePath(QStringLiteral("air"));
}

bool TAirMedium::Join(const QString& name, QString& error) {
  Leave();
  m_folder = OpenFolder(error);
  if (m_folder < 0) return false;
  m_socket = NewSocket(error);
  if (m_socket < 0) {
    Leave();
    return false;
  }
  const QByteArray file = SocketName(name);
  sockaddr_un address{};
  socklen_t length = 0;
  Address(m_folder, file, address, length);
  // A socket of this name is a killed module's: the caller holds the name.
  ::unlinkat(m_folder, file.constData(), 0);
  if (::bind(m_socket, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    error = SystemError(QStringLiteral("cannot join the air in ") + Directory());
    Leave();
    return false;
  }
  m_socketName = QString::fromLatin1(file);
  return true;
}

void TAirMedium::Leave() {
  if (m_folder >= 0 && !m_socketName.isEmpty())
    ::unlinkat(m_folder, m_socketName.toLatin1().constData(), 0);
  m_socketName.clear();
  if (m_socket >= 0) ::close(m_socket);
  if (m_folder >= 0) ::close(m_folder);
  m_socket = m_folder = -1;
}

TAirMedium::TBroadcast TAirMedium::Broadcast(const TAirFrame& frame) {
  TBroadcast result;
  if (m_socket < 0) return result;
  QByteArray datagram = Header(KindPacket);
  const QByteArray sender = frame.sender.toUtf8().left(255);
  for (int shift = 0; shift < 32; shift += 8)
    datagram.append(char((frame.kHz >> shift) & 0xFF));
  datagram.append(char(frame.airRate & 0xFF));
  datagram.append(char(sender.size()));
  datagram.append(sender);
  datagram.append(reinterpret_cast<const char*>(frame.payload.data()),
                  qsizetype(frame.payload.size()));

  // Read afresh for every packet: modules come and go. Opened anew rather than duplicated, so
  // that each listing starts at the beginning.
  const int listing = ::openat(m_folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* folder = listing >= 0 ? ::fdopendir(listing) : nullptr;
  if (!folder) {
    if (listing >= 0) ::close(listing);
    return result;
  }
  while (const dirent* entry = ::readdir(folder)) {
    // Hidden names are no modules' (a mode request's answer socket, "." and "..").
    if (entry->d_name[0] == '.' || m_socketName == QLatin1String(entry->d_name)) continue;
    sockaddr_un address{};
    socklen_t length = 0;
    if (!Address(m_folder, entry->d_name, address, length)) continue;
    const ssize_t sent =
        ::sendto(m_socket, datagram.constData(), std::size_t(datagram.size()), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&address), length);
    if (sent >= 0)
      ++result.reached;
    else if (errno == EAGAIN)
      result.full << QString::fromLocal8Bit(entry->d_name);
    // Any other failure is a socket no module reads any more (ECONNREFUSED), or one that went
    // while the folder was read.
  }
  ::closedir(folder);
  return result;
}

std::optional<TAirMessage> TAirMedium::Receive() {
  while (m_socket >= 0) {
    char buffer[MaxDatagram];
    TAirMessage message;
    message.fromLength = sizeof message.from;
    const ssize_t n = ::recvfrom(m_socket, buffer, sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&message.from), &message.fromLength);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    const QByteArray datagram(buffer, n);
    if (datagram.size() < 6 || !datagram.startsWith(QByteArray(Magic, 3)) ||
        std::uint8_t(datagram[3]) != Version)
      continue;
    const char kind = datagram[4];
    if (kind == KindMode) {
      const auto mode = ModeOf(datagram[5]);
      if (!mode) continue;
      message.kind = TAirMessage::Kind::ModeRequest;
      message.mode = *mode;
      return message;
    }
    if (kind != KindPacket || datagram.size() < 11) continue;
    const auto byte = [&](int i) { return std::uint32_t(std::uint8_t(datagram[i])); };
    TAirFrame& frame = message.frame;
    frame.kHz = byte(5) | byte(6) << 8 | byte(7) << 16 | byte(8) << 24;
    frame.airRate = int(byte(9));
    const int nameLength = int(byte(10));
    if (datagram.size() < 11 + nameLength) continue;
    frame.sender = QString::fromUtf8(datagram.mid(11, nameLength));
    const QByteArray payload = datagram.mid(11 + nameLength);
    frame.payload.assign(payload.begin(), payload.end());
    message.kind = TAirMessage::Kind::Packet;
    return message;
  }
  return std::nullopt;
}

void TAirMedium::Answer(const TAirMessage& request, TModuleMode mode) {
  if (m_socket < 0 || request.fromLength <= offsetof(sockaddr_un, sun_path)) return;
  // The asker named its socket through its own /proc/self, which means another folder here:
  // the answer goes to the socket of that name in this module's own view of the folder.
  const QByteArray path(request.from.sun_path,
                        qsizetype(::strnlen(request.from.sun_path, sizeof request.from.sun_path)));
  const QByteArray name = path.mid(path.lastIndexOf('/') + 1);
  sockaddr_un address{};
  socklen_t length = 0;
  if (!name.startsWith(AnswerPrefix) || !Address(m_folder, name, address, length)) return;
  QByteArray datagram = Header(KindAnswer);
  datagram.append(ModeByte(mode));
  ::sendto(m_socket, datagram.constData(), std::size_t(datagram.size()), MSG_DONTWAIT,
           reinterpret_cast<const sockaddr*>(&address), length);
}

bool RequestMode(const QString& name, TModuleMode mode, int timeoutMs, QString& error) {
  const int folder = OpenFolder(error);
  if (folder < 0) return false;
  const int fd = NewSocket(error);
  if (fd < 0) {
    ::close(folder);
    return false;
  }
  // The answer comes to a hidden socket of this process's own in the folder, which no packet is
  // sent to.
  const QByteArray own = AnswerPrefix + QByteArray::number(::getpid());
  sockaddr_un ownAddress{};
  socklen_t ownLength = 0;
  Address(folder, own, ownAddress, ownLength);
  ::unlinkat(folder, own.constData(), 0);
  const auto finish = [&](bool ok) {
    ::unlinkat(folder, own.constData(), 0);
    ::close(fd);
    ::close(folder);
    return ok;
  };
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ownAddress), ownLength) != 0) {
    error = SystemError(QStringLiteral("cannot make a socket in ") + TAirMedium::Directory());
    return finish(false);
  }
  sockaddr_un module{};
  socklen_t moduleLength = 0;
  Address(folder, SocketName(name), module, moduleLength);
  QByteArray request = Header(KindMode);
  request.append(ModeByte(mode));
  if (::sendto(fd, request.constData(), std::size_t(request.size()), 0,
               reinterpret_cast<const sockaddr*>(&module), moduleLength) < 0) {
    error = errno == ENOENT || errno == ECONNREFUSED
                ? QStringLiteral("no virtual module named %1 is running").arg(name)
                : SystemError(QStringLiteral("cannot reach %1").arg(name));
    return finish(false);
  }
  pollfd ready{fd, POLLIN, 0};
  const std::int64_t deadline = NowNs() + std::int64_t(timeoutMs) * NsPerMs;
  for (;;) {
    const std::int64_t left = deadline - NowNs();
    const int n = left > 0 ? ::poll(&ready, 1, int((left + NsPerMs - 1) / NsPerMs)) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = QStringLiteral("%1 did not answer").arg(name);
      return finish(false);
    }
    char answer[16];
    const ssize_t got = ::recv(fd, answer, sizeof answer, 0);
    if (got == 6 && QByteArray(answer, 6) == Header(KindAnswer) + ModeByte(mode))
      return finish(true);
  }
}

}  // namespace kvr::vm
