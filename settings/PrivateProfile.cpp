#include "settings/PrivateProfile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <unistd.h>

#include <vector>

namespace kvr {
namespace {

struct TLine {
  qsizetype begin;  // first byte of the line
  qsizetype end;    // one past the last byte before the line ending
  qsizetype next;   // first byte of the following line
};

std::vector<TLine> SplitLines(const QByteArray& content) {
  std::vector<TLine> lines;
  qsizetype pos = 0;
  while (pos < content.size()) {
    qsizetype lf = content.indexOf('\n', pos);
    const qsizetype next = lf < 0 ? content.size() : lf + 1;
    qsizetype end = lf < 0 ? content.size() : lf;
    if (end > pos && content[end - 1] == '\r') --end;
    lines.push_back({pos, end, next});
    pos = next;
  }
  return lines;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

QByteArray TrimBlanks(QByteArrayView text) {
  qsizetype b = 0, e = text.size();
  while (b < e && IsBlank(text[b]))
    ++b;
  while (e > b && IsBlank(text[e - 1]))
    --e;
  return text.sliced(b, e - b).toByteArray();
}

bool SameName(const QByteArray& a, const QByteArray& b) {
  return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The name of a section header line, or nothing when the line is not one.
std::optional<QByteArray> SectionName(QByteArrayView line) {
  const QByteArray trimmed = TrimBlanks(line);
  if (!trimmed.startsWith('[')) return std::nullopt;
  qsizetype close = trimmed.indexOf(']');
  if (close < 0) close = trimmed.size();
  return TrimBlanks(QByteArrayView(trimmed).sliced(1, close - 1));
}

// The key of a "key=value" line, and where its value starts.
std::optional<std::pair<QByteArray, qsizetype>> KeyOf(QByteArrayView line) {
  const qsizetype eq = line.indexOf('=');
  if (eq < 0) return std::nullopt;
  return std::make_pair(TrimBlanks(line.first(eq)), eq + 1);
}

struct TSectionSpan {
  qsizetype header = -1;    // index of the header line, -1 when missing
  qsizetype lastLine = -1;  // index of the section's last non-blank line
  qsizetype keyLine = -1;   // index of the key's line, -1 when missing
};

TSectionSpan Find(const QByteArray& content, const std::vector<TLine>& lines,
                  const QByteArray& section, const QByteArray& key) {
  TSectionSpan span;
  bool inside = false;
  for (qsizetype i = 0; i < qsizetype(lines.size()); ++i) {
    const QByteArrayView line(content.constData() + lines[i].begin, lines[i].end - lines[i].begin);
    if (const auto name = SectionName(line)) {
      if (inside) break;  // the first section of that name is the one that counts
      inside = SameName(*name, section);
      if (inside) span.header = span.lastLine = i;
      continue;
    }
    if (!inside) continue;
    if (!TrimBlanks(line).isEmpty()) span.lastLine = i;
    if (span.keyLine < 0) {
      const auto k = KeyOf(line);
      if (k && SameName(k->first, key)) span.keyLine = i;
    }
  }
  return span;
}

}  // namespace

std::optional<QByteArray> ProfileLookup(const QByteArray& content, const QByteArray& section,
                                        const QByteArray& key) {
  const std::vector<TLine> lines = SplitLines(content);
  const TSectionSpan span = Find(content, lines, section, key);
  if (span.keyLine < 0) return std::nullopt;
  const TLine& l = lines[size_t(span.keyLine)];
  const QByteArrayView line(content.constData() + l.begin, l.end - l.begin);
  QByteArray value = TrimBlanks(line.sliced(KeyOf(line)->second));
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.mid(1, value.size() - 2);
  return value;
}

QByteArray ProfileWithValue(const QByteArray& content, const QByteArray& section,
                            const QByteArray& key, const QByteArray& value) {
  const qsizetype firstLf = content.indexOf('\n');
  const QByteArray eol = firstLf > 0 && content[firstLf - 1] == '\r' ? "\r\n" : "\n";
  const std::vector<TLine> lines = SplitLines(content);
  const TSectionSpan span = Find(content, lines, section, key);
  const QByteArray entry = key + '=' + value;
  QByteArray result = content;
  if (span.keyLine >= 0) {
    const TLine& l = lines[size_t(span.keyLine)];
    return result.replace(l.begin, l.end - l.begin, entry);
  }
  if (span.header >= 0) {
    const TLine& after = lines[size_t(span.lastLine)];
    // The last line of the file may have no line ending of its own.
    const QByteArray lead = after.next == after.end ? eol : QByteArray();
    return result.insert(after.next, lead + entry + eol);
  }
  if (!result.isEmpty() && !result.endsWith('\n')) result += eol;
  return result + '[' + section + ']' + eol + entry + eol;
}

QString TPrivateProfile::ReadString(const QString& section, const QString& key,
                                    const QString& fallback) const {
  QFile file(m_path);
  if (!file.open(QIODevice::ReadOnly)) return fallback;
  const auto value = ProfileLookup(file.readAll(), section.toUtf8(), key.toUtf8());
  if (!value) return fallback;
  return QString::fromUtf8(*value).left(ProfileValueLimit);
}

bool TPrivateProfile::WriteString(const QString& section, const QString& key,
                                  const QString& value) const {
  QByteArray content;
  QFile existing(m_path);
  if (existing.exists()) {
    // Replacing the file by a rename would go through even when the file itself is read-only.
    if (::access(QFile::encodeName(m_path).constData(), W_OK) != 0) return false;
    if (!existing.open(QIODevice::ReadOnly)) return false;
    content = existing.readAll();
    existing.close();
  }
  // A value is one line; a line break in it would add lines to the file.
  QByteArray line = value.toUtf8();
  line.replace('\r', ' ').replace('\n', ' ');
  QSaveFile file(m_path);
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(ProfileWithValue(content, section.toUtf8(), key.toUtf8(), line));
  return file.commit();
}

}  // namespace kvr
