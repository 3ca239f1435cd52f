// Frequency text in MHz, as the user types it, and the module's count of kHz.
#pragma once

#include <QLocale>
#include <QString>

#include <cstdint>
#include <optional>

namespace kvr {

// Frequencies a module may be written with, in kHz, both ends included.
inline constexpr std::uint32_t WriteMinKHz = 140000;
inline constexpr std::uint32_t WriteMaxKHz = 960000;
// Frequencies accepted from a module's reply, in kHz, both ends included.
inline constexpr std::uint32_t ReadMinKHz = 135000;
inline constexpr std::uint32_t ReadMaxKHz = 950000;

struct TFrequencyInput {
  enum class Status { NotANumber, OutOfRange, Valid };
  Status status = Status::NotANumber;
  std::uint32_t kHz = 0;  // the typed number truncated to whole kHz; meaningful when Valid
  double mhz = 0;         // the typed number, for showing it back

  bool valid() const { return status == Status::Valid; }
};

// Reads the whole text as a number: blanks around it, an optional sign, digits (ASCII, or the
// locale's own digits that FrequencyToText shows) with the locale's decimal separator as the
// only mark, an optional exponent with E or e. The kHz
// count is taken from the digits as typed, in exact decimal arithmetic, so "256.4" is
// 256400 kHz and not the 256399 that a binary double times 1000 would truncate to. Digits
// below one kHz are cut, not rounded. The write range is judged on the same exact number.
TFrequencyInput ParseFrequencyText(const QString& text, const QLocale& locale);

// True when a module's reply carries a frequency the window accepts.
constexpr bool FrequencyReadable(std::uint32_t kHz) {
  return kHz >= ReadMinKHz && kHz <= ReadMaxKHz;
}

// The frequency in MHz in general format: up to 15 significant digits, no trailing zeros, no
// exponent, the locale's decimal separator. Empty when the value is outside the read window.
std::optional<QString> FrequencyToText(std::uint32_t kHz, const QLocale& locale);

}  // namespace kvr
