// The per-user folder where every tool keeps what it shares with the others at run time: the
// virtual ports kvrsim registers and the window's single-instance lock.
#pragma once

#include <QString>

namespace kvr {

// Makes sure $XDG_RUNTIME_DIR names a usable folder, before Qt starts. A login session has one;
// a shell reached through su, a cron job or a container often does not, and Qt would then warn
// on every lookup. In that case the tools agree on a private folder of their own,
// <temp>/kvrtool-runtime-<uid>, created 0700. An existing one is used only when it is a real
// folder (not a link) owned by this user and closed to everyone else; otherwise this process
// gets a fresh private folder of its own, which others cannot see, and the returned line says
// why. Empty when all is well. Call at the top of main, before any thread starts.
QString PrepareRuntimeDirectory();

}  // namespace kvr
