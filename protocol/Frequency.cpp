#include "protocol/Frequency.h"

#include <cstdlib>
#include <string>

namespace kvr {
namespace {

// The digits a text may use: ASCII everywhere, and the locale's own digits, which its numbers
// are shown in (Arabic-Indic, Bengali, Devanagari, ...; some lie beyond the 16-bit range).
class TDigits {
 public:
  explicit TDigits(const QLocale& locale) {
    const QString zero = locale.zeroDigit();
    if (zero.size() == 1 && zero[0] != QLatin1Char('0')) {
      m_zero = zero[0].unicode();
    } else if (zero.size() == 2 && zero[0].isHighSurrogate() && zero[1].isLowSurrogate()) {
      m_zero = QChar::surrogateToUcs4(zero[0], zero[1]);
    }
  }

  // The value of the digit at `pos`, moving `pos` past it; -1 with `pos` unmoved for no digit.
  int Take(const QString& s, qsizetype& pos) const {
    if (pos >= s.size()) return -1;
    const char32_t c = s[pos].unicode();
    if (c >= u'0' && c <= u'9') {
      ++pos;
      return int(c - u'0');
    }
    if (m_zero == 0) return -1;
    char32_t code = c;
    qsizetype units = 1;
    if (s[pos].isHighSurrogate() && pos + 1 < s.size() && s[pos + 1].isLowSurrogate()) {
      code = QChar::surrogateToUcs4(s[pos], s[pos + 1]);
      units = 2;
    }
    if (code < m_zero || code > m_zero + 9) return -1;
    pos += units;
    return int(code - m_zero);
  }

 private:
  char32_t m_zero = 0;  // the locale's own zero; none when it writes ASCII digits
};

// Digits of a kHz count beyond these are far outside any range the module takes.
constexpr int MaxKHzDigits = 12;

}  // namespace

TFrequencyInput ParseFrequencyText(const QString& text, const QLocale& locale) {
  TFrequencyInput result;
  const QString s = text.trimmed();
  const QString separator = locale.decimalPoint();
  const TDigits digitsOf(locale);
  qsizetype pos = 0;

  bool negative = false;
  if (pos < s.size() && (s[pos] == QLatin1Char('+') || s[pos] == QLatin1Char('-'))) {
    negative = s[pos] == QLatin1Char('-');
    ++pos;
  }
  std::string digits;  // integer and fraction digits as one run
  qsizetype fractionDigits = 0;
  for (int d; (d = digitsOf.Take(s, pos)) >= 0;)
    digits += char('0' + d);
  if (!separator.isEmpty() && QStringView(s).sliced(pos).startsWith(separator)) {
    pos += separator.size();
    for (int d; (d = digitsOf.Take(s, pos)) >= 0; ++fractionDigits)
      digits += char('0' + d);
  }
  if (digits.empty()) return result;

  long long exponent = 0;
  if (pos < s.size() && (s[pos] == QLatin1Char('e') || s[pos] == QLatin1Char('E'))) {
    ++pos;
    bool negativeExponent = false;
    if (pos < s.size() && (s[pos] == QLatin1Char('+') || s[pos] == QLatin1Char('-'))) {
      negativeExponent = s[pos] == QLatin1Char('-');
      ++pos;
    }
    int d = digitsOf.Take(s, pos);
    if (d < 0) return result;
    for (; d >= 0; d = digitsOf.Take(s, pos))
      // Saturate: an exponent this large already puts the value out of any range.
      if (exponent < 1000000000) exponent = exponent * 10 + d;
    if (negativeExponent) exponent = -exponent;
  }
  if (pos != s.size()) return result;

  result.mhz =
      std::strtod((digits + "e" + std::to_string(exponent - fractionDigits)).c_str(), nullptr);
  if (negative) result.mhz = -result.mhz;

  // The value times 1000 is digits x 10^shift; split it into whole kHz and a remainder.
  const std::size_t firstNonZero = digits.find_first_not_of('0');
  result.status = TFrequencyInput::Status::OutOfRange;
  if (firstNonZero == std::string::npos || negative) return result;
  digits.erase(0, firstNonZero);
  const long long shift = exponent - fractionDigits + 3;
  std::string whole = digits;
  bool remainder = false;
  if (shift >= 0) {
    if (static_cast<long long>(digits.size()) + shift > MaxKHzDigits) return result;
    whole.append(static_cast<std::size_t>(shift), '0');
  } else {
    const long long cut = -shift;
    if (cut >= static_cast<long long>(digits.size())) return result;  // below 1 kHz
    whole = digits.substr(0, digits.size() - static_cast<std::size_t>(cut));
    remainder = digits.find_first_not_of('0', whole.size()) != std::string::npos;
    if (static_cast<long long>(whole.size()) > MaxKHzDigits) return result;
  }
  const unsigned long long kHz = std::stoull(whole);
  // kHz is the truncation of value x 1000, so value >= 140 exactly when kHz >= 140000, and
  // value <= 960 exactly when kHz is below 960000, or equal to it with nothing after it.
  if (kHz < WriteMinKHz || kHz > WriteMaxKHz || (kHz == WriteMaxKHz && remainder)) return result;
  result.status = TFrequencyInput::Status::Valid;
  result.kHz = static_cast<std::uint32_t>(kHz);
  return result;
}

std::optional<QString> FrequencyToText(std::uint32_t kHz, const QLocale& locale) {
  if (!FrequencyReadable(kHz)) return std::nullopt;
  QLocale plain = locale;
  plain.setNumberOptions(QLocale::OmitGroupSeparator);
  return plain.toString(kHz * 0.001, 'g', 15);
}

}  // namespace kvr
