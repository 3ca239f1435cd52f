// The settings file: integer text, the INI reader and writer, and KVR.ini itself.

#include "settings/Error.h"
#include "settings/IntegerText.h"
#include "settings/PrivateProfile.h"
#include "settings/Profile.h"
#include "settings/SettingsStore.h"
#include "support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

using kvr::TParamList;
// Qt Test carries table columns in QVariant, so a type of our own needs this declaration before
// addColumn and QFETCH can use it, as profileSaysWhichKeysItLacks does. It has to stand outside
// any namespace, with the type's name in full.
Q_DECLARE_METATYPE(kvr::TModuleParams)

namespace {

// The message of the TError `action` raises, or a null string when it raises nothing.
QString ErrorOf(const std::function<void()>& action) {
  // Only TError is caught here. Another exception type passes straight through to the caller, so
  // it cannot be mistaken for a refusal that was meant.
  try {
    action();
  } catch (const kvr::TError& error) {
    return error.message();
  }
  return {};
}

// The message and the reason of the TError `action` raises, as "message | reason"; a null
// string when it raises nothing.
QString FailureOf(const std::function<void()>& action) {
  // The fixed separator lets a test take the two halves apart again: section(" | ", 0, 0) gives
  // the message alone, and endsWith checks the system's reason at the tail.
  try {
    action();
  } catch (const kvr::TError& error) {
    return error.message() + QStringLiteral(" | ") + error.reason();
  }
  return {};
}

// What FailureOf gives for `action` in a child whose files may grow to `limit` bytes at most.
QString FailureUnderFileSizeLimit(rlim_t limit, const std::function<void()>& action) {
  // The parent judges the child by two things only: the text handed back here and what the child
  // left on the disk.
  return kvr::test::RunUnderFileSizeLimit(limit, [&] { return FailureOf(action); });
}

// Opening with WriteOnly empties an existing file, and without the Text flag the bytes go out as
// given, so CR, LF and byte-order marks in the test data survive. The result is a bool because
// QVERIFY can only be used in a function that returns void. The file is closed when the function
// returns, so a caller may read it or change its permissions straight away.
bool WriteFile(const QString& path, const QByteArray& content) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

// A file that cannot be opened gives a marker text rather than an empty array, so that it cannot
// pass for an empty file in a comparison.
QByteArray ReadFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

// Permission bits do not stop root, and the writer asks access(), which root always passes.
bool RunningAsRoot() { return ::geteuid() == 0; }

}  // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// fills a table, and the slot of the same name without the ending then runs once for each row,
// fetching the columns by name. Tests that need a real file make it in a temporary folder of their
// own, so no test depends on what another left behind. A new test needs its declaration among the
// slots, or it is never called.
class TestSettings : public QObject {
  Q_OBJECT

 private slots:
  void strToInt_data();
  void strToInt();

  void profileLookup_data();
  void profileLookup();
  void profileWithValue_data();
  void profileWithValue();

  void readStringCapsValueLength_data();
  void readStringCapsValueLength();
  void readStringOfMissingFileGivesFallback();
  void writeStringCreatesMissingFile();
  void writeStringKeepsCommentsSectionsAndOrder();
  void writeStringKeepsValueOnOneLine();
  void unwritableFileIsNotReplaced_data();
  void unwritableFileIsNotReplaced();

  void loadOfMissingFileGivesDefaults();
  void loadFallsBackPerKey();
  void saveToFreshFileWritesEveryKeyInOrder();
  void noSelectionIsSavedAsMinusOne();
  void longFrequencyTextRoundTrips();
  void nonIntegerIndexRaises();
  void saveWithoutFolderRaises();
  void saveCutShortKeepsTheOldFile_data();
  void saveCutShortKeepsTheOldFile();
  void unwritableFileGivesTheReason();
  void oversizedFileIsRefusedAndKept();
  void pathThatIsNoFileIsRefusedAtOnce_data();
  void pathThatIsNoFileIsRefusedAtOnce();
  void fileAtTheSizeLimitLoads();
  void settingsFileLocation_data();
  void settingsFileLocation();

  void nonIntegerIndexNamesKeyAndFile_data();
  void nonIntegerIndexNamesKeyAndFile();
  void loadProfile_data();
  void loadProfile();
  void profileSaysWhichKeysItLacks_data();
  void profileSaysWhichKeysItLacks();
  void startupFileToleratesWhatAProfileRefuses();
  void savedProfileLoadsBackAndKeepsTheRest();
  void idCodeKeptInASectionOfItsOwn_data();
  void idCodeKeptInASectionOfItsOwn();
};

// The accepted form is leading blanks, one optional sign, an optional $ or 0x, then at least one
// digit and nothing after it. In the rows marked false the value column is only a filler, since
// strToInt compares the error text there instead.
void TestSettings::strToInt_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("valid");
  QTest::addColumn<int>("value");

  QTest::newRow("leading blank") << " 5" << true << 5;
  QTest::newRow("plus sign") << "+2" << true << 2;
  QTest::newRow("minus sign") << "-1" << true << -1;
  QTest::newRow("zero") << "0" << true << 0;
  QTest::newRow("dollar hex") << "$A" << true << 10;
  QTest::newRow("lower-case dollar hex") << "$ff" << true << 255;
  QTest::newRow("0x hex") << "0x5" << true << 5;
  QTest::newRow("0X hex, mixed case digits") << "0X1f" << true << 31;
  QTest::newRow("negative hex") << "-$A" << true << -10;
  QTest::newRow("decimal maximum") << "2147483647" << true << 2147483647;
  // The minimum is written as a subtraction because 2147483648 does not fit an int: the plain
  // literal with a minus sign would have a wider type than the column's int, and Qt Test insists
  // on the exact type.
  QTest::newRow("decimal minimum") << "-2147483648" << true << int(-2147483647 - 1);
  // Hex digits are taken as a 32-bit pattern, decimal ones as a signed number. So $FFFFFFFF, which
  // is 4294967295, becomes -1, while the smaller decimal 2147483648 is refused further down.
  // $100000000 needs a 33rd bit and is refused too.
  QTest::newRow("hex takes all 32 bits") << "$FFFFFFFF" << true << -1;
  QTest::newRow("hex sign bit") << "$80000000" << true << int(-2147483647 - 1);

  QTest::newRow("letters") << "abc" << false << 0;
  QTest::newRow("empty") << "" << false << 0;
  QTest::newRow("blanks only") << "   " << false << 0;
  QTest::newRow("trailing letter") << "5x" << false << 0;
  QTest::newRow("far too large") << "99999999999" << false << 0;
  QTest::newRow("decimal maximum plus one") << "2147483648" << false << 0;
  QTest::newRow("decimal minimum minus one") << "-2147483649" << false << 0;
  QTest::newRow("hex beyond 32 bits") << "$100000000" << false << 0;
  QTest::newRow("trailing blank") << "5 " << false << 0;
  QTest::newRow("dollar alone") << "$" << false << 0;
  QTest::newRow("0x alone") << "0x" << false << 0;
  QTest::newRow("sign alone") << "+" << false << 0;
  QTest::newRow("two signs") << "+-5" << false << 0;
  QTest::newRow("fraction") << "1.5" << false << 0;
  QTest::newRow("hex digit in decimal") << "1A" << false << 0;
}

