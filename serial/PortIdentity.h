// What can be told about a listed port beyond its name, for a user who must pick the right one
// among several adapters.
#pragma once

#include <QString>

namespace kvr {

// Where udev gives each USB serial adapter a name that stays the same from one plugging to the
// next, built from its maker, model and serial number.
inline constexpr char SerialByIdDirectory[] = "/dev/serial/by-id";

// The full path of the link in `byIdDirectory` that leads to `devicePath`; empty when none does.
QString ByIdPath(const QString& devicePath,
                 const QString& byIdDirectory = QLatin1String(SerialByIdDirectory));

// The listed name, the device it opens and, where there is one, its by-id name: one to a line.
QString PortDescription(const QString& name,
                        const QString& byIdDirectory = QLatin1String(SerialByIdDirectory));

}  // namespace kvr
