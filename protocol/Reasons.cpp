/*
 * Words the reasons for a refused frequency, reply or echo, with the longer texts built from the
 * shorter ones. Where a byte count is given, it is tested before any reply byte is read, because
 * RejectionText reads at fixed offsets and checks no length. The count of accepted fields then
 * picks the field to name: 0 is the frequency, 1 to 5 are the lists in frame order.
 */
#include "protocol/Reasons.h"

#include <QStringList>

namespace kvr {
namespace {

QString Quoted(const QString& text) { return QLatin1Char('"') + text + QLatin1Char('"'); }

QString WriteRangeText() {
  return QStringLiteral("%1 to %2 MHz").arg(WriteMinKHz / 1000).arg(WriteMaxKHz / 1000);
}

}  // namespace

QString MegahertzText(std::uint32_t kHz, const QLocale& locale) {
  // The conversion FrequencyToText makes, which refuses values outside the read window.
  QLocale plain = locale;
  plain.setNumberOptions(QLocale::OmitGroupSeparator);
  // Fifteen significant digits drop the binary rounding error of the multiplication, so 433920
  // shows as 433.92.
  return plain.toString(kHz * 0.001, 'g', 15);
}

QString ListValueText(TParamList list, int index) {
  // SelectableIndex guards the subscript, so -1 or an index past the last entry falls through to
  // the numbered form.
  if (SelectableIndex(list, index) >= 0) return ValueList(list).entries[index].trimmed();
  return QStringLiteral("(index %1)").arg(index);
}

QString FrequencyInputText(const QString& text, TFrequencyInput::Status status,
                           const QLocale& locale) {
  if (status == TFrequencyInput::Status::NotANumber)
    return QStringLiteral("%1 is not a frequency in MHz (write it like %2)")
        .arg(Quoted(text), MegahertzText(433920, locale));
  // One arg() call: a second one would also replace a "%1" inside the user's text.
  return QStringLiteral("%1 is outside %2").arg(Quoted(text.trimmed()), WriteRangeText());
}

QString FrequencyInputTextWithRange(const QString& text, TFrequencyInput::Status status,
                                    const QLocale& locale) {
  const QString why = FrequencyInputText(text, status, locale);
  // The out-of-range wording already ends with the write range, so adding it again would say it
  // twice.
  if (status != TFrequencyInput::Status::NotANumber) return why;
  return why + QStringLiteral("; a Write takes ") + WriteRangeText();
}

QString AboveReadRangeText(std::uint32_t kHz, const QLocale& locale) {
  return QStringLiteral(
             "%1 MHz is above %2 MHz; the module takes it, but a Read (kvrctl read or the "
             "window) will not accept it")
      .arg(MegahertzText(kHz, locale))
      .arg(ReadMaxKHz / 1000);
}

// The fields accepted before decoding stopped point at the one that failed: with 3 accepted, the
// frequency, air rate and power passed, and AllParamLists[2] is the serial rate. A count of 6
// would index past the five lists, so a fully accepted reply must not be passed.
QString RejectedField(const TDecodedReply& decoded) {
  if (decoded.accepted < 1) return QLatin1String(FrequencyLabel);
  return QLatin1String(ParamLabel(AllParamLists[size_t(decoded.accepted - 1)]));
}

QString RejectionText(const TDecodedReply& decoded, const std::uint8_t* reply,
                      const QLocale& locale) {
  const std::uint8_t* p = reply + ReplyParamOffset;
  if (decoded.accepted < 1)
    return QStringLiteral("%1: the module sent %2 MHz, outside %3 to %4 MHz")
        .arg(QLatin1String(FrequencyLabel), MegahertzText(KiloHertzAt(p), locale))
        .arg(ReadMinKHz / 1000)
        .arg(ReadMaxKHz / 1000);
  const TParamList list = AllParamLists[size_t(decoded.accepted - 1)];
  // The byte is shown as it came, next to the list's highest reply index, which can exceed its
  // last entry: air rate has entries up to 5 but accepts up to 9.
  return QStringLiteral("%1: the module sent %2, outside 0 to %3")
      .arg(QLatin1String(ParamLabel(list)))
      .arg(p[3 + static_cast<int>(list)])
      .arg(ValueList(list).maxReplyIndex);
}

QString ShortReplyText(int count) { return QStringLiteral("short reply (%1 bytes)").arg(count); }

QString ReadRejectionText(int count, const TDecodedReply& decoded, const std::uint8_t* reply,
                          const QLocale& locale) {
  return count < ReplySize ? ShortReplyText(count) : RejectionText(decoded, reply, locale);
}

QString RejectedReplyText(int count, const TDecodedReply& decoded, const std::uint8_t* reply,
                          const QLocale& locale) {
  // A short reply is reported without the "reply rejected" prefix, as no field of it was judged.
  if (count < ReplySize) return ShortReplyText(count);
  return QStringLiteral("reply rejected: ") + RejectionText(decoded, reply, locale);
}

QString ReadFailureText(int count, const TDecodedReply& decoded, const std::uint8_t* reply,
                        const QLocale& locale) {
  if (count == 0) return QStringLiteral("no reply");
  QString why = ReadRejectionText(count, decoded, reply, locale);
  // The hint needs a whole reply that failed at its frequency. 955000 kHz gets it; 970000 does
  // not, because a Write refuses that too.
  if (count >= ReplySize && !decoded.hasFrequency()) {
    const std::uint32_t kHz = KiloHertzAt(reply + ReplyParamOffset);
    if (kHz > ReadMaxKHz && kHz <= WriteMaxKHz)
      why += QStringLiteral("; a Write takes up to %1 MHz, a Read only up to %2 MHz")
                 .arg(WriteMaxKHz / 1000)
                 .arg(ReadMaxKHz / 1000);
  }
  return why;
}

QString EchoDifferenceText(const TEchoDifference& d, const QLocale& locale) {
  // A difference without a list is the frequency, and its two values are then kHz; otherwise they
  // are list indexes, printed as plain numbers.
  if (!d.list)
    return QStringLiteral("%1: wrote %2 MHz, module has %3 MHz")
        .arg(QLatin1String(FrequencyLabel), MegahertzText(d.wrote, locale),
             MegahertzText(d.moduleHas, locale));
  return QStringLiteral("%1: wrote %2, module has %3")
      .arg(QLatin1String(ParamLabel(*d.list)))
      .arg(d.wrote)
      .arg(d.moduleHas);
}

QString EchoFailureText(int count, const std::vector<TEchoDifference>& differences,
                        const QLocale& locale) {
  // Zero is tested first, since it would also pass as a short reply. A whole echo with no
  // differences gives an empty text.
  if (count == 0) return QStringLiteral("no echo");
  if (count < ReplySize) return ShortReplyText(count);
  QStringList parts;
  for (const TEchoDifference& d : differences)
    parts << EchoDifferenceText(d, locale);
  return parts.join(QStringLiteral("; "));
}

QString FloodedText(const QString& what) {
  return QStringLiteral("%1 flooded (more than %2 bytes), discarded").arg(what).arg(RxLimit);
}

QString SendFailedText(const QString& detail) {
  return QStringLiteral("cannot send to the port: %1").arg(detail);
}

QString SendFailedOnText(const QString& port, const QString& detail) {
  // Joined with + and not through arg(), so a "%1" in the port's name is left alone.
  return port + QStringLiteral(": ") + SendFailedText(detail);
}

QString FloodedOnText(const QString& port) {
  // The port is filled in last, so a place marker within its name is not replaced by the limit.
  return QStringLiteral("more than %1 bytes came back on %2; discarded").arg(RxLimit).arg(port);
}

}  // namespace kvr