void TestSettings::strToInt() {
  QFETCH(QString, text);
  QFETCH(bool, valid);
  QFETCH(int, value);

  // The conversion stores its result from inside the lambda, so result is only meaningful when no
  // error came back. The expected message quotes the text exactly as given, blanks included: "5 "
  // must appear as '5 '.
  int result = 0;
  const QString error = ErrorOf([&] { result = kvr::StrToInt(text); });
  if (valid) {
    QCOMPARE(error, QString());
    QCOMPARE(result, value);
  } else {
    QCOMPARE(error, QStringLiteral("'%1' is not a valid integer value").arg(text));
  }
}

// In the rows marked false the value is only a filler, as profileLookup compares it only when the
// key is found.
void TestSettings::profileLookup_data() {
  QTest::addColumn<QByteArray>("content");
  QTest::addColumn<QByteArray>("section");
  QTest::addColumn<QByteArray>("key");
  QTest::addColumn<bool>("found");
  QTest::addColumn<QByteArray>("value");

  QTest::newRow("plain") << QByteArray("[PARA]\nKey=434\n") << QByteArray("PARA")
                         << QByteArray("Key") << true << QByteArray("434");
  QTest::newRow("names without regard to case")
      << QByteArray("[para]\nFRQBOX=434\n") << QByteArray("Para") << QByteArray("FrqBox") << true
      << QByteArray("434");
  QTest::newRow("blanks around key and value")
      << QByteArray("[PARA]\n Key \t= \t434 \t\n") << QByteArray("PARA") << QByteArray("Key")
      << true << QByteArray("434");
  QTest::newRow("CRLF line ending not in value")
      << QByteArray("[PARA]\r\nKey=434\r\n") << QByteArray("PARA") << QByteArray("Key") << true
      << QByteArray("434");
  QTest::newRow("equals sign inside value") << QByteArray("[PARA]\nKey=a=b\n") << QByteArray("PARA")
                                            << QByteArray("Key") << true << QByteArray("a=b");
  QTest::newRow("double quotes removed") << QByteArray("[PARA]\nKey=\"x\"\n") << QByteArray("PARA")
                                         << QByteArray("Key") << true << QByteArray("x");
  QTest::newRow("single quotes removed") << QByteArray("[PARA]\nKey='x'\n") << QByteArray("PARA")
                                         << QByteArray("Key") << true << QByteArray("x");
  // Blanks are cut first and quotes second. The raw value is a blank, a quoted " x " and another
  // blank; cutting the outer blanks leaves the quotes at both ends, and removing them gives x with
  // a blank on either side. The other order would leave the quotes in place.
  QTest::newRow("blanks inside quotes kept")
      << QByteArray("[PARA]\nKey= \" x \" \n") << QByteArray("PARA") << QByteArray("Key") << true
      << QByteArray(" x ");
  QTest::newRow("only one pair of quotes removed")
      << QByteArray("[PARA]\nKey=\"\"x\"\"\n") << QByteArray("PARA") << QByteArray("Key") << true
      << QByteArray("\"x\"");
  QTest::newRow("mismatched quotes kept") << QByteArray("[PARA]\nKey=\"x'\n") << QByteArray("PARA")
                                          << QByteArray("Key") << true << QByteArray("\"x'");
  // One quote character is both the first and the last of its value, so a test of the two ends
  // alone would take it for a pair. Removal needs two characters at least.
  QTest::newRow("lone quote kept") << QByteArray("[PARA]\nKey=\"\n") << QByteArray("PARA")
                                   << QByteArray("Key") << true << QByteArray("\"");
  // Present but empty is a different answer from absent. The settings loader depends on it: an
  // empty waketime raises an error, while a missing one falls back to its default.
  QTest::newRow("empty value is present")
      << QByteArray("[PARA]\nKey=\nOther=1\n") << QByteArray("PARA") << QByteArray("Key") << true
      << QByteArray("");
  QTest::newRow("first key wins") << QByteArray("[PARA]\nKey=1\nkey=2\n") << QByteArray("PARA")
                                  << QByteArray("Key") << true << QByteArray("1");
  QTest::newRow("first section wins")
      << QByteArray("[PARA]\nKey=1\n[para]\nKey=2\n") << QByteArray("PARA") << QByteArray("Key")
      << true << QByteArray("1");
  // The search ends with the first section of that name, even when the key is not in it. The
  // writer follows the same rule, changing or extending the first section only, so what is written
  // is what is read back.
  QTest::newRow("later duplicate section not consulted")
      << QByteArray("[PARA]\nA=1\n[PARA]\nKey=2\n") << QByteArray("PARA") << QByteArray("Key")
      << false << QByteArray();
  QTest::newRow("key in another section")
      << QByteArray("[OTHER]\nKey=1\n[PARA]\nA=2\n") << QByteArray("PARA") << QByteArray("Key")
      << false << QByteArray();
  QTest::newRow("key before any section")
      << QByteArray("Key=1\n[PARA]\nA=2\n") << QByteArray("PARA") << QByteArray("Key") << false
      << QByteArray();
  QTest::newRow("key name is a prefix only") << QByteArray("[PARA]\nKeyX=1\n") << QByteArray("PARA")
                                             << QByteArray("Key") << false << QByteArray();
  QTest::newRow("missing section") << QByteArray("[OTHER]\nKey=1\n") << QByteArray("PARA")
                                   << QByteArray("Key") << false << QByteArray();
  QTest::newRow("empty text") << QByteArray() << QByteArray("PARA") << QByteArray("Key") << false
                              << QByteArray();
  QTest::newRow("lone CR ends a line") << QByteArray("[PARA]\rA=1\rKey=434\r") << QByteArray("PARA")
                                       << QByteArray("Key") << true << QByteArray("434");
  // If a lone CR did not end the line, A would read as "1\rKey=2", and a later write of A would
  // swallow the next key.
  QTest::newRow("lone CR does not join the value to the next key")
      << QByteArray("[PARA]\nA=1\rKey=2\n") << QByteArray("PARA") << QByteArray("A") << true
      << QByteArray("1");
  QTest::newRow("byte-order mark before the section")
      << QByteArray("\xEF\xBB\xBF[PARA]\nKey=434\n") << QByteArray("PARA") << QByteArray("Key")
      << true << QByteArray("434");
  // Only the first three bytes of the text may be a mark. Further in, they are ordinary bytes, so
  // this line does not begin with a bracket and opens no section.
  QTest::newRow("byte-order mark only at the very start")
      << QByteArray("[X]\n\xEF\xBB\xBF[PARA]\nKey=434\n") << QByteArray("PARA") << QByteArray("Key")
      << false << QByteArray();
}

void TestSettings::profileLookup() {
  QFETCH(QByteArray, content);
  QFETCH(QByteArray, section);
  QFETCH(QByteArray, key);
  QFETCH(bool, found);
  QFETCH(QByteArray, value);

  // The presence is compared first, and a failing QCOMPARE leaves the function, so the optional is
  // only dereferenced when it holds a value.
  const std::optional<QByteArray> result = kvr::ProfileLookup(content, section, key);
  QCOMPARE(result.has_value(), found);
  if (found) QCOMPARE(*result, value);
}

