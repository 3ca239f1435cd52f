#include "control/PresenceMonitor.h"

#include <algorithm>

namespace kvr {

TPresenceMonitor::TPresenceMonitor(TModuleSession& session, IPresenceSchedule& schedule,
                                   IPresenceEvents& events, TAwayRule awayRule)
    : m_session(session), m_schedule(schedule), m_events(events), m_awayRule(awayRule) {}

bool TPresenceMonitor::ReconnectIfBack() {
  if (!m_session.DeviceLost()) return false;
  const bool wasPresent = m_session.Present();
  if (!m_session.Reconnect()) return false;
  m_away = false;
  m_events.PortBack(wasPresent);
  // A Read or Write that waited across the reopening resumes the poll when it ends.
  if (!m_session.Busy()) m_schedule.StartPolling();
  return true;
}

bool TPresenceMonitor::DeviceThere() {
  if (!m_session.DeviceLost()) return true;
  if (m_awayRule == TAwayRule::ForgetAtOnce && !m_away) {
    m_away = true;
    const bool wasPresent = m_session.Present();
    m_session.ForgetModule();
    m_events.PortAway(wasPresent);
  }
  // Reopened by the name it was given, so an adapter plugged in again, or a new virtual module
  // under the same name, carries on. Until then this only looks for the device node, once a
  // poll interval.
  return ReconnectIfBack();
}

void TPresenceMonitor::PollDue() {
  // Where no device events come (no udev), the poll is what notices an adapter plugged back.
  // Under CountDown the poll runs even while the device is away: it goes unanswered.
  if (!DeviceThere() && m_awayRule == TAwayRule::ForgetAtOnce) return;
  const TPollResult poll = m_session.Poll();
  switch (poll.outcome) {
    case TPollResult::Outcome::Answered:
      m_events.Answered(poll.reply, !poll.wasPresent);
      // Once per appearance: a write that succeeded holds until the module is lost, and one
      // that failed is tried again on the next answer.
      if (m_session.AutoWriteDue() && m_events.AutoWriteWanted()) m_schedule.StartWriteDelay();
      break;
    case TPollResult::Outcome::Lost:
      m_events.Gone(poll.wasPresent);
      break;
    case TPollResult::Outcome::Skipped:
    case TPollResult::Outcome::Ignored:
    case TPollResult::Outcome::Missed:
    case TPollResult::Outcome::Flooded:
    case TPollResult::Outcome::Interrupted:
      break;  // nothing changes yet
  }
}

void TPresenceMonitor::WriteDelayOver() {
  m_schedule.StopWriteDelay();
  m_events.WriteDue();
}

bool TDueTimes::RunDue(TPresenceMonitor& monitor) {
  const qint64 now = m_now();
  if (m_writeAt && *m_writeAt <= now) {
    monitor.WriteDelayOver();
    return true;
  }
  if (m_pollAt && *m_pollAt <= now) {
    m_pollAt = now + timing::PollIntervalMs;
    monitor.PollDue();
    return true;
  }
  return false;
}

int TDueTimes::MsToNext() const {
  const qint64 now = m_now();
  qint64 next = now + timing::PollIntervalMs;
  if (m_pollAt) next = std::min(next, *m_pollAt);
  if (m_writeAt) next = std::min(next, *m_writeAt);
  return int(std::max<qint64>(0, next - now));
}

}  // namespace kvr
