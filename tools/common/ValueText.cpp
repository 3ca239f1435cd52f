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

// The short words that stand for an entry besides its own text.
bool IsPlainForm(TParamList list, int index, const QString& typed) {
  const QStringList& entries = ValueList(list).entries;
  const QString entry = entries[index].trimmed().toLower();
  switch (list) {
    case TParamList::AirRate:  // "10K/9.6K": either rate names it
      return entry.split(QLatin1Char('/')).contains(typed);
    case TParamList::Power:
      return (index == 0 && typed == QLatin1String("min")) ||
             (index == entries.size() - 1 && typed == QLatin1String("max"));
    case TParamList::SerialRate:
      return QString(entry).remove(QLatin1String("bps")) == typed;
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

}  // namespace

std::optional<int> ParseListValue(TParamList list, const QString& text, int maxIndex) {
  const QStringList& entries = ValueList(list).entries;
  if (maxIndex < 0) maxIndex = int(entries.size()) - 1;
  const QString wanted = text.trimmed();
  if (wanted.isEmpty()) return std::nullopt;
  bool isNumber = false;
  const int index = wanted.toInt(&isNumber);
  // A number within the list is an index; a larger one may still be a rate ("19200").
  if (isNumber && index >= 0 && index <= maxIndex) return index;
  if (isNumber && index < 0) return std::nullopt;
  const QString typed = wanted.toLower();
  for (int i = 0; i < entries.size(); ++i)
    if (entries[i].trimmed().toLower() == typed || IsPlainForm(list, i, typed)) return i;
  return std::nullopt;
}

QString ListChoices(TParamList list) {
  const TValueList& values = ValueList(list);
  QStringList texts;
  for (const QString& entry : values.entries)
    texts << entry.trimmed();
  return QStringLiteral("0 to %1 or one of: %2")
      .arg(values.entries.size() - 1)
      .arg(texts.join(QStringLiteral(", ")));
}

}  // namespace kvr::cli
