// The pure protocol layer: typed frequencies, frames, and what a module's reply means.

#include "protocol/EscapedText.h"
#include "protocol/Frames.h"
#include "protocol/Frequency.h"
#include "protocol/ModuleParams.h"
#include "protocol/ModuleSide.h"
#include "support/TestMain.h"

#include <array>
#include <cmath>
#include <cstring>

using kvr::TFrequencyInput;
using kvr::TModuleParams;
using kvr::TParamList;
using kvr::TPollReply;

namespace {

// Checks the protocol layer in both directions without a port: text typed by a user becomes kHz,
// kHz becomes frame bytes, and reply bytes become a module family, a version and parameters again.
// The helpers build a write frame from parameters and the echo a module would send for it, so
// decoding and echo matching are tested on the same bytes that frame building produces. The
// round-trip tests let the module side build replies and the utility side read them. The last
// tests cover how text and file names from outside are shown and kept.
QLocale LocaleNamed(const QString& name) {
  return name == QLatin1String("de") ? QLocale(QLocale::German) : QLocale::c();
}

// Turns the status into text so that the rows can name it and a failed comparison prints a word,
// not a number. The rows must spell these names exactly. The switch has no default, so a compiler
// that warns about unhandled enumerators can point out a new one.
QString StatusName(TFrequencyInput::Status status) {
  switch (status) {
    case TFrequencyInput::Status::NotANumber:
      return QStringLiteral("NotANumber");
    case TFrequencyInput::Status::OutOfRange:
      return QStringLiteral("OutOfRange");
    case TFrequencyInput::Status::Valid:
      return QStringLiteral("Valid");
  }
  return QStringLiteral("?");
}

QString KindName(TPollReply::Kind kind) {
  switch (kind) {
    case TPollReply::Kind::NoAnswer:
      return QStringLiteral("NoAnswer");
    case TPollReply::Kind::HB71xx:
      return QStringLiteral("HB71xx");
    case TPollReply::Kind::HB35xx:
      return QStringLiteral("HB35xx");
    case TPollReply::Kind::OtherDollar:
      return QStringLiteral("OtherDollar");
  }
  return QStringLiteral("?");
}

// A view, not a copy: the pointer holds only as long as `bytes` lives unchanged. The length is
// lost, so the caller must supply as many bytes as the callee reads.
const std::uint8_t* Bytes(const QByteArray& bytes) {
  return reinterpret_cast<const std::uint8_t*>(bytes.constData());
}

QByteArray Hex(const char* text) { return QByteArray::fromHex(text); }

// The parameters the window design starts with.
TModuleParams DesignParams() {
  // On the wire 433920 is 06 9f 00, high byte first, and the indices follow as 03 07 03 00 05. The
  // expected hex strings in the tests below rest on these values.
  TModuleParams p;
  p.kHz = 433920;
  p[TParamList::AirRate] = 3;
  p[TParamList::Power] = 7;
  p[TParamList::SerialRate] = 3;
  p[TParamList::Parity] = 0;
  p[TParamList::Wake] = 5;
  return p;
}

QByteArray WriteFrame(const TModuleParams& params) {
  // The buffer is larger than the frame, so only the first WriteFrameSize bytes are copied out,
  // and they must be copied because the buffer ends with this function.
  kvr::TTxBuffer tx{};
  kvr::BuildWriteFrame(params, tx.data());
  return QByteArray(reinterpret_cast<const char*>(tx.data()), kvr::WriteFrameSize);
}

// The answer of a module that took `frame`: prefix, HB71xx tag, version 1.5, then frame bytes
// 7 to 14.
QByteArray EchoOf(const QByteArray& frame) {
  // Three leading bytes and eight parameter bytes make the 11 bytes of a reply.
  return Hex("240a05") + frame.mid(kvr::FrameParamOffset, kvr::ReplySize - kvr::ReplyParamOffset);
}

}  // namespace

// The class has no data members, so no test depends on what another one left behind and each can
// be run alone.
class TestProtocol : public QObject {
  Q_OBJECT

 private slots:
  void parseFrequencyText_data();
  void parseFrequencyText();
  void everyShownFrequencyReadsBackAsTheSameKHz();
  void shownFrequencyReadsBackInEveryLocale();
  void frequencyToText_data();
  void frequencyToText();

  void writeFrameCarriesPreambleOpcodeAndParams();
  void noSelectionGoesOutAsFF();
  void typedFrequencyGoesOutExact();
  void queryFrameIsPreambleAndQueryOpcode();

  void classifyPollReply_data();
  void classifyPollReply();
  void decodeReply_data();
  void decodeReply();
  void writeEchoIgnoresOnlyWakeByte_data();
  void writeEchoIgnoresOnlyWakeByte();
  void hexTranscriptIsThirtyTwoLowerCaseEntries();

  void moduleReplyRoundTrips_data();
  void moduleReplyRoundTrips();
  void everyVersionByteReadsBack();

