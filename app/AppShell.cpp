#include "app/AppShell.h"

#include "settings/Error.h"

#include <QAbstractItemView>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QHelpEvent>
#include <QLabel>
#include <QMessageBox>
#include <QStandardPaths>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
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
  // A message may quote a file's name or its contents, which a box would take for markup.
  box.setTextFormat(Qt::PlainText);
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

namespace {

class TPlainToolTips final : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ToolTip || !watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    const auto* help = static_cast<QHelpEvent*>(event);
    QString text = widget->toolTip();
    // An item view's entries have tooltips of their own (the port list's devices).
    if (auto* view = qobject_cast<QAbstractItemView*>(widget->parentWidget());
        view && view->viewport() == widget)
      text = view->indexAt(help->pos()).data(Qt::ToolTipRole).toString();
    // Nothing here: the event goes on to the parent, as Qt sends it.
    if (text.isEmpty()) return false;
    QToolTip::showText(help->globalPos(), Qt::convertFromPlainText(text), widget, QRect(),
                       widget->toolTipDuration());
    return true;
  }
};

}  // namespace

void ShowToolTipsAsPlainText(QApplication& app) {
  const QString name = QStringLiteral("PlainToolTips");
  if (app.findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) return;
  auto* filter = new TPlainToolTips;
  filter->setObjectName(name);
  filter->setParent(&app);
  app.installEventFilter(filter);
}

namespace {

// The warm-up's answer for "sans-serif"; not valid when no warm-up started.
std::shared_future<QString>& SansSerifMatch() {
  static std::shared_future<QString> match;
  return match;
}

template <typename T>
T FontConfigFunction(const char* name) {
  return reinterpret_cast<T>(::dlsym(RTLD_DEFAULT, name));
}

// What the font configuration matches first for "sans-serif": the face Qt itself would settle
// on for that family, found without building a font engine for it on the window's thread.
QString MatchSansSerif() {
  using TPattern = void*;
  const auto parse = FontConfigFunction<TPattern (*)(const unsigned char*)>("FcNameParse");
  const auto substitute = FontConfigFunction<int (*)(void*, TPattern, int)>("FcConfigSubstitute");
  const auto defaults = FontConfigFunction<void (*)(TPattern)>("FcDefaultSubstitute");
  const auto match = FontConfigFunction<TPattern (*)(void*, TPattern, int*)>("FcFontMatch");
  const auto getString = FontConfigFunction<int (*)(TPattern, const char*, int, unsigned char**)>(
      "FcPatternGetString");
  const auto destroy = FontConfigFunction<void (*)(TPattern)>("FcPatternDestroy");
  if (!parse || !substitute || !defaults || !match || !getString || !destroy) return {};
  const TPattern pattern = parse(reinterpret_cast<const unsigned char*>("sans-serif"));
  if (!pattern) return {};
  constexpr int MatchPattern = 0;  // FcMatchPattern
  QString family;
  if (substitute(nullptr, pattern, MatchPattern)) {
    defaults(pattern);
    int result = 0;
    if (const TPattern found = match(nullptr, pattern, &result)) {
      unsigned char* name = nullptr;
      constexpr int Matched = 0;  // FcResultMatch
      if (getString(found, "family", 0, &name) == Matched && name)
        family = QString::fromUtf8(reinterpret_cast<const char*>(name));
      destroy(found);
    }
  }
  destroy(pattern);
  return family;
}

}  // namespace

TFontConfigWarmup::TFontConfigWarmup() {
  // The font library comes in with Qt's GUI library; its functions are looked up rather than
  // linked, so nothing is added to the program's dependencies. Loading twice is safe: the
  // library keeps the first configuration made and drops the other.
  using TInit = int (*)();
  const auto init = FontConfigFunction<TInit>("FcInit");
  if (!init) return;
  std::promise<QString> family;
  SansSerifMatch() = family.get_future().share();
  m_thread = std::thread([init, family = std::move(family)]() mutable {
    init();
    family.set_value(MatchSansSerif());
  });
}

QString TFontConfigWarmup::SansSerifFamily() {
  const auto& match = SansSerifMatch();
  return match.valid() ? match.get() : QString();
}

TFontConfigWarmup::~TFontConfigWarmup() {
  if (m_thread.joinable()) m_thread.join();
}

TKvrApplication::TKvrApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // Only the X11 platform has the bridge; elsewhere (offscreen, in the tests) no bus is asked for.
  if (platformName() == QLatin1String("xcb"))
    m_sessionBus = std::thread([] { QDBusConnection::sessionBus(); });
}

TKvrApplication::~TKvrApplication() {
  if (m_sessionBus.joinable()) m_sessionBus.join();
}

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

namespace {

// The longest activation token taken from a later start; real ones are far shorter.
constexpr int MaxTokenBytes = 256;

bool FillAddress(const QString& path, sockaddr_un& address) {
  const QByteArray encoded = QFile::encodeName(path);
  address = {};
  address.sun_family = AF_UNIX;
  if (encoded.size() >= qsizetype(sizeof(address.sun_path))) return false;
  std::memcpy(address.sun_path, encoded.constData(), std::size_t(encoded.size()));
  return true;
}

// Only what a token can hold: a stray or hostile writer on the socket cannot put anything else
// in the environment.
bool PlausibleToken(const QByteArray& token) {
  return std::all_of(token.begin(), token.end(),
                     [](char c) { return c > ' ' && c < 127 && c != '='; });
}

}  // namespace

