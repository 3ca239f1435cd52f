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
  if (!m_pictureFile.isEmpty()) m_picture.load(std::exchange(m_pictureFile, QString()));
  return m_picture;
}

void TImageBox::paintEvent(QPaintEvent*) {
  if (picture().isNull()) return;
  QSize size = m_picture.deviceIndependentSize().toSize();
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

}  // namespace kvr
