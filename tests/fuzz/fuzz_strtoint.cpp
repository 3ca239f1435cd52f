// The integer conversion settings values go through, against std::from_chars.
#include "settings/Error.h"
#include "settings/IntegerText.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Blanks, a sign, then decimal digits or hexadecimal ones after "$" or "0x"; hexadecimal takes
// 32 bits, decimal the signed range.
std::optional<int> Reference(const std::string& text) {
  // A text of blanks only, or an empty one, has no digits and is refused here.
  std::size_t pos = text.find_first_not_of(' ');
  if (pos == std::string::npos) return std::nullopt;
  bool negative = false;
  // One sign at most is taken; a second one stays among the digits and is refused below.
  if (text[pos] == '+' || text[pos] == '-') negative = text[pos++] == '-';
  int base = 10;
  if (text.compare(pos, 1, "$") == 0) {
    base = 16;
    pos += 1;
  } else if (text.compare(pos, 2, "0x") == 0 || text.compare(pos, 2, "0X") == 0) {
    base = 16;
    pos += 2;
  }
  const std::string digits = text.substr(pos);
  if (digits.empty() || digits.find_first_of("+- ") != std::string::npos) return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // from_chars stops without an error at the first character it cannot use, so the end must be
  // checked too: "12x" gives 12 with the end at "x".
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The minus sign buys one more value: "-2147483648" passes, "2147483648" does not, and
  // "$FFFFFFFF" becomes -1.
  if (magnitude > (base == 16 ? 0xFFFFFFFFull : negative ? 0x80000000ull : 0x7FFFFFFFull))
    return std::nullopt;
  const std::uint32_t bits = std::uint32_t(magnitude);
  // Unsigned negation wraps where a signed one would overflow: 0u - 0x80000000 is 0x80000000
  // again, the lowest int.
  return std::int32_t(negative ? 0u - bits : bits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QString text = QString::fromLatin1(reinterpret_cast<const char*>(data), qsizetype(size));
  std::optional<int> result;
  try {
    result = kvr::StrToInt(text);
  } catch (const kvr::TError& error) {
    Require(error.message() == QStringLiteral("'%1' is not a valid integer value").arg(text));
  }
  // After a throw the result is still empty, so Reference must have refused the text as well.
  Require(result == Reference(text.toStdString()));
  return 0;
}
