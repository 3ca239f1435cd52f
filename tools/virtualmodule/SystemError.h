#pragma once

#include <QString>

#include <cerrno>
#include <cstring>

namespace kvr::vm {

// "what: the reason" with the reason errno gives now.
inline QString SystemError(const QString& what) {
  return what + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace kvr::vm
