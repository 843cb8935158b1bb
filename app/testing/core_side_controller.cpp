/*
 * Starts a core process, does its handshake, and turns each controller request into a blocking
 * call on a one-thread pool that a coroutine awaits. Start must get through listening, launching,
 * accepting and initVantor in that order before a controller exists. After that, requests share
 * one State, which holds the connection, the pool and the counts per method. A request without a
 * reply becomes an AppError with kCoreNoAnswer.
 */
#include "testing/core_side_controller.h"

#include <QtConcurrent/QtConcurrent>
#include <QCoroFuture>
#include <csignal>
#include <chrono>
#include <map>
#include <mutex>

#include "testing/corectl/app_side.h"

namespace kalvento::testing {

using namespace std::chrono_literals;

struct CoreSideController::State {
  std::unique_ptr<core::AppSide> side;
  QString home;
  QThreadPool pool;  // one thread: the connection takes one call at a time
  // Guards calls: the pool thread writes it while calls() may read it from another thread.
  mutable std::mutex mu;
  std::map<std::string, int> calls;
};

namespace {

// One request and its reply; a transport failure or a time-out is no answer.
struct Reply {
  // True for a reply with a non-zero code too; why is filled only when this is false.
  bool answered = false;
  core::ActionResult result;
  std::string why;
};

Reply Call(const std::shared_ptr<CoreSideController::State>& s, const std::string& method, core::Json data) {
  {
    // Held only for the count, so calls() need not wait out a request of up to 30 seconds.
    // Counting comes first, so unanswered requests are included.
    std::lock_guard lock(s->mu);
    ++s->calls[method];
  }
  auto r = s->side->Call(method, std::move(data), 30s);
  if (!r) return {false, {}, r.error().text()};
  return {true, std::move(*r), {}};
}

}  // namespace

std::shared_ptr<CoreSideController> CoreSideController::Start(const QString& corePath, const QString& home,
                                                              std::string* why) {
  auto side = core::AppSide::ListenUnix();
  if (!side) {
    *why = side.error().text();
    return nullptr;
  }
  if (auto st = (*side)->StartCore(corePath.toStdString()); !st) {
    *why = st.error().text();
    return nullptr;
  }
  if (auto st = (*side)->Accept(30s); !st) {
    *why = "the core did not connect: " + st.error().text();
    return nullptr;
  }
  core::Json init = core::Json::object();
  init["home-dir"] = home.toStdString();
  init["version"] = 0;
  // The parameters travel as a string holding the dumped object. This goes directly through the
  // side, so calls("initVantor") stays 0.
  auto done = (*side)->Call("initVantor", core::Json(init.dump()), 30s);
  if (!done) {
    *why = "initVantor: " + done.error().text();
    return nullptr;
  }
  std::shared_ptr<CoreSideController> c(new CoreSideController());
  c->state_ = std::make_shared<State>();
  c->state_->side = std::move(*side);
  c->state_->home = home;
  c->state_->pool.setMaxThreadCount(1);
  return c;
}

CoreSideController::~CoreSideController() {
  if (!state_) return;
  // Requests still queued or running use the connection, so they finish before it is closed.
  state_->pool.waitForDone();
  state_->side->CloseConnection();
  state_->side->WaitCore(10s);
}

void CoreSideController::stopCore() {
  ::signal(SIGPIPE, SIG_IGN);  // the next request writes to a closed socket
  // Drained first, so that the kill does not cut off a request already handed to the pool.
  state_->pool.waitForDone();
  state_->side->Signal(SIGKILL);
  state_->side->WaitCore(10s);
}

int CoreSideController::calls(const std::string& method) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->calls.find(method);
  return it == state_->calls.end() ? 0 : it->second;
}

QCoro::Task<QString> CoreSideController::validateConfig(QString path) {
  // The job and the coroutine hold the state themselves and do not reach it through this after the
  // wait.
  auto s = state_;
  QFuture<Reply> asked = QtConcurrent::run(&s->pool, [s, p = path.toStdString()] { return Call(s, "validateConfig", core::Json(p)); });
  const Reply reply = co_await asked;
  if (!reply.answered) throw AppError(QString::fromLatin1(kCoreNoAnswer), QString::fromStdString(reply.why));
  const core::Json& d = reply.result.data;
  // The reply's code is not looked at here: text is returned as it came, and data of another type
  // gives an empty string.
  co_return d.is_string() ? QString::fromStdString(d.get<std::string>()) : QString();
}

QCoro::Task<Json> CoreSideController::getConfig(qint64 profileId) {
  auto s = state_;
  // With home /tmp/h, profile 7 is read from /tmp/h/profiles/7.yaml.
  const std::string path = (s->home + QStringLiteral("/profiles/%1.yaml").arg(profileId)).toStdString();
  QFuture<Reply> asked = QtConcurrent::run(&s->pool, [s, path] { return Call(s, "getConfig", core::Json(path)); });
  const Reply reply = co_await asked;
  if (!reply.answered) throw AppError(QString::fromLatin1(kCoreNoAnswer), QString::fromStdString(reply.why));
  Json d = reply.result.data;
  if (reply.result.code != 0) {
    throw AppError(QString::fromLatin1(kCoreFailure),
                   QString::fromStdString(d.is_string() ? d.get<std::string>() : d.dump()));
  }
  // A config sent as text is parsed with exceptions off, so malformed text reaches configFromCore
  // as a discarded value and does not throw here.
  if (d.is_string()) d = Json::parse(d.get<std::string>(), nullptr, false);
  co_return configFromCore(std::move(d));
}

}  // namespace kalvento::testing
