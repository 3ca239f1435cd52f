// Why a typed frequency, a reply or an echo was not taken: the words kvrctl prints and the
// window shows under its boxes.

#include "protocol/Reasons.h"
#include "support/TestMain.h"

#include <vector>

using kvr::TDecodedReply;
using kvr::TEchoDifference;
using kvr::TFrequencyInput;
using kvr::TParamList;

// Each table row pairs one bad input with the exact words expected for it, and the matching test
// function passes that input through the kvr parser or decoder, or straight to the text function,
// and compares whole strings. Frequencies are held in kHz and shown in MHz, with the decimal mark
// of the row's locale. A change of wording, a range limit or number formatting therefore fails
// here. The metatype declaration lets a vector of echo differences be a column: QtTest keeps cells
// as QVariant, and QFETCH needs the type known.
Q_DECLARE_METATYPE(std::vector<TEchoDifference>)

namespace {

// Fixed locales keep the expected decimal marks independent of the machine's settings. A name
// other than "de" gives the C locale, so a misspelt name in a row is not reported.
QLocale LocaleNamed(const QString& name) {
  return name == QLatin1String("de") ? QLocale(QLocale::German, QLocale::Germany) : QLocale::c();
}

// A reply buffer as a collection leaves it: the bytes that came, then zeros.
kvr::TRxBuffer Collected(const QByteArray& bytes) {
  kvr::TRxBuffer rx{};
  // The copy has no bounds check: a row's bytes must fit in TRxBuffer.
  std::copy(bytes.begin(), bytes.end(), rx.begin());
  return rx;
}

}  // namespace

// QtTest runs each private slot as a test and finds its table by the same name plus _data, so the
// two must be renamed together.
class TestReasons : public QObject {
  Q_OBJECT

 private slots:
  void typedFrequency_data();
  void typedFrequency();
  void writeAboveReadRange();
  void readFailure_data();
  void readFailure();
  void echoFailure_data();
  void echoFailure();
  void exchangeFailures();
};

void TestReasons::typedFrequency_data() {
  QTest::addColumn<QString>("locale");
  QTest::addColumn<QString>("text");
  QTest::addColumn<QString>("plain");      // kvrctl's words
  QTest::addColumn<QString>("withRange");  // the window's, which add the range a Write takes

  QTest::newRow("letters")
      << "C"
      << "abc"
      << R"("abc" is not a frequency in MHz (write it like 433.92))"
      << R"("abc" is not a frequency in MHz (write it like 433.92); a Write takes 140 to 960 MHz)";
  QTest::newRow("empty")
      << "C"
      << ""
      << R"("" is not a frequency in MHz (write it like 433.92))"
      << R"("" is not a frequency in MHz (write it like 433.92); a Write takes 140 to 960 MHz)";
  // QString::arg fills the lowest-numbered marker it finds, so a text inserted first and followed
  // by another arg call would have its own %1 replaced.
  QTest::newRow("placeholder in the text stays as typed")
      << "C"
      << "%1"
      << R"("%1" is not a frequency in MHz (write it like 433.92))"
      << R"("%1" is not a frequency in MHz (write it like 433.92); a Write takes 140 to 960 MHz)";
  // In German the comma is the decimal mark and the dot groups thousands, so 433.92 is no number
  // there, and the example in the message has to change with the locale.
  QTest::newRow("comma locale shows its own example")
      << "de"
      << "433.92"
      << R"("433.92" is not a frequency in MHz (write it like 433,92))"
      << R"("433.92" is not a frequency in MHz (write it like 433,92); a Write takes 140 to 960 MHz)";
  // From here on both texts are the same: an out-of-range message already names the range, so the
  // window has nothing to add.
  QTest::newRow("above 960, blanks trimmed") << "C"
                                             << " 970 "
                                             << R"("970" is outside 140 to 960 MHz)"
                                             << R"("970" is outside 140 to 960 MHz)";
  QTest::newRow("below 140") << "C"
                             << "139.99"
                             << R"("139.99" is outside 140 to 960 MHz)"
                             << R"("139.99" is outside 140 to 960 MHz)";
  // 960.0001 MHz is 960000.1 kHz, which rounds to 960000. A limit checked only after rounding to
  // whole kHz would accept it.
  QTest::newRow("just above 960") << "de"
                                  << "960,0001"
                                  << R"("960,0001" is outside 140 to 960 MHz)"
                                  << R"("960,0001" is outside 140 to 960 MHz)";
}

