/*
 * Runs the accept and receive loops shared by the listeners, and closes them in an orderly way.
 * ServeAccepts and ServeDatagrams wrap a socket in a listener object and spawn its loop, which
 * holds a shared pointer to that object. Close sets a flag, closes the socket and waits for the
 * executor; the loop, woken by the failed operation, sees the flag and returns. ServerListener
 * gathers several such listeners for one server.
 */
#include "listener/serve.h"

#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>

#include "adapter/inbound/inbound.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/relay/handle_listener.h"
#include "common/net/socket.h"

namespace drovane::listener {

// Pieces are neither trimmed nor dropped: "a,b" gives "a" and "b", and "a," gives "a" and an empty
// address.
std::vector<std::string> SplitAddresses(const std::string& listen) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto c = listen.find(',', start);
    out.push_back(listen.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  return out;
}

namespace asio = boost::asio;

Listener::~Listener() = default;
PacketListener::~PacketListener() = default;

namespace {

// A listening TCP socket with its accept loops: one, or one per lane of a
// laned listener, each on its lane's executor.
class AcceptingListener final : public Listener {
 public:
  AcceptingListener(net::ListenerPtr l, std::string addr, Executor ex)
      : l_(std::move(l)), laned_(dynamic_cast<net::LanedListener*>(l_.get())), addr_(std::move(addr)) {
    if (laned_) {
      for (std::size_t i = 0; i < laned_->Lanes(); ++i) exs_.push_back(laned_->LaneExecutor(i));
    } else {
      exs_.push_back(std::move(ex));
    }
  }

  std::string RawAddress() const override { return addr_; }
  std::string Address() const override {
    auto a = l_->Addr();
    return a ? a->String() : std::string();
  }
  // The flag is set before the socket closes, so an accept failing because of the close finds it
  // set and its loop ends instead of backing off. Every lane's executor is then waited for in
  // turn.
  Status Close() override {
    closed_.store(true, std::memory_order_release);
    auto st = l_->Close();
    for (const auto& ex : exs_) WaitQueued(ex);
    return st;
  }

  // Separate from the constructor because the loops need a shared pointer to the finished object,
  // which keeps it alive until they return.
  static void Start(const std::shared_ptr<AcceptingListener>& self, const AcceptHandler& serve, std::string_view what) {
    if (!self->laned_) {
      spawn(self->exs_.front(), AcceptLoop(self, serve, std::nullopt), what);
      return;
    }
    for (std::size_t i = 0; i < self->exs_.size(); ++i) spawn(self->exs_[i], AcceptLoop(self, serve, i), what);
  }

 private:
  // With a lane the loop accepts on that lane only; without one it uses the whole listener. Errors
  // never end it by themselves: only an error seen after Close does.
  static Task<void> AcceptLoop(std::shared_ptr<AcceptingListener> self, AcceptHandler serve,
                               std::optional<std::size_t> lane) {
    net::RetryBackoff backoff;
    for (;;) {
      Result<net::ConnPtr> r;
      if (lane) {
        r = co_await net::AcceptWithBackoff(*self->laned_, *lane);
      } else {
        r = co_await net::AcceptWithBackoff(*self->l_);
      }
      if (!r) {
        if (self->closed_.load(std::memory_order_acquire)) co_return;
        // Not closed, yet failing: wait rather than spin.
        co_await backoff.Wait();
        continue;
      }
      // A successful accept ends the run of failures, so the next failure starts again from the
      // short pause.
      backoff.Reset();
      if (!*r) continue;
      serve(std::move(*r));
    }
  }

  // Declared before laned_, which the constructor derives from it by a cast; laned_ does not own
  // the listener and is null for one without lanes.
  net::ListenerPtr l_;
  net::LanedListener* laned_;
  std::string addr_;
  // Where the accept loops run: each lane's executor, or the one given.
  std::vector<Executor> exs_;
  std::atomic<bool> closed_{false};
};

// A UDP socket whose receive loop hands datagrams to a handler.
class DatagramListener final : public UdpListenerBase {
 public:
  // The base takes a copy of pc before the writer takes pc itself, so the receive side and the
  // replies share one socket.
  DatagramListener(std::shared_ptr<net::UdpConn> pc, std::string addr)
      : UdpListenerBase(pc, std::move(addr)), writer_(net::packet::NewThreadSafePacketConn(std::move(pc))) {}

