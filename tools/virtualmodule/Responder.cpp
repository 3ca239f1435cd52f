// The virtual module's thread: reads what the utility sends on the terminal's master, passes it
// through the module's receiver and behaviour, and hands each answer back one byte at a time at
// the pace of a 9600-baud line. In normal operation it carries the host's bytes over the air
// instead, and hands what it hears on the air to the host.
#include "tools/virtualmodule/FrameReceiver.h"
#include "tools/virtualmodule/LineTime.h"
#include "tools/virtualmodule/SystemError.h"
#include "tools/virtualmodule/VirtualModule.h"

#include "protocol/EscapedText.h"
#include "protocol/Frames.h"
#include "protocol/Frequency.h"
#include "protocol/LineRates.h"
#include "protocol/Reasons.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <deque>

namespace kvr {
namespace {

using namespace vm;

// When a write finds no room (nobody has read the port for a long while), the answer is given
// up after this long rather than stalling the module.
constexpr int SendRoomMs = 200;
// After the master reports a hang-up, it is left alone this long instead of polled again at
// once; a master that keeps reporting one would otherwise take a whole processor.
constexpr std::int64_t HangUpPauseNs = 100 * NsPerMs;

// How long the calling thread has waited on the run queue in all, as the kernel counts it
// (/proc/thread-self/schedstat), or 0 where it does not. Bytes from the host wake the module's
// thread; on a loaded machine the thread may then wait to run before it reads them, and that
// wait is the simulator's, not a pause of the host: taken as one, it would shift where a packet
// ends. Opened by the thread it measures.
class TRunQueueWait {
 public:
  TRunQueueWait() : m_fd(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
  ~TRunQueueWait() {
    if (m_fd >= 0) ::close(m_fd);
  }
  TRunQueueWait(const TRunQueueWait&) = delete;
  TRunQueueWait& operator=(const TRunQueueWait&) = delete;

  std::int64_t TotalNs() const {
    char text[96];
    const ssize_t n = m_fd >= 0 ? ::pread(m_fd, text, sizeof text - 1, 0) : -1;
    if (n <= 0) return 0;
    text[n] = '\0';
    // "time on the processor, time waiting to run, slices", in nanoseconds.
    long long onCpu = 0, waiting = 0;
    return std::sscanf(text, "%lld %lld", &onCpu, &waiting) == 2 ? waiting : 0;
  }

 private:
  int m_fd;
};

QString Hex(const std::uint8_t* bytes, std::size_t n) {
  return QString::fromLatin1(
      QByteArray::fromRawData(reinterpret_cast<const char*>(bytes), qsizetype(n)).toHex(' '));
}

QString Hex(const std::vector<std::uint8_t>& bytes) { return Hex(bytes.data(), bytes.size()); }

}  // namespace

class VirtualModule::Responder {
 public:
  explicit Responder(VirtualModule& module)
      : m_module(module),
        m_receiver(module.m_options.pacing),
        m_loss(module.m_options.airLossPercent, module.m_seed) {}
  void Run();

 private:
  // Normal operation.
  void FollowMode();
  void FromHost(const std::uint8_t* bytes, std::size_t n, std::int64_t now);
  std::int64_t DataDue(std::int64_t now);
  void AirReadable(std::int64_t now);
  void Heard(const TAirFrame& frame, std::int64_t now);
  std::optional<TLineFormat> ModuleFormat();
  std::optional<TLineFormat> HostFormat(const TLineFormat& module) const;
  // Logs when the host's line settings come to differ from the module's, or agree again.
  void NoteLines(const TLineFormat& module, const std::optional<TLineFormat>& host);
  void LogOnce(const QString& line);
  void WriteToHost(const std::vector<std::uint8_t>& bytes);

  void Receive(std::int64_t now);
  std::int64_t Judge(std::int64_t now);
  void Heard(const std::vector<std::uint8_t>& frame, std::int64_t atNs);
  void Transmit(const TModuleAnswer& answer);
  bool WriteAll(const std::uint8_t* bytes, std::size_t n);

  VirtualModule& m_module;
  const int m_master = m_module.m_terminal.master();
  TFrameReceiver m_receiver;
  std::deque<TModuleAnswer> m_answers;
  std::int64_t m_masterPausedUntil = 0;