TSingleInstance::TSingleInstance(const QString& name) {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  QDir().mkpath(dir);
  const QByteArray path = QFile::encodeName(dir + QLatin1Char('/') + name);
  m_socketPath = dir + QLatin1Char('/') + name + QStringLiteral(".raise");
  m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // Without a runtime directory there is nothing to guard with; starting beats refusing to.
  if (m_fd < 0) {
    m_acquired = true;
    return;
  }
  m_acquired = ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
}

// One later start's connection, read as its bytes come. Deleted later, as it ends inside its
// own notifier's or timer's signal.
class TSingleInstance::TRaiseConnection : public QObject {
 public:
  TRaiseConnection(TSingleInstance& owner, int fd)
      : m_owner(owner), m_fd(fd), m_readable(fd, QSocketNotifier::Read) {
    QObject::connect(&m_readable, &QSocketNotifier::activated, this, [this] { Read(); });
    m_deadline.setSingleShot(true);
    QObject::connect(&m_deadline, &QTimer::timeout, this, [this] { m_owner.Finished(this); });
    m_deadline.start(RaiseReadMs);
  }
  ~TRaiseConnection() override { ::close(m_fd); }
  TRaiseConnection(const TRaiseConnection&) = delete;
  TRaiseConnection& operator=(const TRaiseConnection&) = delete;

  void Stop() {
    m_readable.setEnabled(false);
    m_deadline.stop();
  }

  // What came: the token, or nothing when it is no plausible one.
  QByteArray Token() const {
    const QByteArray token = m_token.trimmed();
    return token.size() <= MaxTokenBytes && PlausibleToken(token) ? token : QByteArray();
  }

 private:
  // Takes what is there without waiting; the end of the stream, or more than a token can be,
  // ends the connection.
  void Read() {
    char buffer[MaxTokenBytes + 1];
    const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (got > 0) m_token.append(buffer, got);
    if (got <= 0 || m_token.size() > MaxTokenBytes) m_owner.Finished(this);
  }

  TSingleInstance& m_owner;
  const int m_fd;
  QSocketNotifier m_readable;
  QTimer m_deadline;
  QByteArray m_token;
};

TSingleInstance::~TSingleInstance() {
  for (TRaiseConnection* connection : m_connections)
    delete connection;
  m_notifier.reset();
  if (m_listenFd >= 0) {
    ::close(m_listenFd);
    ::unlink(QFile::encodeName(m_socketPath).constData());
  }
  if (m_fd >= 0) ::close(m_fd);
}

void TSingleInstance::ListenForRaise(std::function<void(const QByteArray&)> raise) {
  if (!m_acquired || m_fd < 0 || m_listenFd >= 0) return;
  sockaddr_un address;
  if (!FillAddress(m_socketPath, address)) return;
  m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_listenFd < 0) return;
  // The lock is held, so a socket file left there is a crashed copy's and can go.
  ::unlink(address.sun_path);
  if (::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(m_listenFd, 16) != 0) {
    ::close(m_listenFd);
    m_listenFd = -1;
    return;
  }
  m_raise = std::move(raise);
  m_notifier = std::make_unique<QSocketNotifier>(m_listenFd, QSocketNotifier::Read);
  QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { AcceptRaise(); });
}

void TSingleInstance::AcceptRaise() {
  while (m_connections.size() < std::size_t(MaxRaiseConnections)) {
    const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return;
    m_connections.push_back(new TRaiseConnection(*this, client));
  }
  // Enough are being read: the rest wait in the socket's queue.
  m_notifier->setEnabled(false);
}

void TSingleInstance::Finished(TRaiseConnection* connection) {
  const auto found = std::find(m_connections.begin(), m_connections.end(), connection);
  if (found == m_connections.end()) return;
  m_connections.erase(found);
  connection->Stop();
  const QByteArray token = connection->Token();
  connection->deleteLater();
  m_notifier->setEnabled(true);
  if (m_raise) m_raise(token);
}

bool TSingleInstance::AskToRaise() const {
  sockaddr_un address;
  if (!FillAddress(m_socketPath, address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  if (ok) {
    QByteArray token = qgetenv("XDG_ACTIVATION_TOKEN");
    if (token.isEmpty()) token = qgetenv("DESKTOP_STARTUP_ID");
    if (token.size() <= MaxTokenBytes && PlausibleToken(token))
      ok = ::write(fd, token.constData(), std::size_t(token.size())) == token.size();
  }
  ::close(fd);
  return ok;
}

void BringToFront(QWidget& window, const QByteArray& token) {
  // Qt's Wayland and X11 platforms take the token from the environment when they activate.
  if (!token.isEmpty()) {
    qputenv("XDG_ACTIVATION_TOKEN", token);
    qputenv("DESKTOP_STARTUP_ID", token);
  }
  window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
  window.show();
  window.raise();
  window.activateWindow();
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
  // Waiting for the warm-up also keeps Qt from loading the font configuration a second time
  // beside it.
  QString sansFamily = TFontConfigWarmup::SansSerifFamily();
  if (sansFamily.isEmpty()) {
    QFont sans;
    sans.setStyleHint(QFont::SansSerif);
    sans.setFamilies({QStringLiteral("sans-serif")});
    sansFamily = QFontInfo(sans).family();
  }
  QFont::insertSubstitution(QStringLiteral("MS Sans Serif"), sansFamily);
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
