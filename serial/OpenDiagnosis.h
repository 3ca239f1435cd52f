// Why a port would not open, in words a user can act on: the program to close, the group to
// join, the package to remove. The window shows it under its box, kvrctl prints it.
#pragma once

#include "serial/Link.h"
#include "serial/ProcessTable.h"

#include <QList>
#include <QString>

#include <sys/types.h>

namespace kvr {

// A process that has a device open.
struct TDeviceHolder {
  QByteArray program;  // its command name, as the kernel keeps it: any bytes its owner chose
  qint64 pid = 0;

  QString text() const;  // "minicom (pid 1234)", the name escaped
};

// The processes that have `device` open and could let it go, as far as this user may look into
// them. Left out are the process serving a pseudo-terminal's far end (a virtual module keeps the
// port's terminal alive; it is the port, not a user of it) and this process itself.
QList<TDeviceHolder> DeviceHolders(const QString& device,
                                   const QString& procRoot = QLatin1String(ProcDirectory));

// The other programs that have the port's device open, whether or not they asked to have it
// alone: one that reads it (cat /dev/ttyUSB0) takes the module's reply before this program
// sees it. "also open by cat (pid 1234), which may have taken the reply", for when no module
// answered; empty when no other program has it open.
QString OtherReadersNote(const QString& port,
                         const QString& procRoot = QLatin1String(ProcDirectory));

// Whether the braille display daemon runs. Its udev rules claim the USB serial chips of many
// adapters (CH340, CP210x) for braille displays, so their port vanishes as soon as it appears.
bool BrlttyRunning(const QString& procRoot = QLatin1String(ProcDirectory));

// How this user stands with a group. A user added to a group keeps the groups of the login
// they had until they log in again, so the group database and the running process can differ.
enum class TGroupMembership {
  None,            // not in the group at all
  SinceThisLogin,  // in the group database, not yet in this login's groups
  Active,          // in this process's groups
};
TGroupMembership MembershipOf(gid_t group);

// One line that says why the port would not open and what to do about it, beginning with the
// port (and its device, when that is another name). Names from outside come escaped.
QString OpenFailureDetail(const TSerialError& error, const QString& port,
                          const QString& procRoot = QLatin1String(ProcDirectory));

// The advice to remove brltty, when it runs and the port is a USB serial adapter that is
// missing or has vanished; empty otherwise.
QString BrlttyAdvice(const QString& port, const QString& device,
                     const QString& procRoot = QLatin1String(ProcDirectory));

}  // namespace kvr
