#pragma once

// The proxy core as the app's child process: started (directly, or through
// the TUN launcher once that is authorised) with the socket path as its one
// argument, awaited until it has connected, watched for its exit, shut down
// and, at exit, destroyed. Also the table of awaited replies: requests are
// matched with replies by id, never by order.

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QCoroTask>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "core/completer.h"
#include "core/deadlines.h"
#include "core/ipc_server.h"
#include "core/ipc_transport.h"
#include "models/core.h"

class QProcess;

namespace kalvento {

struct CoreServiceOptions {
  QString program{};     // the core; default: KalventoCore beside the app
  QString launcher{};    // run instead when TUN support is authorised
  QString socketPath{};  // default: unixSocketPath()
  IpcNative* native = nullptr;   // default: an IpcServer of the service
  Scheduler* scheduler = nullptr;
  // Whether the privileged TUN support is installed and authorised; until
  // the connection layer supplies it the core always starts directly.
  std::function<QCoro::Task<bool>()> authorized{};
  // Pushed events and the crash event.
  std::function<void(const CoreEvent&)> sendEvent{};
};

class CoreService : public QObject {
  Q_OBJECT

 public:
  static constexpr milliseconds kStartLimit{10'000};
  static constexpr milliseconds kExitWait{3'000};
  static constexpr milliseconds kConnectionWait{10'000};
  static constexpr milliseconds kReplyLimit{180'000};
  static constexpr qsizetype kMaxStderrLine = 16 * 1024;
  // Texts of this many bytes or more are decoded off the event loop.
  static constexpr qsizetype kBackgroundDecode = 51'200;

  explicit CoreService(CoreServiceOptions options = {}, QObject* parent = nullptr);
  ~CoreService() override;

  // "" on success, else "CORE_START_TIMEOUT" or "CORE_START_FAILED" (logged).
  QCoro::Task<QString> preload();
  // One shared start; throws AppError with the failure's code.
  QCoro::Task<void> start();
  // A start begun ahead of its caller, with nobody waiting: the next start()
  // joins it, or takes over its core while that runs connected, in place of
  // starting another. Nothing when a core runs or starts already.
  void prestart();
  // The first launch waits for `until` (once: later launches do not). The
  // window's host holds it until the first frame, which the core's start
  // would compete with for the same cores. `until` must end by itself: the
  // start's 10 s limit counts the wait.
  void holdFirstLaunch(std::function<QCoro::Task<void>()> until) { first_launch_hold_ = std::move(until); }
  // The TUN launcher and the check that it may be used, from the next start on.
  void setPrivilegedStart(QString launcher, std::function<QCoro::Task<bool>()> authorized) {
    options_.launcher = std::move(launcher);
    options_.authorized = std::move(authorized);
  }
  // Ends the current core; throws "CORE_SHUTDOWN_TIMEOUT" when it outlives SIGTERM by 3 s.
  QCoro::Task<bool> shutdown();
  // The final shutdown at app exit; later starts fail "CORE_EXIT_PENDING".
  QCoro::Task<bool> destroy();

  // Waits up to 10 s for the connection, then sends and waits up to limit
  // for the reply. None: no connection, no reply, or a shutdown meanwhile.
  QCoro::Task<std::optional<ActionResult>> request(ActionMethod method, JsonValue data = {},
                                                   milliseconds limit = kReplyLimit);
  // Sends and waits for the reply, the connection wait included in limit.
  QCoro::Task<std::optional<ActionResult>> invoke(ActionMethod method, JsonValue data, milliseconds limit);
  // Sends without awaiting a reply (actions the app never waits for).
  void post(ActionMethod method, JsonValue data = {});
  void handleResult(ActionResult&& result);
  // Every awaited reply completes with none now.
  void clearCompleters();

  const Signal& completer() const { return transport_.connectedCompleter(); }
  bool isCompleted() const { return transport_.isConnected(); }
  bool started() const { return started_; }
  // A start is under way (begun by start() or prestart()).
  bool starting() const { return start_future_.has_value(); }
  bool privilegeVerified() const { return privilege_verified_; }
  bool launchedPrivileged() const { return launched_privileged_; }
  bool exiting() const { return exiting_; }
  // The running core's pid, -1 without one.
  qint64 pid() const;
  int pendingReplies() const { return static_cast<int>(completers_.size()); }
  IpcCoreTransport& transport() { return transport_; }
  // The server when the service made its own.
  IpcServer* server() const { return own_server_.get(); }
  Scheduler& scheduler() { return scheduler_; }

 private:
  struct Child;
  struct Launch;
  struct Decoding;

  QCoro::Task<std::optional<ActionResult>> requestWhenConnected(ActionMethod method, JsonValue data, milliseconds limit);
  QCoro::Task<void> runStart(Completer<bool> out);
  QCoro::Task<void> doStart();
  // Ends with the start: once connected, or once cancel completes.
  QCoro::Task<void> launchAndConnect(quint64 g, Signal cancel, Completer<bool> out);
  QCoro::Task<void> initServer();
  std::shared_ptr<Launch> startProcess(bool privileged);
  QCoro::Task<bool> terminate(std::shared_ptr<Child> child);
  void handleInvokeCrashEvent();
  void onExit(const std::shared_ptr<Child>& child);
  void readStandardError(Child& child, bool atEnd);
  void sendMessage(const QString& id, const QByteArray& text, milliseconds limit);
  void sendWhenConnected(QString id, QByteArray text, milliseconds limit);
  void onData(const QByteArray& frame);
  void onMessage(CoreMessage&& message);
  void handleMessage(CoreMessage&& message);
  void drainDecoded();
  void finishReply(const QString& id);

  CoreServiceOptions options_;
  Deadlines scheduler_;
  std::unique_ptr<IpcServer> own_server_;
  IpcCoreTransport transport_;
  bool launched_privileged_ = false;
  bool privilege_verified_ = false;
  bool started_ = false;
  bool prestarted_ = false;  // the next start may take the running core over
  std::function<QCoro::Task<void>()> first_launch_hold_;
  bool exiting_ = false;
  std::optional<Completer<bool>> start_future_;
  std::optional<Completer<bool>> start_cancel_;
  quint64 start_generation_ = 0;
  std::vector<std::shared_ptr<Launch>> pending_launches_;
  QHash<QString, Completer<std::optional<ActionResult>>> completers_;
  std::shared_ptr<Child> process_;
  std::deque<std::shared_ptr<Decoding>> decoding_;
  // Parts of long replies from a server that hands over raw frames (the
  // real server joins them on its reader's thread).
  ReplyParts parts_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The process's core service, made on first use.
CoreService& coreService();

// A state error whose message is its code.
AppError coreError(const QString& code);
// The text of a caught error, for log lines.
QString errorText(const std::exception_ptr& e);

}  // namespace kalvento
