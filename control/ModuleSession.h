// One module on one port: opening it, the presence poll, Read and Write, and what is known of
// the module between them. The window and kvrctl drive the same session, so their frames, waits
// and checks cannot drift apart.
//
// Each exchange is a few steps on a clock: the session sends what a step sends, asks its timer
// to come back after the step's wait, and when it is called back collects what arrived and
// decides. It never waits and never runs an event loop, so nothing can run inside an exchange:
// whatever the user does meanwhile reaches the driver between two steps, and the driver decides
// what it means for the exchange under way. The session has no user interface; it reports plain
// results through the callback each exchange is given.
#pragma once

#include "control/ConfigState.h"
#include "control/StepTimer.h"
#include "protocol/Frames.h"
#include "serial/Link.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kvr {

// What was taken off the line at the end of an exchange.
struct TCollected {
  enum class Outcome {
    Stored,      // `count` bytes stored, a zero after them
    Flooded,     // more than the buffer takes was waiting; all of it was discarded, none stored
    NoPort,      // no port was open
    SendFailed,  // the command could not be written; the link's LastError says why
  };
  Outcome outcome = Outcome::NoPort;
  int count = 0;

  bool received() const { return outcome == Outcome::Stored && count > 0; }
};

// Stores the bytes waiting now (at most RxLimit) into `rx` with a zero after the last one.
// With more waiting, the receive side is purged and `rx` keeps what the caller cleared it to.
TCollected CollectReply(ISerialLink& link, std::uint8_t* rx);

struct TOpenResult {
  enum class Outcome {
    Opened,
    OpenFailed,  // the port stays closed
    LineFailed,  // the port stays open with the line settings it had
    Superseded,  // the port was closed before the open was done
  };
  Outcome outcome = Outcome::OpenFailed;
  TSerialError error;  // for OpenFailed and LineFailed

  bool opened() const { return outcome == Outcome::Opened; }
};

struct TPollResult {
  enum class Outcome {
    Skipped,   // no port: nothing was sent
    Answered,  // an HB71xx or HB35xx answer: the module is present
    Ignored,   // a "$" answer of another kind: it neither confirms nor loses the module
    Missed,    // no answer; the module keeps its state for now
    Lost,      // no answer, and the countdown ran out: the loss step ran
    Flooded,   // more than a collection takes came back: discarded without effect
  };
  Outcome outcome = Outcome::Skipped;
  TPollReply reply;
  // The device state before this poll: an answer to an absent module is a detection, and a
  // loss step clears what was shown only if the module was present.
  bool wasPresent = false;
  // The port's device is gone (an adapter pulled out); the poll counted as unanswered.
  bool portGone = false;
  TCollected collected;
  TRxBuffer rx{};
};

struct TExchangeResult {
  enum class Outcome {
    Stored,       // a collection was made (possibly empty)
    Flooded,      // more than a collection takes came back, discarded
    NoPort,       // no port was open
    SendFailed,   // the frame could not be written; error says why
    PortChanged,  // the port was closed under the exchange: nothing from it is used
    Abandoned,    // Write only: there was nothing to write
  };
  Outcome outcome = Outcome::NoPort;
  int count = 0;       // bytes collected
  TPollReply reply;    // what bytes 0 to 2 of the reply say of the module
  TSerialError error;  // for SendFailed

  bool stored() const { return outcome == Outcome::Stored; }
  bool received() const { return stored() && count > 0; }
};

struct TReadResult : TExchangeResult {
  TDecodedReply decoded;  // judged on what was collected; nothing accepted otherwise

  bool accepted() const { return stored() && decoded.ok(); }
};

struct TWriteResult : TExchangeResult {
  bool confirmed = false;
  std::vector<TEchoDifference> differences;  // when a reply came and did not confirm
};

// What a Write asks of its driver while it runs.
struct TWriteHooks {
  // Asked after the settle and the purge, the last moment before the frame is built: the
  // parameters to write, or nothing to give the Write up (the driver knows why).
  std::function<std::optional<TModuleParams>()> params;
  // The frame is on its way.
  std::function<void(const TTxBuffer&)> frameSent;
};

class TModuleSession {
 public:
  // `timer` calls the session's steps back; `work` runs what may block (opening the device).
  TModuleSession(ISerialLink& link, IStepTimer& timer, IBlockingWork& work = InlineWork());
  ~TModuleSession();
  TModuleSession(const TModuleSession&) = delete;
  TModuleSession& operator=(const TModuleSession&) = delete;

  // The exchange under way, if any. One runs at a time: the driver starts the next once the
  // last has called back, and decides what comes first when both want the line.
  enum class TExchange { None, Open, Pause, Poll, Read, Write };
  TExchange Running() const;
  bool Busy() const { return Running() != TExchange::None; }

