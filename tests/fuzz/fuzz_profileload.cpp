// A profile file as anyone may hand one over, through the loader the window's Load parameters
// and kvrctl compare use: it never crashes, gives only values a module can be written with, and
// a refusal quotes nothing from the file unescaped, so a shared profile cannot write into the
// terminal or rewrite the reason shown. The file lives in memory (memfd), read by its
// /proc/self/fd path as any other file.
#include "protocol/Frequency.h"
#include "protocol/ModuleParams.h"
#include "settings/Profile.h"

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>
#include <unistd.h>

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// What the escaper never lets through: controls, DEL, C1, bidirectional marks and embeddings,
// the line and paragraph separators.
bool Unsafe(char16_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E ||
         c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x2028 || c == 0x2029;
}

struct TMemoryFile {
  TMemoryFile() : fd(::memfd_create("profile.ini", MFD_CLOEXEC)) {
    Require(fd >= 0);
    path = QStringLiteral("/proc/self/fd/%1").arg(fd);
  }
  int fd;
  QString path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const TMemoryFile file;
  Require(::ftruncate(file.fd, 0) == 0);
  Require(::pwrite(file.fd, data, size, 0) == ssize_t(size));

  QString why;
  const std::optional<kvr::TProfile> profile = kvr::LoadProfile(file.path, why);
  if (profile) {
    // A field the file lacks holds its first-start value, which is as valid as any.
    const kvr::TModuleParams& params = profile->params;
    Require(params.kHz >= kvr::WriteMinKHz && params.kHz <= kvr::WriteMaxKHz);
    for (const kvr::TParamList list : kvr::AllParamLists)
      Require(kvr::SelectableIndex(list, params[list]) == params[list]);
    return 0;
  }
  // "FILE: reason", or "FILE:LINE: reason" for a line of the file.
  Require(why.startsWith(file.path + QLatin1Char(':')) && why.size() > file.path.size() + 2);
  for (const QChar c : why)
    Require(!Unsafe(c.unicode()));
  return 0;
}
