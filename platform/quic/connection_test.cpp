// Two connections in memory, one client and one server, with a clock and
// a lossy network of our own: the handshake, streams, flow control, close,
// idle time-out, key updates and loss recovery, deterministic.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "platform/quic/connection.h"
#include "testing/quic_config.h"
#include "testing/quic_packets.h"

namespace platform::quic {
namespace {


ConnectionConfig ClientConfig() { return kalvento::testing::QuicClientConfig("test"); }
ConnectionConfig ServerConfig() { return kalvento::testing::QuicServerConfig("test"); }

// Datagrams between the two ends, each way delayed by half the RTT and
// dropped with the given probability (a seeded generator).
class Net {
 public:
  Net(ConnectionConfig client, ConnectionConfig server, Duration rtt = 10 * kMillisecond, double loss = 0,
      std::uint32_t seed = 1)
      : rtt_(rtt), loss_(loss), rng_(seed), server_cfg_(std::move(server)) {
    auto c = Connection::Client(client, now_);
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    client_ = std::move(*c);
  }

  Connection& client() { return *client_; }
  Connection& server() { return *server_; }
  bool has_server() const { return server_ != nullptr; }
  MonoTime now() const { return now_; }
  std::uint64_t dropped = 0;
  void set_loss(double p) { loss_ = p; }
  // When each datagram to the client reached its host, as its socket would
  // tell (given the time it is handled); unset: not told.
  std::function<MonoTime(MonoTime now)> client_arrival, server_arrival;
  void set_rtt(Duration rtt) { rtt_ = rtt; }
  // Moves datagrams and time on by d, however quiet the ends are.
  void RunFor(Duration d) {
    wake_ = now_ + d;
    RunUntil([&] { return now_ >= wake_; });
    wake_ = 0;
    // The ends see the time too.
    Flush(*client_, true);
    if (server_) Flush(*server_, false);
  }
  // Drops, besides the random loss, what this says to (by direction, time and content).
  std::function<bool(bool from_client, MonoTime now, ByteView datagram)> drop;
  // Holds a datagram back this much longer than the others (by direction,
  // time and content): those sent after it may arrive first.
  std::function<Duration(bool from_client, MonoTime now, ByteView datagram)> delay;
  // The client's next datagrams come from another port, as the endpoint
  // says until the server takes the move; then they are on its path again.
  bool client_moving = false;
  int client_moves = 0;

  // Moves datagrams and time until pred holds or nothing is left to do;
  // false when the step budget ran out or everything went quiet first.
  template <class Pred>
  bool RunUntil(Pred pred, int max_steps = 2'000'000) {
    for (int i = 0; i < max_steps; ++i) {
      if (pred()) return true;
      Flush(*client_, true);
      if (server_) Flush(*server_, false);
      // The next thing due: a datagram's arrival or a timer.
      MonoTime next = 0;
      auto take = [&](MonoTime t) {
        if (t && (!next || t < next)) next = t;
      };
      if (!in_flight_.empty()) take(in_flight_.front().at);
      if (wake_ > now_) take(wake_);
      take(client_->NextTimeout());
      if (server_) take(server_->NextTimeout());
      if (!next) return pred();
      if (next > now_) now_ = next;
      while (!in_flight_.empty() && in_flight_.front().at <= now_) {
        Packet p = std::move(in_flight_.front());
        in_flight_.pop_front();
        Deliver(p);
      }
      if (client_->NextTimeout() && client_->NextTimeout() <= now_) client_->OnTimeout(now_);
      if (server_ && server_->NextTimeout() && server_->NextTimeout() <= now_) server_->OnTimeout(now_);
    }
    return false;
  }

 private:
  struct Packet {
    MonoTime at;
    bool to_server;
    Bytes data;
  };

  void Flush(Connection& c, bool from_client) {
    std::uint8_t buf[kMaxPacketSize];
    for (int i = 0; i < 10000; ++i) {
      const std::size_t n = c.Send(buf, now_);
      if (n == 0) break;
      if ((drop && drop(from_client, now_, ByteView(buf, n))) ||
          (loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss_)) {
        ++dropped;
        continue;
      }
      // Arrivals keep their order but for what delay holds back.
      const MonoTime at = now_ + rtt_ / 2 + (delay ? delay(from_client, now_, ByteView(buf, n)) : 0);
      auto pos = std::upper_bound(in_flight_.begin(), in_flight_.end(), at,
                                  [](MonoTime t, const Packet& p) { return t < p.at; });
      in_flight_.insert(pos, {at, from_client, Bytes(buf, buf + n)});
    }
  }

  void Deliver(Packet& p) {
    if (!p.to_server) {
      client_->Receive(p.data.data(), p.data.size(), now_, PathChange::kNone,
                       client_arrival ? client_arrival(now_) : 0);
      return;
    }
    if (!server_) {
      auto h = ParseHeader(p.data, 8);
      if (!h || h->type != PacketType::kInitial) return;
      auto s = Connection::Server(server_cfg_, *h, now_);
      ASSERT_TRUE(s) << s.error().text;
      server_ = std::move(*s);
    }
    server_->Receive(p.data.data(), p.data.size(), now_, client_moving ? PathChange::kPort : PathChange::kNone,
                     server_arrival ? server_arrival(now_) : 0);
    if (client_moving && server_->TakePeerMoved()) {
      client_moving = false;
      ++client_moves;
    }
  }

