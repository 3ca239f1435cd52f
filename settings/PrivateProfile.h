// A reader and writer for INI files that change nothing but the one value they write: comments,
// other sections, other keys, blank lines and their order stay byte for byte.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace kvr {

// Longest value a read returns, in characters.
inline constexpr int ProfileValueLimit = 2047;

// The value of `key` in `section` of an INI text: the first such key of the first such section,
// names matched without regard to case, blanks around the value trimmed and one pair of
// enclosing double or single quotes removed. Nothing when the section or key is missing; a key
// present with an empty value gives an empty value.
std::optional<QByteArray> ProfileLookup(const QByteArray& content, const QByteArray& section,
                                        const QByteArray& key);

// The INI text with `key` in `section` set to `value`. An existing key's line is replaced in
// place; a missing key goes after the last line of its section, a missing section at the end.
// New lines take the text's own line ending (LF for an empty text).
QByteArray ProfileWithValue(const QByteArray& content, const QByteArray& section,
                            const QByteArray& key, const QByteArray& value);

class TPrivateProfile {
 public:
  explicit TPrivateProfile(QString path) : m_path(std::move(path)) {}
  const QString& path() const { return m_path; }

  // The value, or `fallback` when the file, section or key is missing.
  QString ReadString(const QString& section, const QString& key, const QString& fallback) const;

  // Replaces the file with one that has the new value, atomically: a failed or interrupted
  // write leaves the old file as it was. A file that is not writable is not replaced. Returns
  // false when the file could not be written.
  bool WriteString(const QString& section, const QString& key, const QString& value) const;

 private:
  QString m_path;
};

}  // namespace kvr
