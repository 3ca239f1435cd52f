// The main window on a scripted line and a virtual clock, for the tests of what the user meets
// in it: every answer, late or in time, lands at an exact moment.
#pragma once

#include "app/Unit1.h"
#include "support/FakeLine.h"
#include "support/RecordingFeedback.h"

#include <QComboBox>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace kvr::test {

// The window on a scripted line and a virtual clock: each wait ends exactly where the test says,
// and a click, a change of port or the closing of the window lands inside the wait it names.
// The poll and the auto-write run only when the test runs them, so every count is exact.
struct TVirtualWindow {
  TVirtualClock clock;
  TFakeLink link{clock};
  std::unique_ptr<IStepTimer> stepTimer;
  // A step timer for the next window; the window there was goes first, as the timer was its own.
  IStepTimer* newStepTimer() {
    form.reset();
    stepTimer = clock.NewTimer();
    return stepTimer.get();
  }
  TRecordingFeedback feedback;
  QTemporaryDir dir;
  std::unique_ptr<TForm1> form;
  QString chosenFile;  // what the parameter menu's file dialog answers
  std::shared_ptr<TFakeModule> a =
      link.Plug(QStringLiteral("ttyA"), std::make_shared<TFakeModule>());

  TVirtualWindow() {
    auto b = link.Plug(QStringLiteral("ttyB"), std::make_shared<TFakeModule>());
    b->family = 35;
    b->params = {868300, {5, 2, 4, 1, 9}};
  }
  QString iniPath() const { return dir.filePath(QStringLiteral("KVR.ini")); }
  QByteArray readIni() const {
    QFile file(iniPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }
  void writeIni(const QByteArray& content) {
    QFile file(iniPath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
  }
  // The window on `ports`, opening the remembered one (else the first); the poll is the test's
  // to run.
  TForm1& open(const QStringList& ports = {QStringLiteral("ttyA"), QStringLiteral("ttyB")}) {
    TForm1Options options;
    options.settingsPath = iniPath();
    options.feedback = &feedback;
    options.locale = QLocale::c();
    options.enumeratePorts = [ports](QStringList& out) { out = ports; };
    options.link = &link;
    options.stepTimer = newStepTimer();
    options.watchPorts = false;
    options.chooseProfileFile = [this](TFileChoice) { return chosenFile; };
    form = std::make_unique<TForm1>(std::move(options));
    form->Timer2->stop();
    settle();
    return *form;
  }
  // Lets the exchange under way (the port's opening, a Read, a Write) run to its end.
  void settle() {
    if (!clock.RunWhile([this] { return form->Session().Busy(); }))
      qWarning("the window's exchange never ended");
  }
  // The window on ttyA with the module there detected.
  TForm1& openDetected() {
    open();
    form->Timer2Timer();
    settle();
    form->Timer2->stop();
    feedback.clear();
    link.sent.clear();
    return *form;
  }
  // A poll as Timer2 runs it, and the auto-write if it started Timer3.
  void poll(int n = 1) {
    for (int i = 0; i < n; ++i) {
      form->Timer2Timer();
      settle();
      if (!form->Timer3->isActive()) continue;
      form->Timer3Timer();
      settle();
    }
  }
  // The user picks ttyB in PC Series.
  void chooseB() {
    form->SetupBox->setCurrentIndex(1);
    form->SetupBoxChange();
    settle();
  }
  // The buttons, as the user clicks them, each run to its end.
  void write() {
    form->Button1Click();
    settle();
  }
  void read() {
    form->Button2Click();
    settle();
  }
};

}  // namespace kvr::test
