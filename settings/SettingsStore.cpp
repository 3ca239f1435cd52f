#include "settings/SettingsStore.h"

#include "settings/Error.h"
#include "settings/IntegerText.h"

#include <QCoreApplication>

#include <array>

namespace kvr {
namespace {

const QString Section = QStringLiteral("PARA");
const QString PortKey = QStringLiteral("SetupBox");
const QString FrequencyKey = QStringLiteral("FrqBox");

struct TIndexKey {
  const char* key;
  TParamList list;
};

// In the order the file lists them.
constexpr std::array<TIndexKey, ParamListCount> IndexKeys{{
    {"RfRate", TParamList::AirRate},
    {"PowAmp", TParamList::Power},
    {"waketime", TParamList::Wake},
    {"SeriesRate", TParamList::SerialRate},
    {"SeriesParity", TParamList::Parity},
}};

}  // namespace

QString SettingsFilePath() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/KVR.ini");
}

TSettingsStore::TSettingsStore(QString path) : m_profile(std::move(path)) {}

TSavedSettings TSettingsStore::Load() const {
  TSavedSettings s;
  s.port = m_profile.ReadString(Section, PortKey, s.port);
  s.frequencyText = m_profile.ReadString(Section, FrequencyKey, s.frequencyText);
  for (const TIndexKey& k : IndexKeys) {
    const QString fallback = QString::number(s.lists[k.list]);
    s.lists[k.list] = StrToInt(m_profile.ReadString(Section, QLatin1String(k.key), fallback));
  }
  return s;
}

void TSettingsStore::Save(const TSavedSettings& s) const {
  const auto write = [this](const QString& key, const QString& value) {
    if (!m_profile.WriteString(Section, key, value))
      throw TError(QStringLiteral("Unable to write to %1").arg(m_profile.path()));
  };
  write(PortKey, s.port);
  write(FrequencyKey, s.frequencyText);
  for (const TIndexKey& k : IndexKeys)
    write(QLatin1String(k.key), QString::number(s.lists[k.list]));
}

}  // namespace kvr
