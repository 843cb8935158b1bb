#include "adapter/outbound/header_first.h"

#include <atomic>
#include <utility>

#include "common/async/semaphore.h"
#include "common/net/layer.h"
#include "common/net/relay/early.h"

namespace drovane::outbound {

namespace {

class HeaderFirstConn final : public net::CodecLayer, public net::EarlyConn {
 public:
  HeaderFirstConn(net::ConnPtr inner, std::vector<std::uint8_t> header, bool header_on_read)
      : CodecLayer(std::move(inner)), header_(std::move(header)), header_on_read_(header_on_read), gate_(executor(), 1) {}

  bool NeedHandshake() override { return !sent_.load(std::memory_order_acquire); }

 private:
  // The header leaves once, from the first write or read; until it is out,
  // the other waits at the gate so that nothing overtakes it.
  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override {
    if (out_.load(std::memory_order_acquire)) co_return co_await inner_->Write(p);
    if (Error e = co_await gate_.Acquire()) co_return net::IoResult{0, std::move(e)};
    SemaphoreHold hold(gate_);
    if (sent_) co_return co_await inner_->Write(p);
    sent_ = true;
    std::vector<std::uint8_t> first = std::move(header_);
    const std::size_t h = first.size();
    first.insert(first.end(), p.begin(), p.end());
    auto w = co_await inner_->Write(first);
    if (!w.err) out_.store(true, std::memory_order_release);
    // Only the caller's bytes count as written.
    co_return net::IoResult{w.n > h ? w.n - h : 0, std::move(w.err)};
  }

  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override {
    if (header_on_read_ && !out_.load(std::memory_order_acquire)) {
      if (Error e = co_await gate_.Acquire()) co_return net::IoResult{0, std::move(e)};
      SemaphoreHold hold(gate_);
      if (!sent_) {
        sent_ = true;
        auto w = co_await inner_->Write(header_);
        header_.clear();
        if (w.err) co_return net::IoResult{0, std::move(w.err)};
        out_.store(true, std::memory_order_release);
      }
    }
    co_return co_await inner_->Read(p);
  }

  std::vector<std::uint8_t> header_;
  const bool header_on_read_;
  AsyncSemaphore gate_;
  // Atomic: the reads and the writes may run on two threads (a multiplexed
  // session writes from its streams' threads), and each looks at out_
  // before the gate.
  std::atomic<bool> sent_{false};  // the header's write has begun
  std::atomic<bool> out_{false};   // and ended well
};

}  // namespace

net::ConnPtr NewHeaderFirstConn(net::ConnPtr inner, std::vector<std::uint8_t> header, bool header_on_read) {
  return std::make_shared<HeaderFirstConn>(std::move(inner), std::move(header), header_on_read);
}

}  // namespace drovane::outbound
