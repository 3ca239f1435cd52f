// A reader and writer for INI files that change nothing but the values they write: comments,
// other sections, other keys, blank lines, line endings and their order stay byte for byte.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace kvr {

// Longest value a read returns, in characters.
inline constexpr int ProfileValueLimit = 2047;
// Largest file read at all: a settings file is a few hundred bytes, and anything near this is
// not one.
inline constexpr qsizetype ProfileSizeLimit = 1024 * 1024;

// The text functions below read CR LF, LF and a lone CR alike as the end of a line, and skip a
// UTF-8 byte-order mark at the start of the text.

// Whether the text has a section of that name (matched without regard to case).
bool ProfileHasSection(const QByteArray& content, const QByteArray& section);

// The value of `key` in `section` of an INI text: the first such key of the first such section,
// names matched without regard to case, blanks around the value trimmed and one pair of
// enclosing double or single quotes removed. Nothing when the section or key is missing; a key
// present with an empty value gives an empty value.
std::optional<QByteArray> ProfileLookup(const QByteArray& content, const QByteArray& section,
                                        const QByteArray& key);

// The INI text with `key` in `section` set to `value`. An existing key's line is replaced in
// place; a missing key goes after the last line of its section, a missing section at the end.
// New lines take the text's own line ending (LF for a text without one), and a line without an
// ending of its own is ended before anything goes after it. A line break in `value` becomes a
// blank: a value is one line.
QByteArray ProfileWithValue(const QByteArray& content, const QByteArray& section,
                            const QByteArray& key, const QByteArray& value);

// One line of a section that is neither blank nor a comment, as a strict reader sees it.
struct TProfileLine {
  int number = 0;   // counted from 1, the byte-order mark's line included
  QByteArray text;  // the whole line, blanks trimmed
  bool hasKey = false;
  QByteArray key;    // trimmed
  QByteArray value;  // as ProfileLookup gives it
};

// Every line of the first section of that name (matched without regard to case), in order,
// blank lines and comments (';' or '#' first) left out. Nothing when the section is missing.
QList<TProfileLine> ProfileSectionLines(const QByteArray& content, const QByteArray& section);

// One INI file: read into memory once, changed there, and replaced in one step.
class TPrivateProfile {
 public:
  enum class TReadResult { Read, Missing, Unreadable, TooLarge, NotAFile };

  explicit TPrivateProfile(QString path) : m_path(std::move(path)) {}
  const QString& path() const { return m_path; }

  // Reads the whole file. A file that is missing, unreadable, larger than ProfileSizeLimit or
  // not a regular file (a FIFO, a device, a folder: opening a FIFO alone would wait for a
  // writer) leaves the profile empty; failure() says why for all but the first.
  TReadResult Read();

  bool HasSection(const QString& section) const;
  // The value, or `fallback` when the section or key is missing.
  QString ReadString(const QString& section, const QString& key, const QString& fallback) const;
  // Sets the value in memory; Commit writes it.
  void WriteString(const QString& section, const QString& key, const QString& value);

  // Replaces the file with the profile, atomically: every write, the flush to disk and the
  // rename are checked, and on any failure the old file stays byte for byte as it was and
  // failure() says why. A file that is not writable is not replaced, although its folder would
  // let a rename through.
  bool Commit();

  const QByteArray& content() const { return m_content; }
  const QString& failure() const { return m_failure; }

 private:
  bool Fail(const QString& what, int error);

  QString m_path;
  QByteArray m_content;
  QString m_failure;
};

}  // namespace kvr
