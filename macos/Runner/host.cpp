/*
 * Owns the QML engine and the window, and connects the system with the app in both directions.
 * Calls from the app arrive through the handlers that registerChannels() puts in the registry,
 * which pass them on to service objects or plain functions. Requests to quit go the other way: a
 * signal writes a byte into a socket pair, a notifier reads it in the event loop, and
 * requestTermination() calls the app through the shared WindowExtPlugin; a session log-out joins
 * at that last step. The socket pair and the plugin pointer belong to the whole process, not to
 * one host.
 */
#include "host.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSessionManager>
#include <QSocketNotifier>
#include <csignal>

#include "actions/native_channels.h"
#include "common/app_logger.h"
#include "keychain_channel.h"
#include "l10n/localizations.h"
#include "common/single_instance.h"
#include "launch_at_startup.h"
#include "privileged_support.h"
#include "network_service_channel.h"
#include "tun_authorization.h"
#include "system_proxy.h"
#include "wifi_ssid.h"
#include "views/kalvento/service_images.h"
#include "views/qml_dialog_host.h"

// The network daemon's digest, fixed by the build (macos/cmake/service_digest.cmake).
extern const char* const kKalventoNetworkServiceDigest;

namespace kalvento {

// ---- window_ext ----------------------------------------------------------------

namespace {
WindowExtPlugin* g_window_ext = nullptr;
// Read end first, write end second; -1 means not made yet. Once made, the pair stays open so that
// a later host can use it again.
int g_signal_pipe[2] = {-1, -1};

// Only async-signal-safe calls are allowed here, so it writes one byte and leaves the work to the
// event loop. The write may change errno, which the interrupted code may be about to read, so
// errno is put back. When the buffer is full the byte is lost, but the unread ones already wake
// the notifier.
void OnTerminationSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}
}  // namespace

WindowExtPlugin* WindowExtPlugin::sharedInstance() { return g_window_ext; }
// The pointer is not owned. Clear it before the plugin is destroyed, or the next termination
// request calls through a dangling pointer.
void WindowExtPlugin::setSharedInstance(WindowExtPlugin* plugin) { g_window_ext = plugin; }

namespace {
// Failures end here as warnings, because notifyTerminateRequest() drops the task and nobody would
// see an exception. The registry is held by reference across the co_await, so it must outlive the
// call.
QCoro::Task<void> HandToApp(ChannelRegistry& channels) {
  try {
    QCoro::Task<Json> call = channels.invoke(QString::fromLatin1(kWindowExtChannel), QStringLiteral("shouldTerminate"));
    co_await std::move(call);
  } catch (const ChannelNotImplemented&) {
    commonPrint().log(QStringLiteral("termination request: nothing in the app listens on window_ext"),
                      LogLevel::warning);
  } catch (const std::exception& e) {
    commonPrint().log(QStringLiteral("termination request failed in the app: ") + QString::fromUtf8(e.what()),
                      LogLevel::warning);
  }
}
}  // namespace

// A QCoro task starts at once and goes on after its Task object is gone, so leaving this scope
// does not cancel the call.
void WindowExtPlugin::notifyTerminateRequest() {
  // The app's exit sequence runs on; its answer is not waited for.
  QCoro::Task<void> running = HandToApp(app_side_);
  (void)running;
}

// ---- the host ---------------------------------------------------------------------

TellurioHost::TellurioHost(Options options, QObject* parent) : QObject(parent), options_(std::move(options)) {
  // Stores left null become the desktop's real keyring and proxy settings. This comes before
  // registerChannels(), which copies the pointers into the services.
  if (!options_.keychain) options_.keychain = std::make_shared<macos::SecretServiceKeychain>();
  if (!options_.proxyStore) options_.proxyStore = std::make_shared<macos::GnomeProxyStore>();
}

// Puts the default actions back, so a later SIGTERM ends the process again.
TellurioHost::~TellurioHost() {
  delete signal_notifier_;
  if (g_signal_pipe[0] >= 0) {
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
  }
}

