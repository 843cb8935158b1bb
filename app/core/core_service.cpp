/*
 * Runs the core as a child process and talks to it over a local socket. A start launches the
 * process, waits for it to connect and can be cancelled or time out; a generation counter, raised
 * by each start and shutdown, lets suspended steps notice that they were overtaken. Requests are
 * matched to replies by action id through a table of completers, and an answer that cannot come
 * ends as an empty result. Incoming frames pass through an ordered decode queue, then go either to
 * the waiting caller or, with an empty id, out as events. Process exit and transport loss meet in
 * one handler, which fails a start in progress or reports a single crash.
 */
#include "core/core_service.h"

#include <QFutureWatcher>
#include <QProcess>
#include <QtConcurrent/QtConcurrentRun>
#include <csignal>

#include <nlohmann/json.hpp>

#include "common/app_error.h"
#include "common/app_logger.h"
#include "common/app_path.h"
#include "common/single_instance.h"
#include "core/core_events.h"

namespace kalvento {

// The code doubles as the message, so callers can compare one string and logs still show
// something.
AppError coreError(const QString& code) { return AppError(code, code); }

namespace {
constexpr qint64 kStderrChunk = 64 * 1024;
const QString kCancelled = QStringLiteral("CORE_START_CANCELLED");

std::exception_ptr coreFailure(const QString& code) { return std::make_exception_ptr(coreError(code)); }

// The core runs with malloc's per-thread caches of freed blocks off (a glibc
// tunable): after a load they pinned a few pages of every io thread's heap
// that no trim could give back. A setting of the user's own stands.
QProcessEnvironment coreEnvironment() {
  auto env = QProcessEnvironment::systemEnvironment();
  const QString name = QStringLiteral("GLIBC_TUNABLES");
  QString tunables = env.value(name);
  if (!tunables.contains(QStringLiteral("glibc.malloc.tcache_count="))) {
    // The variable is a colon-separated list, so an existing value of a=1 becomes
    // a=1:glibc.malloc.tcache_count=0, while an unset one gets no leading colon.
    if (!tunables.isEmpty()) tunables += QLatin1Char(':');
    tunables += QStringLiteral("glibc.malloc.tcache_count=0");
  }
  env.insert(name, tunables);
  return env;
}
}  // namespace

// Rethrows to recover the exception's type. The pointer must not be null, since rethrowing a null
// one is undefined.
QString errorText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return QString::fromUtf8(x.what());
  } catch (...) {
    return QStringLiteral("unknown error");
  }
}

namespace {
// Only an AppError with the time-out code counts; any other exception gives false, which preload
// reports as CORE_START_FAILED.
bool isTimeout(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const AppError& x) {
    return x.code() == QStringLiteral("CORE_START_TIMEOUT");
  } catch (...) {
    return false;
  }
}
}  // namespace

// One launched process and what outlives it. The service, the launch record and waiting coroutines
// share it, so the exit code can still be read after the QProcess is gone.
struct CoreService::Child {
  // Set to null once the process has finished or failed to start, before the deferred delete runs;
  // check it before use.
  QProcess* process = nullptr;
  qint64 pid = -1;
  // The start that adopted this child; 0 until launchAndConnect makes it process_.
  quint64 generation = 0;
  bool watched = false;  // its exit counts as the core's loss
  // Completed with the exit code, or with -1 when the process did not start, so waiting for the
  // exit ends in both cases.
  Completer<int> exited;
  int exitCode = 0;
  QByteArray line;       // standard error after the last line feed
  bool cutting = false;  // dropping the rest of an over-long line
};

struct CoreService::Launch {
  std::shared_ptr<Child> child;
  Completer<bool> settled;  // true once running; fails when it did not start
};

// A place in the decode queue, taken when the frame arrives and filled when its decoding ends;
// this keeps arrival order.
struct CoreService::Decoding {
  bool done = false;
  CoreMessage message;
};

