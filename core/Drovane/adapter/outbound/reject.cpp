/*
 * Serves every dial and packet listen locally, without contacting a server. Reject::DialContext
 * hands out a stub stream: the plain one ends each read and write at once, the drop one makes a
 * buffer read wait out a hold first. ListenPacketContext hands out a packet stub that swallows
 * writes and reports the end on reads, after filling in a missing destination address. The
 * factories at the end differ only in name, adapter type, drop flag and id, so the pass kinds dial
 * exactly like the plain reject.
 */
#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapter/outbound/outbound.h"
#include "common/buf/buf.h"
#include "common/net/packet/packet.h"
#include "common/netip/net_addr.h"

namespace drovane::outbound {

namespace {

// Ends every read and write at once.
class nopConn : public net::Conn {
 public:
  explicit nopConn(Executor ex) : ex_(std::move(ex)) {}

  Executor executor() const override { return ex_; }
  Task<net::IoResult> Read(std::span<std::uint8_t>) override { co_return net::IoResult{0, kEOF}; }
  Task<net::IoResult> Write(std::span<const std::uint8_t>) override { co_return net::IoResult{0, kEOF}; }
  Task<Status> ReadBuffer(buf::Buffer&) override { co_return Fail(kEOF); }
  Task<Status> WriteBuffer(buf::Buffer) override { co_return Fail(kEOF); }
  // Only the close hooks run; later reads and writes give the same end as before.
  Status Close() override {
    hooks_.RunClose();
    return {};
  }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  // Deadlines are accepted and ignored, since nothing here waits long enough to reach one.
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 protected:
  Executor ex_;
};

// A buffer read waits the hold before the end of the stream, or less: a
// read deadline ends it with a time-out, a close with the end at once. It
// keeps its own read deadline, so the wait is the buffer read's own.
class dropConn final : public nopConn {
 public:
  // Only ReadBuffer waits out the hold; the span Read and both writes are inherited and still end
  // at once.
  dropConn(Executor ex, std::chrono::nanoseconds hold)
      : nopConn(ex), hold_(hold), timer_(std::make_shared<boost::asio::steady_timer>(ex)) {}

  Task<Status> ReadBuffer(buf::Buffer&) override {
    // Fixed once before the loop, so being woken by a new deadline never restarts the hold.
    const auto end = net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(hold_);
    // The coroutine's own reference keeps the timer alive across the wait, even if the connection
    // object lets go of its one.
    auto timer = timer_;
    for (;;) {
      // The order of the checks decides ties: a close wins over a deadline, and a deadline that
      // falls exactly on the end of the hold gives a time-out, not the end of the stream.
      if (closed_.load()) co_return Fail(kEOF);
      const auto deadline = net::Deadline(net::Clock::duration(deadline_.load()));
      const auto now = net::Clock::now();
      if (deadline != net::kNoDeadline && now >= deadline) co_return Fail(kTimeout);
      if (now >= end) co_return Fail(kEOF);
      // Sleeps until whichever comes first. With a hold of 30 s, a deadline 5 s away wakes the
      // loop at 5 s and gives kTimeout, while one 40 s away leaves the timer at 30 s and gives
      // kEOF.
      timer->expires_at(deadline != net::kNoDeadline ? std::min(end, deadline) : end);
      // Woken early by Close or a new deadline: look again.
      (void)co_await timer->async_wait(kAwaitTuple);
    }
  }

  Status SetReadDeadline(net::Deadline t) override {
    // Stored before the wake, so that the woken read loop finds the new value when it looks again.
    deadline_.store(t.time_since_epoch().count());
    wake();
    return {};
  }

  Status Close() override {
    hooks_.RunClose();
    // The exchange lets only the first Close post a wake; the hooks above are run on each call.
    if (!closed_.exchange(true)) wake();
    return {};
  }

 private:
  // Close and the deadline setter may come from any thread; the timer
  // belongs to its executor.
  void wake() {
    // The closure holds the timer itself and not this, so it may still run after the connection is
    // gone.
    boost::asio::post(ex_, [timer = timer_] { timer->cancel(); });
  }

