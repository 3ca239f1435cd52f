// A profile: a parameter set kept in a file of KVR.ini's form, section PARA with the six
// parameter keys. Every KVR.ini the window saved is one. The port key and any other key or
// section are not part of the set and are left alone.
#pragma once

#include "protocol/ModuleParams.h"

#include <QString>

#include <optional>

namespace kvr {

// The six parameters of the profile at `path`. Nothing, with `why` naming the file and the
// reason, for a file that is not a profile: missing, not a regular file, unreadable, over
// ProfileSizeLimit, without a PARA section, with an index that is not an integer or not in its
// list, or with a frequency that is not one the window writes. A key the section lacks takes
// the value a missing KVR.ini gives, as the window's own load does.
std::optional<TModuleParams> LoadProfile(const QString& path, QString& why);

// Writes the six parameters into the profile at `path` in KVR.ini's order and form, the
// frequency as its text (as the window keeps it); a file that is there keeps its other keys,
// sections and comments. The file is replaced in one step, so a failure leaves it as it was:
// false, with `why` naming the file and the reason.
bool SaveProfile(const QString& path, const QString& frequencyText, const TModuleParams& lists,
                 QString& why);

}  // namespace kvr
