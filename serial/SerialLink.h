// The one serial port the utility talks to a module through.
#pragma once

#include <QSerialPort>
#include <QString>

#include <cstdint>

namespace kvr {

// Why an Open or a line setting failed, with the OS detail kept for whoever wants to show it.
struct TSerialError {
  enum class Kind { None, NoSuchDevice, PermissionDenied, Busy, Other };
  Kind kind = Kind::None;
  QString device;  // the device path that was tried
  QString detail;  // the OS or Qt text
};

// A port that is open or none. Operations other than Open and Close do nothing on "none".
//
// When the device vanishes while open (a USB adapter pulled out, the virtual module ended) the
// device underneath is closed at once, because the driver would otherwise report the hang-up
// hundreds of thousands of times a second. The link itself stays open: sends go nowhere and
// nothing is ever pending, so the presence poll declares the module gone in its normal way, and
// choosing the port again reopens it.
class TSerialLink {
 public:
  TSerialLink();
  ~TSerialLink();
  TSerialLink(const TSerialLink&) = delete;
  TSerialLink& operator=(const TSerialLink&) = delete;

  // Opens a port by its listed name (or a device path) for reading and writing, exclusively:
  // a port another program holds fails with Busy.
  bool Open(const QString& name);
  bool IsOpen() const { return m_open; }
  // True when the device vanished while the link was open.
  bool DeviceLost() const { return m_open && !m_port.isOpen(); }
  const TSerialError& LastError() const { return m_error; }

  // 9600 baud, 8 data bits, no parity, 1 stop bit. The line is raw, so every byte value passes
  // unchanged both ways.
  bool SetLine9600_8N1();
  // Clears RTS, then DTR. Not every device has them (a pseudo-terminal has neither), so the
  // outcome is not examined.
  void DropRtsDtr();
  void PurgeAll();
  void PurgeReceive();
  // Returns once the bytes are handed to the driver.
  void Send(const std::uint8_t* bytes, int n);
  // Received bytes waiting, those already buffered and those still in the driver.
  int PendingCount();
  // Reads n bytes, n being the count PendingCount just gave; fills with zero what is missing.
  void Receive(std::uint8_t* buffer, int n);
  void Close();

 private:
  void OnError(QSerialPort::SerialPortError error);
  void Fail(TSerialError::Kind kind, const QString& detail);

  QSerialPort m_port;
  bool m_open = false;
  TSerialError m_error;
};

}  // namespace kvr
