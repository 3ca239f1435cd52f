/*
 * Turns list indexes into line settings. Both rates are parsed from the entry's own text by one
 * shared helper, while a parity is chosen by its position in the list, so editing a parity's
 * wording does not change the result.
 */
#include "protocol/LineRates.h"

#include "protocol/ModuleParams.h"

#include <QLocale>
#include <QRegularExpression>

namespace kvr {
namespace {

// The leading number of an entry ("9600bps", "2K/2.4K", "0.5K/..."), or nothing.
std::optional<double> LeadingNumber(TParamList list, int index) {
  const QStringList& entries = ValueList(list).entries;
  if (index < 0 || index >= entries.size()) return std::nullopt;
  static const QRegularExpression number(QStringLiteral("^\\s*([0-9]+(?:\\.[0-9]+)?)"));
  const QRegularExpressionMatch match = number.match(entries[index]);
  if (!match.hasMatch()) return std::nullopt;
  // The entries write their fractions with a point, so the C locale reads them alike on every
  // system.
  return QLocale::c().toDouble(match.captured(1));
}

}  // namespace

std::optional<int> SerialRateBaud(int index) {
  const auto baud = LeadingNumber(TParamList::SerialRate, index);
  if (!baud) return std::nullopt;
  return int(*baud);
}

std::optional<int> AirRateBitsPerSecond(int index) {
  const auto kbit = LeadingNumber(TParamList::AirRate, index);
  if (!kbit) return std::nullopt;
  // Conversion to int cuts the fraction, so 0.5 is added first; a product just under a whole bit/s
  // would otherwise lose one.
  return int(*kbit * 1000 + 0.5);
}

std::optional<TLineParity> SerialParity(int index) {
  // The list's order: "Disable", "Odd Parity", "Even Parity".
  static constexpr TLineParity InListOrder[] = {TLineParity::None, TLineParity::Odd,
                                                TLineParity::Even};
  // The fixed limit of 3 keeps the index inside InListOrder even if the list gains entries.
  if (index < 0 || index >= ValueList(TParamList::Parity).entries.size() || index >= 3)
    return std::nullopt;
  return InListOrder[index];
}

const char* ParityWord(TLineParity parity) {
  switch (parity) {
    case TLineParity::None:
      return "none";
    case TLineParity::Odd:
      return "odd";
    case TLineParity::Even:
      return "even";
  }
  return "none";
}

}  // namespace kvr
