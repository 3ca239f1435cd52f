// The single-instance guard: a later start finds the first, asks it to bring its window to the
// front, and a first copy that has ended leaves nothing that stops the next.

#include "app/AppShell.h"
#include "support/TestMain.h"

#include <QFile>
#include <QStandardPaths>
#include <QWidget>
#include <QtTest>

#include <cstring>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kvr;

class TestSingleInstance : public QObject {
  Q_OBJECT

 private slots:
  void laterStartAsksTheFirstToRaise();
  void tokenIsHandedOverOnlyWhenPlausible_data();
  void tokenIsHandedOverOnlyWhenPlausible();
  void nextStartAfterTheFirstEnded();
  void bringToFrontShowsAMinimisedWindow();
  void silentConnectionsHoldUpNothing();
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

// Connections that say nothing (a stuck later start, or a program playing with the socket) are
// read as their bytes come: none holds up the event loop or a later start behind it, and one
// that speaks late is still heard.
void TestSingleInstance::silentConnectionsHoldUpNothing() {
  const QByteArray saved = qgetenv("XDG_ACTIVATION_TOKEN");
  qunsetenv("DESKTOP_STARTUP_ID");
  TSingleInstance first(QStringLiteral("guard-d"));
  QVERIFY(first.acquired());
  QList<QByteArray> tokens;
  first.ListenForRaise([&](const QByteArray& token) { tokens << token; });
  const QString socket =
      QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + "/guard-d.raise";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray path = QFile::encodeName(socket);
  std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
  // All but one of those read at once: a reader that waited for each in turn, even a tenth of a
  // second, would stall the loop for longer than the later start below is given.
  std::vector<int> silent;
  for (int i = 0; i < TSingleInstance::MaxRaiseConnections - 1; ++i) {
    silent.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    QVERIFY(::connect(silent.back(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            0);
    // Taken from the socket's queue as they come, as the window's loop would.
    QCoreApplication::processEvents();
  }
  qputenv("XDG_ACTIVATION_TOKEN", "late-start");
  TSingleInstance later(QStringLiteral("guard-d"));
  QVERIFY(later.AskToRaise());
  qputenv("XDG_ACTIVATION_TOKEN", saved);
  QTRY_VERIFY(tokens.contains("late-start"));

  QCOMPARE(::write(silent[0], "slow-start", 10), ssize_t(10));
  ::close(silent[0]);
  QTRY_VERIFY(tokens.contains("slow-start"));
  for (std::size_t i = 1; i < silent.size(); ++i)
    ::close(silent[i]);
}

KVR_TEST_MAIN(TestSingleInstance, QApplication)
#include "tst_singleinstance.moc"