// Each row gives the whole text before and after, so a stray change anywhere shows. The value
// written is the fixed text "new".
void TestSettings::profileWithValue_data() {
  QTest::addColumn<QByteArray>("content");
  QTest::addColumn<QByteArray>("key");
  QTest::addColumn<QByteArray>("expected");

  // Every row writes into section PARA.
  QTest::newRow("existing key, only its line changes")
      << QByteArray("; note\n[OTHER]\nKey=9\n\n[PARA]\nA = 1 \nKey=old\n  B=2\n\n[X]\nKey=3\n")
      << QByteArray("Key")
      << QByteArray("; note\n[OTHER]\nKey=9\n\n[PARA]\nA = 1 \nKey=new\n  B=2\n\n[X]\nKey=3\n");
  QTest::newRow("existing key in CRLF file")
      << QByteArray("[PARA]\r\nKey=old\r\nB=2\r\n") << QByteArray("Key")
      << QByteArray("[PARA]\r\nKey=new\r\nB=2\r\n");
  QTest::newRow("existing key on last line without ending")
      << QByteArray("[PARA]\nKey=old") << QByteArray("Key") << QByteArray("[PARA]\nKey=new");
  QTest::newRow("duplicates: first key of first section")
      << QByteArray("[PARA]\nKey=1\nKey=2\n[PARA]\nKey=3\n") << QByteArray("Key")
      << QByteArray("[PARA]\nKey=new\nKey=2\n[PARA]\nKey=3\n");
  // A new key goes after the last line of the section that is not blank, so the empty line that
  // sets off the next section stays where it was. The next row shows that a comment counts as such
  // a line, while one of only blanks and tabs does not.
  QTest::newRow("missing key before blank line and next section")
      << QByteArray("[PARA]\nA=1\n\n[X]\nB=2\n") << QByteArray("Key")
      << QByteArray("[PARA]\nA=1\nKey=new\n\n[X]\nB=2\n");
  QTest::newRow("missing key after section's comment")
      << QByteArray("[PARA]\nA=1\n; note\n \t\n[X]\n") << QByteArray("Key")
      << QByteArray("[PARA]\nA=1\n; note\nKey=new\n \t\n[X]\n");
  QTest::newRow("missing key in CRLF file")
      << QByteArray("[PARA]\r\nA=1\r\n\r\n[X]\r\n") << QByteArray("Key")
      << QByteArray("[PARA]\r\nA=1\r\nKey=new\r\n\r\n[X]\r\n");
  // An insertion has to end the open last line first, or the result would read "A=1Key=new".
  // Replacing a value on such a line, as two rows above the blank-line case, adds no ending.
  QTest::newRow("missing key, last line without ending")
      << QByteArray("[PARA]\nA=1") << QByteArray("Key") << QByteArray("[PARA]\nA=1\nKey=new\n");
  QTest::newRow("missing key, header alone without ending")
      << QByteArray("[PARA]") << QByteArray("Key") << QByteArray("[PARA]\nKey=new\n");
  QTest::newRow("missing section appended")
      << QByteArray("[X]\nB=2\n") << QByteArray("Key") << QByteArray("[X]\nB=2\n[PARA]\nKey=new\n");
  QTest::newRow("missing section, last line without ending")
      << QByteArray("[X]\nB=2") << QByteArray("Key") << QByteArray("[X]\nB=2\n[PARA]\nKey=new\n");
  // Both added lines take the line ending the file already uses. With no line to go by, as in the
  // empty text below, LF is used.
  QTest::newRow("missing section in CRLF file")
      << QByteArray("[X]\r\nB=2\r\n") << QByteArray("Key")
      << QByteArray("[X]\r\nB=2\r\n[PARA]\r\nKey=new\r\n");
  QTest::newRow("empty text") << QByteArray() << QByteArray("Key")
                              << QByteArray("[PARA]\nKey=new\n");
  // A lone CR ends a line too; a new key never continues the line before it.
  QTest::newRow("missing key after a lone CR at the end")
      << QByteArray("[PARA]\nA=1\r") << QByteArray("Key") << QByteArray("[PARA]\nA=1\r\nKey=new\n");
  // The line before the new key ended in a lone CR. In this CRLF file an LF is added to complete
  // it, so A=1 is followed by one line ending and not by an extra blank line.
  QTest::newRow("missing key after a lone CR inside")
      << QByteArray("[PARA]\r\nA=1\r[X]\r\n") << QByteArray("Key")
      << QByteArray("[PARA]\r\nA=1\r\nKey=new\r\n[X]\r\n");
  QTest::newRow("existing key before a lone CR")
      << QByteArray("[PARA]\nKey=old\rB=2\n") << QByteArray("Key")
      << QByteArray("[PARA]\nKey=new\rB=2\n");
  QTest::newRow("CR-only file keeps its line ending")
      << QByteArray("[PARA]\rA=1\r") << QByteArray("Key") << QByteArray("[PARA]\rA=1\rKey=new\r");
  // The new line would end in CR here, as the file's first line does, but an LF follows at once.
  // CR and that LF would be read as one ending and the blank line would be lost. So the key is
  // written with CR LF, and the LF after it still stands for the blank line.
  QTest::newRow("CR-only line ending before a blank LF line")
      << QByteArray("[PARA]\rA=1\n\n[X]\r") << QByteArray("Key")
      << QByteArray("[PARA]\rA=1\nKey=new\r\n\n[X]\r");
  QTest::newRow("missing section after a lone CR at the end")
      << QByteArray("[X]\nB=2\r") << QByteArray("Key")
      << QByteArray("[X]\nB=2\r\n[PARA]\nKey=new\n");
  QTest::newRow("byte-order mark kept, section found behind it")
      << QByteArray("\xEF\xBB\xBF[PARA]\nKey=old\n") << QByteArray("Key")
      << QByteArray("\xEF\xBB\xBF[PARA]\nKey=new\n");
  // The mark has to remain the first three bytes, so the section is put behind it; the text counts
  // as empty otherwise, and no line ending comes before the header.
  QTest::newRow("byte-order mark alone") << QByteArray("\xEF\xBB\xBF") << QByteArray("Key")
                                         << QByteArray("\xEF\xBB\xBF[PARA]\nKey=new\n");
}

void TestSettings::profileWithValue() {
  QFETCH(QByteArray, content);
  QFETCH(QByteArray, key);
  QFETCH(QByteArray, expected);

  // The second check reads the result back through the lookup, so the reader and the writer must
  // agree on which section and which key count, also in the rows with duplicates and lone CRs.
  const QByteArray result = kvr::ProfileWithValue(content, "PARA", key, "new");
  QCOMPARE(result, expected);
  QCOMPARE(kvr::ProfileLookup(result, "PARA", key), std::optional<QByteArray>("new"));
}

// The rows are built from ProfileValueLimit, so they follow it when it changes, with one
// exception: the multi-byte row has 3000 characters, 6000 bytes in UTF-8, and can only hold while
// the limit is 3000 or less.
void TestSettings::readStringCapsValueLength_data() {
  QTest::addColumn<QString>("value");
  QTest::addColumn<QString>("read");

  const QString limit(kvr::ProfileValueLimit, QLatin1Char('a'));
  QTest::newRow("at the limit") << limit << limit;
  QTest::newRow("one over the limit") << limit + QLatin1Char('b') << limit;
  // The cap counts characters, not the bytes they take in the file.
  QTest::newRow("multi-byte characters")
      << QString(3000, QChar(0x00E4)) << QString(kvr::ProfileValueLimit, QChar(0x00E4));
}

void TestSettings::readStringCapsValueLength() {
  QFETCH(QString, value);
  QFETCH(QString, read);

  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("KVR.ini"));
  QVERIFY(WriteFile(path, "[PARA]\nKey=" + value.toUtf8() + '\n'));
  kvr::TPrivateProfile profile(path);
  // Read has to come before ReadString, which answers from the text that Read took in.
  QCOMPARE(profile.Read(), kvr::TPrivateProfile::TReadResult::Read);
  QCOMPARE(profile.ReadString("PARA", "Key", "fallback"), read);
}

