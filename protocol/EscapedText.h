// Text that comes from outside (a process name, a device name, a module's bytes), made safe to
// show in a terminal or a box. A name can hold any bytes its owner chose: an escape sequence
// that retitles or clears the user's terminal, a line break that forges a line of output, a
// right-to-left mark that reorders a message. Shown escaped, it reads as what it is.
#pragma once

#include <QByteArray>
#include <QString>

namespace kvr {

// `bytes` read as UTF-8, with control characters (C0, DEL, C1), bidirectional marks and
// embeddings, the Unicode line and paragraph separators and the backslash escaped ("\x1b",
// "\u202e", "\\"), and each byte that is not part of valid UTF-8 as "\xNN".
QString EscapedText(const QByteArray& bytes);
// The same for a text; a name made by NameText shows the bytes it was made from.
QString EscapedText(const QString& text);

// A file name (or any argument) is bytes, and need not be UTF-8. NameText keeps every byte: valid
// UTF-8 is read as such, and a byte that is not part of it becomes the lone surrogate U+DC80 +
// (byte - 0x80), which no real text holds. NameBytes gives the bytes back, so a name taken from
// the command line opens the file it named; QFile::encodeName would put U+FFFD in their place.
QString NameText(const QByteArray& bytes);
QByteArray NameBytes(const QString& name);

}  // namespace kvr
