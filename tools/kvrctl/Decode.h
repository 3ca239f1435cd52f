// Bytes taken apart for people: a query, a write frame or a module's reply pasted from a
// transcript or a line trace, each byte named, and the reason where the window would not take
// the reply. Used by `kvrctl decode` and by `write --dry-run`.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kvr::cli {

struct TByteNote {
  int first = 0;  // offset of the first byte
  int last = 0;   // offset of the last byte
  QString name;
  QString meaning;
};

struct TFrameDecoding {
  // "query", "write frame", "family reply", "parameter reply", "other '$' reply", "unknown"
  QString kind;
  QList<TByteNote> notes;
  bool ok = true;  // a frame a module takes, or a reply the window accepts
  QString reason;  // why not
};

// The bytes of `pieces` joined: hex digits with or without blanks, commas, colons and 0x
// prefixes, so "a5 5a", "a55a" and a transcript's "0xa5, 0x5a, " all read. Nothing, with `why`,
// for anything else or an odd count of digits.
std::optional<QByteArray> ParseHexBytes(const QStringList& pieces, QString& why);

TFrameDecoding DecodeBytes(const QByteArray& bytes);

// The text form: the kind and count, one line per note, then "ok" or "rejected: reason".
QStringList DecodingLines(const QByteArray& bytes, const TFrameDecoding& decoding);
QJsonObject DecodingJson(const QByteArray& bytes, const TFrameDecoding& decoding);

}  // namespace kvr::cli