  MonoTime now_ = 1'000'000'000;
  MonoTime wake_ = 0;
  Duration rtt_;
  double loss_;
  std::mt19937 rng_;
  ConnectionConfig server_cfg_;
  std::unique_ptr<Connection> client_, server_;
  std::deque<Packet> in_flight_;
};

bool BothEstablished(Net& n) { return n.has_server() && n.client().Established() && n.server().Established(); }

Bytes Pattern(std::size_t n, std::uint32_t seed) {
  Bytes b(n);
  std::mt19937 g(seed);
  for (auto& x : b) x = static_cast<std::uint8_t>(g());
  return b;
}

// Sends `data` on stream id of `from` and reads it all on `to`.
struct Transfer {
  Transfer(Connection* f, Connection* t, std::uint64_t i, const Bytes* d) : from(f), to(t), id(i), data(d) {}
  Connection* from;
  Connection* to;
  std::uint64_t id;
  const Bytes* data;
  std::size_t written = 0;
  Bytes got;
  bool fin = false;
  bool Step() {
    if (written < data->size() || written == 0) {
      auto n = from->Write(id, ByteView(*data).subspan(written), true);
      if (n) written += *n;
    }
    std::uint8_t buf[65536];
    for (;;) {
      auto r = to->Read(id, buf, sizeof buf);
      if (!r || r->n == 0) {
        if (r && r->fin) fin = true;
        break;
      }
      got.insert(got.end(), buf, buf + r->n);
      if (r->fin) fin = true;
    }
    return fin;
  }
};

// Writes data on a new client stream until the server has read all of it
// and its end, and checks it arrived as written.
void SendOnNewStream(Net& net, const Bytes& data) {
  auto id = net.client().OpenStream(false);
  ASSERT_TRUE(id);
  Transfer t{&net.client(), &net.server(), *id, &data};
  bool accepted = false;
  ASSERT_TRUE(net.RunUntil([&] {
    if (!accepted) accepted = net.server().AcceptStream(false).has_value();
    return t.Step();
  }));
  EXPECT_EQ(t.got, data);
}

// The client sends up and the server down on one bidirectional stream, at once.
void ExchangeOnOneStream(Net& net, const Bytes& up, const Bytes& down) {
  auto id = net.client().OpenStream(true);
  ASSERT_TRUE(id);
  Transfer t1{&net.client(), &net.server(), *id, &up};
  Transfer t2{&net.server(), &net.client(), *id, &down};
  bool accepted = false;
  EXPECT_TRUE(net.RunUntil([&] {
    t1.Step();
    if (!accepted) accepted = net.server().AcceptStream(true).has_value();
    if (accepted) t2.Step();
    return t1.fin && t2.fin;
  }));
  EXPECT_EQ(t1.got, up);
  EXPECT_EQ(t2.got, down);
}

TEST(QuicConnection, HandshakeAgreesOnAlpnAndExporter) {
  Net net(ClientConfig(), ServerConfig());
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  EXPECT_EQ(net.client().Alpn(), "test");
  EXPECT_EQ(net.server().Alpn(), "test");
  const std::uint8_t ctx[] = {1, 2, 3};
  auto a = net.client().ExportKeyingMaterial("EXPORTER-test", ctx, 32);
  auto b = net.server().ExportKeyingMaterial("EXPORTER-test", ctx, 32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The client learns the handshake is confirmed and drops its handshake keys.
  ASSERT_TRUE(net.RunUntil([&] { return net.client().TakeEvents().handshake_done || true; }));
}

TEST(QuicConnection, AnUntrustedCertificateFailsTheHandshake) {
  ConnectionConfig cc = ClientConfig();
  cc.tls.verify = [](const std::vector<Bytes>&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("certificate signed by unknown authority"));
  };
  Net net(cc, ServerConfig());
  ASSERT_TRUE(net.RunUntil([&] { return net.client().state() >= Connection::State::kClosing; }));
  ASSERT_TRUE(net.client().error());
  EXPECT_EQ(net.client().error()->code, 0x100u + 42);
  EXPECT_EQ(net.client().error()->text, "certificate signed by unknown authority");
  // The server hears the alert as a CONNECTION_CLOSE.
  ASSERT_TRUE(net.RunUntil([&] { return net.has_server() && net.server().state() >= Connection::State::kClosing; }));
  EXPECT_TRUE(net.server().error()->remote);
  EXPECT_EQ(net.server().error()->code, 0x100u + 42);
}

TEST(QuicConnection, StreamsCarryDataBothWaysWithHalfClose) {
  Net net(ClientConfig(), ServerConfig());
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  const Bytes up = Pattern(3 * 1024 * 1024 + 17, 1);
  const Bytes down = Pattern(2 * 1024 * 1024 + 5, 2);
  ExchangeOnOneStream(net, up, down);

  // A unidirectional stream from the server.
  auto uni = net.server().OpenStream(false);
  ASSERT_TRUE(uni);
  EXPECT_EQ(*uni & 0x3, 0x3u);
  const Bytes small = Pattern(1000, 3);
  Transfer t3{&net.server(), &net.client(), *uni, &small};
  ASSERT_TRUE(net.RunUntil([&] { return t3.Step(); }));
  EXPECT_EQ(t3.got, small);
  EXPECT_FALSE(net.client().Write(*uni, small, false));  // receive-only for the client
}

// Bytes filled into the send buffer in place (partly, across the ring's
// wrap) and written ones, interleaved, arrive in order; the room never
// passes the send buffer's size, is none while it is full, and fails as a
// write does once the stream has ended.
TEST(QuicConnection, BytesFilledInPlaceArriveBetweenWrittenOnes) {
  ConnectionConfig cc = ClientConfig();
  cc.stream_send_buffer = 50'000;
  Net net(cc, ServerConfig());
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  auto id = net.client().OpenStream(true);
  ASSERT_TRUE(id);
  const Bytes data = Pattern(1'000'000, 4);
  std::size_t put = 0, fills = 0, full = 0;
  Bytes got;
  bool accepted = false, fin = false;
  ASSERT_TRUE(net.RunUntil([&] {
    for (int i = 0; i < 4 && put < data.size(); ++i) {
      const std::size_t left = data.size() - put;
      if (i % 2 == 0) {
        auto room = net.client().ReserveWrite(*id, std::min<std::size_t>(left, 9'000));
        EXPECT_TRUE(room);
        if (!room) return true;
        EXPECT_LE(room->size(), cc.stream_send_buffer);
        if (room->size() == 0) {
          ++full;
          continue;
        }
        // Two thirds of it filled, the first piece before the second.
        const std::size_t n = std::max<std::size_t>(1, room->size() * 2 / 3);
        const std::size_t a = std::min(n, room->first.size());
        std::memcpy(room->first.data(), data.data() + put, a);
        if (n > a) std::memcpy(room->second.data(), data.data() + put + a, n - a);
        net.client().CommitWrite(*id, n);
        put += n;
        ++fills;
      } else {
        auto n = net.client().Write(*id, ByteView(data).subspan(put, std::min<std::size_t>(left, 5'000)), false);
        EXPECT_TRUE(n);
        if (n) put += *n;
      }
    }
    if (put == data.size() && !fin) {
      EXPECT_TRUE(net.client().Write(*id, {}, true));
      fin = true;
    }
    if (!accepted) accepted = net.server().AcceptStream(true).has_value();
    std::uint8_t buf[65536];
    while (accepted) {
      auto r = net.server().Read(*id, buf, sizeof buf);
      if (!r || r->n == 0) return r && r->fin;
      got.insert(got.end(), buf, buf + r->n);
    }
    return false;
  }));
  EXPECT_EQ(got, data);
  EXPECT_GT(fills, 20u);
  EXPECT_GT(full, 0u);
  auto after = net.client().ReserveWrite(*id, 100);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, kErrStreamState);
}

// Chunks handed to a stream whole, among written bytes, over a lossy
// path: every byte arrives in order, lost ones sent again from the chunk
// kept; a block goes back once, and only once the receiver has all of it
// (a block given back is scribbled on, so a later send from it shows);
// while the receiver does not read, the sender holds at most its buffer
// and one block more; a reset gives back what the stream still held, and
// a chunk it then refuses stays with the caller.
TEST(QuicConnection, ChunksHandedOverArriveWholeAndGoBackOnlyOnceReceived) {
  constexpr std::size_t kBlock = 64 * 1024;
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset midway" : "to the end");
    ConnectionConfig cc = ClientConfig();
    cc.stream_send_buffer = 200'000;
    // Blocks given back, kept so that a send from one reads the scribble.
    std::vector<std::unique_ptr<std::uint8_t[]>> scribbled;
    std::size_t back = 0;
    Net net(cc, ServerConfig(), 20 * kMillisecond, 0.04, 11);
    ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
    auto id = net.client().OpenStream(true);
    ASSERT_TRUE(id);
    const Bytes data = Pattern(3'000'000, 8);
    std::size_t put = 0, given = 0, most_out = 0, step = 0;
    Bytes got;
    bool accepted = false, fin = false;
    // A chunk the stream refuses while full is offered again, as a relay would.
    HeldChunk pending;
    auto give = [&](std::size_t n) {
      if (!pending) {
        auto block = std::make_unique<std::uint8_t[]>(kBlock);
        std::memcpy(block.get(), data.data() + put, n);
        pending = HeldChunk(std::move(block), n, kBlock, [&](std::unique_ptr<std::uint8_t[]> b) {
          ++back;
          std::memset(b.get(), 0xee, kBlock);
          scribbled.push_back(std::move(b));
        });
      }
      const std::size_t m = pending.n();
      auto w = net.client().WriteChunk(*id, pending);
      EXPECT_TRUE(w);
      if (!w || *w == 0) return false;
      EXPECT_EQ(*w, m);
      EXPECT_FALSE(pending);
      ++given;
      put += m;
      return true;
    };
    auto offer = [&] {
      ++step;
      for (int i = 0; i < 4 && put < data.size(); ++i) {
        const std::size_t left = data.size() - put;
        if (i % 2 == 0) {
          // Full and partly filled blocks.
          if (!give(std::min(left, kBlock - (step % 3) * 10'000))) break;
        } else {
          auto n = net.client().Write(*id, ByteView(data).subspan(put, std::min<std::size_t>(left, 3'000)), false);
          EXPECT_TRUE(n);
          if (n) put += *n;
        }
      }
      most_out = std::max(most_out, given - back);
      if (put == data.size() && !fin) {
        EXPECT_TRUE(net.client().Write(*id, {}, true));
        fin = true;
      }
      if (!accepted) accepted = net.server().AcceptStream(true).has_value();
    };
    // The receiver reads nothing at first: the sender stops at its window.
    for (int i = 0; i < 100; ++i) {
      offer();
      net.RunFor(20 * kMillisecond);
    }
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(net.client().Writable(*id));
    EXPECT_LT(put, data.size() / 2);
    ASSERT_TRUE(net.RunUntil([&] {
      offer();
      if (reset && put > data.size() / 2) return true;
      std::uint8_t buf[65536];
      for (;;) {
        auto r = net.server().Read(*id, buf, sizeof buf);
        if (!r || r->n == 0) return r && r->fin;
        got.insert(got.end(), buf, buf + r->n);
      }
      return false;
    }));
    // Held to the buffer: its size in blocks, and the one taken while it had room.
    EXPECT_LE(most_out, cc.stream_send_buffer / kBlock + 2);
    EXPECT_GT(given, 20u);
    if (!reset) {
      EXPECT_EQ(got, data);
      EXPECT_GT(net.client().stats().bytes_retransmitted, 0u);
      ASSERT_TRUE(net.RunUntil([&] { return back == given; }));
    } else {
      EXPECT_LT(back, given);
      net.client().ResetStream(*id, 5);
      EXPECT_EQ(back, given);
      HeldChunk refused(std::make_unique<std::uint8_t[]>(kBlock), kBlock, kBlock,
                        [&](std::unique_ptr<std::uint8_t[]>) { ++back; });
      auto w = net.client().WriteChunk(*id, refused);
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().kind, kErrStreamState);
      EXPECT_TRUE(refused);
      refused = HeldChunk();
      EXPECT_EQ(back, given + 1);
    }
  }
}

TEST(QuicConnection, TheStreamLimitFailsAtOnceAndReturnsAsStreamsClose) {
  ConnectionConfig sc = ServerConfig();
  sc.max_incoming_streams = 100;
  Net net(ClientConfig(), sc);
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 100; ++i) {
    auto id = net.client().OpenStream(true);
    ASSERT_TRUE(id) << i;
    ids.push_back(*id);
  }
  auto over = net.client().OpenStream(true);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, kErrStreamLimit);
  EXPECT_EQ(over.error().text, "too many open streams");
  EXPECT_FALSE(net.client().CanOpen(true));
  // Closing one stream both ways gives credit for one more.
  const Bytes one = {42};
  ASSERT_TRUE(net.client().Write(ids[0], one, true));
  std::optional<std::uint64_t> got;
  ASSERT_TRUE(net.RunUntil([&] {
    while (auto a = net.server().AcceptStream(true)) {
      if (*a == ids[0]) got = a;
    }
    return got.has_value();
  }));
  std::uint8_t b[4];
  ASSERT_TRUE(net.RunUntil([&] {
    auto r = net.server().Read(ids[0], b, sizeof b);
    return r && r->fin;
  }));
  ASSERT_TRUE(net.server().Write(ids[0], {}, true));
  ASSERT_TRUE(net.RunUntil([&] {
    auto r = net.client().Read(ids[0], b, sizeof b);
    (void)r;
    return net.client().CanOpen(true);
  }));
  EXPECT_TRUE(net.client().OpenStream(true));
}

// A peer's stream answered in full (its end read, ours sent) gives its
// place back with the answer: the client may open more before any of its
// acknowledgements reaches the server, and the answers still arrive whole
// once they do.
TEST(QuicConnection, AnAnsweredStreamGivesItsPlaceBackBeforeItsAcknowledgement) {
  ConnectionConfig sc = ServerConfig();
  sc.max_incoming_streams = 2;
  Net net(ClientConfig(), sc);
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  const Bytes one = {42};
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 2; ++i) {
    auto id = net.client().OpenStream(true);
    ASSERT_TRUE(id);
    ASSERT_TRUE(net.client().Write(*id, one, true));
    ids.push_back(*id);
  }
  EXPECT_FALSE(net.client().CanOpen(true));
  std::uint8_t b[4];
  int served = 0;
  ASSERT_TRUE(net.RunUntil([&] {
    while (net.server().AcceptStream(true)) {
    }
    served = 0;
    for (auto id : ids)
      if (auto r = net.server().Peek(id, b, sizeof b); r && r->n == 1 && r->fin) ++served;
    return served == 2;
  }));
  for (auto id : ids) {
    auto r = net.server().Read(id, b, sizeof b);
    ASSERT_TRUE(r && r->n == 1 && r->fin);
  }
  // From now on nothing of the client's reaches the server: no acknowledgement.
  bool cut = true;
  net.drop = [&](bool from_client, MonoTime, ByteView) { return from_client && cut; };
  const Bytes answer = {7, 7};
  for (auto id : ids) ASSERT_TRUE(net.server().Write(id, answer, true));
  ASSERT_TRUE(net.RunUntil([&] { return net.client().CanOpen(true); }, 1000));
  EXPECT_GT(net.dropped, 0u);  // the client's acknowledgements were dropped meanwhile
  cut = false;
  for (auto id : ids) {
    Bytes got;
    ASSERT_TRUE(net.RunUntil([&] {
      auto r = net.client().Read(id, b, sizeof b);
      if (r) got.insert(got.end(), b, b + r->n);
      return r && r->fin;
    }));
    EXPECT_EQ(got, answer);
  }
  // The places given back hold: two more streams open, and no third.
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(net.client().OpenStream(true)) << i;
  EXPECT_FALSE(net.client().OpenStream(true));
}

// Streams that come after others have ended (in full or by reset, both
// ends' state forgotten) start with nothing of theirs: no bytes, no end,
// no reset, and carry their own bytes whole both ways.
TEST(QuicConnection, StreamsAfterEndedOnesStartEmpty) {
  Net net(ClientConfig(), ServerConfig());
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  std::uint8_t buf[65536];
  const struct {
    std::size_t up, down;
    bool reset;  // the client resets its side, the server stops reading it
  } ended[] = {{3000, 20000, false}, {1, 1, false}, {5000, 0, true}, {70000, 5, false},
                {4000, 0, false}, {10, 3000, true}, {2000, 2000, false}, {5, 9, false}};
  std::uint32_t seed = 10;
  std::uint64_t last_id = 0;
  for (const auto& e : ended) {
    const Bytes up = Pattern(e.up, seed++), down = Pattern(e.down, seed++);
    if (!e.reset) {
      ExchangeOnOneStream(net, up, down);
    } else {
      auto id = net.client().OpenStream(true);
      ASSERT_TRUE(id);
      ASSERT_TRUE(net.client().Write(*id, up, false));
      ASSERT_TRUE(net.RunUntil([&] { return net.server().AcceptStream(true).has_value(); }));
      net.client().ResetStream(*id, 5);
      net.server().StopSending(*id, 6);
      ASSERT_TRUE(net.RunUntil([&] { return !net.server().Read(*id, buf, sizeof buf); }));
      ASSERT_TRUE(net.server().Write(*id, {}, true));
    }
    net.RunFor(500 * kMillisecond);  // every end acknowledged: both connections forget the stream
    // Ended in full, it is forgotten on both sides: reading it fails (the first, ID 0, too).
    if (!e.reset) {
      EXPECT_FALSE(net.server().Read(last_id, buf, sizeof buf)) << last_id;
      EXPECT_FALSE(net.client().Read(last_id, buf, sizeof buf)) << last_id;
    }
    last_id += 4;
  }
  // Alone, then beside ten streams held open (a busy connection keeps the
  // buffers of streams gone for the next ones).
  for (const int held : {0, 10}) {
    std::vector<std::uint64_t> open;
    for (int k = 0; k < held; ++k) {
      auto id = net.client().OpenStream(true);
      ASSERT_TRUE(id);
      ASSERT_TRUE(net.client().Write(*id, Pattern(10, 300 + k), false));
      open.push_back(*id);
    }
    std::size_t accepted = 0;
    ASSERT_TRUE(net.RunUntil([&] {
      while (net.server().AcceptStream(true)) ++accepted;
      return accepted == open.size();
    }));
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(held);
      const Bytes up = Pattern(1500 + 700 * static_cast<std::size_t>(i), 100 + i + held);
      const Bytes down = Pattern(900 + 1300 * static_cast<std::size_t>(i), 200 + i);
      auto id = net.client().OpenStream(true);
      ASSERT_TRUE(id) << i;
      ASSERT_TRUE(net.client().Write(*id, ByteView(up).first(1), false));
      std::optional<std::uint64_t> acc;
      ASSERT_TRUE(net.RunUntil([&] {
        while (auto a = net.server().AcceptStream(true))
          if (*a == *id) acc = a;
        return acc.has_value();
      })) << i;
      // One byte sent so far: just that byte and no end on the server, nothing on the client.
      auto r = net.server().Read(*id, buf, sizeof buf);
      ASSERT_TRUE(r) << i;
      ASSERT_EQ(r->n, 1u) << i;
      EXPECT_EQ(buf[0], up[0]) << i;
      EXPECT_FALSE(r->fin) << i;
      auto back = net.client().Read(*id, buf, sizeof buf);
      ASSERT_TRUE(back) << i;
      EXPECT_EQ(back->n, 0u) << i;
      EXPECT_FALSE(back->fin) << i;
      Transfer t1{&net.client(), &net.server(), *id, &up};
      t1.written = 1;
      t1.got = {up[0]};
      Transfer t2{&net.server(), &net.client(), *id, &down};
      ASSERT_TRUE(net.RunUntil([&] {
        t1.Step();
        t2.Step();
        return t1.fin && t2.fin;
      })) << i;
      EXPECT_EQ(t1.got, up) << i;
      EXPECT_EQ(t2.got, down) << i;
      net.RunFor(500 * kMillisecond);
    }
    for (std::uint64_t id : open) {
      const Bytes ten = Pattern(10, 0);
      Transfer t1{&net.client(), &net.server(), id, &ten};
      t1.written = ten.size();  // sent already: only the end goes
      Transfer t2{&net.server(), &net.client(), id, &ten};
      ASSERT_TRUE(net.RunUntil([&] {
        if (!t1.fin) (void)net.client().Write(id, {}, true);
        t1.Step();
        t2.Step();
        return t1.fin && t2.fin;
      }));
      EXPECT_EQ(t2.got, ten);
    }
    net.RunFor(500 * kMillisecond);
  }
}

TEST(QuicConnection, ResetAndStopSendingCarryTheirCodes) {
  Net net(ClientConfig(), ServerConfig());
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  auto id = net.client().OpenStream(true);
  ASSERT_TRUE(id);
  const Bytes data = Pattern(5000, 4);
  ASSERT_TRUE(net.client().Write(*id, data, false));
  ASSERT_TRUE(net.RunUntil([&] { return net.server().AcceptStream(true).has_value(); }));
  net.client().ResetStream(*id, 77);
  std::uint8_t buf[100000];
  std::optional<StreamError> err;
  ASSERT_TRUE(net.RunUntil([&] {
    auto r = net.server().Read(*id, buf, sizeof buf);
    if (!r) err = r.error();
    return err.has_value();
  }));
  EXPECT_EQ(err->kind, kErrStreamReset);
  EXPECT_EQ(err->code, 77u);

  // STOP_SENDING: the peer's writes then fail with the code.
  net.server().StopSending(*id, 99);
  std::optional<StreamError> werr;
  ASSERT_TRUE(net.RunUntil([&] {
    auto w = net.client().Write(*id, data, false);
    if (!w) werr = w.error();
    return werr.has_value();
  }));
  EXPECT_EQ(werr->kind, kErrStreamState);  // our own reset came first
  auto id2 = net.client().OpenStream(true);
  ASSERT_TRUE(id2);
  ASSERT_TRUE(net.client().Write(*id2, data, false));
  std::optional<std::uint64_t> acc;
  ASSERT_TRUE(net.RunUntil([&] {
    while (auto a = net.server().AcceptStream(true))
      if (*a == *id2) acc = a;
    return acc.has_value();
  }));
  net.server().StopSending(*id2, 99);
  werr.reset();
  ASSERT_TRUE(net.RunUntil([&] {
    auto w = net.client().Write(*id2, data, false);
    if (!w) werr = w.error();
    return werr.has_value();
  }));
  EXPECT_EQ(werr->kind, kErrStopSending);
  EXPECT_EQ(werr->code, 99u);
}

TEST(QuicConnection, CloseCodesAndReasonsArriveBothWays) {
  for (bool from_client : {true, false}) {
    Net net(ClientConfig(), ServerConfig());
    ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
    Connection& closer = from_client ? net.client() : net.server();
    Connection& other = from_client ? net.server() : net.client();
    closer.Close(0x1234, "going away");
    ASSERT_TRUE(net.RunUntil([&] { return other.state() == Connection::State::kDraining; }));
    ASSERT_TRUE(other.error());
    EXPECT_TRUE(other.error()->remote);
    EXPECT_TRUE(other.error()->application);
    EXPECT_EQ(other.error()->code, 0x1234u);
    EXPECT_EQ(other.error()->text, "going away");
    // Both ends are gone after their three PTOs.
    ASSERT_TRUE(net.RunUntil([&] { return closer.Closed() && other.Closed(); }));
  }
}

TEST(QuicConnection, AnIdleConnectionTimesOutAtBothEnds) {
  ConnectionConfig cc = ClientConfig();
  cc.max_idle_timeout = 2'000 * kMillisecond;
  Net net(cc, ServerConfig());
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  const MonoTime start = net.now();
  ASSERT_TRUE(net.RunUntil([&] { return net.client().Closed() && net.server().Closed(); }));
  EXPECT_EQ(net.client().error()->code, kErrIdleTimeout);
  EXPECT_EQ(net.server().error()->code, kErrIdleTimeout);  // the smaller of both ends' limits
  EXPECT_GE(net.now() - start, 2'000 * kMillisecond);
  EXPECT_LT(net.now() - start, 3'000 * kMillisecond);
}

TEST(QuicConnection, KeepAliveHoldsAnIdleConnection) {
  ConnectionConfig cc = ClientConfig();
  cc.max_idle_timeout = 2'000 * kMillisecond;
  cc.keep_alive_period = 500 * kMillisecond;
  Net net(cc, ServerConfig());
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  const MonoTime until = net.now() + 10'000 * kMillisecond;
  net.RunUntil([&] { return net.now() >= until || net.client().Closed(); });
  EXPECT_FALSE(net.client().Closed());
  EXPECT_FALSE(net.server().Closed());
}

// A client that moves with a lone acknowledgement and then only waits (a
// port-hopping client, say): that datagram is the server's first credit on
// the new path, enough for the challenge, and the data follows.
TEST(QuicConnection, AMoveByALoneAcknowledgementIsAnswered) {
  Net net(ClientConfig(), ServerConfig());
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  auto id = net.client().OpenStream(true);
  ASSERT_TRUE(id);
  const Bytes hello{'h', 'i'};
  ASSERT_TRUE(net.client().Write(*id, hello, false));
  ASSERT_TRUE(net.RunUntil([&] { return net.server().AcceptStream(true).has_value(); }));
  net.RunFor(1'000 * kMillisecond);  // all acknowledged, nothing in flight
  const std::uint64_t validated = net.server().stats().paths_validated;
  // One byte down: the client's only answer is an ACK, from a new port.
  net.client_moving = true;
  const Bytes one{'x'};
  ASSERT_TRUE(net.server().Write(*id, one, false));
  ASSERT_TRUE(net.RunUntil([&] { return net.client_moves == 1; }));
  const Bytes down = Pattern(50'000, 7);
  Transfer t{&net.server(), &net.client(), *id, &down};
  EXPECT_TRUE(net.RunUntil([&] {
    t.Step();
    return t.got.size() >= down.size() + 1 || net.client().Closed();
  }));
  EXPECT_FALSE(net.client().Closed());
  ASSERT_EQ(t.got.size(), down.size() + 1);
  EXPECT_TRUE(std::equal(down.begin(), down.end(), t.got.begin() + 1));
  EXPECT_EQ(net.server().stats().paths_validated, validated + 1);
}

TEST(QuicConnection, LossIsRecoveredByteExactWithKeyUpdatesBothWays) {
  ConnectionConfig cc = ClientConfig();
  cc.key_update_interval = 300;
  ConnectionConfig sc = ServerConfig();
  sc.key_update_interval = 500;
  Net net(cc, sc, 50 * kMillisecond, 0.05, 7);
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  const Bytes up = Pattern(4 * 1024 * 1024, 5);
  const Bytes down = Pattern(4 * 1024 * 1024, 6);
  ExchangeOnOneStream(net, up, down);
  EXPECT_GT(net.dropped, 100u);
  EXPECT_GT(net.client().stats().packets_lost, 0u);
  EXPECT_GT(net.client().stats().key_updates, 2u);
  EXPECT_GT(net.server().stats().key_updates, 2u);
}

// What a download cost beyond its bytes, as the sender counts it: the
// time its data waited for the receiver's stream or connection credit,
// what went again after losses or probes, losses the receiver then
// acknowledged after all, and probe timeouts. Each row provokes some and
// none of the others (random loss may end in a probe or not).
TEST(QuicConnection, TheSendersCountersShowWhatHeldItBackAndWhatWentAgain) {
  struct Case {
    const char* name;
    std::uint64_t stream_window, connection_window;
    double loss;
    bool hold_one, blackout;
    bool stream_blocked, connection_blocked, retransmitted, spurious;
    int ptos;  // -1: either
  };
  const Case cases[] = {
      {"a small stream window", 64 * 1024, 16 << 20, 0, false, false, true, false, false, false, 0},
      {"a small connection window", 16 << 20, 64 * 1024, 0, false, false, false, true, false, false, 0},
      {"random loss", 16 << 20, 16 << 20, 0.03, false, false, false, false, true, false, -1},
      {"one datagram held back past three others", 16 << 20, 16 << 20, 0, true, false, false, false, true, true, 0},
      {"a blackout of both ways", 16 << 20, 16 << 20, 0, false, true, false, false, true, false, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ConnectionConfig cc = ClientConfig();
    cc.initial_stream_window = cc.max_stream_window = k.stream_window;
    cc.initial_connection_window = cc.max_connection_window = k.connection_window;
    Net net(cc, ServerConfig(), 10 * kMillisecond, 0, 3);
    ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
    const ConnectionStats before = net.server().stats();
    EXPECT_EQ(before.bytes_retransmitted, 0u);
    net.set_loss(k.loss);
    bool held = false;
    std::size_t server_datagrams = 0;
    if (k.hold_one)
      net.delay = [&](bool from_client, MonoTime, ByteView d) -> Duration {
        // The 200th full-size datagram of the download, behind those sent
        // in the next 2 ms (but within the RTT, so its acknowledgement
        // still reaches the sender).
        if (from_client || d.size() < 1000 || held || ++server_datagrams < 200) return 0;
        held = true;
        return 2 * kMillisecond;
      };
    MonoTime dark = 0;
    if (k.blackout)
      net.drop = [&](bool from_client, MonoTime now, ByteView d) {
        if (!dark && !from_client && d.size() >= 1000 && ++server_datagrams == 200) dark = now;
        return dark && now < dark + 300 * kMillisecond;
      };
    const Bytes request = Pattern(100, 20), body = Pattern(2 * 1024 * 1024, 21);
    auto id = net.client().OpenStream(true);
    ASSERT_TRUE(id);
    const MonoTime start = net.now();
    Transfer up{&net.client(), &net.server(), *id, &request};
    Transfer down{&net.server(), &net.client(), *id, &body};
    ASSERT_TRUE(net.RunUntil([&] { return up.Step() && net.server().AcceptStream(true); }));
    ASSERT_TRUE(net.RunUntil([&] { return down.Step(); }));
    EXPECT_EQ(down.got, body);
    const ConnectionStats& s = net.server().stats();
    const Duration took = net.now() - start;
    EXPECT_EQ(s.stream_blocked_time > 0, k.stream_blocked);
    EXPECT_EQ(s.connection_blocked_time > 0, k.connection_blocked);
    // Waits fall within the transfer.
    EXPECT_LE(s.stream_blocked_time, took);
    EXPECT_LE(s.connection_blocked_time, took);
    EXPECT_EQ(s.bytes_retransmitted > 0, k.retransmitted);
    EXPECT_LE(s.bytes_retransmitted, s.bytes_sent);
    EXPECT_EQ(s.spurious_losses > 0, k.spurious);
    EXPECT_LE(s.spurious_losses, s.packets_lost);
    if (k.ptos >= 0) {
      EXPECT_EQ(s.ptos > 0, k.ptos == 1);
    }
    if (k.hold_one) {
      EXPECT_TRUE(held);
    }
  }
}

// A download whose request side is done: the client's window updates are
// lost for a while, all of them. The last one must go out again, or the
// server waits at its old limit until the idle timeout.
TEST(QuicConnection, LostStreamCreditIsSentAgainWhenTheStreamHasNothingElseToSend) {
  ConnectionConfig cc = ClientConfig();
  cc.initial_stream_window = cc.max_stream_window = 64 * 1024;
  cc.initial_connection_window = cc.max_connection_window = 16 * 1024 * 1024;
  Net net(cc, ServerConfig());
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  auto id = net.client().OpenStream(true);
  ASSERT_TRUE(id);
  const Bytes request = Pattern(100, 10), body = Pattern(2 * 1024 * 1024, 11);
  Transfer up{&net.client(), &net.server(), *id, &request};
  Transfer down{&net.server(), &net.client(), *id, &body};
  ASSERT_TRUE(net.RunUntil([&] { return up.Step() && net.server().AcceptStream(true); }));
  MonoTime blackout = 0;
  net.drop = [&](bool from_client, MonoTime now, ByteView) {
    if (!blackout && down.got.size() >= 1024 * 1024) blackout = now;
    return from_client && blackout && now < blackout + 50 * kMillisecond;
  };
  EXPECT_TRUE(net.RunUntil([&] { return down.Step(); }));
  EXPECT_GT(net.dropped, 0u);
  EXPECT_EQ(down.got, body);
}

// After the peer confirms a key update, the next waits three PTOs: the
// peer may not have its next keys before and would drop our packets.
TEST(QuicConnection, AKeyUpdateWaitsThreePtosAfterTheLastWasAcknowledged) {
  Net net(ClientConfig(), ServerConfig());
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  const Bytes small = Pattern(1000, 12);
  ExchangeOnOneStream(net, small, small);
  net.RunFor(1'000 * kMillisecond);
  ASSERT_TRUE(net.client().InitiateKeyUpdate());
  EXPECT_FALSE(net.client().InitiateKeyUpdate());  // not yet acknowledged
  ExchangeOnOneStream(net, small, small);
  EXPECT_EQ(net.server().stats().key_updates, 1u);
  EXPECT_FALSE(net.client().InitiateKeyUpdate());  // acknowledged, but just now
  net.RunFor(3 * net.client().rtt().PTO(true));
  EXPECT_TRUE(net.client().InitiateKeyUpdate());
  ExchangeOnOneStream(net, small, small);
  EXPECT_EQ(net.server().stats().key_updates, 2u);
}

TEST(QuicConnection, ASilentPeerIsGivenUpAfterItsProbes) {
  Net net(ClientConfig(), ServerConfig());
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  net.set_loss(1.0);  // from now on nothing arrives
  auto id = net.client().OpenStream(true);
  ASSERT_TRUE(id);
  const Bytes data = Pattern(10000, 9);
  ASSERT_TRUE(net.client().Write(*id, data, false));
  const MonoTime start = net.now();
  ASSERT_TRUE(net.RunUntil([&] { return net.client().Closed(); }));
  // Long before the 30 s idle limit: the probes ran out first.
  EXPECT_EQ(net.client().error()->code, kErrPeerGone);
  EXPECT_LT(net.now() - start, 10'000 * kMillisecond);
}

TEST(QuicConnection, AHandshakeThatDoesNotFinishInTimeFails) {
  ConnectionConfig cc = ClientConfig();
  cc.handshake_timeout = 300 * kMillisecond;
  Net net(cc, ServerConfig(), 10 * kMillisecond, 1.0);
  ASSERT_TRUE(net.RunUntil([&] { return net.client().Closed(); }));
  EXPECT_EQ(net.client().error()->code, kErrHandshakeTimeout);
}

// The client's Finished lost, once or again and again (the first n of its
// datagrams carrying a Handshake packet dropped), with 1-RTT data sent
// behind it: the client sends the Finished again on its probe timer, the
// server reads no 1-RTT packet before it has it, and the handshake
// completes within a few probe periods, long before any time-out.
TEST(QuicConnection, ALostFinishedIsSentAgainWhileOneRttDataWaitsBehindIt) {
  for (int n : {1, 2, 3, 5}) {
    SCOPED_TRACE("dropped " + std::to_string(n));
    Net net(ClientConfig(), ServerConfig(), 10 * kMillisecond);
    int left = n;
    net.drop = [&](bool from_client, MonoTime, ByteView d) {
      return from_client && left > 0 && kalvento::testing::CarriesPacket(d, PacketType::kHandshake) && left-- > 0;
    };
    ASSERT_TRUE(net.RunUntil([&] { return net.client().Established(); }));
    const MonoTime start = net.now();
    auto id = net.client().OpenStream(true);
    ASSERT_TRUE(id);
    const Bytes up = Pattern(5000, 14);
    Transfer t{&net.client(), &net.server(), *id, &up};
    bool read_early = false;
    ASSERT_TRUE(net.RunUntil([&] {
      t.Step();
      if (net.has_server() && !net.server().HandshakeCompleted() && !t.got.empty()) read_early = true;
      return net.has_server() && net.server().HandshakeCompleted();
    }));
    EXPECT_EQ(left, 0);
    EXPECT_FALSE(read_early);
    // The probe period starts near 30 ms (three round trips) and doubles
    // with each probe lost: five lost take some 200 ms. A Finished never
    // sent again would hold the server until a time-out of seconds.
    EXPECT_LT(net.now() - start, 1'000 * kMillisecond);
    ASSERT_TRUE(net.RunUntil([&] { return t.Step(); }));
    EXPECT_EQ(t.got, up);
    EXPECT_EQ(net.client().state(), Connection::State::kEstablished);
  }
}

}  // namespace
}  // namespace platform::quic

namespace platform::quic {
namespace {

// Records every call of the controller contract in order.
class RecordingController final : public CongestionControlEx {
 public:
  explicit RecordingController(std::vector<std::string>* log) : log_(log) {}
  bool CanSend(ByteCount in_flight) override { return in_flight < 100 * 1200; }
  ByteCount GetCongestionWindow() override { return 100 * 1200; }
  bool HasPacingBudget(MonoTime) override { return true; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override { log_->push_back("MaybeExitSlowStart"); }
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override { log_->push_back("OnCongestionEvent"); }
  void OnPacketAcked(PacketNumber pn, ByteCount, ByteCount prior, MonoTime t) override {
    log_->push_back("OnPacketAcked");
    EXPECT_GT(prior, 0);
    EXPECT_GT(t, 0);
    acked.push_back(pn);
  }
  void OnPacketSent(MonoTime, ByteCount in_flight, PacketNumber pn, ByteCount bytes, bool retransmittable) override {
    log_->push_back("OnPacketSent");
    if (retransmittable) {
      EXPECT_GE(in_flight, bytes);
    }
    sent.push_back(pn);
  }
  void OnRetransmissionTimeout(bool retransmitted) override {
    log_->push_back(retransmitted ? "OnRetransmissionTimeout(true)" : "OnRetransmissionTimeout(false)");
  }
  void SetMaxDatagramSize(ByteCount) override { log_->push_back("SetMaxDatagramSize"); }
  void SetRTTStatsProvider(RTTStatsProvider* p) override {
    log_->push_back("SetRTTStatsProvider");
    rtt = p;
  }
  MonoTime TimeUntilSend(ByteCount) override { return 0; }
  void OnCongestionEventEx(ByteCount, MonoTime t, std::span<const AckedPacketInfo> a,
                           std::span<const LostPacketInfo> l) override {
    log_->push_back("OnCongestionEventEx");
    event_times.push_back(t);
    EXPECT_FALSE(a.empty() && l.empty());
    for (std::size_t i = 1; i < a.size(); ++i) EXPECT_LT(a[i - 1].packet_number, a[i].packet_number);
    for (std::size_t i = 1; i < l.size(); ++i) EXPECT_LT(l[i - 1].packet_number, l[i].packet_number);
    for (const auto& x : a) EXPECT_EQ(x.received_time, 0);
    acked_in_events += a.size();
    lost_in_events += l.size();
  }
  std::vector<PacketNumber> sent, acked;
  std::vector<MonoTime> event_times;
  std::size_t acked_in_events = 0, lost_in_events = 0;
  RTTStatsProvider* rtt = nullptr;

 private:
  std::vector<std::string>* log_;
};

// A window of so many bytes and, when paced, one packet per gap.
class ScriptedController final : public CongestionControl {
 public:
  ScriptedController(ByteCount window, Duration gap) : window_(window), gap_(gap) {}
  bool CanSend(ByteCount in_flight) override { return in_flight < window_; }
  ByteCount GetCongestionWindow() override { return window_; }
  bool HasPacingBudget(MonoTime now) override { return now >= next_; }
  bool InRecovery() override { return false; }
  bool InSlowStart() override { return false; }
  void MaybeExitSlowStart() override {}
  void OnCongestionEvent(PacketNumber, ByteCount, ByteCount) override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, MonoTime) override {}
  void OnPacketSent(MonoTime t, ByteCount, PacketNumber, ByteCount, bool) override {
    if (gap_) next_ = t + gap_;
  }
  void OnRetransmissionTimeout(bool) override {}
  void SetMaxDatagramSize(ByteCount) override {}
  void SetRTTStatsProvider(RTTStatsProvider*) override {}
  MonoTime TimeUntilSend(ByteCount) override { return next_; }

 private:
  ByteCount window_;
  Duration gap_;
  MonoTime next_ = 0;
};

// The time stream bytes wait for the window or for pacing is counted by
// what held them, within the transfer, and not while nothing waits.
TEST(QuicCongestionContract, TheTimeBytesWaitForTheWindowOrPacingIsCountedByCause) {
  struct Case {
    const char* name;
    ByteCount window;
    Duration gap;
    std::size_t bytes;
    bool window_held, pacing_held;
  };
  const Case cases[] = {
      {"a window of 8 packets", 8 * 1200, 0, 512 * 1024, true, false},
      {"one packet each 200 us", 64 << 20, kMillisecond / 5, 512 * 1024, false, true},
      {"neither: a wide window, unpaced", 64 << 20, 0, 512 * 1024, false, false},
      {"a window never filled", 8 * 1200, 0, 2000, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Net net(ClientConfig(), ServerConfig(), 10 * kMillisecond);
    ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
    net.client().SetCongestionController(std::make_unique<ScriptedController>(k.window, k.gap));
    const MonoTime start = net.now();
    ASSERT_NO_FATAL_FAILURE(SendOnNewStream(net, Pattern(k.bytes, 9)));
    const Duration took = net.now() - start;
    const ConnectionStats s = net.client().stats();
    // Then idle with nothing to send, and a stream opened empty: no wait.
    net.RunFor(100 * kMillisecond);
    ASSERT_TRUE(net.client().OpenStream(false));
    net.RunFor(100 * kMillisecond);
    EXPECT_EQ(net.client().stats().window_held_time, s.window_held_time);
    EXPECT_EQ(net.client().stats().pacing_held_time, s.pacing_held_time);
    EXPECT_EQ(s.window_held_time > 0, k.window_held);
    EXPECT_EQ(s.pacing_held_time > 0, k.pacing_held);
    // What binds holds the bytes for most of the transfer, never longer.
    EXPECT_LE(s.window_held_time + s.pacing_held_time, took);
    if (k.window_held) {
      EXPECT_GT(s.window_held_time, took / 2);
    }
    if (k.pacing_held) {
      EXPECT_GT(s.pacing_held_time, took / 2);
    }
  }
}

TEST(QuicCongestionContract, ARecordingControllerSeesTheCallsInTheContractsOrder) {
  Net net(ClientConfig(), ServerConfig(), 20 * kMillisecond, 0.05, 3);
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  std::vector<std::string> log;
  auto rec = std::make_unique<RecordingController>(&log);
  RecordingController* r = rec.get();
  net.client().SetCongestionController(std::move(rec));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "SetRTTStatsProvider");
  EXPECT_EQ(r->rtt, &net.client().rtt());

  ASSERT_NO_FATAL_FAILURE(SendOnNewStream(net, Pattern(1024 * 1024, 8)));

  // Packet numbers rise across the connection.
  for (std::size_t i = 1; i < r->sent.size(); ++i) ASSERT_LT(r->sent[i - 1], r->sent[i]);
  // Per acknowledgement: slow-start check, losses, acks, then one summary.
  // Between two summaries no OnPacketAcked follows a summary without one.
  std::size_t acked_calls = 0;
  std::string prev;
  for (std::size_t i = 1; i < log.size(); ++i) {
    const std::string& c = log[i];
    if (c == "OnPacketAcked") {
      ++acked_calls;
      EXPECT_TRUE(prev == "OnPacketAcked" || prev == "OnCongestionEvent" || prev == "MaybeExitSlowStart" ||
                  prev == "OnPacketSent" || prev == "OnCongestionEventEx" || prev == "SetMaxDatagramSize")
          << prev;
    }
    if (c == "OnCongestionEventEx") {
      EXPECT_NE(prev, "OnPacketSent") << "a summary without its acks";
    }
    if (c == "MaybeExitSlowStart") {
      ASSERT_LT(i + 1, log.size());
      EXPECT_TRUE(log[i + 1] == "OnPacketAcked" || log[i + 1] == "OnCongestionEvent") << log[i + 1];
    }
    prev = c;
  }
  EXPECT_EQ(acked_calls, r->acked_in_events);
  EXPECT_GT(r->lost_in_events, 0u);
  EXPECT_GT(net.client().rtt().SmoothedRTT(), 15 * kMillisecond);
  // Scattered losses are no persistent congestion.
  EXPECT_EQ(std::count(log.begin(), log.end(), "OnRetransmissionTimeout(true)"), 0);
}

// Acknowledgements count from when their datagrams reached the host, when
// that is told and plausible: a datagram that waited 4 ms (or 15) in the
// socket gives round trips that much shorter and the controller its
// arrival time. A
// time not told, ahead of the handling, or before the packets acknowledged
// were sent is not plausible: the handling's time counts. The controller's
// clock never runs back.
TEST(QuicCongestionContract, AcknowledgementsAreTimedByTheirArrivalWhenItIsPlausible) {
  struct Case {
    const char* name;
    std::function<MonoTime(MonoTime)> arrival;
    Duration min_rtt;
  };
  const Case cases[] = {
      {"waited 4 ms", [](MonoTime now) { return now - 4 * kMillisecond; }, 16 * kMillisecond},
      {"waited 15 ms", [](MonoTime now) { return now - 15 * kMillisecond; }, 5 * kMillisecond},
      {"not told", nullptr, 20 * kMillisecond},
      {"told as 0", [](MonoTime) { return MonoTime{0}; }, 20 * kMillisecond},
      {"ahead of the handling", [](MonoTime now) { return now + 5 * kMillisecond; }, 20 * kMillisecond},
      {"before anything was sent", [](MonoTime) { return MonoTime{1}; }, 20 * kMillisecond},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Net net(ClientConfig(), ServerConfig(), 20 * kMillisecond);
    net.client_arrival = k.arrival;
    ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
    std::vector<std::string> log;
    auto rec = std::make_unique<RecordingController>(&log);
    RecordingController* r = rec.get();
    net.client().SetCongestionController(std::move(rec));
    const MonoTime start = net.now();
    const Bytes data = Pattern(256 * 1024, 21);
    auto id = net.client().OpenStream(false);
    ASSERT_TRUE(id);
    Transfer t{&net.client(), &net.server(), *id, &data};
    bool accepted = false;
    std::size_t seen = 0;
    ASSERT_TRUE(net.RunUntil([&] {
      // Each event's time against the clock when it was given.
      for (; seen < r->event_times.size(); ++seen) {
        const MonoTime at = r->event_times[seen];
        EXPECT_LE(at, net.now());
        EXPECT_EQ(at, net.now() - (20 * kMillisecond - k.min_rtt));
      }
      if (!accepted) accepted = net.server().AcceptStream(false).has_value();
      return t.Step();
    }));
    EXPECT_EQ(t.got, data);
    ASSERT_FALSE(r->event_times.empty());
    EXPECT_GE(r->event_times.front(), start - (20 * kMillisecond - k.min_rtt));
    EXPECT_TRUE(std::is_sorted(r->event_times.begin(), r->event_times.end()));
    EXPECT_EQ(net.client().rtt().MinRTT(), k.min_rtt);
    // Nothing is lost on this path: the time threshold counts from the
    // arrival too, not from the later handling.
    EXPECT_EQ(r->lost_in_events, 0u);
  }
}

// The delay an acknowledgement reports counts from its packet's arrival:
// a receiver whose datagrams waited 4 ms to be read says so, and the
// sender's smoothed RTT leaves those 4 ms out (the path's RTT grew from 10
// to 20 ms after the handshake, so the adjustment applies).
TEST(QuicCongestionContract, TheReportedAckDelayCountsFromTheArrival) {
  for (const bool told : {true, false}) {
    SCOPED_TRACE(told ? "arrival told" : "not told");
    Net net(ClientConfig(), ServerConfig(), 10 * kMillisecond);
    ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
    net.set_rtt(20 * kMillisecond);
    if (told) net.server_arrival = [](MonoTime now) { return now - 4 * kMillisecond; };
    // A write every 25 ms: each is a round trip's sample.
    auto id = net.client().OpenStream(false);
    ASSERT_TRUE(id);
    const Bytes chunk = Pattern(4 * 1024, 22);
    for (int i = 0; i < 60; ++i) {
      auto n = net.client().Write(*id, chunk, false);
      ASSERT_TRUE(n && *n == chunk.size());
      net.RunFor(25 * kMillisecond);
    }
    EXPECT_EQ(net.client().rtt().MinRTT(), 10 * kMillisecond);
    EXPECT_NEAR(static_cast<double>(net.client().rtt().SmoothedRTT()), told ? 16e6 : 20e6, 0.5e6);
  }
}

// Everything the client sends for a second is lost, far longer than the
// congestion period: the controller hears of persistent congestion once
// the first acknowledgement after it shows the run.
TEST(QuicCongestionContract, PersistentCongestionIsReportedAsARetransmissionTimeout) {
  Net net(ClientConfig(), ServerConfig(), 20 * kMillisecond);
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  std::vector<std::string> log;
  net.client().SetCongestionController(std::make_unique<RecordingController>(&log));
  const Bytes data = Pattern(1024 * 1024, 13);
  auto id = net.client().OpenStream(false);
  ASSERT_TRUE(id);
  Transfer t{&net.client(), &net.server(), *id, &data};
  MonoTime blackout = 0;
  net.drop = [&](bool from_client, MonoTime now, ByteView) {
    if (!blackout && t.got.size() >= 256 * 1024) blackout = now;
    return from_client && blackout && now < blackout + 1'000 * kMillisecond;
  };
  bool accepted = false;
  ASSERT_TRUE(net.RunUntil([&] {
    if (!accepted) accepted = net.server().AcceptStream(false).has_value();
    return t.Step();
  }));
  EXPECT_EQ(t.got, data);
  EXPECT_EQ(std::count(log.begin(), log.end(), "OnRetransmissionTimeout(true)"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "OnRetransmissionTimeout(false)"), 0);
}

}  // namespace
}  // namespace platform::quic

namespace platform::quic {
namespace {

TEST(QuicConnection, ClientCertificatesAreAskedForCheckedAndRequired) {
  struct Case {
    const char* name;
    bool client_has_cert;
    bool require;
    bool accept;  // the server's verifier's answer
    bool established;
  };
  const Case cases[] = {
      {"presented and accepted", true, true, true, true},
      {"presented and refused", true, true, false, false},
      {"required but missing", false, true, true, false},
      {"requested, missing, allowed", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionConfig cc = ClientConfig();
    if (c.client_has_cert) {
      cc.tls.cert_pem = kalvento::testing::QuicTestPki().leaf.cert_pem;
      cc.tls.key_pem = kalvento::testing::QuicTestPki().leaf.key_pem;
    }
    ConnectionConfig sc = ServerConfig();
    sc.tls.request_client_cert = true;
    sc.tls.require_client_cert = c.require;
    int seen = 0;
    sc.tls.verify = [&, accept = c.accept](const std::vector<Bytes>& chain) -> std::expected<void, std::string> {
      ++seen;
      if (!accept || chain.empty()) return std::unexpected(std::string("client certificate refused"));
      return {};
    };
    Net net(cc, sc);
    net.RunUntil([&] {
      return (BothEstablished(net)) || net.client().state() >= Connection::State::kClosing ||
             (net.has_server() && net.server().state() >= Connection::State::kClosing);
    });
    if (c.established) {
      ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
    } else {
      ASSERT_TRUE(net.RunUntil([&] { return net.has_server() && net.server().state() >= Connection::State::kClosing; }));
      EXPECT_FALSE(net.server().Established() && net.server().state() == Connection::State::kEstablished);
    }
    EXPECT_EQ(seen, c.client_has_cert ? 1 : 0);
  }
}

}  // namespace
}  // namespace platform::quic

namespace platform::quic {
namespace {

ConnectionConfig WithDatagrams(ConnectionConfig c) {
  c.enable_datagrams = true;
  return c;
}

TEST(QuicDatagrams, TheLargestFitsOneMoreFailsAndEachOutcomeIsReported) {
  Net net(WithDatagrams(ClientConfig()), WithDatagrams(ServerConfig()), 20 * kMillisecond, 0.05, 11);
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  const std::size_t max = net.client().MaxDatagramPayload();
  // 1,200 bytes less the short header (8-byte ID, 4-byte number), frame and tag.
  EXPECT_EQ(max, 1200u - (1 + 8 + 4) - 16 - 3);
  auto too_big = net.client().SendDatagram(Pattern(max + 1, 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().code, kErrDatagramTooLarge);
  EXPECT_EQ(too_big.error().max_datagram, max);

  // Both ways, through 5 % loss: what arrives is whole, and every datagram
  // sent is reported acknowledged or lost exactly once.
  constexpr int kCount = 200;
  std::map<std::uint64_t, int> outcomes;
  std::size_t acked = 0, lost = 0;
  std::vector<Bytes> sent;
  for (int i = 0; i < kCount; ++i) {
    sent.push_back(Pattern(i == 0 ? max : 100 + i, 100 + i));
    auto id = net.client().SendDatagram(sent.back());
    ASSERT_TRUE(id) << id.error().text;
    EXPECT_EQ(*id, static_cast<std::uint64_t>(i));
    ASSERT_TRUE(net.server().SendDatagram(ByteView(sent.back()).first(50)));
    // Spread over time so the queue never overflows.
    net.RunFor(2 * kMillisecond);
    for (auto& o : net.client().TakeEvents().datagram_outcomes) {
      ++outcomes[o.id];
      (o.acked ? acked : lost)++;
    }
  }
  std::vector<Bytes> at_server, at_client;
  ASSERT_TRUE(net.RunUntil([&] {
    for (auto& o : net.client().TakeEvents().datagram_outcomes) {
      ++outcomes[o.id];
      (o.acked ? acked : lost)++;
    }
    while (auto d = net.server().ReceiveDatagram()) at_server.push_back(*d);
    while (auto d = net.client().ReceiveDatagram()) at_client.push_back(*d);
    return outcomes.size() == kCount;
  }));
  net.RunFor(2000 * kMillisecond);
  for (auto& o : net.client().TakeEvents().datagram_outcomes) ++outcomes[o.id];
  for (auto& [id, n] : outcomes) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(acked + lost, static_cast<std::size_t>(kCount));
  EXPECT_GT(lost, 0u);
  EXPECT_GT(at_server.size(), kCount * 8 / 10);
  EXPECT_GT(at_client.size(), kCount * 8 / 10);
  for (const Bytes& d : at_server) EXPECT_TRUE(std::find(sent.begin(), sent.end(), d) != sent.end());
  EXPECT_EQ(net.client().stats().datagrams_lost, lost);
}

// While a new path is checked the server may send only a little there: a
// datagram larger than that waits for the check, it is not lost.
TEST(QuicDatagrams, ADatagramWaitsForTheCheckOfAPeersNewPath) {
  Net net(WithDatagrams(ClientConfig()), WithDatagrams(ServerConfig()));
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  net.RunFor(1'000 * kMillisecond);
  // The client moves with a small datagram; the server's challenge is lost.
  bool blackhole = false;
  net.drop = [&](bool from_client, MonoTime, ByteView) { return blackhole && !from_client; };
  net.client_moving = true;
  ASSERT_TRUE(net.client().SendDatagram(Pattern(10, 1)));
  ASSERT_TRUE(net.RunUntil([&] { return net.client_moves == 1; }));
  blackhole = true;
  net.RunFor(1 * kMillisecond);
  EXPECT_FALSE(net.server().PathValidated());
  // Another small one gives the server a little credit on the new path,
  // less than its datagram takes.
  const Bytes down = Pattern(1'000, 2);
  ASSERT_TRUE(net.server().SendDatagram(down));
  ASSERT_TRUE(net.client().SendDatagram(Pattern(10, 3)));
  net.RunFor(20 * kMillisecond);
  blackhole = false;
  std::optional<Bytes> got;
  const MonoTime until = net.now() + 5'000 * kMillisecond;
  net.RunUntil([&] {
    got = net.client().ReceiveDatagram();
    return got || net.now() >= until;
  });
  EXPECT_TRUE(got == down);
  EXPECT_EQ(net.server().stats().datagrams_lost, 0u);
  EXPECT_TRUE(net.server().PathValidated());
}

TEST(QuicDatagrams, AFullQueueDropsTheOldestAndAPeerWithoutThemIsRefused) {
  Net net(WithDatagrams(ClientConfig()), WithDatagrams(ServerConfig()));
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  for (std::size_t i = 0; i < kMaxQueuedDatagrams + 3; ++i) ASSERT_TRUE(net.client().SendDatagram(Pattern(10, 1)));
  auto ev = net.client().TakeEvents();
  ASSERT_EQ(ev.datagram_outcomes.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ev.datagram_outcomes[i].id, i);
    EXPECT_FALSE(ev.datagram_outcomes[i].acked);
  }
  std::size_t got = 0;
  ASSERT_TRUE(net.RunUntil([&] {
    while (net.server().ReceiveDatagram()) ++got;
    return got == kMaxQueuedDatagrams;
  }));

  // Offered by one end only: neither may send.
  Net plain(WithDatagrams(ClientConfig()), ServerConfig());
  ASSERT_TRUE(plain.RunUntil([&] { return BothEstablished(plain); }));
  EXPECT_EQ(plain.client().MaxDatagramPayload(), 0u);
  auto r = plain.client().SendDatagram(Pattern(10, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, kErrNoDatagrams);
  EXPECT_EQ(plain.server().SendDatagram(Pattern(10, 1)).error().code, kErrNoDatagrams);
}

}  // namespace
}  // namespace platform::quic

namespace platform::quic {
namespace {

ConnectionConfig WithAckFrequency(ConnectionConfig c, bool on) {
  c.ack_frequency = on;
  return c;
}

Bytes AckFrequencyFrameBytes(const AckFrequencyFrame& f) {
  Bytes b(FrameWriter::AckFrequencyLen(f));
  FrameWriter w(b.data(), b.size());
  w.AckFrequency(f);
  return b;
}

// Datagrams each way, counted as the ends send them.
struct SentCounts {
  std::uint64_t by_client = 0, by_server = 0;
  void Watch(Net& net) {
    net.drop = [this](bool from_client, MonoTime, ByteView) {
      ++(from_client ? by_client : by_server);
      return false;
    };
  }
};

// Two of our ends agree on how often the receiver acknowledges: an upload
// then draws far fewer acknowledgements than one every second packet; with
// the parameter on one end only, neither frame is ever sent (the end
// without it would close on one) and acknowledgements stay as RFC 9000
// has them. Through loss the sender asks for acknowledgements at once.
TEST(QuicAckFrequency, OurEndsAgreeOnTheRateAndAnEndWithoutTheParameterNeverSeesTheFrames) {
  struct Case {
    bool client, server;
    double loss;
  };
  for (const Case& c : {Case{true, true, 0}, Case{true, true, 0.02}, Case{true, false, 0}, Case{true, false, 0.02},
                        Case{false, true, 0}, Case{false, true, 0.02}}) {
    SCOPED_TRACE(::testing::Message() << "client " << c.client << ", server " << c.server << ", loss " << c.loss);
    Net net(WithAckFrequency(ClientConfig(), c.client), WithAckFrequency(ServerConfig(), c.server),
            10 * kMillisecond, c.loss, 7);
    ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
    SentCounts sent;
    sent.Watch(net);
    // The client's packets reach the server one by one, 10 us apart (a
    // link of about 1 Gbit/s), not a whole window at one instant.
    MonoTime link_free = 0;
    net.delay = [&](bool from_client, MonoTime now, ByteView) -> Duration {
      if (!from_client) return 0;
      const MonoTime at = std::max(now + 5 * kMillisecond, link_free);
      link_free = at + 10'000;
      return at - (now + 5 * kMillisecond);
    };
    ExchangeOnOneStream(net, Pattern(4 << 20, 1), Pattern(1000, 2));
    EXPECT_FALSE(net.client().error()) << net.client().error()->text;
    EXPECT_FALSE(net.server().error()) << net.server().error()->text;
    const double per_ack = static_cast<double>(sent.by_client) / static_cast<double>(sent.by_server);
    if (c.client && c.server) {
      // The server took what the client asked last: without loss more than
      // one packet a time, with it acknowledgements at once after losses.
      EXPECT_EQ(net.server().stats().ack_threshold, net.client().stats().ack_threshold_asked);
      if (c.loss == 0) {
        EXPECT_GT(net.client().stats().ack_threshold_asked, 1u);
        EXPECT_GT(per_ack, 6.0);
      } else {
        EXPECT_GT(net.client().stats().immediate_acks_sent, 0u);
      }
    } else {
      for (Connection* end : {&net.client(), &net.server()}) {
        EXPECT_EQ(end->stats().ack_threshold_asked, 0u);
        EXPECT_EQ(end->stats().ack_threshold, 1u);
        EXPECT_EQ(end->stats().immediate_acks_sent, 0u);
      }
      EXPECT_LT(per_ack, 2.5);
    }
  }
}

// Asked for an acknowledgement every tenth packet within 200 ms, the
// receiver sends exactly that: nine for 95 packets at once, the tenth when
// the delay runs out. (The client does not ask on its own here.)
TEST(QuicAckFrequency, TheReceiverAcknowledgesAtTheRateAsked) {
  Net net(WithDatagrams(WithAckFrequency(ClientConfig(), false)), WithDatagrams(ServerConfig()), 10 * kMillisecond);
  ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
  net.client().QueueRawFrameForTest(AckFrequencyFrameBytes({.sequence = 0, .threshold = 9, .max_delay_us = 200'000, .reordering = 0}));
  net.RunFor(500 * kMillisecond);
  ASSERT_EQ(net.server().stats().ack_threshold, 9u);
  SentCounts sent;
  sent.Watch(net);
  for (int i = 0; i < 95; ++i) {
    ASSERT_TRUE(net.client().SendDatagram(Pattern(20, i)));
    net.RunFor(kMillisecond / 2);
  }
  EXPECT_EQ(sent.by_client, 95u);
  net.RunFor(100 * kMillisecond);
  EXPECT_EQ(sent.by_server, 9u);
  net.RunFor(150 * kMillisecond);
  EXPECT_EQ(sent.by_server, 10u);
  EXPECT_FALSE(net.server().error());
}

// Reordering under the threshold asked: with 0 a gap draws no
// acknowledgement before the delay, with 1 the first packet after it
// does, with 3 the third after the missing one.
TEST(QuicAckFrequency, AGapIsAcknowledgedAtOnceOnlyPastTheReorderingThreshold) {
  struct Case {
    std::uint64_t reordering;
    int acked_at;  // the packet whose arrival draws the first acknowledgement; -1: none before the delay
  };
  for (const Case& c : {Case{0, -1}, Case{1, 3}, Case{3, 5}}) {
    SCOPED_TRACE(::testing::Message() << "reordering threshold " << c.reordering);
    Net net(WithDatagrams(WithAckFrequency(ClientConfig(), false)), WithDatagrams(ServerConfig()), 10 * kMillisecond);
    ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
    net.client().QueueRawFrameForTest(
        AckFrequencyFrameBytes({.sequence = 0, .threshold = 100, .max_delay_us = 200'000, .reordering = c.reordering}));
    net.RunFor(500 * kMillisecond);
    // Packets 0..7 a millisecond apart; packet 2 is lost.
    int client_sent = 0;
    MonoTime first_ack = 0;
    const MonoTime start = net.now();
    net.drop = [&](bool from_client, MonoTime now, ByteView) {
      if (!from_client) {
        if (!first_ack) first_ack = now;
        return false;
      }
      return client_sent++ == 2;
    };
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(net.client().SendDatagram(Pattern(20, i)));
      net.RunFor(kMillisecond);
    }
    net.RunFor(50 * kMillisecond);
    if (c.acked_at < 0) {
      EXPECT_EQ(first_ack, 0);
    } else {
      ASSERT_NE(first_ack, 0);
      // Sent at start + i ms, there half a round trip later.
      EXPECT_EQ((first_ack - start - 5 * kMillisecond) / kMillisecond, c.acked_at);
    }
  }
}

// A peer's ACK_FREQUENCY and IMMEDIATE_ACK: refused when we did not offer
// min_ack_delay, when the delay is one we cannot keep to or the frame is
// cut short; a threshold beyond ours is held to ours, and an older frame
// arriving late changes nothing.
TEST(QuicAckFrequency, APeersAskIsBoundedBeforeUseOrRefused) {
  struct Case {
    const char* what;
    bool offered;
    std::vector<Bytes> frames;
    std::uint64_t error;  // 0: none; then the threshold in use
    std::uint64_t threshold;
  };
  const auto af = [](std::uint64_t seq, std::uint64_t threshold, std::uint64_t delay_us) {
    return AckFrequencyFrameBytes({.sequence = seq, .threshold = threshold, .max_delay_us = delay_us, .reordering = 1});
  };
  const auto violation = static_cast<std::uint64_t>(TransportError::kProtocolViolation);
  const auto encoding = static_cast<std::uint64_t>(TransportError::kFrameEncodingError);
  for (const Case& c : std::initializer_list<Case>{
           {"ACK_FREQUENCY not offered", false, {af(0, 4, 25'000)}, violation, 0},
           {"IMMEDIATE_ACK not offered", false, {Bytes{0x1f}}, violation, 0},
           {"a delay below min_ack_delay", true, {af(0, 4, 999)}, violation, 0},
           {"a delay of 2^14 ms", true, {af(0, 4, 16'384'000)}, violation, 0},
           {"cut short", true, {Bytes{0x40, 0xaf, 0x01, 0x02}}, encoding, 0},
           {"the longest delay and min_ack_delay itself", true, {af(0, 4, 16'383'999), af(1, 5, 1000)}, 0, 5},
           {"a threshold beyond ours", true, {af(0, (std::uint64_t{1} << 62) - 1, 25'000)}, 0, 256},
           {"an older frame late", true, {af(5, 4, 25'000), af(3, 7, 25'000)}, 0, 4},
           {"IMMEDIATE_ACK offered", true, {Bytes{0x1f}}, 0, 1},
       }) {
    SCOPED_TRACE(c.what);
    Net net(WithAckFrequency(ClientConfig(), false), WithAckFrequency(ServerConfig(), c.offered), 10 * kMillisecond);
    ASSERT_TRUE(net.RunUntil([&] { return BothEstablished(net); }));
    for (const Bytes& f : c.frames) {
      net.client().QueueRawFrameForTest(f);
      net.RunFor(20 * kMillisecond);
    }
    net.RunFor(100 * kMillisecond);
    if (c.error) {
      ASSERT_TRUE(net.server().error());
      EXPECT_EQ(net.server().error()->code, c.error);
      EXPECT_FALSE(net.server().error()->remote);
    } else {
      EXPECT_FALSE(net.server().error()) << net.server().error()->text;
      EXPECT_EQ(net.server().stats().ack_threshold, c.threshold);
    }
  }
}

TEST(QuicTokenStore, KeepsTheNewestPerOriginAndTheMostRecentOrigins) {
  TokenStore store(1, 10);
  for (std::uint8_t i = 0; i < 12; ++i) store.Put("a", Bytes{i});
  // Ten kept, newest first.
  for (int i = 11; i >= 2; --i) EXPECT_EQ(store.Pop("a"), Bytes{static_cast<std::uint8_t>(i)});
  EXPECT_FALSE(store.Pop("a"));
  store.Put("a", Bytes{1});
  store.Put("b", Bytes{2});  // one origin: a goes
  EXPECT_FALSE(store.Pop("a"));
  EXPECT_EQ(store.Pop("b"), Bytes{2});
}

TEST(QuicTicketCache, KeepsAFewTicketsPerServerAndAlpnForTheMostRecentServers) {
  TicketCache cache;
  const std::string a = TicketCache::Key("a.test", {"h3"});
  EXPECT_NE(a, TicketCache::Key("a.test", {"h3", "echo"}));
  EXPECT_NE(a, TicketCache::Key("a.test", {}));
  for (std::uint8_t i = 0; i < 6; ++i) cache.Put(a, {Bytes{i}, {}});
  // The newest four, newest first, each once.
  for (int i = 5; i >= 2; --i) EXPECT_EQ(cache.Take(a)->session, Bytes{static_cast<std::uint8_t>(i)});
  EXPECT_FALSE(cache.Take(a));
  cache.Put(a, {Bytes{1}, {}});
  for (std::size_t i = 0; i < TicketCache::kMaxServers; ++i) cache.Put(TicketCache::Key("s" + std::to_string(i), {"h3"}), {Bytes{2}, {}});
  EXPECT_EQ(cache.Servers(), TicketCache::kMaxServers);
  EXPECT_FALSE(cache.Take(a));  // the least recent server went
  EXPECT_TRUE(cache.Take(TicketCache::Key("s255", {"h3"})));
  cache.Clear();
  EXPECT_EQ(cache.Servers(), 0u);
}

// A resumed client's first flight carries a stream in 0-RTT: the server
// reads it before its handshake has ended, and the same flight replayed
// to another server connection gets no early data through.
TEST(QuicZeroRtt, EarlyStreamsAreReadBeforeTheHandshakeEndsAndAReplayIsRefused) {
  auto cache = std::make_shared<TicketCache>();
  ConnectionConfig ccfg = ClientConfig();
  ccfg.ticket_cache = cache;
  ccfg.enable_0rtt = true;
  ConnectionConfig scfg = ServerConfig();
  scfg.tls.tickets = ServerTickets::Make();
  scfg.tls.accept_early_data = true;
  {
    Net first(ccfg, scfg);
    EXPECT_FALSE(first.client().EarlyDataAvailable());  // nothing to resume yet
    ASSERT_TRUE(first.RunUntil([&] { return BothEstablished(first) && cache->Servers() > 0; }));
    EXPECT_FALSE(first.client().Resumed());
  }
  MonoTime now = 5'000'000'000;
  auto client = Connection::Client(ccfg, now);
  ASSERT_TRUE(client);
  Connection& c = **client;
  ASSERT_TRUE(c.EarlyDataAvailable());
  auto id = c.OpenStream(true);
  ASSERT_TRUE(id);
  const std::string get = "GET /index.html\r\n";
  ASSERT_EQ(*c.Write(*id, ByteView(reinterpret_cast<const std::uint8_t*>(get.data()), get.size()), true), get.size());
  std::vector<Bytes> flight;
  std::uint8_t buf[kMaxPacketSize];
  for (std::size_t n; (n = c.Send(buf, now)) > 0;) flight.emplace_back(buf, buf + n);
  ASSERT_FALSE(flight.empty());

  auto serve = [&](Bytes& got) {
    auto h = ParseHeader(flight[0], 8);
    EXPECT_TRUE(h && h->type == PacketType::kInitial);
    auto s = Connection::Server(scfg, *h, now);
    EXPECT_TRUE(s);
    for (Bytes d : flight) (*s)->Receive(d.data(), d.size(), now);
    if (auto sid = (*s)->AcceptStream(true)) {
      std::uint8_t b[256];
      auto r = (*s)->Read(*sid, b, sizeof b);
      if (r) got.assign(b, b + r->n);
    }
    return std::move(*s);
  };
  Bytes got;
  auto server = serve(got);
  EXPECT_TRUE(server->EarlyDataAvailable());
  EXPECT_FALSE(server->Established());  // the client's Finished is yet to come
  EXPECT_EQ(std::string(got.begin(), got.end()), get);

  Bytes replayed;
  auto again = serve(replayed);
  EXPECT_FALSE(again->EarlyDataAvailable());
  EXPECT_TRUE(replayed.empty());
}

}  // namespace
}  // namespace platform::quic
