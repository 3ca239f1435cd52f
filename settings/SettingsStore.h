// KVR.ini: the chosen port and the six parameters, from one run to the next.
#pragma once

#include "protocol/ModuleParams.h"
#include "settings/PrivateProfile.h"

#include <QString>

namespace kvr {

// What KVR.ini carries. The defaults are those of a missing file.
struct TSavedSettings {
  QString port = QStringLiteral("COM1");
  QString frequencyText = QStringLiteral("434");
  TModuleParams lists = [] {
    TModuleParams p;
    p[TParamList::AirRate] = 3;
    p[TParamList::Power] = 7;
    p[TParamList::Wake] = 5;
    p[TParamList::SerialRate] = 3;
    p[TParamList::Parity] = 0;
    return p;
  }();
};

// KVR.ini beside the running executable.
QString SettingsFilePath();

class TSettingsStore {
 public:
  explicit TSettingsStore(QString path = SettingsFilePath());
  const QString& path() const { return m_profile.path(); }

  // Reads every key in order. An index that is not an integer raises TError.
  TSavedSettings Load() const;
  // Writes every key in order, each one replacing the file atomically. The first key that
  // cannot be written raises TError "Unable to write to <path>"; the keys after it are not
  // written.
  void Save(const TSavedSettings& settings) const;

 private:
  TPrivateProfile m_profile;
};

}  // namespace kvr
