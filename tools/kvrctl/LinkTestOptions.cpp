/*
 * Turns linktest's option texts into a TLinkTestRequest, returning the message for the first one
 * that does not hold, or nullopt when all do. Port B's line is built in layers, each overriding
 * the one before: port A's parameters, then the serial rate and parity the --from-b profile holds,
 * then --serial-rate-b and --parity-b. Fields set before an error stay changed, so the request
 * counts only on success.
 */
#include "LinkTestOptions.h"

#include "ParamOptions.h"
#include "ValueText.h"
#include "settings/Profile.h"

#include <QLocale>

#include <cmath>

namespace kvr::cli {
namespace {

QString Quoted(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

std::optional<double> Number(const QString& text, double min, double max) {
  bool ok = false;
  const double value = QLocale::c().toDouble(text.trimmed(), &ok);
  // The finite check is what stops "nan": both range comparisons are false for it.
  if (!ok || !std::isfinite(value) || value < min || value > max) return std::nullopt;
  return value;
}

std::optional<int> Count(const QString& text, int min, int max) {
  bool ok = false;
  const int value = text.trimmed().toInt(&ok);
  // toInt clears ok for a fraction such as "12.5" and for a number too big for int, so neither is
  // rounded or wrapped.
  if (!ok || value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::optional<QString> ReadLinkTestOptions(const TOptionValue& option, const TModuleParams& params,
                                           TLinkTestRequest& link) {
  link.paramsB = params;
  if (const auto path = option("from-b")) {
    QString why;
    const std::optional<TProfile> loaded = LoadProfile(*path, why);
    if (!loaded) return QStringLiteral("--from-b: ") + why;
    // What the file does not hold stays as port A's.
    for (const TParamList list : {TParamList::SerialRate, TParamList::Parity})
      if (loaded->held[std::size_t(FieldOfList(list))]) link.paramsB[list] = loaded->params[list];
  }
  const std::pair<const char*, TParamList> sideB[] = {{"serial-rate-b", TParamList::SerialRate},
                                                      {"parity-b", TParamList::Parity}};
  for (const auto& [name, list] : sideB) {
    const auto text = option(name);
    if (!text) continue;
    const std::optional<int> index = ParseListValue(list, *text);
    if (!index)
      return QStringLiteral("--%1: %2 is none of its values: %3")
          .arg(QLatin1String(name), Quoted(*text), ListChoices(list));
    // What is kept is the value's index in its list, not the baud rate itself.
    link.paramsB[list] = *index;
  }
  if (const auto text = option("packets")) {
    const auto n = Count(*text, 1, LinkTestMaxPackets);
    if (!n)
      return QStringLiteral("--packets: %1 is not a count from 1 to %2")
          .arg(Quoted(*text))
          .arg(LinkTestMaxPackets);
    link.packets = *n;
  }
  if (const auto text = option("size")) {
    const auto n = Count(*text, 1, LinkTestMaxSize);
    if (!n)
      return QStringLiteral("--size: %1 is not a payload of 1 to %2 bytes")
          .arg(Quoted(*text))
          .arg(LinkTestMaxSize);
    link.size = *n;
  }
  // Each one-way word only clears the opposite flag, and "both" changes nothing, so this relies on
  // both flags being true on entry, as the struct's defaults make them.
  if (const auto text = option("direction")) {
    const QString word = text->trimmed().toLower();
    if (word == QLatin1String("a-b")) {
      link.bToA = false;
    } else if (word == QLatin1String("b-a")) {
      link.aToB = false;
    } else if (word != QLatin1String("both")) {
      return QStringLiteral("--direction: %1 is not both, a-b or b-a").arg(Quoted(*text));
    }
  }
  if (const auto text = option("max-loss")) {
    const auto percent = Number(*text, 0, 100);
    if (!percent)
      return QStringLiteral("--max-loss: %1 is not a share from 0 to 100 %").arg(Quoted(*text));
    // Kept as a percentage: "2.5" stays 2.5, not 0.025.
    link.maxLossPercent = *percent;
  }
  if (const auto text = option("timeout")) {
    // A day is more than any run asks for, and keeps the nanoseconds far from overflowing.
    const auto seconds = Number(*text, 0.001, 86400);
    if (!seconds)
      return QStringLiteral("--timeout: %1 is not a number of seconds from 0.001 to 86400")
          .arg(Quoted(*text));
    // The lower bound of 0.001 s becomes 1,000,000 ns in RunLinkTest, so a given timeout is never
    // zero there.
    link.timeoutSeconds = *seconds;
  }
  return std::nullopt;
}

}  // namespace kvr::cli
