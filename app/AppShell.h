// Start-up pieces of the utility: its title, the default error display, the single-instance
// guard and the fonts of the window design.
#pragma once

#include <QApplication>
#include <QFont>
#include <QString>

#include <QSocketNotifier>
#include <QWidget>

#include <functional>
#include <list>
#include <memory>
#include <thread>

class QMessageBox;

namespace kvr {

inline constexpr char AppTitle[] = "KVR Tool For Data Radio Modem";
// The maker's web address, held by the main window's hidden Label11 and the about window.
inline constexpr char WebAddress[] = "https://kvrtool.example.org/";

// The message with a full stop added when its last character's code lies above '.', so a
// message ending in a letter or digit gets one and one ending in '.' or '!' does not.
QString WithFullStop(const QString& message);

// A modal box owned by the application, titled with its title, with the error icon and OK. A
// detail, when given, is shown under the message: where or why it happened.
void ShowDefaultError(const QString& message, const QString& detail = {});

// Puts `detail` under the box's text, shown as it is: a detail quotes what came from outside (a
// typed frequency, a file's path, a process name), which a box would otherwise take for markup.
void SetPlainDetail(QMessageBox& box, const QString& detail);

// Every tooltip of the application is shown as plain text, whatever set it: a tooltip may quote
// a port's device, a file's name or a holder's process name, which a tooltip would otherwise take
// for markup (a picture, a huge font, a hidden line). Installed on the application once.
void ShowToolTipsAsPlainText(QApplication& app);

// Puts another display in place of the box (a test records the messages instead); an empty one
// brings the box back.
using TErrorDisplay = std::function<void(const QString& message)>;
void SetErrorDisplay(TErrorDisplay display);
// The same for a display that also takes the detail.
using TErrorDetailDisplay = std::function<void(const QString& message, const QString& detail)>;
void SetErrorDetailDisplay(TErrorDetailDisplay display);

// Loads the font configuration on a thread of its own while the application connects to the
// display: the window cannot be laid out before it, the display's connection does not need it,
// and the two together are most of the time before the window is mapped. The same thread then
// asks the font configuration which face "sans-serif" is, which the design's "MS Sans Serif"
// stands for.
class TFontConfigWarmup {
 public:
  TFontConfigWarmup();
  ~TFontConfigWarmup();
  TFontConfigWarmup(const TFontConfigWarmup&) = delete;
  TFontConfigWarmup& operator=(const TFontConfigWarmup&) = delete;

  // The family the font configuration matches first for "sans-serif", once the warm-up has
  // found it (the caller waits for it); empty when no warm-up ran in this process or the font
  // configuration gave none.
  static QString SansSerifFamily();

 private:
  std::thread m_thread;
};

// Shows an error that escapes an event handler with the default error display; the program
// goes on.

// The warm-up is a base placed first, so that it starts before QApplication's constructor.
class TKvrApplication : private TFontConfigWarmup, public QApplication {
 public:
  TKvrApplication(int& argc, char** argv);
  ~TKvrApplication() override;
  bool notify(QObject* receiver, QEvent* event) override;

 private:
  // The desktop's accessibility bridge asks for the session bus at the first text a widget
  // gets, long before the window is shown, and waits for the connection (or for a bus to be
  // started): it is made on a thread of its own meanwhile.
  std::thread m_sessionBus;
};

// At most one copy per logged-on user: an exclusive lock on a file named after the guard in
// the user's runtime directory, held for the life of the process. The kernel drops it when the
// process ends, however it ends, so a crash never blocks the next start.
//
// Beside the lock, the copy that holds it listens on a local socket (the guard's name with
// ".raise", in the same private folder): a later start connects to it so that the running
// window comes to the front instead of the user looking for a window that never appears. Each
// connection is read as its bytes come, on the event loop, for at most RaiseReadMs: a later
// start that is slow to write, or a connection that never says anything, holds up neither the
// window nor another later start.
class TSingleInstance {
 public:
  // How long a later start's connection is read before whatever came of its token is taken.
  static constexpr int RaiseReadMs = 1000;
  // Connections read at once; more wait in the socket's queue until one is done.
  static constexpr int MaxRaiseConnections = 64;

  explicit TSingleInstance(const QString& name);
  ~TSingleInstance();
  TSingleInstance(const TSingleInstance&) = delete;
  TSingleInstance& operator=(const TSingleInstance&) = delete;
  // False when another copy holds the guard.
  bool acquired() const { return m_acquired; }

  // The copy that holds the guard: `raise` runs on the event loop whenever a later start asks.
  // The activation token that start was given by the desktop (Wayland's, or X11's startup id),
  // if any, is handed over so that the window may take the focus where the desktop allows it.
  void ListenForRaise(std::function<void(const QByteArray& token)> raise);
  // A later copy: asks the one that holds the guard to bring its window to the front. False
  // when nobody listens (a copy from before this existed, or no runtime folder).
  bool AskToRaise() const;

 private:
  class TRaiseConnection;
  void AcceptRaise();
  // The connection has said all it will: its token is taken, and it is closed.
  void Finished(TRaiseConnection* connection);

  int m_fd = -1;
  bool m_acquired = false;
  QString m_socketPath;
  int m_listenFd = -1;
  std::unique_ptr<QSocketNotifier> m_notifier;
  std::function<void(const QByteArray&)> m_raise;
  std::list<TRaiseConnection*> m_connections;  // owned
};

// Shows `window` normal (not minimised), raises it and asks for the focus, with `token` as the
// desktop's activation token where one came.
void BringToFront(QWidget& window, const QByteArray& token = {});

// The design's fonts do not exist here: "宋体"/"SimSun" become the installed CJK face and
// "MS Sans Serif" the platform's sans-serif face. Safe to call more than once.
void RegisterFontSubstitutions();

// A font of the window design, by family and pixel size. The layout was drawn for a narrow
// sans-serif face; the default face here is wider, so "MS Sans Serif" is condensed enough for
// every caption to fit beside its control.
QFont DesignFont(const char* family, int pixels);

// The drop-down lists' font: the designed face condensed further, so that every entry and an
// eight-character port name fit beside the list's arrow.
QFont ListFont(int pixels);

// The status bar's font: the desktop's sans-serif face, small and condensed enough that
// "vmodem0 Opened" fits the 83-pixel port panel.
QFont StatusBarFont();

}  // namespace kvr
