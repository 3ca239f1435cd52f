// Feedback that records instead of beeping and showing boxes. A box can stay "open" for a while
// with events dispatched meanwhile, the way a real modal box lets polls run inside it.
#pragma once

#include "window/Feedback.h"

#include <QEventLoop>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace kvr::test {

class TRecordingFeedback : public IFeedback {
 public:
  struct TBox {
    QString text;
    QString title;
    bool owned;
    QString detail;
  };

  void ErrorBeep() override {
    ++errorBeeps;
    events << QStringLiteral("error-beep");
  }
  void SuccessBeep() override {
    ++successBeeps;
    events << QStringLiteral("success-beep");
  }
  void MessageBox(const QString& text, const QString& title, bool owned,
                  const QString& detail = {}) override {
    boxes.append({text, title, owned, detail});
    events << QStringLiteral("box:") + text;
    if (whileOpen) std::exchange(whileOpen, {})();
    if (boxOpenMs <= 0) return;
    // Open for a while, as a modal box is, with the window's events dispatched meanwhile.
    QEventLoop loop;
    m_loop = &loop;
    QTimer::singleShot(boxOpenMs, &loop, &QEventLoop::quit);
    loop.exec();
    m_loop = nullptr;
  }
  void DismissBoxes() override {
    if (!m_loop) return;
    ++dismissed;
    m_loop->quit();
  }

  void clear() {
    errorBeeps = successBeeps = 0;
    boxes.clear();
    events.clear();
  }

  int errorBeeps = 0;
  int successBeeps = 0;
  QList<TBox> boxes;
  QStringList events;
  // Boxes closed because the main window closed.
  int dismissed = 0;
  // How long each box stays open, in milliseconds.
  int boxOpenMs = 0;
  // Runs once, as the next box opens.
  std::function<void()> whileOpen;

 private:
  QEventLoop* m_loop = nullptr;  // the box open now
};

}  // namespace kvr::test
