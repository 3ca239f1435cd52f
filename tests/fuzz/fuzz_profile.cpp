// KVR.ini as any file may be: read, write one key, read again. The key reads back as written,
// no other key changes, and every other line stays byte for byte.
#include "settings/PrivateProfile.h"

#include <QList>

#include <algorithm>

#include <cstdint>
#include <cstdlib>

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

const char* const Keys[] = {"SetupBox", "FrqBox",     "RfRate",      "PowAmp",
                            "waketime", "SeriesRate", "SeriesParity"};

// The text's lines, each with its own ending, split at CR LF, LF and a lone CR; a leading
// byte-order mark is a line of its own here.
QList<QByteArray> Lines(const QByteArray& text) {
  QList<QByteArray> lines;
  qsizetype begin = 0;
  if (text.startsWith("\xEF\xBB\xBF")) {
    lines << text.first(3);
    begin = 3;
  }
  for (qsizetype i = begin; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    lines << text.mid(begin, i + 1 - begin);
    begin = i + 1;
  }
  if (begin < text.size()) lines << text.mid(begin);
  return lines;
}

// The value as a read gives it back: blanks trimmed, one pair of quotes removed.
QByteArray AsRead(QByteArray value) {
  value.replace('\r', ' ').replace('\n', ' ');
  while (!value.isEmpty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove(0, 1);
  while (!value.isEmpty() && (value.back() == ' ' || value.back() == '\t'))
    value.chop(1);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front())
    value = value.mid(1, value.size() - 2);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the key; the value runs to the first zero byte, the file is the rest.
  const QByteArray key = Keys[data[0] % std::size(Keys)];
  const QByteArray rest(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
  const qsizetype split = rest.indexOf('\0');
  const QByteArray value = split < 0 ? QByteArray() : rest.first(split);
  const QByteArray content = split < 0 ? rest : rest.mid(split + 1);

  QList<std::optional<QByteArray>> before;
  for (const char* k : Keys)
    before << kvr::ProfileLookup(content, "PARA", k);
  const QByteArray written = kvr::ProfileWithValue(content, "PARA", key, value);

  Require(kvr::ProfileHasSection(written, "PARA"));
  Require(kvr::ProfileLookup(written, "PARA", key) == AsRead(value));
  for (std::size_t i = 0; i < std::size(Keys); ++i)
    if (key != Keys[i]) Require(kvr::ProfileLookup(written, "PARA", Keys[i]) == before[i]);
  // Writing the same again changes nothing.
  Require(kvr::ProfileWithValue(written, "PARA", key, value) == written);

  const QList<QByteArray> old = Lines(content);
  const QList<QByteArray> now = Lines(written);
  const qsizetype keyIndex = std::find(std::begin(Keys), std::end(Keys), key) - std::begin(Keys);
  if (before[keyIndex]) {
    // The key's line changed in place, up to its line ending; no other line did.
    Require(now.size() == old.size());
    int changed = 0;
    for (qsizetype i = 0; i < old.size(); ++i)
      if (now[i] != old[i]) ++changed;
    Require(changed <= 1);
    return 0;
  }
  // The old lines are all there, in order, with new lines between them: the key's line, and
  // its section's header when it had none. At most one old line, one that had no ending or a
  // lone CR, got its ending completed before new lines went after it.
  qsizetype o = 0, n = 0;
  int completed = 0;
  while (o < old.size()) {
    Require(n < now.size());
    if (now[n] == old[o]) {
      ++o, ++n;
    } else if (now[n].startsWith(old[o]) && !old[o].endsWith('\n') &&
               now[n].size() <= old[o].size() + 2) {
      ++completed, ++o, ++n;
    } else {
      ++n;
    }
  }
  Require(completed <= 1 && now.size() > old.size() && now.size() - old.size() <= 2);
  return 0;
}