  void outsideTextShownEscaped_data();
  void outsideTextShownEscaped();
  void namesKeepTheirBytes_data();
  void namesKeepTheirBytes();
};

void TestProtocol::parseFrequencyText_data() {
  QTest::addColumn<QString>("locale");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("status");
  // Used for valid rows only; the others carry 0 as a filler that is not compared.
  QTest::addColumn<uint>("kHz");

  const QString valid = QStringLiteral("Valid");
  const QString range = QStringLiteral("OutOfRange");
  const QString nan = QStringLiteral("NotANumber");

  QTest::newRow("C: decimal") << "C"
                              << "433.92" << valid << 433920u;
  QTest::newRow("C: whole MHz") << "C"
                                << "434" << valid << 434000u;
  // The typed range includes both of its bounds, 140 and 960 MHz.
  QTest::newRow("C: upper bound") << "C"
                                  << "960" << valid << 960000u;
  QTest::newRow("C: lower bound") << "C"
                                  << "140" << valid << 140000u;
  QTest::newRow("C: upper bound with zeros") << "C"
                                             << "960.0000" << valid << 960000u;
  QTest::newRow("C: just above upper bound") << "C"
                                             << "960.001" << range << 0u;
  // The range is judged on the full number. Cutting the sub-kHz digits first would turn this into
  // 960000 and accept it.
  QTest::newRow("C: sub-kHz above upper bound") << "C"
                                                << "960.0000001" << range << 0u;
  QTest::newRow("C: just below lower bound") << "C"
                                             << "139.99" << range << 0u;
  QTest::newRow("C: sub-kHz below lower bound") << "C"
                                                << "139.9999999" << range << 0u;
  // 256.4 has no exact binary form, so a product computed in floating point and then cut could end
  // up at 256399.
  QTest::newRow("C: exact decimal, no binary loss") << "C"
                                                    << "256.4" << valid << 256400u;
  // 433920.5 kHz becomes 433920: digits below one kHz are dropped.
  QTest::newRow("C: sub-kHz digits cut") << "C"
                                         << "433.9205" << valid << 433920u;
  // Rounding would give 960000, which is also in range, so only the exact value 959999 shows that
  // the digits are cut.
  QTest::newRow("C: sub-kHz nines cut, not rounded") << "C"
                                                     << "959.9999999" << valid << 959999u;
  QTest::newRow("C: exponent") << "C"
                               << "4.3392e2" << valid << 433920u;
  QTest::newRow("C: capital exponent") << "C"
                                       << "9.6E2" << valid << 960000u;
  QTest::newRow("C: negative exponent") << "C"
                                        << "434000e-3" << valid << 434000u;
  // Leading zeros add nothing to the value, so a long run of them must not count as a large
  // number.
  QTest::newRow("C: leading zeros") << "C"
                                    << "000000000000000434" << valid << 434000u;
  QTest::newRow("C: blanks around") << "C"
                                    << " 434 " << valid << 434000u;
  QTest::newRow("C: plus sign") << "C"
                                << "+434" << valid << 434000u;
  // Digits may be absent on one side of the separator, as here and in ".5e3", but not on both.
  QTest::newRow("C: trailing separator") << "C"
                                         << "434." << valid << 434000u;
  QTest::newRow("C: no integer digits") << "C"
                                        << ".5e3" << valid << 500000u;
  // Text that reads as a number but cannot be used is OutOfRange; NotANumber is kept for text that
  // does not read as one.
  QTest::newRow("C: negative is a number") << "C"
                                           << "-434" << range << 0u;
  QTest::newRow("C: zero") << "C"
                           << "0" << range << 0u;
  QTest::newRow("C: below one kHz") << "C"
                                    << "0.0001" << range << 0u;
  // The exponent itself does not fit in 64 bits. It must still end as a number out of range,
  // neither wrapped into a small one nor refused as text.
  QTest::newRow("C: huge exponent") << "C"
                                    << "1e99999999999999999999" << range << 0u;
  QTest::newRow("C: tiny exponent") << "C"
                                    << "1e-99999999999999999999" << range << 0u;
  // 4.34e20 is beyond 64 bits as well, this time in the digits and not in the exponent.
  QTest::newRow("C: many digits") << "C"
                                  << "434000000000000000000" << range << 0u;
  QTest::newRow("C: empty") << "C"
                            << "" << nan << 0u;
  QTest::newRow("C: blanks only") << "C"
                                  << "   " << nan << 0u;
  QTest::newRow("C: letters") << "C"
                              << "abc" << nan << 0u;
  QTest::newRow("C: unit suffix") << "C"
                                  << "434MHz" << nan << 0u;
  // Blanks are dropped at the ends only, so this is not read as 434.
  QTest::newRow("C: blank inside") << "C"
                                   << "4 34" << nan << 0u;
  QTest::newRow("C: exponent without digits") << "C"
                                              << "1e" << nan << 0u;
  QTest::newRow("C: separator only") << "C"
                                     << "." << nan << 0u;
  QTest::newRow("C: two signs") << "C"
                                << "+-434" << nan << 0u;
  // Only the locale's own separator is taken. The German rows below show the reverse, with the dot
  // refused.
  QTest::newRow("C: comma is not the separator") << "C"
                                                 << "433,92" << nan << 0u;

  QTest::newRow("de: comma separator") << "de"
                                       << "433,92" << valid << 433920u;
  QTest::newRow("de: exact decimal") << "de"
                                     << "256,4" << valid << 256400u;
  QTest::newRow("de: exponent") << "de"
                                << "4,3392e2" << valid << 433920u;
  QTest::newRow("de: blanks around") << "de"
                                     << " 434 " << valid << 434000u;
  QTest::newRow("de: just above upper bound") << "de"
                                              << "960,001" << range << 0u;
  QTest::newRow("de: dot is not the separator") << "de"
                                                << "433.92" << nan << 0u;
  // Read as one thousand or as one, this would be OutOfRange. NotANumber shows that the dot is
  // refused altogether.
  QTest::newRow("de: dot is not a group mark") << "de"
                                               << "1.000" << nan << 0u;
}

