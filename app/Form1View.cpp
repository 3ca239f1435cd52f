// The window as the configuration control sees it (IConfigView).
#include "app/TypingLimit.h"
#include "app/Unit1.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

using namespace kvr;

// The counterpart of ListControlName: both must name the same control for a parameter. ListIndex
// and SelectListIndex use the result unchecked, so a new parameter needs its case here.
QComboBox* TForm1::ListBox(TParamList list) const {
  switch (list) {
    case TParamList::AirRate:
      return Rf_Rate_Box;
    case TParamList::Power:
      return Pow_Amp;
    case TParamList::SerialRate:
      return Series_Rate_Box;
    case TParamList::Parity:
      return Series_Parity;
    case TParamList::Wake:
      return wake_time;
  }
  return nullptr;
}

QString TForm1::FrequencyText() const { return Freq_Box->text(); }
void TForm1::SetFrequencyText(const QString& text) {
  // validator() returns a const base pointer; the cast holds because CreateControls gives Freq_Box
  // a TTypingLimit and nothing else. The limit is lifted only around setText, so a nine-character
  // "433.92000" goes in whole while typing stays limited.
  auto* limit = static_cast<TTypingLimit*>(const_cast<QValidator*>(Freq_Box->validator()));
  limit->setSuspended(true);
  Freq_Box->setText(text);
  limit->setSuspended(false);
}
int TForm1::ListIndex(TParamList list) const { return ListBox(list)->currentIndex(); }
void TForm1::SelectListIndex(TParamList list, int index) {
  // The index may come from the settings file, so it goes through SelectableIndex before it
  // reaches the box.
  ListBox(list)->setCurrentIndex(SelectableIndex(list, index));
}
// `panel` counts from 0 to 3 and is not checked.
QString TForm1::PanelText(int panel) const { return m_panels[size_t(panel)]->text(); }
void TForm1::SetPanelText(int panel, const QString& text) {
  // The poll sets the same texts over and over; only a change is worth a repaint.
  QLabel* label = m_panels[size_t(panel)];
  if (label->text() != text) label->setText(text);
}
QString TForm1::PanelToolTip(int panel) const { return m_panels[size_t(panel)]->toolTip(); }
void TForm1::SetPanelToolTip(int panel, const QString& text) {
  m_panels[size_t(panel)]->setToolTip(text);
}
void TForm1::SetButtonsEnabled(bool enabled) {
  for (QPushButton* button : {Button1, Button2, Button3})
    button->setEnabled(enabled);
}
// The view is told from the window's present width, not from a stored flag; a width exactly at the
// threshold counts as wide.
bool TForm1::IsWideView() const { return OuterWidth() >= WideThreshold; }
bool TForm1::AutoWriteTicked() const { return AutoWrite->isChecked(); }
void TForm1::SetTxTranscript(const QString& text) { Memo1->setPlainText(text); }
void TForm1::SetRxTranscript(const QString& text) { Memo2->setPlainText(text); }
int TForm1::PortCount() const { return SetupBox->count(); }
QString TForm1::PortAt(int index) const { return SetupBox->itemText(index); }
// -1 when no port is selected.
int TForm1::SelectedPortIndex() const { return SetupBox->currentIndex(); }
// Selecting from the program updates the list's tooltip through currentIndexChanged but does not
// run SetupBoxChange; -1 clears the selection.
void TForm1::SelectPort(int index) { SetupBox->setCurrentIndex(index); }
