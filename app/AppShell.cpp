#include "app/AppShell.h"

#include "settings/Error.h"

#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QMessageBox>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// The pictures are compiled into the app library; a static library's resources must be
// pulled in by name.
static void InitResources() { Q_INIT_RESOURCE(resources); }

namespace kvr {

QString WithFullStop(const QString& message) {
  if (!message.isEmpty() && message.back() > QLatin1Char('.')) return message + QLatin1Char('.');
  return message;
}

namespace {
TErrorDetailDisplay& ErrorDisplay() {
  static TErrorDetailDisplay display;
  return display;
}
}  // namespace

void SetErrorDisplay(TErrorDisplay display) {
  if (!display) {
    ErrorDisplay() = nullptr;
    return;
  }
  ErrorDisplay() = [display = std::move(display)](const QString& message, const QString&) {
    display(message);
  };
}

void SetErrorDetailDisplay(TErrorDetailDisplay display) { ErrorDisplay() = std::move(display); }

void ShowDefaultError(const QString& message, const QString& detail) {
  if (ErrorDisplay()) {
    ErrorDisplay()(WithFullStop(message), detail);
    return;
  }
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(AppTitle), WithFullStop(message),
                  QMessageBox::Ok);
  box.setObjectName(QStringLiteral("DefaultErrorBox"));
  SetPlainDetail(box, detail);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

void SetPlainDetail(QMessageBox& box, const QString& detail) {
  box.setInformativeText(detail);
  if (detail.isEmpty()) return;
  for (QLabel* label : box.findChildren<QLabel*>())
    if (label->text() == detail) label->setTextFormat(Qt::PlainText);
}

TKvrApplication::TKvrApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TKvrApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const TError& error) {
    ShowDefaultError(error.message());
  } catch (const std::exception& error) {
    ShowDefaultError(QString::fromLocal8Bit(error.what()));
  }
  return false;
}

TSingleInstance::TSingleInstance(const QString& name) {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  QDir().mkpath(dir);
  const QByteArray path = QFile::encodeName(dir + QLatin1Char('/') + name);
  m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Without a runtime directory there is nothing to guard with; starting beats refusing to.
  if (m_fd < 0) {
    m_acquired = true;
    return;
  }
  m_acquired = ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
}

TSingleInstance::~TSingleInstance() {
  if (m_fd >= 0) ::close(m_fd);
}

void RegisterFontSubstitutions() {
  static bool done = false;
  if (done) return;
  done = true;
  InitResources();
  const QString cjk = QStringLiteral("WenQuanYi Zen Hei");
  const QStringList cjkNames{QStringLiteral("SimSun"), QString::fromUtf8("宋体")};
  for (const QString& name : cjkNames)
    QFont::insertSubstitution(name, cjk);
  QFont sans;
  sans.setStyleHint(QFont::SansSerif);
  sans.setFamilies({QStringLiteral("sans-serif")});
  QFont::insertSubstitution(QStringLiteral("MS Sans Serif"), QFontInfo(sans).family());
}

namespace {
constexpr int CondensedStretch = 85;
constexpr int ListStretch = 75;
}  // namespace

QFont DesignFont(const char* family, int pixels) {
  QFont font(QString::fromUtf8(family));
  font.setPixelSize(pixels);
  if (font.family() == QLatin1String("MS Sans Serif")) font.setStretch(CondensedStretch);
  return font;
}

QFont ListFont(int pixels) {
  QFont font = DesignFont("MS Sans Serif", pixels);
  font.setStretch(ListStretch);
  return font;
}

QFont StatusBarFont() {
  QFont font = QApplication::font("QStatusBar");
  font.setPixelSize(10);
  font.setStretch(80);
  return font;
}

}  // namespace kvr
