#include "settings/SettingsStore.h"

#include "settings/Error.h"
#include "settings/IntegerText.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <array>

namespace kvr {
namespace {

const QString Section = QStringLiteral("PARA");
const QString PortKey = QStringLiteral("SetupBox");
const QString FrequencyKey = QStringLiteral("FrqBox");
const QString IdSection = QStringLiteral("ID");
const QString IdCodeKey = QStringLiteral("NextIdCode");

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

QString BadIndexReason(const QString& path, const QString& key, const QString& fallback) {
  return QStringLiteral(
             "key %1 in section [%2] of %3; correct the value, or delete the line to "
             "use the default (%4)")
      .arg(key, Section, path, fallback);
}

}  // namespace

QString SettingsKeyOf(TParamList list) {
  for (const TIndexKey& k : IndexKeys)
    if (k.list == list) return QLatin1String(k.key);
  return {};
}

QString SettingsFilePath() { return SettingsFilePathFor(QCoreApplication::applicationDirPath()); }

QString SettingsFilePathFor(const QString& folder) {
  const QString beside = folder + QStringLiteral("/KVR.ini");
  if (QFileInfo::exists(beside) || ::access(QFile::encodeName(folder).constData(), W_OK) == 0)
    return beside;
  // An installed copy: its folder belongs to the system, so the user's own config folder keeps
  // the settings. A relative XDG_CONFIG_HOME is to be ignored.
  QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (!QDir::isAbsolutePath(config)) config = QDir::homePath() + QStringLiteral("/.config");
  const QString own = config + QStringLiteral("/kvrtool");
  QDir().mkpath(own);
  return own + QStringLiteral("/KVR.ini");
}

TSettingsStore::TSettingsStore(QString path) : m_path(std::move(path)) {}

TSavedSettings TSettingsStore::Load() const {
  TPrivateProfile profile(m_path);
  const TPrivateProfile::TReadResult read = profile.Read();
  if (read == TPrivateProfile::TReadResult::TooLarge)
    throw TError(QStringLiteral("%1 is larger than 1 MiB, too large for a settings file; it is "
                                "left as it is")
                     .arg(m_path),
                 profile.failure());
  if (read == TPrivateProfile::TReadResult::NotAFile)
    throw TError(QStringLiteral("%1 is %2, not a settings file; it is left as it is")
                     .arg(m_path, profile.failure()));
  TSavedSettings s;
  s.sectionFound = profile.HasSection(Section);
  s.port = profile.ReadString(Section, PortKey, s.port);
  s.frequencyText = profile.ReadString(Section, FrequencyKey, s.frequencyText);
  for (const TIndexKey& k : IndexKeys) {
    const QString fallback = QString::number(s.lists[k.list]);
    try {
      s.lists[k.list] = StrToInt(profile.ReadString(Section, QLatin1String(k.key), fallback));
    } catch (const TError& error) {
      // The message stays the conversion's own; where the value is, and how to be rid of it,
      // goes beside it.
      throw TError(error.message(), BadIndexReason(m_path, QLatin1String(k.key), fallback));
    }
  }
  if (const auto id = ProfileLookup(profile.content(), IdSection.toUtf8(), IdCodeKey.toUtf8()))
    s.idCode = QString::fromUtf8(*id).left(ProfileValueLimit);
  return s;
}

void TSettingsStore::Save(const TSavedSettings& s) const { Write(s, TScope::Everything); }

void TSettingsStore::SaveParameters(const TSavedSettings& s, bool fresh) const {
  Write(s, fresh ? TScope::FreshParameters : TScope::Parameters);
}

void TSettingsStore::Write(const TSavedSettings& s, TScope scope) const {
  TPrivateProfile profile(m_path);
  const auto fail = [&] {
    throw TError(QStringLiteral("Unable to write to %1").arg(m_path), profile.failure());
  };
  // The lines of the file that are not ours are kept, so a file that cannot be read in full
  // is not replaced.
  // A fresh file replaces whatever is there, so it needs nothing of it.
  const TPrivateProfile::TReadResult read =
      scope == TScope::FreshParameters ? TPrivateProfile::TReadResult::Missing : profile.Read();
  if (read != TPrivateProfile::TReadResult::Read && read != TPrivateProfile::TReadResult::Missing)
    fail();
  if (scope == TScope::Everything) profile.WriteString(Section, PortKey, s.port);
  profile.WriteString(Section, FrequencyKey, s.frequencyText);
  for (const TIndexKey& k : IndexKeys)
    profile.WriteString(Section, QLatin1String(k.key), QString::number(s.lists[k.list]));
  if (scope == TScope::Everything && s.idCode &&
      (*s.idCode != DesignIdCode() ||
       ProfileLookup(profile.content(), IdSection.toUtf8(), IdCodeKey.toUtf8())))
    profile.WriteString(IdSection, IdCodeKey, *s.idCode);
  if (!profile.Commit()) fail();
}

}  // namespace kvr
