// The hooks count what a connection moved for its user: the payload of its
// outermost codec layer, whether a caller reads and writes it or the copy
// goes past layers (buffers, then splice once nothing changes bytes).

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/buf/buf.h"
#include "common/net/layer.h"
#include "common/net/relay/relay.h"
#include "common/net/relay/testutil.h"
#include "testing/loopback.h"
#include "testing/pattern.h"

namespace drovane::net {
namespace {

using kalvento::testing::Await;
using kalvento::testing::Bytes;
using kalvento::testing::Go;
using kalvento::testing::Pattern;
using kalvento::testing::RunOn;
using Counts = std::pair<std::int64_t, std::int64_t>;

Counts counts(const Conn& c) { return {c.Hooks().BytesRead(), c.Hooks().BytesWritten()}; }

// Frames every write as a 2-byte length, the payload and 4 bytes of trailer
// (as an AEAD tag); reads take the frames apart, their state kept here.
class Framed final : public CodecLayer {
 public:
  explicit Framed(ConnPtr inner) : CodecLayer(std::move(inner)) {}

 private:
  Task<IoResult> WritePayload(std::span<const std::uint8_t> p) override {
    std::size_t done = 0;
    do {
      const std::size_t k = std::min<std::size_t>(p.size() - done, 0xFFFF);
      std::vector<std::uint8_t> f{static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)};
      f.insert(f.end(), p.begin() + static_cast<std::ptrdiff_t>(done), p.begin() + static_cast<std::ptrdiff_t>(done + k));
      f.insert(f.end(), {0xEE, 0xEE, 0xEE, 0xEE});
      auto w = co_await inner_->Write(f);
      if (w.err) co_return IoResult{done, w.err};
      done += k;
    } while (done < p.size());
    co_return IoResult{done, {}};
  }

  Task<IoResult> ReadPayload(std::span<std::uint8_t> p) override {
    for (;;) {
      if (have_ >= 2) {
        const std::size_t len = std::size_t{in_[0]} << 8 | in_[1];
        if (have_ >= 2 + len + 4) {
          const std::size_t k = std::min(p.size(), len - off_);
          std::memcpy(p.data(), in_.data() + 2 + off_, k);
          off_ += k;
          if (off_ == len) {
            in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(2 + len + 4));
            have_ -= 2 + len + 4;
            off_ = 0;
          }
          co_return IoResult{k, {}};
        }
      }
      std::uint8_t b[8192];
      auto r = co_await inner_->Read(b);
      in_.insert(in_.end(), b, b + r.n);
      have_ += r.n;
      if (r.err) co_return IoResult{0, r.err};
    }
  }

  std::vector<std::uint8_t> in_;
  std::size_t have_ = 0, off_ = 0;
};

constexpr std::string_view kRequestHead = "HEAD+";
constexpr std::string_view kAnswerHead = "OK+";

// A header in front of the first write and one taken off the first read;
// after each, that direction may go past it. Payload that came with the
// answer's header is held and handed over (ReadCached).
class HeaderOnce final : public CodecLayer {
 public:
  explicit HeaderOnce(ConnPtr inner) : CodecLayer(std::move(inner)) {}

  bool ReaderReplaceable() const override { return answered_ && held_.empty(); }
  bool WriterReplaceable() const override { return sent_; }
  std::optional<buf::Buffer> ReadCached() override {
    if (!answered_ || held_.empty()) return std::nullopt;
    auto b = buf::Buffer::New(held_.size());
    (void)b.Write(held_);
    held_.clear();
    return b;
  }

 private:
  Task<IoResult> WritePayload(std::span<const std::uint8_t> p) override {
    if (sent_) co_return co_await inner_->Write(p);
    std::vector<std::uint8_t> first(kRequestHead.begin(), kRequestHead.end());
    first.insert(first.end(), p.begin(), p.end());
    auto w = co_await inner_->Write(first);
    sent_ = !w.err;
    co_return IoResult{w.n > kRequestHead.size() ? w.n - kRequestHead.size() : 0, w.err};
  }

  Task<IoResult> ReadPayload(std::span<std::uint8_t> p) override {
    while (!answered_) {
      std::uint8_t b[64];
      auto r = co_await inner_->Read(b);
      held_.insert(held_.end(), b, b + r.n);
      if (held_.size() >= kAnswerHead.size()) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(kAnswerHead.size()));
        answered_ = true;
        break;
      }
      if (r.err) co_return IoResult{0, r.err};
    }
    // A few held bytes per read: the rest goes by ReadCached.
    if (!held_.empty()) {
      const std::size_t k = std::min({p.size(), held_.size(), std::size_t{16}});
      std::memcpy(p.data(), held_.data(), k);
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(k));
      co_return IoResult{k, {}};
    }
    co_return co_await inner_->Read(p);
  }

  std::vector<std::uint8_t> held_;
  bool sent_ = false;
  bool answered_ = false;
};