void TestSettings::readStringOfMissingFileGivesFallback() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  kvr::TPrivateProfile profile(dir.filePath(QStringLiteral("absent.ini")));
  // A missing file has a result of its own, and the object stays usable after it: each key then
  // reads as its fallback.
  QCOMPARE(profile.Read(), kvr::TPrivateProfile::TReadResult::Missing);
  QCOMPARE(profile.ReadString("PARA", "Key", "fallback"), QStringLiteral("fallback"));
}

void TestSettings::writeStringCreatesMissingFile() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("KVR.ini"));
  kvr::TPrivateProfile profile(path);
  // The result is passed over on purpose, since the file does not exist yet. Several WriteString
  // calls can be gathered before the one Commit, as the next test does.
  profile.Read();
  profile.WriteString("PARA", "Key", "value");
  QVERIFY(profile.Commit());
  QCOMPARE(ReadFile(path), QByteArray("[PARA]\nKey=value\n"));
  // Only the owner's two bits are compared; the bits for group and others are left out of the
  // mask, as they depend on the umask of whoever runs the tests.
  QCOMPARE(QFileInfo(path).permissions() & (QFile::WriteOwner | QFile::ReadOwner),
           QFile::WriteOwner | QFile::ReadOwner);
}

void TestSettings::writeStringKeepsCommentsSectionsAndOrder() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("KVR.ini"));
  QVERIFY(WriteFile(path,
                    "; written by hand\n[OTHER]\nFrqBox=1\n\n[PARA]\nExtra=7\nFrqBox=433\n\n"
                    "[LAST]\nX=2\n"));
  // 0640 is not what a new file gets under the usual umask of 022, which is 0644. So a save that
  // put a new file in place of the old one without carrying the permissions over would be noticed
  // below.
  QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0640), 0);
  kvr::TPrivateProfile profile(path);
  profile.Read();
  // FrqBox is changed where it stands and the one in [OTHER] stays 1. SetupBox is not there yet,
  // so it goes in after the last line of [PARA] and before the blank line.
  profile.WriteString("PARA", "FrqBox", "434");
  profile.WriteString("PARA", "SetupBox", "COM3");
  QVERIFY(profile.Commit());
  QCOMPARE(ReadFile(path),
           QByteArray("; written by hand\n[OTHER]\nFrqBox=1\n\n[PARA]\nExtra=7\nFrqBox=434\n"
                      "SetupBox=COM3\n\n[LAST]\nX=2\n"));
  struct stat info {};
  QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
  // st_mode also holds the file type; the mask keeps the permission bits alone.
  QCOMPARE(info.st_mode & 07777, mode_t(0640));  // the file keeps its permissions
}

// A line break in a value would add lines, and with them keys, to the file.
void TestSettings::writeStringKeepsValueOnOneLine() {
  // Neither Read nor Commit is called, so no file is needed: the edit must already show in
  // ReadString and content(). The two line feeds counted below are those of the section header and
  // of the one key line.
  kvr::TPrivateProfile profile(QStringLiteral("unused"));
  profile.WriteString("PARA", "SetupBox", "COM3\r\nRfRate=9");
  QCOMPARE(profile.ReadString("PARA", "RfRate", "absent"), QStringLiteral("absent"));
  QCOMPARE(profile.content().count('\n'), 2);
}

// Permission bits do not stop root: as root, both cases run again as an unprivileged user.
void TestSettings::unwritableFileIsNotReplaced_data() {
  // Each row closes a different way of saving. With a read-only file the folder still allows a
  // rename over it, so the file's own permission must be respected. With a read-only folder the
  // file itself is writable, but no new file can be made beside it.
  QTest::addColumn<bool>("folder");
  QTest::newRow("read-only file") << false;
  QTest::newRow("read-only folder") << true;
}

void TestSettings::unwritableFileIsNotReplaced() {
  QFETCH(bool, folder);
  // The helper is given the names of the test function and the row, so just this case runs again.
  // The return matters: the rest of the body would run as root, where the save would not be
  // stopped.
  if (RunningAsRoot()) {
    QString output;
    QVERIFY2(
        kvr::test::RunUnprivileged(QTest::currentTestFunction(), QTest::currentDataTag(), &output),
        qPrintable(output));
    return;
  }
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("KVR.ini"));
  const QByteArray before("; keep\n[PARA]\nFrqBox=500\n");
  QVERIFY(WriteFile(path, before));
  const QByteArray target = QFile::encodeName(folder ? dir.path() : path);
  QCOMPARE(::chmod(target.constData(), folder ? 0555 : 0444), 0);

  // The failure text is taken first, then the permissions are put back, and only then come the
  // checks. A failing QCOMPARE leaves the function at once, and QTemporaryDir could not clear a
  // folder it may not write to.
  const QString failure = FailureOf([&] { kvr::TSettingsStore(path).Save({}); });
  ::chmod(target.constData(), 0755);  // so the folder can be removed
  QCOMPARE(failure.section(QStringLiteral(" | "), 0, 0),
           QStringLiteral("Unable to write to %1").arg(path));
  QVERIFY2(failure.endsWith(QString::fromLocal8Bit(::strerror(EACCES))), qPrintable(failure));
  QCOMPARE(ReadFile(path), before);
}

void TestSettings::loadOfMissingFileGivesDefaults() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const kvr::TSavedSettings s = kvr::TSettingsStore(dir.filePath(QStringLiteral("KVR.ini"))).Load();
  QCOMPARE(s.port, QStringLiteral("COM1"));
  QCOMPARE(s.frequencyText, QStringLiteral("434"));
  // The numbers are positions in the lists, not the values behind them. The same defaults show up
  // again as the fallbacks in nonIntegerIndexNamesKeyAndFile.
  QCOMPARE(s.lists[TParamList::AirRate], 3);
  QCOMPARE(s.lists[TParamList::Power], 7);
  QCOMPARE(s.lists[TParamList::Wake], 5);
  QCOMPARE(s.lists[TParamList::SerialRate], 3);
  QCOMPARE(s.lists[TParamList::Parity], 0);
}

void TestSettings::loadFallsBackPerKey() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("KVR.ini"));
  // Section and keys are in lower case and the power is in hex, so this also covers how the loader
  // goes through the case-blind lookup and StrToInt. Five of the seven keys are missing and must
  // each take their default on their own.
  QVERIFY(WriteFile(path, "[para]\nfrqbox=868.3\npowamp=$2\n"));
  kvr::TSavedSettings expected;
  expected.frequencyText = QStringLiteral("868.3");
  expected.lists[TParamList::Power] = 2;

  const kvr::TSavedSettings s = kvr::TSettingsStore(path).Load();
  QCOMPARE(s.port, expected.port);
  QCOMPARE(s.frequencyText, expected.frequencyText);
  QVERIFY(s.lists == expected.lists);
}

void TestSettings::saveToFreshFileWritesEveryKeyInOrder() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("KVR.ini"));
  kvr::TSavedSettings settings;
  settings.port = QStringLiteral("COM3");
  const kvr::TSettingsStore store(path);
  store.Save(settings);
  // Only the port was set, so the other lines show the defaults that a new TSavedSettings carries.
  QCOMPARE(ReadFile(path),
           QByteArray("[PARA]\nSetupBox=COM3\nFrqBox=434\nRfRate=3\nPowAmp=7\nwaketime=5\n"
                      "SeriesRate=3\nSeriesParity=0\n"));

  const kvr::TSavedSettings loaded = store.Load();
  QCOMPARE(loaded.port, settings.port);
  QCOMPARE(loaded.frequencyText, settings.frequencyText);
  QVERIFY(loaded.lists == settings.lists);
}

