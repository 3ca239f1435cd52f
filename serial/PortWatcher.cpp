/*
 * Turns udev's tty events and changes of the virtual-port folder into a queued portsChanged. Both
 * paths end in Announce and share its pending flag. The signal carries no list, so a receiver has
 * to read the ports anew.
 */
#include "serial/PortWatcher.h"

#include "serial/PortDiscovery.h"

#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>

#include <libudev.h>

namespace kvr {

TPortWatcher::TPortWatcher(QObject* parent) : QObject(parent) {
  m_udev = udev_new();
  if (m_udev) m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
  // A monitor that fails here is dropped; the null pointer then means no notifier and no system
  // events.
  if (m_monitor &&
      (udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "tty", nullptr) < 0 ||
       udev_monitor_enable_receiving(m_monitor) < 0)) {
    udev_monitor_unref(m_monitor);
    m_monitor = nullptr;
  }
  if (m_monitor) {
    m_notifier = new QSocketNotifier(udev_monitor_get_fd(m_monitor), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TPortWatcher::OnDeviceEvent);
  }
  connect(&m_folders, &QFileSystemWatcher::directoryChanged, this, &TPortWatcher::OnFolderChanged);
  WatchFolder();
}

TPortWatcher::~TPortWatcher() {
  // Goes before the monitor, whose descriptor it watches; left to QObject's child cleanup, it
  // would outlive it.
  delete m_notifier;
  if (m_monitor) udev_monitor_unref(m_monitor);
  if (m_udev) udev_unref(m_udev);
}

void TPortWatcher::OnDeviceEvent() {
  // Every waiting event is taken, so that the notifier does not fire again for them.
  bool serial = false;
  while (udev_device* device = udev_monitor_receive_device(m_monitor)) {
    const char* action = udev_device_get_action(device);
    if (action && (qstrcmp(action, "add") == 0 || qstrcmp(action, "remove") == 0)) serial = true;
    udev_device_unref(device);
  }
  if (serial) Announce();
}

void TPortWatcher::OnFolderChanged() {
  WatchFolder();
  Announce();
}

void TPortWatcher::WatchFolder() {
  const QString folder = VirtualPortDirectory();
  if (folder.isEmpty()) return;
  QString watched = folder;
  // With /run/user/1000/kvrtool missing, /run/user/1000 is watched; once kvrtool appears,
  // OnFolderChanged moves the watch down. The root is its own parent, which ends the climb.
  while (!QFileInfo(watched).isDir()) {
    const QString parent = QFileInfo(watched).path();
    if (parent == watched) return;
    watched = parent;
  }
  const QStringList current = m_folders.directories();
  if (current == QStringList{watched}) return;
  if (!current.isEmpty()) m_folders.removePaths(current);
  m_folders.addPath(watched);
}

void TPortWatcher::Announce() {
  // Several links and device nodes change together; the list is read once after the burst.
  if (m_announcing) return;
  m_announcing = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the signal, so a change noticed while a slot runs queues another.
        m_announcing = false;
        emit portsChanged();
      },
      Qt::QueuedConnection);
}

}  // namespace kvr
