// The window's two small widgets of its own: a picture box and a label that reports a double
// click.
#pragma once

#include <QLabel>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace kvr {

// A picture shown at its own size when it fits, else shrunk to fit with its proportions kept,
// never enlarged, at the top left; a click is reported.
class TImageBox : public QWidget {
  Q_OBJECT
 public:
  explicit TImageBox(QWidget* parent = nullptr);
  void setPicture(const QPixmap& picture);
  // The picture is read from `path` only when it is first painted or asked for, so a picture
  // that starts hidden costs nothing at start-up.
  void setPictureFile(const QString& path);
  const QPixmap& picture() const;

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  mutable QPixmap m_picture;
  mutable QString m_pictureFile;
};

// A label that reports a double click.
class TDblClickLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;

 signals:
  void doubleClicked();

 protected:
  void mouseDoubleClickEvent(QMouseEvent* event) override;
};

}  // namespace kvr
