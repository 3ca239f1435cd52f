#pragma once

#include <QString>

namespace kvr {

// The integer conversion settings values go through: leading blanks, an optional sign, then
// decimal digits, or hexadecimal digits after "$" or "0x". Hexadecimal takes the full 32 bits
// ("$FFFFFFFF" is -1); decimal must lie within the 32-bit signed range. Anything else, the
// empty text included, raises TError "'<text>' is not a valid integer value".
int StrToInt(const QString& text);

}  // namespace kvr
