#include "ValueText.h"

#include <QLocale>
#include <QRegularExpression>

#include <cmath>

namespace kvr::cli {
namespace {

// "1.5s", "50ms", "50 ms" in milliseconds; nothing for any other text.
std::optional<long> Milliseconds(const QString& text) {
  static const QRegularExpression duration(QStringLiteral("^([0-9]+(?:\\.[0-9]+)?) *(ms|s)$"),
                                           QRegularExpression::CaseInsensitiveOption);
  const QRegularExpressionMatch match = duration.match(text.trimmed());
  if (!match.hasMatch()) return std::nullopt;
  const double value = QLocale::c().toDouble(match.captured(1));
  const bool seconds = match.captured(2).compare(QLatin1String("s"), Qt::CaseInsensitive) == 0;
  return std::lround(seconds ? value * 1000 : value);
}

// The number in its unit a bare number stands for, as a count of the unit's smallest step, so
// that "9.6" and "9.60" compare equal without a tolerance: hundredths of K for an air rate,
// milliseconds for the wake-up time (typed in seconds), the level for power, bps for a serial
// rate. Nothing for text that is no plain number.
std::optional<long> Steps(TParamList list, const QString& number) {
  static const QRegularExpression plain(QStringLiteral("^[0-9]+(\\.[0-9]+)?$"));
  if (!plain.match(number).hasMatch()) return std::nullopt;
  const double value = QLocale::c().toDouble(number);
  switch (list) {
    case TParamList::AirRate:
      return std::lround(value * 100);
    case TParamList::Wake:
      return std::lround(value * 1000);
    case TParamList::Power:
    case TParamList::SerialRate:
      if (value != std::floor(value)) return std::nullopt;
      return std::lround(value);
    case TParamList::Parity:
      break;
  }
  return std::nullopt;
}

// Whether entry `index` of `list` has the value `steps` (as Steps counts them).
bool EntryHasValue(TParamList list, int index, long steps) {
  const QString entry = ValueList(list).entries[index].trimmed().toLower();
  switch (list) {
    case TParamList::AirRate:  // "10K/9.6K": either rate is its value
      for (QString rate : entry.split(QLatin1Char('/')))
        if (Steps(list, rate.remove(QLatin1Char('k'))) == steps) return true;
      return false;
    case TParamList::Power:  // "7 (MAX)"
      return Steps(list, entry.section(QLatin1Char(' '), 0, 0)) == steps;
    case TParamList::SerialRate:
      return Steps(list, QString(entry).remove(QLatin1String("bps"))) == steps;
    case TParamList::Wake:
      return Milliseconds(entry) == steps;
    case TParamList::Parity:
      break;
  }
  return false;
}

// The short words that stand for an entry besides its own text and its value.
bool IsPlainForm(TParamList list, int index, const QString& typed) {
  const QStringList& entries = ValueList(list).entries;
  const QString entry = entries[index].trimmed().toLower();
  switch (list) {
    case TParamList::AirRate:  // "10k", "9.6k"
      return entry.split(QLatin1Char('/')).contains(typed);
    case TParamList::Power:
      return (index == 0 && typed == QLatin1String("min")) ||
             (index == entries.size() - 1 && typed == QLatin1String("max"));
    case TParamList::SerialRate:
      return false;  // "115200bps" is the entry, "115200" its value
    case TParamList::Parity: {
      static const char* const words[] = {"none", "odd", "even"};
      return index < 3 && typed == QLatin1String(words[index]);
    }
    case TParamList::Wake: {
      const auto wanted = Milliseconds(typed);
      return wanted && wanted == Milliseconds(entry);
    }
  }
  return false;
}

// What a bare number means for `list`, for the list of spellings.
QString NumberHint(TParamList list) {
  switch (list) {
    case TParamList::AirRate:
      return QStringLiteral("a number is either rate in K");
    case TParamList::Power:
      return QStringLiteral("a number is the level; also min and max");
    case TParamList::SerialRate:
      return QStringLiteral("a number is the rate");
    case TParamList::Parity:
      return QStringLiteral("also none, odd and even");
    case TParamList::Wake:
      return QStringLiteral("a number is in seconds, 2 for 2.0s; also 50ms");
  }
  return {};
}

int LastIndex(TParamList list, int maxIndex) {
  return maxIndex < 0 ? int(ValueList(list).entries.size()) - 1 : maxIndex;
}

}  // namespace

std::optional<int> ParseListValue(TParamList list, const QString& text, int maxIndex) {
  const QStringList& entries = ValueList(list).entries;
  maxIndex = LastIndex(list, maxIndex);
  const QString typed = text.trimmed().toLower();
  if (typed.isEmpty()) return std::nullopt;
  if (typed.startsWith(QLatin1String(IndexPrefix))) {
    bool isNumber = false;
    const int index = typed.mid(int(sizeof IndexPrefix) - 1).trimmed().toInt(&isNumber);
    if (!isNumber || index < 0 || index > maxIndex) return std::nullopt;
    return index;
  }
  if (const std::optional<long> steps = Steps(list, typed)) {
    for (int i = 0; i < entries.size(); ++i)
      if (EntryHasValue(list, i, *steps)) return i;
    return std::nullopt;
  }
  for (int i = 0; i < entries.size(); ++i)
    if (entries[i].trimmed().toLower() == typed || IsPlainForm(list, i, typed)) return i;
  return std::nullopt;
}

QString ListChoices(TParamList list, int maxIndex) {
  QStringList texts;
  for (const QString& entry : ValueList(list).entries)
    texts << entry.trimmed();
  const QString prefix = QLatin1String(IndexPrefix);
  return texts.join(QStringLiteral(", ")) + QStringLiteral(" (") + NumberHint(list) +
         QStringLiteral("), or ") + prefix + QStringLiteral("0 to ") + prefix +
         QString::number(LastIndex(list, maxIndex));
}

}  // namespace kvr::cli
