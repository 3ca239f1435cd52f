// What `kvrctl linktest` was asked for beyond the parameters every command reads, checked
// before any port is touched.
#pragma once

#include "OptionTable.h"
#include "protocol/ModuleParams.h"

#include <QString>

#include <functional>
#include <optional>

namespace kvr::cli {

struct TLinkTestRequest {
  QString portB;
  // Port B's module; its serial rate and parity are what port B is opened at. Port A's are the
  // request's own parameters, which also give the air rate.
  TModuleParams paramsB;
  int packets = LinkTestDefaultPackets;
  int size = LinkTestDefaultSize;
  bool aToB = true;
  bool bToA = true;
  double maxLossPercent = 0;
  std::optional<double> timeoutSeconds;
};

// The value of an option as given, or nothing when it was not.
using TOptionValue = std::function<std::optional<QString>(const char* name)>;

// Reads linktest's own options into `link`; port B's module starts from port A's `params`. The
// usage error, if any.
std::optional<QString> ReadLinkTestOptions(const TOptionValue& option, const TModuleParams& params,
                                           TLinkTestRequest& link);

}  // namespace kvr::cli