void TellurioHost::createWindow(std::shared_ptr<QmlDialogHost> dialogs, const std::function<void()>& beforeWindow) {
  engine_ = std::make_unique<QQmlApplicationEngine>();
  // The app's QML modules (Kalvento.Controls, Kalvento.Service) and its texts.
  engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
  AppLocalizationDelegate::install(engine_.get());
  installServiceImages(*engine_);
  // Must come before load(), which applies these properties while it creates the page.
  engine_->setInitialProperties({{QStringLiteral("dialogs"), QVariant::fromValue<QObject*>(dialogs.get())}});
  const QUrl page(QStringLiteral("qrc:/qt/qml/Tellurio/Main.qml"));
  // The page's types and imports are loaded before any window exists, while
  // the GL driver loads on its own thread: the first window picks the render
  // loop, which waits for a GL context, and the loader thread cannot finish
  // meanwhile (each module's plugin is set up on this thread). The load below
  // then finds the types ready.
  QQmlComponent loading(engine_.get(), page);
  if (beforeWindow) beforeWindow();
  engine_->load(page);
  // load() does not throw on a broken page; an empty root list is how the failure shows.
  if (engine_->rootObjects().isEmpty()) throw std::runtime_error("the window's page did not load");
  window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().constFirst());
  if (!window_) throw std::runtime_error("the window's page is not a window");
  // The dialog host lives as long as the page does.
  connect(window_, &QObject::destroyed, [keep = std::move(dialogs)] {});
}

// The handlers capture shared_ptr copies and never this, so a service lives as long as the
// registry can call it, even after the host is gone.
void TellurioHost::registerChannels(ChannelRegistry& channels) {
  login_ = std::make_shared<macos::LaunchAtLogin>(kAppIdentity, QCoreApplication::applicationName().toStdString(),
                                                  options_.executable, options_.configHome);
  channels.setHandler(QString::fromLatin1(kLaunchAtStartupChannel),
                      [login = login_](QString method, Json arguments) -> QCoro::Task<Json> {
                        return handleLaunchAtStartup(*login, std::move(method), std::move(arguments));
                      });
  // A function rather than a stored string: the name is read when a service asks for it, so a
  // change after registration is seen.
  const auto identity = [] { return QGuiApplication::desktopFileName(); };
  keychain_ = std::make_shared<KalventoKeychain>(KalventoKeychain::Options{options_.keychain, identity});
  channels.setHandler(QString::fromLatin1(kSessionChannel),
                      [keychain = keychain_](QString method, Json arguments) -> QCoro::Task<Json> {
                        return keychain->handle(std::move(method), std::move(arguments));
                      });
  KalventoPrivilegedSupport::Options privileged;
  privileged.runtimeDirectory = runtimeDirectory().toStdString();
  // Made before tun_ and proxy_, which share this one instance.
  privileged_ = std::make_shared<KalventoPrivilegedSupport>(std::move(privileged));
  tun_ = std::make_shared<KalventoTunAuthorization>(privileged_);
  channels.setHandler(QString::fromLatin1(kTunChannel), [tun = tun_](QString method, Json) -> QCoro::Task<Json> {
    return tun->perform(std::move(method));
  });
  KalventoNetworkService::Options network;
  network.trustedDigest = kKalventoNetworkServiceDigest;
  network_ = std::make_shared<KalventoNetworkService>(std::move(network));
  channels.setHandler(QString::fromLatin1(kNetworkServiceChannel),
                      [network = network_](QString method, Json) -> QCoro::Task<Json> {
                        return network->perform(std::move(method));
                      });
  channels.setHandler(QString::fromLatin1(kWifiSsidChannel),
                      [](QString method, Json) -> QCoro::Task<Json> { return handleWifiSsid(std::move(method)); });
  proxy_ = std::make_shared<KalventoSystemProxy>(
      KalventoSystemProxy::Options{options_.proxyStore, options_.proxySnapshot, identity, privileged_});
  channels.setHandler(QString::fromLatin1(kProxyChannel),
                      [proxy = proxy_](QString method, Json arguments) -> QCoro::Task<Json> {
                        // Anything but a map counts as no arguments.
                        Json args = arguments.is_object() ? std::move(arguments) : Json::object();
                        return proxy->perform(std::move(method), std::move(args));
                      });
}