void TestProtocol::parseFrequencyText() {
  QFETCH(QString, locale);
  QFETCH(QString, text);
  QFETCH(QString, status);
  QFETCH(uint, kHz);

  const TFrequencyInput input = kvr::ParseFrequencyText(text, LocaleNamed(locale));
  QCOMPARE(StatusName(input.status), status);
  QCOMPARE(input.valid(), status == QLatin1String("Valid"));
  // For a rejected text only the status is checked, so nothing is promised here about kHz.
  if (input.valid()) QCOMPARE(input.kHz, kHz);
}

// What the window shows for a module's frequency must write back the very same kHz, in either
// locale; a binary round trip through double would lose some of them.
void TestProtocol::everyShownFrequencyReadsBackAsTheSameKHz() {
  for (const QLocale& locale : {QLocale::c(), QLocale(QLocale::German)}) {
    // Text is shown from 135000 to 950000 kHz but accepted when typed from 140000 to 960000, so
    // only the overlap can make the round trip.
    for (std::uint32_t kHz = kvr::WriteMinKHz; kHz <= kvr::ReadMaxKHz; ++kHz) {
      const auto text = kvr::FrequencyToText(kHz, locale);
      QVERIFY(text.has_value());
      const TFrequencyInput input = kvr::ParseFrequencyText(*text, locale);
      // A plain test keeps the long loop cheap: the message is built only on failure, and it names
      // the kHz, the text and the locale.
      if (!input.valid() || input.kHz != kHz)
        QFAIL(qPrintable(QStringLiteral("%1 kHz shown as \"%2\" (%3) reads back as %4 (%5)")
                             .arg(kHz)
                             .arg(*text, locale.name())
                             .arg(input.kHz)
                             .arg(StatusName(input.status))));
    }
  }
}

// Every locale Qt has, native digits and Arabic separators included: what the window shows reads
// back as the same kHz and shows as the same text again, and the same number in ASCII digits
// reads as well. The sanitizer build takes every 997th kHz, the normal build a denser sample.
void TestProtocol::shownFrequencyReadsBackInEveryLocale() {
#ifdef KVR_SANITIZED_BUILD
  // Neither step shares a factor with 10, so the last digit keeps changing and the samples differ
  // in how many decimals they show.
  constexpr std::uint32_t Step = 997;
#else
  constexpr std::uint32_t Step = 193;
#endif
  const QList<QLocale> locales =
      QLocale::matchingLocales(QLocale::AnyLanguage, QLocale::AnyScript, QLocale::AnyTerritory);
  // Without this an empty or very short list would let the test pass having checked next to
  // nothing.
  QVERIFY(locales.size() > 100);
  for (const QLocale& locale : locales) {
    // A string and not a single QChar, because a script's digits may lie beyond the BMP and take
    // two UTF-16 units.
    const QString zero = locale.zeroDigit();
    // Returns an empty string on success and the failure text otherwise. QFAIL cannot stand
    // inside, since it returns without a value and would leave only the lambda, so the loops below
    // report the failure.
    const auto check = [&](std::uint32_t kHz) {
      const auto text = kvr::FrequencyToText(kHz, locale);
      if (!text) return QStringLiteral("%1 kHz not shown").arg(kHz);
      QString ascii = *text;
      if (zero != QLatin1String("0"))
        for (int d = 0; d <= 9; ++d) {
          QString native = zero;
          // Native digits follow their zero in code order, so adding d to the last unit gives
          // digit d: Arabic-Indic zero U+0660 plus 3 is U+0663, which is replaced by "3". For a
          // surrogate pair only the low half moves. Separators are not touched and stay those of
          // the locale.
          native.back() = QChar(native.back().unicode() + d);
          ascii.replace(native, QString(QChar(u'0' + d)));
        }
      for (const QString& typed : {*text, ascii}) {
        const TFrequencyInput input = kvr::ParseFrequencyText(typed, locale);
        // Besides the kHz, the text shown for the result must be the first text again, also when
        // the ASCII form was typed.
        if (!input.valid() || input.kHz != kHz || kvr::FrequencyToText(input.kHz, locale) != text)
          return QStringLiteral("%1 kHz shown as \"%2\", typed \"%3\" in %4: %5 %6")
              .arg(QString::number(kHz), *text, typed, locale.name(), StatusName(input.status),
                   QString::number(input.kHz));
      }
      return QString();
    };
    for (std::uint32_t kHz = kvr::WriteMinKHz; kHz <= kvr::ReadMaxKHz; kHz += Step)
      if (const QString failure = check(kHz); !failure.isEmpty()) QFAIL(qPrintable(failure));
    // Values the steps can miss. From 140000 in steps of 193 the last sample is 949828, so the
    // ceiling of 950000 is only checked here.
    for (const std::uint32_t kHz : {433920u, 868300u, 256400u, 950000u, 140001u})
      if (const QString failure = check(kHz); !failure.isEmpty()) QFAIL(qPrintable(failure));
  }
}

