// A list value as a user or a script spells it (kvrctl's and kvrsim's options): whatever the
// text, the parser names an index of the list or nothing, and it reads a value the same in any
// case and with blanks around it.
#include "tools/common/ValueText.h"

#include <cstdint>
#include <cstdlib>

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the list, and whether an index up to what a reply may carry is taken
  // (kvrsim's stored values); the rest is the text.
  const kvr::TParamList list = kvr::AllParamLists[data[0] % std::size(kvr::AllParamLists)];
  const kvr::TValueList& values = kvr::ValueList(list);
  const int maxIndex = data[0] & 0x80 ? values.maxReplyIndex : -1;
  const QString text =
      QString::fromUtf8(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));

  const std::optional<int> index = kvr::cli::ParseListValue(list, text, maxIndex);
  if (index)
    Require(*index >= 0 &&
            *index <= (maxIndex < 0 ? int(values.entries.size()) - 1 : values.maxReplyIndex));
  Require(kvr::cli::ParseListValue(list, text.toLower(), maxIndex) == index);
  Require(kvr::cli::ParseListValue(list, QStringLiteral(" %1\t").arg(text), maxIndex) == index);
  return 0;
}