  static Task<void> ReceiveLoop(std::shared_ptr<DatagramListener> self, DatagramHandler serve) {
    auto reader = net::packet::NewEnhancePacketConn(self->pc_);
    net::RetryBackoff backoff;
    for (;;) {
      auto r = co_await reader->WaitReadFrom();
      if (r.err) {
        // The buffer is let go before the loop ends or pauses, rather than being held through the
        // backoff.
        r.data.Release();
        if (self->closed()) co_return;
        co_await backoff.Wait();
        continue;
      }
      backoff.Reset();
      serve(self->writer_, std::move(r));
    }
  }

 private:
  net::packet::EnhancePacketConnPtr writer_;
};

}  // namespace

// Posts a marker behind the work already queued and waits for it to run. The promise is shared
// because after the 2 s limit this function returns while the marker may still be pending, and it
// must have something valid to set.
void WaitQueued(const Executor& ex) {
  // Waiting on the thread that has to run the marker would only block until the limit.
  if (const auto* io = ex.target<asio::io_context::executor_type>(); io && io->running_in_this_thread()) return;
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::post(ex, [done] { done->set_value(); });
  f.wait_for(std::chrono::seconds(2));
}

ListenerPtr ServeAccepts(net::ListenerPtr l, std::string addr, Executor ex, AcceptHandler serve,
                         std::string_view what) {
  auto self = std::make_shared<AcceptingListener>(std::move(l), std::move(addr), std::move(ex));
  AcceptingListener::Start(self, serve, what);
  return self;
}

UdpListenerBase::UdpListenerBase(std::shared_ptr<net::UdpConn> pc, std::string addr)
    : pc_(std::move(pc)), addr_(std::move(addr)) {}

std::string UdpListenerBase::RawAddress() const { return addr_; }

std::string UdpListenerBase::Address() const {
  auto a = pc_->LocalAddr();
  return a ? a->String() : std::string();
}

Status UdpListenerBase::Close() {
  closed_.store(true, std::memory_order_release);
  auto st = pc_->Close();
  WaitQueued(pc_->executor());
  return st;
}

PacketListenerPtr ServeDatagrams(std::shared_ptr<net::UdpConn> pc, std::string addr, Executor ex, DatagramHandler serve,
                                 std::string_view what) {
  auto self = std::make_shared<DatagramListener>(std::move(pc), std::move(addr));
  spawn(ex, DatagramListener::ReceiveLoop(self, std::move(serve)), what);
  return self;
}

ServerListener::~ServerListener() = default;

std::vector<std::string> ServerListener::AddrList() const {
  std::vector<std::string> out;
  for (const auto& l : tcp_) out.push_back(l->Address());
  for (const auto& l : udp_) out.push_back(l->Address());
  return out;
}

// Only failures are stored, so a later success does not erase an earlier error: if the first of
// three closes fails and the others succeed, the first error is returned.
Status ServerListener::Close() {
  Status last;
  for (const auto& l : tcp_)
    if (auto st = l->Close(); !st) last = st;
  for (const auto& l : udp_)
    if (auto st = l->Close(); !st) last = st;
  return last;
}

Status ServerListener::ServeTcp(const std::string& listen, std::function<Task<void>(net::ConnPtr)> serve,
                                const std::string& what) {
  const auto lanes = io_pool().executors();
  // serve is often a coroutine lambda, whose task reaches what it captured
  // through the lambda itself: each task holds serve, which the accept loops
  // drop when the listener closes while its connections go on.
  auto held = std::make_shared<const std::function<Task<void>(net::ConnPtr)>>(std::move(serve));
  auto name = std::make_shared<const std::string>(what + " connection");
  for (const auto& addr : SplitAddresses(listen)) {
    auto tl = inbound::Listen(lanes, "tcp", addr);
    if (!tl) return Fail(tl.error());
    auto accept = [held, name](net::ConnPtr c) {
      const auto conn_ex = c->executor();
      // The connection is moved into the task's lambda, which is mutable so that it can move it on
      // to the handler; the lambda can therefore be called only once.
      spawn(conn_ex, [held, c = std::move(c)]() mutable { return (*held)(std::move(c)); }, *name);
    };
    // Stored as soon as it opens, so that Close reaches it even when a later address fails. The
    // front executor matters only for a listener without lanes.
    tcp_.push_back(ServeAccepts(std::move(*tl), addr, lanes.front(), std::move(accept), what + " accept loop"));
  }
  return {};
}

// No deadline is set here: the caller must have put one on raw, or a client that stays connected
// keeps this task reading. The data lands in the same 4096 bytes each time, so the amount sent
// does not grow memory.
Task<void> Refuse(net::ConnPtr raw) {
  (void)raw->CloseWrite();
  std::vector<std::uint8_t> sink(4096);
  for (;;) {
    auto r = co_await raw->Read(sink);
    if (r.err) break;
  }
  (void)raw->Close();
}

}  // namespace drovane::listener
