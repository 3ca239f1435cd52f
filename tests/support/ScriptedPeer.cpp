/*
 * Puts a raw pseudo-terminal behind a link in the virtual port directory, so whoever opens that
 * port talks to this object. Bytes arriving at the master wake onReadable through a socket
 * notifier, which needs a running event loop. It gathers them in m_pending, cuts complete command
 * frames off the front and writes the chosen reply once for each query frame.
 */
#include "support/ScriptedPeer.h"

#include "protocol/ModuleSide.h"
#include "serial/PortDiscovery.h"

#include <QDir>
#include <QFile>
#include <QSocketNotifier>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace kvr::test {

TScriptedPeer::TScriptedPeer(const QString& name, QObject* parent) : QObject(parent) {
  m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) return;
  const QByteArray slave = ::ptsname(m_master);
  // Keeping a slave descriptor open here stops the master from reporting a hangup whenever the
  // other side closes the port.
  m_slave = ::open(slave.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  for (int fd : {m_master, m_slave}) {
    ::tcgetattr(fd, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd, TCSANOW, &raw);
  }
  QDir().mkpath(VirtualPortDirectory());
  m_link = VirtualPortDirectory() + QLatin1Char('/') + name;
  // QFile::link does not overwrite, so a link left under this name has to go first.
  QFile::remove(m_link);
  QFile::link(QString::fromLocal8Bit(slave), m_link);
  m_notifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, &TScriptedPeer::onReadable);
}

TScriptedPeer::~TScriptedPeer() {
  if (!m_link.isEmpty()) QFile::remove(m_link);
  // The notifier goes before the descriptor it watches is closed.
  delete m_notifier;
  if (m_slave >= 0) ::close(m_slave);
  if (m_master >= 0) ::close(m_master);
}

void TScriptedPeer::onReadable() {
  char buffer[512];
  const ssize_t n = ::read(m_master, buffer, sizeof buffer);
  if (n <= 0) return;
  m_received.append(buffer, n);
  m_pending.append(buffer, n);
  // Frames are taken off the front whole, as a module's receiver takes them; what cannot begin
  // one is noise.
  const QByteArray preamble(reinterpret_cast<const char*>(CommandPreamble.data()),
                            qsizetype(CommandPreamble.size()));
  for (;;) {
    const qsizetype at = m_pending.indexOf(preamble);
    if (at < 0) {
      m_pending = m_pending.right(preamble.size() - 1);  // may be a preamble's beginning
      return;
    }
    m_pending.remove(0, at);
    if (m_pending.size() <= preamble.size()) return;
    const int size = CommandFrameSize(std::uint8_t(m_pending[preamble.size()]));
    if (size == 0) {
      // Dropping one byte, not the whole preamble, still finds a preamble that begins inside this
      // one.
      m_pending.remove(0, 1);
      continue;
    }
    if (m_pending.size() < size) return;
    m_pending.remove(0, size);
    if (size != QueryFrameSize) continue;
    ++m_queries;
    if (!m_reply.isEmpty() && ::write(m_master, m_reply.constData(), size_t(m_reply.size())) < 0)
      m_reply.clear();  // the utility side is gone; nothing more to answer
  }
}

}  // namespace kvr::test
