#include "platform/netstack/netstack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <functional>
#include <numeric>
#include <random>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

extern "C" unsigned short kalvento_lwip_chksum(const void* data, int len);

namespace kalvento::netstack {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;

// Netifs of one stack wired to each other by address, packets posted so that
// no output re-enters the stack.
class Wire {
 public:
  explicit Wire(Stack& s) : stack_(s) {}
  std::shared_ptr<Netif> Add(const std::vector<Prefix>& prefixes, int mtu = 1500, Limits limits = {}) {
    std::string err;
    auto slot = std::make_shared<std::weak_ptr<Netif>>();
    auto n = stack_.AddNetif(
        prefixes, mtu,
        [this, slot](std::span<const std::uint8_t> pkt) {
          std::vector<std::uint8_t> copy(pkt.begin(), pkt.end());
          auto from = slot->lock();
          asio::post(stack_.executor(), [this, from, copy = std::move(copy)] { Deliver(from, copy); });
        },
        &err, limits);
    EXPECT_TRUE(n) << err;
    *slot = n;
    netifs_.push_back(n);
    return n;
  }
  // Each netif's packets go only to its partner.
  void Pair(const std::shared_ptr<Netif>& a, const std::shared_ptr<Netif>& b) {
    pairs_.push_back({a, b});
    pairs_.push_back({b, a});
  }
  std::size_t delivered = 0;

 private:
  void Deliver(const std::shared_ptr<Netif>& from, const std::vector<std::uint8_t>& pkt) {
    for (auto& [a, b] : pairs_)
      if (a.lock() == from)
        if (auto to = b.lock()) {
          delivered++;
          to->Input(pkt);
        }
  }
  Stack& stack_;
  std::vector<std::shared_ptr<Netif>> netifs_;
  std::vector<std::pair<std::weak_ptr<Netif>, std::weak_ptr<Netif>>> pairs_;
};

class NetstackTest : public ::testing::Test {
 protected:
  template <class Pred>
  bool RunUntil(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.run_for(std::chrono::milliseconds(20));
      if (io.stopped()) io.restart();
    }
    return true;
  }
  asio::io_context io;
  Stack stack{io.get_executor()};
  Wire wire{stack};
};

std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 g(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(g());
  return v;
}

// Accepts on the listener and echoes every byte back, half-closing after FIN.
struct Echo {
  std::vector<std::shared_ptr<TcpConn>> conns;
  void Serve(TcpListener& l) {
    l.on_accept = [this](std::shared_ptr<TcpConn> c) {
      auto* raw = c.get();
      auto pending = std::make_shared<std::vector<std::uint8_t>>();
      auto pump = [raw, pending] {
        std::uint8_t buf[65536];
        for (;;) {
          if (!pending->empty()) {
            const auto n = raw->Write(*pending);
            pending->erase(pending->begin(), pending->begin() + static_cast<long>(n));
            if (!pending->empty()) return;
          }
          const auto n = raw->Read(buf);
          if (n == 0) break;
          pending->insert(pending->end(), buf, buf + n);
        }
        if (raw->eof() && pending->empty()) raw->ShutdownWrite();
      };
      c->on_readable = pump;
      c->on_writable = pump;
      conns.push_back(std::move(c));
      pump();
    };
  }
};

TEST_F(NetstackTest, TcpEchoesDataAndHalfClosesBothFamilies) {
  for (const bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const auto a_addr = make_address(v6 ? "fd00::1" : "10.1.0.1");
    const auto b_addr = make_address(v6 ? "fd00::2" : "10.1.0.2");
    auto a = wire.Add({{a_addr, v6 ? 128 : 32}});
    auto b = wire.Add({{b_addr, v6 ? 128 : 32}});
    wire.Pair(a, b);
    Error err;
    auto listener = stack.Listen(b, b_addr, 80, &err);
    ASSERT_TRUE(listener) << ErrorText(err);
    Echo echo;
    echo.Serve(*listener);

    auto c = stack.Connect(a, b_addr, 80, &err);
    ASSERT_TRUE(c) << ErrorText(err);
    Error connected = Error::kInternal;
    bool done_connect = false;
    c->on_connect = [&](Error e) {
      connected = e;
      done_connect = true;
    };
    ASSERT_TRUE(RunUntil([&] { return done_connect; }));
    ASSERT_EQ(connected, Error::kOk);
    EXPECT_EQ(c->local_address(), a_addr);

    // More than the windows, so that flow control and window updates matter.
    const auto data = Pattern(12 << 20, 7);
    std::size_t sent = 0;
    std::vector<std::uint8_t> got;
    auto step = [&] {
      while (sent < data.size()) {
        const auto n = c->Write(std::span(data).subspan(sent));
        if (n == 0) break;
        sent += n;
      }
      if (sent == data.size()) c->ShutdownWrite();
      std::uint8_t buf[32768];
      while (const auto n = c->Read(buf)) got.insert(got.end(), buf, buf + n);
    };
    c->on_writable = step;
    c->on_readable = step;
    step();
    // The end of stream is flagged when the FIN arrives, while up to a
    // window of data may still wait for the posted readable call.
    ASSERT_TRUE(RunUntil([&] { return c->eof() && c->readable() == 0; })) << "got " << got.size();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(c->error(), Error::kOk);
    c->Close();
    a->Close();
    b->Close();
  }
}

// A writer faster than the path: what waits unsent stays within kMaxUnsent
// (a Write sends nothing until it returns, and on connect only the first
// window goes out), writable() says as much, and the writer is woken as
// the backlog drains until every byte has arrived in order.
TEST_F(NetstackTest, UnsentDataIsBoundedAndTheWriterIsWokenUntilTheEnd) {
  const auto a_addr = make_address("10.1.0.1"), b_addr = make_address("10.1.0.2");
  auto a = wire.Add({{a_addr, 32}}, 1420);
  auto b = wire.Add({{b_addr, 32}}, 1420);
  wire.Pair(a, b);
  Error err;
  auto listener = stack.Listen(b, b_addr, 80, &err);
  ASSERT_TRUE(listener) << ErrorText(err);
  std::shared_ptr<TcpConn> server;
  std::vector<std::uint8_t> got;
  listener->on_accept = [&](std::shared_ptr<TcpConn> c) {
    server = std::move(c);
    server->on_readable = [&] {
      std::uint8_t buf[32768];
      while (const auto n = server->Read(buf)) got.insert(got.end(), buf, buf + n);
    };
  };
  auto c = stack.Connect(a, b_addr, 80, &err);
  ASSERT_TRUE(c) << ErrorText(err);
  bool connected = false;
  c->on_connect = [&](Error e) { connected = e == Error::kOk; };
  ASSERT_TRUE(RunUntil([&] { return connected; }));

  const auto data = Pattern(8 << 20, 5);
  EXPECT_GT(c->writable(), 0u);
  EXPECT_LE(c->writable(), kMaxUnsent);
  // One Write queues at most the bound: nothing is sent while it copies.
  std::size_t sent = c->Write(data), most = sent;
  EXPECT_GT(sent, 0u);
  EXPECT_LE(sent, kMaxUnsent);
  // Past what went out at once, the first window, nothing more is taken.
  EXPECT_LT(c->writable(), 64u * 1024);
  int wakes = 0;
  c->on_writable = [&] {
    ++wakes;
    while (sent < data.size()) {
      const auto n = c->Write(std::span(data).subspan(sent));
      if (n == 0) break;
      most = std::max(most, n);
      sent += n;
    }
  };
  ASSERT_TRUE(RunUntil([&] { return got.size() == data.size(); })) << "got " << got.size() << " of " << data.size();
  EXPECT_TRUE(got == data);
  EXPECT_GT(wakes, 0);
  EXPECT_LE(most, kMaxUnsent);
  c->Close();
  server->Close();
  a->Close();
  b->Close();
}

