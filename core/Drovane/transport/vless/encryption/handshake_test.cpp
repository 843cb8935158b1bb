/*
 * Runs client and server handshakes against each other and against scripted input, checking the
 * bytes on the wire, the errors and the ticket tables. Roundtrip joins both ends over a TCP pair,
 * and most tests use it first to give a client a ticket. ZeroRTTHello then captures what such a
 * client would send, and Serve plays those bytes to a server without a live peer. The last test
 * replaces the randomness of both ends and compares their output with vectors built elsewhere.
 * Servers are closed at the end of a test so that their clean-up stops.
 */
#include "transport/vless/encryption/handshake.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <string>
#include <vector>

#include "common/async/io_pool.h"
#include "common/net/testutil.h"
#include "common/utils/base64.h"
#include "platform/crypto/mlkem.h"
#include "testing/loopback.h"
#include "testing/task.h"
#include "transport/internal/io.h"
#include "transport/vless/encryption/common.h"
#include "transport/vless/encryption/testdata/vectors.h"

namespace drovane::transport::vless::encryption {
namespace {

using kalvento::testing::MakeTcpPair;
using kalvento::testing::RunOn;
using net::testing::ScriptConn;

std::string b64(std::span<const std::uint8_t> b) { return utils::Base64Encode(b, utils::kBase64RawUrl); }

// One hop key: the server's private text and the client's public text.
struct Hop {
  std::string priv, pub;
};
// The fill byte picks the key: equal fills give the same pair, different ones let a test set up
// mismatched ends.
Hop X25519Hop(std::uint8_t fill) {
  std::array<std::uint8_t, 32> sk{}, pk{};
  sk.fill(fill);
  crypto_scalarmult_base(pk.data(), sk.data());
  return {b64(sk), b64(pk)};
}
// The server's text is the 64-byte seed itself, from which it can derive the key pair; the
// client's is the encapsulation key made from that seed.
Hop MlkemHop(std::uint8_t fill) {
  std::array<std::uint8_t, 64> seed{};
  seed.fill(fill);
  auto k = platform::crypto::MlKem768KeyGen(seed);
  return {b64(seed), b64(k.public_key)};
}

// Every key gets a leading dot, so the result is appended directly to the mode, lifetime and
// padding fields. The order of hops becomes the order of the chain.
std::string Join(const std::vector<Hop>& hops, bool pub) {
  std::string s;
  for (const auto& h : hops) s += "." + (pub ? h.pub : h.priv);
  return s;
}

// A refused text fails the test and gives a null pointer, so a caller that goes on must expect
// null.
ClientInstancePtr Client(const std::string& mode, const std::string& rtt, const std::vector<Hop>& hops,
                         const std::string& padding = "") {
  auto c = NewClient("mlkem768x25519plus." + mode + "." + rtt + (padding.empty() ? "" : "." + padding) +
                     Join(hops, true));
  EXPECT_TRUE(c) << c.error().text();
  return c ? *c : nullptr;
}
ServerInstancePtr Server(const std::string& mode, const std::string& life, const std::vector<Hop>& hops,
                         const std::string& padding = "") {
  auto s = NewServer("mlkem768x25519plus." + mode + "." + life + (padding.empty() ? "" : "." + padding) +
                     Join(hops, false));
  EXPECT_TRUE(s) << s.error().text();
  return s ? *s : nullptr;
}

// Keeps every write as one unit.
class RecordConn final : public net::testing::PassConn {
 public:
  using PassConn::PassConn;
  // The bytes are copied before the write is passed on, as the caller may reuse its buffer
  // afterwards. One entry per call lets tests count writes, which shows whether the hello and the
  // first record went out together.
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    writes.emplace_back(p.begin(), p.end());
    return inner_->Write(p);
  }
  std::vector<Bytes> writes;
};

// An empty error means that end succeeded. The connections are kept so that a test can look at
// their state after the exchange.
struct Outcome {
  Error client, server;
  Bytes client_got, server_got;
  std::shared_ptr<CommonConn> c, s;
  std::vector<Bytes> wire;  // the client's writes
};

const Bytes kPing(300, 0x70);
const Bytes kPong(20000, 0x50);

// One connection: the client sends kPing, the server answers kPong.
Outcome Roundtrip(const Executor& ex, const ClientInstancePtr& ci, const ServerInstancePtr& si) {
  auto tcp = MakeTcpPair(ex);
  // Just the client's end is wrapped, so wire holds nothing the server wrote.
  auto rec = std::make_shared<RecordConn>(tcp.client);
  Outcome o;
  RunOn(ex, [&]() -> Task<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto client = [&]() -> Task<void> {
      auto c = co_await ClientHandshake(ci, rec, Context::Background());
      if (!c) {
        // A failing client closes its stream, so the server's pending read ends rather than
        // waiting for its time limit.
        o.client = c.error();
        (void)rec->Close();
        co_return;
      }
      o.c = *c;
      if (auto w = co_await o.c->Write(kPing); w.err) {
        o.client = w.err;
        co_return;
      }
      // ReadFull fills the buffer exactly, so its size is set before the read.
      o.client_got.resize(kPong.size());
      if (auto st = co_await ReadFull(*o.c, o.client_got); !st) o.client = st.error();
      (void)rec->Close();
    };
    auto server = [&]() -> Task<void> {
      // No limit is passed, so the default of 10 seconds applies to the server's side.
      auto s = co_await ServerHandshake(si, tcp.server);
      if (!s) {
        o.server = s.error();
        (void)tcp.server->Close();
        co_return;
      }
      o.s = *s;
      o.server_got.resize(kPing.size());
      if (auto st = co_await ReadFull(*o.s, o.server_got); !st) {
        o.server = st.error();
        co_return;
      }
      if (auto w = co_await o.s->Write(kPong); w.err) o.server = w.err;
    };
    // Both ends run on one executor and this waits for the two of them, so the lambdas and the
    // outcome they refer to stay alive throughout.
    co_await (client() && server());
  });
  o.wire = rec->writes;
  return o;
}

