// The main window's parameter menu: load and save a profile, verify the module against the
// controls; and a profile file dropped onto the window. No visible control is added: the menu
// opens on the parameter area and its shortcuts work anywhere in the window.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QAction;
class TForm1;

namespace kvr {

class TProfileActions : public QObject {
  Q_OBJECT

 public:
  // Asks the user for a file to load (save false) or to save to (save true); empty when the
  // user gave up. The window's default is a file dialog; tests put in a name of their own.
  using TChooseFile = std::function<QString(bool save)>;

  TProfileActions(TForm1& form, TChooseFile choose);

  // "Load parameters...", "Save parameters as...", "Verify module".
  QAction* LoadAction() const { return m_load; }
  QAction* SaveAction() const { return m_save; }
  QAction* VerifyAction() const { return m_verify; }

  // Puts the profile's six values into the controls, the port list untouched. A file that is
  // not a profile gets a box naming it and why, and changes nothing.
  void LoadFrom(const QString& path);
  void SaveTo(const QString& path);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Refuse(const QString& why);

  TForm1& m_form;
  TChooseFile m_choose;
  QAction* m_load = nullptr;
  QAction* m_save = nullptr;
  QAction* m_verify = nullptr;
};

}  // namespace kvr