// Received data handed over without a copy (Take) and read out on another
// thread, in pieces that do not match lwIP's: every byte arrives once and
// in order, a piece taken after a partial Read starts where that ended, and
// the window opens again as pieces are taken (three windows' worth is sent:
// without that the transfer stalls).
TEST_F(NetstackTest, TakenDataReadsWholeInOrderOnAnotherThreadAndReopensTheWindow) {
  const auto a_addr = make_address("10.1.0.1"), b_addr = make_address("10.1.0.2");
  auto a = wire.Add({{a_addr, 32}});
  auto b = wire.Add({{b_addr, 32}});
  wire.Pair(a, b);
  Error err;
  auto listener = stack.Listen(b, b_addr, 80, &err);
  ASSERT_TRUE(listener) << ErrorText(err);
  const auto data = Pattern(12 << 20, 11);

  // The far side: Helds go to a worker thread that reads them 1,000 bytes
  // at a time; every third turn starts with a Read of 7 bytes here.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Held> queue;
  bool ended = false;
  std::vector<std::uint8_t> got;
  std::size_t taken = 0;
  std::thread worker([&] {
    std::vector<std::uint8_t> mine;
    std::uint8_t buf[1000];
    for (;;) {
      Held h;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return ended || !queue.empty(); });
        if (queue.empty()) break;
        h = std::move(queue.front());
        queue.pop_front();
      }
      while (const auto n = h.Read(buf)) mine.insert(mine.end(), buf, buf + n);
    }
    std::lock_guard lk(mu);
    got.insert(got.end(), mine.begin(), mine.end());
  });
  std::shared_ptr<TcpConn> server;
  std::vector<std::uint8_t> direct;  // what the Reads of 7 took, and where
  std::vector<std::size_t> direct_at;
  int turn = 0;
  listener->on_accept = [&](std::shared_ptr<TcpConn> c) {
    server = std::move(c);
    server->on_readable = [&] {
      if (++turn % 3 == 0 && server->readable() > 7) {
        std::uint8_t seven[7];
        direct_at.push_back(taken);
        const auto n = server->Read(seven);
        direct.insert(direct.end(), seven, seven + n);
        taken += n;
      }
      for (Held h; !(h = server->Take()).empty();) {
        taken += h.size();
        std::lock_guard lk(mu);
        queue.push_back(std::move(h));
        cv.notify_one();
      }
    };
  };

  auto c = stack.Connect(a, b_addr, 80, &err);
  ASSERT_TRUE(c) << ErrorText(err);
  bool connected = false;
  c->on_connect = [&](Error e) { connected = e == Error::kOk; };
  std::size_t sent = 0;
  auto step = [&] {
    while (sent < data.size()) {
      const auto n = c->Write(std::span(data).subspan(sent));
      if (n == 0) break;
      sent += n;
    }
  };
  c->on_writable = step;
  ASSERT_TRUE(RunUntil([&] { return connected; }));
  step();
  const bool all = RunUntil([&] { return taken == data.size(); });
  {
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_one();
  }
  worker.join();
  ASSERT_TRUE(all) << "taken " << taken << " of " << data.size();
  // The stream again: each Read's 7 bytes where it took them, the pieces
  // taken in between in their order.
  std::vector<std::uint8_t> whole;
  std::size_t g = 0;
  for (std::size_t i = 0; i < direct_at.size(); ++i) {
    const std::size_t n = direct_at[i] - whole.size();
    ASSERT_LE(g + n, got.size());
    whole.insert(whole.end(), got.begin() + static_cast<long>(g), got.begin() + static_cast<long>(g + n));
    g += n;
    whole.insert(whole.end(), direct.begin() + static_cast<long>(7 * i), direct.begin() + static_cast<long>(7 * i + 7));
  }
  whole.insert(whole.end(), got.begin() + static_cast<long>(g), got.end());
  EXPECT_FALSE(direct_at.empty());
  EXPECT_EQ(whole.size(), data.size());
  EXPECT_TRUE(whole == data);
  c->Close();
  server->Close();
  a->Close();
  b->Close();
}

TEST_F(NetstackTest, ClosedPortIsRefusedAndUnreachableTimesOutWithoutLeak) {
  auto a = wire.Add({{make_address("10.1.0.1"), 32}});
  auto b = wire.Add({{make_address("10.1.0.2"), 32}});
  wire.Pair(a, b);
  Error err;
  auto c = stack.Connect(a, make_address("10.1.0.2"), 81, &err);
  ASSERT_TRUE(c);
  std::optional<Error> result;
  c->on_connect = [&](Error e) { result = e; };
  ASSERT_TRUE(RunUntil([&] { return result.has_value(); }));
  EXPECT_EQ(*result, Error::kRefused);
  EXPECT_STREQ(ErrorText(*result), "connection refused");
  EXPECT_EQ(a->tcp_count(), 0u);

  // A dial dropped before it finishes takes its pcb with it.
  auto d = stack.Connect(a, make_address("10.1.0.99"), 80, &err);
  ASSERT_TRUE(d);
  EXPECT_EQ(a->tcp_count(), 1u);
  d.reset();
  EXPECT_EQ(a->tcp_count(), 0u);
}

