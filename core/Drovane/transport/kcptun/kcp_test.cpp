#include "transport/kcptun/kcp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace drovane::transport::kcptun {
namespace {

// Two engines joined by a simulated link on a simulated millisecond clock:
// each datagram is lost with a probability, else delivered after a delay
// with jitter, so later datagrams may overtake earlier ones.
class Link {
 public:
  struct Settings {
    double loss = 0;
    std::uint32_t delay = 20, jitter = 0;
    int nodelay = 0, interval = 30, resend = 2, nc = 1;
    int sndwnd = 128, rcvwnd = 512;
    std::uint32_t seed = 1;
  };

  explicit Link(Settings s) : s_(s), rng_(s.seed) {
    a_ = std::make_unique<Kcp>(7, [this](std::span<const std::uint8_t> p) { carry(p, true); });
    b_ = std::make_unique<Kcp>(7, [this](std::span<const std::uint8_t> p) { carry(p, false); });
    for (auto* k : {a_.get(), b_.get()}) {
      k->SetNoDelay(s.nodelay, s.interval, s.resend, s.nc);
      k->SetWindows(s.sndwnd, s.rcvwnd);
      k->SetMtu(1350);
    }
  }

  Kcp& a() { return *a_; }
  Kcp& b() { return *b_; }
  std::uint32_t now() const { return now_; }
  std::uint64_t datagrams() const { return datagrams_; }

  // One millisecond: due datagrams arrive, then both engines update.
  void step() {
    ++now_;
    auto end = in_flight_.upper_bound(now_);
    std::vector<std::pair<bool, std::vector<std::uint8_t>>> due;
    for (auto it = in_flight_.begin(); it != end; ++it) due.push_back(std::move(it->second));
    in_flight_.erase(in_flight_.begin(), end);
    for (auto& [to_b, p] : due) EXPECT_EQ((to_b ? b_ : a_)->Input(p), InputError::kNone);
    a_->Update(now_);
    b_->Update(now_);
  }

 private:
  void carry(std::span<const std::uint8_t> p, bool to_b) {
    EXPECT_LE(p.size(), 1350u);
    ++datagrams_;
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < s_.loss) return;
    const std::uint32_t j = s_.jitter ? std::uniform_int_distribution<std::uint32_t>(0, s_.jitter)(rng_) : 0;
    in_flight_.emplace(now_ + s_.delay + j, std::make_pair(to_b, std::vector<std::uint8_t>(p.begin(), p.end())));
  }

  Settings s_;
  std::mt19937 rng_;
  std::unique_ptr<Kcp> a_, b_;
  std::uint32_t now_ = 0;
  std::uint64_t datagrams_ = 0;
  std::multimap<std::uint32_t, std::pair<bool, std::vector<std::uint8_t>>> in_flight_;
};

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::mt19937 r(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(r());
  return v;
}