void TestProtocol::frequencyToText_data() {
  QTest::addColumn<QString>("locale");
  QTest::addColumn<uint>("kHz");
  QTest::addColumn<bool>("shown");
  QTest::addColumn<QString>("text");

  // The kHz part is 920; its trailing zero is dropped.
  QTest::newRow("C: two decimals") << "C" << 433920u << true << "433.92";
  QTest::newRow("C: whole MHz, no separator") << "C" << 434000u << true << "434";
  QTest::newRow("C: one decimal") << "C" << 868300u << true << "868.3";
  QTest::newRow("de: one decimal") << "de" << 868300u << true << "868,3";
  QTest::newRow("C: no binary noise") << "C" << 256400u << true << "256.4";
  QTest::newRow("C: single kHz") << "C" << 433921u << true << "433.921";
  QTest::newRow("de: whole MHz") << "de" << 950000u << true << "950";
  QTest::newRow("C: read upper bound") << "C" << 950000u << true << "950";
  // Shown although 135 could not be typed back: a module may report lower frequencies than the
  // input accepts.
  QTest::newRow("C: read lower bound") << "C" << 135000u << true << "135";
  // Outside the read range there is no text at all, even at 950001, which would be accepted when
  // typed.
  QTest::newRow("C: above read range") << "C" << 950001u << false << "";
  QTest::newRow("C: below read range") << "C" << 134999u << false << "";
  QTest::newRow("C: zero") << "C" << 0u << false << "";
}

void TestProtocol::frequencyToText() {
  QFETCH(QString, locale);
  QFETCH(uint, kHz);
  QFETCH(bool, shown);
  QFETCH(QString, text);

  const auto result = kvr::FrequencyToText(kHz, LocaleNamed(locale));
  QCOMPARE(result.has_value(), shown);
  // A mismatch in the line above has already ended the test, so the text is there whenever `shown`
  // is true.
  if (shown) QCOMPARE(*result, text);
}

void TestProtocol::writeFrameCarriesPreambleOpcodeAndParams() {
  kvr::TTxBuffer tx;
  // A filler that no byte of the expected frame has, so a stray write behind the frame would show
  // in the last check.
  tx.fill(0xEE);
  kvr::BuildWriteFrame(DesignParams(), tx.data());
  const QByteArray bytes(reinterpret_cast<const char*>(tx.data()), int(tx.size()));
  // These six bytes open the query frame too; the opcode comes after them, at byte 6.
  QCOMPARE(bytes.left(6).toHex(), QByteArray("a55a4b565201"));
  // Opcode 90, then the kHz in three bytes with the high one first, then one byte for each of the
  // five indices: 6 + 1 + 3 + 5 = 15 bytes.
  QCOMPARE(bytes.mid(6, 9).toHex(), QByteArray("90069f000307030005"));
  // Only the frame's 15 bytes are written; the rest of the buffer is left alone.
  QCOMPARE(bytes.mid(kvr::WriteFrameSize),
           QByteArray(kvr::TxBufferSize - kvr::WriteFrameSize, '\xEE'));
}

void TestProtocol::noSelectionGoesOutAsFF() {
  TModuleParams params = DesignParams();
  // An index of -1 means nothing is selected. It is sent as ff and neither refused nor replaced by
  // a default.
  params[TParamList::Parity] = -1;
  // Bytes 10 to 14 are the five indices; the parity is the fourth of them.
  QCOMPARE(WriteFrame(params).mid(10).toHex(), QByteArray("030703ff05"));
  params.index.fill(-1);
  QCOMPARE(WriteFrame(params).mid(10).toHex(), QByteArray("ffffffffff"));
}

void TestProtocol::typedFrequencyGoesOutExact() {
  const TFrequencyInput input = kvr::ParseFrequencyText(QStringLiteral("256.4"), QLocale::c());
  QVERIFY(input.valid());
  TModuleParams params = DesignParams();
  params.kHz = input.kHz;
  // 0x03e990 is 256400. A loss of one kHz on the way from the text would show as 03e98f.
  QCOMPARE(WriteFrame(params).mid(7, 3).toHex(), QByteArray("03e990"));
}