TEST_F(NetstackTest, IPv4MappedAddressesAreUnwrapped) {
  auto a = wire.Add({{make_address("10.1.0.1"), 32}});
  auto b = wire.Add({{make_address("10.1.0.2"), 32}});
  wire.Pair(a, b);
  Error err;
  auto listener = stack.Listen(b, make_address("10.1.0.2"), 443, &err);
  ASSERT_TRUE(listener);
  std::shared_ptr<TcpConn> accepted;
  listener->on_accept = [&](std::shared_ptr<TcpConn> c) { accepted = std::move(c); };
  auto c = stack.Connect(a, make_address("::ffff:10.1.0.2"), 443, &err);
  ASSERT_TRUE(c) << ErrorText(err);
  ASSERT_TRUE(RunUntil([&] { return accepted != nullptr; }));
  EXPECT_EQ(accepted->remote_address(), make_address("10.1.0.1"));
}

TEST_F(NetstackTest, ResetReachesTheReaderAsError) {
  auto a = wire.Add({{make_address("10.1.0.1"), 32}});
  auto b = wire.Add({{make_address("10.1.0.2"), 32}});
  wire.Pair(a, b);
  Error err;
  auto listener = stack.Listen(b, {}, 0, &err);
  ASSERT_TRUE(listener);
  std::shared_ptr<TcpConn> accepted;
  listener->on_accept = [&](std::shared_ptr<TcpConn> c) { accepted = std::move(c); };
  auto c = stack.Connect(a, make_address("10.1.0.2"), listener->port(), &err);
  ASSERT_TRUE(c);
  ASSERT_TRUE(RunUntil([&] { return accepted != nullptr && c->connected(); }));
  accepted->Abort();
  ASSERT_TRUE(RunUntil([&] { return c->error() != Error::kOk; }));
  EXPECT_EQ(c->error(), Error::kReset);
  EXPECT_EQ(a->tcp_count(), 0u);
}

TEST_F(NetstackTest, UdpRoundTripAndDeviceBounds) {
  auto a = wire.Add({{make_address("10.1.0.1"), 32}, {make_address("fd00::1"), 128}}, 1280, Limits{2, 2});
  auto b = wire.Add({{make_address("10.1.0.2"), 32}, {make_address("fd00::2"), 128}});
  wire.Pair(a, b);
  Error err;
  auto server = stack.OpenUdp(b, true, 53, &err);
  ASSERT_TRUE(server) << ErrorText(err);
  server->on_datagram = [&](const asio::ip::address& from, std::uint16_t port, std::span<const std::uint8_t> d) {
    std::vector<std::uint8_t> reply(d.rbegin(), d.rend());
    server->SendTo(from, port, reply);
  };
  auto client = stack.OpenUdp(a, true, 0, &err);
  ASSERT_TRUE(client);
  std::vector<std::uint8_t> got;
  client->on_datagram = [&](const asio::ip::address& from, std::uint16_t port, std::span<const std::uint8_t> d) {
    EXPECT_EQ(from, make_address("fd00::2"));
    EXPECT_EQ(port, 53);
    got.assign(d.begin(), d.end());
  };
  const std::vector<std::uint8_t> q = {1, 2, 3, 4, 5};
  ASSERT_EQ(client->SendTo(make_address("fd00::2"), 53, q), Error::kOk);
  ASSERT_TRUE(RunUntil([&] { return !got.empty(); }));
  EXPECT_EQ(got, (std::vector<std::uint8_t>{5, 4, 3, 2, 1}));

  // Two endpoints per device here: the third is refused clearly.
  auto second = stack.OpenUdp(a, false, 0, &err);
  ASSERT_TRUE(second);
  EXPECT_FALSE(stack.OpenUdp(a, false, 0, &err));
  EXPECT_EQ(err, Error::kLimit);
  second.reset();
  EXPECT_TRUE(stack.OpenUdp(a, false, 0, &err));

  auto t1 = stack.Connect(a, make_address("10.1.0.2"), 9, &err);
  auto t2 = stack.Connect(a, make_address("10.1.0.2"), 9, &err);
  ASSERT_TRUE(t1 && t2);
  EXPECT_FALSE(stack.Connect(a, make_address("10.1.0.2"), 9, &err));
  EXPECT_EQ(err, Error::kLimit);

  // Packets above the MTU and packets for other addresses never enter.
  std::vector<std::uint8_t> big(1281, 0);
  big[0] = 0x45;
  a->Input(big);
  EXPECT_EQ(a->counters().dropped_oversized, 1u);
  std::vector<std::uint8_t> stray(40, 0);
  stray[0] = 0x45;
  std::memcpy(stray.data() + 16, "\x0a\x01\x00\x07", 4);
  a->Input(stray);
  EXPECT_EQ(a->counters().dropped_not_ours, 1u);
}

TEST_F(NetstackTest, TwoDevicesWithTheSameAddressKeepTheirOwnFlows) {
  // Two tunnels that both call themselves 10.7.0.2, each to its own peer
  // at 10.7.0.1 on its own wire.
  auto x = wire.Add({{make_address("10.7.0.2"), 32}});
  auto px = wire.Add({{make_address("10.7.0.1"), 32}});
  auto y = wire.Add({{make_address("10.7.0.2"), 32}});
  auto py = wire.Add({{make_address("10.7.0.1"), 32}});
  wire.Pair(x, px);
  wire.Pair(y, py);
  Error err;
  auto lx = stack.Listen(px, {}, 80, &err);
  ASSERT_TRUE(lx) << ErrorText(err);
  auto ly = stack.Listen(py, {}, 8080, &err);
  ASSERT_TRUE(ly) << ErrorText(err);
  std::vector<std::shared_ptr<TcpConn>> at_x, at_y;
  lx->on_accept = [&](std::shared_ptr<TcpConn> c) { at_x.push_back(std::move(c)); };
  ly->on_accept = [&](std::shared_ptr<TcpConn> c) { at_y.push_back(std::move(c)); };
  auto cx = stack.Connect(x, make_address("10.7.0.1"), 80, &err);
  auto cy = stack.Connect(y, make_address("10.7.0.1"), 8080, &err);
  // Port 80 exists only behind x: y's dial there is refused by its own peer.
  auto cy80 = stack.Connect(y, make_address("10.7.0.1"), 80, &err);
  std::optional<Error> r80;
  cy80->on_connect = [&](Error e) { r80 = e; };
  ASSERT_TRUE(RunUntil([&] { return at_x.size() == 1 && at_y.size() == 1 && r80; }));
  EXPECT_EQ(*r80, Error::kRefused);
  const std::vector<std::uint8_t> hx = {'x'}, hy = {'y'};
  cx->Write(hx);
  cy->Write(hy);
  ASSERT_TRUE(RunUntil([&] { return at_x[0]->readable() && at_y[0]->readable(); }));
  std::uint8_t b;
  at_x[0]->Read({&b, 1});
  EXPECT_EQ(b, 'x');
  at_y[0]->Read({&b, 1});
  EXPECT_EQ(b, 'y');
  // Closing one device leaves the other's connection alone.
  x->Close();
  EXPECT_EQ(cx->error(), Error::kAborted);
  cy->Write(hy);
  ASSERT_TRUE(RunUntil([&] { return at_y[0]->readable() > 0; }));
  EXPECT_EQ(cy->error(), Error::kOk);
}