  TModuleMode m_activeMode = TModuleMode::Config;
  TAirTransmitter m_transmitter;
  THostQueue m_toHost;
  std::int64_t m_hostLineFreeNs = 0;   // when the last byte from the host has fully arrived
  std::int64_t m_lastHostWriteNs = 0;  // when the host's last bytes came, as this thread saw
  TAirLoss m_loss;
  QString m_lineNote;  // the mismatch of line settings last logged; empty while they agree
  QString m_lastOnce;  // the last of the lines logged once per occurrence
  TRunQueueWait m_runQueue;
};

void VirtualModule::RunResponder() { Responder(*this).Run(); }

void VirtualModule::Responder::Run() {
  while (!m_module.m_stopping.load()) {
    FollowMode();
    std::int64_t now = NowNs();
    std::int64_t next = Judge(now);
    if (m_activeMode == TModuleMode::Data) next = std::min(next, DataDue(now));
    while (!m_answers.empty() && m_answers.front().dueNs <= now && !m_module.m_stopping.load()) {
      Transmit(m_answers.front());
      m_answers.pop_front();
      now = NowNs();
    }
    if (!m_answers.empty()) next = std::min(next, m_answers.front().dueNs);
    next = std::min(next, m_module.m_exclusiveMode.NextLookNs());

    pollfd fds[3] = {{m_master, POLLIN, 0},
                     {m_module.m_wakeFd, POLLIN, 0},
                     {m_module.m_air.fd(), POLLIN, 0}};
    if (now < m_masterPausedUntil) {
      fds[0].fd = -1;
      next = std::min(next, m_masterPausedUntil);
    }
    timespec timeout{};
    timespec* timeoutPtr = nullptr;
    if (next != Never) {
      const std::int64_t wait = std::max<std::int64_t>(0, next - now);
      timeout = {time_t(wait / NsPerSecond), long(wait % NsPerSecond)};
      timeoutPtr = &timeout;
    }
    // Only normal operation times the host's pauses; a frame in configuration mode needs no
    // such care, and the two reads would be each wake-up's cost on a station of hundreds.
    const bool timingHost = m_activeMode == TModuleMode::Data;
    const std::int64_t waitedBefore = timingHost ? m_runQueue.TotalNs() : 0;
    if (::ppoll(fds, 3, timeoutPtr, nullptr) < 0) {
      if (errno == EINTR) continue;
      m_module.Log(SystemError(QStringLiteral("poll failed")));
      return;
    }
    // When the thread was woken: now, less what it waited to run since.
    const std::int64_t woken =
        timingHost ? std::max(now, NowNs() - (m_runQueue.TotalNs() - waitedBefore)) : NowNs();
    if (fds[1].revents) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t ignored = ::read(m_module.m_wakeFd, &count, sizeof count);
      continue;  // to stop, or to follow the mode switch
    }
    if (fds[2].revents & POLLIN) AirReadable(NowNs());
    m_module.m_exclusiveMode.Look(NowNs());
    if (fds[0].revents & POLLIN) {
      Receive(m_activeMode == TModuleMode::Data ? woken : NowNs());
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      m_masterPausedUntil = NowNs() + HangUpPauseNs;
    }
  }
}

void VirtualModule::Responder::Receive(std::int64_t now) {
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(m_master, buffer, sizeof buffer);
    if (n > 0) {
      if (m_activeMode == TModuleMode::Data)
        FromHost(buffer, std::size_t(n), now);
      else
        m_receiver.Arrived(buffer, std::size_t(n), now);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    // EIO or end of file: the slave side has no opener at all. Our own slave descriptor
    // prevents that, but should it happen, pause rather than spin.
    m_masterPausedUntil = now + HangUpPauseNs;
    return;
  }
}

// Deals with every complete frame and returns when the receiver next needs a look.
std::int64_t VirtualModule::Responder::Judge(std::int64_t now) {
  std::vector<TFrameReceiver::TEvent> events;
  const std::int64_t next = m_receiver.Judge(now, events);
  for (const TFrameReceiver::TEvent& event : events) {
    switch (event.kind) {
      case TFrameReceiver::TEvent::Kind::Frame:
        Heard(event.bytes, event.atNs);
        break;
      case TFrameReceiver::TEvent::Kind::Ignored:
        m_module.Log(QStringLiteral("rx ignored ") + Hex(event.bytes));
        break;
      case TFrameReceiver::TEvent::Kind::Dropped:
        m_module.Log(QStringLiteral("rx dropped incomplete frame ") + Hex(event.bytes));
        ++m_module.m_partialFramesDropped;
        break;
    }
  }
  return next;
}

void VirtualModule::Responder::Heard(const std::vector<std::uint8_t>& frame, std::int64_t atNs) {
  const bool query = frame.size() == std::size_t(QueryFrameSize);
  m_module.Log((query ? QStringLiteral("rx query ") : QStringLiteral("rx write ")) + Hex(frame));
  std::optional<TModuleAnswer> answer;
  {
    std::lock_guard lock(m_module.m_mutex);
    answer = m_module.m_behaviour.Hear(frame, atNs);
  }
  if (!answer) {
    ++m_module.m_framesUnanswered;
    ++m_module.m_framesHandled;
    m_module.Log(QStringLiteral("   not answered: silent"));
    return;
  }
  m_answers.push_back(std::move(*answer));
}

void VirtualModule::Responder::Transmit(const TModuleAnswer& answer) {
  const std::uint8_t* bytes = answer.bytes.data();
  const std::size_t n = answer.bytes.size();
  bool sent = true;
  if (answer.flood || !m_module.m_options.pacing) {
    // A flood arrives all at once on purpose: the next collection must find it all waiting.
    sent = WriteAll(bytes, n);
  } else {
    // Each byte is handed over when its last bit would have arrived.
    std::int64_t deadline = NowNs();
    for (std::size_t i = 0; i < n && sent; ++i) {
      deadline += ByteNs;
      SleepUntil(deadline);
      if (m_module.m_stopping.load()) return;
      sent = WriteAll(bytes + i, 1);
    }
  }
  if (answer.flood) {
    m_module.Log(QStringLiteral("tx flood of %1 bytes 0x%2").arg(n).arg(uint(bytes[0]), 2, 16));
  } else {
    m_module.Log((answer.toQuery ? QStringLiteral("tx reply ") : QStringLiteral("tx echo ")) +
                 Hex(bytes, n));
  }
  if (!sent) m_module.Log(QStringLiteral("   not delivered: the port is not being read"));

  // Counted last, so that whoever sees a count change finds the bytes already in the terminal.
  if (answer.flood) ++m_module.m_floodsSent;
  if (!answer.toQuery)
    ++m_module.m_writesReceived;
  else if (!answer.flood)
    ++m_module.m_queriesAnswered;
  ++m_module.m_framesHandled;
}

bool VirtualModule::Responder::WriteAll(const std::uint8_t* bytes, std::size_t n) {
  const std::int64_t giveUp = NowNs() + SendRoomMs * NsPerMs;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t written = ::write(m_master, bytes + done, n - done);
    if (written > 0) {
      done += std::size_t(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (!(written < 0 && errno == EAGAIN)) return false;  // EIO: nobody on the other side
    const std::int64_t left = giveUp - NowNs();
    if (left <= 0) return false;
    pollfd fds[2] = {{m_master, POLLOUT, 0}, {m_module.m_wakeFd, POLLIN, 0}};
    const int ms = int((left + NsPerMs - 1) / NsPerMs);
    if (::poll(fds, 2, ms) < 0 && errno != EINTR) return false;
    if (fds[1].revents || (fds[0].revents & (POLLHUP | POLLERR))) return false;
  }
  return true;
}

void VirtualModule::Responder::LogOnce(const QString& line) {
  if (line == m_lastOnce) return;
  m_lastOnce = line;
  m_module.Log(line);
}

void VirtualModule::Responder::FollowMode() {
  const TModuleMode wanted = m_module.m_mode.load();
  if (wanted == m_activeMode) return;
  m_activeMode = wanted;
  // A switch flipped mid-way drops what was under way, as the real module's reset does.
  m_receiver = TFrameReceiver(m_module.m_options.pacing);
  m_answers.clear();
  m_transmitter.Clear();
  m_toHost.Clear();
  m_lineNote.clear();
  m_lastOnce.clear();
  if (wanted == TModuleMode::Config) {
    m_module.Log(QStringLiteral("configuration mode: frames at 9600 baud 8N1"));
    return;
  }
  const TModuleParams params = m_module.params();
  const std::optional<TLineFormat> format = ModuleFormat();
  m_module.Log(
      QStringLiteral("normal operation at %1 MHz, air rate %2, the host's line at %3")
          .arg(MegahertzText(params.kHz),
               ListValueText(TParamList::AirRate, params[TParamList::AirRate]),
               format ? format->Text() : QStringLiteral("no rate (its index has no entry)")));
}

std::optional<TLineFormat> VirtualModule::Responder::ModuleFormat() {
  const TModuleParams params = m_module.params();
  return ModuleLineFormat(params[TParamList::SerialRate], params[TParamList::Parity]);
}

std::optional<TLineFormat> VirtualModule::Responder::HostFormat(const TLineFormat& module) const {
  // The module's own descriptor of the slave side reads the settings the host gave it.
  termios settings{};
  if (::tcgetattr(m_module.m_terminal.slave(), &settings) != 0) return std::nullopt;
  std::optional<TLineFormat> host = HostLineFormat(settings);
  // A pseudo-terminal keeps no parity: Linux clears PARENB (and sets CS8) on every change,
  // whatever the host asked for. So the host is taken to use the module's parity, and only its
  // rate and stop bits can be seen to differ.
  if (host) {
    host->parity = module.parity;
    host->dataBits = module.dataBits;
  }
  return host;
}

void VirtualModule::Responder::NoteLines(const TLineFormat& module,
                                         const std::optional<TLineFormat>& host) {
  const QString note =
      host && !Misreads(*host, module)
          ? QString()
          : QStringLiteral(
                "the host's line is at %1, the module's at %2: what passes between "
                "them is garbled")
                .arg(host ? host->Text() : QStringLiteral("no rate"), module.Text());
  if (note == m_lineNote) return;
  m_module.Log(
      note.isEmpty()
          ? QStringLiteral("the host's line agrees with the module's again: %1").arg(module.Text())
          : note);
  m_lineNote = note;
}

void VirtualModule::Responder::FromHost(const std::uint8_t* bytes, std::size_t n,
                                        std::int64_t now) {
  const TModuleParams params = m_module.params();
  const std::optional<TLineFormat> module = ModuleFormat();
  if (!module) {
    LogOnce(QStringLiteral("the module's serial rate or parity has no entry (%1, %2): nothing from "
                           "the host passes")
                .arg(params[TParamList::SerialRate])
                .arg(params[TParamList::Parity]));
    return;
  }
  const std::optional<int> air = AirRateBitsPerSecond(params[TParamList::AirRate]);
  if (!air) {
    LogOnce(QStringLiteral("air rate %1 has no entry: nothing goes on the air")
                .arg(params[TParamList::AirRate]));
    return;
  }
  const std::optional<TLineFormat> host = HostFormat(*module);
  NoteLines(*module, host);
  const TLineFormat& sender = host ? *host : *module;
  // Bytes read at once went out one after the other on the host's line, from when the line
  // was free.
  const std::int64_t start = std::max(now, m_hostLineFreeNs);
  m_hostLineFreeNs = start + std::int64_t(n) * sender.ByteNs();
  const std::int64_t pause = TAirTransmitter::PauseBytes * module->ByteNs();
  m_transmitter.Configure(pause, *air);
  // A pseudo-terminal is no line: a host hands over each message at once, and how soon this
  // thread reads it depends on the machine's load. A message that this thread got to late
  // would run on (in the line's reckoning) into the next one, which a real line would have
  // kept apart by the host's pause between them. So a pause between the host's writes ends a
  // packet too: a host that writes each message at once gets one packet for it.
  if (now - m_lastHostWriteNs >= pause) m_transmitter.EndPacket();
  m_lastHostWriteNs = now;
  std::uint64_t overrun = 0;
  for (const TUartByte& byte : Reframe(bytes, n, sender, *module))
    if (!m_transmitter.Take(byte.value, start + byte.doneNs)) ++overrun;
  if (overrun > 0) {
    m_module.m_hostBytesOverrun += overrun;
    m_module.Log(QStringLiteral("buffer full: %1 bytes from the host lost (the host sends faster "
                                "than the air carries)")
                     .arg(overrun));
  }
}

std::int64_t VirtualModule::Responder::DataDue(std::int64_t now) {
  std::vector<TAirTransmitter::TPacket> sent;
  std::int64_t next = m_transmitter.Due(now, sent);
  if (!sent.empty()) {
    const TModuleParams params = m_module.params();
    for (TAirTransmitter::TPacket& packet : sent) {
      const std::size_t size = packet.bytes.size();
      const TAirMedium::TBroadcast broadcast =
          m_module.m_air.Broadcast({m_module.m_options.name, params.kHz,
                                    params[TParamList::AirRate], std::move(packet.bytes)});
      QString line = QStringLiteral("air tx %1 bytes at %2 MHz %3")
                         .arg(size)
                         .arg(MegahertzText(params.kHz),
                              ListValueText(TParamList::AirRate, params[TParamList::AirRate]));
      if (!broadcast.full.isEmpty())
        line += QStringLiteral("; %1 receivers had no room for it").arg(broadcast.full.size());
      m_module.Log(line);
      ++m_module.m_airPacketsSent;
    }
  }
  std::vector<std::uint8_t> out;
  next = std::min(next, m_toHost.Due(now, out));
  if (!out.empty()) WriteToHost(out);
  return next;
}

void VirtualModule::Responder::WriteToHost(const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(m_master, bytes.data() + done, bytes.size() - done);
    if (written > 0) {
      done += std::size_t(written);
    } else if (!(written < 0 && errno == EINTR)) {
      break;
    }
  }
  // A host that does not read loses what its side of the terminal has no room for, as a real
  // port's receive buffer overflows.
  if (done < bytes.size())
    m_module.Log(
        QStringLiteral("the host is not reading: %1 bytes for it lost").arg(bytes.size() - done));
}

void VirtualModule::Responder::AirReadable(std::int64_t now) {
  while (const std::optional<TAirMessage> message = m_module.m_air.Receive()) {
    if (message->kind == TAirMessage::Kind::ModeRequest) {
      m_module.m_mode = message->mode;
      FollowMode();
      m_module.m_air.Answer(*message, message->mode);
      continue;
    }
    if (m_activeMode == TModuleMode::Data)
      Heard(message->frame, now);
    else
      ++m_module.m_airPacketsNotHeard;
  }
}

void VirtualModule::Responder::Heard(const TAirFrame& frame, std::int64_t now) {
  const TModuleParams params = m_module.params();
  const QString from = EscapedText(frame.sender);
  if (frame.kHz != params.kHz || frame.airRate != params[TParamList::AirRate]) {
    m_module.Log(QStringLiteral("air not heard: %1 bytes from %2 at %3 MHz %4; this module is at "
                                "%5 MHz %6")
                     .arg(frame.payload.size())
                     .arg(from, MegahertzText(frame.kHz),
                          ListValueText(TParamList::AirRate, frame.airRate),
                          MegahertzText(params.kHz),
                          ListValueText(TParamList::AirRate, params[TParamList::AirRate])));
    // Counted after the log line, as every count here: whoever sees it change finds the line.
    ++m_module.m_airPacketsNotHeard;
    return;
  }
  if (m_loss.Drop()) {
    m_module.Log(
        QStringLiteral("air lost %1 bytes from %2 (air loss)").arg(frame.payload.size()).arg(from));
    ++m_module.m_airPacketsHeard;
    ++m_module.m_airPacketsLost;
    return;
  }
  const std::optional<TLineFormat> module = ModuleFormat();
  if (!module) return;
  const std::optional<TLineFormat> host = HostFormat(*module);
  NoteLines(*module, host);
  m_toHost.Add(frame.payload, now, *module, host ? *host : *module);
  m_module.Log(QStringLiteral("air rx %1 bytes from %2").arg(frame.payload.size()).arg(from));
  ++m_module.m_airPacketsHeard;
}

}  // namespace kvr
