#include "tools/virtualmodule/VirtualModule.h"

#include "protocol/Frames.h"
#include "serial/PortDiscovery.h"

#include <QFile>
#include <QStandardPaths>
#include <QTime>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

namespace kvr {
namespace {

constexpr std::int64_t NsPerMs = 1000000;
constexpr std::int64_t NsPerSecond = 1000000000;
constexpr std::int64_t Never = std::numeric_limits<std::int64_t>::max();

// One byte on a 9600-baud line: start bit, eight data bits, stop bit.
constexpr std::int64_t ByteNs = 10 * NsPerSecond / 9600;
// A module's receiver starts over when a frame stays incomplete this long, so a stray byte or
// a frame cut short never holds up the frames after it.
constexpr std::int64_t PartialFrameNs = 50 * NsPerMs;
// When a write finds no room (nobody has read the port for a long while), the answer is given
// up after this long rather than stalling the module.
constexpr int SendRoomMs = 200;
// After the master reports a hang-up, it is left alone this long instead of polled again at
// once; a master that keeps reporting one would otherwise take a whole processor.
constexpr std::int64_t HangUpPauseNs = 100 * NsPerMs;

constexpr std::uint8_t OddFamilyTag = 'A';
constexpr std::uint8_t FloodByte = 0x55;
constexpr int StoredPowerByte = 4;  // kHz (3 bytes), air rate, then power
constexpr int PowerLevels = 8;
constexpr int PowerMismatchStep = 6;  // 7 becomes 5, 0 becomes 6: never the level written

constexpr std::uint32_t MaxKHz = 0xFFFFFF;  // three bytes on the wire
constexpr double MinVersion = 1.0;
constexpr double MaxVersion = 4.1;
// Keeps the link, its lock and the link's temporary name within a file name's length.
constexpr int MaxNameBytes = 200;

std::int64_t NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * NsPerSecond + ts.tv_nsec;
}

// Absolute deadlines keep a paced reply from drifting by the time each write takes.
void SleepUntil(std::int64_t ns) {
  const timespec ts{time_t(ns / NsPerSecond), long(ns % NsPerSecond)};
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

QString Hex(const std::uint8_t* bytes, std::size_t n) {
  return QString::fromLatin1(
      QByteArray::fromRawData(reinterpret_cast<const char*>(bytes), qsizetype(n)).toHex(' '));
}

QString SystemError(const QString& what) {
  return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

QByteArray Encoded(const QString& path) { return QFile::encodeName(path); }

// How many open descriptors refer to `device`, over every process whose descriptors this user
// may look at.
int OpenDescriptors(const QByteArray& device) {
  int count = 0;
  DIR* processes = ::opendir("/proc");
  if (!processes) return -1;
  while (const dirent* process = ::readdir(processes)) {
    if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
    const std::string folder = std::string("/proc/") + process->d_name + "/fd";
    DIR* descriptors = ::opendir(folder.c_str());
    if (!descriptors) continue;
    while (const dirent* fd = ::readdir(descriptors)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(::dirfd(descriptors), fd->d_name, target, sizeof target);
      if (n == device.size() && std::memcmp(target, device.constData(), size_t(n)) == 0) ++count;
    }
    ::closedir(descriptors);
  }
  ::closedir(processes);
  return count;
}

// Creates each missing folder of `dir` private to the user: the links say which terminals a
// user's modules run on, and the locks must not be taken by someone else.
bool MakePrivatePath(const QString& dir, QString& error) {
  const QByteArray path = Encoded(dir);
  for (qsizetype i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    const QByteArray prefix = path.left(i);
    if (::mkdir(prefix.constData(), 0700) != 0 && errno != EEXIST) {
      error = SystemError(QStringLiteral("cannot create ") + QFile::decodeName(prefix));
      return false;
    }
  }
  struct stat st {};
  if (::stat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = QStringLiteral("%1 is not a folder").arg(dir);
    return false;
  }
  return true;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool SetRaw(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return false;
  ::cfmakeraw(&tio);
  ::cfsetispeed(&tio, B9600);
  ::cfsetospeed(&tio, B9600);
  tio.c_cflag |= CLOCAL | CREAD;
  return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

class VirtualModule::Session {
 public:
  explicit Session(VirtualModule& module) : m_module(module) {}
  void Run();

 private:
  struct RxByte {
    std::uint8_t value;
    std::int64_t doneNs;  // when the byte's last bit would have arrived
  };
  struct Answer {
    std::int64_t dueNs;
    std::vector<std::uint8_t> bytes;
    bool flood;
    bool toQuery;
  };

  void Receive(std::int64_t now);
  void Watch();
  std::int64_t Judge(std::int64_t now);
  bool StartsPreamble() const;
  void FlushDiscarded();
  void Heard(const std::vector<std::uint8_t>& frame, std::int64_t atNs);
  bool FlapSilent(const Faults& faults, std::int64_t atNs) const;
  void Transmit(const Answer& answer);
  bool WriteAll(const std::uint8_t* bytes, std::size_t n);

  VirtualModule& m_module;
  std::deque<RxByte> m_rx;
  std::vector<std::uint8_t> m_discarded;
  std::int64_t m_lineFreeNs = 0;
  std::deque<Answer> m_answers;
  std::int64_t m_masterPausedUntil = 0;
};

void VirtualModule::Session::Run() {
  while (!m_module.m_stopping.load()) {
    std::int64_t now = NowNs();
    std::int64_t next = Judge(now);
    while (!m_answers.empty() && m_answers.front().dueNs <= now && !m_module.m_stopping.load()) {
      Transmit(m_answers.front());
      m_answers.pop_front();
      now = NowNs();
    }
    if (!m_answers.empty()) next = std::min(next, m_answers.front().dueNs);

    pollfd fds[3] = {{m_module.m_masterFd, POLLIN, 0},
                     {m_module.m_wakeFd, POLLIN, 0},
                     {m_module.m_watchFd, POLLIN, 0}};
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
    if (fds[2].revents & POLLIN) Watch();
    if (fds[0].revents & POLLIN) {
      Receive(NowNs());
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      m_masterPausedUntil = NowNs() + HangUpPauseNs;
    }
  }
}

void VirtualModule::Session::Receive(std::int64_t now) {
  std::uint8_t buffer[4096];
  for (;;) {
    const ssize_t n = ::read(m_module.m_masterFd, buffer, sizeof buffer);
    if (n > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        // On the line, a byte starts once the one before it has ended.
        std::int64_t done = now;
        if (m_module.m_options.pacing) done = std::max(now, m_lineFreeNs) + ByteNs;
        m_lineFreeNs = done;
        m_rx.push_back({buffer[i], done});
      }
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

// The utility makes the port exclusive while it has it open and lifts that when it closes it.
// One that crashes or is killed never lifts it, and since the module keeps the terminal alive,
// every later open by an ordinary user would fail as busy. So whenever somebody closes the
// port and nobody but the module still has it open, the module lifts it in its place. Who has
// it open is looked up at that moment rather than counted from the events, which arrive late:
// by then the next opener may already have made the port exclusive again. The look-up takes a
// while, so an opener may still come between it and the lifting; one that is there after the
// lifting gets the port exclusive again, as the utility would have made it.
void VirtualModule::Session::Watch() {
  alignas(inotify_event) char buffer[4096];
  bool closed = false;
  for (;;) {
    const ssize_t n = ::read(m_module.m_watchFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer + at, sizeof event);
      at += ssize_t(sizeof event + event.len);
      if (event.mask & IN_CLOSE) closed = true;
    }
  }
  const QByteArray device = Encoded(m_module.m_devicePath);
  if (!closed || OpenDescriptors(device) != 1) return;  // 1: the module's own
  int exclusive = 0;
  if (::ioctl(m_module.m_slaveFd, TIOCGEXCL, &exclusive) != 0 || !exclusive) return;
  ::ioctl(m_module.m_slaveFd, TIOCNXCL);
  if (OpenDescriptors(device) != 1) ::ioctl(m_module.m_slaveFd, TIOCEXCL);
}

bool VirtualModule::Session::StartsPreamble() const {
  const std::size_t n = std::min(m_rx.size(), CommandPreamble.size());
  for (std::size_t i = 0; i < n; ++i)
    if (m_rx[i].value != CommandPreamble[i]) return false;
  return true;
}

void VirtualModule::Session::FlushDiscarded() {
  if (m_discarded.empty()) return;
  m_module.Log(QStringLiteral("rx ignored ") + Hex(m_discarded.data(), m_discarded.size()));
  m_discarded.clear();
}

// Takes every complete frame off the receive buffer and returns when it next needs a look:
// when a frame's last byte is due, or when an incomplete frame is given up on.
std::int64_t VirtualModule::Session::Judge(std::int64_t now) {
  std::int64_t next = Never;
  for (;;) {
    // What cannot begin a command is noise: a module listens for the next preamble.
    while (!m_rx.empty() && !StartsPreamble()) {
      m_discarded.push_back(m_rx.front().value);
      m_rx.pop_front();
    }
    if (m_rx.empty()) break;
    if (m_rx.size() > CommandPreamble.size()) {
      const std::uint8_t opcode = m_rx[CommandPreamble.size()].value;
      const std::size_t length = opcode == QueryOpcode   ? QueryFrameSize
                                 : opcode == WriteOpcode ? WriteFrameSize
                                                         : 0;
      if (length == 0) {
        // An unknown command: skipping its first byte turns the rest into noise.
        m_discarded.push_back(m_rx.front().value);
        m_rx.pop_front();
        continue;
      }
      if (m_rx.size() >= length) {
        const std::int64_t doneNs = m_rx[length - 1].doneNs;
        if (doneNs > now) {
          next = doneNs;
          break;
        }
        std::vector<std::uint8_t> frame(length);
        for (std::uint8_t& b : frame) {
          b = m_rx.front().value;
          m_rx.pop_front();
        }
        FlushDiscarded();
        Heard(frame, doneNs);
        continue;
      }
    }
    const std::int64_t expiry = m_rx.front().doneNs + PartialFrameNs;
    if (expiry > now) {
      next = expiry;
      break;
    }
    std::vector<std::uint8_t> partial;
    for (const RxByte& b : m_rx)
      partial.push_back(b.value);
    m_rx.clear();
    FlushDiscarded();
    m_module.Log(QStringLiteral("rx dropped incomplete frame ") +
                 Hex(partial.data(), partial.size()));
    ++m_module.m_partialFramesDropped;
    break;
  }
  FlushDiscarded();
  return next;
}

bool VirtualModule::Session::FlapSilent(const Faults& faults, std::int64_t atNs) const {
  if (faults.flapSeconds <= 0) return false;
  const std::int64_t phase = (atNs - m_module.m_startNs) / (faults.flapSeconds * NsPerSecond);
  return phase % 2 == 1;
}

void VirtualModule::Session::Heard(const std::vector<std::uint8_t>& frame, std::int64_t atNs) {
  const bool query = frame.size() == std::size_t(QueryFrameSize);
  m_module.Log((query ? QStringLiteral("rx query ") : QStringLiteral("rx write ")) +
               Hex(frame.data(), frame.size()));
  const Faults faults = m_module.faults();
  if (faults.silent || FlapSilent(faults, atNs)) {
    ++m_module.m_framesUnanswered;
    ++m_module.m_framesHandled;
    m_module.Log(QStringLiteral("   not answered: silent"));
    return;
  }

  TStored stored;
  {
    std::lock_guard lock(m_module.m_mutex);
    if (!query) {
      std::copy(frame.begin() + FrameParamOffset, frame.end(), m_module.m_stored.begin());
      if (faults.mismatch) {
        std::uint8_t& power = m_module.m_stored[StoredPowerByte];
        power = std::uint8_t((power + PowerMismatchStep) % PowerLevels);
      }
    }
    stored = m_module.m_stored;
  }

  Answer answer{atNs + std::int64_t(faults.delayMs) * NsPerMs, {}, faults.floodBytes > 0, query};
  if (answer.flood) {
    answer.bytes.assign(std::size_t(faults.floodBytes), FloodByte);
  } else {
    const auto& o = m_module.m_options;
    answer.bytes.resize(ReplySize);
    answer.bytes[0] = ReplyPrefix;
    answer.bytes[1] = faults.oddReply  ? OddFamilyTag
                      : o.family == 35 ? FamilyTagHB35
                                       : FamilyTagHB71;
    answer.bytes[2] = std::uint8_t(std::lround(o.version * 10) - 10);
    std::copy(stored.begin(), stored.end(), answer.bytes.begin() + ReplyParamOffset);
  }
  m_answers.push_back(std::move(answer));
}

void VirtualModule::Session::Transmit(const Answer& answer) {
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
    m_module.Log(QStringLiteral("tx flood of %1 bytes 0x%2").arg(n).arg(uint(FloodByte), 2, 16));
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

bool VirtualModule::Session::WriteAll(const std::uint8_t* bytes, std::size_t n) {
  const std::int64_t giveUp = NowNs() + SendRoomMs * NsPerMs;
  std::size_t done = 0;
  while (done < n) {
    const ssize_t written = ::write(m_module.m_masterFd, bytes + done, n - done);
    if (written > 0) {
      done += std::size_t(written);
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (!(written < 0 && errno == EAGAIN)) return false;  // EIO: nobody on the other side
    const std::int64_t left = giveUp - NowNs();
    if (left <= 0) return false;
    pollfd fds[2] = {{m_module.m_masterFd, POLLOUT, 0}, {m_module.m_wakeFd, POLLIN, 0}};
    const int ms = int((left + NsPerMs - 1) / NsPerMs);
    if (::poll(fds, 2, ms) < 0 && errno != EINTR) return false;
    if (fds[1].revents || (fds[0].revents & (POLLHUP | POLLERR))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

VirtualModule::VirtualModule() : VirtualModule(Options{}) {}

VirtualModule::VirtualModule(Options options) : m_options(std::move(options)) {
  const TModuleParams& p = m_options.params;
  m_stored = {};
  PutKiloHertz(p.kHz, m_stored.data());
  for (int i = 0; i < ParamListCount; ++i)
    m_stored[3 + i] = IndexToWireByte(p.index[i]);
  setFaults(m_options.faults);
}

VirtualModule::~VirtualModule() { Stop(); }

QString VirtualModule::NameProblem(const QString& name) {
  if (name.isEmpty()) return QStringLiteral("the port name is empty");
  if (name.contains(QLatin1Char('/')))
    return QStringLiteral("the port name \"%1\" contains '/'").arg(name);
  // Covers "." and ".." too. The port list leaves out hidden entries, so such a port would
  // never be shown.
  if (name.startsWith(QLatin1Char('.')))
    return QStringLiteral("the port name \"%1\" begins with '.'").arg(name);
  if (std::any_of(name.begin(), name.end(),
                  [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7F; }))
    return QStringLiteral("the port name contains a control character");
  // The locks lie beside the links as <name>.lock; a port of such a name would take the place
  // of another port's lock.
  if (name.endsWith(QStringLiteral(".lock")))
    return QStringLiteral("the port name \"%1\" ends in .lock").arg(name);
  if (Encoded(name).size() > MaxNameBytes) return QStringLiteral("the port name is too long");
  return {};
}

QString VirtualModule::Validate() const {
  const QString nameProblem = NameProblem(m_options.name);
  if (!nameProblem.isEmpty()) return nameProblem;
  if (m_options.family != 71 && m_options.family != 35)
    return QStringLiteral("the family must be 71 or 35, not %1").arg(m_options.family);
  const double v = m_options.version;
  if (!std::isfinite(v) || std::lround(v * 10) < std::lround(MinVersion * 10) ||
      std::lround(v * 10) > std::lround(MaxVersion * 10))
    return QStringLiteral("the version must be between 1.0 and 4.1");
  if (m_options.params.kHz > MaxKHz)
    return QStringLiteral("the frequency %1 kHz does not fit three bytes")
        .arg(m_options.params.kHz);
  return {};
}

bool VirtualModule::Start() {
  if (IsRunning()) {
    m_error = QStringLiteral("%1 is already running").arg(m_options.name);
    return false;
  }
  m_error = Validate();
  if (!m_error.isEmpty()) return false;

  const QString dir = VirtualPortDirectory();
  if (dir.isEmpty()) {
    m_error = QStringLiteral("there is no runtime folder to register the port in");
    return false;
  }
  if (!MakePrivatePath(dir, m_error)) return false;
  if (!AcquireNameLock(dir) || !OpenTerminal() || !RegisterLink(dir)) {
    ReleaseResources();
    return false;
  }
  // Without a watch the module works all the same; only a crashed utility's hold on the port
  // then lasts until the module stops.
  m_watchFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_watchFd >= 0 &&
      ::inotify_add_watch(m_watchFd, Encoded(m_devicePath).constData(), IN_CLOSE) < 0)
    CloseFd(m_watchFd);
  m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wakeFd < 0) {
    m_error = SystemError(QStringLiteral("eventfd"));
    ReleaseResources();
    return false;
  }
  m_stopping = false;
  m_startNs = NowNs();
  // Logged before the thread exists: the sink is never called from two threads at once.
  Log(QStringLiteral("%1 -> %2").arg(m_options.name, m_devicePath));
  try {
    m_thread = std::thread([this] { Session(*this).Run(); });
  } catch (const std::system_error& e) {
    m_error =
        QStringLiteral("cannot start the module's thread: ") + QString::fromLocal8Bit(e.what());
    ReleaseResources();
    return false;
  }
  return true;
}

void VirtualModule::Stop() {
  if (m_thread.joinable()) {
    m_stopping = true;
    const std::uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of an overflow no one will ever reach.
    [[maybe_unused]] const ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
    m_thread.join();
    Log(QStringLiteral("%1 stopped").arg(m_options.name));
  }
  ReleaseResources();
}

bool VirtualModule::AcquireNameLock(const QString& dir) {
  const QString path = dir + QLatin1Char('/') + m_options.name + QStringLiteral(".lock");
  const QByteArray encoded = Encoded(path);
  // A module that stops removes its lock file while still holding it, so the file we lock may
  // have just been removed; then the lock must be taken again on the file now there.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(encoded.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      m_error = SystemError(QStringLiteral("cannot open ") + path);
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      m_error =
          error == EWOULDBLOCK
              ? QStringLiteral("%1 is already in use by another virtual module").arg(m_options.name)
              : SystemError(QStringLiteral("cannot lock ") + path);
      return false;
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::stat(encoded.constData(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      m_lockFd = fd;
      m_lockPath = path;
      return true;
    }
    ::close(fd);
  }
  m_error = QStringLiteral("cannot lock %1: it keeps being replaced").arg(path);
  return false;
}

bool VirtualModule::OpenTerminal() {
  m_masterFd = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_masterFd < 0) {
    m_error = SystemError(QStringLiteral("cannot open a pseudo-terminal"));
    return false;
  }
  char name[128];
  if (::grantpt(m_masterFd) != 0 || ::unlockpt(m_masterFd) != 0 ||
      ::ptsname_r(m_masterFd, name, sizeof name) != 0) {
    m_error = SystemError(QStringLiteral("cannot prepare the pseudo-terminal"));
    return false;
  }
  m_slaveFd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (m_slaveFd < 0) {
    m_error = SystemError(QStringLiteral("cannot open ") + QString::fromLocal8Bit(name));
    return false;
  }
  // Linux applies a master's settings to its slave, but setting both states the intent
  // without relying on that. Raw both ways: every byte value must pass unchanged, with no
  // echo and no line editing, whatever the utility's side does or does not set.
  if (!SetRaw(m_masterFd) || !SetRaw(m_slaveFd)) {
    m_error = SystemError(QStringLiteral("cannot make the pseudo-terminal raw"));
    return false;
  }
  const int flags = ::fcntl(m_masterFd, F_GETFL);
  if (flags < 0 || ::fcntl(m_masterFd, F_SETFL, flags | O_NONBLOCK) != 0) {
    m_error = SystemError(QStringLiteral("cannot make the pseudo-terminal non-blocking"));
    return false;
  }
  m_devicePath = QString::fromLocal8Bit(name);
  return true;
}

bool VirtualModule::RegisterLink(const QString& dir) {
  const QString link = dir + QLatin1Char('/') + m_options.name;
  // Made under a hidden name and renamed over the final one, so a stale link of a module that
  // was killed is replaced in one step and the port never shows half made.
  const QString temporary = dir + QStringLiteral("/.") + m_options.name + QStringLiteral(".new");
  const QByteArray target = Encoded(m_devicePath);
  const QByteArray tmp = Encoded(temporary);
  ::unlink(tmp.constData());
  if (::symlink(target.constData(), tmp.constData()) != 0) {
    m_error = SystemError(QStringLiteral("cannot create ") + temporary);
    return false;
  }
  if (::rename(tmp.constData(), Encoded(link).constData()) != 0) {
    m_error = SystemError(QStringLiteral("cannot register ") + link);
    ::unlink(tmp.constData());
    return false;
  }
  m_linkPath = link;
  return true;
}

void VirtualModule::ReleaseResources() {
  // The link goes first, so that nobody opens a terminal that is about to close.
  if (!m_linkPath.isEmpty()) {
    const QByteArray link = Encoded(m_linkPath);
    char target[256];
    const ssize_t n = ::readlink(link.constData(), target, sizeof target - 1);
    if (n >= 0 && QByteArray(target, n) == Encoded(m_devicePath)) ::unlink(link.constData());
    m_linkPath.clear();
  }
  CloseFd(m_wakeFd);
  CloseFd(m_watchFd);
  CloseFd(m_masterFd);
  CloseFd(m_slaveFd);
  m_devicePath.clear();
  if (m_lockFd >= 0) {
    // Removed while still held; see AcquireNameLock for how a newcomer copes with that.
    ::unlink(Encoded(m_lockPath).constData());
    CloseFd(m_lockFd);
  }
  m_lockPath.clear();
}

void VirtualModule::Log(const QString& line) const {
  if (m_options.log)
    m_options.log(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz ")) + line);
}

TModuleParams VirtualModule::params() const {
  TStored s;
  {
    std::lock_guard lock(m_mutex);
    s = m_stored;
  }
  TModuleParams p;
  p.kHz = KiloHertzAt(s.data());
  for (int i = 0; i < ParamListCount; ++i)
    p.index[i] = s[3 + i];
  return p;
}

VirtualModule::Counters VirtualModule::counters() const {
  return {m_queriesAnswered.load(), m_writesReceived.load(),       m_framesUnanswered.load(),
          m_floodsSent.load(),      m_partialFramesDropped.load(), m_framesHandled.load()};
}

VirtualModule::Faults VirtualModule::faults() const {
  std::lock_guard lock(m_mutex);
  return m_faults;
}

void VirtualModule::setFaults(const Faults& faults) {
  Faults f = faults;
  f.floodBytes = std::max(0, f.floodBytes);
  f.delayMs = std::max(0, f.delayMs);
  f.flapSeconds = std::max(0, f.flapSeconds);
  std::lock_guard lock(m_mutex);
  m_faults = f;
}

void VirtualModule::setSilent(bool silent) {
  std::lock_guard lock(m_mutex);
  m_faults.silent = silent;
}

}  // namespace kvr
