#include "app/Startup.h"

#include "app/AppShell.h"
#include "app/CloseOnSignal.h"
#include "app/Unit2.h"
#include "settings/Error.h"

#include <QEvent>
#include <QIcon>
#include <QTimer>

#include <functional>
#include <memory>

namespace kvr {
namespace {

// Runs a piece of start-up once the window has been painted for the first time. What the
// first frame does not need (opening the port with its waits, the hidden about window, the icon
// the desktop shows for the window) is done there, so the window appears that much sooner.
// A window that is not painted soon after it is shown (started minimised, say) gets the work
// all the same.
class TAfterFirstPaint : public QObject {
 public:
  static constexpr int UnpaintedLimitMs = 500;

  TAfterFirstPaint(QWidget& window, std::function<void()> work)
      : QObject(&window), m_work(std::move(work)) {
    window.installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Show && !m_shown) {
      m_shown = true;
      QTimer::singleShot(UnpaintedLimitMs, this, [this, watched] { Run(watched); });
    } else if (event->type() == QEvent::Paint) {
      // After the paint under way has reached the screen.
      QTimer::singleShot(0, this, [this, watched] { Run(watched); });
    }
    return false;
  }

 private:
  void Run(QObject* watched) {
    if (!m_work) return;
    watched->removeEventFilter(this);
    const auto work = std::move(m_work);
    m_work = nullptr;
    deleteLater();
    work();
  }

  std::function<void()> m_work;
  bool m_shown = false;
};

}  // namespace

int RunKvrTool(QApplication& app, TForm1Options options) {
  QApplication::setApplicationName(QString::fromLatin1(AppTitle));
  ShowToolTipsAsPlainText(app);

  // A second copy for the same user ends here, before any window exists, once it has asked
  // the first to show its window.
  std::unique_ptr<TForm1> form1;
  std::unique_ptr<TForm2> form2;
  TSingleInstance guard(QStringLiteral("TuneLink"));
  if (!guard.acquired()) {
    guard.AskToRaise();
    return 0;
  }
  // A stop signal closes the window as the user would, so KVR.ini is written as on any close;
  // one that comes while a start-up box holds up the window ends the start.
  TCloseOnSignal closeOnSignal([&form1] {
    if (form1) {
      form1->ProfileActions().ClosingOnSignal(stderr);
      form1->close();
    } else
      QCoreApplication::exit(0);
  });
  // Listening begins before anything can show a box: a later start that comes while a box holds
  // up this one's start (a broken KVR.ini, no serial port) brings that box to the front.
  guard.ListenForRaise([&form1](const QByteArray& token) {
    if (QWidget* box = QApplication::activeModalWidget())
      BringToFront(*box, token);
    else if (form1)
      BringToFront(*form1, token);
  });

  options.finishStartWhenShown = true;
  try {
    form1 = std::make_unique<TForm1>(std::move(options));
  } catch (const TError& error) {
    ShowDefaultError(error.message(), error.reason());
    return 0;
  } catch (const std::exception& error) {
    ShowDefaultError(QString::fromLocal8Bit(error.what()));
    return 0;
  }
  new TAfterFirstPaint(*form1, [&form1, &form2] {
    // The port opens with the window already on screen; its waits and the frames that follow
    // are the same, the window only appears 70 ms sooner.
    form1->FinishStart();
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/kvrtool.png")));
    form2 = std::make_unique<TForm2>();  // stays hidden
  });
  form1->show();
  return app.exec();
}

}  // namespace kvr
