#include "tools/virtualmodule/ExclusiveModeKeeper.h"

#include "serial/ProcessTable.h"

#include <QFile>

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace kvr::vm {
namespace {

// How many descriptors refer to `device`, over every process this user may look into.
int OpenDescriptors(const QByteArray& device) {
  int count = 0;
  for (const TDeviceUse& use : DeviceUses(device))
    count += use.descriptors;
  return count;
}

}  // namespace

void TExclusiveModeKeeper::Start(const QString& device, int moduleFd) {
  Stop();
  m_device = QFile::encodeName(device);
  m_moduleFd = moduleFd;
  m_watchFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_watchFd >= 0 && ::inotify_add_watch(m_watchFd, m_device.constData(), IN_CLOSE) < 0) {
    ::close(m_watchFd);
    m_watchFd = -1;
  }
}

void TExclusiveModeKeeper::Stop() {
  if (m_watchFd >= 0) ::close(m_watchFd);
  m_watchFd = -1;
}

// Who has the port open is looked up at the moment rather than counted from the events, which
// arrive late: by then the next opener may already have made the port exclusive again. The
// look-up takes a while, so an opener may still come between it and the lifting; one that is
// there after the lifting gets the port exclusive again, as the utility would have made it.
void TExclusiveModeKeeper::Handle() {
  alignas(inotify_event) char buffer[4096];
  bool closed = false;
  for (;;) {
    const ssize_t n = ::read(m_watchFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      at += ssize_t(sizeof event + event.len);
      if (event.mask & IN_CLOSE) closed = true;
    }
  }
  if (!closed || OpenDescriptors(m_device) != 1) return;  // 1: the module's own
  int exclusive = 0;
  if (::ioctl(m_moduleFd, TIOCGEXCL, &exclusive) != 0 || !exclusive) return;
  ::ioctl(m_moduleFd, TIOCNXCL);
  if (OpenDescriptors(m_device) != 1) ::ioctl(m_moduleFd, TIOCEXCL);
}

}  // namespace kvr::vm
