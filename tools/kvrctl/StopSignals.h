// The signals that end a run from outside: Ctrl-C, kill, a closed terminal or a dropped remote
// session, Ctrl-\. None of them may cut an exchange in half, so none is ever delivered to a
// thread: they stay blocked everywhere and the main thread collects them, as data.
#pragma once

#include <QString>

#include <signal.h>

namespace kvr::cli {

class TStopSignals {
 public:
  // Blocks the stop signals in the calling thread. Called first thing in main, before any thread
  // starts, so that every thread kvrctl or Qt starts inherits the mask.
  static void Block();

  // Collecting begins: blocks the signals in this thread too (a test's run has no main to do it)
  // and forgets any earlier stop. The destructor puts the old mask back, having taken off every
  // stop signal still pending so that none is delivered by the unblocking.
  TStopSignals();
  ~TStopSignals();
  TStopSignals(const TStopSignals&) = delete;
  TStopSignals& operator=(const TStopSignals&) = delete;

  // Main thread only: waits up to `ms` for a stop signal. True once one has come.
  bool Collect(int ms);
  // Readable when a stop signal has come, for a loop that waits on other things too; -1 when
  // the process had no descriptor left for it (Collect then takes the signals directly).
  int Descriptor() const { return m_fd; }

  // Any thread: whether a stop signal has come, and which (0 for none).
  static bool Requested() { return Signal() != 0; }
  static int Signal();

  // A stop signal that came while a single command ran, taken off without waiting; 0 for none.
  static int TakePending();

  // "SIGHUP".
  static QString Name(int signal);

 private:
  sigset_t m_oldMask{};
  int m_fd = -1;
};

}  // namespace kvr::cli