void TestProtocol::queryFrameIsPreambleAndQueryOpcode() {
  const QByteArray bytes(reinterpret_cast<const char*>(kvr::QueryFrame.data()),
                         kvr::QueryFrameSize);
  // The query is seven bytes long and carries no parameters. Byte 6 sets it apart from a write: f0
  // here, 90 there.
  QCOMPARE(bytes.toHex(), QByteArray("a55a4b565201f0"));
}

void TestProtocol::classifyPollReply_data() {
  QTest::addColumn<QByteArray>("reply");
  QTest::addColumn<QString>("kind");
  QTest::addColumn<QString>("familyText");
  QTest::addColumn<QString>("versionText");

  // The low five bits of the third byte are tenths above 1.0: 00 gives 1.0, and 1f, which is 31,
  // gives 4.1. The texts begin with a blank, which is part of what is compared.
  QTest::newRow("HB71xx lowest version") << Hex("240a00") << "HB71xx"
                                         << " Model: HB71xx"
                                         << " Ver:1.0";
  QTest::newRow("HB71xx highest version") << Hex("240a1f") << "HB71xx"
                                          << " Model: HB71xx"
                                          << " Ver:4.1";
  // e5 without its top three bits is 05, so the version is 1.5.
  QTest::newRow("HB71xx top version bits ignored") << Hex("240ae5") << "HB71xx"
                                                   << " Model: HB71xx"
                                                   << " Ver:1.5";
  // The family tag here has the same value as the prefix, so the two are told apart by position
  // alone. This family gets no version text.
  QTest::newRow("HB35xx") << Hex("242400") << "HB35xx"
                          << " Model: HB35xx"
                          << "";
  // The prefix fits but the tag is unknown. Something did answer, so this is kept apart from
  // NoAnswer.
  QTest::newRow("other family after dollar") << Hex("244100") << "OtherDollar"
                                             << ""
                                             << "";
  // The tag and version alone would be a good HB71xx reply; the wrong prefix is enough to discard
  // them.
  QTest::newRow("first byte not dollar") << Hex("230a05") << "NoAnswer"
                                         << ""
                                         << "";
  QTest::newRow("nothing arrived") << Hex("000000") << "NoAnswer"
                                   << ""
                                   << "";
}

void TestProtocol::classifyPollReply() {
  QFETCH(QByteArray, reply);
  QFETCH(QString, kind);
  QFETCH(QString, familyText);
  QFETCH(QString, versionText);

  const TPollReply result = kvr::ClassifyPollReply(Bytes(reply));
  QCOMPARE(KindName(result.kind), kind);
  QCOMPARE(result.familyText(), familyText);
  QCOMPARE(result.versionText(), versionText);
}

void TestProtocol::decodeReply_data() {
  // `accepted` counts the good fields from the front and stops at the first bad one, so 2 means
  // that the frequency and the air rate were taken and the power was not.
  QTest::addColumn<QByteArray>("reply");
  QTest::addColumn<int>("accepted");
  // Each field judged on its own, frequency first: what a write keeps of a rejected reply.
  QTest::addColumn<QString>("inRange");

  // Field order: kHz (3 bytes), air rate, power, serial rate, parity, wake-up.
  QTest::newRow("all fields valid") << Hex("240a05069f000307030005") << 6 << QString("111111");
  // The decoder looks at the parameters only. Whether the bytes come from a known module is for
  // ClassifyPollReply to say.
  QTest::newRow("prefix and family not examined")
      << Hex("000000069f000307030005") << 6 << QString("111111");
  // Zero is a permitted index in all five lists, so it is the frequency of 0, below the read
  // floor, that gives away the missing rest.
  QTest::newRow("reply stopped after byte 2")
      << Hex("240a050000000000000000") << 0 << QString("011111");
  // 0x0e7ef0 is 950000, and one more is refused. The lower bound 0x020f58 is 135000.
  QTest::newRow("read upper bound") << Hex("240a050e7ef00307030005") << 6 << QString("111111");
  QTest::newRow("above read range") << Hex("240a050e7ef10307030005") << 0 << QString("011111");
  QTest::newRow("read lower bound") << Hex("240a05020f580307030005") << 6 << QString("111111");
  QTest::newRow("below read range") << Hex("240a05020f570307030005") << 0 << QString("011111");
  // 7 has no entry in the list but is within what a module may report, so it is accepted; the next
  // row's 10 is not.
  QTest::newRow("air rate without list entry")
      << Hex("240a05069f000707030005") << 6 << QString("111111");
  QTest::newRow("air rate beyond module range")
      << Hex("240a05069f000a07030005") << 1 << QString("101111");
  QTest::newRow("power out of range") << Hex("240a05069f000308030005") << 2 << QString("110111");
  QTest::newRow("serial rate out of range")
      << Hex("240a05069f000307080005") << 3 << QString("111011");
  QTest::newRow("parity out of range") << Hex("240a05069f000307030305") << 4 << QString("111101");
  QTest::newRow("wake-up without list entry")
      << Hex("240a05069f00030703000c") << 6 << QString("111111");
  // 12 was still accepted in the row above; 13 is the first value refused.
  QTest::newRow("wake-up beyond module range")
      << Hex("240a05069f00030703000d") << 5 << QString("111110");
  // Power 0a, parity 03 and wake-up ff are all out of range. Decoding stops at the power with two
  // fields accepted, while the single marks still show the serial rate as good.
  QTest::newRow("stops at first bad field")
      << Hex("240a05069f00030a0303ff") << 2 << QString("110100");
}

