#include "app/DesktopFeedback.h"

#include "app/AppShell.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QLibrary>
#include <QMessageBox>

#include <canberra.h>

namespace kvr {
namespace {

// The three calls of the sound library, resolved when it is first needed.
struct TSoundLibrary {
  decltype(&ca_context_create) create = nullptr;
  decltype(&ca_context_destroy) destroy = nullptr;
  decltype(&ca_context_play) play = nullptr;

  static const TSoundLibrary& Get() {
    static const TSoundLibrary library = [] {
      TSoundLibrary calls;
      QLibrary so(QStringLiteral("canberra"), 0);
      if (!so.load()) return calls;
      calls.create =
          reinterpret_cast<decltype(&ca_context_create)>(so.resolve("ca_context_create"));
      calls.destroy =
          reinterpret_cast<decltype(&ca_context_destroy)>(so.resolve("ca_context_destroy"));
      calls.play = reinterpret_cast<decltype(&ca_context_play)>(so.resolve("ca_context_play"));
      if (!calls.create || !calls.destroy || !calls.play) calls = {};
      return calls;
    }();
    return library;
  }
};

// Whether anything could play a sound: a playback device of the kernel's, or a sound server
// of the user's (which may play over the network or through a device this process cannot see).
bool CanSound(const QString& soundDevices) {
  if (!QDir(soundDevices)
           .entryList({QStringLiteral("pcmC*D*p")}, QDir::System | QDir::Files)
           .isEmpty())
    return true;
  if (!qEnvironmentVariableIsEmpty("PULSE_SERVER")) return true;
  const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
  return !runtime.isEmpty() && (QFileInfo::exists(runtime + QStringLiteral("/pulse/native")) ||
                                QFileInfo::exists(runtime + QStringLiteral("/pipewire-0")));
}

// ALSA's own error lines ("cannot find card 0", "Unknown PCM default"...) go to standard error
// unless a handler takes them; the sound library gives none. A beep that cannot be heard is no
// news to the user, so they are dropped.
void SilentAlsaError(const char*, int, const char*, int, const char*, ...) {}

void SilenceAlsa() {
  using THandler = void (*)(const char*, int, const char*, int, const char*, ...);
  QLibrary alsa(QStringLiteral("asound"), 2);
  if (!alsa.load()) return;
  if (auto set = reinterpret_cast<int (*)(THandler)>(alsa.resolve("snd_lib_error_set_handler")))
    set(&SilentAlsaError);
}

}  // namespace

TDesktopFeedback::TDesktopFeedback(QString soundDevices)
    : m_soundDevices(std::move(soundDevices)) {}

TDesktopFeedback::~TDesktopFeedback() {
  if (m_sound) TSoundLibrary::Get().destroy(m_sound);
}

bool TDesktopFeedback::LoadSound() {
  if (!m_soundTried) {
    m_soundTried = true;
    if (!CanSound(m_soundDevices)) {
      m_silent = true;
      return false;
    }
    SilenceAlsa();
    const TSoundLibrary& library = TSoundLibrary::Get();
    if (!library.create || library.create(&m_sound) != CA_SUCCESS) m_sound = nullptr;
  }
  return m_sound != nullptr;
}

void TDesktopFeedback::Play(const char* eventId) {
  if (!LoadSound()) {
    if (!m_silent) QApplication::beep();
    return;
  }
  // A machine without a sound server answers with an error and plays nothing; a beep that
  // cannot be heard is no reason to disturb the user.
  TSoundLibrary::Get().play(m_sound, 0, CA_PROP_EVENT_ID, eventId, nullptr);
}

void TDesktopFeedback::ErrorBeep() { Play("dialog-error"); }

void TDesktopFeedback::SuccessBeep() { Play("dialog-information"); }

void TDesktopFeedback::MessageBox(const QString& text, const QString& title, bool owned,
                                  const QString& detail) {
  QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok);
  box.setObjectName(QStringLiteral("MessageBox"));
  // A text may quote a file's name or contents, or a process's name: shown as it is, never as
  // markup.
  box.setTextFormat(Qt::PlainText);
  SetPlainDetail(box, detail);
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
