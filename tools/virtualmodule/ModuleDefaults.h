// What a virtual module is when nothing else is asked for. Plain values and no library, so that
// kvrctl's option table can say kvrsim's defaults in its help without linking the simulator.
#pragma once

#include "protocol/ModuleParams.h"
#include "protocol/ModuleSide.h"

namespace kvr::vm {

inline constexpr char DefaultName[] = "vmodem0";
inline constexpr int DefaultFamily = FamilyHB71;
inline constexpr double DefaultVersion = 1.5;  // 1.0 to 4.1
// The parameters the module holds at start: what the window writes on its first start.
inline TModuleParams DefaultParams() { return FirstStartParams(); }

}  // namespace kvr::vm
