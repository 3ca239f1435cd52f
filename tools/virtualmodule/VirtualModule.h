// A module that lives on the far side of a pseudo-terminal, so that the utility, its tests and
// its demos have a real peer to talk to without hardware.
//
// The module registers its terminal as a virtual port (a symbolic link in VirtualPortDirectory())
// that the utility lists and opens like any serial port. It answers on a thread of its own with
// plain POSIX calls, never through a Qt event loop: the utility's side is often busy inside its
// own timed waits, and the module must answer during them.
#pragma once

#include "protocol/ModuleParams.h"
#include "tools/virtualmodule/Air.h"
#include "tools/virtualmodule/DataMode.h"
#include "tools/virtualmodule/ExclusiveModeKeeper.h"
#include "tools/virtualmodule/ModuleBehaviour.h"
#include "tools/virtualmodule/ModuleDefaults.h"
#include "tools/virtualmodule/PortRegistration.h"
#include "tools/virtualmodule/PseudoTerminal.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace kvr {

class VirtualModule {
 public:
  using Faults = vm::TModuleFaults;
  using Mode = vm::TModuleMode;

  struct Options {
    // The port name the utility shows; the link of that name goes in VirtualPortDirectory().
    QString name = QString::fromLatin1(vm::DefaultName);
    int family = vm::DefaultFamily;  // 71 or 35
    // Firmware version, 1.0 to 4.1 in steps of 0.1, sent as round(version * 10) - 10.
    double version = vm::DefaultVersion;
    // The parameters stored when the module starts. The frequency must fit 24 bits; each index
    // goes on the wire as its low eight bits, like in a write frame.
    TModuleParams params = vm::DefaultParams();
    // Models the 9600-baud line: a frame counts as received only once its last byte would have
    // arrived, and the answer goes out one byte every 1.0417 ms. Off, everything is immediate.
    bool pacing = true;
    Faults faults;
    // Configuration (frames at 9600 baud, as always) or normal operation, where the host's
    // bytes go on the air at the module's own serial rate and parity (see DataMode.h).
    Mode mode = Mode::Config;
    // The share of the air packets this module would hear that the air loses, 0 to 100, drawn
    // from `seed`; without a seed, from one picked at start and logged.
    double airLossPercent = 0;
    std::optional<std::uint32_t> seed;
    // Receives one line per frame heard and per answer sent (hex bytes after a timestamp),
    // plus a line when the module starts and stops. Called on the module's thread while it
    // runs and on the caller's in Start and Stop, never on two at once.
    std::function<void(const QString&)> log;
    // Told, once for each, what the module cannot do for its port (keep it free of an exclusive
    // mode a killed program left), as one line that begins with the port's name; it goes to
    // the log as well. Called on the module's thread.
    std::function<void(const QString&)> warn;
  };

  // Snapshot of what the module has done since it was created. A count goes up once its answer
  // is entirely out, so it may trail the bytes the other side already holds.
  struct Counters {
    std::uint64_t queriesAnswered = 0;       // replies sent to queries, odd ones included
    std::uint64_t writesReceived = 0;        // writes stored; counted once answered
    std::uint64_t framesUnanswered = 0;      // queries and writes heard while silent
    std::uint64_t floodsSent = 0;            // floods sent in place of a reply
    std::uint64_t partialFramesDropped = 0;  // frames cut short and given up on
    // Every whole frame heard, once it has been dealt with: its answer is out, or it was not
    // to be answered.
    std::uint64_t framesHandled = 0;
    // In normal operation: packets this module put on the air, packets it heard (same
    // frequency and air rate, both in normal operation) and of those, the ones the air lost
    // under --air-loss; packets that reached it and were not for it (another frequency or air
    // rate, or it was configuring); bytes from the host its buffer had no room for.
    std::uint64_t airPacketsSent = 0;
    std::uint64_t airPacketsHeard = 0;
    std::uint64_t airPacketsLost = 0;
    std::uint64_t airPacketsNotHeard = 0;
    std::uint64_t hostBytesOverrun = 0;
  };

  VirtualModule();
  explicit VirtualModule(Options options);
  ~VirtualModule();  // stops the module
  VirtualModule(const VirtualModule&) = delete;
  VirtualModule& operator=(const VirtualModule&) = delete;

  // Opens the pseudo-terminal, registers the port and starts answering. False, with the reason
  // in errorString(), when the options are invalid, the name is held by another live module, or
  // the system refuses. Start and Stop are called from one thread; the rest from any thread.
  bool Start();
  // Stops answering, removes the port's link and closes the terminal. Safe to call twice.
  void Stop();
  bool IsRunning() const { return m_thread.joinable(); }
  QString errorString() const { return m_error; }

  QString portName() const { return m_options.name; }
  QString devicePath() const { return m_terminal.devicePath(); }  // /dev/pts/N while running
  QString linkPath() const { return m_registration.linkPath(); }  // the link while running

  // The stored parameters; an index is the byte the module holds, 0 to 255.
  TModuleParams params() const;
  Counters counters() const;
  Faults faults() const;
  void setFaults(const Faults& faults);
  void setSilent(bool silent);
  Mode mode() const { return m_mode.load(); }
  // As a user flips the module's mode switch: what is under way in the other mode is dropped.
  void setMode(Mode mode);
  // The seed the air's losses are drawn from.
  std::uint32_t seed() const { return m_seed; }

  // Why `name` cannot name a port, or empty when it can.
  static QString NameProblem(const QString& name);

 private:
  QString Validate() const;
  void ReleaseResources();
  void Log(const QString& line) const;
  void Warn(const QString& problem) const;

  // The module's thread: hears frames on the terminal and answers them at the line's pace.
  class Responder;
  void RunResponder();

  Options m_options;
  QString m_error;

  mutable std::mutex m_mutex;  // guards m_behaviour
  vm::TModuleBehaviour m_behaviour;

  std::atomic<std::uint64_t> m_queriesAnswered{0};
  std::atomic<std::uint64_t> m_writesReceived{0};
  std::atomic<std::uint64_t> m_framesUnanswered{0};
  std::atomic<std::uint64_t> m_floodsSent{0};
  std::atomic<std::uint64_t> m_partialFramesDropped{0};
  std::atomic<std::uint64_t> m_framesHandled{0};
  std::atomic<std::uint64_t> m_airPacketsSent{0};
  std::atomic<std::uint64_t> m_airPacketsHeard{0};
  std::atomic<std::uint64_t> m_airPacketsLost{0};
  std::atomic<std::uint64_t> m_airPacketsNotHeard{0};
  std::atomic<std::uint64_t> m_hostBytesOverrun{0};
  std::atomic<Mode> m_mode{Mode::Config};
  std::uint32_t m_seed = 0;

  vm::TPortRegistration m_registration;
  vm::TPseudoTerminal m_terminal;
  vm::TExclusiveModeKeeper m_exclusiveMode;
  vm::TAirMedium m_air;
  int m_wakeFd = -1;  // eventfd that tells the thread to stop or to look at the mode
  std::atomic<bool> m_stopping{false};
  std::int64_t m_startNs = 0;
  std::thread m_thread;
};

}  // namespace kvr
