// The six parameters a module carries and the value lists the user picks them from.
#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <cstdint>

namespace kvr {

// The five list parameters, in the order they travel in the write frame and in a reply.
enum class TParamList { AirRate, Power, SerialRate, Parity, Wake };
inline constexpr int ParamListCount = 5;

inline constexpr std::array<TParamList, ParamListCount> AllParamLists{
    TParamList::AirRate, TParamList::Power, TParamList::SerialRate, TParamList::Parity,
    TParamList::Wake};

struct TValueList {
  QStringList entries;  // index 0 first
  int designIndex;      // selected in the window design
  int maxReplyIndex;    // highest index a module's reply may carry
};

// The one table of value lists; the window and the command line both use it.
const TValueList& ValueList(TParamList list);

struct TModuleParams {
  std::uint32_t kHz = 0;
  std::array<int, ParamListCount> index{-1, -1, -1, -1, -1};

  int& operator[](TParamList list) { return index[static_cast<int>(list)]; }
  int operator[](TParamList list) const { return index[static_cast<int>(list)]; }
  friend bool operator==(const TModuleParams&, const TModuleParams&) = default;
};

// What the window writes on its first start, before it has a KVR.ini: 434 MHz and each list's
// design entry. kvrctl and the virtual module start from the same values.
inline constexpr std::uint32_t FirstStartKHz = 434000;
TModuleParams FirstStartParams();

// A list index goes on the wire as its low eight bits, so "no selection" (-1) becomes 0xFF.
constexpr std::uint8_t IndexToWireByte(int index) {
  return static_cast<std::uint8_t>(index & 0xFF);
}

// A reply byte is accepted for a list when it does not exceed the module's range, even where
// the list has no entry for it (air rates 6 to 9, wake-up 12).
inline bool ReplyIndexInRange(TParamList list, int index) {
  return index >= 0 && index <= ValueList(list).maxReplyIndex;
}

// The index a list shows after being asked to select `index`: one without an entry leaves the
// list with no selection.
inline int SelectableIndex(TParamList list, int index) {
  return index >= 0 && index < ValueList(list).entries.size() ? index : -1;
}

}  // namespace kvr
