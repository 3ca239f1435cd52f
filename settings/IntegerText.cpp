/*
 * Parses the text in one pass, sign, then base prefix, then digits, into an unsigned magnitude
 * that is range-checked before the sign is applied.
 */
#include "settings/IntegerText.h"

#include "settings/Error.h"

#include <cstdint>

namespace kvr {

int StrToInt(const QString& text) {
  const auto fail = [&text]() -> int {
    throw TError(QStringLiteral("'%1' is not a valid integer value").arg(text));
  };
  qsizetype pos = 0;
  while (pos < text.size() && text[pos] == QLatin1Char(' '))
    ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == QLatin1Char('+') || text[pos] == QLatin1Char('-'))) {
    negative = text[pos] == QLatin1Char('-');
    ++pos;
  }
  int base = 10;
  if (pos < text.size() && text[pos] == QLatin1Char('$')) {
    base = 16;
    ++pos;
  } else if (pos + 1 < text.size() && text[pos] == QLatin1Char('0') &&
             (text[pos + 1] == QLatin1Char('x') || text[pos + 1] == QLatin1Char('X'))) {
    base = 16;
    pos += 2;
  }
  // Besides empty text, this catches a sign or prefix with no digits after it, such as "-" or
  // "0x".
  if (pos >= text.size()) return fail();
  std::uint64_t magnitude = 0;
  for (; pos < text.size(); ++pos) {
    const char16_t c = text[pos].unicode();
    int digit = -1;
    if (c >= u'0' && c <= u'9')
      digit = c - u'0';
    else if (base == 16 && c >= u'a' && c <= u'f')
      digit = c - u'a' + 10;
    else if (base == 16 && c >= u'A' && c <= u'F')
      digit = c - u'A' + 10;
    if (digit < 0) return fail();
    magnitude = magnitude * std::uint64_t(base) + std::uint64_t(digit);
    // Tested after each digit, so the 64-bit magnitude cannot wrap: it peaks at 0xFFFFFFFF * 16 +
    // 15.
    if (magnitude > 0xFFFFFFFFull) return fail();
  }
  // The negative side reaches one further: "-2147483648" passes, "2147483648" fails.
  if (base == 10 && magnitude > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return fail();
  // Two's complement in 32 bits: "$FFFFFFFF" and "-1" are the same value.
  const auto bits = static_cast<std::uint32_t>(magnitude);
  // Unsigned negation cannot overflow; a signed hexadecimal wraps, so "-$FFFFFFFF" gives 1.
  return static_cast<std::int32_t>(negative ? 0u - bits : bits);
}

}  // namespace kvr
