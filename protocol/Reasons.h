// Why a frequency, a reply or an echo was not taken, in the words kvrctl prints and the window
// shows under its boxes: the two front ends word a reason in one place, so they say the same.
#pragma once

#include "protocol/FieldNames.h"
#include "protocol/Frames.h"
#include "protocol/Frequency.h"

#include <QLocale>
#include <QString>

#include <cstdint>
#include <vector>

namespace kvr {

// How the parameters are named in reasons and in kvrctl's lines.
inline constexpr char FrequencyLabel[] = "frequency";
constexpr const char* ParamLabel(TParamList list) {
  return ListFields[static_cast<int>(list)].label;
}

// kHz in MHz in the window's format ("433.92", "434"), with no range limit: a written frequency
// up to 960 MHz is shown although a Read would not take it back.
QString MegahertzText(std::uint32_t kHz, const QLocale& locale = QLocale::c());

// A list index as the window's list shows it, blanks trimmed, or "(index 7)" for an index a
// module may report that has no entry.
QString ListValueText(TParamList list, int index);

// Why a typed frequency is refused: '"abc" is not a frequency in MHz (write it like 433.92)' or
// '"970" is outside 140 to 960 MHz'. Only for a text that is not Valid.
QString FrequencyInputText(const QString& text, TFrequencyInput::Status status,
                           const QLocale& locale = QLocale::c());
// The same, and for a text that is no number also the range a Write takes.
QString FrequencyInputTextWithRange(const QString& text, TFrequencyInput::Status status,
                                    const QLocale& locale = QLocale::c());

// A Write above the highest frequency a Read takes: "955 MHz is above 950 MHz; the module takes
// it, but a Read (kvrctl read or the window) will not accept it".
QString AboveReadRangeText(std::uint32_t kHz, const QLocale& locale = QLocale::c());

// The label of the reply's field that stopped decoding ("frequency", "air rate", ...).
QString RejectedField(const TDecodedReply& decoded);
// That field and what the module sent in it, e.g. "air rate: the module sent 12, outside 0 to
// 9". Only for a reply that is not ok().
QString RejectionText(const TDecodedReply& decoded, const std::uint8_t* reply,
                      const QLocale& locale = QLocale::c());

// "short reply (N bytes)": a reply that stopped before its last parameter byte, whose missing
// bytes would otherwise read as zero values the module never sent.
QString ShortReplyText(int count);
// A reply of `count` bytes that a Read did not accept: a short reply, or the rejected field.
QString ReadRejectionText(int count, const TDecodedReply& decoded, const std::uint8_t* reply,
                          const QLocale& locale = QLocale::c());
// The same, a rejected field said as such: "reply rejected: air rate: the module sent 10, ...".
QString RejectedReplyText(int count, const TDecodedReply& decoded, const std::uint8_t* reply,
                          const QLocale& locale = QLocale::c());
// The same as ReadRejectionText, and also no reply at all; a frequency a Write takes but a Read
// does not (above 950 up to 960 MHz) says so, since the module was most likely written with it.
QString ReadFailureText(int count, const TDecodedReply& decoded, const std::uint8_t* reply,
                        const QLocale& locale = QLocale::c());

// One parameter of a write's echo that differs: "power: wrote 7, module has 5"; a frequency in
// MHz.
QString EchoDifferenceText(const TEchoDifference& difference, const QLocale& locale = QLocale::c());
// Why an echo of `count` bytes did not confirm a write: "no echo", a short reply, or each
// difference, joined by "; ".
QString EchoFailureText(int count, const std::vector<TEchoDifference>& differences,
                        const QLocale& locale = QLocale::c());

// More than one collection takes came back and was dropped: "echo flooded (more than 256
// bytes), discarded", with `what` for "echo".
QString FloodedText(const QString& what);
// The port took no frame: "cannot send to the port: <the system's reason>".
QString SendFailedText(const QString& detail);
// The same, for the port named: "vm0: cannot send to the port: <the system's reason>".
QString SendFailedOnText(const QString& port, const QString& detail);
// More than a collection takes came back on the port named: "more than 256 bytes came back on
// vm0; discarded".
QString FloodedOnText(const QString& port);

}  // namespace kvr