// The expected R is written out by hand as an independent check: two X25519 hops give 32 + 32 + 32
// = 96, and one of each kind gives 32 + 32 + 1,088 = 1,152 in either order.
struct MatrixCase {
  std::string mode;
  std::vector<Hop> hops;
  std::size_t relays;
};

// Every mode and hop chain, 1-RTT then 0-RTT, data both ways.
TEST(VlessEncryptionHandshake, ModesHopsAndResumption) {
  IoPool pool(1);
  auto ex = pool.at(0);
  const Hop x1 = X25519Hop(1), x2 = X25519Hop(2), m1 = MlkemHop(3);
  const MatrixCase cases[] = {
      {"native", {x1}, 32},      {"xorpub", {x1}, 32},      {"random", {x1}, 32},
      {"native", {m1}, 1088},    {"xorpub", {m1}, 1088},    {"random", {m1}, 1088},
      {"native", {x1, x2}, 96},  {"xorpub", {x1, m1}, 1152}, {"random", {m1, x2}, 1152},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mode + " hops " + std::to_string(tc.hops.size()) + " R " + std::to_string(tc.relays));
    // Padding of 100-35-35 is one piece of fixed length with no gap, which makes the sizes below
    // exact.
    auto ci = Client(tc.mode, "0rtt", tc.hops, "100-35-35");
    auto si = Server(tc.mode, "600s", tc.hops, "100-35-35");
    ASSERT_TRUE(ci && si);
    EXPECT_EQ(ci->RelaysLength(), tc.relays);

    auto full = Roundtrip(ex, ci, si);
    ASSERT_FALSE(full.client) << full.client.text();
    ASSERT_FALSE(full.server) << full.server.text();
    EXPECT_EQ(full.server_got, kPing);
    EXPECT_EQ(full.client_got, kPong);
    // The hello: 1,266 + R + P bytes, here P = 35 in one piece.
    ASSERT_GE(full.wire.size(), 2u);
    // The 1,266 is made of 16 random bytes, the 18-byte sealed length and 1,232 bytes of sealed
    // keys.
    EXPECT_EQ(full.wire[0].size(), 1266 + tc.relays + 35);
    // With one padding piece the whole hello is the first write, so the second is the record with
    // the ping.
    const Bytes& record = full.wire[1];
    if (tc.mode == "random") {
      // The mask could leave these three bytes unchanged by chance, about once in 16 million runs.
      EXPECT_FALSE(record[0] == 0x17 && record[1] == 0x03 && record[2] == 0x03);
    } else {
      EXPECT_EQ(Bytes(record.begin(), record.begin() + 3), (Bytes{0x17, 0x03, 0x03}));
    }
    EXPECT_TRUE(ci->HasLiveTicket());
    EXPECT_EQ(si->SessionCount(), 1u);

    // The same two instances again: the client now holds a ticket and the server its session, so
    // this connection takes the short path.
    auto resumed = Roundtrip(ex, ci, si);
    ASSERT_FALSE(resumed.client) << resumed.client.text();
    ASSERT_FALSE(resumed.server) << resumed.server.text();
    EXPECT_EQ(resumed.server_got, kPing);
    EXPECT_EQ(resumed.client_got, kPong);
    // Hello, ticket and the first record in one write.
    ASSERT_EQ(resumed.wire.size(), 1u);
    // 5 is the record header and 16 the tag. With one X25519 hop that is 32 + 66 + 5 + 300 + 16 =
    // 419 bytes.
    EXPECT_EQ(resumed.wire[0].size(), tc.relays + 66 + 5 + kPing.size() + 16);
    // Resuming issues no further ticket, so the table still has the one session.
    EXPECT_EQ(si->SessionCount(), 1u);
    (void)si->Close();
  }
}