void TestProtocol::decodeReply() {
  QFETCH(QByteArray, reply);
  QFETCH(int, accepted);
  QFETCH(QString, inRange);
  // The decoder is handed only a pointer and cannot notice a short row, so the length is checked
  // before it reads.
  QCOMPARE(reply.size(), kvr::ReplySize);

  const kvr::TDecodedReply decoded = kvr::DecodeReply(Bytes(reply));
  QCOMPARE(decoded.accepted, accepted);
  QCOMPARE(decoded.ok(), accepted == kvr::TDecodedReply::FieldCount);
  QCOMPARE(decoded.hasFrequency(), accepted >= 1);
  if (decoded.hasFrequency()) {
    // The bytes pass through an unsigned type because char may be signed: 9f would otherwise
    // become negative and spoil the sum.
    const std::uint32_t kHz =
        (std::uint8_t(reply[3]) << 16) | (std::uint8_t(reply[4]) << 8) | std::uint8_t(reply[5]);
    QCOMPARE(decoded.params.kHz, kHz);
  }
  // The caller applies exactly the accepted fields; the others must stay unselected.
  for (TParamList list : kvr::AllParamLists) {
    const int i = static_cast<int>(list);
    // List i is field i + 1, as the frequency comes first, and so needs i + 2 accepted fields.
    // With 2 accepted only the air rate, list 0, is present.
    const bool has = accepted >= 2 + i;
    QCOMPARE(decoded.hasList(list), has);
    QCOMPARE(decoded.params[list], has ? int(std::uint8_t(reply[6 + i])) : -1);
  }
  for (int field = 0; field < kvr::TDecodedReply::FieldCount; ++field) {
    // `each` keeps every field that is good by itself, also behind a bad one. For the row with the
    // bad power its indices are 3, -1, 3, 0, 5, while those in `params` end after the first 3.
    const bool in = inRange[field] == QLatin1Char('1');
    QCOMPARE(decoded.inRange[std::size_t(field)], in);
    if (field == 0)
      QCOMPARE(decoded.each.kHz, in ? (std::uint8_t(reply[3]) << 16) |
                                          (std::uint8_t(reply[4]) << 8) | std::uint8_t(reply[5])
                                    : 0u);
    else
      QCOMPARE(decoded.each.index[std::size_t(field - 1)],
               in ? int(std::uint8_t(reply[5 + field])) : -1);
  }
}

void TestProtocol::writeEchoIgnoresOnlyWakeByte_data() {
  QTest::addColumn<int>("replyByte");
  QTest::addColumn<bool>("matches");

  // -1 leaves the echo unchanged; the other numbers are byte positions in the reply.
  QTest::newRow("identical echo") << -1 << true;
  // The last byte is the wake-up index, the one parameter in which an echo may differ and still
  // confirm the write.
  QTest::newRow("wake-up differs") << 10 << true;
  QTest::newRow("kHz high byte differs") << 3 << false;
  QTest::newRow("kHz middle byte differs") << 4 << false;
  QTest::newRow("kHz low byte differs") << 5 << false;
  QTest::newRow("air rate differs") << 6 << false;
  QTest::newRow("power differs") << 7 << false;
  QTest::newRow("serial rate differs") << 8 << false;
  QTest::newRow("parity differs") << 9 << false;
}

void TestProtocol::writeEchoIgnoresOnlyWakeByte() {
  QFETCH(int, replyByte);
  QFETCH(bool, matches);

  const QByteArray frame = WriteFrame(DesignParams());
  QByteArray reply = EchoOf(frame);
  // Makes sure that the untouched echo is right, so that a mismatch below can only come from the
  // changed byte.
  QCOMPARE(kvr::DecodeReply(Bytes(reply)).params, DesignParams());
  // Flipping one bit changes the byte whatever it holds, and by the smallest step: 03 becomes 02,
  // 00 becomes 01.
  if (replyByte >= 0) reply[replyByte] = char(reply[replyByte] ^ 0x01);
  QCOMPARE(kvr::WriteEchoMatches(Bytes(frame), Bytes(reply)), matches);
}