void TestSettings::noSelectionIsSavedAsMinusOne() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("KVR.ini"));
  kvr::TSavedSettings settings;
  settings.lists[TParamList::SerialRate] = -1;
  const kvr::TSettingsStore store(path);
  store.Save(settings);
  // The line feeds on both sides make this match the whole line, so neither a longer key name nor
  // further digits can pass.
  QVERIFY(ReadFile(path).contains("\nSeriesRate=-1\n"));
  QCOMPARE(store.Load().lists[TParamList::SerialRate], -1);
}

void TestSettings::longFrequencyTextRoundTrips() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  kvr::TSavedSettings settings;
  // The frequency is kept as text and not as a number. This one has nine decimals, more than whole
  // kilohertz can hold, and must come back character for character.
  settings.frequencyText = QStringLiteral("433.920000001");
  const kvr::TSettingsStore store(dir.filePath(QStringLiteral("KVR.ini")));
  store.Save(settings);
  QCOMPARE(store.Load().frequencyText, settings.frequencyText);
}

void TestSettings::nonIntegerIndexRaises() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("KVR.ini"));
  QVERIFY(WriteFile(path, "[PARA]\nRfRate=abc\n"));
  QCOMPARE(ErrorOf([&] { kvr::TSettingsStore(path).Load(); }),
           QStringLiteral("'abc' is not a valid integer value"));
}

void TestSettings::saveWithoutFolderRaises() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("absent/KVR.ini"));
  // Save does not create folders. The folder for the settings is made earlier, by
  // SettingsFilePathFor.
  QCOMPARE(ErrorOf([&] { kvr::TSettingsStore(path).Save({}); }),
           QStringLiteral("Unable to write to %1").arg(path));
  QVERIFY(!QFile::exists(path));
}

// Each limit lies below the 89 bytes of the finished file. At 40, writing key by key would get as
// far as the port and the frequency, 7 + 14 + 11 = 32 bytes, and fail on RfRate at 41, leaving a
// mixture of old and new. At 88 only the last line feed is missing.
void TestSettings::saveCutShortKeepsTheOldFile_data() {
  QTest::addColumn<int>("limit");
  // The old file is 18 bytes, the new one 89: two keys would fit in 40 bytes one at a time.
  QTest::newRow("room for two keys") << 40;
  QTest::newRow("one byte short") << 88;
  QTest::newRow("no room at all") << 0;
}

void TestSettings::saveCutShortKeepsTheOldFile() {
  QFETCH(int, limit);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("KVR.ini"));
  const QByteArray before("[PARA]\nFrqBox=500\n");
  QVERIFY(WriteFile(path, before));
  kvr::TSavedSettings settings;
  settings.port = QStringLiteral("COM3");

  const QString failure =
      FailureUnderFileSizeLimit(rlim_t(limit), [&] { kvr::TSettingsStore(path).Save(settings); });
  QCOMPARE(failure.section(QStringLiteral(" | "), 0, 0),
           QStringLiteral("Unable to write to %1").arg(path));
  QVERIFY2(failure.contains(QString::fromLocal8Bit(::strerror(EFBIG))), qPrintable(failure));
  QCOMPARE(ReadFile(path), before);
  // Hidden files are listed as well, so a temporary file left over from the failed save would show
  // up even under a name that begins with a dot.
  QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"KVR.ini"});

  // The same save with room to spare writes the whole file.
  kvr::TSettingsStore(path).Save(settings);
  // The section header takes 7 bytes and the seven keys in file order 14, 11, 9, 9, 11, 13 and 15,
  // which makes 89. A change to a default or a key name changes this sum and the limits in the
  // table.
  QCOMPARE(ReadFile(path).size(), 89);
}

void TestSettings::unwritableFileGivesTheReason() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("absent/KVR.ini"));
  const QString failure = FailureOf([&] { kvr::TSettingsStore(path).Save({}); });
  // The message names the path; the reason must end with the system's own text for a missing
  // folder, so the user can tell it from a permission problem.
  QVERIFY2(failure.endsWith(QString::fromLocal8Bit(::strerror(ENOENT))), qPrintable(failure));
}

void TestSettings::oversizedFileIsRefusedAndKept() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("KVR.ini"));
  // The 16 bytes of text come on top of a full 1 MiB of line feeds, so the file is just over the
  // limit, while all its keys lie at the very start.
  const QByteArray before = "[PARA]\nPowAmp=2\n" + QByteArray(1024 * 1024, '\n');
  QVERIFY(WriteFile(path, before));
  const kvr::TSettingsStore store(path);

  const QString refusal = ErrorOf([&] { store.Load(); });
  QVERIFY2(refusal.startsWith(path + QStringLiteral(" is larger than 1 MiB")), qPrintable(refusal));
  // Save has to refuse as well: it keeps the lines it does not own, and it cannot keep what it
  // would not read.
  QCOMPARE(ErrorOf([&] { store.Save({}); }), QStringLiteral("Unable to write to %1").arg(path));
  QCOMPARE(ReadFile(path), before);
}

void TestSettings::pathThatIsNoFileIsRefusedAtOnce_data() {
  QTest::addColumn<QString>("kind");  // what is made at the settings path
  QTest::addColumn<QString>("named");
  QTest::newRow("FIFO without a writer") << "fifo"
                                         << "a FIFO";
  QTest::newRow("folder") << "folder"
                          << "a folder";
  // The link itself is an ordinary link; it is what it leads to that gets refused, so the kind
  // must be judged after following it.
  QTest::newRow("link to a device") << "device"
                                    << "a device";
}

// A FIFO would hold the reader until some writer came; none of these is read or replaced.
void TestSettings::pathThatIsNoFileIsRefusedAtOnce() {
  QFETCH(QString, kind);
  QFETCH(QString, named);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("KVR.ini"));
  const QByteArray encoded = QFile::encodeName(path);
  if (kind == QLatin1String("fifo"))
    QVERIFY(::mkfifo(encoded.constData(), 0600) == 0);
  else if (kind == QLatin1String("folder"))
    QVERIFY(QDir().mkdir(path));
  else
    QVERIFY(QFile::link(QStringLiteral("/dev/null"), path));
  const kvr::TSettingsStore store(path);

  QCOMPARE(ErrorOf([&] { store.Load(); }),
           QStringLiteral("%1 is %2, not a settings file; it is left as it is").arg(path, named));
  QCOMPARE(ErrorOf([&] { store.Save({}); }), QStringLiteral("Unable to write to %1").arg(path));
  // Had the save replaced the path, a regular file that is no link would stand there, which is the
  // one case this condition fails on. isFile follows links, and /dev/null is not a regular file.
  const QFileInfo after(path);
  QVERIFY(!after.isFile() || after.isSymLink());
}

void TestSettings::fileAtTheSizeLimitLoads() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("KVR.ini"));
  QByteArray content = "[PARA]\nPowAmp=2\n";
  // The padding is worked out from the text already there, so the file has exactly 1048576 bytes.
  // The limit itself is still allowed; only a larger file is refused.
  content += QByteArray(1024 * 1024 - content.size(), '\n');
  QVERIFY(WriteFile(path, content));
  QCOMPARE(kvr::TSettingsStore(path).Load().lists[TParamList::Power], 2);
}

