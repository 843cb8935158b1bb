#include "common/net/deadline/pipe.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "common/buf/buf.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/signal.h"
#include "common/net/waiter.h"
#include "common/netip/net_addr.h"

namespace drovane::net::deadline {

const Error kClosedPipe = Error::Sentinel("io: read/write on closed pipe");

namespace {

// Room of a WaitReadBuffer buffer when the reader gave no MTU.
constexpr std::size_t kDefaultWaitSize = 32768;

class PipeAddr final : public netip::NetAddr {
 public:
  std::string Network() const override { return "pipe"; }
  std::string String() const override { return "pipe"; }
};

const AddrPtr& TheAddr() {
  static const AddrPtr addr = std::make_shared<PipeAddr>();
  return addr;
}

Error OpError(const char* op, const Error& err) { return Errorf("{} pipe: {}", op, err); }

// One direction of the pipe: the writing end offers its bytes here and the
// reading end takes them, both under mu. The reader copies straight out of
// the writer's memory while holding mu; the writer withdraws its offer under
// mu before that memory can go away.
struct Direction {
  std::mutex mu;
  bool writing = false;  // one write at a time per end
  WaiterList lock_waiters;
  std::span<const std::uint8_t> offer;
  bool offered = false;
  // The reader's answer to the current offer.
  bool answered = false;
  std::size_t taken = 0;
  Error refused;
  WaiterList readers;
  WaiterList writer;
  ReadWaitOptions options;  // of the reading end

  // Under mu.
  void Answer(std::size_t n, Error err) {
    offered = false;
    answered = true;
    taken = n;
    refused = std::move(err);
    writer.WakeAll();
  }
};

struct Shared {
  explicit Shared(const Executor& ex) : ex(ex) {}
  Executor ex;
  Direction dir[2];  // dir[i] carries what end i writes
  SignalPtr done[2] = {std::make_shared<Signal>(), std::make_shared<Signal>()};
};

class PipeEnd final : public net::Conn, public net::ReadWaiter {
 public:
  PipeEnd(std::shared_ptr<Shared> s, int side) : s_(std::move(s)), side_(side), read_dl_(s_->ex), write_dl_(s_->ex) {}
  // A dropped end is closed, as a socket is, so that the peer is not left
  // waiting for it.
  ~PipeEnd() override {
    hooks_.RunClose();
    local_done()->Fire();
  }

  Executor executor() const override { return s_->ex; }

  Task<IoResult> Read(std::span<std::uint8_t> p) override {
    // Named, not temporaries in the co_await (common/async/task.h).
    auto take = [p](Direction& d) {
      const auto n = std::min(p.size(), d.offer.size());
      if (n) std::memcpy(p.data(), d.offer.data(), n);
      d.Answer(n, {});
      return IoResult{n, {}};
    };
    auto failed = [](Error e) { return IoResult{0, std::move(e)}; };
    auto r = co_await ReadWith<IoResult>(take, failed);
    hooks_.CountRead(r.n);
    co_return r;
  }

  Task<IoResult> Write(std::span<const std::uint8_t> p) override {
    auto r = co_await write_all(p);
    hooks_.CountWritten(r.n, r.err);
    co_return r;
  }

  bool InitializeReadWaiter(const ReadWaitOptions& options) override {
    auto& d = rd();
    std::lock_guard lk(d.mu);
    d.options = options;
    return false;
  }

  Task<Result<buf::Buffer>> WaitReadBuffer() override {
    auto take = [](Direction& d) -> Result<buf::Buffer> {
      auto b = d.options.NewBuffer(kDefaultWaitSize);
      const auto n = std::min(b.FreeLen(), d.offer.size());
      if (n == 0 && !d.offer.empty()) {
        // The writer hears of it too instead of waiting for a count that
        // will never come.
        d.Answer(0, kShortBuffer);
        return Fail(OpError("read", kShortBuffer));
      }
      if (n) std::memcpy(b.Extend(n).data(), d.offer.data(), n);
      if (b.RearHeadroom() > 0) b.ReleaseRear(b.RearHeadroom());
      d.Answer(n, {});
      return b;
    };
    auto failed = [](Error e) -> Result<buf::Buffer> { return Fail(std::move(e)); };
    auto r = co_await ReadWith<Result<buf::Buffer>>(take, failed);
    if (r) hooks_.CountRead(r->Len());
    co_return r;
  }

  Status Close() override {
    hooks_.RunClose();
    local_done()->Fire();
    return {};
  }

  AddrPtr LocalAddr() const override { return TheAddr(); }
  AddrPtr RemoteAddr() const override { return TheAddr(); }