TEST(VlessEncryptionHandshake, DefaultPaddingWithGapsAndNoAES) {
  IoPool pool(1);
  auto ex = pool.at(0);
  const Hop x1 = X25519Hop(1);
  auto ci = Client("random", "1rtt", {x1});
  auto si = Server("random", "300-600s", {x1});
  // Only the client is told; the server has to find out by itself that its first cipher does not
  // open the length.
  ci->UseAESForTest = false;
  auto o = Roundtrip(ex, ci, si);
  ASSERT_FALSE(o.client) << o.client.text();
  ASSERT_FALSE(o.server) << o.server.text();
  EXPECT_EQ(o.client_got, kPong);
  // Served with ChaCha20-Poly1305 after the server's second try.
  EXPECT_FALSE(o.s->UseAES);
  // "1rtt" keeps no ticket, whatever the server gives.
  EXPECT_FALSE(ci->HasLiveTicket());
  EXPECT_EQ(si->SessionCount(), 1u);
  // The first write holds 1,298 + the first padding piece (111 to 1,110).
  ASSERT_GE(o.wire.size(), 2u);
  EXPECT_GE(o.wire[0].size(), 1298u + 111);
  EXPECT_LE(o.wire[0].size(), 1298u + 1110);
  (void)si->Close();
}

// The bytes a 0-RTT client sends for one payload byte, and the instance.
Bytes ZeroRTTHello(const Executor& ex, const ClientInstancePtr& ci) {
  // A script with nothing to read is enough, because a client with a live ticket returns from its
  // handshake without reading. Without a ticket it would look for a reply and fail.
  auto script = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{});
  return RunOn(ex, [&]() -> Task<Bytes> {
    // Each call draws a new key share, so repeated calls give different hellos under the same
    // ticket.
    auto c = co_await ci->Handshake(script);
    EXPECT_TRUE(c);
    if (!c) co_return Bytes{};
    const std::uint8_t one = 1;
    (void)co_await (*c)->Write(std::span(&one, 1));
    // The hello was held back until the write above, so it is complete only now.
    co_return script->Written();
  });
}

Result<std::shared_ptr<CommonConn>> Serve(const Executor& ex, const ServerInstancePtr& si, Bytes in,
                                          std::shared_ptr<ScriptConn>* conn = nullptr) {
  // The input arrives as one chunk, and the server then finds the end of the script. Passing conn
  // lets the test look at what the server wrote.
  auto script = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{std::move(in)});
  if (conn) *conn = script;
  return RunOn(ex, [&]() -> Task<Result<std::shared_ptr<CommonConn>>> { co_return co_await si->Handshake(script); });
}