// A file beside the program wins even if it cannot be written. Without one, the program's folder
// is used when it is writable, else XDG_CONFIG_HOME, and when that is not set, .config in the home
// folder.
void TestSettings::settingsFileLocation_data() {
  QTest::addColumn<bool>("fileBeside");
  QTest::addColumn<bool>("writableFolder");
  QTest::addColumn<bool>("configHomeSet");
  QTest::addColumn<QString>("expected");  // "beside", or the path under the home folder

  QTest::newRow("file beside, writable folder") << true << true << true << "beside";
  QTest::newRow("read-only file beside, read-only folder") << true << false << true << "beside";
  QTest::newRow("no file, writable folder") << false << true << true << "beside";
  QTest::newRow("no file, read-only folder") << false << false << true << "config/kvrtool/KVR.ini";
  QTest::newRow("no file, read-only folder, no XDG_CONFIG_HOME")
      << false << false << false << "home/.config/kvrtool/KVR.ini";
}

void TestSettings::settingsFileLocation() {
  QFETCH(bool, fileBeside);
  QFETCH(bool, writableFolder);
  QFETCH(bool, configHomeSet);
  QFETCH(QString, expected);
  // Only the rows with a read-only folder need an ordinary user; the others give the same answer
  // for root.
  if (!writableFolder && RunningAsRoot()) {
    QString output;
    QVERIFY2(
        kvr::test::RunUnprivileged(QTest::currentTestFunction(), QTest::currentDataTag(), &output),
        qPrintable(output));
    return;
  }
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  const QString installed = dir.filePath(QStringLiteral("bin"));
  QVERIFY(QDir().mkpath(installed));
  const QString beside = installed + QStringLiteral("/KVR.ini");
  if (fileBeside) {
    QVERIFY(WriteFile(beside, "[PARA]\n"));
    // The file is made read-only in each row that has one, so the choice cannot rest on whether it
    // is writable.
    QVERIFY(QFile::setPermissions(beside, QFile::ReadOwner));
  }
  if (!writableFolder)
    QVERIFY(QFile::setPermissions(installed, QFile::ReadOwner | QFile::ExeOwner));
  // Both variables belong to the whole process, so they are put back right after the one call
  // under test and before any check that could leave the function. A null array means the variable
  // was not set, which is not the same as set to nothing; this decides between unsetting and
  // restoring it.
  const QByteArray oldConfig = qgetenv("XDG_CONFIG_HOME");
  const QByteArray oldHome = qgetenv("HOME");
  if (configHomeSet)
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(dir.filePath(QStringLiteral("config"))));
  else
    qunsetenv("XDG_CONFIG_HOME");
  qputenv("HOME", QFile::encodeName(dir.filePath(QStringLiteral("home"))));

  const QString path = kvr::SettingsFilePathFor(installed);
  qputenv("HOME", oldHome);
  if (oldConfig.isNull())
    qunsetenv("XDG_CONFIG_HOME");
  else
    qputenv("XDG_CONFIG_HOME", oldConfig);
  // Write permission comes back so that the temporary folder can be removed.
  QFile::setPermissions(installed, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  // Expected paths other than "beside" are relative to the temporary folder, which holds both the
  // config and the home folder that the variables point to.
  QCOMPARE(path, expected == QLatin1String("beside") ? beside : dir.filePath(expected));
  if (expected != QLatin1String("beside")) {
    // The folder is there for the save at close.
    kvr::TSavedSettings settings;
    // Nothing in the test creates this folder, so a save that goes through proves that
    // SettingsFilePathFor did. Finding the section on loading shows that the file was really
    // written there.
    kvr::TSettingsStore(path).Save(settings);
    QCOMPARE(kvr::TSettingsStore(path).Load().sectionFound, true);
  }
}

void TestSettings::nonIntegerIndexNamesKeyAndFile_data() {
  QTest::addColumn<QByteArray>("ini");
  QTest::addColumn<QString>("key");
  QTest::addColumn<QString>("value");
  QTest::addColumn<QString>("fallback");

  QTest::newRow("RfRate") << QByteArray("[PARA]\nRfRate=abc\n") << "RfRate"
                          << "abc"
                          << "3";
  // The good key before the bad one makes sure that the key named is the one that failed, and not
  // simply the first one read.
  QTest::newRow("PowAmp after a good RfRate")
      << QByteArray("[PARA]\nRfRate=2\nPowAmp=x\n") << "PowAmp"
      << "x"
      << "7";
  QTest::newRow("waketime empty") << QByteArray("[PARA]\nwaketime=\n") << "waketime"
                                  << ""
                                  << "5";
  QTest::newRow("SeriesRate") << QByteArray("[PARA]\nSeriesRate=9600bps\n") << "SeriesRate"
                              << "9600bps"
                              << "3";
  QTest::newRow("SeriesParity with a placeholder")
      << QByteArray("[PARA]\nSeriesParity=%1\n") << "SeriesParity"
      << "%1"
      << "0";
}

// The value "%1" and the folder "%2 x" look like placeholders of the message. Both sides must fill
// in all their parts in one step: with one arg call after another, a later part would be put into
// the text of an earlier one.
void TestSettings::nonIntegerIndexNamesKeyAndFile() {
  QFETCH(QByteArray, ini);
  QFETCH(QString, key);
  QFETCH(QString, value);
  QFETCH(QString, fallback);
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  // A folder name that looks like a placeholder stays as it is.
  QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("%2 x")));
  const QString path = dir.filePath(QStringLiteral("%2 x/KVR.ini"));
  QVERIFY(WriteFile(path, ini));
  // The message stays the conversion's own; the reason says where and what to do.
  QCOMPARE(FailureOf([&] { kvr::TSettingsStore(path).Load(); }),
           QStringLiteral("'%1' is not a valid integer value | key %2 in section [PARA] of %3; "
                          "correct the value, or delete the line to use the default (%4)")
               .arg(value, key, path, fallback));
}

