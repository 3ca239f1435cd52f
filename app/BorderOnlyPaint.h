#pragma once

#include <QEvent>
#include <QObject>
#include <QPaintEvent>
#include <QWidget>

namespace kvr {

// Frames and group boxes draw only their border and title, which lie outside their contents
// rectangle. A control inside them that is not opaque (a line edit, a list) has its parents
// painted under every update, and the blinking cursor of a focused edit box updates twice a
// second: the group box then lays out its title text again each time only to have it clipped
// away. An update that lies wholly inside the contents has nothing of theirs to draw.
class TBorderOnlyPaint : public QObject {
 public:
  using QObject::QObject;

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    const auto* frame = static_cast<QWidget*>(watched);
    return !frame->autoFillBackground() &&
           frame->contentsRect().contains(
               static_cast<QPaintEvent*>(event)->region().boundingRect());
  }
};

}  // namespace kvr
