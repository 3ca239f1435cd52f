// One module on one port: opening it, the presence poll, Read and Write, and what is known of
// the module between them. The window and kvrctl drive the same session, so their frames, waits
// and checks cannot drift apart.
//
// The session has no user interface. It reports plain results and leaves texts, boxes, beeps
// and timers to whoever drives it. It reaches the port through ISerialLink and waits through
// IWait, so that its logic runs in tests on a scripted line and a virtual clock.
#pragma once

#include "control/ConfigState.h"
#include "protocol/Frames.h"
#include "serial/Link.h"
#include "serial/TimedExchange.h"
#include "serial/Wait.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace kvr {

struct TOpenResult {
  enum class Outcome {
    Opened,
    OpenFailed,  // the port stays closed
    LineFailed,  // the port stays open with the line settings it had
    Superseded,  // another open or a close came during the first wait: this one gave way
  };
  Outcome outcome = Outcome::OpenFailed;
  TSerialError error;  // for OpenFailed and LineFailed

  bool opened() const { return outcome == Outcome::Opened; }
};

struct TPollResult {
  enum class Outcome {
    Skipped,      // no port, or another exchange is under way: nothing was sent
    Answered,     // an HB71xx or HB35xx answer: the module is present
    Ignored,      // a "$" answer of another kind: it neither confirms nor loses the module
    Missed,       // no answer; the module keeps its state for now
    Lost,         // no answer, and the countdown ran out: the loss step ran
    Flooded,      // more than a collection takes came back: discarded without effect
    Interrupted,  // a Read or Write took the line during the wait: no effect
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
    PortChanged,  // the port was closed or changed during a wait: nothing from it is used
    Busy,         // another Read or Write was under way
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
  // Called after the settle and purge, before the frame is built: the parameters to write, or
  // nothing to give up (the driver has told the user why).
  std::function<std::optional<TModuleParams>()> params;
  // The frame is on its way.
  std::function<void(const TTxBuffer&)> frameSent;
};

class TModuleSession {
 public:
  TModuleSession(ISerialLink& link, IWait& wait);

  IWait& Waits() { return m_wait; }
  void Wait(int ms) { m_wait.Wait(ms); }

  // --- the port
  // Waits for a reopened adapter to settle, opens `name`, sets the line and lets it settle,
  // drops RTS and DTR, and starts with the module absent. On LineFailed the settle after the
  // line is the caller's (the window shows its box first).
  TOpenResult Open(const QString& name);
  void Close();
  // A port whose device vanished stays open, for the window as for kvrctl, until it is closed
  // or its device comes back.
  bool IsOpen() const { return m_link.IsOpen() || m_awaitingDevice; }
  bool DeviceLost() const { return m_link.DeviceLost() || m_awaitingDevice; }
  // The name the port was last opened by.
  const QString& PortName() const { return m_portName; }
  // Changes with every open and close, so that an exchange that waited across one never reads
  // the new port's bytes as its answer.
  unsigned Generation() const { return m_generation; }
  // The port's device vanished and a device of the same name is there again: reopens it. True
  // when the port is open and its device present afterwards.
  bool Reconnect();

  // --- the exchanges
  // One presence poll: the query, the poll's wait, and what the answer does to the state.
  TPollResult Poll();
  // Read: settles, purges, settles, queries and decodes.
  TReadResult Read();
  // Write: settles, purges, sends the write frame and verifies the echo.
  TWriteResult Write(const TWriteHooks& hooks);
  TWriteResult Write(const TModuleParams& params);
  // True while a Read or Write runs.
  bool Busy() const { return m_operation; }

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
  class TOperation;
  // Another Read or Write is under way: this one is refused, and says so in `result`.
  bool Refused(TExchangeResult& result) const;
  // Whether the wait that just ended left the exchange on its port.
  bool SamePort(unsigned generation) const { return generation == m_generation; }
  // Waits `ms`; false when the port was opened again or closed meanwhile.
  bool WaitOnSamePort(int ms) {
    const unsigned generation = m_generation;
    m_wait.Wait(ms);
    return SamePort(generation);
  }
  void Collect(TExchangeResult& result, std::uint8_t* rx);
  // Sends `n` bytes of `frame` after dropping anything that came before it: bytes already
  // waiting belong to an earlier exchange, never to this one.
  bool SendFresh(const std::uint8_t* frame, int n, TExchangeResult& result);

  ISerialLink& m_link;
  IWait& m_wait;
  TConfigState m_state;
  QString m_portName;
  unsigned m_generation = 0;
  // Counts the exchanges that took the line, so that a poll whose wait a Read or Write ran
  // inside knows its answer was taken.
  unsigned m_lineUse = 0;
  bool m_polling = false;
  bool m_operation = false;
  // The device came back but could not be opened again (still settling, taken meanwhile): the
  // port counts as open with its device lost, and the next Reconnect tries again.
  bool m_awaitingDevice = false;
};

}  // namespace kvr