  Status SetDeadline(Deadline t) override {
    if (closed()) return Fail(kClosedPipe);
    read_dl_.Set(t);
    write_dl_.Set(t);
    return {};
  }
  Status SetReadDeadline(Deadline t) override {
    if (closed()) return Fail(kClosedPipe);
    read_dl_.Set(t);
    return {};
  }
  Status SetWriteDeadline(Deadline t) override {
    if (closed()) return Fail(kClosedPipe);
    write_dl_.Set(t);
    return {};
  }

 private:
  Direction& rd() { return s_->dir[1 - side_]; }
  Direction& wr() { return s_->dir[side_]; }
  const SignalPtr& local_done() const { return s_->done[side_]; }
  const SignalPtr& remote_done() const { return s_->done[1 - side_]; }
  bool closed() const { return local_done()->Fired() || remote_done()->Fired(); }

  // take(Direction&) runs under the direction's lock with an offer present.
  template <typename R, typename Take, typename Failed>
  Task<R> ReadWith(Take take, Failed failed);
  Task<IoResult> write_all(std::span<const std::uint8_t> p);

  std::shared_ptr<Shared> s_;
  int side_;
  PipeDeadline read_dl_, write_dl_;
};

template <typename R, typename Take, typename Failed>
Task<R> PipeEnd::ReadWith(Take take, Failed failed) {
  auto keep = s_;
  auto& d = rd();
  for (;;) {
    if (local_done()->Fired()) co_return failed(kClosedPipe);
    if (remote_done()->Fired()) co_return failed(kEOF);
    auto dl = read_dl_.Wait();
    if (dl->Fired()) co_return failed(OpError("read", kTimeout));
    {
      std::lock_guard lk(d.mu);
      if (d.offered) co_return take(d);
    }
    WaitSet ws;
    if (!ws.Watch(local_done()) || !ws.Watch(remote_done()) || !ws.Watch(dl)) continue;
    {
      std::lock_guard lk(d.mu);
      if (d.offered) co_return take(d);
      ws.Join(d.readers);
    }
    if (!co_await ws.Wait()) co_return failed(OpError("read", kCanceled));
  }
}

Task<IoResult> PipeEnd::write_all(std::span<const std::uint8_t> p) {
  auto keep = s_;
  auto& d = wr();
  if (closed()) co_return IoResult{0, kClosedPipe};
  if (write_dl_.Wait()->Fired()) co_return IoResult{0, OpError("write", kTimeout)};

  for (;;) {
    WaitSet ws;
    {
      std::lock_guard lk(d.mu);
      if (!d.writing) {
        d.writing = true;
        break;
      }
      ws.Join(d.lock_waiters);
    }
    if (!co_await ws.Wait()) co_return IoResult{0, OpError("write", kCanceled)};
  }
  // Also on cancellation: no reader may touch p once this write is gone.
  struct Release {
    Direction& d;
    ~Release() {
      {
        std::lock_guard lk(d.mu);
        d.offered = false;
        d.answered = false;
        d.writing = false;
      }
      d.lock_waiters.WakeAll();
    }
  } release{d};

  std::size_t total = 0;
  do {
    auto dl = write_dl_.Wait();
    if (closed()) co_return IoResult{total, kClosedPipe};
    if (dl->Fired()) co_return IoResult{total, OpError("write", kTimeout)};
    {
      std::lock_guard lk(d.mu);
      d.offer = p.subspan(total);
      d.offered = true;
      d.answered = false;
      d.readers.WakeAll();
    }
    for (bool answered = false; !answered;) {
      WaitSet ws;
      const bool open = ws.Watch(local_done()) && ws.Watch(remote_done()) && ws.Watch(dl);
      {
        std::lock_guard lk(d.mu);
        if (d.answered) {
          // A count handed back counts even when the pipe closed meanwhile.
          d.answered = false;
          total += d.taken;
          if (d.refused) co_return IoResult{total, OpError("write", std::exchange(d.refused, Error{}))};
          answered = true;
          continue;
        }
        if (!open) {
          d.offered = false;
          if (closed()) co_return IoResult{total, kClosedPipe};
          co_return IoResult{total, OpError("write", kTimeout)};
        }
        ws.Join(d.writer);
      }
      if (!co_await ws.Wait()) co_return IoResult{total, OpError("write", kCanceled)};
    }
  } while (total < p.size());
  co_return IoResult{total, {}};
}

}  // namespace

std::pair<net::ConnPtr, net::ConnPtr> Pipe(const Executor& ex) {
  auto s = std::make_shared<Shared>(ex);
  return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

bool IsPipe(const net::Conn* c) noexcept { return c != nullptr && dynamic_cast<const PipeEnd*>(c) != nullptr; }

}  // namespace drovane::net::deadline
