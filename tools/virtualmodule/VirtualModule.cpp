/*
 * Runs the life of one simulated module: it checks the options, claims a port name, opens a
 * terminal, joins the air and keeps a thread going until it is stopped. Start takes its resources
 * in order and gives them back through ReleaseResources when a step fails; Stop ends the thread
 * first and then leaves by the same way. The behaviour object is shared under m_mutex, while the
 * mode, the stop flag and the counters are atomics. A write to the eventfd wakes the thread for a
 * stop or a change of mode.
 */
#include "tools/virtualmodule/VirtualModule.h"

#include "protocol/ModuleSide.h"
#include "serial/PortDiscovery.h"
#include "tools/virtualmodule/LineTime.h"
#include "tools/virtualmodule/SystemError.h"

#include <QFile>
#include <QTime>

#include <sys/eventfd.h>
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <random>
#include <system_error>

namespace kvr {
namespace {

constexpr std::uint32_t MaxKHz = 0xFFFFFF;  // three bytes on the wire
// Keeps the link, its lock and the link's temporary name within a file name's length.
constexpr int MaxNameBytes = 200;

// The version in tenths, as the module reports it; an invalid one is refused by Start.
int VersionTenths(double version) {
  // Rounding absorbs binary fractions, so 4.1 gives 41. The size limit keeps the result within an
  // int, since the constructor calls this before Validate has run.
  return std::isfinite(version) && std::abs(version) < 1e6 ? int(std::lround(version * 10))
                                                           : VersionTenthsMin;
}

}  // namespace

VirtualModule::VirtualModule() : VirtualModule(Options{}) {}

// m_options is declared before m_behaviour and so is filled first. The initializers after it must
// read m_options, as the parameter has been moved from.
VirtualModule::VirtualModule(Options options)
    : m_options(std::move(options)),
      m_behaviour(m_options.family, VersionTenths(m_options.version), m_options.params) {
  m_behaviour.setFaults(m_options.faults);
  m_mode = m_options.mode;
  // Drawn once per object, so seed() stays the same over a Stop and a new Start.
  m_seed = m_options.seed ? *m_options.seed : std::random_device()();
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
  // The limit counts encoded bytes, not characters: in UTF-8, 150 letters of two bytes each make
  // 300 and are refused.
  if (QFile::encodeName(name).size() > MaxNameBytes)
    return QStringLiteral("the port name is too long");
  return {};
}

QString VirtualModule::Validate() const {
  const QString nameProblem = NameProblem(m_options.name);
  if (!nameProblem.isEmpty()) return nameProblem;
  if (m_options.family != FamilyHB71 && m_options.family != FamilyHB35)
    return QStringLiteral("the family must be 71 or 35, not %1").arg(m_options.family);
  const double v = m_options.version;
  if (!std::isfinite(v) || VersionTenths(v) < VersionTenthsMin ||
      VersionTenths(v) > VersionTenthsMax)
    return QStringLiteral("the version must be between 1.0 and 4.1");
  if (m_options.params.kHz > MaxKHz)
    return QStringLiteral("the frequency %1 kHz does not fit three bytes")
        .arg(m_options.params.kHz);
  // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
  if (!(m_options.airLossPercent >= 0 && m_options.airLossPercent <= 100))
    return QStringLiteral("the air loss must be 0 to 100 %");
  return {};
}

bool VirtualModule::Start() {
  // Refused before anything is touched, so the running module keeps its resources.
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
  // The order matters, and the first failure ends the chain with its reason in m_error. The name
  // is reserved before anything is opened, and the link is published last, when the terminal it
  // points to exists and the air is joined.
  if (!m_registration.Reserve(dir, m_options.name, m_error) || !m_terminal.Open(m_error) ||
      !m_air.Join(m_options.name, m_error) ||
      !m_registration.Publish(dir, m_options.name, m_terminal.devicePath(), m_error)) {
    ReleaseResources();
    return false;
  }
  m_exclusiveMode.Start(m_terminal.devicePath(), m_terminal.slave(), vm::NowNs(),
                        [this](const QString& problem) { Warn(problem); });
  // Created before the thread, so that there is a way to wake it from its first moment.
  m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wakeFd < 0) {
    m_error = vm::SystemError(QStringLiteral("eventfd"));
    ReleaseResources();
    return false;
  }
  // An earlier Stop leaves this true, and a restarted thread would take it as a request to end.
  m_stopping = false;
  m_startNs = vm::NowNs();
  {
    std::lock_guard lock(m_mutex);
    m_behaviour.setStart(m_startNs);
  }
  // Logged before the thread exists: the sink is never called from two threads at once.
  Log(QStringLiteral("%1 -> %2").arg(m_options.name, m_terminal.devicePath()));
  if (m_options.airLossPercent > 0)
    Log(QStringLiteral("air loss %1 % of the packets heard, seed %2")
            .arg(m_options.airLossPercent)
            .arg(m_seed));
  // std::thread reports a failure by throwing; here it becomes an ordinary false, and the port
  // already published is withdrawn.
  try {
    m_thread = std::thread([this] { RunResponder(); });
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
    // Set before the write, so that the thread finds the flag set when it wakes.
    m_stopping = true;
    const std::uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of an overflow no one will ever reach.
    [[maybe_unused]] const ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
    m_thread.join();
    // Read after the join, so the totals are final and the log is not in use by the thread.
    const Counters counts = counters();
    if (counts.airPacketsSent + counts.airPacketsHeard > 0)
      Log(QStringLiteral("air: %1 packets sent, %2 heard, %3 of them lost")
              .arg(counts.airPacketsSent)
              .arg(counts.airPacketsHeard)
              .arg(counts.airPacketsLost));
    Log(QStringLiteral("%1 stopped").arg(m_options.name));
  }
  ReleaseResources();
}

