// A profile: a parameter set a user hands over in a file of KVR.ini's form, section PARA with
// the six parameter keys. Every KVR.ini the window saved is one. The port key and any other
// section are not part of the set and are left alone.
//
// A profile is read strictly, unlike the KVR.ini the window starts from: a key misspelt in
// PARA would otherwise leave its parameter at a value nobody chose, and a module would be
// programmed with it.
#pragma once

#include "protocol/ModuleParams.h"
#include "protocol/ParamCheck.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace kvr {

struct TProfile {
  // The values the file holds; a field it lacks has the value a missing KVR.ini gives.
  TModuleParams params;
  // Which fields the file holds, the frequency first, then the lists in frame order.
  TFieldSet held{};

  bool Complete() const;
  // The keys of the fields the file lacks, in KVR.ini's order ("PowAmp", "waketime").
  QStringList MissingKeys() const;
};

// The key that holds field `field` in section PARA ("FrqBox", "RfRate", ...).
QString ProfileKeyOf(TParamField field);

// The profile at `path`. Nothing, with `why` naming the file and the reason, for a file that is
// not one: missing, not a regular file, unreadable, over ProfileSizeLimit, or without a PARA
// section. Within PARA, a line that is no key=value line, an unknown key (with the nearest known
// one), a key given twice, an index that is not an integer or not in its list, and a frequency
// that is not one the window writes are refused with the line and the key:
// "p.ini:2: unknown key FreqBox in [PARA]; did you mean FrqBox?". A key the file lacks is not
// an error; whoever takes its value from elsewhere says so (MissingKeys).
std::optional<TProfile> LoadProfile(const QString& path, QString& why);

// "p.ini has no PowAmp, waketime": the keys a profile lacks, for a note that goes on to say
// where their values come from instead. Empty for a complete profile.
QString MissingKeysText(const TProfile& profile, const QString& path);

// Writes the six parameters into the profile at `path` in KVR.ini's order and form, the
// frequency as its text (as the window keeps it); a file that is there keeps its other keys,
// sections and comments, unless `fresh` asks for a file of the six alone in its place. The file
// is replaced in one step, so a failure leaves it as it was: false, with `why` naming the file
// and the reason.
bool SaveProfile(const QString& path, const QString& frequencyText, const TModuleParams& lists,
                 QString& why, bool fresh = false);

}  // namespace kvr
