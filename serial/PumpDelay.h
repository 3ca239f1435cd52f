#pragma once

namespace kvr {

// Waits at least `ms` milliseconds while the event loop goes on dispatching, so timers, clicks
// and a change of port run inside the wait. It sleeps in the event loop on a precise timer
// rather than spinning: the poll waits 40 ms five times a second all day long.
//
// Returns early when the application is quitting, because every event loop then ends at once;
// the caller must check afterwards that what it works on still exists.
void PumpDelay(int ms);

}  // namespace kvr