// lwIP's own sum, two bytes a step, as the reference for ours.
std::uint16_t ReferenceSum(const std::uint8_t* p, int len) {
  std::uint16_t t = 0;
  std::uint32_t sum = 0;
  const bool odd = reinterpret_cast<std::uintptr_t>(p) & 1;
  if (odd && len > 0) {
    reinterpret_cast<std::uint8_t*>(&t)[1] = *p++;
    len--;
  }
  for (; len > 1; len -= 2, p += 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    sum += v;
  }
  if (len > 0) reinterpret_cast<std::uint8_t*>(&t)[0] = *p;
  sum += t;
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  if (odd) sum = ((sum & 0xff) << 8) | ((sum >> 8) & 0xff);
  return static_cast<std::uint16_t>(sum);
}

// The far end of connections to a netif's listener, played by hand: its
// segments are built here and handed to Input, what the stack sends comes
// back through the netif's output.
class HandPeer {
 public:
  HandPeer(Netif& n, bool v6, std::uint16_t port) : n_(n), v6_(v6), port_(port) {}

  std::vector<std::uint8_t> Segment(std::uint32_t seq, std::uint8_t flags, std::span<const std::uint8_t> data,
                                    std::span<const std::uint8_t> options = {}) const {
    const std::size_t l3 = v6_ ? 40 : 20, thl = 20 + options.size();
    std::vector<std::uint8_t> b(l3 + thl + data.size(), 0);
    std::uint8_t* ip = b.data();
    if (v6_) {
      ip[0] = 0x60;
      Put16(ip + 4, static_cast<std::uint16_t>(thl + data.size()));
      ip[6] = 6;
      ip[7] = 64;
      std::memcpy(ip + 8, kFar6, 16);
      std::memcpy(ip + 24, kNear6, 16);
    } else {
      ip[0] = 0x45;
      Put16(ip + 2, static_cast<std::uint16_t>(b.size()));
      Put16(ip + 6, 0x4000);
      ip[8] = 64;
      ip[9] = 6;
      std::memcpy(ip + 12, kFar4, 4);
      std::memcpy(ip + 16, kNear4, 4);
      const auto sum = static_cast<std::uint16_t>(~kalvento_lwip_chksum(ip, 20));
      std::memcpy(ip + 10, &sum, 2);
    }
    std::uint8_t* t = ip + l3;
    Put16(t, port_);
    Put16(t + 2, 80);
    Put32(t + 4, seq);
    Put32(t + 8, ack);
    t[12] = static_cast<std::uint8_t>(thl / 4 << 4);
    t[13] = flags;
    Put16(t + 14, 0xffff);
    std::copy(options.begin(), options.end(), t + 20);
    std::copy(data.begin(), data.end(), t + thl);
    // As lwIP sums: the addresses, the protocol and the length, then the segment.
    std::uint32_t sum = kalvento_lwip_chksum(ip + (v6_ ? 8 : 12), v6_ ? 32 : 8);
    const std::uint8_t proto_len[4] = {0, 6, static_cast<std::uint8_t>((thl + data.size()) >> 8),
                                       static_cast<std::uint8_t>(thl + data.size())};
    sum += kalvento_lwip_chksum(proto_len, 4) + kalvento_lwip_chksum(t, static_cast<int>(thl + data.size()));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    const auto word = static_cast<std::uint16_t>(~sum);
    std::memcpy(t + 16, &word, 2);
    return b;
  }

  // Sends the SYN and the last step of the handshake; seq is then the
  // first data byte's number.
  void Connect() {
    const std::uint8_t options[] = {2, 4, 0x05, 0xb4, 1, 3, 3, 7};
    n_.Input(Segment(seq - 1, 0x02, {}, options));
    ASSERT_FALSE(sent.empty());
    const auto& synack = sent.back();
    ASSERT_EQ(Tcp(synack)[13], 0x12);
    ack = Get32(Tcp(synack) + 4) + 1;
    n_.Input(Segment(seq, 0x10, {}));
  }

  const std::uint8_t* Tcp(const std::vector<std::uint8_t>& p) const { return p.data() + (v6_ ? 40 : 20); }
  std::uint16_t port() const { return port_; }
  // The acknowledgement numbers of the bare acknowledgements sent since `from`.
  std::vector<std::uint32_t> Acks(std::size_t from) const {
    std::vector<std::uint32_t> out;
    for (std::size_t i = from; i < sent.size(); ++i)
      if (sent[i].size() == (v6_ ? 60u : 40u) && Tcp(sent[i])[13] == 0x10) out.push_back(Get32(Tcp(sent[i]) + 8));
    return out;
  }

  static void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
  }
  static void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
  }
  static std::uint32_t Get32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  }
  static constexpr std::uint8_t kFar4[4] = {10, 3, 0, 1}, kNear4[4] = {10, 3, 0, 2};
  static constexpr std::uint8_t kFar6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr std::uint8_t kNear6[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

  std::vector<std::vector<std::uint8_t>> sent;
  std::uint32_t seq = 5001, ack = 0;

 private:
  Netif& n_;
  bool v6_;
  std::uint16_t port_;
};

// A netif at 10.3.0.2 and fd00::2 (MTU 1500) whose packets go to `sink`,
// counting the kept buffers it gives back.
struct SinkNetif {
  std::function<void(std::span<const std::uint8_t>)> sink;
  std::size_t recycled = 0;
  std::shared_ptr<Netif> n;
  explicit SinkNetif(Stack& stack) {
    std::string why;
    n = stack.AddNetif({{make_address("10.3.0.2"), 32}, {make_address("fd00::2"), 128}}, 1500,
                       [this](std::span<const std::uint8_t> pkt) {
                         if (sink) sink(pkt);
                       },
                       &why);
    EXPECT_TRUE(n) << why;
    if (n)
      n->SetRecycle([this](std::vector<std::uint8_t>&& b) {
        EXPECT_FALSE(b.empty());
        ++recycled;
      });
  }
};