void TestReasons::typedFrequency() {
  QFETCH(QString, locale);
  QFETCH(QString, text);
  QFETCH(QString, plain);
  QFETCH(QString, withRange);
  const QLocale l = LocaleNamed(locale);
  const TFrequencyInput input = kvr::ParseFrequencyText(text, l);
  QVERIFY(!input.valid());
  // The text goes in untrimmed, so FrequencyInputText itself has to drop the blanks: " 970 " is
  // quoted as "970".
  QCOMPARE(kvr::FrequencyInputText(text, input.status, l), plain);
  QCOMPARE(kvr::FrequencyInputTextWithRange(text, input.status, l), withRange);
}

void TestReasons::writeAboveReadRange() {
  QCOMPARE(kvr::AboveReadRangeText(955000),
           QStringLiteral("955 MHz is above 950 MHz; the module takes it, but a Read (kvrctl read "
                          "or the window) will not accept it"));
  // Twelve characters reach just past the number and its unit, enough to show that 950500 kHz
  // becomes 950,5 without trailing zeros.
  QCOMPARE(kvr::AboveReadRangeText(950500, LocaleNamed(QStringLiteral("de"))).left(12),
           QStringLiteral("950,5 MHz is"));
}

void TestReasons::readFailure_data() {
  QTest::addColumn<QByteArray>("reply");  // hex, as collected
  QTest::addColumn<QString>("field");     // the rejected field, for a full reply
  QTest::addColumn<QString>("kvrctl");    // what kvrctl says of a reply it got
  QTest::addColumn<QString>("window");    // what the window says, no reply included

  QTest::newRow("nothing came") << QByteArray() << "frequency"
                                << "short reply (0 bytes)"
                                << "no reply";
  QTest::newRow("three bytes") << QByteArray("240a05") << "frequency"
                               << "short reply (3 bytes)"
                               << "short reply (3 bytes)";
  // Bytes 3 to 5 hold the frequency in kHz, high byte first: 0e9278 is 955000. That lies between
  // the Read limit of 950 MHz and the Write limit of 960 MHz, so the window adds why a value that
  // could be written cannot be read.
  QTest::newRow("written at 955 MHz")
      << QByteArray("240a050e92780307030005") << "frequency"
      << "frequency: the module sent 955 MHz, outside 135 to 950 MHz"
      << "frequency: the module sent 955 MHz, outside 135 to 950 MHz; a Write takes up to 960 "
         "MHz, a Read only up to 950 MHz";
  // 0ea600 is 960000 kHz, exactly the Write limit, which still counts as writable and keeps the
  // explanation.
  QTest::newRow("written at 960 MHz")
      << QByteArray("240a050ea6000307030005") << "frequency"
      << "frequency: the module sent 960 MHz, outside 135 to 950 MHz"
      << "frequency: the module sent 960 MHz, outside 135 to 950 MHz; a Write takes up to 960 "
         "MHz, a Read only up to 950 MHz";
  // One kHz more, 0ea601, is 960001. No Write takes that, so the explanation about Write and Read
  // is left out.
  QTest::newRow("above what a Write takes")
      << QByteArray("240a050ea6010307030005") << "frequency"
      << "frequency: the module sent 960.001 MHz, outside 135 to 950 MHz"
      << "frequency: the module sent 960.001 MHz, outside 135 to 950 MHz";
  QTest::newRow("below 135") << QByteArray("240a0502095f0307030005") << "frequency"
                             << "frequency: the module sent 133.471 MHz, outside 135 to 950 MHz"
                             << "frequency: the module sent 133.471 MHz, outside 135 to 950 MHz";
  // From here the frequency is valid, 06a0c0 or 434368 kHz, and one of the five bytes after it is
  // one step or more too high. Their order is air rate, power, serial rate, parity, wake-up; here
  // the first is 0a, 10.
  QTest::newRow("air rate") << QByteArray("240a0506a0c00a07030005") << "air rate"
                            << "air rate: the module sent 10, outside 0 to 9"
                            << "air rate: the module sent 10, outside 0 to 9";
  QTest::newRow("power") << QByteArray("240a0506a0c00308030005") << "power"
                         << "power: the module sent 8, outside 0 to 7"
                         << "power: the module sent 8, outside 0 to 7";
  QTest::newRow("serial rate") << QByteArray("240a0506a0c00307ff0005") << "serial rate"
                               << "serial rate: the module sent 255, outside 0 to 7"
                               << "serial rate: the module sent 255, outside 0 to 7";
  QTest::newRow("parity") << QByteArray("240a0506a0c00307030305") << "parity"
                          << "parity: the module sent 3, outside 0 to 2"
                          << "parity: the module sent 3, outside 0 to 2";
  QTest::newRow("wake-up") << QByteArray("240a0506a0c0030703000d") << "wake-up"
                           << "wake-up: the module sent 13, outside 0 to 12"
                           << "wake-up: the module sent 13, outside 0 to 12";
}

