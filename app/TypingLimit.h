#pragma once

#include <QLineEdit>
#include <QValidator>

namespace kvr {

// Limits what the user types without cutting a longer text that was set from outside: typing
// may not grow the text past the limit, deleting is always allowed.
class TTypingLimit : public QValidator {
 public:
  TTypingLimit(QLineEdit* edit, int limit)
      : QValidator(edit), m_limit(limit), m_length(edit->text().size()) {
    connect(edit, &QLineEdit::textChanged, this,
            [this](const QString& text) { m_length = text.size(); });
  }

  // Text set by the program (from KVR.ini, from a module) is taken whole.
  void setSuspended(bool suspended) { m_suspended = suspended; }

  State validate(QString& input, int& pos) const override;

 private:
  int m_limit;
  qsizetype m_length;  // the text before the change being validated
  bool m_suspended = false;
};

// Sets the text of an edit box whole, past its typing limit if it has one, as text the program
// sets (from KVR.ini, from a module, a counted-up ID) is taken.
void SetWholeText(QLineEdit* edit, const QString& text);

}  // namespace kvr