// Segments handed over together that continue one another enter lwIP
// joined: every byte arrives once and in order, whatever the lengths (odd
// ones put the next one's data at odd offsets), and the run is acknowledged
// at once by one or two acknowledgements. A segment whose checksum fails is
// dropped (its run's data before it is taken, after it waits), out-of-order
// runs are not joined and bring one duplicate acknowledgement a segment,
// PSH ends a run, and another connection's segments, though their numbers
// carry on, start a run of their own. Each case runs three times: packets
// copied in; packets kept in their writers' buffers (checked by the
// writer), every buffer kept given back once lwIP is done with it; and the
// same with every second packet in a buffer four times its size, which is
// copied, never kept.
TEST_F(NetstackTest, SegmentsThatContinueOneAnotherEnterJoined) {
  struct Case {
    const char* name;
    bool v6;
    std::vector<std::size_t> lengths;  // one segment each
    int corrupt = -1;                  // this segment's data altered after its checksum
    int gap = -1;                      // this segment held back and sent after the rest
    int push = -1;                     // this segment carries PSH
    bool interleave = false;           // a second connection's segments after the first one
  };
  const std::vector<Case> cases = {
      {"full segments", false, std::vector<std::size_t>(30, 1460)},
      {"odd lengths", false, {1001, 1460, 777, 3, 1459, 1, 1460, 999, 1460, 1460}},
      {"IPv6, odd lengths", true, {1440, 1001, 7, 1440, 1439, 1440, 1440, 55}},
      {"beyond 64 KiB", false, std::vector<std::size_t>(100, 1460)},
      {"a bad checksum inside", false, std::vector<std::size_t>(12, 1460), 5},
      {"IPv6, a bad checksum first", true, std::vector<std::size_t>(6, 1440), 0},
      {"out of order after a gap", false, std::vector<std::size_t>(10, 1460), -1, 0},
      {"PSH inside", false, std::vector<std::size_t>(10, 1460), -1, -1, 4},
      {"two connections", true, std::vector<std::size_t>(10, 1440), -1, -1, -1, true},
  };
  SinkNetif net(stack);
  ASSERT_TRUE(net.n);
  auto& [sink, recycled, n] = net;
  std::uint16_t next_port = 4000;
  for (const int mode : {0, 1, 2})
  for (const auto& c : cases) {
    const bool kept = mode > 0;
    SCOPED_TRACE(std::string(c.name) + (mode == 0 ? ", copied" : mode == 1 ? ", kept" : ", some in large buffers"));
    Error err;
    auto listener = stack.Listen(n, make_address(c.v6 ? "fd00::2" : "10.3.0.2"), 80, &err);
    ASSERT_TRUE(listener) << ErrorText(err);
    std::vector<std::shared_ptr<TcpConn>> accepted;
    listener->on_accept = [&](std::shared_ptr<TcpConn> conn) { accepted.push_back(std::move(conn)); };
    const int peers = c.interleave ? 2 : 1;
    std::vector<std::unique_ptr<HandPeer>> peer;
    sink = [&](std::span<const std::uint8_t> pkt) {
      // Each peer sees what goes to its port.
      const std::uint8_t* t = pkt.data() + (c.v6 ? 40 : 20);
      const auto to = static_cast<std::uint16_t>(t[2] << 8 | t[3]);
      for (auto& p : peer)
        if (p->port() == to) p->sent.emplace_back(pkt.begin(), pkt.end());
    };
    for (int i = 0; i < peers; ++i) {
      peer.push_back(std::make_unique<HandPeer>(*n, c.v6, next_port++));
      // The second one's segments start where the first one's end.
      peer.back()->seq += static_cast<std::uint32_t>(i * c.lengths[0]);
      peer.back()->Connect();
    }
    ASSERT_TRUE(RunUntil([&] { return static_cast<int>(accepted.size()) == peers; }));

    // Every peer's data, its segments, and the batch in the order sent.
    std::vector<std::vector<std::uint8_t>> data(peers);
    std::vector<std::vector<std::vector<std::uint8_t>>> segs(peers);
    for (int i = 0; i < peers; ++i) {
      std::uint32_t seq = peer[i]->seq;
      for (std::size_t k = 0; k < c.lengths.size(); ++k) {
        auto part = Pattern(c.lengths[k], static_cast<unsigned>(seq) + static_cast<unsigned>(i) * 7919);
        const std::uint8_t flags = static_cast<int>(k) == c.push ? 0x18 : 0x10;
        segs[i].push_back(peer[i]->Segment(seq, flags, part));
        data[i].insert(data[i].end(), part.begin(), part.end());
        seq += static_cast<std::uint32_t>(part.size());
      }
    }
    // With two: the first one's first segment, the second one's (whose
    // numbers carry on from it), the first one's others.
    std::vector<std::pair<int, std::size_t>> order;
    for (std::size_t k = 0; k < c.lengths.size(); ++k) order.emplace_back(0, k);
    if (peers == 2)
      for (std::size_t k = 0; k < c.lengths.size(); ++k) order.insert(order.begin() + 1 + k, {1, k});
    std::vector<std::vector<std::uint8_t>> batch;
    for (const auto& [i, k] : order) {
      if (static_cast<int>(k) == c.gap) continue;
      auto seg = segs[i][k];
      if (static_cast<int>(k) == c.corrupt) seg.back() ^= 0x5a;
      batch.push_back(std::move(seg));
    }
    std::vector<std::span<const std::uint8_t>> spans(batch.begin(), batch.end());
    std::vector<InPacket> owned;
    for (std::size_t k = 0; k < batch.size(); ++k) {
      if (mode == 2 && k % 2 == 1) batch[k].reserve(4 * batch[k].size());
      owned.push_back({batch[k], Netif::CheckTcpSegment(batch[k]), &batch[k]});
    }
    const auto joined_before = n->counters().packets_joined;
    const auto recycled_before = recycled;
    std::vector<std::size_t> marks;
    for (auto& p : peer) marks.push_back(p->sent.size());
    if (kept)
      n->Input(owned);
    else
      n->Input(spans);
    const auto joined = n->counters().packets_joined - joined_before;
    const auto taken = std::count_if(batch.begin(), batch.end(), [](const auto& b) { return b.empty(); });
    if (mode == 2)
      for (std::size_t k = 1; k < batch.size(); k += 2) EXPECT_FALSE(batch[k].empty()) << k;
    else
      EXPECT_EQ(static_cast<std::size_t>(taken), kept ? batch.size() : 0u);

    // What the batch itself brought, before anything is read.
    const auto acks = peer[0]->Acks(marks[0]);
    std::size_t expect_upto = data[0].size();  // bytes acknowledged by the batch
    if (c.gap >= 0) expect_upto = 0;
    if (c.corrupt >= 0)
      expect_upto = std::accumulate(c.lengths.begin(), c.lengths.begin() + c.corrupt, std::size_t{0});
    ASSERT_FALSE(acks.empty());
    EXPECT_EQ(acks.back(), peer[0]->seq + expect_upto);
    if (c.gap >= 0) {
      // One duplicate for each segment past the gap, none joined.
      EXPECT_EQ(acks.size(), c.lengths.size() - 1);
      EXPECT_EQ(joined, 0u);
    } else if (c.corrupt < 0 && c.push < 0 && !c.interleave) {
      // One run (or one per 64 KiB): one or two acknowledgements each.
      const std::size_t runs = (data[0].size() + 65535 - 100) / (65535 - 100);
      EXPECT_LE(acks.size(), 2 * runs);
      EXPECT_GE(joined, c.lengths.size() - 2 * runs);
    } else {
      EXPECT_GT(joined, 0u);
    }

    // What is missing goes again; then every byte is read, once, in order.
    if (c.gap >= 0) n->Input(segs[0][static_cast<std::size_t>(c.gap)]);
    if (c.corrupt >= 0)
      for (int i = 0; i < peers; ++i) n->Input(segs[i][static_cast<std::size_t>(c.corrupt)]);
    std::vector<std::vector<std::uint8_t>> got(peers);
    ASSERT_TRUE(RunUntil([&] {
      for (int i = 0; i < peers; ++i) {
        std::uint8_t buf[65536];
        for (std::size_t r; (r = accepted[i]->Read(buf)) > 0;) got[i].insert(got[i].end(), buf, buf + r);
      }
      for (int i = 0; i < peers; ++i)
        if (got[i].size() < data[i].size()) return false;
      return true;
    }, std::chrono::seconds(20)));
    for (int i = 0; i < peers; ++i) EXPECT_TRUE(got[i] == data[i]) << "peer " << i;
    for (auto& conn : accepted) conn->Abort();
    listener.reset();
    sink = nullptr;
    EXPECT_EQ(recycled - recycled_before, static_cast<std::size_t>(taken));
  }
}

