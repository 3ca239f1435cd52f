#pragma once

#include "protocol/ModuleParams.h"

#include <QString>

namespace kvr {

// What the configuration control needs of the main window, and nothing more.
class IConfigView {
 public:
  virtual ~IConfigView() = default;

  virtual QString FrequencyText() const = 0;
  virtual void SetFrequencyText(const QString& text) = 0;
  // The selected index of a parameter list, -1 for none.
  virtual int ListIndex(TParamList list) const = 0;
  // Selects an index; one without an entry leaves the list with no selection.
  virtual void SelectListIndex(TParamList list, int index) = 0;

  // Status bar panels 0 to 3.
  virtual QString PanelText(int panel) const = 0;
  virtual void SetPanelText(int panel, const QString& text) = 0;
  // What hovering over a panel shows; empty for nothing.
  virtual QString PanelToolTip(int /*panel*/) const { return {}; }
  virtual void SetPanelToolTip(int /*panel*/, const QString& /*text*/) {}

  // Write, Read and About.
  virtual void SetButtonsEnabled(bool enabled) = 0;
  virtual bool IsWideView() const = 0;
  virtual bool AutoWriteTicked() const = 0;

  virtual void SetTxTranscript(const QString& text) = 0;
  virtual void SetRxTranscript(const QString& text) = 0;

  // The port list. Selecting from here is not a user's choice and starts nothing.
  virtual int PortCount() const = 0;
  virtual QString PortAt(int index) const = 0;
  virtual int SelectedPortIndex() const = 0;
  virtual void SelectPort(int index) = 0;
};

}  // namespace kvr
