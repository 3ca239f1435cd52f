// What the module session needs of a serial port, so that a test can put a scripted line in
// place of a real one.
#pragma once

#include <QString>

#include <cstdint>

namespace kvr {

// Why an operation on the port failed, with the OS detail kept for whoever wants to show it.
struct TSerialError {
  enum class Kind { None, NoSuchDevice, PermissionDenied, Busy, Other };
  Kind kind = Kind::None;
  QString device;   // the device path that was tried
  QString detail;   // the OS text
  int osError = 0;  // errno, when the OS gave one
};

class ISerialLink {
 public:
  virtual ~ISerialLink() = default;

  // Opens a port by its listed name (or a device path) for reading and writing, exclusively.
  virtual bool Open(const QString& name) = 0;
  virtual bool IsOpen() const = 0;
  // True when the device vanished while the link was open: the link stays open for its users,
  // sends fail and nothing is ever pending.
  virtual bool DeviceLost() const = 0;
  virtual const TSerialError& LastError() const = 0;
  // Whether a device answers to `name` now, without opening it or listing every port.
  virtual bool DeviceAvailable(const QString& name) const = 0;

  // 9600 baud, 8 data bits, no parity, 1 stop bit.
  virtual bool SetLine9600_8N1() = 0;
  // Clears RTS, then DTR; not every device has them, so the outcome is not examined.
  virtual void DropRtsDtr() = 0;
  virtual void PurgeAll() = 0;
  virtual void PurgeReceive() = 0;
  // Returns once the bytes are handed to the driver; false, with LastError, when they could not
  // be.
  virtual bool Send(const std::uint8_t* bytes, int n) = 0;
  // Received bytes waiting in the driver; 0 when none or when the count could not be had.
  virtual int PendingCount() = 0;
  // Reads up to n bytes, n being the count PendingCount just gave; fills with zero what is
  // missing and returns the count read.
  virtual int Receive(std::uint8_t* buffer, int n) = 0;
  virtual void Close() = 0;
};

}  // namespace kvr
