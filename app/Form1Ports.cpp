// The port list: filled at start, and following the system's ports as devices come and go.
#include "app/Unit1.h"
#include "serial/PortDiscovery.h"
#include "serial/PortIdentity.h"

#include <QComboBox>

using namespace kvr;

void TForm1::ListPorts() {
  QStringList ports;
  m_options.enumeratePorts(ports);
  FillPortList(ports);
}

void TForm1::FillPortList(const QStringList& ports) {
  SetupBox->clear();
  SetupBox->addItems(ports);
  DescribePorts();
}

void TForm1::DescribePorts() {
  for (int i = 0; i < SetupBox->count(); ++i)
    SetupBox->setItemData(i, PortDescription(SetupBox->itemText(i)), Qt::ToolTipRole);
  SetupBox->setToolTip(SetupBox->currentData(Qt::ToolTipRole).toString());
}

void TForm1::PortsChanged() {
  if (m_closed) return;
  QStringList ports;
  m_options.enumeratePorts(ports);
  // The selected entry stays, even while its device is away: it is the port the window has
  // open, and it is reopened when the device returns.
  const int selectedIndex = SetupBox->currentIndex();
  const QString selected = selectedIndex >= 0 ? SetupBox->itemText(selectedIndex) : QString();
  if (selectedIndex >= 0 && !ports.contains(selected)) {
    ports << selected;
    SortPortNames(ports);
  }
  QStringList shown;
  for (int i = 0; i < SetupBox->count(); ++i)
    shown << SetupBox->itemText(i);
  if (shown != ports) {
    // Filling the list is no choice of the user's: SetupBoxChange follows `activated` only.
    FillPortList(ports);
    SetupBox->setCurrentIndex(selectedIndex >= 0 ? int(ports.indexOf(selected)) : -1);
  }
  m_control->ReconnectIfBack();
}
