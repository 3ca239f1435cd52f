// The window closes on SIGTERM, SIGINT and SIGHUP as it does when the user closes it: a desktop
// ending its session, `kill`, Ctrl-C in the terminal that started it or that terminal closing
// must not lose the values a close writes to KVR.ini.
#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace kvr {

class TCloseOnSignal : public QObject {
 public:
  // Runs `close` on the event loop's thread when one of the signals comes. One at a time in a
  // process; the signals' former handling comes back when it is destroyed.
  explicit TCloseOnSignal(std::function<void()> close, QObject* parent = nullptr);
  ~TCloseOnSignal() override;
  TCloseOnSignal(const TCloseOnSignal&) = delete;
  TCloseOnSignal& operator=(const TCloseOnSignal&) = delete;

 private:
  std::function<void()> m_close;
  QSocketNotifier* m_notifier = nullptr;
};

}  // namespace kvr