TEST(VlessEncryptionHandshake, ReplayUnknownTicketAndRefusals) {
  IoPool pool(1);
  auto ex = pool.at(0);
  const Hop x1 = X25519Hop(1);
  auto ci = Client("native", "0rtt", {x1});
  auto si = Server("native", "600s", {x1});
  // A full handshake first, to give the client its ticket and the server the session.
  ASSERT_FALSE(Roundtrip(ex, ci, si).client);
  ASSERT_TRUE(ci->HasLiveTicket());

  // The same 0-RTT hello twice.
  const Bytes hello = ZeroRTTHello(ex, ci);
  EXPECT_TRUE(Serve(ex, si, hello));
  // The same bytes lead to the same hop key, which the session already recorded on the first run.
  auto again = Serve(ex, si, hello);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "replay detected");

  // A server that never issued the ticket: noise, then a full handshake.
  auto other = Server("native", "600s", {x1});
  {
    // The other server has the same hop key, so the hello authenticates, but its table does not
    // know the ticket. It answers with noise, and the client drops the ticket when it reads that.
    auto o = Roundtrip(ex, ci, other);
    EXPECT_EQ(o.server.text(), "expired ticket");
    EXPECT_EQ(o.client.text(), "new handshake needed");
    EXPECT_FALSE(ci->HasLiveTicket());
  }
  std::shared_ptr<ScriptConn> conn;
  {
    // A fresh client with a ticket of si, sent to other.
    auto c2 = Client("native", "0rtt", {x1});
    ASSERT_FALSE(Roundtrip(ex, c2, si).client);
    auto r = Serve(ex, other, ZeroRTTHello(ex, c2), &conn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "expired ticket");
    ASSERT_EQ(conn->writes.size(), 1u);
    // The size is drawn from 1,279 up to but not including 2,279.
    EXPECT_GE(conn->writes[0].size(), 1279u);
    EXPECT_LE(conn->writes[0].size(), 2278u);
  }
  {
    // The ticket was dropped above, so this attempt is a full handshake and succeeds.
    auto o = Roundtrip(ex, ci, other);
    EXPECT_FALSE(o.client) << o.client.text();
    EXPECT_FALSE(o.server) << o.server.text();
  }

  // Lifetime 0s: no 0-RTT, and tickets of lifetime 0 are not kept.
  auto none = Server("native", "0s", {x1});
  auto c3 = Client("native", "0rtt", {x1});
  // The handshake itself works; the server just hands out a lifetime of 0, which the client does
  // not store.
  ASSERT_FALSE(Roundtrip(ex, c3, none).client);
  EXPECT_FALSE(c3->HasLiveTicket());
  // The ticket in this hello comes from another server, which does not matter: the refusal depends
  // on the announced length and the lifetime setting, before the ticket is read.
  auto refused = Serve(ex, none, ZeroRTTHello(ex, ci));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "0-RTT is not allowed");
  (void)si->Close();
  (void)other->Close();
}

// A hello by hand: one X25519 hop, native, its length field set to len.
Bytes HandHello(const Hop& hop, std::size_t len) {
  // 16 random bytes, one 32-byte share and the 18-byte sealed length; no keys follow, so only
  // checks up to the length can be reached.
  Bytes h(16 + 32 + 18);
  for (int i = 0; i < 16; ++i) h[i] = static_cast<std::uint8_t>(i);
  std::array<std::uint8_t, 32> eph{};
  eph.fill(0x33);
  crypto_scalarmult_base(h.data() + 16, eph.data());
  auto pub = utils::Base64DecodeBytes(hop.pub, {.form = utils::kBase64RawUrl});
  std::array<std::uint8_t, 32> secret{};
  // The same secret the server computes from its private key and the share written above.
  EXPECT_EQ(crypto_scalarmult(secret.data(), eph.data(), pub->data()), 0);
  // AES is chosen, so the server's first trial succeeds when the hop key matches.
  auto aead = NewAEAD(std::span(h).first(16), secret, true);
  const std::uint8_t l[2] = {static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
  // Offset 48 is the end of the relay section, 16 + 32.
  aead->Seal(h.data() + 48, nullptr, l, {});
  return h;
}

TEST(VlessEncryptionHandshake, MalformedHellos) {
  IoPool pool(1);
  auto ex = pool.at(0);
  const Hop x1 = X25519Hop(1), x2 = X25519Hop(2);
  auto si = Server("native", "600s", {x1});
  // One byte below the smallest full handshake of 1,232.
  auto r = Serve(ex, si, HandHello(x1, 1231));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "too short length");

  Bytes high = HandHello(x1, 1232);
  // Byte 31 of the share, after the 16 random bytes. X25519 would ignore the change, so the
  // explicit check has to catch it.
  high[16 + 31] |= 0x80;
  r = Serve(ex, si, high);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the highest bit of the last byte of the peer-sent X25519 public key is not 0");

  // Another hop key: nothing authenticates.
  r = Serve(ex, si, HandHello(x2, 1232));
  // With the wrong hop key the length opens under neither cipher.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cipher: message authentication failed");

  // Two hops where the client's first hop differs: the digest check fails.
  auto two = Server("native", "600s", {x1, x2});
  // The second hop matches, so the failure comes from the first one alone.
  auto wrong = Client("native", "1rtt", {X25519Hop(5), x2});
  auto o = Roundtrip(ex, wrong, two);
  // Only the prefix is compared, since the digest unmasked with a wrong key is different on each
  // run.
  EXPECT_TRUE(o.server.text().starts_with("unexpected hash32: [")) << o.server.text();

  // The fallback collector sees what was read before the length opened.
  Bytes seen;
  auto script = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{HandHello(x2, 1232)});
  (void)RunOn(ex, [&]() -> Task<Result<std::shared_ptr<CommonConn>>> { co_return co_await si->Handshake(script, &seen); });
  // All three parts read before the failure are there: the random bytes, the share and the sealed
  // length that did not open.
  EXPECT_EQ(seen.size(), 16u + 32 + 18);
  (void)si->Close();
  (void)two->Close();
}

