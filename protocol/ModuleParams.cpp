/*
 * Holds the value lists and builds the first-start set from them, so changing a design index also
 * changes that set.
 */
#include "protocol/ModuleParams.h"

namespace kvr {

const TValueList& ValueList(TParamList list) {
  // Built once, on the first call, so the returned reference stays valid. Rows must keep
  // TParamList's order, because the enum value is the subscript.
  static const std::array<TValueList, ParamListCount> lists{{
      {{"1K/1.2K", "2K/2.4K", "5K/4.8K", "10K/9.6K", "20K/19.2K", "40K/38.4K"}, 3, 9},
      {{"0 (MIN)", "1", "2", "3", "4", "5", "6", "7 (MAX)"}, 7, 7},
      {{"1200bps", "2400bps", "4800bps", "9600bps", "19200bps", "38400bps", "57600bps",
        "115200bps"},
       3,
       7},
      {{"Disable", "Odd Parity", "Even Parity"}, 0, 2},
      {{" 50ms", "100ms", "200ms", "400ms", "600ms", "1.0s", "1.5s", "2.0s", "2.5s", "3.0s", "4.0s",
        "5.0s"},
       5,
       12},
  }};
  return lists[static_cast<int>(list)];
}

TModuleParams FirstStartParams() {
  TModuleParams params;
  params.kHz = FirstStartKHz;
  for (TParamList list : AllParamLists)
    params[list] = ValueList(list).designIndex;
  return params;
}

}  // namespace kvr
