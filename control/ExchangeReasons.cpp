/*
 * Turns the outcome of an unsuccessful Write or Read into text for the user. Outcomes that settle
 * the matter by themselves get a fixed sentence or a short builder; the rest go to the longer
 * failure texts with the byte count and what the comparison or decoding found.
 */
#include "control/ExchangeReasons.h"

#include "protocol/Reasons.h"

namespace kvr {

QString WhyWriteFailed(const TWriteResult& write, const QLocale& locale) {
  switch (write.outcome) {
    case TExchangeResult::Outcome::Flooded:
      return FloodedText(QStringLiteral("echo"));
    case TExchangeResult::Outcome::SendFailed:
      return SendFailedText(write.error.detail);
    case TExchangeResult::Outcome::NoPort:
      return QStringLiteral("no port is open");
    case TExchangeResult::Outcome::PortChanged:
      return QStringLiteral("the port was closed or changed before the echo came");
    default:
      // The count is passed as 0 unless received() holds.
      return EchoFailureText(write.received() ? write.count : 0, write.differences, locale);
  }
}

QString WhyReadFailed(const TReadResult& read, const std::uint8_t* rx, const QLocale& locale) {
  switch (read.outcome) {
    case TExchangeResult::Outcome::Flooded:
      return FloodedText(QStringLiteral("reply"));
    case TExchangeResult::Outcome::SendFailed:
      return SendFailedText(read.error.detail);
    default:
      return ReadFailureText(read.received() ? read.count : 0, read.decoded, rx, locale);
  }
}

}  // namespace kvr
