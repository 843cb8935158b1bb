/*
 * Presents a connection of the user-space TCP stack as a net::Conn. LwipConn is what callers hold;
 * the LwipCore behind it has no lock, so reads and writes run as coroutines on the stack executor,
 * while closes and deadlines are posted there. A read or write that cannot go on sleeps on a timer
 * that doubles as its signal. The stack's callbacks, a new deadline or a close cancel that timer,
 * and the coroutine then checks the whole state again.
 */
#include "listener/tun/lwip_conn.h"

#include <atomic>
#include <cerrno>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "adapter/outbound/stackdevice/device.h"
#include "common/netip/net_addr.h"
#include "platform/netstack/netstack.h"

namespace drovane::tun {

namespace asio = boost::asio;
namespace ns = kalvento::netstack;

namespace {

constexpr auto kOnLwip = asio::use_awaitable_t<Executor>{};

// A refused connection is reported as ECONNRESET, like a reset one; the text still tells them
// apart.
Error lwipError(ns::Error e) {
  switch (e) {
    case ns::Error::kOk: return {};
    case ns::Error::kReset:
    case ns::Error::kRefused: return Error::FromErrno(ECONNRESET, ns::ErrorText(e));
    case ns::Error::kTimeout: return Error::FromErrno(ETIMEDOUT, ns::ErrorText(e));
    case ns::Error::kAborted: return Error::FromErrno(ECONNABORTED, ns::ErrorText(e));
    case ns::Error::kClosed: return kClosed;
    default: return Error::New(ns::ErrorText(e));
  }
}

// True on the thread running the user-space stack's executor.
bool onStack() {
  // target() gives null when the executor is not a plain io_context one; the answer is then false
  // and callers take the hop.
  const auto ex = stackdevice::StackExecutor();
  const auto* io = ex.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

bool passed(net::Deadline d) { return d != net::kNoDeadline && net::Clock::now() >= d; }
// Without a deadline the timer is set to the end of time, so that a cancel is what ends the wait.
asio::steady_timer::time_point wakeAt(net::Deadline d) {
  return d == net::kNoDeadline ? asio::steady_timer::time_point::max() : d;
}

// Touched only on the stack executor.
struct LwipCore {
  std::shared_ptr<ns::TcpConn> tcp;
  asio::steady_timer rsig{stackdevice::StackExecutor()}, wsig{stackdevice::StackExecutor()};
  net::Deadline rdl = net::kNoDeadline, wdl = net::kNoDeadline;
  bool closed = false;

  void wake() {
    rsig.cancel();
    wsig.cancel();
  }
  void close() {
    // Both Close and the destructor post this, so the second run must do nothing. The flag is set
    // before the waiters are woken, because they look at it first.
    if (closed) return;
    closed = true;
    tcp->Close();
    wake();
  }
  // A close from our side wins over whatever error the stack holds.
  Error failure() const { return closed ? kClosed : lwipError(tcp->error()); }
};

Task<net::IoResult> lwipRead(std::shared_ptr<LwipCore> c, std::span<std::uint8_t> p) {
  for (;;) {
    if (c->closed) co_return net::IoResult{0, kClosed};
    if (p.empty()) co_return net::IoResult{};
    // Data comes before the error, end-of-stream and deadline checks, so bytes that arrived ahead
    // of a reset are still delivered.
    if (const auto n = c->tcp->Read(p); n > 0) co_return net::IoResult{n, {}};
    if (c->tcp->error() != ns::Error::kOk) co_return net::IoResult{0, c->failure()};
    if (c->tcp->eof()) co_return net::IoResult{0, kEOF};
    if (passed(c->rdl)) co_return net::IoResult{0, kTimeout};
    // Nothing suspends between the checks above and this wait, so a cancel made on the stack
    // executor cannot fall between them and be lost.
    c->rsig.expires_at(wakeAt(c->rdl));
    (void)co_await c->rsig.async_wait(kAwaitTuple);
  }
}

Task<net::IoResult> lwipWrite(std::shared_ptr<LwipCore> c, std::span<const std::uint8_t> p) {
  std::size_t done = 0;
  for (;;) {
    if (c->closed) co_return net::IoResult{done, kClosed};
    if (c->tcp->error() != ns::Error::kOk) co_return net::IoResult{done, c->failure()};
    // The stack may take part of the data: if it accepts 4,000 of 10,000 bytes, done is 4,000 and
    // the next round offers the other 6,000. An error or timeout still reports the bytes accepted
    // so far.
    done += c->tcp->Write(p.subspan(done));
    if (done == p.size()) co_return net::IoResult{done, {}};
    if (passed(c->wdl)) co_return net::IoResult{done, kTimeout};
    c->wsig.expires_at(wakeAt(c->wdl));
    (void)co_await c->wsig.async_wait(kAwaitTuple);
  }
}

class LwipConn final : public net::Conn {
 public:
  LwipConn(Executor ex, std::shared_ptr<LwipCore> core, netip::AddrPort local, netip::AddrPort remote)
      : ex_(std::move(ex)),
        core_(std::move(core)),
        local_(std::make_shared<netip::TCPAddr>(local.Addr(), local.Port())),
        remote_(std::make_shared<netip::TCPAddr>(remote.Addr(), remote.Port())) {}
  ~LwipConn() override {
    // The destructor may run on any thread, so the core moves into the posted handler and is
    // closed there.
    asio::post(stackdevice::StackExecutor(), [core = std::move(core_)] { core->close(); });
  }

  Executor executor() const override { return ex_; }
  // On the stack's own thread the operation runs in place: no hop.
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    if (onStack()) {
      net::IoResult r = co_await lwipRead(core_, p);
      hooks_.CountRead(r.n);
      co_return r;
    }
    // The span is handed over without a copy, so the caller's buffer must stay alive until the
    // read completes.
    auto op = asio::co_spawn(stackdevice::StackExecutor(), lwipRead(core_, p), kOnLwip);
    net::IoResult r = co_await std::move(op);
    hooks_.CountRead(r.n);
    co_return r;
  }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    if (onStack()) {
      net::IoResult r = co_await lwipWrite(core_, p);
      hooks_.CountWritten(r.n, r.err);
      co_return r;
    }
    auto op = asio::co_spawn(stackdevice::StackExecutor(), lwipWrite(core_, p), kOnLwip);
    net::IoResult r = co_await std::move(op);
    hooks_.CountWritten(r.n, r.err);
    co_return r;
  }
  Status Close() override {
    // The exchange lets the close hooks run once; later calls succeed without effect. The stack
    // side closes afterwards, when the posted handler runs.
    if (closed_.exchange(true)) return {};
    asio::post(stackdevice::StackExecutor(), [core = core_] { core->close(); });
    hooks_.RunClose();
    return {};
  }
  Status CloseWrite() override {
    asio::post(stackdevice::StackExecutor(), [core = core_] {
      if (!core->closed) core->tcp->ShutdownWrite();
    });
    return {};
  }
  net::AddrPtr LocalAddr() const override { return local_; }
  net::AddrPtr RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(net::Deadline t) override {
    asio::post(stackdevice::StackExecutor(), [core = core_, t] {
      core->rdl = t;
      // The cancel makes a waiting read loop and arm itself with the new deadline, or time out if
      // that has passed.
      core->rsig.cancel();
    });
    return {};
  }
  Status SetWriteDeadline(net::Deadline t) override {
    asio::post(stackdevice::StackExecutor(), [core = core_, t] {
      core->wdl = t;
      core->wsig.cancel();
    });
    return {};
  }

 private:
  Executor ex_;
  std::shared_ptr<LwipCore> core_;
  std::atomic<bool> closed_{false};
  net::AddrPtr local_, remote_;
};

}  // namespace

net::ConnPtr WrapLwipConn(std::shared_ptr<ns::TcpConn> tcp, Executor ex, netip::AddrPort local,
                          netip::AddrPort remote) {
  auto core = std::make_shared<LwipCore>();
  core->tcp = std::move(tcp);
  // The core owns tcp and tcp owns these callbacks; a strong pointer here would be a cycle that
  // keeps both alive.
  std::weak_ptr<LwipCore> weak = core;
  // This wakes the writer too, whose loop then sees an error if the stack has one.
  core->tcp->on_readable = [weak] {
    if (auto c = weak.lock()) c->wake();
  };
  core->tcp->on_writable = [weak] {
    if (auto c = weak.lock()) c->wsig.cancel();
  };
  return std::make_shared<LwipConn>(std::move(ex), std::move(core), local, remote);
}

}  // namespace drovane::tun
