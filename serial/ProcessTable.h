// The processes the kernel shows under /proc and the devices they hold open, as far as this user
// may look into them: the descriptors of other users' processes are closed to an ordinary user
// and passed over quietly. The port diagnosis and the virtual module both look here.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

namespace kvr {

// Where the kernel shows its processes; tests put a folder of their own in its place.
inline constexpr char ProcDirectory[] = "/proc";

// Calls `visit(pid, folder)` for each process folder under `procRoot`.
void ForEachProcess(const QString& procRoot,
                    const std::function<void(qint64 pid, const QByteArray& folder)>& visit);

// A process's command name as the kernel keeps it: any bytes a program chose, up to 15, with
// the kernel's line break taken off; empty when it cannot be read.
QByteArray CommandName(const QByteArray& folder);

// One process's hold on a device.
struct TDeviceUse {
  qint64 pid = 0;
  QByteArray folder;
  int descriptors = 0;  // descriptors open on the device itself
  // Holds the master of the pseudo-terminal whose slave the device is: the program serving
  // the far end (a virtual module), not one using the port.
  bool servesFarEnd = false;
};

// Every process with a descriptor on `device`, or on its master when it is a pseudo-terminal's
// slave (/dev/pts/N), in the order /proc lists them. `device` is compared as given.
QList<TDeviceUse> DeviceUses(const QByteArray& device,
                             const QString& procRoot = QLatin1String(ProcDirectory));

}  // namespace kvr
