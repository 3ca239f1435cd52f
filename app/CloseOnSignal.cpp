/*
 * Turns a termination signal into a call on the event loop: the handler writes one byte to a
 * socket pair, and the notifier on the other end drains it and runs the callback. The descriptors
 * and former handlers are process-wide, since a signal handler is given no object.
 */
#include "app/CloseOnSignal.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <array>
#include <cerrno>

namespace kvr {
namespace {

constexpr std::array<int, 3> Signals{SIGTERM, SIGINT, SIGHUP};

// The handler may only write a byte: the event loop does the closing.
int g_wakeFd = -1;
std::array<struct sigaction, Signals.size()> g_former{};
int g_pair[2] = {-1, -1};

void OnSignal(int) {
  // The interrupted code may be about to read errno, which the write can change.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_wakeFd, &byte, 1);
  errno = saved;
}

}  // namespace

TCloseOnSignal::TCloseOnSignal(std::function<void()> close, QObject* parent)
    : QObject(parent), m_close(std::move(close)) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, g_pair) != 0) return;
  g_wakeFd = g_pair[0];
  m_notifier = new QSocketNotifier(g_pair[1], QSocketNotifier::Read, this);
  connect(m_notifier, &QSocketNotifier::activated, this, [this] {
    char bytes[16];
    // Reads until the non-blocking socket is empty, so signals that piled up give one close.
    while (::read(g_pair[1], bytes, sizeof bytes) > 0) {
    }
    if (m_close) m_close();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < Signals.size(); ++i)
    ::sigaction(Signals[i], &action, &g_former[i]);
}

TCloseOnSignal::~TCloseOnSignal() {
  if (g_wakeFd < 0) return;
  // The former handlers go back first, so that no signal writes to a closed descriptor.
  for (std::size_t i = 0; i < Signals.size(); ++i)
    ::sigaction(Signals[i], &g_former[i], nullptr);
  delete m_notifier;
  ::close(g_pair[0]);
  ::close(g_pair[1]);
  g_pair[0] = g_pair[1] = g_wakeFd = -1;
}

}  // namespace kvr
