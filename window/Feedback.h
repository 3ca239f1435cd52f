#pragma once

#include <QString>

namespace kvr {

// How the control layer reaches the user: two beeps and a message box.
class IFeedback {
 public:
  virtual ~IFeedback() = default;
  virtual void ErrorBeep() = 0;
  virtual void SuccessBeep() = 0;
  // Shows a box with the error icon and OK, and returns once it is closed; events go on being
  // dispatched meanwhile. An owned box belongs to the application and keeps every window of it
  // disabled; a box without owner leaves the main window usable. A detail, when given, is shown
  // under the text: the reason behind it, for the user who wants to know.
  virtual void MessageBox(const QString& text, const QString& title, bool owned,
                          const QString& detail = {}) = 0;
  // The main window is closing: close any box still open.
  virtual void DismissBoxes() {}
};

}  // namespace kvr
