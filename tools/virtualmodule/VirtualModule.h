// A module that lives on the far side of a pseudo-terminal, so that the utility, its tests and
// its demos have a real peer to talk to without hardware.
//
// The module registers its terminal as a virtual port (a symbolic link in VirtualPortDirectory())
// that the utility lists and opens like any serial port. It answers on a thread of its own with
// plain POSIX calls, never through a Qt event loop: the utility's side is often busy inside its
// own timed waits, and the module must answer during them.
#pragma once

#include "protocol/ModuleParams.h"

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace kvr {

class VirtualModule {
 public:
  // Ways for the module to misbehave, to exercise the utility's handling of a faulty module.
  // Several may be on at once; a silent phase wins over everything else, a flood replaces the
  // reply (odd or not), and the delay comes before whatever is sent.
  struct Faults {
    // Hears frames but acts on none of them: no answer, and a write is not stored.
    bool silent = false;
    // Answers '$' followed by an unexpected second byte ('A'), then the rest of a normal reply.
    bool oddReply = false;
    // When above zero: this many bytes go out at once, without pacing, instead of each reply,
    // more than a collection takes when it is above 256.
    int floodBytes = 0;
    // Extra milliseconds between a frame's arrival and the start of its answer.
    int delayMs = 0;
    // A write stores, and so echoes, another power level than the one written.
    bool mismatch = false;
    // When above zero: answers for this many seconds, is silent as long, and so on in turns,
    // beginning with answers when the module starts.
    int flapSeconds = 0;
  };

  struct Options {
    // The port name the utility shows; the link of that name goes in VirtualPortDirectory().
    QString name = QStringLiteral("vmodem0");
    int family = 71;  // 71 or 35
    // Firmware version, 1.0 to 4.1 in steps of 0.1, sent as round(version * 10) - 10.
    double version = 1.5;
    // The parameters stored when the module starts. The frequency must fit 24 bits; each index
    // goes on the wire as its low eight bits, like in a write frame.
    TModuleParams params = FirstStartParams();
    // Models the 9600-baud line: a frame counts as received only once its last byte would have
    // arrived, and the answer goes out one byte every 1.0417 ms. Off, everything is immediate.
    bool pacing = true;
    Faults faults;
    // Receives one line per frame heard and per answer sent (hex bytes after a timestamp),
    // plus a line when the module starts and stops. Called on the module's thread while it
    // runs and on the caller's in Start and Stop, never on two at once.
    std::function<void(const QString&)> log;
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
  QString devicePath() const { return m_devicePath; }  // /dev/pts/N while running
  QString linkPath() const { return m_linkPath; }      // the registered link while running

  // The stored parameters; an index is the byte the module holds, 0 to 255.
  TModuleParams params() const;
  Counters counters() const;
  Faults faults() const;
  void setFaults(const Faults& faults);
  void setSilent(bool silent);

  // Why `name` cannot name a port, or empty when it can.
  static QString NameProblem(const QString& name);

 private:
  // Eight bytes in reply order: kHz high byte first, air rate, power, serial rate, parity, wake.
  using TStored = std::array<std::uint8_t, 8>;

  QString Validate() const;
  bool AcquireNameLock(const QString& dir);
  bool OpenTerminal();
  bool RegisterLink(const QString& dir);
  void ReleaseResources();
  void Log(const QString& line) const;

  // The thread's side: the receive buffer, the answers waiting to go out, and the loop.
  class Session;

  Options m_options;
  QString m_error;
  QString m_devicePath;
  QString m_linkPath;
  QString m_lockPath;

  mutable std::mutex m_mutex;  // guards m_stored and m_faults
  TStored m_stored{};
  Faults m_faults;

  std::atomic<std::uint64_t> m_queriesAnswered{0};
  std::atomic<std::uint64_t> m_writesReceived{0};
  std::atomic<std::uint64_t> m_framesUnanswered{0};
  std::atomic<std::uint64_t> m_floodsSent{0};
  std::atomic<std::uint64_t> m_partialFramesDropped{0};
  std::atomic<std::uint64_t> m_framesHandled{0};

  int m_masterFd = -1;
  // The module's own descriptor of the terminal's slave side, open for the module's whole life:
  // with it the terminal keeps its raw settings while the utility has the port closed, and the
  // master neither reports a hang-up over and over nor fails reads with EIO.
  int m_slaveFd = -1;
  int m_lockFd = -1;
  int m_wakeFd = -1;  // eventfd that tells the thread to stop
  // inotify watch on the slave device, telling when others open and close it; -1 without one.
  int m_watchFd = -1;
  std::atomic<bool> m_stopping{false};
  std::int64_t m_startNs = 0;
  std::thread m_thread;
};

}  // namespace kvr
