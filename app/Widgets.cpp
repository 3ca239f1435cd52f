/*
 * Puts off costly work until its result is needed. TImageBox keeps a file path until picture() is
 * called; TDropDownList notes font and style changes as flags, and CatchUp() hands them to
 * QComboBox before a popup, size hint or mouse press or release is dealt with.
 */
#include "app/Widgets.h"

#include <QMouseEvent>
#include <QPainter>

#include <utility>

namespace kvr {

TImageBox::TImageBox(QWidget* parent) : QWidget(parent) {}

void TImageBox::setPicture(const QPixmap& picture) {
  m_picture = picture;
  m_pictureFile.clear();
  update();
}

void TImageBox::setPictureFile(const QString& path) {
  m_picture = QPixmap();
  m_pictureFile = path;
  update();
}

const QPixmap& TImageBox::picture() const {
  // The path is cleared before loading, so an unreadable file is tried once and leaves a null
  // picture, which paintEvent() skips.
  if (!m_pictureFile.isEmpty()) m_picture.load(std::exchange(m_pictureFile, QString()));
  return m_picture;
}

void TImageBox::paintEvent(QPaintEvent*) {
  if (picture().isNull()) return;
  QSize size = m_picture.deviceIndependentSize().toSize();
  // A 466 by 100 picture in a 233 by 73 box is drawn 233 by 50.
  if (size.width() > width() || size.height() > height())
    size.scale(this->size(), Qt::KeepAspectRatio);
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawPixmap(QRect(QPoint(0, 0), size), m_picture);
}

void TImageBox::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    emit clicked();
}

void TDblClickLabel::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit doubleClicked();
}

void TDropDownList::showPopup() {
  CatchUp();
  QComboBox::showPopup();
}

// The hints the list keeps are forgotten at a change of font or style: one asked for must come
// after those changes.
QSize TDropDownList::sizeHint() const {
  CatchUp();
  return QComboBox::sizeHint();
}

QSize TDropDownList::minimumSizeHint() const {
  CatchUp();
  return QComboBox::minimumSizeHint();
}

void TDropDownList::mousePressEvent(QMouseEvent* event) {
  CatchUp();
  QComboBox::mousePressEvent(event);
}

void TDropDownList::mouseReleaseEvent(QMouseEvent* event) {
  CatchUp();
  QComboBox::mouseReleaseEvent(event);
}

void TDropDownList::changeEvent(QEvent* event) {
  const bool font = event->type() == QEvent::FontChange;
  if (m_caughtUp || !(font || event->type() == QEvent::StyleChange)) {
    QComboBox::changeEvent(event);
    return;
  }
  // Remembers the order, which the two flags alone would lose: CatchUp() always replays font
  // before style.
  if (font && !m_styleChanged) m_fontBeforeStyle = true;
  (font ? m_fontChanged : m_styleChanged) = true;
  // The closed box draws with its own font and style: it only needs repainting.
  QWidget::changeEvent(event);
}

void TDropDownList::CatchUp() const {
  if (m_caughtUp) return;
  // Set before the replay, so a CatchUp() reached again from inside it returns at once, and later
  // changes go straight to QComboBox.
  m_caughtUp = true;
  auto* self = const_cast<TDropDownList*>(this);
  if (m_fontChanged) {
    // Font then style gives true; style then font gives false.
    m_building = m_fontBeforeStyle && m_styleChanged;
    QEvent change(QEvent::FontChange);
    self->QComboBox::changeEvent(&change);
    m_building = false;
  }
  if (m_styleChanged) {
    QEvent change(QEvent::StyleChange);
    self->QComboBox::changeEvent(&change);
  }
}

}  // namespace kvr