TEST(VlessEncryptionHandshake, TicketTableBounds) {
  IoPool pool(1);
  auto ex = pool.at(0);
  const Hop x1 = X25519Hop(1);
  auto ci = Client("native", "0rtt", {x1}, "100-35-35");
  auto si = Server("native", "600s", {x1}, "100-35-35");
  ASSERT_FALSE(Roundtrip(ex, ci, si).client);
  // A session takes 4,096 hop keys, then its ticket counts as unknown.
  for (std::size_t i = 0; i < kMaxReplayKeys; ++i) {
    // Every round brings a new share and so a new hop key, filling the session's replay set one
    // entry at a time.
    auto r = Serve(ex, si, ZeroRTTHello(ex, ci));
    ASSERT_TRUE(r) << i << ": " << r.error().text();
  }
  // The set is full, so this hello is treated as if its ticket were unknown, although the key in
  // it is new.
  auto full = Serve(ex, si, ZeroRTTHello(ex, ci));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "expired ticket");

  // The clean-up pass of the session's minute removes it.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_EQ(si->SessionCount(), 1u);
  // Three minutes after now + 600 s is out of reach here: the sum comes to three minutes before
  // it, where this session is not filed.
  si->CleanupMinute((now + 600) / 60 + 2 - 5);  // another minute: nothing
  EXPECT_EQ(si->SessionCount(), 1u);
  // Its own minute (the clock may have turned since it was issued).
  si->CleanupMinute((now + 600) / 60 + 1);
  si->CleanupMinute((now + 600) / 60 + 2);
  EXPECT_EQ(si->SessionCount(), 0u);
  (void)si->Close();
}

TEST(VlessEncryptionHandshake, TicketTableDropsTheOldest) {
  IoPool pool(1);
  auto ex = pool.at(0);
  const Hop x1 = X25519Hop(1);
  auto si = Server("native", "600s", {x1}, "100-35-35");
  // Lowered before the first handshake so that the third ticket already goes over the bound.
  si->MaxSessions = 2;
  std::vector<ClientInstancePtr> clients;
  for (int i = 0; i < 3; ++i) {
    // A new instance each time has no ticket, so each performs a full handshake and gets a session
    // of its own.
    clients.push_back(Client("native", "0rtt", {x1}, "100-35-35"));
    ASSERT_FALSE(Roundtrip(ex, clients.back(), si).client);
  }
  EXPECT_EQ(si->SessionCount(), 2u);
  // The first session made room for the third, so its ticket is now unknown while the other two
  // still work.
  auto oldest = Serve(ex, si, ZeroRTTHello(ex, clients[0]));
  ASSERT_FALSE(oldest);
  EXPECT_EQ(oldest.error().text(), "expired ticket");
  EXPECT_TRUE(Serve(ex, si, ZeroRTTHello(ex, clients[1])));
  EXPECT_TRUE(Serve(ex, si, ZeroRTTHello(ex, clients[2])));
  (void)si->Close();
}

TEST(VlessEncryptionHandshake, SilentPeerIsBounded) {
  IoPool pool(1);
  auto ex = pool.at(0);
  const Hop x1 = X25519Hop(1);
  auto si = Server("native", "600s", {x1});
  // The client's end is open but sends nothing, so the server waits on its very first read.
  auto tcp = MakeTcpPair(ex);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = RunOn(ex, [&]() -> Task<Result<std::shared_ptr<CommonConn>>> {
    co_return co_await ServerHandshake(si, tcp.server, std::chrono::milliseconds(200));
  });
  ASSERT_FALSE(r);
  // The reason comes from the context that ran out, not from the read that was cancelled with it.
  EXPECT_TRUE(r.error().is(kDeadlineExceeded)) << r.error().text();
  // A loose bound that tolerates a slow machine; it only shows that the wait did end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  // The stream is closed: the client sees its end.
  auto end = RunOn(ex, [&]() -> Task<net::IoResult> {
    // No data is expected; the end of the stream is reported as an error in the result.
    std::uint8_t b[8];
    co_return co_await tcp.client->Read(b);
  });
  EXPECT_TRUE(end.err);
  (void)si->Close();
}

