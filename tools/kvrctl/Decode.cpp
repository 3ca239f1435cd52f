/*
 * Takes a frame or reply apart byte by byte and renders the result for people or scripts.
 * ParseHexBytes turns typed text into bytes, and DecodeBytes looks at how they begin and hands
 * them to DecodeCommand or DecodeReplyBytes. Those two fill one TFrameDecoding, appending notes
 * with inclusive byte ranges and recording a refusal through Reject. Notes are still added for
 * bytes that belong to a refused frame, so a bad frame is labelled as far as it goes.
 * DecodingLines and DecodingJson then render the same decoding, and need the same bytes it was
 * made from, because the notes hold only offsets into them.
 */
#include "Decode.h"

#include "ParamOptions.h"
#include "Report.h"
#include "protocol/Frames.h"
#include "protocol/Frequency.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>

namespace kvr::cli {
namespace {

// The pointer borrows the array's storage, so it is good only while `bytes` lives unchanged.
const std::uint8_t* Bytes(const QByteArray& bytes) {
  return reinterpret_cast<const std::uint8_t*>(bytes.constData());
}

// `last` is inclusive, hence the + 1. mid() clips to what is there, so a note on a missing byte
// gives an empty string rather than a read past the end.
QString Hex(const QByteArray& bytes, int first, int last) {
  return QString::fromLatin1(bytes.mid(first, last - first + 1).toHex(' '));
}

QString ListMeaning(TParamList list, int index) {
  return QStringLiteral("%1 = %2").arg(index).arg(ListValueText(list, index));
}

QString FrequencyMeaning(std::uint32_t kHz) {
  return QStringLiteral("%1 kHz = %2 MHz").arg(kHz).arg(MegahertzText(kHz));
}

// Notes for the six parameters that start at `offset`, as far as the bytes go.
void NoteParams(const QByteArray& bytes, int offset, TFrameDecoding& decoding) {
  // The frequency takes three bytes, and a frame cut inside them gets no frequency note, since the
  // value would be read past the end.
  if (bytes.size() >= offset + 3)
    decoding.notes.append({offset, offset + 2, QStringLiteral("frequency"),
                           FrequencyMeaning(KiloHertzAt(Bytes(bytes) + offset))});
  for (const TListField& field : ListFields) {
    // The lists follow the three frequency bytes, one byte each, with the enum's value as
    // position: the list numbered 2 sits at offset + 5.
    const int at = offset + 3 + static_cast<int>(field.list);
    if (at >= bytes.size()) break;
    // The cast keeps a byte of 0x80 or more from becoming a negative index where char is signed.
    decoding.notes.append(
        {at, at, QLatin1String(field.label), ListMeaning(field.list, std::uint8_t(bytes[at]))});
  }
}

// `size` is the length of the complete frame and so also the offset of the first surplus byte: 17
// bytes against a size of 15 give a note on bytes 15-16.
void NoteExtra(const QByteArray& bytes, int size, TFrameDecoding& decoding, const QString& what) {
  if (bytes.size() > size)
    decoding.notes.append({size, int(bytes.size()) - 1, QStringLiteral("extra"), what});
}

void Reject(TFrameDecoding& decoding, const QString& reason) {
  if (!decoding.ok) return;  // the first reason is the one that counts
  decoding.ok = false;
  decoding.reason = reason;
}

// Expects bytes that agree with the preamble as far as both go, which DecodeBytes has checked. The
// opcode then decides which length and which fields apply.
void DecodeCommand(const QByteArray& bytes, TFrameDecoding& decoding) {
  // A frame cut short inside the preamble is labelled with the bytes it has.
  decoding.notes.append({0, int(std::min<qsizetype>(bytes.size(), CommandPreamble.size())) - 1,
                         QStringLiteral("preamble"), QStringLiteral("begins every command")});
  // Must come before the opcode is read: a frame that ends with the preamble has no byte 6.
  if (bytes.size() <= int(CommandPreamble.size())) {
    decoding.kind = QStringLiteral("command");
    Reject(decoding, QStringLiteral("short frame (%1 bytes): no opcode").arg(bytes.size()));
    return;
  }
  const std::uint8_t opcode = std::uint8_t(bytes[6]);
  if (opcode == QueryOpcode) {
    decoding.kind = QStringLiteral("query");
    decoding.notes.append({6, 6, QStringLiteral("opcode"), QStringLiteral("query")});
    NoteExtra(bytes, QueryFrameSize, decoding, QStringLiteral("after the 7-byte query"));
    if (bytes.size() > QueryFrameSize)
      Reject(decoding,
             QStringLiteral("%1 bytes after the 7-byte query").arg(bytes.size() - QueryFrameSize));
    return;
  }
  if (opcode == WriteOpcode) {
    decoding.kind = QStringLiteral("write frame");
    decoding.notes.append({6, 6, QStringLiteral("opcode"), QStringLiteral("write")});
    NoteParams(bytes, FrameParamOffset, decoding);
    NoteExtra(bytes, WriteFrameSize, decoding, QStringLiteral("after the 15-byte write frame"));
    // Returning here keeps the frequency check below from reading bytes that a short frame may not
    // have.
    if (bytes.size() < WriteFrameSize) {
      Reject(decoding, QStringLiteral("short frame (%1 bytes)").arg(bytes.size()));
      return;
    }
    const std::uint32_t kHz = KiloHertzAt(Bytes(bytes) + FrameParamOffset);
    // Checked before the surplus bytes, so a frame with both faults is rejected for its frequency;
    // the extra bytes still show as a note.
    if (kHz < WriteMinKHz || kHz > WriteMaxKHz)
      Reject(decoding, QStringLiteral("frequency %1 MHz is outside %2 to %3 MHz")
                           .arg(MegahertzText(kHz))
                           .arg(WriteMinKHz / 1000)
                           .arg(WriteMaxKHz / 1000));
    if (bytes.size() > WriteFrameSize)
      Reject(decoding, QStringLiteral("%1 bytes after the 15-byte write frame")
                           .arg(bytes.size() - WriteFrameSize));
    return;
  }
  decoding.kind = QStringLiteral("command");
  decoding.notes.append({6, 6, QStringLiteral("opcode"), QStringLiteral("unknown")});
  Reject(decoding, QStringLiteral("unknown opcode 0x%1").arg(opcode, 2, 16, QLatin1Char('0')));
}

// Judges the bytes as the poll and read code would, from a zero-filled receive buffer, while the
// lengths and notes come from the bytes really given. That difference is what tells a missing byte
// from a zero that was sent.
void DecodeReplyBytes(const QByteArray& bytes, TFrameDecoding& decoding) {
  // What a collection makes of the bytes: the rest of the buffer reads as zero.
  TRxBuffer rx{};
  // Input beyond RxLimit is left out of the judged copy, which keeps the copy within the buffer;
  // the notes still cover it.
  std::copy_n(bytes.constData(), std::min<qsizetype>(bytes.size(), RxLimit), rx.begin());
  const TPollReply reply = ClassifyPollReply(rx.data());

  decoding.notes.append({0, 0, QStringLiteral("prefix"), QStringLiteral("'$': a module answers")});
  // Prefix, family tag and version make three bytes, so a fourth means that parameters were begun.
  const bool parameters = bytes.size() > 3;
  decoding.kind = parameters ? QStringLiteral("parameter reply") : QStringLiteral("family reply");
  if (bytes.size() >= 2) {
    const std::uint8_t tag = rx[1];
    switch (reply.kind) {
      case TPollReply::Kind::HB71xx:
      case TPollReply::Kind::HB35xx:
        decoding.notes.append({1, 1, QStringLiteral("family tag"), FamilyName(reply)});
        break;
      default:
        decoding.kind = QStringLiteral("other '$' reply");
        decoding.notes.append({1, 1, QStringLiteral("family tag"), QStringLiteral("unknown")});
        // Decoding goes on after this, so the parameters of an unknown family are still labelled.
        // A later refusal, such as a short reply, does not replace this reason.
        Reject(decoding,
               QStringLiteral("unrecognised family byte 0x%1: the window ignores this reply")
                   .arg(tag, 2, 16, QLatin1Char('0')));
        break;
    }
  } else {
    Reject(decoding, QStringLiteral("short reply (1 bytes): no family tag"));
  }
  // A two-byte HB71xx reply still gets a version note, worked out from the padding zero and worded
  // as missing; its hex column stays empty.
  if (bytes.size() >= 3)
    decoding.notes.append({2, 2, QStringLiteral("version"),
                           reply.kind == TPollReply::Kind::HB71xx
                               ? VersionName(reply)
                               : QStringLiteral("not read for this family")});
  else if (reply.kind == TPollReply::Kind::HB71xx)
    decoding.notes.append({2, 2, QStringLiteral("version"),
                           QStringLiteral("missing, reads as zero: %1").arg(VersionName(reply))});
  if (!parameters) return;

  NoteParams(bytes, ReplyParamOffset, decoding);
  NoteExtra(bytes, ReplySize, decoding, QStringLiteral("after the 11-byte reply, not read"));
  // A short reply is refused for its length before DecodeReply sees it, since the padding zeros
  // would otherwise be judged as values the module sent.
  if (bytes.size() < ReplySize) {
    Reject(decoding, ShortReplyText(int(bytes.size())));
    return;
  }
  const TDecodedReply decoded = DecodeReply(rx.data());
  if (!decoded.ok()) Reject(decoding, RejectionText(decoded, rx.data()));
}

}  // namespace

// Works in three steps: 0x prefixes are stripped, the text is split at blanks, commas, colons and
// semicolons, and the tokens are joined into one digit string for fromHex. `why` is set only when
// nothing is returned.
std::optional<QByteArray> ParseHexBytes(const QStringList& pieces, QString& why) {
  QString text = pieces.join(QLatin1Char(' '));
  // A 0x prefix begins a byte of one or two digits; one inside a token ("a0x5") or a third
  // digit after it leaves the token whole, to be refused as not hex below.
  text.replace(
      QRegularExpression(QStringLiteral("(?<![0-9a-zA-Z])0[xX]([0-9a-fA-F]{1,2})(?![0-9a-zA-Z])")),
      QStringLiteral(" \\1 "));
  // A separated single digit ("0x5, ") is one byte of its own.
  QByteArray digits;
  for (const QString& token :
       text.split(QRegularExpression(QStringLiteral("[\\s,:;]+")), Qt::SkipEmptyParts)) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]+$"));
    // fromHex skips characters that are not hex without complaint, so a typo has to be caught here
    // or it would silently shift the bytes after it.
    if (!hex.match(token).hasMatch()) {
      why = QStringLiteral("\"%1\" is not hex").arg(token);
      return std::nullopt;
    }
    // The zero keeps a lone digit from pairing with its neighbour: "0x5, 0x5a" becomes "055a", the
    // bytes 05 5a.
    digits += (token.size() == 1 ? QStringLiteral("0") + token : token).toLatin1();
  }
  if (digits.isEmpty()) {
    why = QStringLiteral("no bytes given");
    return std::nullopt;
  }
  if (digits.size() % 2 != 0) {
    why = QStringLiteral("an odd number of hex digits");
    return std::nullopt;
  }
  return QByteArray::fromHex(digits);
}

