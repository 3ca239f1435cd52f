/*
 * Gives the widgets the design's colours, font and drop-down lists while the desktop's own style
 * still does the rest of the drawing. TListStyle answers for combo boxes and passes other
 * questions to its base style. Its subControlRect fixes where the text and the arrow go, and both
 * drawing methods ask it for those places, so a change of measure there moves the drawing with it.
 * The palette helpers change only the roles they name and keep the widget's other colours.
 */
#include "app/DesignStyles.h"

#include "app/AppShell.h"
#include "app/Widgets.h"

#include <QApplication>
#include <QComboBox>
#include <QPainter>
#include <QStyleOptionComboBox>

namespace kvr {

QFont WindowFont() { return DesignFont("宋体", 12); }

void SetNavy(QWidget* widget) {
  QPalette palette = widget->palette();
  // Setting a role without a colour group sets it for active, inactive and disabled alike, so
  // disabled text is navy too.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    palette.setColor(role, Navy);
  widget->setPalette(palette);
}

// Starts from the widget's present palette, so a list inside a navy group keeps its navy text.
// Base and Button are both set because a field and a closed list may be filled from different
// roles.
void SetMoneyGreen(QWidget* widget) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Base, MoneyGreen);
  palette.setColor(QPalette::Button, MoneyGreen);
  widget->setPalette(palette);
}

// The base is made anew from the application style's name. Handing over the application's style
// object itself would make this proxy its owner. A QApplication must exist by now.
TListStyle::TListStyle() : QProxyStyle(QApplication::style()->name()) {}

const QPixmap& TListStyle::Arrow() const {
  if (m_arrow.isNull()) m_arrow.load(QStringLiteral(":/images/list-arrow.png"));
  return m_arrow;
}

int TListStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                          QStyleHintReturn* returned) const {
  if (hint == SH_ComboBox_Popup) {
    // A list's open list used to be built at its font change, before it took this style: with
    // the desktop style's arrows above and below the entries, not a scroll bar over them. One
    // built when first opened is built the same.
    const auto* list = qobject_cast<const TDropDownList*>(widget);
    // 0 asks for a plain list below the box instead of a menu-like popup laid over it.
    if (!list || !list->BuildingOpenListForEarlierStyle()) return 0;
  }
  return QProxyStyle::styleHint(hint, option, widget, returned);
}

QRect TListStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                                 SubControl subControl, const QWidget* widget) const {
  if (control == CC_ComboBox) {
    const QRect r = option->rect;
    switch (subControl) {
      case SC_ComboBoxFrame:
        return r;
      case SC_ComboBoxArrow:
        // For a box 69 wide at x 0, right() is 68 and the arrow takes 56 to 67, leaving column 68
        // free; the text gets 3 to 55.
        return QRect(r.right() - PadRight - ArrowWidth + 1, r.top(), ArrowWidth, r.height());
      case SC_ComboBoxEditField:
        return r.adjusted(TextLeft, 0, -PadRight - ArrowWidth, 0);
      default:
        break;
    }
  }
  return QProxyStyle::subControlRect(control, option, subControl, widget);
}

void TListStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                    QPainter* painter, const QWidget* widget) const {
  const auto* box = qstyleoption_cast<const QStyleOptionComboBox*>(option);
  if (control != CC_ComboBox || !box) {
    QProxyStyle::drawComplexControl(control, option, painter, widget);
    return;
  }
  QStyleOptionComboBox frame(*box);
  // The base style draws the box without an arrow; its own would not fit the narrow room. The
  // option is const, so a copy is changed.
  frame.subControls &= ~SC_ComboBoxArrow;
  QProxyStyle::drawComplexControl(control, &frame, painter, widget);
  if (!(box->subControls & SC_ComboBoxArrow)) return;
  const QRect arrow = subControlRect(control, option, SC_ComboBoxArrow, widget);
  painter->save();
  painter->setPen(box->palette.color(QPalette::Mid));
  painter->drawLine(arrow.left(), arrow.top() + 1, arrow.left(), arrow.bottom() - 1);
  // The arrow sits in the middle of the room right of the line, an odd pixel left over
  // going below and to the right of it.
  const QRect room = arrow.adjusted(1, 0, 0, 0);
  const QPixmap& picture = Arrow();
  // The size in logical pixels, so that a high-density picture is centred by the room it takes on
  // screen.
  const QSize size = picture.deviceIndependentSize().toSize();
  painter->drawPixmap(room.left() + (room.width() - size.width()) / 2,
                      room.top() + (room.height() - size.height()) / 2, picture);
  painter->restore();
}

void TListStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
  const auto* box = qstyleoption_cast<const QStyleOptionComboBox*>(option);
  if (element != CE_ComboBoxLabel || !box) {
    QProxyStyle::drawControl(element, option, painter, widget);
    return;
  }
  // Clipped to the edit field, so a long entry stops before the separating line. An editable box
  // shows its text through its line edit, so none is drawn for it here.
  const QRect edit = subControlRect(CC_ComboBox, box, SC_ComboBoxEditField, widget);
  painter->save();
  painter->setClipRect(edit);
  if (!box->currentText.isEmpty() && !box->editable)
    drawItemText(painter, edit, int(box->textAlignment), box->palette, box->state & State_Enabled,
                 box->currentText, QPalette::Text);
  painter->restore();
}

QSize TListStyle::sizeFromContents(ContentsType type, const QStyleOption* option,
                                   const QSize& contents, const QWidget* widget) const {
  // Adds 3 + 1 + 12 = 16 pixels to the width, the same measures subControlRect takes off again.
  if (type == CT_ComboBox) return contents + QSize(TextLeft + PadRight + ArrowWidth, 0);
  return QProxyStyle::sizeFromContents(type, option, contents, widget);
}

// setStyle does not take ownership: the caller must keep `listStyle` alive as long as the box uses
// it.
void StyleList(QComboBox* box, int pixels, QStyle* listStyle) {
  box->setFont(ListFont(pixels));
  box->setStyle(listStyle);
}

TClassicGroupStyle::TClassicGroupStyle() : QProxyStyle(QApplication::style()->name()) {}

}  // namespace kvr
