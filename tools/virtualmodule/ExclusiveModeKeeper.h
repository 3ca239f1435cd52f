// Lifts an exclusive mode that nobody is left to lift.
//
// The utility makes the port exclusive while it has it open and lifts that when it closes it.
// One that crashes or is killed never lifts it, and since the module keeps the terminal alive,
// every later open by an ordinary user would fail as busy. So whenever somebody closes the
// port and nobody but the module still has it open, the keeper lifts it in its place.
#pragma once

#include <QString>

namespace kvr::vm {

class TExclusiveModeKeeper {
 public:
  TExclusiveModeKeeper() = default;
  ~TExclusiveModeKeeper() { Stop(); }
  TExclusiveModeKeeper(const TExclusiveModeKeeper&) = delete;
  TExclusiveModeKeeper& operator=(const TExclusiveModeKeeper&) = delete;

  // Watches `device`, whose one descriptor in the module is `moduleFd`. Without a watch the
  // module works all the same; only a crashed utility's hold on the port then lasts until the
  // module stops.
  void Start(const QString& device, int moduleFd);
  void Stop();

  // Readable when somebody opened or closed the device; -1 without a watch.
  int fd() const { return m_watchFd; }
  // Reads what the watch reports and, after a close, lifts a stale exclusive mode.
  void Handle();

 private:
  int m_watchFd = -1;
  int m_moduleFd = -1;
  QByteArray m_device;
};

}  // namespace kvr::vm
