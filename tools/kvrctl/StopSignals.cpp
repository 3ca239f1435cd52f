#include "StopSignals.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace kvr::cli {
namespace {

constexpr int Stops[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Written by the main thread when it collects a signal, read by every worker between its
// exchanges.
std::atomic<int> g_signal{0};

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : Stops)
    sigaddset(&set, signal);
  return set;
}

}  // namespace

void TStopSignals::Block() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TStopSignals::TStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, &m_oldMask);
  g_signal = 0;
  m_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

TStopSignals::~TStopSignals() {
  // Whatever came after the run ended is taken off here rather than delivered by the unblocking.
  while (TakePending() != 0) {
  }
  if (m_fd >= 0) ::close(m_fd);
  pthread_sigmask(SIG_SETMASK, &m_oldMask, nullptr);
}

bool TStopSignals::Collect(int ms) {
  if (m_fd < 0) {
    // Without a descriptor (none left to the process) the signals are taken directly.
    const sigset_t set = StopSet();
    const timespec wait{ms / 1000, long(ms % 1000) * 1000000L};
    const int signal = sigtimedwait(&set, nullptr, &wait);
    if (signal > 0) g_signal = signal;
    return Requested();
  }
  pollfd ready{m_fd, POLLIN, 0};
  if (::poll(&ready, 1, ms) > 0) {
    signalfd_siginfo info{};
    while (::read(m_fd, &info, sizeof info) == ssize_t(sizeof info))
      g_signal = int(info.ssi_signo);
  }
  return Requested();
}

int TStopSignals::Signal() { return g_signal.load(); }

int TStopSignals::TakePending() {
  const sigset_t set = StopSet();
  const timespec now{0, 0};
  const int signal = sigtimedwait(&set, nullptr, &now);
  return signal > 0 ? signal : 0;
}

QString TStopSignals::Name(int signal) {
  switch (signal) {
    case SIGINT:
      return QStringLiteral("SIGINT");
    case SIGTERM:
      return QStringLiteral("SIGTERM");
    case SIGHUP:
      return QStringLiteral("SIGHUP");
    case SIGQUIT:
      return QStringLiteral("SIGQUIT");
  }
  return QStringLiteral("signal %1").arg(signal);
}

}  // namespace kvr::cli