// An offloaded TCP segment (as a TUN with segmentation offload hands it
// over) enters as the segments it stands for: in order it is acknowledged
// at once, by at most two acknowledgements (the last segment goes apart); past a gap each of its segments
// brings a duplicate. Its checksum is never read (here it is wrong), one
// that fits the MTU goes in as it is, and every byte reads once, in order;
// a kept buffer goes back exactly once, after the last byte of it is read.
// One that is not TCP, a fragment, or whose segments would not fit the MTU
// is dropped and counted.
TEST_F(NetstackTest, OffloadedSegmentsEnterAsTheSegmentsTheyStandFor) {
  struct Case {
    const char* name;
    bool v6;
    std::size_t bytes, gso;
    std::size_t gap = 0;  // segments of it sent after the rest
    std::function<void(std::vector<std::uint8_t>&)> edit = nullptr;
    bool dropped = false;
  };
  const std::vector<Case> cases = {
      {"in order", false, 40 * 1460, 1460},
      {"in order, IPv6, the last short", true, 30 * 1440 + 77, 1440},
      {"in order, segments smaller than the MSS", false, 40 * 1000 + 1, 1000},
      {"past a gap", false, 40 * 1460, 1460, 10},
      {"past a gap, IPv6", true, 30 * 1440, 1440, 3},
      {"fits the MTU", false, 1460, 1460},
      {"segments beyond the MTU", false, 40 * 1460, 1461, 0, nullptr, true},
      {"IPv6, segments beyond the MTU", true, 40 * 1440, 1441, 0, nullptr, true},
      {"not TCP", false, 40 * 1460, 1460, 0, [](std::vector<std::uint8_t>& b) { b[9] = 17; }, true},
      {"a fragment", false, 40 * 1460, 1460, 0, [](std::vector<std::uint8_t>& b) { b[6] |= 0x20; }, true},
  };
  SinkNetif net(stack);
  ASSERT_TRUE(net.n);
  auto& [sink, recycled, n] = net;
  std::uint16_t next_port = 7000;
  for (const bool kept : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kept ? ", kept" : ", copied"));
      Error err;
      auto listener = stack.Listen(n, make_address(c.v6 ? "fd00::2" : "10.3.0.2"), 80, &err);
      ASSERT_TRUE(listener) << ErrorText(err);
      std::vector<std::shared_ptr<TcpConn>> accepted;
      listener->on_accept = [&](std::shared_ptr<TcpConn> conn) { accepted.push_back(std::move(conn)); };
      HandPeer peer(*n, c.v6, next_port++);
      sink = [&](std::span<const std::uint8_t> pkt) { peer.sent.emplace_back(pkt.begin(), pkt.end()); };
      peer.Connect();
      ASSERT_TRUE(RunUntil([&] { return accepted.size() == 1; }));
      const auto data = Pattern(c.bytes, static_cast<unsigned>(next_port));
      // The part past the gap first, then the gap's.
      const std::size_t cut = c.gap * c.gso;
      std::vector<std::vector<std::uint8_t>> parts;
      for (const auto& [from, to] : {std::pair{cut, c.bytes}, std::pair{std::size_t{0}, cut}}) {
        if (from == to) continue;
        auto seg = peer.Segment(peer.seq + static_cast<std::uint32_t>(from), 0x10,
                                std::span(data).subspan(from, to - from));
        seg[(c.v6 ? 40 : 20) + 16] ^= 0x5a;  // never read
        if (c.edit) c.edit(seg);
        parts.push_back(std::move(seg));
      }
      const auto before = n->counters();
      const auto recycled_before = recycled;
      std::size_t mark = peer.sent.size();
      for (std::size_t k = 0; k < parts.size(); ++k) {
        const InPacket in{parts[k], false, kept ? &parts[k] : nullptr, static_cast<std::uint16_t>(c.gso)};
        n->Input({&in, 1});
        const auto acks = peer.Acks(mark);
        mark = peer.sent.size();
        if (c.dropped) {
          EXPECT_TRUE(acks.empty());
          continue;
        }
        const std::size_t pieces = ((k == 0 ? c.bytes - cut : cut) + c.gso - 1) / c.gso;
        if (k == 0 && cut > 0) {
          EXPECT_EQ(acks, std::vector<std::uint32_t>(pieces, peer.seq));
        } else if (pieces > 1) {  // a lone segment's acknowledgement may wait
          ASSERT_FALSE(acks.empty());
          EXPECT_LE(acks.size(), 2u);
          EXPECT_EQ(acks.back(), peer.seq + c.bytes);
        }
      }
      EXPECT_EQ(n->counters().dropped_offload - before.dropped_offload, c.dropped ? parts.size() : 0u);
      std::vector<std::uint8_t> got;
      if (!c.dropped) {
        ASSERT_TRUE(RunUntil([&] {
          std::uint8_t buf[65536];
          for (std::size_t r; (r = accepted[0]->Read(buf)) > 0;) got.insert(got.end(), buf, buf + r);
          return got.size() >= data.size();
        }, std::chrono::seconds(20)));
        EXPECT_TRUE(got == data);
      }
      // A kept one stays with lwIP until read; one that fits the MTU was
      // not offloaded.
      const std::size_t keeps = kept && !c.dropped ? parts.size() : 0;
      for (const auto& p : parts) EXPECT_EQ(p.empty(), keeps > 0);
      EXPECT_EQ(recycled - recycled_before, keeps);
      accepted[0]->Abort();
      listener.reset();
      sink = nullptr;
    }
}

