// The serial ports the system knows, as the port list shows them.
#pragma once

#include <QString>
#include <QStringList>

namespace kvr {

// Where virtual serial ports of this user are registered: each entry is a symbolic link named
// after the port, pointing at its character device (a pseudo-terminal). Empty when the user
// has no usable runtime folder.
QString VirtualPortDirectory();

// Replaces `list` with the system's serial ports and this user's virtual ports, sorted.
void EnumerateSerialPorts(QStringList& list);

// The order of the port list: case-insensitive, character by character, so COM10 comes before
// COM2 and ttyS10 before ttyS2.
void SortPortNames(QStringList& names);

// Whether `path` (links followed) is a device that can carry a module's line: a terminal that
// takes serial line settings, and never the memory devices, the controlling terminal or a
// console, where frames would land in the user's own screen.
bool IsSerialCapable(const QString& path);

// The device to open for a listed name: the target of a virtual port, /dev/<name> for a
// system port, or the name itself when it is already a path. Empty for a virtual entry that
// is not a link to a character device.
QString PortDevicePath(const QString& name);

}  // namespace kvr