// Takes digits in pairs, so "0aff" gives two bytes; an odd digit at the end is ignored.
Bytes FromHex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The randomness of the vectors: a byte counter per end.
std::uint8_t client_counter = 0, server_counter = 0x80;
// Wraps after 255. The counter runs on across calls, so the bytes a key gets depend on the order
// in which the handshake draws them.
void ClientRandom(std::span<std::uint8_t> p) {
  for (auto& b : p) b = client_counter++;
}
void ServerRandom(std::span<std::uint8_t> p) {
  for (auto& b : p) b = server_counter++;
}

// Both ends against a hello and a reply built independently (testdata/vectors.mjs).
TEST(VlessEncryptionHandshake, IndependentVectors) {
  IoPool pool(1);
  auto ex = pool.at(0);
  std::array<std::uint8_t, 32> xpriv{};
  xpriv.fill(0x11);
  std::array<std::uint8_t, 64> seed{};
  seed.fill(0x22);
  const auto mlkem = platform::crypto::MlKem768KeyGen(seed);
  const Bytes xpub = FromHex(testing::kX25519Pub);
  const Bytes hello = FromHex(testing::kHello), reply = FromHex(testing::kReply);
  const Bytes client_record = FromHex(testing::kClientRecord), server_record = FromHex(testing::kServerRecord);
  // Checked first, so that a vector of the wrong length is reported as such and not as differing
  // bytes.
  ASSERT_EQ(hello.size(), 1266u + 1152 + 35);

  // A fixed padding length without a gap matters here, as it leaves no chance element in the size
  // of the hello.
  auto ci = NewClient("mlkem768x25519plus.random.1rtt.100-35-35." + b64(xpub) + "." + b64(mlkem.public_key));
  ASSERT_TRUE(ci && *ci);
  (*ci)->UseAESForTest = true;
  (*ci)->SetRandomForTest(ClientRandom);
  // Reset just before the handshake, because the vectors assume the count starts there.
  client_counter = 0;
  // The reply and the server's record are scripted in advance; they open only if the client
  // derives the same keys as the vectors did.
  auto cconn = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{reply, server_record});
  RunOn(ex, [&]() -> Task<void> {
    auto c = co_await (*ci)->Handshake(cconn);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) co_return;
    const std::string ping = "ping";
    EXPECT_FALSE((co_await (*c)->Write(std::span(reinterpret_cast<const std::uint8_t*>(ping.data()), 4))).err);
    Bytes got(4);
    auto st = co_await ReadFull(**c, got);
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_EQ(std::string(got.begin(), got.end()), "pong");
  });
  // One write for the hello with its padding and one for the record.
  ASSERT_EQ(cconn->writes.size(), 2u);
  EXPECT_TRUE(cconn->writes[0] == hello) << "the hello differs";
  EXPECT_EQ(cconn->writes[1], client_record);

  // Equal bounds fix the lifetime at exactly 600 seconds. A plain "600s" would draw one at random,
  // and the ticket in the reply would then not match the vector.
  auto si = NewServer("mlkem768x25519plus.random.600-600s.100-35-35." + b64(xpriv) + "." + b64(seed));
  ASSERT_TRUE(si && *si);
  (*si)->SetRandomForTest(ServerRandom);
  server_counter = 0x80;
  // Fed with the vector's bytes and not the client's output, so each end is tested on its own.
  auto sconn = std::make_shared<ScriptConn>(ex, std::deque<Bytes>{hello, client_record});
  RunOn(ex, [&]() -> Task<void> {
    auto s = co_await (*si)->Handshake(sconn);
    EXPECT_TRUE(s) << s.error().text();
    if (!s) co_return;
    Bytes got(4);
    auto st = co_await ReadFull(**s, got);
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
    const std::string pong = "pong";
    EXPECT_FALSE((co_await (*s)->Write(std::span(reinterpret_cast<const std::uint8_t*>(pong.data()), 4))).err);
  });
  ASSERT_EQ(sconn->writes.size(), 2u);
  EXPECT_TRUE(sconn->writes[0] == reply) << "the reply differs";
  EXPECT_EQ(sconn->writes[1], server_record);
  // The full handshake also filed a session for the ticket it sent.
  EXPECT_EQ((*si)->SessionCount(), 1u);
  (void)(*si)->Close();
}

}  // namespace
}  // namespace drovane::transport::vless::encryption
