#include "protocol/EscapedText.h"

#include <algorithm>
#include <cstdint>

namespace kvr {
namespace {

bool Bidirectional(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

void Append(QString& out, char32_t c) {
  if (c == U'\\') {
    out += QStringLiteral("\\\\");
  } else if (c < 0x20 || c == 0x7F) {
    out += QString::asprintf("\\x%02x", unsigned(c));
  } else if ((c >= 0x80 && c <= 0x9F) || Bidirectional(c) || c == 0x2028 || c == 0x2029) {
    // C1 controls act on some terminals as ESC sequences do; the separators break lines in a box.
    out += QString::asprintf("\\u%04x", unsigned(c));
  } else {
    out += QString::fromUcs4(&c, 1);
  }
}

// The length of the valid UTF-8 sequence at `bytes[i]`, with its code point in `c`; 0 when the
// byte begins none (a stray continuation, an overlong form, a surrogate, beyond U+10FFFF).
int Sequence(const QByteArray& bytes, qsizetype i, char32_t& c) {
  const auto lead = std::uint8_t(bytes[i]);
  int length = 0;
  if (lead < 0x80) {
    c = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > bytes.size()) return 0;
  for (int k = 1; k < length; ++k) {
    const auto next = std::uint8_t(bytes[i + k]);
    if ((next & 0xC0) != 0x80) return 0;
    c = (c << 6) | (next & 0x3F);
  }
  if (length == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) return 0;
  if (length == 4 && (c < 0x10000 || c > 0x10FFFF)) return 0;
  return length;
}

// Reads `bytes` as UTF-8: `character` for each code point, `stray` for each byte that is not
// part of a valid sequence.
template <typename TCharacter, typename TStray>
void ReadUtf8(const QByteArray& bytes, TCharacter character, TStray stray) {
  for (qsizetype i = 0; i < bytes.size();) {
    char32_t c = 0;
    const int length = Sequence(bytes, i, c);
    if (length == 0) {
      stray(std::uint8_t(bytes[i]));
      ++i;
    } else {
      character(c);
      i += length;
    }
  }
}

}  // namespace

QString EscapedText(const QByteArray& bytes) {
  QString out;
  out.reserve(bytes.size());
  ReadUtf8(
      bytes, [&out](char32_t c) { Append(out, c); },
      [&out](std::uint8_t byte) { out += QString::asprintf("\\x%02x", unsigned(byte)); });
  return out;
}

// Any other lone surrogate becomes U+FFFD on the way to UTF-8: shown, but harmless.
QString EscapedText(const QString& text) { return EscapedText(NameBytes(text)); }

QString NameText(const QByteArray& bytes) {
  QString out;
  out.reserve(bytes.size());
  ReadUtf8(
      bytes, [&out](char32_t c) { out += QString::fromUcs4(&c, 1); },
      [&out](std::uint8_t byte) { out += QChar(char16_t(0xDC00 + byte)); });
  return out;
}

QByteArray NameBytes(const QString& name) {
  const auto kept = [](QChar c) { return c.unicode() >= 0xDC80 && c.unicode() <= 0xDCFF; };
  // Most names hold no such byte: their bytes are their UTF-8.
  if (std::none_of(name.begin(), name.end(), kept)) return name.toUtf8();
  QByteArray out;
  out.reserve(name.size());
  qsizetype begin = 0;
  for (qsizetype i = 0; i <= name.size(); ++i) {
    // A lone high surrogate before one of these stays lone: the pair would be no character.
    if (i < name.size() && !(kept(name[i]) && (i == 0 || !name[i - 1].isHighSurrogate()))) continue;
    out += QStringView(name).sliced(begin, i - begin).toUtf8();
    if (i < name.size()) out += char(name[i].unicode() - 0xDC00);
    begin = i + 1;
  }
  return out;
}

}  // namespace kvr
