// The window's small widgets of its own: a picture box, a label that reports a double click
// and a drop-down list that builds its open list when first opened.
#pragma once

#include <QComboBox>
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

// A drop-down list that builds its open list (a window of its own with a view, scrollers and a
// delegate) when it is first opened. A plain list builds it at the first change of its font or
// style, and the window gives every list both before it is shown: seven open lists nobody has
// opened yet were a good part of the time before the window appeared.
class TDropDownList : public QComboBox {
  Q_OBJECT
 public:
  using QComboBox::QComboBox;
  void showPopup() override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // True while the open list is being built for a change of font that came before the list took
  // a style of its own: it is to be the open list a plain list built at that change, under the
  // style it had then.
  bool BuildingOpenListForEarlierStyle() const { return m_building; }

 protected:
  void changeEvent(QEvent* event) override;
  // A click builds the open list before it opens it.
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  // Lets the list act on the font and style changes it was spared.
  void CatchUp() const;

  mutable bool m_fontChanged = false;
  mutable bool m_styleChanged = false;
  mutable bool m_caughtUp = false;
  mutable bool m_fontBeforeStyle = false;
  mutable bool m_building = false;
};

}  // namespace kvr