// A reader that keeps up gives what it read back to the window in batches,
// not with an update of its own for each 64 KiB piece: while the peer sees
// more than half the window open, an update goes once kWindowReturn bytes
// were read, and the window the peer sees stays within that of all that is
// free. Once the peer sees half or less, each read sends its update at
// once, so that a sender held by the window goes on without waiting for a
// later acknowledgement. Both ways as Read copies and as Take hands over.
TEST_F(NetstackTest, ReadBytesGoBackToTheWindowInBatchesWhileItIsWideOpen) {
  constexpr std::size_t kPiece = 40 * 1460, kWnd = 4u << 20;
  SinkNetif net(stack);
  ASSERT_TRUE(net.n);
  auto& [sink, recycled, n] = net;
  std::uint16_t next_port = 7400;
  for (const bool take : {false, true}) {
    SCOPED_TRACE(take ? "Take" : "Read");
    Error err;
    auto listener = stack.Listen(n, make_address("10.3.0.2"), 80, &err);
    ASSERT_TRUE(listener) << ErrorText(err);
    std::shared_ptr<TcpConn> conn;
    listener->on_accept = [&](std::shared_ptr<TcpConn> c) { conn = std::move(c); };
    HandPeer peer(*n, false, next_port++);
    sink = [&](std::span<const std::uint8_t> pkt) { peer.sent.emplace_back(pkt.begin(), pkt.end()); };
    peer.Connect();
    ASSERT_TRUE(RunUntil([&] { return conn != nullptr; }));
    const auto data = Pattern(kPiece, 3);
    std::vector<std::uint8_t> got;
    const auto send = [&] {
      const auto seg = peer.Segment(peer.seq, 0x10, data);
      const InPacket in{seg, false, nullptr, 1460};
      n->Input({&in, 1});
      peer.seq += kPiece;
    };
    // Up to `most` bytes (Take: whole pieces until at least that many).
    const auto read = [&](std::size_t most) {
      const std::size_t before = got.size();
      std::vector<std::uint8_t> buf(kPiece);
      if (take) {
        for (Held h; got.size() - before < most && !(h = conn->Take()).empty();)
          while (const auto k = h.Read(buf)) got.insert(got.end(), buf.begin(), buf.begin() + k);
      } else {
        while (got.size() - before < most) {
          const auto k = conn->Read(std::span(buf).first(std::min(buf.size(), most - (got.size() - before))));
          if (k == 0) break;
          got.insert(got.end(), buf.begin(), buf.begin() + k);
        }
      }
      return got.size() - before;
    };
    // Bare acknowledgements that acknowledge nothing new (window updates)
    // since `from`, and the least window any bare one showed.
    std::uint32_t last_ack = peer.seq;
    const auto updates = [&](std::size_t from, std::size_t& least) {
      std::size_t count = 0;
      for (std::size_t i = from; i < peer.sent.size(); ++i) {
        const auto& p = peer.sent[i];
        if (p.size() != 40 || peer.Tcp(p)[13] != 0x10) continue;
        const auto ack = HandPeer::Get32(peer.Tcp(p) + 8);
        const std::size_t wnd = std::size_t{peer.Tcp(p)[14]} << 8 | peer.Tcp(p)[15];
        least = std::min(least, wnd << 7);
        if (ack == last_ack) ++count;
        last_ack = ack;
      }
      return count;
    };

    // Wide open: pieces read as they come.
    constexpr std::size_t kWide = 64;
    std::size_t mark = peer.sent.size(), least = kWnd;
    for (std::size_t i = 0; i < kWide; ++i) {
      send();
      ASSERT_EQ(read(kPiece), kPiece);
    }
    const std::size_t wide = updates(mark, least);
    EXPECT_LE(wide, kWide * kPiece / kWindowReturn + 1);
    EXPECT_GE(wide + 1, kWide * kPiece / (kWindowReturn + kPiece));
    // Nothing waited unread but the piece just come: all the rest but the
    // bytes not yet given back was open.
    EXPECT_GE(least + kWindowReturn + 2 * kPiece, kWnd);

    // The reader pauses until three quarters of the window wait unread:
    // the peer sees less than half open through the reads that follow.
    mark = peer.sent.size();
    while (conn->readable() < 3 * kWnd / 4) send();
    (void)updates(mark, least);
    for (int i = 0; i < 4; ++i) {
      mark = peer.sent.size();
      ASSERT_GE(read(kPiece), kPiece);
      EXPECT_EQ(updates(mark, least), 1u) << "read " << i;
    }
    read(kWnd);
    EXPECT_EQ(got.size(), peer.seq - 5001);
    for (std::size_t i = 0; i < got.size(); i += kPiece)
      ASSERT_TRUE(std::equal(data.begin(), data.end(), got.begin() + static_cast<std::ptrdiff_t>(i))) << i;
    conn->Abort();
    listener.reset();
    sink = nullptr;
  }
}

