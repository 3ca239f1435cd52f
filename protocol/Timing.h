// The fixed waits of every exchange with a module, in milliseconds. The window and the command
// line use the same ones, so a module that works with one works with the other.
#pragma once

namespace kvr::timing {

// A USB adapter may still be settling from the previous close when a port is reopened.
inline constexpr int BeforeOpenMs = 20;
// Lets the line settle at its new rate before the first frame goes out.
inline constexpr int AfterLineSetMs = 50;
// Query (7.3 ms on the line) plus the module's answer (11.5 ms) with room to spare.
inline constexpr int PollReplyMs = 40;
// A Read leaves the line quiet before its purge and again before its query.
inline constexpr int ReadSettleMs = 100;
inline constexpr int ReadReplyMs = 60;
// A Write waits for an auto-write or poll echo to drain before it purges.
inline constexpr int WriteSettleMs = 200;
// The write frame (15.6 ms) plus the echo (11.5 ms) and the module's store time.
inline constexpr int WriteReplyMs = 100;

}  // namespace kvr::timing
