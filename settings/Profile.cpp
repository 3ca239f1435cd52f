/*
 * Reads a parameter profile strictly, names the keys it lacks, and writes one back. LoadProfile
 * checks the path, reads the file once, then walks the lines of PARA, passing each known
 * parameter's value to TakeValue; the first line refused ends the load with a reason and no
 * profile. KnownKeys supplies the accepted spellings and their order for both loading and
 * MissingKeys, while `held` records which values came from the file rather than from the defaults.
 * SaveProfile leaves the writing to TSettingsStore and turns its exceptions into a result and a
 * text.
 */
#include "settings/Profile.h"

#include "protocol/EscapedText.h"
#include "protocol/Frequency.h"
#include "protocol/NearestName.h"
#include "settings/Error.h"
#include "settings/IntegerText.h"
#include "settings/PrivateProfile.h"
#include "settings/SettingsStore.h"

#include <QFile>
#include <QLocale>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <sys/stat.h>

namespace kvr {
namespace {

const QByteArray Section = "PARA";

// The keys of PARA in the order KVR.ini lists them: the port's, then the six parameters'.
QStringList KnownKeys() {
  // SetupBox is no parameter, but it has to be listed: otherwise a file saved by the window would
  // be refused for an unknown key.
  QStringList keys{QStringLiteral("SetupBox"), QStringLiteral("FrqBox")};
  for (const TParamList list : {TParamList::AirRate, TParamList::Power, TParamList::Wake,
                                TParamList::SerialRate, TParamList::Parity})
    keys << SettingsKeyOf(list);
  return keys;
}

// The field a key holds; nothing for the port's key.
std::optional<TParamField> FieldOfKey(const QString& key) {
  for (const TParamField field : AllParamFields)
    if (ProfileKeyOf(field).compare(key, Qt::CaseInsensitive) == 0) return field;
  return std::nullopt;
}

// Why a value cannot be a field's, or nothing when it is taken into `params`.
std::optional<QString> TakeValue(TParamField field, const QString& value, TModuleParams& params) {
  if (field == TParamField::Frequency) {
    // A file the window saved holds the frequency in its user's locale ("433,92").
    TFrequencyInput frequency = ParseFrequencyText(value, QLocale::c());
    // Only text that is no number in the C locale gets a second reading. A number refused for
    // another reason keeps that verdict, whatever the user's locale.
    if (frequency.status == TFrequencyInput::Status::NotANumber)
      frequency = ParseFrequencyText(value, QLocale::system());
    if (!frequency.valid())
      return QStringLiteral("not a frequency from %1 to %2 MHz")
          .arg(WriteMinKHz / 1000)
          .arg(WriteMaxKHz / 1000);
    // Reached only by a valid frequency, so a refused value leaves `params` as it was.
    params.kHz = frequency.kHz;
    return std::nullopt;
  }
  const TParamList list = ListOfField(field);
  int index = 0;
  try {
    index = StrToInt(value);
  } catch (const TError& error) {
    return error.message();
  }
  // This call only checks; what is stored below is the index as the file gives it.
  if (SelectableIndex(list, index) < 0)
    return QStringLiteral("outside its list, which a profile gives by position from 0 to %1")
        .arg(ValueList(list).entries.size() - 1);
  params[list] = index;
  return std::nullopt;
}

}  // namespace

bool TProfile::Complete() const {
  return std::all_of(held.begin(), held.end(), [](bool h) { return h; });
}

QStringList TProfile::MissingKeys() const {
  QStringList keys;
  // Walking the keys rather than `held` gives the file's order, and the port's key drops out
  // because it has no field. With only FrqBox and RfRate held, the result is PowAmp, waketime,
  // SeriesRate, SeriesParity.
  for (const QString& key : KnownKeys())
    if (const auto field = FieldOfKey(key); field && !held[std::size_t(*field)]) keys << key;
  return keys;
}

QString ProfileKeyOf(TParamField field) {
  return field == TParamField::Frequency ? QStringLiteral("FrqBox")
                                         : SettingsKeyOf(ListOfField(field));
}

std::optional<TProfile> LoadProfile(const QString& path, QString& why) {
  // The file's name is shown escaped too, and the file is opened by the bytes it was named by.
  const QString shownPath = EscapedText(path);
  const auto fail = [&](const QString& reason, int line = 0) {
    why = line > 0 ? QStringLiteral("%1:%2: %3").arg(shownPath, QString::number(line), reason)
                   : QStringLiteral("%1: %2").arg(shownPath, reason);
    return std::nullopt;
  };
  struct stat info {};
  if (::stat(NameBytes(path).constData(), &info) != 0)
    return fail(errno == ENOENT ? QStringLiteral("no such file")
                                : QString::fromLocal8Bit(std::strerror(errno)));
  if (!S_ISREG(info.st_mode)) return fail(QStringLiteral("not a regular file"));
  // Checked before anything is read: a device or a huge file is no profile.
  if (info.st_size > ProfileSizeLimit)
    return fail(QStringLiteral("larger than 1 MiB, too large for a profile"));
  TPrivateProfile file(path);
  // Outcomes ruled out above are handled again, because the path can be deleted or replaced
  // between the stat and this read.
  switch (file.Read()) {
    case TPrivateProfile::TReadResult::Read:
      break;
    case TPrivateProfile::TReadResult::Missing:
      return fail(QStringLiteral("no such file"));
    case TPrivateProfile::TReadResult::TooLarge:
      return fail(QStringLiteral("larger than 1 MiB, too large for a profile"));
    case TPrivateProfile::TReadResult::NotAFile:
      return fail(QStringLiteral("%1, not a regular file").arg(file.failure()));
    case TPrivateProfile::TReadResult::Unreadable:
      return fail(file.failure());
  }
  // A PARA section without any lines does pass: the result then holds no field, and MissingKeys
  // names all six.
  if (!ProfileHasSection(file.content(), Section))
    return fail(QStringLiteral("no [PARA] section, so not a profile"));

  TProfile profile;
  profile.params = FirstStartParams();
  const QStringList known = KnownKeys();
  std::map<QString, int> seen;  // a key in lower case, and the line it was first on
  for (const TProfileLine& line : ProfileSectionLines(file.content(), Section)) {
    // What the file says is shown escaped: it may hold any bytes.
    const QString text = EscapedText(line.text);
    if (!line.hasKey)
      return fail(QStringLiteral("\"%1\" in [PARA] is not a key=value line").arg(text),
                  line.number);
    const QString key = QString::fromUtf8(line.key);
    const QString shownKey = EscapedText(line.key);
    if (!known.contains(key, Qt::CaseInsensitive)) {
      const QString nearest = NearestName(key, known);
      return fail(QStringLiteral("unknown key %1 in [PARA]; %2")
                      .arg(shownKey.isEmpty() ? QStringLiteral("\"\"") : shownKey,
                           nearest.isEmpty()
                               ? QStringLiteral("the keys are ") + known.join(QStringLiteral(", "))
                               : QStringLiteral("did you mean %1?").arg(nearest)),
                  line.number);
    }
    const auto [first, added] = seen.emplace(key.toLower(), line.number);
    if (!added)
      return fail(QStringLiteral("%1 is given again (first on line %2)")
                      .arg(shownKey, QString::number(first->second)),
                  line.number);
    const std::optional<TParamField> field = FieldOfKey(key);
    // Skipped only after the duplicate check, so a port given twice is still refused, though its
    // value is never looked at.
    if (!field) continue;  // the port is not part of the set
    const QString value = QString::fromUtf8(line.value).left(ProfileValueLimit);
    if (const auto problem = TakeValue(*field, value, profile.params))
      return fail(
          QStringLiteral("%1=%2: %3").arg(shownKey, EscapedText(value), EscapedText(*problem)),
          line.number);
    // Set only once the value is accepted; until then the field counts as missing and `params` has
    // its first-start value.
    profile.held[std::size_t(*field)] = true;
  }
  return profile;
}

QString MissingKeysText(const TProfile& profile, const QString& path) {
  if (profile.Complete()) return {};
  return QStringLiteral("%1 has no %2")
      .arg(EscapedText(path), profile.MissingKeys().join(QStringLiteral(", ")));
}

bool SaveProfile(const QString& path, const QString& frequencyText, const TModuleParams& lists,
                 QString& why, bool fresh) {
  TSavedSettings settings;
  // The file gets this text, not `lists.kHz`, and nothing here compares the two: the caller must
  // keep them in agreement. The port in `settings` stays at its default, which SaveParameters does
  // not write.
  settings.frequencyText = frequencyText;
  settings.lists = lists;
  try {
    TSettingsStore(path).SaveParameters(settings, fresh);
  } catch (const TError& error) {
    why = error.reason().isEmpty() ? error.message()
                                   : QStringLiteral("%1: %2").arg(error.message(), error.reason());
    return false;
  }
  return true;
}

}  // namespace kvr
