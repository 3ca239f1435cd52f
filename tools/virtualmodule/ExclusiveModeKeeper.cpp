#include "tools/virtualmodule/ExclusiveModeKeeper.h"

#include "serial/ProcessTable.h"
#include "tools/virtualmodule/SystemError.h"

#include <QFile>

#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace kvr::vm {
namespace {

// How many descriptors refer to `device`, over every process this user may look into.
int OpenDescriptors(const QByteArray& device) {
  int count = 0;
  for (const TDeviceUse& use : DeviceUses(device))
    count += use.descriptors;
  return count;
}

enum TProblem : unsigned {
  CannotReadMode = 1,
  CannotSeeHolders = 2,
  CannotLift = 4,
};

}  // namespace

void TExclusiveModeKeeper::Start(const QString& device, int moduleFd, std::int64_t nowNs,
                                 TWarn warn) {
  m_device = QFile::encodeName(device);
  m_moduleFd = moduleFd;
  m_warn = std::move(warn);
  m_warned = 0;
  m_nextLookNs = nowNs + LookIntervalNs;
}

std::int64_t TExclusiveModeKeeper::NextLookNs() const {
  return m_moduleFd < 0 ? Never : m_nextLookNs;
}

void TExclusiveModeKeeper::Warn(int problem, const QString& text) {
  if (m_warned & unsigned(problem)) return;
  m_warned |= unsigned(problem);
  if (m_warn) m_warn(text);
}

// Who has the port open is looked up at the moment rather than counted from earlier looks: an
// opener may come at any time. The look-up takes a while, so an opener may still come between
// it and the lifting; one that is there after the lifting gets the port exclusive again, as the
// utility would have made it.
void TExclusiveModeKeeper::Look(std::int64_t nowNs) {
  if (m_moduleFd < 0 || nowNs < m_nextLookNs) return;
  m_nextLookNs = nowNs + LookIntervalNs;
  int exclusive = 0;
  if (::ioctl(m_moduleFd, TIOCGEXCL, &exclusive) != 0) {
    Warn(CannotReadMode, SystemError(QStringLiteral("cannot read the port's exclusive mode")) +
                             QStringLiteral("; a program killed while it has the port leaves "
                                            "it busy until the module stops"));
    m_nextLookNs = Never;
    return;
  }
  if (!exclusive) return;
  // Whoever holds the port holds its lock: then the mode is theirs. The lock is only tried
  // here, never kept.
  if (::flock(m_moduleFd, LOCK_EX | LOCK_NB) != 0) return;
  ::flock(m_moduleFd, LOCK_UN);
  const int descriptors = OpenDescriptors(m_device);
  if (descriptors == 0) {
    // Not even the module's own descriptor shows: /proc is hidden from this user.
    Warn(CannotSeeHolders,
         QStringLiteral("cannot see in /proc who has %1 open, so an exclusive mode left by a "
                        "program that was killed is not lifted: the port says busy until the "
                        "module stops")
             .arg(QFile::decodeName(m_device)));
    return;
  }
  // Another program has the port exclusive without a lock: it is theirs until they close it.
  if (descriptors > 1) {
    m_nextLookNs = nowNs + ForeignHolderPauseNs;
    return;
  }
  if (::ioctl(m_moduleFd, TIOCNXCL) != 0) {
    Warn(CannotLift, SystemError(QStringLiteral("cannot lift an exclusive mode left by a program "
                                                "that was killed; the port says busy")));
    return;
  }
  if (OpenDescriptors(m_device) != 1) ::ioctl(m_moduleFd, TIOCEXCL);
}

}  // namespace kvr::vm
