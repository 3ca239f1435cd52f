// The about window: the utility's name, version, web address and what it is for.
#pragma once

#include <QDialog>

class QLabel;
class QFrame;
class QPlainTextEdit;
class QPushButton;

namespace kvr {
class TImageBox;
}

class TForm2 : public QDialog {
  Q_OBJECT

 public:
  explicit TForm2(QWidget* parent = nullptr);

  kvr::TImageBox* Image1 = nullptr;
  QLabel* Label2 = nullptr;   // version
  QLabel* Label7 = nullptr;   // telephone
  QLabel* Label3 = nullptr;   // author
  QLabel* Label11 = nullptr;  // fax
  QLabel* Label9 = nullptr;
  QLabel* Label6 = nullptr;  // the web address, as a link
  QLabel* Label4 = nullptr;
  QLabel* Label10 = nullptr;  // e-mail
  QLabel* Label5 = nullptr;   // company
  QFrame* Panel2 = nullptr;
  QFrame* Panel1 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QPushButton* Button1 = nullptr;

 public slots:
  void Label6Click();
  void Button1Click();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};