void TestProtocol::hexTranscriptIsThirtyTwoLowerCaseEntries() {
  std::array<std::uint8_t, kvr::TranscriptBytes> bytes{};
  // Starts at 1 and leaves byte 0 at zero, which shows that small values are padded to two digits.
  // The others run from 0f for i = 1 up to 31 * 8 + 7 = 255, which is ff.
  for (int i = 1; i < kvr::TranscriptBytes; ++i)
    bytes[i] = std::uint8_t(i * 8 + 7);
  // Each entry, the last included, is followed by a comma and a blank, and the line feed belongs
  // to the text.
  QCOMPARE(kvr::FormatHexTranscript(bytes.data()),
           QStringLiteral("0x00, 0x0f, 0x17, 0x1f, 0x27, 0x2f, 0x37, 0x3f, "
                          "0x47, 0x4f, 0x57, 0x5f, 0x67, 0x6f, 0x77, 0x7f, "
                          "0x87, 0x8f, 0x97, 0x9f, 0xa7, 0xaf, 0xb7, 0xbf, "
                          "0xc7, 0xcf, 0xd7, 0xdf, 0xe7, 0xef, 0xf7, 0xff, \n"));
}

void TestProtocol::moduleReplyRoundTrips_data() {
  QTest::addColumn<int>("family");
  // The version in tenths: 15 stands for 1.5 and is sent as 05, the distance from 10.
  QTest::addColumn<int>("tenths");
  QTest::addColumn<TModuleParams>("params");
  QTest::addColumn<QByteArray>("reply");

  QTest::newRow("first-start values")
      << 71 << 15 << kvr::FirstStartParams() << Hex("240a05069f500307030005");
  QTest::newRow("lowest version, read floor, zero indices")
      << 71 << 10 << TModuleParams{135000, {0, 0, 0, 0, 0}} << Hex("240a00020f580000000000");
  // The highest index of each list that a module may report, entry or not.
  QTest::newRow("highest version, read ceiling, top indices")
      << 71 << 41 << TModuleParams{950000, {9, 7, 7, 2, 12}} << Hex("240a1f0e7ef0090707020c");
  // The version byte is built for this family as well, although the poll reply shows no version
  // for it.
  QTest::newRow("HB35xx") << 35 << 15 << DesignParams() << Hex("242405069f000307030005");
}

// What a module builds is what the utility decodes, field by field, and a write frame comes back
// as the echo that confirms it.
void TestProtocol::moduleReplyRoundTrips() {
  QFETCH(int, family);
  QFETCH(int, tenths);
  QFETCH(TModuleParams, params);
  QFETCH(QByteArray, reply);

  const kvr::TReply built =
      kvr::BuildReply(kvr::FamilyTag(family), kvr::VersionByte(tenths), params);
  // Compared as hex so that a failure prints readable bytes.
  QCOMPARE(QByteArray(reinterpret_cast<const char*>(built.data()), kvr::ReplySize).toHex(),
           reply.toHex());

  const TPollReply poll = kvr::ClassifyPollReply(built.data());
  // Every family other than 71 is expected to be HB35xx, so a row for a third family needs a
  // change here.
  QCOMPARE(KindName(poll.kind), family == 71 ? QStringLiteral("HB71xx") : QStringLiteral("HB35xx"));
  // The version is a floating-point number, so it is rounded back to whole tenths and not compared
  // directly.
  if (family == 71) QCOMPARE(std::lround(poll.version * 10), long(tenths));
  const kvr::TDecodedReply decoded = kvr::DecodeReply(built.data());
  QVERIFY(decoded.ok());
  QCOMPARE(decoded.params, params);

  const QByteArray frame = WriteFrame(params);
  // Byte 6 is the opcode; from it alone a receiver knows how long the whole frame is.
  QCOMPARE(kvr::CommandFrameSize(std::uint8_t(frame[6])), kvr::WriteFrameSize);
  QCOMPARE(kvr::WriteFrameParams(Bytes(frame)), params);
  const kvr::TReply echo =
      kvr::BuildWriteEcho(kvr::FamilyTag(family), kvr::VersionByte(tenths), Bytes(frame));
  // The echo is made from the frame and the reply from the parameters. With the same family,
  // version and values they must be equal byte for byte.
  QCOMPARE(echo, built);
  QVERIFY(kvr::WriteEchoMatches(Bytes(frame), echo.data()));
  // The two ways of judging an echo must agree: if it matches, the list of differences is empty.
  QVERIFY(kvr::EchoDifferences(Bytes(frame), echo.data()).empty());
}

void TestProtocol::everyVersionByteReadsBack() {
  for (int tenths = kvr::VersionTenthsMin; tenths <= kvr::VersionTenthsMax; ++tenths) {
    const kvr::TReply reply =
        kvr::BuildReply(kvr::FamilyTag(71), kvr::VersionByte(tenths), DesignParams());
    const TPollReply poll = kvr::ClassifyPollReply(reply.data());
    QCOMPARE(std::lround(poll.version * 10), long(tenths));
    // The expected text is put together from whole numbers, 23 giving " Ver:2.3", so a rounding
    // error in the version would show.
    QCOMPARE(poll.versionText(), QString::asprintf(" Ver:%d.%d", tenths / 10, tenths % 10));
  }
}

