// What kvrctl says about itself: --help and its exit codes, which the manual page and the README
// must say alike.

#include "KvrctlRig.h"
#include "OptionTable.h"

#include <QFile>

using namespace kvr::test;

namespace {

// An exit code as a document lists it, and what it means there.
using TExitLine = std::pair<QString, QString>;

// The table's rows, the code as `spaced` documents write it.
QList<TExitLine> TableRows(bool spaced) {
  QList<TExitLine> rows;
  for (const kvr::cli::TExitRow& row : kvr::cli::KvrctlTable().exits)
    rows << TExitLine{row.CodeText(spaced), row.meaning};
  return rows;
}

// "Exit status:" of --help: a paragraph per code, its lines joined.
QList<TExitLine> HelpRows(const QString& help) {
  static const QRegularExpression first(QStringLiteral("^  (\\S+)  (.*)$"));
  static const QRegularExpression more(QStringLiteral("^     (\\S.*)$"));
  QList<TExitLine> rows;
  const QStringList lines = help.section(QStringLiteral("\nExit status:\n"), 1).split('\n');
  for (const QString& line : lines) {
    if (const auto match = first.match(line); match.hasMatch())
      rows << TExitLine{match.captured(1), match.captured(2)};
    else if (const auto match = more.match(line); match.hasMatch() && !rows.isEmpty())
      rows.last().second += QLatin1Char(' ') + match.captured(1);
  }
  return rows;
}

// The codes of the manual page's EXIT STATUS, in roff: ".TP", then ".B CODE".
QStringList ManCodes(const QString& page) {
  static const QRegularExpression tag(QStringLiteral("^\\.TP\\n\\.B (.+)$"),
                                      QRegularExpression::MultilineOption);
  const QString section =
      page.section(QStringLiteral(".SH EXIT STATUS\n"), 1).section(QStringLiteral("\n.SH "), 0, 0);
  QStringList codes;
  for (auto it = tag.globalMatch(section); it.hasNext();)
    codes << it.next().captured(1);
  return codes;
}

// The README's table of exit codes, its markup of names left out.
QList<TExitLine> ReadmeRows(const QString& readme) {
  QList<TExitLine> rows;
  const QString table = readme.section(QStringLiteral("| exit code | meaning |\n|---|---|\n"), 1)
                            .section(QStringLiteral("\n\n"), 0, 0);
  for (const QString& line : table.split('\n')) {
    const QStringList cells = line.split(QStringLiteral(" | "));
    if (cells.size() != 2 || !line.startsWith(QStringLiteral("| ")) ||
        !line.endsWith(QStringLiteral(" |")))
      return {{QStringLiteral("not a row"), line}};
    rows << TExitLine{cells[0].mid(2), QString(cells[1]).remove(QLatin1Char('`')).chopped(2)};
  }
  return rows;
}

QString Text(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

class TestKvrctlHelp : public TKvrctlTest {
  Q_OBJECT

 private slots:
  void helpListsExitCodes();
  void exitCodesAgreeEverywhere();
};

void TestKvrctlHelp::helpListsExitCodes() {
  const TRun run = Kvrctl({QStringLiteral("--help")});
  QCOMPARE(run.exitCode, 0);
  for (const char* line : {"  0  success", "  2  usage error", "  3  no module answered",
                           "  4  the module's reply was rejected", "  5  the port could not",
                           "  6  verify: a field differs"})
    QVERIFY2(run.out.contains(line), line);
}

// The exit codes are the table's rows, in --help and the manual page made from it and in the
// README's table, each code once and in order.
void TestKvrctlHelp::exitCodesAgreeEverywhere() {
  QList<int> codes;
  for (const kvr::cli::TExitRow& row : kvr::cli::KvrctlTable().exits)
    codes << row.code;
  QList<int> ordered = codes;
  std::sort(ordered.begin(), ordered.end());
  ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
  QCOMPARE(codes, ordered);

  const TRun help = Kvrctl({QStringLiteral("--help")});
  QCOMPARE(help.exitCode, 0);
  QCOMPARE(HelpRows(QString::fromUtf8(help.out)), TableRows(false));

  const QString page = Text(BinDir() + QStringLiteral("/../share/man/man1/kvrctl.1"));
  QVERIFY(!page.isEmpty());
  QStringList spaced;
  for (const TExitLine& row : TableRows(true))
    spaced << row.first;
  QCOMPARE(ManCodes(page), spaced);

  const QString readme = Text(QFINDTESTDATA("../../README.md"));
  QVERIFY(!readme.isEmpty());
  QCOMPARE(ReadmeRows(readme), TableRows(true));
}

KVR_TEST_MAIN(TestKvrctlHelp, QCoreApplication)
#include "tst_kvrctl_help.moc"
