// What can be told about a listed port beyond its name, for a user who must pick the right one
// among several adapters, and for a record that must say afterwards which adapter a module was on.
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

// Where the system tells about its devices; a test puts a tree of its own in their place.
struct TDeviceFolders {
  QString sys = QStringLiteral("/sys");
  QString byId = QLatin1String(SerialByIdDirectory);
};

// What the system knows of the device behind a port. Every text but `device` is empty where the
// system does not say: a virtual port has no driver and no USB identity, a UART on the board no
// USB identity. The texts are the system's own, unescaped: whoever shows them escapes them.
struct TPortFacts {
  // The device the port opens, links resolved where it exists; empty for a name that opens none.
  QString device;
  QString byId;          // the full path of its /dev/serial/by-id link
  QString vendorId;      // USB, four hex digits as the device gives them ("0403")
  QString productId;     // USB ("6001")
  QString serialNumber;  // USB; many cheap adapters have none
  QString driver;        // the kernel driver of the port ("ftdi_sio", "cdc_acm", "serial8250")
};

// The facts of the port that `port` names: a listed name or a device path.
TPortFacts PortFacts(const QString& port, const TDeviceFolders& folders = {});

// The name a record gives the adapter: its USB serial number, which stays with the adapter from
// port to port and machine to machine; else its by-id name (the link's own name), which stays
// from one plugging to the next; else the device path.
QString AdapterIdentity(const TPortFacts& facts);
// The same for the port that `port` names, as both front ends call it for their records.
QString AdapterIdentity(const QString& port, const TDeviceFolders& folders = {});

}  // namespace kvr