void TestSettings::loadProfile_data() {
  QTest::addColumn<QByteArray>("content");  // "<folder>", "<missing>" or "<unreadable>" else
  // After the path: empty for a profile holding 868.3 and 4 7 5 1 3, else ": reason" or
  // ":line: reason".
  QTest::addColumn<QString>("reason");

  const QByteArray para =
      "[PARA]\r\nSetupBox=ttyUSB0\r\nFrqBox=868.3\r\nRfRate=4\r\nPowAmp=7\r\nwaketime=3\r\n"
      "SeriesRate=5\r\nSeriesParity=1\r\n";
  QTest::newRow("a KVR.ini the window saved") << para << "";
  QTest::newRow("other sections left alone")
      << QByteArray("; ours\n[Other]\nFrqBox=1\nColour=red\n") + para + "[Later]\nx=1\n"
      << "";
  QTest::newRow("comments and blank lines in PARA")
      << QByteArray(para).replace("RfRate", "\r\n; the air rate\r\n# and so on\r\nRfRate") << "";
  QTest::newRow("keys in any case") << QByteArray(para).replace("FrqBox", "FRQBOX") << "";
  QTest::newRow("no PARA section")
      << QByteArray("[Para2]\nFrqBox=868.3\n") << ": no [PARA] section, so not a profile";
  // The length of 8 is given because the data holds zero bytes, and without it the array would end
  // at the first. The literal is split after \x7f because E is a hex digit and would be read as
  // part of the escape.
  QTest::newRow("binary data") << QByteArray(
                                      "\x7f"
                                      "ELF\x02\x01\x00\x00",
                                      8)
                               << ": no [PARA] section, so not a profile";
  // A misspelt key would leave its parameter at a value nobody chose.
  QTest::newRow("misspelt key") << QByteArray(para).replace("FrqBox", "FreqBox")
                                << ":3: unknown key FreqBox in [PARA]; did you mean FrqBox?";
  QTest::newRow("unknown key, nothing near")
      << para + "Colour=red\r\n"
      << ":9: unknown key Colour in [PARA]; the keys are SetupBox, FrqBox, RfRate, PowAmp, "
         "waketime, SeriesRate, SeriesParity";
  // The key comes from the file and ends up in a box or on a terminal, where a raw escape byte
  // could act as a command. It is shown as the four characters \x1b instead.
  QTest::newRow("hostile key shown escaped")
      << para + "Pow\x1b[2JAmp=1\r\n"
      << ":9: unknown key Pow\\x1b[2JAmp in [PARA]; the keys are "
         "SetupBox, FrqBox, RfRate, PowAmp, waketime, SeriesRate, "
         "SeriesParity";
  QTest::newRow("not a key=value line") << QByteArray(para).replace("PowAmp=7", "PowAmp 7")
                                        << ":5: \"PowAmp 7\" in [PARA] is not a key=value line";
  // Names are compared without regard to case, so powamp repeats PowAmp. The plain lookup would
  // quietly take the first; a profile is refused, and both lines are named.
  QTest::newRow("key given twice") << para + "powamp=2\r\n"
                                   << ":9: powamp is given again (first on line 5)";
  QTest::newRow("index not an integer") << QByteArray(para).replace("PowAmp=7", "PowAmp=max")
                                        << ":5: PowAmp=max: 'max' is not a valid integer value";
  QTest::newRow("index outside its list")
      << QByteArray(para).replace("RfRate=4", "RfRate=6")
      << ":4: RfRate=6: outside its list, which a profile gives by position from 0 to 5";
  QTest::newRow("frequency not a number") << QByteArray(para).replace("FrqBox=868.3", "FrqBox=fast")
                                          << ":3: FrqBox=fast: not a frequency from 140 to 960 MHz";
  QTest::newRow("frequency out of range") << QByteArray(para).replace("FrqBox=868.3", "FrqBox=961")
                                          << ":3: FrqBox=961: not a frequency from 140 to 960 MHz";
  QTest::newRow("frequency with escape sequences and markup")
      << QByteArray(para).replace("FrqBox=868.3", "FrqBox=\x1b]0;t\x07<b>BOLD</b>\xe2\x80\xae")
      << ":3: FrqBox=\\x1b]0;t\\x07<b>BOLD</b>\\u202e: not a frequency from 140 to 960 MHz";
  QTest::newRow("index with escape sequences")
      << QByteArray(para).replace("PowAmp=7", "PowAmp=\x1b[2J")
      << ":5: PowAmp=\\x1b[2J: '\\x1b[2J' is not a valid integer value";
  // The filler alone reaches the limit, so the text in front of it takes the file over. The size
  // is the reason given, although the filler would be a comment line and do no harm.
  QTest::newRow("over 1 MiB") << para + QByteArray(kvr::ProfileSizeLimit, ';')
                              << ": larger than 1 MiB, too large for a profile";
  QTest::newRow("missing") << QByteArray("<missing>") << ": no such file";
  QTest::newRow("a folder") << QByteArray("<folder>") << ": not a regular file";
  QTest::newRow("unreadable") << QByteArray("<unreadable>") << ": Permission denied";
}

void TestSettings::loadProfile() {
  QFETCH(QByteArray, content);
  QFETCH(QString, reason);
  // Permission bits do not stop root: as root, the case runs again as an unprivileged user.
  if (content == "<unreadable>" && RunningAsRoot()) {
    QString output;
    QVERIFY2(
        kvr::test::RunUnprivileged(QTest::currentTestFunction(), QTest::currentDataTag(), &output),
        qPrintable(output));
    return;
  }
  QTemporaryDir dir;
  // The name holds a comma and a placeholder, so a message that is put together by repeated arg
  // calls would spoil the path and fail the comparison below.
  const QString path = dir.filePath(QStringLiteral("pair, %1.ini"));
  if (content == "<folder>") {
    QVERIFY(QDir().mkdir(path));
  } else if (content == "<unreadable>") {
    QVERIFY(WriteFile(path, "[PARA]\n"));
    QVERIFY(QFile::setPermissions(path, QFileDevice::WriteOwner));
  } else if (content != "<missing>") {
    QVERIFY(WriteFile(path, content));
  }
  QString why;
  const std::optional<kvr::TProfile> profile = kvr::LoadProfile(path, why);
  if (reason.isEmpty()) {
    QVERIFY2(profile, qPrintable(why));
    // The parameters are in another order than the keys in the file: air rate, power, serial rate,
    // parity, wake time. So RfRate 4, PowAmp 7, waketime 3, SeriesRate 5, SeriesParity 1 becomes
    // {4, 7, 5, 1, 3}, and 868.3 MHz becomes 868300 kHz. The outer parentheses are needed because
    // the commas inside braces would split the macro's arguments.
    QCOMPARE(profile->params, (kvr::TModuleParams{868300, {4, 7, 5, 1, 3}}));
    QVERIFY(profile->Complete());
  } else {
    QVERIFY(!profile);
    // The file is named first, so a box or a terminal says which file is wrong.
    QCOMPARE(why, path + reason);
  }
}

// A key the profile lacks is no error, but it is known, so that whoever takes its value from
// elsewhere can say so.
void TestSettings::profileSaysWhichKeysItLacks_data() {
  QTest::addColumn<QByteArray>("content");
  QTest::addColumn<QStringList>("missing");
  QTest::addColumn<kvr::TModuleParams>("params");

  // The expected parameters mix both sources: 5 for the power comes from the file, while 3, 3, 0
  // and 5 are the defaults for air rate, serial rate, parity and wake time.
  QTest::newRow("frequency and power only")
      << QByteArray("[PARA]\nFrqBox=868.3\nPowAmp=5\n")
      << QStringList{"RfRate", "waketime", "SeriesRate", "SeriesParity"}
      << kvr::TModuleParams{868300, {3, 5, 3, 0, 5}};
  QTest::newRow("no frequency") << QByteArray(
                                       "[PARA]\nRfRate=0\nPowAmp=1\nwaketime=2\n"
                                       "SeriesRate=7\nSeriesParity=2\n")
                                << QStringList{"FrqBox"}
                                << kvr::TModuleParams{434000, {0, 1, 7, 2, 2}};
  // SetupBox is not counted among the missing keys in any row, as the port is no part of the
  // module's parameters.
  QTest::newRow("the port alone") << QByteArray("[PARA]\nSetupBox=ttyUSB0\n")
                                  << QStringList{"FrqBox",   "RfRate",     "PowAmp",
                                                 "waketime", "SeriesRate", "SeriesParity"}
                                  << kvr::FirstStartParams();
}

void TestSettings::profileSaysWhichKeysItLacks() {
  QFETCH(QByteArray, content);
  QFETCH(QStringList, missing);
  QFETCH(kvr::TModuleParams, params);
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("p.ini"));
  QVERIFY(WriteFile(path, content));
  QString why;
  const std::optional<kvr::TProfile> profile = kvr::LoadProfile(path, why);
  QVERIFY2(profile, qPrintable(why));
  QCOMPARE(profile->MissingKeys(), missing);
  QCOMPARE(profile->params, params);
  QCOMPARE(kvr::MissingKeysText(*profile, path),
           path + QStringLiteral(" has no ") + missing.join(QStringLiteral(", ")));
  // The flags in held must agree with the list of missing keys for each field, so a caller may use
  // either. held is indexed by the field's own number, and ProfileKeyOf gives the name that
  // belongs to it.
  for (const kvr::TParamField field : kvr::AllParamFields)
    QCOMPARE(profile->held[std::size_t(field)], !missing.contains(kvr::ProfileKeyOf(field)));
}

