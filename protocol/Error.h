// The errors the platform raises (an integer conversion, writing the settings file) carry a
// message meant for the user. The system's own logic reports through success flags instead.
#pragma once

#include <QString>

#include <stdexcept>

namespace kvr {

class TError : public std::runtime_error {
 public:
  explicit TError(const QString& message)
      : std::runtime_error(message.toStdString()), m_message(message) {}
  const QString& message() const { return m_message; }

 private:
  QString m_message;
};

}  // namespace kvr
