// The utility as it starts for a user, with the first-paint probe watching: the reference
// side of the start-up and polling benchmarks is probe_bare.
//
//   probe_kvrtool [--settings KVR.ini] [--hold MS] [--warmup MS] [--autowrite]
//
// --autowrite ticks AutoWrite once the window is painted, as a production line would.
#include "FirstPaintProbe.h"
#include "app/AppShell.h"
#include "app/Startup.h"

#include <QCheckBox>

#include <cstring>

int main(int argc, char** argv) {
  kvr::TKvrApplication app(argc, argv);
  TForm1Options options;
  bool autoWrite = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--settings") == 0 && i + 1 < argc)
      options.settingsPath = QString::fromLocal8Bit(argv[i + 1]);
    if (std::strcmp(argv[i], "--autowrite") == 0) autoWrite = true;
  }
  kvr::bench::TFirstPaintProbe probe(kvr::bench::TProbeOptions::FromArguments(argc, argv), [&] {
    if (!autoWrite) return;
    for (QWidget* window : QApplication::topLevelWidgets())
      if (auto* box = window->findChild<QCheckBox*>(QStringLiteral("AutoWrite")))
        box->setChecked(true);
  });
  return kvr::RunKvrTool(app, std::move(options));
}
