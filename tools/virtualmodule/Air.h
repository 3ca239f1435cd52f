// The air every virtual module of a user shares: a folder beside the ports' folder in the
// runtime directory, with one Unix datagram socket per running module.
//
// Why sockets in a folder: a datagram keeps a packet whole and arrives in order, each module has
// a queue of its own that wakes its thread's poll like the terminal does, and nothing shared is
// written, so nothing shared can be left half written, grow without end, or need a lock. It
// works alike for modules in several kvrsim processes and for several modules in one process
// (the tests'). A module that is killed leaves a socket no one reads, which refuses what is sent
// to it; the next module of that name (which holds the name's lock) replaces it. The folder is
// private to the user, as the ports' folder is, so no one else can listen or talk on it.
#pragma once

#include "tools/virtualmodule/DataMode.h"

#include <QString>
#include <QStringList>

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kvr::vm {

// A packet as it goes over the air: who sent it, on which frequency and air rate, and the bytes.
struct TAirFrame {
  QString sender;
  std::uint32_t kHz = 0;
  int airRate = 0;  // the air-rate index the sender was set to
  std::vector<std::uint8_t> payload;
};

// What one datagram on a module's socket was.
struct TAirMessage {
  enum class Kind { Packet, ModeRequest };
  Kind kind = Kind::Packet;
  TAirFrame frame;                         // a packet
  TModuleMode mode = TModuleMode::Config;  // a mode request
  sockaddr_un from{};                      // where a mode request wants its answer
  socklen_t fromLength = 0;
};

class TAirMedium {
 public:
  TAirMedium() = default;
  ~TAirMedium() { Leave(); }
  TAirMedium(const TAirMedium&) = delete;
  TAirMedium& operator=(const TAirMedium&) = delete;

  // The shared folder: "air" beside the ports' folder.
  static QString Directory();

  // Opens this module's socket on the air. The caller holds the lock of `name`, so a socket left
  // by a module of that name that was killed can be replaced. False with `error` otherwise.
  bool Join(const QString& name, QString& error);
  void Leave();
  int fd() const { return m_socket; }

  struct TBroadcast {
    int reached = 0;   // modules whose queue took the packet
    QStringList full;  // the sockets of modules whose queue was full: they miss it
  };
  // Puts `frame` on the air: every other module's socket gets a copy.
  TBroadcast Broadcast(const TAirFrame& frame);
  // The next datagram waiting on this module's socket that makes sense; nothing when none.
  std::optional<TAirMessage> Receive();
  // Tells whoever asked that the module is now in `mode`.
  void Answer(const TAirMessage& request, TModuleMode mode);

 private:
  int m_socket = -1;
  int m_folder = -1;  // the folder, opened: sockets are named through /proc/self/fd/N/...
  QString m_socketName;
};

// Asks the module `name`, running in this or another process of the user, to change to `mode`,
// and waits up to `timeoutMs` for it to say it has. False with `error` when no such module runs
// or it did not answer.
bool RequestMode(const QString& name, TModuleMode mode, int timeoutMs, QString& error);

}  // namespace kvr::vm
