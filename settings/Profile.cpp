#include "settings/Profile.h"

#include "protocol/Frequency.h"
#include "settings/Error.h"
#include "settings/PrivateProfile.h"
#include "settings/SettingsStore.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

namespace kvr {

std::optional<TModuleParams> LoadProfile(const QString& path, QString& why) {
  const auto fail = [&](const QString& reason) {
    why = QStringLiteral("%1: %2").arg(path, reason);
    return std::nullopt;
  };
  const QFileInfo info(path);
  if (!info.exists()) return fail(QStringLiteral("no such file"));
  if (!info.isFile()) return fail(QStringLiteral("not a regular file"));
  // Checked before anything is read: a device or a huge file is no profile.
  if (info.size() > ProfileSizeLimit)
    return fail(QStringLiteral("larger than 1 MiB, too large for a profile"));
  QFile probe(path);
  if (!probe.open(QIODevice::ReadOnly)) return fail(probe.errorString());
  probe.close();

  TSavedSettings saved;
  try {
    saved = TSettingsStore(path).Load();
  } catch (const TError& error) {
    return fail(error.message());
  }
  if (!saved.sectionFound) return fail(QStringLiteral("no [PARA] section, so not a profile"));

  TModuleParams params = saved.lists;
  // A file the window saved holds the frequency in its user's locale ("433,92").
  TFrequencyInput frequency = ParseFrequencyText(saved.frequencyText, QLocale::c());
  if (frequency.status == TFrequencyInput::Status::NotANumber)
    frequency = ParseFrequencyText(saved.frequencyText, QLocale::system());
  if (!frequency.valid())
    return fail(QStringLiteral("frequency \"%1\" is not a number from %2 to %3 MHz")
                    .arg(saved.frequencyText)
                    .arg(WriteMinKHz / 1000)
                    .arg(WriteMaxKHz / 1000));
  params.kHz = frequency.kHz;
  for (const TParamList list : AllParamLists)
    if (SelectableIndex(list, params[list]) < 0)
      return fail(QStringLiteral("%1=%2 is outside its list of %3 entries")
                      .arg(SettingsKeyOf(list))
                      .arg(params[list])
                      .arg(ValueList(list).entries.size()));
  return params;
}

bool SaveProfile(const QString& path, const QString& frequencyText, const TModuleParams& lists,
                 QString& why) {
  TSavedSettings settings;
  settings.frequencyText = frequencyText;
  settings.lists = lists;
  try {
    TSettingsStore(path).SaveParameters(settings);
  } catch (const TError& error) {
    why = error.reason().isEmpty() ? error.message()
                                   : QStringLiteral("%1: %2").arg(error.message(), error.reason());
    return false;
  }
  return true;
}

}  // namespace kvr
