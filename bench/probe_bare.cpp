// The references: a bare Qt Widgets window of the main window's size with a 5 Hz timer that
// does nothing, watched by the same probe as the utility.
//
//   probe_bare [--hold MS] [--warmup MS] [--text] [--poll-waits]
//
// --text puts one line of text in the window: what drawing any text costs (fonts, shaping,
// rasterising), which the bare window does not pay.
// --poll-waits makes every tick ask for a second wake-up 40 ms later, as the utility's poll
// comes back for its answer: the two wake-ups per tick that the design's poll cannot do without.
#include "FirstPaintProbe.h"

#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <cstring>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  bool text = false, pollWaits = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--text") == 0) text = true;
    if (std::strcmp(argv[i], "--poll-waits") == 0) pollWaits = true;
  }
  kvr::bench::TFirstPaintProbe probe(kvr::bench::TProbeOptions::FromArguments(argc, argv));
  QWidget window;
  window.resize(355, 272);
  if (text) (new QLabel(QStringLiteral("RF frequency"), &window))->move(11, 26);
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  QTimer answer;
  answer.setTimerType(Qt::PreciseTimer);
  answer.setSingleShot(true);
  if (pollWaits) QObject::connect(&tick, &QTimer::timeout, [&answer] { answer.start(40); });
  tick.start(200);
  window.show();
  return app.exec();
}
