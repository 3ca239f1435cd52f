// What kvrctl says about itself: --help and its exit codes.

#include "KvrctlRig.h"

using namespace kvr::test;

class TestKvrctlHelp : public TKvrctlTest {
  Q_OBJECT

 private slots:
  void helpListsExitCodes();
};

void TestKvrctlHelp::helpListsExitCodes() {
  const TRun run = Kvrctl({QStringLiteral("--help")});
  QCOMPARE(run.exitCode, 0);
  for (const char* line : {"  0  success", "  2  usage error", "  3  no module answered",
                           "  4  the module's reply was rejected", "  5  the port could not",
                           "  6  verify: a field differs"})
    QVERIFY2(run.out.contains(line), line);
}

KVR_TEST_MAIN(TestKvrctlHelp, QCoreApplication)
#include "tst_kvrctl_help.moc"