void TestProtocol::outsideTextShownEscaped_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<QString>("shown");

  QTest::newRow("plain name") << QByteArray("minicom") << QStringLiteral("minicom");
  // Valid UTF-8 passes as it is, including the four-byte character at the end.
  QTest::newRow("letters of other scripts pass")
      << QByteArray("K\xc3\xa4se \xe6\x97\xa5\xf0\x9f\x93\xa1") << QStringLiteral("Käse 日📡");
  // ASCII control characters become \x and two hex digits. The tab is no exception, and the
  // printable rest of the ESC sequence stays.
  QTest::newRow("ESC, BEL, tab, DEL")
      << QByteArray("\x1b[2J\x07\t\x7f") << QStringLiteral("\\x1b[2J\\x07\\x09\\x7f");
  QTest::newRow("C1 control (CSI)") << QByteArray(
                                           "a\xc2\x9b"
                                           "1m")
                                    << QStringLiteral("a\\u009b1m");
  // These marks are invisible and can change the order in which the text around them is displayed,
  // so each is spelled out.
  QTest::newRow("bidirectional marks")
      << QByteArray(
             "\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9")
      << QStringLiteral("\\u061c\\u200e\\u200f\\u202a\\u202e\\u2066\\u2069");
  QTest::newRow("line and paragraph separators") << QByteArray(
                                                        "a\xe2\x80\xa8"
                                                        "b\xe2\x80\xa9")
                                                 << QStringLiteral("a\\u2028b\\u2029");
  // The backslash is doubled; otherwise a name that contains the four characters \x1b would look
  // the same as an escaped ESC.
  QTest::newRow("backslash itself") << QByteArray("a\\x1b") << QStringLiteral("a\\\\x1b");
  // Bytes that do not decode are escaped one at a time with \x, and reading goes on with the next
  // byte, so the a survives.
  QTest::newRow("stray continuation and bad lead") << QByteArray(
                                                          "\x80\xff"
                                                          "a")
                                                   << QStringLiteral("\\x80\\xffa");
  // c0 af is a two-byte form of the slash that UTF-8 forbids. It must not be shown as a slash.
  QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << QStringLiteral("\\xc0\\xaf");
  // The pattern would decode to U+D800, half of a surrogate pair, which is not a character in
  // UTF-8.
  QTest::newRow("encoded surrogate")
      << QByteArray("\xed\xa0\x80") << QStringLiteral("\\xed\\xa0\\x80");
  QTest::newRow("beyond U+10FFFF")
      << QByteArray("\xf4\x90\x80\x80") << QStringLiteral("\\xf4\\x90\\x80\\x80");
  // The first two bytes of a three-byte sequence: the end of the text must not swallow them.
  QTest::newRow("sequence cut off at the end")
      << QByteArray("ok\xe2\x80") << QStringLiteral("ok\\xe2\\x80");
}

void TestProtocol::outsideTextShownEscaped() {
  QFETCH(QByteArray, bytes);
  QFETCH(QString, shown);
  QCOMPARE(kvr::EscapedText(bytes), shown);
}

void TestProtocol::namesKeepTheirBytes_data() {
  QTest::addColumn<QByteArray>("bytes");
  QTest::newRow("plain") << QByteArray("profile.ini");
  QTest::newRow("UTF-8") << QByteArray("\xe5\xae\x8b.ini");
  // e9 and ff do not form UTF-8 here. An ordinary conversion would put replacement characters in
  // their place, and the name would no longer lead to the file.
  QTest::newRow("Latin-1, not UTF-8") << QByteArray("pro\xe9\xff.ini");
  // U+1F480 fills a surrogate pair in the QString. The lone 80 after it must not merge with that
  // pair on the way back.
  QTest::newRow("stray byte after a character beyond the BMP")
      << QByteArray("\xf0\x9f\x92\x80\x80");
  // These bytes would decode to U+DC80, a lone low surrogate, so they too have to come back as
  // three separate bytes.
  QTest::newRow("encoded surrogate") << QByteArray("\xed\xb2\x80");
  QTest::newRow("cut off at the end") << QByteArray("ok\xe2\x80");
}

// A name from the command line is the file's name byte for byte, and is shown as its bytes.
void TestProtocol::namesKeepTheirBytes() {
  QFETCH(QByteArray, bytes);
  const QString name = kvr::NameText(bytes);
  QCOMPARE(kvr::NameBytes(name), bytes);
  // The text form of the name and its raw bytes must be shown alike, so it does not matter which
  // of the two a caller passes.
  QCOMPARE(kvr::EscapedText(name), kvr::EscapedText(bytes));
}

// Nothing here draws or needs a window, so the core application is enough. The moc include that
// follows is needed because the Q_OBJECT class is defined in this source and not in a header.
KVR_TEST_MAIN(TestProtocol, QCoreApplication)
#include "tst_protocol.moc"