// Sends data from a to b in writes of varied size, with the sender held to
// its window as the session does; returns what b read and the time taken.
std::vector<std::uint8_t> transfer(Link& l, const std::vector<std::uint8_t>& data, std::uint32_t limit_ms) {
  std::vector<std::uint8_t> got;
  std::size_t sent = 0, k = 0;
  std::vector<std::uint8_t> buf(7000);
  while (got.size() < data.size() && l.now() < limit_ms) {
    while (sent < data.size() && l.a().WaitSnd() < l.a().SndWnd()) {
      const std::size_t n = std::min<std::size_t>(data.size() - sent, 1 + (k++ * 977) % 5000);
      l.a().Send(std::span(data).subspan(sent, n));
      sent += n;
    }
    l.a().Flush();
    l.step();
    while (std::size_t n = l.b().Recv(buf)) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return got;
}

TEST(Kcp, BytesArriveInOrderUnderLossAndReordering) {
  struct Case {
    const char* name;
    Link::Settings s;
  };
  const Case cases[] = {
      {"clean fast", {.loss = 0, .delay = 10, .jitter = 0}},
      {"10% loss, reordering, fast", {.loss = 0.10, .delay = 20, .jitter = 15, .seed = 11}},
      {"10% loss, reordering, fast3", {.loss = 0.10, .delay = 20, .jitter = 15, .nodelay = 1, .interval = 10, .seed = 12}},
      {"30% loss, congestion window on", {.loss = 0.30, .delay = 5, .jitter = 5, .nc = 0, .seed = 13}},
      {"small windows", {.loss = 0.05, .delay = 5, .jitter = 5, .sndwnd = 4, .rcvwnd = 4, .seed = 14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link l(c.s);
    const auto data = pattern(600 * 1024, c.s.seed);
    const auto got = transfer(l, data, 600000);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    if (c.s.loss > 0) EXPECT_GT(l.a().Retransmits(), 0u);
    else EXPECT_EQ(l.a().Retransmits(), 0u);
    EXPECT_FALSE(l.a().Dead());
  }
}

TEST(Kcp, ReceiverHoldsAtMostItsWindowAndReopensIt) {
  Link l({.delay = 5, .sndwnd = 64, .rcvwnd = 16});
  const auto data = pattern(200 * 1024, 3);
  l.a().Send(data);
  for (int i = 0; i < 3000; ++i) {
    l.a().Flush();
    l.step();
    ASSERT_LE(l.b().RcvQueueSize() + l.b().RcvBufSize(), 16u);
  }
  // Nothing read: the sender stopped at the window and is probing it.
  EXPECT_EQ(l.b().RcvQueueSize(), 16u);
  EXPECT_GT(l.a().WaitSnd(), 0u);
  std::vector<std::uint8_t> got, buf(4096);
  for (int i = 0; i < 120000 && got.size() < data.size(); ++i) {
    while (std::size_t n = l.b().Recv(buf)) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    l.a().Flush();
    l.step();
  }
  EXPECT_TRUE(got == data);
}

// A kcptun server's new session keeps kcp-go's default window of 32 until
// its accept applies the configured one, which a loaded machine makes late:
// the first flush waits for the peer's own word on its window, so nothing of
// it falls outside the fresh session's window and is sent again.
TEST(Kcp, AFirstFlushStaysWithinAFreshPeersWindow) {
  Link l({.delay = 5, .sndwnd = 128, .rcvwnd = 32});
  const auto data = pattern(400 * 1024, 5);
  l.a().Send(data);
  std::vector<std::uint8_t> got, buf(4096);
  for (int i = 0; i < 60000 && got.size() < data.size(); ++i) {
    if (l.now() == 500) l.b().SetWindows(128, 512);  // accepted
    if (l.now() >= 500) {
      while (std::size_t n = l.b().Recv(buf)) got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    }
    l.a().Flush();
    l.step();
  }
  EXPECT_TRUE(got == data);
  EXPECT_EQ(l.a().Retransmits(), 0u);
}

TEST(Kcp, StreamModeJoinsSmallWritesIntoFullSegments) {
  std::vector<std::vector<std::uint8_t>> out;
  Kcp k(1, [&](std::span<const std::uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
  k.SetMtu(1350);
  k.SetWindows(128, 128);
  k.SetNoDelay(0, 30, 2, 1);
  for (int i = 0; i < 1000; ++i) {
    const std::uint8_t b[3] = {1, 2, 3};
    k.Send(b);
  }
  EXPECT_EQ(k.WaitSnd(), 3u);  // 3000 bytes in segments of 1326
  k.Update(100);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].size(), 1350u);
  EXPECT_EQ(out[0][4], kCmdPush);
  EXPECT_EQ(out[0][5], 0);  // no fragments in stream mode
}

TEST(Kcp, InputChecksEverySegmentAgainstThePacket) {
  auto seg = [](std::uint32_t conv, std::uint8_t cmd, std::uint32_t sn, std::uint32_t len, std::size_t body) {
    std::vector<std::uint8_t> p(kSegmentHeader + body, 0);
    std::memcpy(p.data(), &conv, 4);
    p[4] = cmd;
    p[6] = 128;
    std::memcpy(p.data() + 12, &sn, 4);
    std::memcpy(p.data() + 20, &len, 4);
    return p;
  };
  Kcp k(5, [](std::span<const std::uint8_t>) {});
  k.Update(1);
  EXPECT_EQ(k.Input(std::vector<std::uint8_t>(10)), InputError::kShort);
  EXPECT_EQ(k.Input(seg(6, kCmdPush, 0, 4, 4)), InputError::kConv);
  EXPECT_EQ(k.Input(seg(5, 99, 0, 0, 0)), InputError::kCmd);
  // A length past the packet's end, huge or just one over.
  EXPECT_EQ(k.Input(seg(5, kCmdPush, 0, 0xFFFFFFF0u, 8)), InputError::kLength);
  EXPECT_EQ(k.Input(seg(5, kCmdPush, 0, 9, 8)), InputError::kLength);
  EXPECT_EQ(k.Readable(), 0u);
  // The good segment in front of a bad one is taken.
  auto two = seg(5, kCmdPush, 0, 4, 4);
  auto bad = seg(5, kCmdPush, 1, 100, 0);
  two.insert(two.end(), bad.begin(), bad.end());
  EXPECT_EQ(k.Input(two), InputError::kLength);
  EXPECT_EQ(k.Readable(), 4u);
  // Beyond the receive window: not kept, not acknowledged.
  const std::size_t acks = k.AckPending();
  EXPECT_EQ(k.Input(seg(5, kCmdPush, 100000, 4, 4)), InputError::kNone);
  EXPECT_EQ(k.RcvBufSize(), 0u);
  EXPECT_EQ(k.AckPending(), acks);
}

}  // namespace
}  // namespace drovane::transport::kcptun