void TestReasons::readFailure() {
  QFETCH(QByteArray, reply);
  QFETCH(QString, field);
  QFETCH(QString, kvrctl);
  QFETCH(QString, window);
  const QByteArray bytes = QByteArray::fromHex(reply);
  const kvr::TRxBuffer rx = Collected(bytes);
  // DecodeReply gets no byte count, so it reads the zeros after a short reply as values. With
  // three bytes the frequency comes out as 0 and is rejected, though the real cause is the length;
  // the texts below need count to say so.
  const TDecodedReply decoded = kvr::DecodeReply(rx.data());
  QVERIFY(!decoded.ok());
  const int count = int(bytes.size());
  QCOMPARE(kvr::ReadRejectionText(count, decoded, rx.data()), kvrctl);
  QCOMPARE(kvr::ReadFailureText(count, decoded, rx.data()), window);
  // A rejected field means something only when all its bytes came, so short replies skip these
  // checks. For a full reply, RejectionText must agree with what ReadRejectionText gave.
  if (count >= kvr::ReplySize) {
    QCOMPARE(kvr::RejectedField(decoded), field);
    QCOMPARE(kvr::RejectionText(decoded, rx.data()), kvrctl);
  }
}

void TestReasons::echoFailure_data() {
  QTest::addColumn<int>("count");
  QTest::addColumn<std::vector<TEchoDifference>>("differences");
  QTest::addColumn<QString>("locale");
  QTest::addColumn<QString>("text");

  QTest::newRow("no echo") << 0 << std::vector<TEchoDifference>{} << "C"
                           << "no echo";
  // Power is listed as 7 against 0, but with 5 bytes the 0 is only padding. The length has to be
  // judged before the differences.
  QTest::newRow("short echo, its zeros not taken for values")
      << 5 << std::vector<TEchoDifference>{{TParamList::Power, 7, 0}} << "C"
      << "short reply (5 bytes)";
  QTest::newRow("one list") << 11 << std::vector<TEchoDifference>{{TParamList::Power, 7, 5}} << "C"
                            << "power: wrote 7, module has 5";
  // A difference without a TParamList is the frequency, given in kHz and shown in MHz; the others
  // are bare numbers. The parts keep the order of the vector, joined by semicolons.
  QTest::newRow("frequency and parity")
      << 11
      << std::vector<TEchoDifference>{{std::nullopt, 433920, 434000}, {TParamList::Parity, 0, 2}}
      << "C"
      << "frequency: wrote 433.92 MHz, module has 434 MHz; parity: wrote 0, module has 2";
  // 16777215 is the most that three bytes can hold. It is shown as 16777,215, without the dot
  // German would put between thousands.
  QTest::newRow("frequency in the window's locale")
      << 11 << std::vector<TEchoDifference>{{std::nullopt, 433920, 16777215}} << "de"
      << "frequency: wrote 433,92 MHz, module has 16777,215 MHz";
}

void TestReasons::echoFailure() {
  QFETCH(int, count);
  QFETCH(std::vector<TEchoDifference>, differences);
  QFETCH(QString, locale);
  QFETCH(QString, text);
  QCOMPARE(kvr::EchoFailureText(count, differences, LocaleNamed(locale)), text);
}

void TestReasons::exchangeFailures() {
  QCOMPARE(kvr::FloodedText(QStringLiteral("echo")),
           QStringLiteral("echo flooded (more than 256 bytes), discarded"));
  QCOMPARE(kvr::SendFailedText(QStringLiteral("Input/output error")),
           QStringLiteral("cannot send to the port: Input/output error"));
}

// The class is defined in a .cpp file, so the moc output has to be included after it; without that
// its meta-object is undefined and the test does not link.
KVR_TEST_MAIN(TestReasons, QCoreApplication)
#include "tst_reasons.moc"
