#include "settings/PrivateProfile.h"

#include "protocol/EscapedText.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kvr {
namespace {

const QByteArray ByteOrderMark("\xEF\xBB\xBF");

struct TLine {
  qsizetype begin = -1;  // first byte of the line; -1 for no line
  qsizetype end = -1;    // one past the last byte before the line ending
  qsizetype next = -1;   // first byte of the following line

  bool exists() const { return begin >= 0; }
};

qsizetype BodyStart(const QByteArray& content) {
  return content.startsWith(ByteOrderMark) ? ByteOrderMark.size() : 0;
}

// The line that starts at `pos`: up to CR LF, LF, a lone CR, or the end of the text.
TLine LineAt(const QByteArray& content, qsizetype pos) {
  const char* data = content.constData();
  const qsizetype size = content.size();
  qsizetype end = pos;
  while (end < size && data[end] != '\n' && data[end] != '\r')
    ++end;
  qsizetype next = end;
  if (next < size) next += data[next] == '\r' && next + 1 < size && data[next + 1] == '\n' ? 2 : 1;
  return {pos, end, next};
}

// The ending of the text's first line, which new lines copy; LF when no line has one.
QByteArray LineEnding(const QByteArray& content) {
  const TLine first = LineAt(content, BodyStart(content));
  if (first.next == first.end) return "\n";
  return content.mid(first.end, first.next - first.end);
}

// What completes the ending of `line` before a new line goes after it: its ending when it has
// none, and the LF of a lone CR in a text whose lines end otherwise, so that no reader can take
// the new line for the rest of this one.
QByteArray Completion(const QByteArray& content, const TLine& line, const QByteArray& eol) {
  if (line.next == line.end) return eol;
  if (line.next == line.end + 1 && content[line.end] == '\r' && eol != "\r") return "\n";
  return {};
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

QByteArrayView TrimBlanks(QByteArrayView text) {
  qsizetype b = 0, e = text.size();
  while (b < e && IsBlank(text[b]))
    ++b;
  while (e > b && IsBlank(text[e - 1]))
    --e;
  return text.sliced(b, e - b);
}

bool SameName(QByteArrayView a, QByteArrayView b) {
  return qstrnicmp(a.data(), a.size(), b.data(), b.size()) == 0;
}

// The name of a section header line, or nothing when the line is not one.
std::optional<QByteArrayView> SectionName(QByteArrayView line) {
  const QByteArrayView trimmed = TrimBlanks(line);
  if (!trimmed.startsWith('[')) return std::nullopt;
  qsizetype close = trimmed.indexOf(']');
  if (close < 0) close = trimmed.size();
  return TrimBlanks(trimmed.sliced(1, close - 1));
}

// The key of a "key=value" line, and where its value starts.
std::optional<std::pair<QByteArrayView, qsizetype>> KeyOf(QByteArrayView line) {
  const qsizetype eq = line.indexOf('=');
  if (eq < 0) return std::nullopt;
  return std::make_pair(TrimBlanks(line.first(eq)), eq + 1);
}

struct TSectionSpan {
  TLine header;    // missing when the section is
  TLine lastLine;  // the section's last non-blank line
  TLine keyLine;   // missing when the key is
  TLine fileLast;  // the text's last line, when the scan got that far
};

// One pass over the text, holding nothing but the lines it reports.
TSectionSpan Find(const QByteArray& content, QByteArrayView section, QByteArrayView key) {
  TSectionSpan span;
  bool inside = false;
  for (qsizetype pos = BodyStart(content); pos < content.size();) {
    const TLine line = LineAt(content, pos);
    pos = line.next;
    span.fileLast = line;
    const QByteArrayView text(content.constData() + line.begin, line.end - line.begin);
    if (const auto name = SectionName(text)) {
      if (inside) break;  // the first section of that name is the one that counts
      inside = SameName(*name, section);
      if (inside) span.header = span.lastLine = line;
      continue;
    }
    if (!inside) continue;
    if (!TrimBlanks(text).isEmpty()) span.lastLine = line;
    if (!key.isEmpty() && !span.keyLine.exists()) {
      const auto k = KeyOf(text);
      if (k && SameName(k->first, key)) span.keyLine = line;
    }
  }
  return span;
}

// A value as a lookup gives it: blanks trimmed, one pair of enclosing quotes removed.
QByteArray ValueOf(QByteArrayView line, qsizetype start) {
  QByteArrayView value = TrimBlanks(line.sliced(start));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.sliced(1, value.size() - 2);
  return value.toByteArray();
}

}  // namespace

bool ProfileHasSection(const QByteArray& content, const QByteArray& section) {
  return Find(content, section, {}).header.exists();
}

QList<TProfileLine> ProfileSectionLines(const QByteArray& content, const QByteArray& section) {
  QList<TProfileLine> lines;
  bool inside = false;
  int number = 0;
  for (qsizetype pos = BodyStart(content); pos < content.size();) {
    const TLine line = LineAt(content, pos);
    pos = line.next;
    ++number;
    const QByteArrayView text(content.constData() + line.begin, line.end - line.begin);
    if (const auto name = SectionName(text)) {
      if (inside) break;  // the first section of that name is the one that counts
      inside = SameName(*name, section);
      continue;
    }
    const QByteArrayView trimmed = TrimBlanks(text);
    if (!inside || trimmed.isEmpty() || trimmed.front() == ';' || trimmed.front() == '#') continue;
    TProfileLine entry;
    entry.number = number;
    entry.text = trimmed.toByteArray();
    if (const auto key = KeyOf(text)) {
      entry.hasKey = true;
      entry.key = key->first.toByteArray();
      entry.value = ValueOf(text, key->second);
    }
    lines.append(entry);
  }
  return lines;
}

std::optional<QByteArray> ProfileLookup(const QByteArray& content, const QByteArray& section,
                                        const QByteArray& key) {
  const TLine l = Find(content, section, key).keyLine;
  if (!l.exists()) return std::nullopt;
  const QByteArrayView line(content.constData() + l.begin, l.end - l.begin);
  return ValueOf(line, KeyOf(line)->second);
}

QByteArray ProfileWithValue(const QByteArray& content, const QByteArray& section,
                            const QByteArray& key, const QByteArray& value) {
  QByteArray entry = key + '=' + value;
  entry.replace('\r', ' ').replace('\n', ' ');
  const QByteArray eol = LineEnding(content);
  const TSectionSpan span = Find(content, section, key);
  QByteArray result = content;
  if (span.keyLine.exists())
    return result.replace(span.keyLine.begin, span.keyLine.end - span.keyLine.begin, entry);
  if (span.header.exists()) {
    const TLine& after = span.lastLine;
    // A lone CR right before an LF would make one line ending of the two, and the line the LF
    // ends would be lost.
    const bool lfFollows = after.next < content.size() && content[after.next] == '\n';
    const QByteArray ending = eol == "\r" && lfFollows ? QByteArray("\r\n") : eol;
    return result.insert(after.next, Completion(content, after, eol) + entry + ending);
  }
  if (span.fileLast.exists()) result += Completion(content, span.fileLast, eol);
  return result + '[' + section + ']' + eol + entry + eol;
}

TPrivateProfile::TReadResult TPrivateProfile::Read() {
  m_content.clear();
  m_failure.clear();
  // A name from the command line keeps bytes that are not UTF-8.
  const QByteArray path = NameBytes(m_path);
  struct stat status {};
  if (::stat(path.constData(), &status) != 0 && errno == ENOENT) return TReadResult::Missing;
  // Non-blocking, so that a FIFO put there after the look is refused too rather than waited on.
  const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    m_failure = QString::fromLocal8Bit(std::strerror(errno));
    return errno == ENOENT ? TReadResult::Missing : TReadResult::Unreadable;
  }
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    m_failure = S_ISFIFO(status.st_mode)  ? QStringLiteral("a FIFO")
                : S_ISDIR(status.st_mode) ? QStringLiteral("a folder")
                : S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)
                    ? QStringLiteral("a device")
                    : QStringLiteral("a socket or other special file");
    return TReadResult::NotAFile;
  }
  // In pieces and only up to the limit: the size a file reports may be nothing like what it
  // holds (a device, a pipe, a file under /proc). Room is made for what it reports.
  m_content.reserve(std::min<qsizetype>(qsizetype(status.st_size) + 1, ProfileSizeLimit + 1));
  char piece[8192];
  for (;;) {
    const ssize_t got = ::read(fd, piece, sizeof piece);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      m_failure = QString::fromLocal8Bit(std::strerror(errno));
      m_content.clear();
      ::close(fd);
      return TReadResult::Unreadable;
    }
    if (got == 0) break;
    m_content.append(piece, got);
    if (m_content.size() > ProfileSizeLimit) {
      m_content.clear();
      ::close(fd);
      m_failure = QStringLiteral("larger than %1 bytes").arg(ProfileSizeLimit);
      return TReadResult::TooLarge;
    }
  }
  ::close(fd);
  return TReadResult::Read;
}