CoreService::CoreService(CoreServiceOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      scheduler_(options_.scheduler ? *options_.scheduler : realScheduler()),
      own_server_(options_.native ? nullptr : std::make_unique<IpcServer>()),
      transport_(options_.socketPath.isEmpty() ? unixSocketPath() : options_.socketPath,
                 options_.native ? *options_.native : *own_server_, scheduler_) {
  if (options_.program.isEmpty()) options_.program = AppPath::corePath();
  // A lost connection and a process exit both lead to this handler. Whichever comes first clears
  // started_, so the second sends no further event.
  transport_.setOnDisconnected([this] { handleInvokeCrashEvent(); });
  transport_.setDataListener([this](const QByteArray& frame) { onData(frame); });
  transport_.setMessageListener([this](CoreMessage&& message) { onMessage(std::move(message)); });
}

CoreService::~CoreService() {
  *alive_ = false;
  // Whatever still runs goes with the service (tests; the app destroys first).
  for (auto* p : findChildren<QProcess*>()) {
    // Disconnected before the kill, because waitForFinished can emit finished at once and its
    // handler would run in a half-destroyed service.
    p->disconnect(this);
    if (p->state() != QProcess::NotRunning) {
      p->kill();
      p->waitForFinished(1000);
    }
  }
}

CoreService& coreService() {
  // Lives as long as the process; its crash and pushed events go to the event manager.
  static CoreService* s = new CoreService(CoreServiceOptions{
      .sendEvent = [](const CoreEvent& e) { coreEventManager().sendEvent(e); },
  });
  return *s;
}

qint64 CoreService::pid() const { return process_ ? process_->pid : -1; }

// Turns the outcome of a start into a code instead of an exception: an empty string for success,
// otherwise one of two codes. The detailed reason goes to the log only.
QCoro::Task<QString> CoreService::preload() {
  std::exception_ptr failure;
  try {
    co_await start();
    co_return QString();
  } catch (...) {
    failure = std::current_exception();
  }
  commonPrint().log(QStringLiteral("Core startup failed: ") + errorText(failure), LogLevel::error);
  co_return isTimeout(failure) ? QStringLiteral("CORE_START_TIMEOUT") : QStringLiteral("CORE_START_FAILED");
}

// Begins a start without waiting for it. The prestarted_ mark lets the first start() adopt the
// result, where it would otherwise restart a running core.
void CoreService::prestart() {
  if (exiting_ || process_ || start_future_) return;
  prestarted_ = true;
  Completer<bool> pending;
  // Stored before runStart, which runs at once up to its first suspension and at its end clears
  // start_future_ only if it finds this same completer there.
  start_future_ = pending;
  runStart(pending);
}

QCoro::Task<void> CoreService::start() {
  if (exiting_) throw coreError(QStringLiteral("CORE_EXIT_PENDING"));
  // Once only: any later start is a restart.
  const bool adopt = std::exchange(prestarted_, false);
  Completer<bool> pending;
  // A start already under way is joined, not repeated. With none under way, a connected prestarted
  // core is taken as it is, and everything else leads to a new start, which first shuts down the
  // present process.
  if (start_future_) {
    pending = *start_future_;
  } else if (adopt && started_ && process_ && transport_.isConnected()) {
    co_return;
  } else {
    start_future_ = pending;
    runStart(pending);
  }
  co_await pending;
}

QCoro::Task<void> CoreService::runStart(Completer<bool> out) {
  try {
    co_await doStart();
    out.complete(true);
  } catch (...) {
    out.fail(std::current_exception());
  }
  // Compared first, so that a finishing start does not clear the future of a newer one.
  if (start_future_ && start_future_->sameAs(out)) start_future_.reset();
}

QCoro::Task<void> CoreService::doStart() {
  // Kept outside the handler because co_await is not allowed inside a catch block, and the
  // clean-up below has to wait.
  std::exception_ptr failure;
  std::optional<Completer<bool>> cancel;
  try {
    if (process_) co_await shutdown();
    // Both this and shutdown raise the counter, so after any suspension a value other than g means
    // that this start was overtaken.
    const quint64 g = ++start_generation_;
    cancel = Completer<bool>();
    // While this is set, handleInvokeCrashEvent treats the core's loss as a failed start and sends
    // no crash event.
    start_cancel_ = cancel;

    // Whichever ends first: the launch and connection, the cancel, or 10 s.
    Completer<bool> launched;
    Completer<bool> race;
    launched.forwardTo(race);
    cancel->forwardTo(race);
    // Deliberately not awaited: it reports through launched, so the time limit can end this start
    // while the launch is still suspended.
    launchAndConnect(g, *cancel, launched);
    const auto ended = co_await race.wait(scheduler_, kStartLimit);
    if (!ended)
      throw AppError(QStringLiteral("CORE_START_TIMEOUT"),
                     QStringLiteral("TimeoutException after 0:00:10.000000: the core did not connect"));
    if (start_generation_ != g || cancel->isCompleted()) throw coreError(kCancelled);
    started_ = true;

    // A launcher run counts as started only when the core itself confirms its rights; a missing or
    // malformed reply counts as a refusal.
    if (launched_privileged_) {
      const auto reply = co_await request(ActionMethod::getTunStatus);
      bool privileged = false;
      if (reply && reply->data.get().is_string()) {
        // The reply is JSON text inside a JSON string. Parsing does not throw here: bad text gives
        // a value that is not an object. So {"privileged":true} passes, while {"privileged":1} and
        // unreadable text leave the flag false.
        const Json status = Json::parse(reply->data.get().get_ref<const std::string&>(), nullptr, false);
        privileged = status.is_object() && status.value("privileged", Json()).is_boolean() &&
                     status["privileged"].get<bool>();
      }
      privilege_verified_ = privileged;
      if (!privileged) throw coreError(QStringLiteral("TUN_CORE_NOT_PRIVILEGED"));
    }
    if (start_cancel_ && start_cancel_->sameAs(*cancel)) start_cancel_.reset();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    // Besides ending the process, this raises the generation and fails the cancel signal, which
    // wakes a launchAndConnect still waiting for the connection. If the shutdown fails too, its
    // error replaces the first one.
    co_await shutdown();
  } catch (...) {
    failure = std::current_exception();
  }
  if (cancel && start_cancel_ && start_cancel_->sameAs(*cancel)) start_cancel_.reset();
  std::rethrow_exception(failure);
}

// Nobody awaits this task, so both success and failure leave through out. The arguments are taken
// by value to live as long as the coroutine's frame.
QCoro::Task<void> CoreService::launchAndConnect(quint64 g, Signal cancel, Completer<bool> out) {
  try {
    co_await initServer();
    // Exchanged for an empty function before the call, so the hold applies to one launch only.
    if (std::function<QCoro::Task<void>()> hold = std::exchange(first_launch_hold_, {})) {
      QCoro::Task<void> holding = hold();
      co_await std::move(holding);
    }
    // The waits above may have let a shutdown or a newer start in; checked here, before a process
    // exists that would need ending.
    if (start_generation_ != g || exiting_) throw coreError(kCancelled);
    bool privileged = false;
    if (options_.authorized) privileged = co_await options_.authorized();
    launched_privileged_ = privileged;
    auto launch = startProcess(privileged);
    // Until it becomes process_, the child is reachable only from this list, and destroy() uses
    // the list to find and end it.
    pending_launches_.push_back(launch);
    const auto drop = [this, launch] { std::erase(pending_launches_, launch); };
    try {
      co_await launch->settled;
    } catch (...) {
      drop();
      throw;
    }
    auto child = launch->child;
    // Overtaken while the process was coming up. shutdown() knows only process_, so this child has
    // to be ended here or it would be left running.
    if (exiting_ || start_generation_ != g) {
      co_await terminate(child);
      drop();
      throw coreError(kCancelled);
    }
    process_ = child;
    drop();
    // onExit demands the current generation, the watched mark and process_ together, so from here
    // on this child's exit counts as a loss.
    child->generation = g;
    child->watched = true;
    if (own_server_) own_server_->expectPeer(child->pid);
    // Until the core connects or this start ends (cancelled, timed out, the
    // core gone): waiting for the connection alone would keep this frame for
    // good when the core never connects.
    Signal connected = transport_.connectedCompleter();
    Signal ended;
    connected.forwardTo(ended);
    cancel.forwardTo(ended);
    co_await ended;
    // A cancel completes the wait as well, so the connection itself is checked before success is
    // reported.
    if (!connected.isCompleted()) throw coreError(kCancelled);
    out.complete(true);
  } catch (...) {
    out.fail(std::current_exception());
  }
}

QCoro::Task<void> CoreService::initServer() {
  co_await transport_.init();
}

// Returns at once; the signal handlers below later complete settled and exited. The launcher gets
// the same single argument as the program, the socket path.
std::shared_ptr<CoreService::Launch> CoreService::startProcess(bool privileged) {
  auto launch = std::make_shared<Launch>();
  auto child = std::make_shared<Child>();
  launch->child = child;
  auto* p = new QProcess(this);
  child->process = p;
  // Standard output is not read by anyone: it goes nowhere, so it never blocks the core.
  p->setStandardOutputFile(QProcess::nullDevice());
  p->setProgram(privileged ? options_.launcher : options_.program);
  p->setProcessEnvironment(coreEnvironment());
  p->setArguments({transport_.socketPath()});
  std::weak_ptr<Child> weak = child;
  connect(p, &QProcess::started, this, [p, weak, launch] {
    if (auto c = weak.lock()) c->pid = p->processId();
    launch->settled.complete(true);
  });
  connect(p, &QProcess::errorOccurred, this, [this, p, weak, launch](QProcess::ProcessError e) {
    // Qt emits no finished signal after FailedToStart, so both completers are ended here. Other
    // errors are left alone, as a crash is still followed by finished.
    if (e == QProcess::FailedToStart) {
      launch->settled.fail(std::make_exception_ptr(
          AppError(QStringLiteral("CORE_LAUNCH_FAILED"), p->program() + QStringLiteral(": ") + p->errorString())));
      if (auto c = weak.lock()) {
        c->process = nullptr;
        c->exited.complete(-1);
      }
      p->deleteLater();
    }
  });
  connect(p, &QProcess::readyReadStandardError, this, [this, weak] {
    if (auto c = weak.lock()) readStandardError(*c, false);
  });
  connect(p, &QProcess::finished, this, [this, weak](int code, QProcess::ExitStatus) {
    auto c = weak.lock();
    if (!c) return;
    // The remaining output is read first, while the process pointer is still set; without it
    // readStandardError returns at once.
    readStandardError(*c, true);
    c->exitCode = code;
    c->exited.complete(code);
    onExit(c);
    c->process->deleteLater();
    c->process = nullptr;
  });
  // Started after all the handlers are connected, so no early signal is missed.
  p->start();
  return launch;
}

// A wanted stop does not count as a loss, because shutdown() raises the generation before it ends
// the process. process_ stays set after a loss; the next start shuts it down, which finds the exit
// already recorded.
void CoreService::onExit(const std::shared_ptr<Child>& child) {
  if (!child->watched || child->generation != start_generation_ || process_ != child) return;
  commonPrint().log(QStringLiteral("core_process_exit exit_code=%1").arg(child->exitCode), LogLevel::warning);
  handleInvokeCrashEvent();
}

// Splits the output into log lines across reads: child.line carries an unfinished line and
// child.cutting an over-long one to the next call. Blank lines are not logged.
void CoreService::readStandardError(Child& child, bool atEnd) {
  if (!child.process) return;
  const auto emitLine = [](const QByteArray& bytes) {
    const QString line = QString::fromUtf8(bytes).trimmed();
    if (!line.isEmpty()) commonPrint().log(line, LogLevel::warning);
  };
  child.process->setReadChannel(QProcess::StandardError);
  for (;;) {
    const QByteArray chunk = child.process->read(kStderrChunk);
    if (chunk.isEmpty()) break;
    qsizetype from = 0;
    while (from < chunk.size()) {
      const qsizetype nl = chunk.indexOf('\n', from);
      const qsizetype end = nl < 0 ? chunk.size() : nl;
      if (!child.cutting) {
        // With a limit of 16384 bytes and 16000 held, room is 384: a further 500 bytes add 384,
        // log the line and start cutting. A line of exactly 16384 bytes is still logged whole.
        const qsizetype room = kMaxStderrLine - child.line.size();
        child.line.append(chunk.constData() + from, std::min(room, end - from));
        if (end - from > room) {
          // Too long: the first 16 KiB stand for the line, the rest is dropped.
          emitLine(child.line);
          child.line.clear();
          child.cutting = true;
        }
      }
      // No line feed in the rest of the chunk, so the state is kept for the next one.
      if (nl < 0) break;
      if (!child.cutting) emitLine(child.line);
      child.line.clear();
      child.cutting = false;
      from = nl + 1;
    }
  }
  // At exit no line feed can follow any more, so a last unfinished line is logged as it stands.
  if (atEnd && !child.cutting && !child.line.isEmpty()) {
    emitLine(child.line);
    child.line.clear();
  }
}

// Asks the process to end and waits up to kExitWait. True means the exit was seen, at once if it
// had already happened; false means it may still be running, and the caller decides what follows.
QCoro::Task<bool> CoreService::terminate(std::shared_ptr<Child> child) {
  if (child->process && child->process->state() != QProcess::NotRunning) child->process->terminate();
  const auto code = co_await child->exited.wait(scheduler_, kExitWait);
  co_return code.has_value();
}

void CoreService::handleInvokeCrashEvent() {
  if (start_cancel_) {
    if (!start_cancel_->isCompleted()) start_cancel_->fail(coreFailure(QStringLiteral("CORE_EXITED_DURING_START")));
    return;
  }
  if (!started_) return;
  // Cleared before the event goes out, so a second report of the same loss, or one made from
  // within the event's handler, stops at the check above.
  started_ = false;
  if (options_.sendEvent) options_.sendEvent(CoreEvent{CoreEventType::crash, Json("core done")});
}

QCoro::Task<bool> CoreService::shutdown() {
  // The generation, started_ and start_cancel_ are all changed before the transport is
  // disconnected and the process ended; otherwise the callbacks of this wanted stop would be
  // reported as a crash.
  ++start_generation_;
  started_ = false;
  privilege_verified_ = false;
  if (auto cancel = std::exchange(start_cancel_, std::nullopt); cancel && !cancel->isCompleted())
    cancel->fail(coreFailure(kCancelled));
  transport_.disconnected();
  clearCompleters();
  if (process_) {
    auto child = process_;
    const bool ended = co_await terminate(child);
    // process_ stays set when this throws, so a later start or shutdown tries to end the same
    // child again.
    if (!ended)
      throw AppError(QStringLiteral("CORE_SHUTDOWN_TIMEOUT"),
                     QStringLiteral("TimeoutException after 0:00:03.000000: the core did not exit on SIGTERM"));
    // Another call may have replaced process_ during the wait; only the child ended here is let
    // go.
    if (process_ == child) process_.reset();
  }
  co_return true;
}

QCoro::Task<bool> CoreService::destroy() {
  // Set first: it refuses new starts and makes a suspended launch give up at its next check.
  exiting_ = true;
  // A copy, because launches remove themselves from the list while this function waits.
  const auto launches = pending_launches_;
  co_await shutdown();
  for (const auto& launch : launches) {
    bool running = false;
    try {
      co_await launch->settled;
      running = true;
    } catch (...) {
    }
    // Ends a process that came up but was not yet process_ when shutdown() ran. terminate may be
    // called twice for one child, since an exit already seen returns at once.
    if (running) co_await terminate(launch->child);
    std::erase(pending_launches_, launch);
  }
  co_await transport_.close();
  co_return true;
}

// ---- requests and replies -----------------------------------------------------

QCoro::Task<std::optional<ActionResult>> CoreService::request(ActionMethod method, JsonValue data, milliseconds limit) {
  // Connected: the request is the invoke itself, with no frame of its own around it.
  if (transport_.isConnected()) return invoke(method, std::move(data), limit);
  return requestWhenConnected(method, std::move(data), limit);
}

// Waiting for the connection has its own limit, kConnectionWait; the caller's limit starts only in
// invoke, so the total wait can be the sum of both.
QCoro::Task<std::optional<ActionResult>> CoreService::requestWhenConnected(ActionMethod method, JsonValue data,
                                                                           milliseconds limit) {
  const Signal connected = transport_.connectedCompleter();
  if (!connected.isCompleted()) {
    const auto ok = co_await connected.wait(scheduler_, kConnectionWait);
    if (!ok) {
      commonPrint().log(QStringLiteral("Invoke pre %1 timeout TimeoutException after 0:00:10.000000").arg(name(method)),
                        LogLevel::error);
      co_return std::nullopt;
    }
  }
  co_return co_await invoke(method, std::move(data), limit);
}

QCoro::Task<std::optional<ActionResult>> CoreService::invoke(ActionMethod method, JsonValue data, milliseconds limit) {
  const Action action = Action::create(method, std::move(data));
  Completer<std::optional<ActionResult>> reply;
  // Registered before sending, because a failed send looks the entry up by id to release the
  // caller at once.
  completers_.insert(action.id, reply);
  sendMessage(action.id, action.toText(), limit);
  auto value = co_await reply.wait(scheduler_, limit);
  if (value) {
    // Answered or released: a second reply finds no entry and changes nothing.
    if (auto it = completers_.find(action.id); it != completers_.end() && it->sameAs(reply)) completers_.erase(it);
    reply.dropValue();  // the reply goes with the caller
    co_return std::move(*value);
  }
  // No reply in time: the entry stays a moment longer (a late reply completes nothing).
  std::weak_ptr<bool> alive = alive_;
  scheduler_.start(kWatchdogGrace, [this, alive, id = action.id] {
    if (alive.lock()) finishReply(id);
  });
  co_return std::nullopt;
}

void CoreService::finishReply(const QString& id) {
  auto it = completers_.find(id);
  if (it == completers_.end()) return;
  // Copied before the erase, which invalidates the iterator; the completer is then completed with
  // the entry already gone.
  auto c = *it;
  completers_.erase(it);
  c.complete(std::nullopt);
}

// Registers no completer, so a reply finds no entry and is dropped. The limit only bounds how long
// the message may wait for a connection.
void CoreService::post(ActionMethod method, JsonValue data) {
  const Action action = Action::create(method, std::move(data));
  sendMessage(action.id, action.toText(), kReplyLimit);
}

void CoreService::sendMessage(const QString& id, const QByteArray& text, milliseconds limit) {
  if (transport_.isConnected()) {
    if (!transport_.send(text).isEmpty()) {
      // Nothing left: the caller gets its default now, not at the time limit.
      if (auto it = completers_.find(id); it != completers_.end()) it->complete(std::nullopt);
    }
    return;
  }
  sendWhenConnected(id, text, limit);
}

void CoreService::sendWhenConnected(QString id, QByteArray text, milliseconds limit) {
  // A callback, not a waiting coroutine: the connection wakes it in turn with
  // the requests waiting for it, so sends leave in the order they were made,
  // and a service that never connects frees it with the wait.
  Signal connected = transport_.connectedCompleter();
  // A fixed deadline counted from the call: made at 2 s with a limit of 5 s, the message is
  // dropped if the connection comes at 8 s.
  const auto until = scheduler_.now() + limit;
  std::weak_ptr<bool> alive = alive_;
  connected.onDone([this, alive, id = std::move(id), text = std::move(text), until] {
    if (!alive.lock() || scheduler_.now() > until) return;
    auto it = completers_.find(id);
    // An entry already completed, for instance by a shutdown, has no caller left to serve. A post
    // has no entry at all and is still sent.
    if (it != completers_.end() && it->isCompleted()) return;
    if (!transport_.send(text).isEmpty()) {
      if (it != completers_.end()) it->complete(std::nullopt);
    }
  });
}

void CoreService::clearCompleters() {
  // Works on a copy, because a released caller removes its own entry from completers_.
  const auto all = completers_.values();
  for (auto c : all) c.complete(std::nullopt);
}

void CoreService::handleResult(ActionResult&& result) {
  // A result without an id is dropped, one with an empty id is an event, and any other completes
  // the request of that id if it is still registered.
  if (!result.id) return;
  auto it = completers_.find(*result.id);
  std::optional<Completer<std::optional<ActionResult>>> c;
  if (it != completers_.end()) c = *it;
  if (result.id->isEmpty() && options_.sendEvent) {
    try {
      options_.sendEvent(CoreEvent::fromJson(result.data.get()));
    } catch (const std::exception& e) {
      commonPrint().log(QStringLiteral("Failed to parse transport data: ") + QString::fromUtf8(e.what()),
                        LogLevel::error);
    }
  }
  // Moved: a copy would keep a share of a reply of megabytes with the
  // message here, and its caller, which takes the reply's document apart on
  // a worker, would copy it whole there.
  if (c && !result.id->isEmpty()) c->complete(std::move(result));
}

void CoreService::onMessage(CoreMessage&& message) {
  // An already decoded message may pass straight through only when nothing is queued; otherwise it
  // joins the queue so as not to overtake an earlier frame.
  if (decoding_.empty()) {
    handleMessage(std::move(message));
    return;
  }
  auto d = std::make_shared<Decoding>();
  d->message = std::move(message);
  d->done = true;
  decoding_.push_back(std::move(d));
  drainDecoded();
}

void CoreService::onData(const QByteArray& frame) {
  // A server that hands over raw data frames: they are decoded here.
  auto d = std::make_shared<Decoding>();
  decoding_.push_back(d);
  // The frame's first byte is not part of the message, so a frame of 5 bytes has 4 decoded,
  // starting at index 1.
  if (frame.size() - 1 < kBackgroundDecode) {
    d->message = decodeCoreMessage(frame.constData() + 1, frame.size() - 1);
    d->done = true;
    drainDecoded();
    return;
  }
  // Large frames (proxy lists, connection snapshots) are decoded on a worker;
  // later frames wait behind them so that replies and events keep their order.
  auto* watcher = new QFutureWatcher<CoreMessage>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, d] {
    d->message = watcher->result();
    d->done = true;
    watcher->deleteLater();
    drainDecoded();
  });
  // Set after the handler is connected, so a quick finish is not missed. The lambda holds its own
  // copy of frame, as the caller's reference may end before the worker runs.
  watcher->setFuture(QtConcurrent::run([frame] { return decodeCoreMessage(frame.constData() + 1, frame.size() - 1); }));
}

// Stops at the first unfinished entry. With a large A still decoding and B and C done, nothing is
// handled; once A is done, all three go out in order.
void CoreService::drainDecoded() {
  while (!decoding_.empty() && decoding_.front()->done) {
    auto d = std::move(decoding_.front());
    // Removed before it is handled, so a drain begun from within the handling goes on with the
    // next entry.
    decoding_.pop_front();
    handleMessage(std::move(d->message));
  }
}

void CoreService::handleMessage(CoreMessage&& message) {
  if (message.part) {
    std::vector<CoreMessage> joined;
    // Collects partial messages; joined receives whatever is ready to be handled and may stay
    // empty, in which case nothing more happens for this part.
    parts_.take(std::move(message), joined);
    for (CoreMessage& m : joined) handleMessage(std::move(m));
    return;
  }
  if (message.result) {
    handleResult(std::move(*message.result));
  } else {
    commonPrint().log(QStringLiteral("Failed to parse transport data: ") + message.error, LogLevel::error);
  }
}

}  // namespace kalvento
