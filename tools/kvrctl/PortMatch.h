#pragma once

#include <QString>

namespace kvr::cli {

// Whether a port takes part in `program --all --match GLOB`: the glob against the name, the
// device path and each /dev/serial/by-id link to the same device.
bool PortMatches(const QString& glob, const QString& port);

}  // namespace kvr::cli
