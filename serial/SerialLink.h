// The one serial port the utility talks to a module through.
#pragma once

#include "protocol/LineRates.h"
#include "serial/Link.h"

#include <QString>

#include <termios.h>

#include <cstdint>

namespace kvr {

// A port that is open or none, on plain POSIX calls: the link is the only reader of its
// descriptor, every failure keeps its errno, and nothing runs in the background between
// exchanges.
//
// When the device vanishes while open (a USB adapter pulled out, the virtual module ended) the
// descriptor is closed at once, so that a replugged adapter can take the same device node. The
// link itself stays open: sends fail and nothing is ever pending, so the presence poll declares
// the module gone in its normal way, and the port can be opened again by name.
class TSerialLink final : public ISerialLink {
 public:
  TSerialLink() = default;
  ~TSerialLink() override;
  TSerialLink(const TSerialLink&) = delete;
  TSerialLink& operator=(const TSerialLink&) = delete;

  // A port another program holds fails with Busy; a device that is no terminal fails with
  // Other.
  bool Open(const QString& name) override;
  bool IsOpen() const override { return m_open; }
  bool DeviceLost() const override { return m_open && m_fd < 0; }
  const TSerialError& LastError() const override { return m_error; }
  bool DeviceAvailable(const QString& name) const override;

  // The line is raw from the moment it is opened, without flow control or input parity checks,
  // whatever the last user left set, so every byte value passes unchanged both ways and no
  // frame waits for a handshake; this sets the rate and framing only.
  bool SetLine9600_8N1() override;
  // A module in normal operation talks at its own serial rate and parity: sets the line to
  // `baud` (a rate the system names), 8 data bits, `parity` (checked on what comes in), 1 stop
  // bit. False, with LastError, for a rate the system has no setting for or a device that
  // refuses.
  bool SetLine(int baud, TLineParity parity);
  // The open descriptor, for a caller that waits on the port in a poll loop of its own and reads
  // and writes it without blocking; -1 when none.
  int Descriptor() const { return m_fd; }
  void DropRtsDtr() override;
  void PurgeAll() override;
  void PurgeReceive() override;
  bool Send(const std::uint8_t* bytes, int n) override;
  int PendingCount() override;
  int Receive(std::uint8_t* buffer, int n) override;
  void Close() override;

 private:
  bool Fail(TSerialError::Kind kind, int osError);
  // The device hung up: drop the descriptor, keep the link open.
  void Lost(int osError);

  int m_fd = -1;
  bool m_open = false;
  bool m_restore = false;
  termios m_original{};
  TSerialError m_error;
};

}  // namespace kvr