  // --- the port
  // Waits for a reopened adapter to settle, opens `name`, sets the line and lets it settle,
  // drops RTS and DTR, and starts with the module absent. On LineFailed the settle after the
  // line is the driver's (the window shows its box first: see Pause).
  void Open(const QString& name, std::function<void(const TOpenResult&)> done);
  // Closes the port. An exchange under way ends now, through its callback, with what a closed
  // port means for it: an Open is Superseded, a poll went unanswered, a Read or Write ends with
  // PortChanged and nothing from the port is used; a Pause simply ends.
  void Close();
  // A port whose device vanished stays open, for the window as for kvrctl, until it is closed
  // or its device comes back.
  bool IsOpen() const { return m_link.IsOpen() || m_awaitingDevice; }
  bool DeviceLost() const { return m_link.DeviceLost() || m_awaitingDevice; }
  // A device answers to the port's name again, after it was lost.
  bool DeviceBack() const { return DeviceLost() && m_link.DeviceAvailable(m_portName); }
  // The name the port was last opened by.
  const QString& PortName() const { return m_portName; }
  // The port's device vanished and a device of the same name is there again: reopens it, as
  // Open does. `done` says whether the port is open with its device present afterwards.
  void Reconnect(std::function<void(bool back)> done);

  // --- the exchanges; each ends by calling `done` from a later step
  // One presence poll: the query, the poll's wait, and what the answer does to the state.
  void Poll(std::function<void(const TPollResult&)> done);
  // Read: settles, purges, settles, queries and decodes.
  void Read(std::function<void(const TReadResult&)> done);
  // Write: settles, purges, sends the write frame and verifies the echo.
  void Write(TWriteHooks hooks, std::function<void(const TWriteResult&)> done);
  void Write(const TModuleParams& params, std::function<void(const TWriteResult&)> done);
  // Keeps the line quiet for `ms`: the settle after a line that could not be set.
  void Pause(int ms, std::function<void()> done);
  // Ends the exchange under way at once, without its callback and without effect: a poll gives
  // way to a Read or Write the user started, and everything ends when the window closes.
  void Abandon();

  // --- what is known of the module
  const TConfigState& State() const { return m_state; }
  TConfigState& State() { return m_state; }
  bool Present() const { return m_state.deviceState == DevicePresent; }
  // After an answered poll: whether this appearance of the module still needs its write.
  bool AutoWriteDue() const { return Present() && !m_state.WrittenSinceDetect; }
  // Gives the module three more polls before it can be declared gone: an answer does, and the
  // presence monitor does at the end of every Read and Write.
  void RestartMissCountdown();
  // Drops RTS and DTR and counts the module absent, as the end of an open does.
  void StartAbsent();
  // The module is gone with its device: the next one found is a new appearance.
  void ForgetModule() {
    m_state.deviceState = DeviceAbsent;
    m_state.WrittenSinceDetect = false;
  }

 private:
  class TStepper;
  class TOpenSteps;
  class TPauseSteps;
  class TPollSteps;
  class TReadSteps;
  class TWriteSteps;

  // What opening the device gave, on whichever thread it ran.
  struct TDeviceOpen {
    bool opened = false;
    bool lineSet = false;
    TSerialError error;
  };
  // Opens the device and sets its line as blocking work; the open steps go on when it returns.
  void OpenDevice(const QString& name);
  // Runs `steps` from its first step on; the session keeps it until it ends.
  void Begin(std::unique_ptr<TStepper> steps);
  // The stepper that called this has ended: forgets it, then calls `done`, which may begin the
  // next exchange at once.
  void End(const std::function<void()>& done);
  void Next(int ms);
  // Sends `n` bytes of `frame` after dropping anything that came before it: bytes already
  // waiting belong to an earlier exchange, never to this one.
  bool SendFresh(const std::uint8_t* frame, int n, TExchangeResult& result);
  void Collect(TExchangeResult& result, std::uint8_t* rx);
  // What an answer, or its absence, does to what is known of the module.
  void Judge(TPollResult& result);

  ISerialLink& m_link;
  IStepTimer& m_timer;
  IBlockingWork& m_work;
  TConfigState m_state;
  QString m_portName;
  std::unique_ptr<TStepper> m_steps;
  // A device opening on another thread: the link is not this thread's until it is done.
  bool m_opening = false;
  TDeviceOpen m_deviceOpen;
  bool m_closeWhenOpened = false;
  // The device came back but could not be opened again (still settling, taken meanwhile): the
  // port counts as open with its device lost, and the next Reconnect tries again.
  bool m_awaitingDevice = false;
};

}  // namespace kvr
