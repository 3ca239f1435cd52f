// kvrtool: configures a radio data-modem module on a serial port.
#include "app/AppShell.h"
#include "app/Unit1.h"
#include "app/Unit2.h"
#include "protocol/Error.h"

#include <QIcon>

#include <memory>

int main(int argc, char** argv) {
  kvr::TKvrApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromLatin1(kvr::AppTitle));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/images/kvrtool.png")));

  // A second copy for the same user ends here, silently, before any window exists.
  const kvr::TSingleInstance guard(QStringLiteral("TuneLink"));
  if (!guard.acquired())
    return 0;

  std::unique_ptr<TForm1> form1;
  std::unique_ptr<TForm2> form2;
  try {
    form1 = std::make_unique<TForm1>();
    form2 = std::make_unique<TForm2>();  // stays hidden
  } catch (const kvr::TError& error) {
    kvr::ShowDefaultError(error.message());
    return 0;
  } catch (const std::exception& error) {
    kvr::ShowDefaultError(QString::fromLocal8Bit(error.what()));
    return 0;
  }
  form1->show();
  return app.exec();
}