void TellurioHost::watchTerminationRequests() {
  // Both ends are non-blocking: the handler's write must not stall the code it interrupted, and
  // the drain loop below ends only because read() fails once nothing is left. Close-on-exec keeps
  // the pair out of programs started from here.
  if (g_signal_pipe[0] < 0) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signal_pipe) != 0)
      throw std::runtime_error("cannot make the signal pipe");
  }
  signal_notifier_ = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read);
  connect(signal_notifier_, &QSocketNotifier::activated, this, [this] {
    char bytes[64];
    // Unread bytes would fire the notifier again. Signals that arrive close together merge: two
    // bytes read in one go make one request.
    while (::read(g_signal_pipe[0], bytes, sizeof bytes) > 0) {
    }
    requestTermination();
  });
  // The handlers are installed last, once the pair exists; earlier, a signal would write to
  // descriptor -1 and be lost. SA_RESTART lets interrupted system calls that can be restarted
  // resume instead of failing with EINTR.
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
#if QT_CONFIG(sessionmanager)
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    // If the session manager allows no interaction, the log-out is not cancelled, but the app
    // still gets the request.
    connect(gui, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
      // The log-out waits for the app's own exit, which ends the process.
      if (manager.allowsInteraction()) manager.cancel();
      requestTermination();
    });
  }
#endif
}

// The app's call is started before the signal goes out. Without a shared plugin that call is
// skipped and terminationRequested is still emitted.
void TellurioHost::requestTermination() {
  commonPrint().log(QStringLiteral("termination requested: handed to the app, the process stays"));
  if (WindowExtPlugin* plugin = WindowExtPlugin::sharedInstance()) plugin->notifyTerminateRequest();
  emit terminationRequested();
}

// Before createWindow() this does nothing, and the call is not made up for later.
void TellurioHost::showService() {
  if (window_) window_->setProperty("serviceReady", true);
}

// The theme is a singleton of this engine, looked up by type. qmlTypeId() is negative while
// Kalvento.Controls 1.0 has no registered Theme, so a call that comes too early is dropped, not
// replayed.
void TellurioHost::setDark(bool dark) {
  if (!engine_) return;
  const int type = qmlTypeId("Kalvento.Controls", 1, 0, "Theme");
  if (type < 0) return;
  if (QObject* theme = engine_->singletonInstance<QObject*>(type)) theme->setProperty("dark", dark);
}

// Has the same lookup and the same early returns as setDark().
void TellurioHost::setTextScale(double scale) {
  if (!engine_) return;
  const int type = qmlTypeId("Kalvento.Controls", 1, 0, "Theme");
  if (type < 0) return;
  if (QObject* theme = engine_->singletonInstance<QObject*>(type)) theme->setProperty("textScale", scale);
}

// Takes two passes, because one window on screen is enough to leave the rest alone: with one
// visible and one hidden, the hidden one must stay hidden, so nothing is touched until all are
// checked.
bool TellurioHost::reopen() {
  const QWindowList windows = QGuiApplication::topLevelWindows();
  // A minimised window is not on screen: it counts as hidden.
  const auto onScreen = [](QWindow* w) { return w->isVisible() && !(w->windowStates() & Qt::WindowMinimized); };
  for (QWindow* w : windows)
    if (onScreen(w)) return true;
  for (QWindow* w : windows) {
    // Clears the minimised bit alone, so a window that was also maximised comes back maximised.
    w->setWindowStates(w->windowStates() & ~Qt::WindowMinimized);
    w->show();
    w->raise();
    w->requestActivate();
  }
  return true;
}

}  // namespace kalvento
