// KVR.ini: the chosen port and the six parameters, from one run to the next.
#pragma once

#include "protocol/ModuleParams.h"
#include "settings/PrivateProfile.h"

#include <QString>

#include <optional>

namespace kvr {

// The port KVR.ini names when it names none, and the one saved when no port is open.
inline QString DefaultPortName() { return QStringLiteral("COM1"); }

// The ID CODE the window starts with when KVR.ini remembers none.
inline QString DesignIdCode() { return QStringLiteral("00000000"); }

// What KVR.ini carries. The defaults are those of a missing file: the first start's values,
// the frequency as its text in the general format ("434").
struct TSavedSettings {
  QString port = DefaultPortName();
  QString frequencyText = QString::number(FirstStartKHz / 1000);
  TModuleParams lists = FirstStartParams();
  // Whether the file had a [PARA] section to read from; without one every value is a default.
  bool sectionFound = false;
  // The ID CODE the next unit gets. It is kept in a section of its own, [ID], apart from the six
  // parameters and the port: a reader that knows only those never meets it, and a profile
  // never carries it. Nothing when the file has none.
  std::optional<QString> idCode;
};

// KVR.ini beside the running executable: used whenever it is there (even read-only, so that
// an administrator can lock a station's settings) or can be created there. Only when neither
// holds, as for an installed copy, $XDG_CONFIG_HOME/kvrtool/KVR.ini (~/.config by default),
// whose folder is created for it.
QString SettingsFilePath();
// The same choice for an executable in `folder`.
QString SettingsFilePathFor(const QString& folder);

// The key that holds list `list` in section PARA ("RfRate", "PowAmp", ...).
QString SettingsKeyOf(TParamList list);

class TSettingsStore {
 public:
  explicit TSettingsStore(QString path = SettingsFilePath());
  const QString& path() const { return m_path; }

  // Reads the file once, then every key in order. A missing or unreadable file gives the
  // defaults. An index that is not an integer raises TError, with the key and the file as its
  // reason, and so do a file over ProfileSizeLimit and a path that is no regular file (a FIFO, a
  // device, a folder), which are then left alone.
  TSavedSettings Load() const;
  // Sets every key in order and replaces the file once, so that it holds either all the new
  // values or none of them. A failure raises TError "Unable to write to <path>" with the
  // reason beside it. The ID CODE is written once it has left its design value, or when the
  // file holds one already: a station that never used it keeps the file the design writes.
  void Save(const TSavedSettings& settings) const;
  // The same for the six parameters alone, as a profile holds them: the port key and every
  // other line of the file stay as they are, or with `fresh` the file holds the six alone.
  void SaveParameters(const TSavedSettings& settings, bool fresh = false) const;

 private:
  enum class TScope { Everything, Parameters, FreshParameters };
  void Write(const TSavedSettings& settings, TScope scope) const;

  QString m_path;
};

}  // namespace kvr
