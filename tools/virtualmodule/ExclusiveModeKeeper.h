// Lifts an exclusive mode that nobody is left to lift.
//
// The utility makes the port exclusive while it has it open, holding a lock on it (flock) all
// that time, and lifts the mode when it closes the port. One that crashes or is killed never
// lifts it, and since the module keeps the terminal alive, every later open by an ordinary user
// would fail as busy. So the keeper looks at the port now and then: a port exclusive without a
// lock on it is stale, unless /proc shows another program with the port open (one that uses
// the mode without a lock); then the keeper lifts the mode in its place.
//
// It needs nothing of the system but the module's own descriptor and a look at /proc when the
// mode is stale: no inotify instance, of which a user may have only 128, so hundreds of modules
// keep their ports as one does.
#pragma once

#include "tools/virtualmodule/LineTime.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>

namespace kvr::vm {

class TExclusiveModeKeeper {
 public:
  // How often the port is looked at: a killed utility's port is busy to ordinary users for at
  // most this long. A look is a system call or two.
  static constexpr std::int64_t LookIntervalNs = NsPerSecond / 2;
  // How long a port held exclusive without a lock by another program is left before /proc is
  // looked at again: that program may keep it for hours.
  static constexpr std::int64_t ForeignHolderPauseNs = 10 * NsPerSecond;

  // Told, once for each thing it cannot do, what the keeper cannot do for the port.
  using TWarn = std::function<void(const QString& problem)>;

  // Keeps `device`, whose one descriptor in the module is `moduleFd`, from `nowNs` on.
  void Start(const QString& device, int moduleFd, std::int64_t nowNs, TWarn warn);
  void Stop() { m_moduleFd = -1; }

  // When the next look is due; never while stopped.
  std::int64_t NextLookNs() const;
  // Looks at the port and lifts a stale exclusive mode.
  void Look(std::int64_t nowNs);

 private:
  void Warn(int problem, const QString& text);

  int m_moduleFd = -1;
  QByteArray m_device;
  TWarn m_warn;
  std::int64_t m_nextLookNs = 0;
  unsigned m_warned = 0;  // one bit for each problem said already
};

}  // namespace kvr::vm
