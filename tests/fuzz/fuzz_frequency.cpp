// Frequency text both ways, in every locale Qt has, against a reference that shares no code with
// the parser: the text as a regular expression, the number through strtold, the shown text
// built from the kHz count with integer arithmetic.
#include "protocol/Frequency.h"

#include <QRegularExpression>

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

const QList<QLocale>& Locales() {
  static const QList<QLocale> locales =
      QLocale::matchingLocales(QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyTerritory);
  return locales;
}

// The locale's own zero as a code point, or '0'.
char32_t ZeroOf(const QLocale& locale) { return locale.zeroDigit().toUcs4().value(0, U'0'); }

// The text with the locale's own digits written as ASCII ones.
QString AsciiDigits(const QString& text, char32_t zero) {
  QString ascii;
  for (char32_t c : text.toUcs4())
    ascii += c >= zero && c <= zero + 9 ? QString(QChar(char16_t(u'0' + (c - zero))))
                                        : QString::fromUcs4(&c, 1);
  return ascii;
}

// What the window shows for `kHz`: whole MHz, then the kHz without trailing zeros.
QString ShownText(std::uint32_t kHz, const QLocale& locale) {
  QString text = QString::number(kHz / 1000);
  if (kHz % 1000 != 0) {
    QString fraction = QString::number(kHz % 1000 + 1000).mid(1);
    while (fraction.endsWith(QLatin1Char('0')))
      fraction.chop(1);
    text += QLatin1Char('.') + fraction;
  }
  const char32_t zero = ZeroOf(locale);
  QString shown;
  for (QChar c : text) {
    if (c == QLatin1Char('.')) {
      shown += locale.decimalPoint();
    } else {
      const char32_t digit = zero + (c.unicode() - u'0');
      shown += QString::fromUcs4(&digit, 1);
    }
  }
  return shown;
}

void CheckShown(std::uint32_t kHz, const QLocale& locale) {
  const auto text = kvr::FrequencyToText(kHz, locale);
  Require(text.has_value() == (kHz >= 135000 && kHz <= 950000));
  if (!text) return;
  Require(*text == ShownText(kHz, locale));
  const kvr::TFrequencyInput back = kvr::ParseFrequencyText(*text, locale);
  Require(back.valid() == (kHz >= 140000));
  if (back.valid()) Require(back.kHz == kHz);
}

void CheckTyped(const QString& typed, const QLocale& locale) {
  const kvr::TFrequencyInput input = kvr::ParseFrequencyText(typed, locale);
  using Status = kvr::TFrequencyInput::Status;

  const QString text = AsciiDigits(typed.trimmed(), ZeroOf(locale));
  static QHash<QString, QRegularExpression> patterns;
  QRegularExpression& pattern = patterns[locale.decimalPoint()];
  if (!pattern.isValid() || pattern.pattern().isEmpty())
    pattern.setPattern(QStringLiteral("^([+-]?)([0-9]*)(?:%1([0-9]*))?(?:[eE]([+-]?[0-9]+))?$")
                           .arg(QRegularExpression::escape(locale.decimalPoint())));
  const QRegularExpressionMatch m = pattern.match(text);
  const bool number = m.hasMatch() && m.capturedLength(2) + m.capturedLength(3) > 0;
  Require((input.status != Status::NotANumber) == number);
  if (!number) return;

  // The value times 1000, to 64 bits of precision; a count of kHz near it is judged only where
  // that precision decides.
  const QString exponent = m.captured(4).isEmpty() ? QStringLiteral("0") : m.captured(4);
  const QByteArray mantissa = (m.captured(2) + QLatin1Char('.') + m.captured(3)).toLatin1();
  const long double value =
      std::strtold((mantissa + 'e' + exponent.toLatin1()).constData(), nullptr);
  const long double kHz = value * 1000;
  const bool negative = m.captured(1) == QLatin1String("-");
  if (negative && value != 0) Require(input.status == Status::OutOfRange);
  if (std::isinf(kHz) || kHz > 960000.001L || kHz < 139999.999L || (negative && value != 0)) {
    Require(input.status == Status::OutOfRange);
    return;
  }
  if (kHz > 140000.001L && kHz < 959999.999L) {
    Require(input.status == Status::Valid);
    const long double whole = std::floor(kHz);
    if (kHz - whole > 1e-6L && kHz - whole < 1 - 1e-6L)
      Require(input.kHz == std::uint32_t(whole));
    else
      Require(std::fabs(static_cast<long double>(input.kHz) - kHz) < 1.0001L);
  }
  if (input.valid() && input.kHz <= 950000) CheckShown(input.kHz, locale);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const QLocale& locale = Locales()[data[0] % Locales().size()];
  if (data[1] & 1) {
    if (size < 5) return 0;
    CheckShown(std::uint32_t(data[2]) << 16 | std::uint32_t(data[3]) << 8 | data[4], locale);
  } else {
    CheckTyped(QString::fromUtf8(reinterpret_cast<const char*>(data) + 2, qsizetype(size - 2)),
               locale);
  }
  return 0;
}