bool TPrivateProfile::HasSection(const QString& section) const {
  return ProfileHasSection(m_content, section.toUtf8());
}

QString TPrivateProfile::ReadString(const QString& section, const QString& key,
                                    const QString& fallback) const {
  const auto value = ProfileLookup(m_content, section.toUtf8(), key.toUtf8());
  if (!value) return fallback;
  return QString::fromUtf8(*value).left(ProfileValueLimit);
}

void TPrivateProfile::WriteString(const QString& section, const QString& key,
                                  const QString& value) {
  m_content = ProfileWithValue(m_content, section.toUtf8(), key.toUtf8(), value.toUtf8());
}

bool TPrivateProfile::Fail(const QString& what, int error) {
  m_failure = QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(std::strerror(error)));
  return false;
}

bool TPrivateProfile::Commit() {
  m_failure.clear();
  // Through a link, the file it names is replaced and the link stays.
  const QFileInfo info(m_path);
  const QByteArray target = QFile::encodeName(info.isSymLink() ? info.symLinkTarget() : m_path);
  struct stat old {};
  const bool exists = ::stat(target.constData(), &old) == 0;
  // Replacing by a rename would go through even when the file itself is read-only.
  if (exists && ::access(target.constData(), W_OK) != 0)
    return Fail(QStringLiteral("the file is not writable"), errno);

  // The new copy goes beside the old one, so that the rename stays within one file system.
  QByteArray copy = target + ".XXXXXX";
  const int fd = ::mkostemp(copy.data(), O_CLOEXEC);
  if (fd < 0) return Fail(QStringLiteral("cannot create a new copy beside it"), errno);
  const auto abandon = [&](const QString& what, bool open) {
    const int error = errno;
    if (open) ::close(fd);
    ::unlink(copy.constData());
    return Fail(what, error);
  };
  mode_t mode = old.st_mode & 07777;
  if (!exists) {
    mode = ::umask(0);
    ::umask(mode);
    mode = 0666 & ~mode;
  }
  if (::fchmod(fd, mode) != 0) return abandon(QStringLiteral("cannot set its permissions"), true);

  const char* data = m_content.constData();
  qsizetype left = m_content.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, size_t(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return abandon(QStringLiteral("cannot write the new copy"), true);
    }
    data += n;
    left -= n;
  }
  // A full disk may only show when the data reaches it.
  if (::fsync(fd) != 0) return abandon(QStringLiteral("cannot flush the new copy"), true);
  if (::close(fd) != 0) return abandon(QStringLiteral("cannot close the new copy"), false);
  if (::rename(copy.constData(), target.constData()) != 0)
    return abandon(QStringLiteral("cannot put the new copy in place"), false);

  // The rename itself lasts once the folder is on disk; the file is in place either way.
  const QByteArray folder = QFile::encodeName(QFileInfo(QFile::decodeName(target)).absolutePath());
  const int folderFd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    ::fsync(folderFd);
    ::close(folderFd);
  }
  return true;
}

}  // namespace kvr
