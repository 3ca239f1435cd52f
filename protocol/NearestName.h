// The nearest of a few known names to one that was typed wrong, for a "did you mean" hint: the
// command line's options and commands, a profile's keys.
#pragma once

#include <QString>
#include <QStringList>

namespace kvr {

// The nearest of `candidates` to what was typed, in any case: one it begins with or that begins
// with it (three letters at least), else one at most two edits away (one for a short word). The
// candidate as given; empty when none is close.
QString NearestName(const QString& typed, const QStringList& candidates);

}  // namespace kvr