class CountingTest : public ::testing::Test {
 protected:
  IoPool pool{2};
  Executor ex = pool.at(0);
};

// Writes s to c, then half-closes it.
Task<void> send_and_shut(ConnPtr c, std::string s) {
  auto w = co_await c->Write(Bytes(s));
  EXPECT_FALSE(w.err) << w.err.text();
  (void)c->CloseWrite();
}

Task<std::string> read_all(ConnPtr c) {
  auto r = co_await relay::testing::read_all(std::move(c));
  co_return r.first;
}

// app <-> in | relay | outbound = layer(out socket) <-> far end, which
// speaks the layer's framing with its own layer. up goes from the app to
// the far end, down back; gives what each end received.
template <typename Codec>
std::pair<std::string, std::string> relay_through(const Executor& ex, const std::string& up, const std::string& down,
                                                  ConnPtr& outbound, std::string_view far_head = {}) {
  auto app = kalvento::testing::MakeTcpPair(ex);
  auto out = kalvento::testing::MakeTcpPair(ex);
  ConnPtr ob = std::make_shared<Codec>(out.client);
  outbound = ob;
  // The far end speaks the framing through a layer of its own; after a
  // header layer it sees the bytes as they are, the answer's header and
  // the first payload going out in one segment.
  ConnPtr far = out.server;
  std::string far_send = std::string(far_head) + down;
  if constexpr (std::is_same_v<Codec, Framed>) far = std::make_shared<Framed>(far);
  auto relay = Go(ex, [in = app.server, ob]() -> Task<void> { co_await Relay(in, ob); });
  auto app_recv = Go(ex, [c = app.client]() -> Task<std::string> { co_return co_await read_all(c); });
  auto app_send = Go(ex, [c = app.client, up]() -> Task<void> { co_await send_and_shut(c, up); });
  auto far_recv = Go(ex, [far]() -> Task<std::string> { co_return co_await read_all(far); });
  auto far_write = Go(ex, [far, far_send]() -> Task<void> { co_await send_and_shut(far, far_send); });
  Await(app_send);
  Await(far_write);
  auto got_up = Await(far_recv);
  auto got_down = Await(app_recv);
  Await(relay);
  return {got_up, got_down};
}

TEST_F(CountingTest, RelayThroughAFramingLayerCountsItsPayload) {
  const std::string up = Pattern(700'001), down = Pattern(1'300'007);
  ConnPtr outbound;
  auto [got_up, got_down] = relay_through<Framed>(ex, up, down, outbound);
  EXPECT_TRUE(got_up == up);
  EXPECT_TRUE(got_down == down);
  EXPECT_EQ(counts(*outbound), Counts(down.size(), up.size()));
}

// After its headers the layer is passed by: the copy splices between the
// sockets, which count from then on; the payload that came with the answer
// header is handed over by the layer and counted once.
TEST_F(CountingTest, RelayPastAHeaderLayerCountsThePayloadOnly) {
  const std::string up = Pattern(900'000), down = Pattern(1'100'003);
  ConnPtr outbound;
  auto [got_up, got_down] = relay_through<HeaderOnce>(ex, up, down, outbound, kAnswerHead);
  EXPECT_EQ(got_up.substr(0, kRequestHead.size()), kRequestHead);
  EXPECT_TRUE(got_up.substr(kRequestHead.size()) == up);
  EXPECT_TRUE(got_down == down);
  EXPECT_EQ(counts(*outbound), Counts(down.size(), up.size()));
}

// A caller reading and writing through two codec layers: only the outer
// one counts; once it is gone the inner one counts again.
TEST_F(CountingTest, TheOutermostCodecCountsAndHandsBackWhenDropped) {
  auto pr = kalvento::testing::MakeTcpPair(ex);
  auto inner = std::make_shared<Framed>(pr.client);
  auto far = std::make_shared<Framed>(std::make_shared<Framed>(pr.server));
  RunOn(ex, [&]() -> Task<int> {
    {
      ConnPtr outer = std::make_shared<Framed>(inner);
      auto w = co_await outer->Write(Bytes("hello"));
      EXPECT_FALSE(w.err);
      auto got = co_await kalvento::testing::ReadN(far, 5);
      EXPECT_EQ(got, "hello");
      (void)co_await far->Write(Bytes("back"));
      auto back = co_await kalvento::testing::ReadN(outer, 4);
      EXPECT_EQ(back, "back");
      EXPECT_EQ(counts(*outer), Counts(4, 5));
    }
    // The outer layer is gone: the inner one's payload counts now.
    auto w = co_await inner->Write(Bytes("xyz"));
    EXPECT_FALSE(w.err);
    co_return 0;
  });
  EXPECT_EQ(counts(*pr.client), Counts(4, 5 + 3));
}

}  // namespace
}  // namespace drovane::net
