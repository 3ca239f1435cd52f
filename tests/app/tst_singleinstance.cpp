// The single-instance guard: a later start finds the first, asks it to bring its window to the
// front, and a first copy that has ended leaves nothing that stops the next.

#include "app/AppShell.h"
#include "support/TestMain.h"

#include <QWidget>
#include <QtTest>

using namespace kvr;

class TestSingleInstance : public QObject {
  Q_OBJECT

 private slots:
  void laterStartAsksTheFirstToRaise();
  void tokenIsHandedOverOnlyWhenPlausible_data();
  void tokenIsHandedOverOnlyWhenPlausible();
  void nextStartAfterTheFirstEnded();
  void bringToFrontShowsAMinimisedWindow();
};

void TestSingleInstance::laterStartAsksTheFirstToRaise() {
  TSingleInstance first(QStringLiteral("guard-a"));
  QVERIFY(first.acquired());
  int raised = 0;
  first.ListenForRaise([&](const QByteArray&) { ++raised; });

  TSingleInstance second(QStringLiteral("guard-a"));
  QVERIFY(!second.acquired());
  QVERIFY(second.AskToRaise());
  QTRY_COMPARE(raised, 1);
  QVERIFY(second.AskToRaise());
  QTRY_COMPARE(raised, 2);
}

void TestSingleInstance::tokenIsHandedOverOnlyWhenPlausible_data() {
  QTest::addColumn<QByteArray>("token");
  QTest::addColumn<QByteArray>("handed");
  QTest::newRow("none") << QByteArray() << QByteArray();
  QTest::newRow("a desktop's token")
      << QByteArray("kwin-12_TIME345") << QByteArray("kwin-12_TIME345");
  QTest::newRow("with a line break") << QByteArray("a\nb") << QByteArray();
  QTest::newRow("with an equals sign") << QByteArray("LD_PRELOAD=x") << QByteArray();
  QTest::newRow("far too long") << QByteArray(4096, 'x') << QByteArray();
}

void TestSingleInstance::tokenIsHandedOverOnlyWhenPlausible() {
  QFETCH(QByteArray, token);
  QFETCH(QByteArray, handed);
  const QByteArray saved = qgetenv("XDG_ACTIVATION_TOKEN");
  qunsetenv("DESKTOP_STARTUP_ID");
  TSingleInstance first(QStringLiteral("guard-b"));
  QVERIFY(first.acquired());
  QList<QByteArray> tokens;
  first.ListenForRaise([&](const QByteArray& t) { tokens << t; });
  qputenv("XDG_ACTIVATION_TOKEN", token);
  TSingleInstance second(QStringLiteral("guard-b"));
  second.AskToRaise();
  qputenv("XDG_ACTIVATION_TOKEN", saved);
  QTRY_COMPARE(tokens.size(), 1);
  QCOMPARE(tokens[0], handed);
}

void TestSingleInstance::nextStartAfterTheFirstEnded() {
  {
    TSingleInstance first(QStringLiteral("guard-c"));
    QVERIFY(first.acquired());
    first.ListenForRaise([](const QByteArray&) {});
  }
  // Nobody listens: the later start is told so and simply starts.
  TSingleInstance next(QStringLiteral("guard-c"));
  QVERIFY(next.acquired());
  QVERIFY(!next.AskToRaise());
  int raised = 0;
  next.ListenForRaise([&](const QByteArray&) { ++raised; });
  TSingleInstance later(QStringLiteral("guard-c"));
  QVERIFY(!later.acquired());
  QVERIFY(later.AskToRaise());
  QTRY_COMPARE(raised, 1);
}

void TestSingleInstance::bringToFrontShowsAMinimisedWindow() {
  QWidget window;
  window.showMinimized();
  QVERIFY(window.windowState() & Qt::WindowMinimized);
  BringToFront(window);
  QVERIFY(window.isVisible());
  QVERIFY(!(window.windowState() & Qt::WindowMinimized));
}

KVR_TEST_MAIN(TestSingleInstance, QApplication)
#include "tst_singleinstance.moc"
