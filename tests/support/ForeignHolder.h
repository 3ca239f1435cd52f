// Another process holding a device the way this utility holds a port (open, flock'd), under a
// command name the test chooses: for the port diagnosis, which names such holders, and for what
// a hostile name can do to whoever reads that diagnosis.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace kvr::test {

class TForeignHolder {
 public:
  // How the child holds the device: locked; in exclusive mode (TIOCEXCL) without a lock, as some
  // terminal programs do; or both, as this utility does.
  enum class THold { Lock, ExclusiveMode, LockAndExclusiveMode };

  // Forks a child that names itself `name` (at most 15 bytes, as the kernel keeps it), opens
  // `device` and holds it as `hold` says, and waits to be killed. held() tells whether it got
  // that far.
  TForeignHolder(const QByteArray& name, const QString& device, THold hold = THold::Lock);
  ~TForeignHolder();
  TForeignHolder(const TForeignHolder&) = delete;
  TForeignHolder& operator=(const TForeignHolder&) = delete;

  bool held() const { return m_held; }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  bool m_held = false;
};

// Columns "name" (QByteArray, the bytes a holder names itself) and "shown" (QString, how a
// diagnosis must show it) with one row per way a name can attack its reader.
void AddHostileNameRows();

// Whether `text` could change what its reader sees beyond its own characters: a control
// character other than the line breaks between lines, DEL, a C1 control, a bidirectional mark
// or a Unicode line or paragraph separator. Empty when clean, else what was found and where.
QString DisplayHazard(const QString& text);
QString DisplayHazard(const QByteArray& utf8);

}  // namespace kvr::test