TFrameDecoding DecodeBytes(const QByteArray& bytes) {
  TFrameDecoding decoding;
  const QByteArray preamble(reinterpret_cast<const char*>(CommandPreamble.data()),
                            qsizetype(CommandPreamble.size()));
  const qsizetype start = std::min(bytes.size(), preamble.size());
  // Only as many bytes as both have are compared, so a command cut inside its preamble still
  // counts as one. A single byte is too little to tell, and empty input falls through to
  // "unknown".
  if (bytes.size() >= 2 && bytes.left(start) == preamble.left(start)) {
    DecodeCommand(bytes, decoding);
  } else if (!bytes.isEmpty() && std::uint8_t(bytes[0]) == ReplyPrefix) {
    DecodeReplyBytes(bytes, decoding);
  } else {
    decoding.kind = QStringLiteral("unknown");
    Reject(decoding, QStringLiteral("begins with neither the preamble nor '$': as a reply the "
                                    "window counts it as no answer"));
  }
  return decoding;
}

// The order matters to `write --dry-run`, which drops the first line and the last and puts its own
// frame line on top.
QStringList DecodingLines(const QByteArray& bytes, const TFrameDecoding& decoding) {
  QStringList lines{QStringLiteral("%1, %2 bytes").arg(decoding.kind).arg(bytes.size())};
  for (const TByteNote& note : decoding.notes) {
    const QString where = note.first == note.last
                              ? QStringLiteral("byte %1").arg(note.first)
                              : QStringLiteral("bytes %1-%2").arg(note.first).arg(note.last);
    // One arg() call with all four strings fills the places in a single pass, so a '%' inside a
    // name or meaning is not taken for a placeholder. The hex width of 18 holds six bytes, which
    // take 17 characters.
    lines << QStringLiteral("  %1 %2 %3: %4")
                 .arg(where.leftJustified(11), Hex(bytes, note.first, note.last).leftJustified(18),
                      note.name, note.meaning);
  }
  lines << (decoding.ok ? QStringLiteral("ok") : QStringLiteral("rejected: ") + decoding.reason);
  return lines;
}

// "error" is present only on a rejected frame. A dry run adds "written" to this object, and its
// "status" is then overwritten with "dry run".
QJsonObject DecodingJson(const QByteArray& bytes, const TFrameDecoding& decoding) {
  QJsonArray notes;
  for (const TByteNote& note : decoding.notes)
    notes.append(QJsonObject{{QStringLiteral("first"), note.first},
                             {QStringLiteral("last"), note.last},
                             {QStringLiteral("hex"), Hex(bytes, note.first, note.last)},
                             {QStringLiteral("name"), note.name},
                             {QStringLiteral("meaning"), note.meaning}});
  QJsonObject object{
      {QStringLiteral("kind"), decoding.kind},
      {QStringLiteral("bytes"), QString::fromLatin1(bytes.toHex(' '))},
      {QStringLiteral("fields"), notes},
      {QStringLiteral("status"), decoding.ok ? QStringLiteral("ok") : QStringLiteral("rejected")}};
  if (!decoding.ok) object.insert(QStringLiteral("error"), decoding.reason);
  return object;
}

}  // namespace kvr::cli
