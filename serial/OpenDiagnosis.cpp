/*
 * Explains in words why a serial port could not be opened, and who else has it open.
 * OpenFailureDetail chooses the explanation by the kind of error: a missing device leads to the
 * brltty check, a refused one to the device's group and the user's membership, a busy one to a
 * search for the processes holding it. OtherReadersNote uses the same search for a reply that did
 * not arrive. Everything is looked up when the message is made, so it describes the system at that
 * moment, which may differ from the moment of the failure.
 */
#include "serial/OpenDiagnosis.h"

#include "protocol/EscapedText.h"
#include "serial/PortDiscovery.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

namespace kvr {
namespace {

// The group owning the device, which is the one a user must join to use it; false when the
// device cannot be looked at.
bool DeviceGroup(const QString& device, gid_t& gid, QString& name) {
  struct stat st {};
  // stat follows links, so a port named by a link gives the group of the device itself.
  if (::stat(QFile::encodeName(device).constData(), &st) != 0) return false;
  gid = st.st_gid;
  const group* g = ::getgrgid(st.st_gid);
  // The entry lies in storage that the next group lookup may overwrite, so the name is copied out
  // at once. A group without an entry is shown by its number.
  name = g ? EscapedText(QByteArray(g->gr_name)) : QString::number(st.st_gid);
  return true;
}

// Either name may tell: the port can be a link with a name of its own while the device behind it
// is /dev/ttyUSB0. A ttyACM0 does not count.
bool IsUsbSerial(const QString& port, const QString& device) {
  const auto usb = [](const QString& path) {
    return QFileInfo(path).fileName().startsWith(QLatin1String("ttyUSB"));
  };
  return usb(port) || usb(device);
}

// Finds the most useful advice by elimination: no group to be had, root's group, a group not
// joined, one joined too late for this login, and last one that is already active.
QString PermissionReason(const QString& device) {
  gid_t gid = 0;
  QString group;
  if (!DeviceGroup(device, gid, group)) return QStringLiteral("permission denied");
  // Joining root's group is no advice to give; the device needs a group of its own.
  if (gid == 0)
    return QStringLiteral(
        "permission denied; only root may use the device, so an administrator must give it a "
        "group (a udev rule) for you to join");
  switch (MembershipOf(gid)) {
    case TGroupMembership::None:
      return QStringLiteral(
                 "permission denied; the device belongs to group '%1', which you are not in: join "
                 "it with 'sudo usermod -aG %1 $USER', then log out and in again")
          .arg(group);
    case TGroupMembership::SinceThisLogin:
      return QStringLiteral(
                 "permission denied; you were added to group '%1' after this login began, and "
                 "it counts from your next login: log out and in again")
          .arg(group);
    // The process already has the group, so neither joining nor a new login would help; the text
    // after the switch says just that.
    case TGroupMembership::Active:
      break;
  }
  return QStringLiteral("permission denied, though you are in its group '%1'").arg(group);
}

// The holders worth naming; `heldHere` tells whether this process holds the device too.
QList<TDeviceHolder> Holders(const QString& device, const QString& procRoot, bool& heldHere) {
  const QString canonical = QFileInfo(device).canonicalFilePath();
  // Links are resolved, so that the search is for the real device path. The resolved path is empty
  // when the device does not exist, and then the name is used as given.
  const QByteArray wanted = QFile::encodeName(canonical.isEmpty() ? device : canonical);
  const qint64 self = ::getpid();
  heldHere = false;
  QList<TDeviceHolder> holders;
  for (const TDeviceUse& use : DeviceUses(wanted, procRoot)) {
    if (use.pid == self) {
      // This process is reported through the flag and never listed, so that a message does not
      // tell the user to close the program they are running.
      heldHere = use.descriptors > 0;
      continue;
    }
    if (use.descriptors > 0 && !use.servesFarEnd)
      holders.append({CommandName(use.folder), use.pid});
  }
  // Sorted by process number, so the same holders give the same text whatever order the search met
  // them in.
  std::sort(holders.begin(), holders.end(),
            [](const TDeviceHolder& a, const TDeviceHolder& b) { return a.pid < b.pid; });
  return holders;
}

// Other holders take precedence: when both this process and another have the device open, only the
// other is named. An empty list does not prove that nobody has it, since an ordinary user cannot
// look into the open files of other users' processes; the general text covers that.
QString BusyReason(const QString& device, const QString& procRoot) {
  bool heldHere = false;
  const QList<TDeviceHolder> holders = Holders(device, procRoot, heldHere);
  if (holders.isEmpty() && heldHere)
    return QStringLiteral("busy, this program has it open already (is it named twice?)");
  if (holders.isEmpty())
    return QStringLiteral(
        "busy, another program has it open (the KVR Tool window, another kvrctl, a terminal "
        "program); close it and try again");
  QStringList names;
  for (const TDeviceHolder& holder : holders)
    names << holder.text();
  return QStringLiteral("busy, held by %1; close it and try again")
      .arg(names.join(QStringLiteral(", ")));
}

}  // namespace

QString TDeviceHolder::text() const {
  // A holder whose name could not be had still shows its number, as in "a program (pid 812)".
  return QStringLiteral("%1 (pid %2)")
      .arg(program.isEmpty() ? QStringLiteral("a program") : EscapedText(program))
      .arg(pid);
}

// Drops the flag for this process, so a caller cannot tell from an empty list whether this process
// has the device open.
QList<TDeviceHolder> DeviceHolders(const QString& device, const QString& procRoot) {
  bool heldHere = false;
  return Holders(device, procRoot, heldHere);
}

// Empty when the port has no device path or no other holder was found, so a caller can tell that
// there is nothing to add.
QString OtherReadersNote(const QString& port, const QString& procRoot) {
  const QString device = PortDevicePath(port);
  if (device.isEmpty()) return {};
  QStringList names;
  for (const TDeviceHolder& holder : DeviceHolders(device, procRoot))
    names << holder.text();
  if (names.isEmpty()) return {};
  return QStringLiteral("also open by %1, which may have taken the reply")
      .arg(names.join(QStringLiteral(", ")));
}

bool BrlttyRunning(const QString& procRoot) {
  bool running = false;
  ForEachProcess(procRoot, [&](qint64, const QByteArray& folder) {
    // The callback cannot end the walk, so once a match is found the flag merely spares reading
    // further names. The name must match in full.
    if (!running && CommandName(folder) == "brltty") running = true;
  });
  return running;
}

// Compares two sources. The groups of this process were set when the login began, while the group
// database shows what holds now. A group found only in the database was added since, and needs a
// new login to count.
TGroupMembership MembershipOf(gid_t group) {
  // The first call only asks for the number of groups, the second fetches them; a failure of
  // either, -1, is taken as none.
  std::vector<gid_t> groups(std::max(0, ::getgroups(0, nullptr)));
  groups.resize(std::max(0, ::getgroups(int(groups.size()), groups.data())));
  // The system may leave the effective group out of that list, so it is added; a duplicate does no
  // harm to the search.
  groups.push_back(::getegid());
  if (std::find(groups.begin(), groups.end(), group) != groups.end())
    return TGroupMembership::Active;

  const passwd* user = ::getpwuid(::getuid());
  if (!user) return TGroupMembership::None;
  const QByteArray name(user->pw_name);
  const gid_t primary = user->pw_gid;
  // With no room given, the first call to getgrouplist fails on purpose and leaves the number
  // needed in count.
  int count = 0;
  ::getgrouplist(name.constData(), primary, nullptr, &count);
  std::vector<gid_t> listed(std::max(count, 1));
  count = int(listed.size());
  // Still too little room, as when a group was added between the two calls: the answer falls back
  // to None.
  if (::getgrouplist(name.constData(), primary, listed.data(), &count) < 0)
    return TGroupMembership::None;
  listed.resize(std::max(count, 0));
  return std::find(listed.begin(), listed.end(), group) != listed.end()
             ? TGroupMembership::SinceThisLogin
             : TGroupMembership::None;
}

QString BrlttyAdvice(const QString& port, const QString& device, const QString& procRoot) {
  // The name is tested first, so the walk over all processes happens only for a USB serial port.
  if (!IsUsbSerial(port, device) || !BrlttyRunning(procRoot)) return {};
  return QStringLiteral(
      "brltty is running, and it takes USB serial adapters (CH340, CP210x) for braille displays, "
      "so their port vanishes as soon as it appears: remove it with 'sudo apt remove brltty', or "
      "disable its udev rule with 'sudo ln -s /dev/null /etc/udev/rules.d/85-brltty.rules'");
}

QString OpenFailureDetail(const TSerialError& error, const QString& port, const QString& procRoot) {
  // The port as named, and the device behind it when that is another name.
  const QString shown =
      error.device.isEmpty() || error.device == port
          ? EscapedText(port)
          : QStringLiteral("%1 (%2)").arg(EscapedText(port), EscapedText(error.device));
  QString reason;
  switch (error.kind) {
    case TSerialError::Kind::NoSuchDevice: {
      // An empty device means the name led to no path at all; otherwise there was a path, but no
      // device behind it.
      reason = error.device.isEmpty()
                   ? QStringLiteral("no such port")
                   : QStringLiteral("no such device (is the adapter plugged in?)");
      const QString brltty = BrlttyAdvice(port, error.device, procRoot);
      if (!brltty.isEmpty()) reason += QStringLiteral("; ") + brltty;
      break;
    }
    case TSerialError::Kind::PermissionDenied:
      reason = PermissionReason(error.device);
      break;
    case TSerialError::Kind::Busy:
      reason = BusyReason(error.device, procRoot);
      break;
    case TSerialError::Kind::None:
    case TSerialError::Kind::Other:
      // The system's own text is all there is to go on here. None shares this branch, so a call
      // without a recorded error still gives a full sentence.
      reason = QStringLiteral("cannot open the port: %1").arg(EscapedText(error.detail));
      break;
  }
  // For port ttyUSB0 with device /dev/ttyUSB0 the message begins "ttyUSB0 (/dev/ttyUSB0): "; when
  // both names are the same it is shown once.
  return shown + QStringLiteral(": ") + reason;
}

}  // namespace kvr
