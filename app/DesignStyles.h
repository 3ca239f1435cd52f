// The design's look on today's desktops: its colours and font, the narrow drop-down lists and
// the classic group boxes.
#pragma once

#include <QColor>
#include <QCommonStyle>
#include <QFont>
#include <QPixmap>
#include <QProxyStyle>

class QComboBox;

namespace kvr {

inline const QColor MoneyGreen(192, 220, 192);
inline const QColor Navy(0, 0, 128);

QFont WindowFont();
void SetNavy(QWidget* widget);
void SetMoneyGreen(QWidget* widget);

// The desktop's drop-down arrow takes a third of the designed lists; a narrow one leaves their
// entries the room they had in the design: the text 3 pixels in from the left, then a line and
// 11 pixels for the arrow, 1 pixel short of the right edge. The open list drops below the box.
// One style object serves every list; the colours are the list's own palette (money-green, and
// navy inside the two parameter groups), in the closed box and in the open list alike.
class TListStyle : public QProxyStyle {
 public:
  static constexpr int ArrowWidth = 12;  // the separating line and 11 pixels for the arrow
  static constexpr int TextLeft = 3, PadRight = 1;

  TListStyle();

  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returned) const override;
  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                       SubControl subControl, const QWidget* widget) const override;
  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                          QPainter* painter, const QWidget* widget) const override;
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override;
  QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                         const QWidget* widget) const override;

 private:
  // The arrow is read when a list is first drawn: reading a picture is work the window need not
  // do before it appears.
  const QPixmap& Arrow() const;

  mutable QPixmap m_arrow;
};

// Gives a list its font of `pixels` and the one list style.
void StyleList(QComboBox* box, int pixels, QStyle* listStyle);

// Group boxes drawn the classic way: an etched frame whose top line runs through the middle of
// the title, as the design has it. The desktop's own style draws the frame below the title,
// where it runs into the controls designed close under it.
class TClassicGroupStyle : public QProxyStyle {
 public:
  TClassicGroupStyle();

  void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                          QPainter* painter, const QWidget* widget) const override {
    if (control == CC_GroupBox)
      m_classic.drawComplexControl(control, option, painter, widget);
    else
      QProxyStyle::drawComplexControl(control, option, painter, widget);
  }

  QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                       SubControl subControl, const QWidget* widget) const override {
    if (control == CC_GroupBox)
      return m_classic.subControlRect(control, option, subControl, widget);
    return QProxyStyle::subControlRect(control, option, subControl, widget);
  }

 private:
  QCommonStyle m_classic;
};

}  // namespace kvr