  std::chrono::nanoseconds hold_;
  std::shared_ptr<boost::asio::steady_timer> timer_;
  std::atomic<bool> closed_{false};
  // Kept as the clock's raw tick count so that it can be atomic; ReadBuffer rebuilds the time
  // point from it.
  std::atomic<net::Clock::rep> deadline_{0};
};

class nopPacketConn final : public net::packet::EnhancePacketConn {
 public:
  explicit nopPacketConn(Executor ex) : ex_(std::move(ex)) {}

  Executor executor() const override { return ex_; }
  // Ends at once with no bytes and a null source address, so a receive loop stops on its first
  // read.
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t>) override {
    co_return net::PacketResult{0, nullptr, kEOF};
  }
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr) override {
    // Taken whole and dropped: the hooks count it as written.
    hooks_.CountWritten(p.size());
    co_return net::IoResult{p.size(), {}};
  }
  Task<net::packet::WaitReadResult> WaitReadFrom() override {
    co_return net::packet::WaitReadResult{buf::Buffer(), nullptr, kEOF};
  }
  Status Close() override {
    hooks_.RunClose();
    return {};
  }
  net::AddrPtr LocalAddr() const override {
    return std::make_shared<netip::UDPAddr>(netip::Addr::IPv4Unspecified(), std::uint16_t{0});
  }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  Executor ex_;
};

}  // namespace

// params is changed inside the initializer because Base takes it before the constructor body runs;
// UDP is switched on whatever the caller passed.
Reject::Reject(BaseParams params, utils::UUID id, bool drop, std::chrono::nanoseconds hold)
    : Base([&] {
        params.UDP = true;
        return std::move(params);
      }(), id),
      drop_(drop),
      hold_(hold) {}

Task<Result<constant::ConnPtr>> Reject::DialContext(Context::Ptr, std::shared_ptr<constant::Metadata>) {
  const auto ex = co_await boost::asio::this_coro::executor;
  // The drop connection handles its own read deadline, so it goes through the wrapper for such
  // connections; the plain one never waits and takes the ordinary wrapper.
  if (drop_) co_return NewConnOwnDeadlines(std::make_shared<dropConn>(ex, hold_), *this);
  co_return NewConn(std::make_shared<nopConn>(ex), *this);
}

Task<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(Context::Ptr ctx,
                                                                  std::shared_ptr<constant::Metadata> metadata) {
  (void)co_await ResolveUDP(std::move(ctx), metadata);
  const auto ex = co_await boost::asio::this_coro::executor;
  co_return NewPacketConn(std::make_shared<nopPacketConn>(ex), std::static_pointer_cast<Reject>(shared_from_this()));
}

Task<Status> Reject::ResolveUDP(Context::Ptr, std::shared_ptr<constant::Metadata> metadata) {
  if (!metadata->DstIP.IsValid()) metadata->DstIP = netip::Addr::IPv4Unspecified();
  co_return Status{};
}

namespace {

// Passes no hold, so the built-in kinds use the constructor's default for it.
std::shared_ptr<Reject> builtinReject(const char* name, constant::AdapterType tp, bool drop, utils::UUID id) {
  return std::make_shared<Reject>(NamedParams(name, tp), id, drop);
}

}  // namespace

std::shared_ptr<Reject> NewReject() {
  return builtinReject("REJECT", constant::AdapterType::Reject, false, utils::NewUUIDV4());
}

std::shared_ptr<Reject> NewRejectDrop() {
  return builtinReject("REJECT-DROP", constant::AdapterType::RejectDrop, true, utils::NewUUIDV4());
}

// Built without a drawn id: the all-zero one.
std::shared_ptr<Reject> NewPass() { return builtinReject("PASS", constant::AdapterType::Pass, false, utils::UUID{}); }

std::shared_ptr<Reject> NewPassRule() {
  return builtinReject("PASS-RULE", constant::AdapterType::PassRule, false, utils::UUID{});
}

std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option) {
  // Only the name: no provider, none of the dial settings.
  return std::make_shared<Reject>(NamedParams(option.Name, constant::AdapterType::Reject),
                                  utils::NewUUIDV4(), false);
}

}  // namespace drovane::outbound