// Runs only while no thread does, since it closes what the thread works on. It also follows a
// Start that failed halfway or never happened, so each step must cope with a resource that was not
// taken.
void VirtualModule::ReleaseResources() {
  // The link goes first, so that nobody opens a terminal that is about to close.
  m_registration.RemoveLink();
  if (m_wakeFd >= 0) ::close(m_wakeFd);
  m_wakeFd = -1;
  m_exclusiveMode.Stop();
  m_air.Leave();
  m_terminal.Close();
  // Last, so that the name stays reserved until the link and the terminal behind it are gone.
  m_registration.ReleaseLock();
}

void VirtualModule::Log(const QString& line) const {
  if (m_options.log)
    m_options.log(QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz ")) + line);
}

void VirtualModule::Warn(const QString& problem) const {
  const QString line = m_options.name + QStringLiteral(": ") + problem;
  if (m_options.warn) m_options.warn(line);
  Log(line);
}

TModuleParams VirtualModule::params() const {
  std::lock_guard lock(m_mutex);
  return m_behaviour.stored();
}

// The values are matched to the fields of Counters by position, so both orders must change
// together; a swap would still compile. Each is loaded separately, so counts taken while the
// module runs may be from slightly different moments.
VirtualModule::Counters VirtualModule::counters() const {
  return {m_queriesAnswered.load(),    m_writesReceived.load(),       m_framesUnanswered.load(),
          m_floodsSent.load(),         m_partialFramesDropped.load(), m_framesHandled.load(),
          m_airPacketsSent.load(),     m_airPacketsHeard.load(),      m_airPacketsLost.load(),
          m_airPacketsNotHeard.load(), m_hostBytesOverrun.load()};
}

void VirtualModule::setMode(Mode mode) {
  // The new mode is stored before the wake-up, so the thread sees it when it looks. Setting the
  // same mode again wakes nobody, and with no eventfd open the mode is just kept for the next
  // Start.
  if (m_mode.exchange(mode) == mode || m_wakeFd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
}

VirtualModule::Faults VirtualModule::faults() const {
  std::lock_guard lock(m_mutex);
  return m_behaviour.faults();
}

// Changes the behaviour only; m_options keeps the faults the module was created with.
void VirtualModule::setFaults(const Faults& faults) {
  std::lock_guard lock(m_mutex);
  m_behaviour.setFaults(faults);
}

void VirtualModule::setSilent(bool silent) {
  std::lock_guard lock(m_mutex);
  m_behaviour.setSilent(silent);
}

}  // namespace kvr
