#include "adapter/outbound/stackdevice/conn.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "adapter/outbound/stackdevice/device.h"
#include "common/buf/buf.h"
#include "common/netip/net_addr.h"
#include "platform/netstack/netstack.h"

namespace drovane::stackdevice {

namespace asio = boost::asio;
namespace ns = kalvento::netstack;

Error StackError(ns::Error e) {
  switch (e) {
    case ns::Error::kOk: return {};
    case ns::Error::kRefused: return Error::FromErrno(ECONNREFUSED, ns::ErrorText(e));
    case ns::Error::kReset: return Error::FromErrno(ECONNRESET, ns::ErrorText(e));
    case ns::Error::kTimeout: return Error::FromErrno(ETIMEDOUT, ns::ErrorText(e));
    case ns::Error::kAborted: return Error::FromErrno(ECONNABORTED, ns::ErrorText(e));
    case ns::Error::kLimit: return Error::FromErrno(EMFILE, ns::ErrorText(e));
    case ns::Error::kNoRoute: return Error::FromErrno(EHOSTUNREACH, ns::ErrorText(e));
    case ns::Error::kInUse: return Error::FromErrno(EADDRINUSE, ns::ErrorText(e));
    case ns::Error::kClosed: return kClosed;
    case ns::Error::kInternal: return Error::FromErrno(ENOMEM, ns::ErrorText(e));
  }
  return Error::New(ns::ErrorText(e));
}

namespace {

constexpr auto kAwaitOnStack = asio::use_awaitable_t<Executor>{};
// The largest piece the read queue takes from the stack at once, and a
// write copies into the queue at once.
constexpr std::size_t kChunk = 64 * 1024;
// How long a closed connection may go on sending what its queue held.
constexpr auto kLinger = std::chrono::seconds(30);

bool DeadlinePassed(net::Deadline d) { return d != net::kNoDeadline && net::Clock::now() >= d; }
asio::steady_timer::time_point TimerAt(net::Deadline d) {
  return d == net::kNoDeadline ? asio::steady_timer::time_point::max() : d;
}

// The queues are shared with the callers' threads under mu; everything else
// is the stack executor's.
struct Core : std::enable_shared_from_this<Core> {
  std::shared_ptr<ns::TcpConn> tcp;
  // A waiting reader is woken through a channel, not a timer's cancel: a
  // timer's completion goes through the stack's io thread, a channel's
  // straight to the stack's executor, so a batch a writer takes through
  // the stack on its own thread wakes the reader from there. The read
  // deadline has a timer of its own, armed once a deadline. Made at the
  // first wait: an idle connection holds none.
  using WakeChannel = asio::experimental::channel<void(boost::system::error_code)>;
  std::unique_ptr<WakeChannel> rwake;
  asio::steady_timer rdl_timer{StackExecutor()};
  asio::steady_timer wsig{StackExecutor()}, linger{StackExecutor()};
  net::Deadline rdl = net::kNoDeadline, wdl = net::kNoDeadline;
  bool closed = false;    // closed by its user: no more reads or writes
  bool released = false;  // the stack's connection is closed
  bool shutdown_pending = false;
  bool unread = false;  // closed with received bytes nobody read
  bool reader_waiting = false;  // a read waits on rwake for the stack's data
  buf::Buffer txhead;   // the queue's front, partly taken by the stack

  std::mutex mu;
  std::deque<buf::Buffer> txq;
  // What the stack received, as lwIP holds it: the reader copies it out on
  // its own thread.
  std::deque<ns::Held> rxq;
  std::size_t txbytes = 0, rxbytes = 0;
  std::size_t rx_taking = 0;  // bytes a reader took out of rxq and is copying
  bool rx_dropped = false;    // rxq was dropped at close
  bool drain_posted = false;
  bool tx_dead = false;      // the queue takes nothing more
  bool pull_paused = false;  // the read queue was full with more in the stack
  Error rx_end;              // after the last queued byte: kEOF or the failure

