// KVR.ini: read when the window is built, written when it closes.
#include "app/AppShell.h"
#include "app/TypingLimit.h"
#include "app/Unit1.h"
#include "settings/Error.h"
#include "settings/SettingsStore.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

using namespace kvr;

void TForm1::LoadSettings() {
  const TSavedSettings saved = TSettingsStore(m_options.settingsPath).Load();
  m_rememberedPort = saved.port;
  SetFrequencyText(saved.frequencyText);
  for (TParamList list : AllParamLists)
    SelectListIndex(list, saved.lists[list]);
  if (saved.idCode) SetWholeText(Edit1, *saved.idCode);
  AutoWrite->setChecked(false);
}

void TForm1::FormClose() {
  TSavedSettings settings;
  settings.port = m_session->IsOpen() ? SetupBox->currentText() : DefaultPortName();
  settings.frequencyText = Freq_Box->text();
  for (TParamList list : AllParamLists)
    settings.lists[list] = ListIndex(list);
  // The ID the next unit gets, so that a restart never hands one out twice.
  settings.idCode = Edit1->text();
  QString failure;
  try {
    TSettingsStore(m_options.settingsPath).Save(settings);
  } catch (const TError& error) {
    failure = error.message();
  }
  // The port is released and the window closes even when the settings could not be saved.
  m_control->Shutdown();
  if (!failure.isEmpty()) ShowDefaultError(failure);
}
