#include "common/net/relay/context_conn.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace drovane::net {

namespace {

// Who got there first: the context's close action or the completion.
struct Guard {
  enum class Phase { Armed, Closing, Closed, Stopped };
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Armed;
  bool completed = false;
  // Held here rather than by the action, so that no reference is left behind
  // in the context once the completion has returned.
  ConnPtr conn;
};

}  // namespace

ConnCompletion SetupContextForConn(const Context::Ptr& ctx, ConnPtr conn) {
  auto g = std::make_shared<Guard>();
  g->conn = std::move(conn);
  // Runs on the thread that ends the context (here, when it already has).
  const auto id = ctx->OnDone([g] {
    ConnPtr c;
    {
      std::lock_guard lk(g->mu);
      if (g->phase != Guard::Phase::Armed) return;
      g->phase = Guard::Phase::Closing;
      c = std::move(g->conn);
    }
    (void)c->Close();
    c.reset();
    {
      std::lock_guard lk(g->mu);
      g->phase = Guard::Phase::Closed;
    }
    g->cv.notify_all();
  });

  return [g, ctx, id](Error* err) {
    std::unique_lock lk(g->mu);
    if (g->completed) return;
    g->completed = true;
    if (g->phase == Guard::Phase::Armed) {
      g->phase = Guard::Phase::Stopped;
      ConnPtr drop = std::move(g->conn);
      lk.unlock();
      ctx->Unregister(id);
      return;
    }
    g->cv.wait(lk, [&] { return g->phase == Guard::Phase::Closed; });
    lk.unlock();
    if (Error e = ctx->Err(); e && err != nullptr) *err = e;
  };
}

}  // namespace drovane::net
