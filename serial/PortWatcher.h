// Tells when serial ports come and go, so that a port list can follow an adapter being plugged
// in or pulled out, and a virtual module being started or stopped.
#pragma once

#include <QFileSystemWatcher>
#include <QObject>

class QSocketNotifier;
struct udev;
struct udev_monitor;

namespace kvr {

// System ports are seen through udev's device events, virtual ports through their folder. Both
// wake the event loop only when something happens: nothing is scanned on a timer.
class TPortWatcher : public QObject {
  Q_OBJECT
 public:
  explicit TPortWatcher(QObject* parent = nullptr);
  ~TPortWatcher() override;

  // False where udev gives no events (a container without udev): virtual ports are still seen.
  bool WatchingSystemPorts() const { return m_monitor != nullptr; }

 signals:
  // A serial device or a virtual port came or went. A burst of changes gives one signal.
  void portsChanged();

 private:
  void OnDeviceEvent();
  void OnFolderChanged();
  // Watches the virtual-port folder, or the nearest folder above it that exists, so that its
  // creation is noticed too.
  void WatchFolder();
  void Announce();

  udev* m_udev = nullptr;
  udev_monitor* m_monitor = nullptr;
  QSocketNotifier* m_notifier = nullptr;
  QFileSystemWatcher m_folders;
  bool m_announcing = false;
};

}  // namespace kvr