  void WakeReader() {
    if (reader_waiting && rwake) (void)rwake->try_send(boost::system::error_code{});
  }
  void Wake() {
    WakeReader();
    wsig.cancel();
  }
  void SetReadDeadline(net::Deadline t) {
    rdl = t;
    rdl_timer.cancel();
    if (t != net::kNoDeadline) {
      rdl_timer.expires_at(t);
      rdl_timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (auto c = weak.lock(); c && !ec) c->WakeReader();
      });
    }
    WakeReader();
  }
  Error Failure() const { return closed ? kClosed : StackError(tcp->error()); }

  // Any thread. False when the queue is full or takes nothing more; b is
  // moved only on success. post: a drain is to be scheduled.
  bool Queue(buf::Buffer& b, bool& post) {
    std::lock_guard lk(mu);
    if (tx_dead || txbytes >= kConnQueueBytes) return false;
    txbytes += b.Len();
    txq.push_back(std::move(b));
    post = !drain_posted;
    drain_posted = true;
    return true;
  }

  // Any thread: queued bytes, or the end once they are all taken; nothing
  // when there is neither. resume: the stack is to fill the queue again.
  // The pieces are copied out with mu released: the stack's thread queues
  // what it receives meanwhile instead of sleeping on mu for the copy. A
  // piece left partly read goes back to the front (one reader at a time).
  std::optional<net::IoResult> Take(std::span<std::uint8_t> p, bool& resume) {
    thread_local std::vector<ns::Held> taken;
    std::size_t want = 0;
    {
      std::lock_guard lk(mu);
      if (rxq.empty()) {
        if (rx_end) return net::IoResult{0, rx_end};
        return std::nullopt;
      }
      while (want < p.size() && !rxq.empty()) {
        want += rxq.front().size();
        taken.push_back(std::move(rxq.front()));
        rxq.pop_front();
      }
      rxbytes -= want;
      rx_taking = want;
    }
    std::size_t n = 0;
    for (auto& h : taken) n += h.Read(p.subspan(n));
    ns::Held rest = std::move(taken.back());
    taken.clear();
    std::lock_guard lk(mu);
    rx_taking = 0;
    // Unless the connection was closed meanwhile, which dropped the queue.
    if (!rest.empty() && !rx_dropped) {
      rxbytes += rest.size();
      rxq.push_front(std::move(rest));
    }
    resume = pull_paused && rxbytes <= kConnQueueBytes / 2;
    if (resume) pull_paused = false;
    return net::IoResult{n, {}};
  }

  bool RxEmpty() {
    std::lock_guard lk(mu);
    return rxq.empty();
  }

  bool TxPending() {
    std::lock_guard lk(mu);
    return !txhead.IsEmpty() || !txq.empty();
  }

  void DropTx() {
    std::lock_guard lk(mu);
    txq.clear();
    txhead.Release();
    txbytes = 0;
    tx_dead = true;
  }

  // Moves queued bytes into the stack as far as its send buffer takes them;
  // the rest goes when it reports room.
  void Drain() {
    {
      std::lock_guard lk(mu);
      drain_posted = false;
    }
    while (!released) {
      if (tcp->error() != ns::Error::kOk) {
        DropTx();
        break;
      }
      if (txhead.IsEmpty()) {
        std::lock_guard lk(mu);
        if (txq.empty()) break;
        txhead = std::move(txq.front());
        txq.pop_front();
      }
      const std::size_t n = tcp->Write(txhead.Bytes());
      {
        std::lock_guard lk(mu);
        txhead.Advance(n);
        txbytes -= n;
      }
      if (!txhead.IsEmpty()) break;
    }
    if (!released && !TxPending()) {
      if (shutdown_pending) {
        shutdown_pending = false;
        tcp->ShutdownWrite();
      }
      if (closed) Release();
    }
    wsig.cancel();
  }

  // Hands what the stack received to the read queue, up to its bound.
  void Pull() {
    if (released || closed) return;
    bool got = false;
    while (tcp->readable() > 0) {
      {
        std::lock_guard lk(mu);
        if (rxbytes >= kConnQueueBytes) {
          pull_paused = true;
          break;
        }
      }
      auto held = tcp->Take();
      const std::size_t n = held.size();
      if (n == 0) break;
      std::lock_guard lk(mu);
      rxbytes += n;
      rxq.push_back(std::move(held));
      got = true;
    }
    if (tcp->readable() == 0 && (tcp->eof() || tcp->error() != ns::Error::kOk)) {
      std::lock_guard lk(mu);
      if (!rx_end) rx_end = tcp->error() != ns::Error::kOk ? StackError(tcp->error()) : kEOF;
      got = true;
    }
    if (got) WakeReader();
  }

