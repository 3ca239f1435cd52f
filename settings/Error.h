// The errors the platform raises (an integer conversion, writing the settings file) carry a
// message meant for the user. The system's own logic reports through success flags instead.
#pragma once

#include <QString>

#include <stdexcept>

namespace kvr {

class TError : public std::runtime_error {
 public:
  explicit TError(const QString& message, QString reason = QString())
      : std::runtime_error(message.toStdString()),
        m_message(message),
        m_reason(std::move(reason)) {}
  // What the user is shown, as designed ("Unable to write to <path>").
  const QString& message() const { return m_message; }
  // Why it failed, in the system's words ("No space left on device"), or where the value that
  // failed was found; empty when the message says it all. The start-up box shows it under the
  // message, which stays as designed.
  const QString& reason() const { return m_reason; }

 private:
  QString m_message;
  QString m_reason;
};

}  // namespace kvr
