// The virtual module's thread: reads what the utility sends on the terminal's master, passes it
// through the module's receiver and behaviour, and hands each answer back one byte at a time at
// the pace of a 9600-baud line.
#include "tools/virtualmodule/FrameReceiver.h"
#include "tools/virtualmodule/LineTime.h"
#include "tools/virtualmodule/SystemError.h"
#include "tools/virtualmodule/VirtualModule.h"

#include "protocol/Frames.h"

#include <poll.h>
#include <unistd.h>
#include <algorithm>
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

QString Hex(const std::uint8_t* bytes, std::size_t n) {
  return QString::fromLatin1(
      QByteArray::fromRawData(reinterpret_cast<const char*>(bytes), qsizetype(n)).toHex(' '));
}

QString Hex(const std::vector<std::uint8_t>& bytes) { return Hex(bytes.data(), bytes.size()); }

}  // namespace

class VirtualModule::Responder {
 public:
  explicit Responder(VirtualModule& module)
      : m_module(module), m_receiver(module.m_options.pacing) {}
  void Run();

 private:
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
};

void VirtualModule::RunResponder() { Responder(*this).Run(); }

void VirtualModule::Responder::Run() {
  while (!m_module.m_stopping.load()) {
    std::int64_t now = NowNs();
    std::int64_t next = Judge(now);
    while (!m_answers.empty() && m_answers.front().dueNs <= now && !m_module.m_stopping.load()) {
      Transmit(m_answers.front());
      m_answers.pop_front();
      now = NowNs();
    }
    if (!m_answers.empty()) next = std::min(next, m_answers.front().dueNs);

    pollfd fds[3] = {{m_master, POLLIN, 0},
                     {m_module.m_wakeFd, POLLIN, 0},
                     {m_module.m_exclusiveMode.fd(), POLLIN, 0}};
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
    if (::ppoll(fds, 3, timeoutPtr, nullptr) < 0) {
      if (errno == EINTR) continue;
      m_module.Log(SystemError(QStringLiteral("poll failed")));
      return;
    }
    if (fds[1].revents) return;
    if (fds[2].revents & POLLIN) m_module.m_exclusiveMode.Handle();
    if (fds[0].revents & POLLIN) {
      Receive(NowNs());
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

}  // namespace kvr