  void Release() {
    if (released) return;
    released = true;
    // Received bytes that nobody read are lost: the peer learns it by a reset.
    if (unread || tcp->readable() > 0)
      tcp->Abort();
    else
      tcp->Close();
    DropTx();
    linger.cancel();
    Wake();
  }

  void Close() {
    if (closed) return;
    closed = true;
    {
      std::lock_guard lk(mu);
      unread = rxbytes + rx_taking > 0;
      rxq.clear();
      rxbytes = 0;
      rx_dropped = true;
      rx_end = kClosed;
    }
    Wake();
    Drain();
    if (released) return;
    // What the queue still holds goes first, for a while.
    linger.expires_after(kLinger);
    linger.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->Release(); });
  }
};

// At once within stack work, else after what runs. (Taking the stack on
// the caller's thread here measured slower: a reader holding it keeps the
// packets' writer from taking them through.)
void RunDrain(const std::shared_ptr<Core>& c) {
  if (OnStackThread()) {
    c->Drain();
    return;
  }
  asio::post(StackExecutor(), [c] { c->Drain(); });
}

void RunPull(const std::shared_ptr<Core>& c) {
  if (OnStackThread()) {
    c->Pull();
    return;
  }
  asio::post(StackExecutor(), [c] { c->Pull(); });
}

// On the stack executor: waits for queued bytes. With nothing queued, what
// the stack holds goes straight into p (one copy, not two); the rest is
// queued for the reader's next call on its own thread.
Task<net::IoResult> ReadOn(std::shared_ptr<Core> c, std::span<std::uint8_t> p) {
  for (;;) {
    if (c->closed) co_return net::IoResult{0, kClosed};
    if (!c->released && c->tcp->readable() > 0 && c->RxEmpty()) {
      const std::size_t n = c->tcp->Read(p);
      c->Pull();
      co_return net::IoResult{n, {}};
    }
    c->Pull();
    bool resume = false;
    if (auto r = c->Take(p, resume)) {
      if (resume) c->Pull();
      co_return *r;
    }
    if (DeadlinePassed(c->rdl)) co_return net::IoResult{0, kTimeout};
    // Set while it waits, also when the frame is destroyed mid-wait.
    struct Waiting {
      bool& flag;
      ~Waiting() { flag = false; }
    } waiting{c->reader_waiting};
    c->reader_waiting = true;
    if (!c->rwake) c->rwake = std::make_unique<Core::WakeChannel>(StackExecutor(), 1);
    (void)co_await c->rwake->async_receive(kAwaitTuple);
  }
}

// On the stack executor: waits for room in the queue.
Task<net::IoResult> WriteOn(std::shared_ptr<Core> c, buf::Buffer b) {
  const std::size_t n = b.Len();
  for (;;) {
    if (c->closed) co_return net::IoResult{0, kClosed};
    if (c->tcp->error() != ns::Error::kOk) co_return net::IoResult{0, c->Failure()};
    c->Drain();
    if (bool post = false; c->Queue(b, post)) {
      c->Drain();
      co_return net::IoResult{n, {}};
    }
    if (DeadlinePassed(c->wdl)) co_return net::IoResult{0, kTimeout};
    c->wsig.expires_at(TimerAt(c->wdl));
    (void)co_await c->wsig.async_wait(kAwaitTuple);
  }
}

class StackConn final : public net::Conn {
 public:
  StackConn(Executor ex, std::shared_ptr<Core> core, netip::AddrPort local, netip::AddrPort remote,
            std::shared_ptr<const void> keep)
      : ex_(std::move(ex)),
        core_(std::move(core)),
        keep_(std::move(keep)),
        local_(std::make_shared<netip::TCPAddr>(local.Addr(), local.Port())),
        remote_(std::make_shared<netip::TCPAddr>(remote.Addr(), remote.Port())) {}
  ~StackConn() override {
    asio::post(StackExecutor(), [core = std::move(core_)] { core->Close(); });
  }

