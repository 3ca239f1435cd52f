// The reference: a bare Qt Widgets window of the main window's size with a 5 Hz timer that
// does nothing, watched by the same probe as the utility.
//
//   probe_bare [--hold MS] [--warmup MS]
#include "FirstPaintProbe.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  kvr::bench::TFirstPaintProbe probe(kvr::bench::TProbeOptions::FromArguments(argc, argv));
  QWidget window;
  window.resize(355, 272);
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.start(200);
  window.show();
  return app.exec();
}
