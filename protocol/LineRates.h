// What the rate entries of the lists stand for on the line and on the air, read from the entries
// themselves so that the lists stay the one place for them: "9600bps" is 9600 baud, and an air
// rate's first figure is its rate on the air in kbit/s ("10K/9.6K" is 10 kbit/s).
#pragma once

#include <optional>

namespace kvr {

enum class TLineParity { None, Odd, Even };

// The serial rate in baud of a serial-rate index; nothing for an index without an entry.
std::optional<int> SerialRateBaud(int index);
// The air rate in bit/s of an air-rate index; nothing for an index without an entry (a module
// may hold air rates 6 to 9, which the list does not name).
std::optional<int> AirRateBitsPerSecond(int index);
// The parity of a parity index ("Disable", "Odd Parity", "Even Parity"); nothing for another.
std::optional<TLineParity> SerialParity(int index);
// "none", "odd", "even".
const char* ParityWord(TLineParity parity);

}  // namespace kvr