// A netif whose packets a tunnel authenticated checks no checksum: a data
// segment altered after its sum (inside a run that joins, and alone with
// FIN, which lwIP itself would check), a segment with a wrong IPv4 header
// sum and a UDP datagram with a wrong sum are all taken as they came. On a
// netif that checks, each of them is dropped and what came before it kept.
TEST_F(NetstackTest, AnAuthenticatedNetifTakesPacketsAsTheyCame) {
  enum class Kind { kInRun, kAloneWithFin, kIpHeader, kUdp };
  const std::vector<std::pair<Kind, const char*>> kinds = {{Kind::kInRun, "in a run"},
                                                           {Kind::kAloneWithFin, "alone with FIN"},
                                                           {Kind::kIpHeader, "IPv4 header"},
                                                           {Kind::kUdp, "UDP"}};
  std::uint16_t next_port = 6000;
  for (const bool authenticated : {false, true})
    for (const auto& [kind, label] : kinds) {
      SCOPED_TRACE(std::string(label) + (authenticated ? ", authenticated" : ", checked"));
      HandPeer* peer_at = nullptr;
      std::string why;
      auto n = stack.AddNetif({{make_address("10.3.0.2"), 32}}, 1500,
                              [&](std::span<const std::uint8_t> pkt) {
                                if (peer_at) peer_at->sent.emplace_back(pkt.begin(), pkt.end());
                              },
                              &why);
      ASSERT_TRUE(n) << why;
      n->SetAuthenticated(authenticated);
      HandPeer peer(*n, false, next_port++);
      peer_at = &peer;
      if (kind == Kind::kUdp) {
        Error err;
        auto ep = stack.OpenUdp(n, false, 53, &err);
        ASSERT_TRUE(ep) << ErrorText(err);
        std::vector<std::vector<std::uint8_t>> got;
        ep->on_datagram = [&](const asio::ip::address&, std::uint16_t, std::span<const std::uint8_t> d) {
          got.emplace_back(d.begin(), d.end());
        };
        const auto datagram = [](std::uint8_t tag, bool bad) {
          std::vector<std::uint8_t> b(28 + 4, 0);
          b[0] = 0x45;
          HandPeer::Put16(b.data() + 2, static_cast<std::uint16_t>(b.size()));
          b[8] = 64;
          b[9] = 17;
          std::memcpy(b.data() + 12, HandPeer::kFar4, 4);
          std::memcpy(b.data() + 16, HandPeer::kNear4, 4);
          const auto ip_sum = static_cast<std::uint16_t>(~kalvento_lwip_chksum(b.data(), 20));
          std::memcpy(b.data() + 10, &ip_sum, 2);
          HandPeer::Put16(b.data() + 20, 5555);
          HandPeer::Put16(b.data() + 22, 53);
          HandPeer::Put16(b.data() + 24, 12);
          std::memset(b.data() + 28, tag, 4);
          std::uint32_t sum = kalvento_lwip_chksum(b.data() + 12, 8);
          const std::uint8_t proto_len[4] = {0, 17, 0, 12};
          sum += kalvento_lwip_chksum(proto_len, 4) + kalvento_lwip_chksum(b.data() + 20, 12);
          while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
          auto word = static_cast<std::uint16_t>(~sum);
          if (bad) word ^= 0x0101;
          std::memcpy(b.data() + 26, &word, 2);
          return b;
        };
        n->Input(datagram(1, true));
        n->Input(datagram(2, false));
        ASSERT_TRUE(RunUntil([&] { return !got.empty() && got.back()[0] == 2; }, std::chrono::seconds(20)));
        EXPECT_EQ(got.size(), authenticated ? 2u : 1u);
        EXPECT_EQ(got.front()[0], authenticated ? 1 : 2);
        ep.reset();
        n->Close();
        continue;
      }
      Error err;
      auto listener = stack.Listen(n, make_address("10.3.0.2"), 80, &err);
      ASSERT_TRUE(listener) << ErrorText(err);
      std::shared_ptr<TcpConn> accepted;
      listener->on_accept = [&](std::shared_ptr<TcpConn> c) { accepted = std::move(c); };
      peer.Connect();
      ASSERT_TRUE(RunUntil([&] { return accepted != nullptr; }));
      // Segments of 1,000 bytes; the one at `bad` altered after its sum
      // (with two or more, lwIP acknowledges at once).
      const std::size_t count = kind == Kind::kInRun ? 4 : kind == Kind::kIpHeader ? 2 : 1;
      const std::size_t bad = kind == Kind::kInRun ? 2 : 0;
      const std::uint8_t flags = kind == Kind::kAloneWithFin ? 0x11 : 0x10;
      std::vector<std::vector<std::uint8_t>> segs;
      std::vector<std::uint8_t> sent_data;
      for (std::size_t k = 0; k < count; ++k) {
        auto part = Pattern(1000, static_cast<unsigned>(k) + 17);
        auto seg = peer.Segment(peer.seq + static_cast<std::uint32_t>(k * 1000), flags, part);
        if (k == bad) {
          if (kind == Kind::kIpHeader) {
            seg[10] ^= 0x10;
          } else {
            seg.back() ^= 0x5a;
            part.back() ^= 0x5a;
          }
        }
        sent_data.insert(sent_data.end(), part.begin(), part.end());
        segs.push_back(std::move(seg));
      }
      const std::vector<std::span<const std::uint8_t>> spans(segs.begin(), segs.end());
      const std::size_t mark = peer.sent.size();
      n->Input(spans);
      // Acknowledged within Input: everything, or what came before the bad one.
      const std::uint32_t fin = kind == Kind::kAloneWithFin ? 1 : 0;
      const std::uint32_t upto = authenticated ? static_cast<std::uint32_t>(count * 1000) + fin
                                               : static_cast<std::uint32_t>(bad * 1000);
      std::uint32_t highest = peer.seq;
      for (std::size_t i = mark; i < peer.sent.size(); ++i)
        if (peer.Tcp(peer.sent[i])[13] & 0x10) highest = std::max(highest, HandPeer::Get32(peer.Tcp(peer.sent[i]) + 8));
      EXPECT_EQ(highest, peer.seq + upto);
      std::vector<std::uint8_t> got(sent_data.size() + 1);
      const std::size_t read = accepted->Read(got);
      got.resize(read);
      const std::vector<std::uint8_t> want(sent_data.begin(),
                                           sent_data.begin() + static_cast<long>(authenticated ? sent_data.size()
                                                                                               : bad * 1000));
      EXPECT_TRUE(got == want) << read << " bytes read";
      accepted->Abort();
      listener.reset();
      peer_at = nullptr;
      n->Close();
    }
}

TEST(NetstackChecksum, MatchesLwipsOwnAtEveryStartAndLength) {
  std::mt19937 gen(7);
  std::vector<std::uint8_t> data(70000);
  for (auto& b : data) b = static_cast<std::uint8_t>(gen());
  // All ones: the sums that carry the most.
  std::vector<std::uint8_t> ones(70000, 0xff);
  for (const auto* buf : {&data, &ones})
    for (int start = 0; start < 9; ++start)
      for (const int len : {0, 1, 2, 3, 7, 8, 9, 31, 32, 33, 40, 63, 64, 65, 1459, 1460, 8960, 65535, 65536}) {
        const auto* p = buf->data() + start;
        ASSERT_EQ(kalvento_lwip_chksum(p, len), ReferenceSum(p, len)) << "start " << start << " length " << len;
      }
}

TEST(NetstackSingle, SecondStackIsRefused) {
  asio::io_context io;
  Stack s(io.get_executor());
  EXPECT_THROW(Stack(io.get_executor()), std::logic_error);
}

}  // namespace
}  // namespace kalvento::netstack