// The KVR.ini the window starts from keeps the designed loader's tolerance: what it does not
// know it passes over, where a profile handed over is refused.
void TestSettings::startupFileToleratesWhatAProfileRefuses() {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("KVR.ini"));
  QVERIFY(WriteFile(path, "[PARA]\nFreqBox=868.3\nPowAmp=5\nPowAmp=2\nnot a line\n"));
  const kvr::TSavedSettings saved = kvr::TSettingsStore(path).Load();
  // The misspelt key is passed over, so the frequency stays at its default, and of the two PowAmp
  // lines the first counts.
  QCOMPARE(saved.frequencyText, QStringLiteral("434"));
  QCOMPARE(saved.lists[TParamList::Power], 5);
  QString why;
  QVERIFY(!kvr::LoadProfile(path, why));
  QCOMPARE(why, path + QStringLiteral(":2: unknown key FreqBox in [PARA]; did you mean FrqBox?"));
}

void TestSettings::savedProfileLoadsBackAndKeepsTheRest() {
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("KVR.ini"));
  QVERIFY(
      WriteFile(path, "; kept\r\n[PARA]\r\nSetupBox=ttyUSB1\r\nPowAmp=1\r\n[Other]\r\nx=1\r\n"));
  const kvr::TModuleParams params{868300, {4, 7, 5, 1, 3}};
  QString why;
  QVERIFY2(kvr::SaveProfile(path, QStringLiteral("868.3"), params, why), qPrintable(why));
  // PowAmp keeps its place and gets the new value; the five keys that were missing follow the last
  // line of the section in KVR.ini's order, with the file's CRLF. The port stays, since
  // SaveProfile is given none to write.
  QCOMPARE(ReadFile(path), QByteArray("; kept\r\n[PARA]\r\nSetupBox=ttyUSB1\r\nPowAmp=7\r\n"
                                      "FrqBox=868.3\r\nRfRate=4\r\nwaketime=3\r\nSeriesRate=5\r\n"
                                      "SeriesParity=1\r\n[Other]\r\nx=1\r\n"));
  const std::optional<kvr::TProfile> loaded = kvr::LoadProfile(path, why);
  QVERIFY2(loaded, qPrintable(why));
  QCOMPARE(loaded->params, params);

  // A new file holds the six keys alone, in KVR.ini's order.
  const QString fresh = dir.filePath(QStringLiteral("fresh.ini"));
  // The frequency line takes the text as handed over and not the number in params, which still
  // says 868300 here. The caller has to keep the two in step.
  QVERIFY2(kvr::SaveProfile(fresh, QStringLiteral("433.92"), params, why), qPrintable(why));
  QCOMPARE(ReadFile(fresh), QByteArray("[PARA]\nFrqBox=433.92\nRfRate=4\nPowAmp=7\nwaketime=3\n"
                                       "SeriesRate=5\nSeriesParity=1\n"));

  // Asked for a fresh file, one that is there is replaced by the six keys alone.
  QVERIFY2(kvr::SaveProfile(path, QStringLiteral("433.92"), params, why, true), qPrintable(why));
  // The comment, the port and the [Other] section are gone now, which is the difference from the
  // save further up.
  QCOMPARE(ReadFile(path), ReadFile(fresh));

  const QString nowhere = dir.filePath(QStringLiteral("none/KVR.ini"));
  // SaveProfile raises nothing for a path it cannot write; it returns false and puts the message
  // in why.
  QVERIFY(!kvr::SaveProfile(nowhere, QStringLiteral("433.92"), params, why));
  QVERIFY2(why.startsWith(QStringLiteral("Unable to write to ") + nowhere), qPrintable(why));
}

void TestSettings::idCodeKeptInASectionOfItsOwn_data() {
  QTest::addColumn<QByteArray>("before");  // empty: no file
  QTest::addColumn<QString>("idCode");     // what the window saves; null: none
  QTest::addColumn<QByteArray>("after");

  const QByteArray designed =
      "[PARA]\nSetupBox=COM3\nFrqBox=434\nRfRate=3\nPowAmp=7\nwaketime=5\nSeriesRate=3\n"
      "SeriesParity=0\n";
  // The design value is not written as long as the file has no such key, so the file stays byte
  // for byte the designed one. Once the key exists, as two rows below, the same value must be
  // written, or the old code would remain.
  QTest::newRow("never used: the designed file alone") << QByteArray() << "00000000" << designed;
  QTest::newRow("counted up") << QByteArray() << "00000100"
                              << designed + "[ID]\nNextIdCode=00000100\n";
  QTest::newRow("set back to the design value once kept")
      << designed + "[ID]\nNextIdCode=00000100\n"
      << "00000000" << designed + "[ID]\nNextIdCode=00000000\n";
  // The kept value is shorter than the eight digits of the other rows, and must survive unchanged,
  // as nothing is given to replace it.
  QTest::newRow("nothing to say leaves it") << designed + "[ID]\nNextIdCode=A0010\n"
                                            << QString() << designed + "[ID]\nNextIdCode=A0010\n";
}

// The next ID CODE lives beside the designed keys, never among them: a file of a station that
// never used it is the designed one, and a profile taken from KVR.ini does not carry it.
void TestSettings::idCodeKeptInASectionOfItsOwn() {
  QFETCH(QByteArray, before);
  QFETCH(QString, idCode);
  QFETCH(QByteArray, after);
  QTemporaryDir dir;
  const QString path = dir.filePath(QStringLiteral("KVR.ini"));
  if (!before.isEmpty()) QVERIFY(WriteFile(path, before));
  const kvr::TSettingsStore store(path);
  kvr::TSavedSettings settings;
  settings.port = QStringLiteral("COM3");
  // A null text leaves the optional empty, which tells Save to leave the key alone. An empty
  // optional and the design value are therefore two different requests.
  if (!idCode.isNull()) settings.idCode = idCode;
  store.Save(settings);
  QCOMPARE(ReadFile(path), after);

  const kvr::TSavedSettings loaded = store.Load();
  // The length of "NextIdCode=" is 11, so mid starts at the value and runs to the end of the text.
  // This works because the key is the last line in the rows that have it; a row with lines after
  // it would need another way.
  const qsizetype kept = after.indexOf("NextIdCode=");
  QCOMPARE(loaded.idCode.value_or(QStringLiteral("<none>")),
           kept < 0 ? QStringLiteral("<none>") : QString::fromUtf8(after.mid(kept + 11).trimmed()));
  QString why;
  QVERIFY2(kvr::LoadProfile(path, why), qPrintable(why));
  // Saving a profile into the same file must neither drop the key nor add one, so the number of
  // its occurrences, 0 or 1 in these rows, has to stay the same.
  QVERIFY2(kvr::SaveProfile(path, QStringLiteral("868.3"), kvr::FirstStartParams(), why),
           qPrintable(why));
  QCOMPARE(ReadFile(path).count("NextIdCode"), after.count("NextIdCode"));
}

KVR_TEST_MAIN(TestSettings, QCoreApplication)
#include "tst_settings.moc"
