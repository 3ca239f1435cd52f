#include "app/Startup.h"

#include "app/AppShell.h"
#include "app/Unit2.h"
#include "settings/Error.h"

#include <QIcon>

#include <memory>

namespace kvr {

int RunKvrTool(QApplication& app, TForm1Options options) {
  QApplication::setApplicationName(QString::fromLatin1(AppTitle));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/kvrtool.png")));

  // A second copy for the same user ends here, silently, before any window exists.
  const TSingleInstance guard(QStringLiteral("TuneLink"));
  if (!guard.acquired()) return 0;

  std::unique_ptr<TForm1> form1;
  std::unique_ptr<TForm2> form2;
  try {
    form1 = std::make_unique<TForm1>(std::move(options));
    form2 = std::make_unique<TForm2>();  // stays hidden
  } catch (const TError& error) {
    ShowDefaultError(error.message());
    return 0;
  } catch (const std::exception& error) {
    ShowDefaultError(QString::fromLocal8Bit(error.what()));
    return 0;
  }
  form1->show();
  return app.exec();
}

}  // namespace kvr