  Executor executor() const override { return ex_; }

  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    net::IoResult r = co_await read(p);
    hooks_.CountRead(r.n);
    co_return r;
  }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    std::size_t done = 0;
    while (done < p.size()) {
      const auto part = p.subspan(done, std::min(kChunk, p.size() - done));
      auto b = buf::Buffer::New(part.size());
      b.Truncate(0);
      std::copy(part.begin(), part.end(), b.Extend(part.size()).begin());
      const auto r = co_await put(std::move(b));
      done += r.n;
      if (r.err) {
        hooks_.CountWritten(done, r.err);
        co_return net::IoResult{done, r.err};
      }
    }
    hooks_.CountWritten(done);
    co_return net::IoResult{done, {}};
  }
  // The buffer itself is queued: no copy.
  Task<Status> WriteBuffer(buf::Buffer b) override {
    const auto r = co_await put(std::move(b));
    hooks_.CountWritten(r.n, r.err);
    if (r.err) co_return Fail(r.err);
    co_return Status{};
  }
  Status Close() override {
    if (closed_.exchange(true)) return {};
    asio::post(StackExecutor(), [core = core_] { core->Close(); });
    hooks_.RunClose();
    return {};
  }
  Status CloseWrite() override {
    if (write_shut_.exchange(true)) return {};
    // After what the queue holds.
    asio::post(StackExecutor(), [core = core_] {
      if (core->closed || core->released) return;
      if (core->TxPending())
        core->shutdown_pending = true;
      else
        core->tcp->ShutdownWrite();
    });
    return {};
  }
  net::AddrPtr LocalAddr() const override { return local_; }
  net::AddrPtr RemoteAddr() const override { return remote_; }
  Status SetReadDeadline(net::Deadline t) override {
    asio::post(StackExecutor(), [core = core_, t] { core->SetReadDeadline(t); });
    return {};
  }
  Status SetWriteDeadline(net::Deadline t) override {
    asio::post(StackExecutor(), [core = core_, t] {
      core->wdl = t;
      core->wsig.cancel();
    });
    return {};
  }

 private:
  Task<net::IoResult> read(std::span<std::uint8_t> p) {
    if (closed_) co_return net::IoResult{0, kClosed};
    if (p.empty()) co_return net::IoResult{};
    bool resume = false;
    if (auto r = core_->Take(p, resume)) {
      if (resume) RunPull(core_);
      co_return *r;
    }
    // Always as a task of the stack's executor, also from inside stack work:
    // a caller resumed there (an io thread's coroutine run by a stack turn on
    // its thread) would otherwise wait, and later resume, on its own
    // executor, touching the stack outside it.
    co_return co_await asio::co_spawn(StackExecutor(), ReadOn(core_, p), kAwaitOnStack);
  }

  Task<net::IoResult> put(buf::Buffer b) {
    if (closed_ || write_shut_) co_return net::IoResult{0, kClosed};
    const std::size_t n = b.Len();
    if (n == 0) co_return net::IoResult{};
    if (bool post = false; core_->Queue(b, post)) {
      if (post) RunDrain(core_);
      co_return net::IoResult{n, {}};
    }
    // As a stack task always, as read's wait.
    co_return co_await asio::co_spawn(StackExecutor(), WriteOn(core_, std::move(b)), kAwaitOnStack);
  }

  Executor ex_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<const void> keep_;
  std::atomic<bool> closed_{false}, write_shut_{false};
  net::AddrPtr local_, remote_;
};

}  // namespace

net::ConnPtr WrapTcp(std::shared_ptr<ns::TcpConn> tcp, Executor ex, netip::AddrPort local, netip::AddrPort remote,
                     std::shared_ptr<const void> keep) {
  auto core = std::make_shared<Core>();
  core->tcp = std::move(tcp);
  std::weak_ptr<Core> weak = core;
  core->tcp->on_readable = [weak] {
    if (auto c = weak.lock()) {
      // A waiting reader takes the data itself.
      if (!c->reader_waiting) c->Pull();
      c->Wake();
    }
  };
  core->tcp->on_writable = [weak] {
    if (auto c = weak.lock()) c->Drain();
  };
  // What came before the callbacks were ours.
  core->Pull();
  return std::make_shared<StackConn>(std::move(ex), std::move(core), local, remote, std::move(keep));
}

}  // namespace drovane::stackdevice
