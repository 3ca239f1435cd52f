#include "app/DesktopFeedback.h"

#include <QApplication>
#include <QEventLoop>
#include <QMessageBox>

#include <canberra.h>

namespace kvr {

TDesktopFeedback::TDesktopFeedback() {
  if (ca_context_create(&m_sound) != CA_SUCCESS) m_sound = nullptr;
}

TDesktopFeedback::~TDesktopFeedback() {
  if (m_sound) ca_context_destroy(m_sound);
}

void TDesktopFeedback::Play(const char* eventId) {
  if (!m_sound) {
    QApplication::beep();
    return;
  }
  // A machine without a sound server answers with an error and plays nothing; a beep that
  // cannot be heard is no reason to disturb the user.
  ca_context_play(m_sound, 0, CA_PROP_EVENT_ID, eventId, nullptr);
}

void TDesktopFeedback::ErrorBeep() { Play("dialog-error"); }

void TDesktopFeedback::SuccessBeep() { Play("dialog-information"); }

void TDesktopFeedback::MessageBox(const QString& text, const QString& title, bool owned,
                                  const QString& detail) {
  QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok);
  box.setObjectName(QStringLiteral("MessageBox"));
  box.setInformativeText(detail);
  m_open.append(&box);
  if (owned) {
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
  } else {
    // Not modal, yet the caller still waits for it: exec() would make it modal.
    box.setWindowModality(Qt::NonModal);
    QEventLoop loop;
    QObject::connect(&box, &QMessageBox::finished, &loop, &QEventLoop::quit);
    box.show();
    loop.exec();
  }
  m_open.removeAll(&box);
}

void TDesktopFeedback::DismissBoxes() {
  const auto open = m_open;
  for (const QPointer<QMessageBox>& box : open)
    if (box) box->done(QMessageBox::Ok);
}

}  // namespace kvr
