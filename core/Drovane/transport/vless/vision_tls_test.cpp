// Vision over a real TLS 1.3 connection against a small VLESS server of
// our own (OpenSSL on a thread of the test): the padded frames, the direct
// command both ways, the bytes that arrive behind the last record in one
// segment, and the raw reads and writes after the switch.

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/relay/relay.h"
#include "common/net/socket.h"
#include "component/ca/testutil.h"
#include "component/tls/client.h"
#include "component/tls/own_client.h"
#include "testing/pattern.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "transport/vless/testutil.h"
#include "transport/vless/vision.h"
#include "transport/vless/vless.h"

namespace drovane::transport::vless::vision {
namespace {

using kalvento::testing::RunOn;
using namespace transport::vless::testing;

const UUIDBytes kTlsUUID = {0xa1, 0xa2, 0xa3, 0xa4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x10};

Bytes Record(std::uint8_t type, Bytes body) {
  // Sized once: growing a five-byte vector by insert trips g++ 12's bounds
  // warning at -O1.
  Bytes rec(5 + body.size());
  rec[0] = type;
  rec[1] = rec[2] = 0x03;
  rec[3] = static_cast<std::uint8_t>(body.size() >> 8);
  rec[4] = static_cast<std::uint8_t>(body.size());
  std::copy(body.begin(), body.end(), rec.begin() + 5);
  return rec;
}

// A TLS 1.3 ServerHello with TLS_AES_128_GCM_SHA256 and an empty session ID.
Bytes InnerServerHello() {
  Bytes body = {0x02, 0, 0, 0, 0x03, 0x03};
  body.insert(body.end(), 32, 0x33);
  body.insert(body.end(), {0, 0x13, 0x01, 0, 0, 6, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
  body[3] = static_cast<std::uint8_t>(body.size() - 4);
  body.resize(body.size() + 40, 0);  // a key share's worth, as padding for the length check
  body[3] = static_cast<std::uint8_t>(body.size() - 4);
  return Record(0x16, body);
}
Bytes InnerClientHello() {
  Bytes body = {0x01, 0, 0, 196};
  body.resize(200, 0x44);
  return Record(0x16, body);
}

// The server half: blocking OpenSSL with its own buffers over one socket.
class VisionTlsServer {
 public:
  // After the switch the server takes up raw bytes behind the client's
  // first ones, then sends down raw bytes and ends its write side.
  explicit VisionTlsServer(const ca::testing::Pki& pki, std::size_t up = 0, std::string down = {})
      : up_(up), down_(std::move(down)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread_ = std::thread([this, chain = pki.chain, key = pki.leaf_key] { Serve(chain, key); });
  }
  ~VisionTlsServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  void Join() { thread_.join(); }

  std::uint16_t port = 0;
  // What the server saw: frame commands and contents, then the raw bytes.
  std::vector<std::uint8_t> commands;
  std::vector<Bytes> contents;
  std::string raw;
  std::string error;

 private:
  void Serve(const std::string& chain, const std::string& key) {
    timeval tv{10, 0};
    c_ = ::accept(fd_, nullptr, nullptr);
    if (c_ < 0) return fail("accept");
    ::setsockopt(c_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_num_tickets(ctx, 0);
    if (SSL_CTX_use_certificate_chain_file(ctx, chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
      return fail("certificate");
    ssl_ = SSL_new(ctx);
    rb_ = BIO_new(BIO_s_mem());
    wb_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(rb_, -1);
    SSL_set_bio(ssl_, rb_, wb_);
    SSL_set_accept_state(ssl_);
    Run();
    SSL_free(ssl_);
    SSL_CTX_free(ctx);
    ::close(c_);
  }

  void Run() {
    for (;;) {
      const int rc = SSL_do_handshake(ssl_);
      flush();
      if (rc == 1) break;
      if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ || !fill()) return fail("handshake");
    }
    // The request: version, UUID, addons, command, port, IPv4 address.
    Bytes head;
    if (!read(head, 18)) return fail("request");
    Bytes rest;
    if (!read(rest, head[17] + 1u + 3u + 4u)) return fail("request");
    bool first = true;
    for (;;) {
      Bytes h;
      if (!read(h, first ? 21 : 5)) return fail("frame");
      if (first && !std::equal(kTlsUUID.begin(), kTlsUUID.end(), h.begin())) return fail("uuid");
      const std::size_t at = first ? 16 : 0;
      first = false;
      Bytes content, padding;
      if (!read(content, h[at + 1] << 8 | h[at + 2]) || !read(padding, h[at + 3] << 8 | h[at + 4])) return fail("frame");
      commands.push_back(h[at]);
      contents.push_back(content);
      if (commands.size() == 1) {
        // The answer: the response header and our first frame.
        Bytes out = Cat({{0, 0}, Bytes(kTlsUUID.begin(), kTlsUUID.end()), {0, 0, 0, 0, 7}, {}});
        const auto hello = InnerServerHello();
        out[2 + 16 + 1] = static_cast<std::uint8_t>(hello.size() >> 8);
        out[2 + 16 + 2] = static_cast<std::uint8_t>(hello.size());
        out.insert(out.end(), hello.begin(), hello.end());
        out.insert(out.end(), 7, 0);
        write(out);
        flush();
      }
      if (h[at] == kCommandPaddingDirect) break;
    }
    // Our direct command, and raw bytes behind it in the same segment.
    const Bytes app = Record(0x17, Bytes(20, 0x55));
    Bytes frame = {kCommandPaddingDirect, 0, static_cast<std::uint8_t>(app.size()), 0, 3};
    frame.insert(frame.end(), app.begin(), app.end());
    frame.insert(frame.end(), 3, 0);
    write(frame);
    flush(B("DIRECT-FROM-SERVER"));
    // From here the client writes raw: what OpenSSL left unread, then the socket.
    char b[256];
    int n = 0;
    while ((n = BIO_read(rb_, b, sizeof b)) > 0) raw.append(b, static_cast<std::size_t>(n));
    while (raw.size() < 13 + up_) {
      const ssize_t got = ::recv(c_, b, sizeof b, 0);
      if (got <= 0) break;
      raw.append(b, static_cast<std::size_t>(got));
    }
    if (up_ == 0 && down_.empty()) return;
    for (std::size_t at = 0; at < down_.size();) {
      const ssize_t put = ::send(c_, down_.data() + at, down_.size() - at, MSG_NOSIGNAL);
      if (put <= 0) return fail("raw send");
      at += static_cast<std::size_t>(put);
    }
    ::shutdown(c_, SHUT_WR);
    // The client's end of stream: nothing more may follow its bytes.
    if (::recv(c_, b, sizeof b, 0) != 0) fail("raw end");
  }

  void fail(const char* what) {
    error = what;
    ERR_clear_error();
  }
  bool fill() {
    char b[4096];
    const ssize_t n = ::recv(c_, b, sizeof b, 0);
    if (n <= 0) return false;
    BIO_write(rb_, b, static_cast<int>(n));
    return true;
  }
  // Sends what OpenSSL queued, with extra behind it in one send.
  void flush(const Bytes& extra = {}) {
    Bytes out(BIO_ctrl_pending(wb_));
    if (!out.empty()) BIO_read(wb_, out.data(), static_cast<int>(out.size()));
    out.insert(out.end(), extra.begin(), extra.end());
    if (!out.empty()) (void)::send(c_, out.data(), out.size(), MSG_NOSIGNAL);
  }
  bool read(Bytes& out, std::size_t n) {
    out.resize(n);
    std::size_t have = 0;
    while (have < n) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_, out.data() + have, n - have, &got) == 1) {
        have += got;
      } else if (SSL_get_error(ssl_, 0) != SSL_ERROR_WANT_READ || !fill()) {
        return false;
      }
    }
    return true;
  }
  void write(const Bytes& p) {
    std::size_t w = 0;
    SSL_write_ex(ssl_, p.data(), p.size(), &w);
  }

  std::size_t up_;
  std::string down_;
  int fd_ = -1, c_ = -1;
  SSL* ssl_ = nullptr;
  BIO *rb_ = nullptr, *wb_ = nullptr;
  std::thread thread_;
};

// Over the OpenSSL client and over our own engine (the one that sends
// browser hellos): both hand their buffers over.
class VisionOverTls : public ::testing::TestWithParam<bool> {};

// Dials the server, runs the inner handshake through Vision up to the
// switch both ways and checks each step; the switched connection, or null.
Task<net::ConnPtr> SwitchToDirect(Executor ex, std::uint16_t port, bool own_engine) {
  auto raw = co_await net::DialTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), port});
  EXPECT_TRUE(raw);
  if (!raw) co_return nullptr;
  tls::Config cfg;
  cfg.ServerName = "peer.test";
  cfg.InsecureSkipVerify = true;
  Result<tls::ConnPtr> t = Fail(kNotSupported);
  if (own_engine) {
    auto hello = tls::StandardHello(cfg);
    t = co_await tls::OwnClient(*raw, cfg, std::move(hello));
  } else {
    t = co_await tls::Client(*raw, cfg);
  }
  EXPECT_TRUE(t) << t.error().text();
  if (!t) co_return nullptr;
  Client client(kTlsUUID, Addons{.Flow = std::string(kXRV), .Seed = {}});
  auto dst = *NewDstAddr("", netip::Addr::MustParse("10.0.0.1"), 443, false, false);
  auto made = client.StreamConn(*t, dst);
  EXPECT_TRUE(made) << made.error().text();
  if (!made) co_return nullptr;
  auto c = *made;
  const auto hello = InnerClientHello();
  auto w = co_await c->Write(hello);
  EXPECT_FALSE(w.err) << w.err.text();
  std::uint8_t p[4096];
  auto r = co_await c->Read(p);
  EXPECT_EQ(Bytes(p, p + r.n), InnerServerHello()) << r.err.text();
  const auto app = Record(0x17, Bytes(100, 0x66));
  w = co_await c->Write(app);
  EXPECT_FALSE(w.err);
  EXPECT_TRUE(c->WriterReplaceable());
  const auto direct = B("CLIENT-DIRECT");
  w = co_await c->Write(direct);
  EXPECT_FALSE(w.err);
  r = co_await c->Read(p);
  EXPECT_EQ(Bytes(p, p + r.n), Record(0x17, Bytes(20, 0x55)));
  std::string rest;
  while (rest.size() < 18) {
    r = co_await c->Read(p);
    if (r.err) break;
    rest.append(p, p + r.n);
  }
  EXPECT_EQ(rest, "DIRECT-FROM-SERVER");
  EXPECT_TRUE(c->ReaderReplaceable());
  // The relay may now copy between the raw sockets.
  EXPECT_GE(net::InnermostReader(c)->NativeHandle(), 0);
  EXPECT_GE(net::InnermostWriter(c)->NativeHandle(), 0);
  co_return c;
}

TEST_P(VisionOverTls, DirectCopyAfterTheInnerHandshake) {
  REQUIRE_PROGRAMS("openssl");
  auto pki = ca::testing::MakePki();
  ASSERT_TRUE(pki);
  VisionTlsServer server(*pki);
  IoPool pool{1};
  const auto ex = pool.at(0);
  RunOn(ex, [&]() -> Task<void> {
    auto c = co_await SwitchToDirect(ex, server.port, GetParam());
    if (c) (void)c->Close();
  });
  server.Join();
  EXPECT_EQ(server.error, "");
  ASSERT_EQ(server.commands, (std::vector<std::uint8_t>{kCommandPaddingContinue, kCommandPaddingDirect}));
  EXPECT_EQ(server.contents[0], InnerClientHello());
  EXPECT_EQ(server.contents[1], Record(0x17, Bytes(100, 0x66)));
  EXPECT_EQ(server.raw, "CLIENT-DIRECT");
}

using kalvento::testing::Pattern;

// After the switch a relay between an application socket and the Vision
// connection moves megabytes both ways on the raw sockets (a byte through
// the TLS layer would break the records), and ends with the server's end
// of stream and the application's.
TEST_P(VisionOverTls, RelayAfterTheSwitchMovesBothWaysOnTheRawSockets) {
  REQUIRE_PROGRAMS("openssl");
  auto pki = ca::testing::MakePki();
  ASSERT_TRUE(pki);
  const std::string up = Pattern(3 << 20, 2463534242u), down = Pattern((2 << 20) + 11, 88172645u);
  VisionTlsServer server(*pki, up.size(), down);
  IoPool pool{1};
  const auto ex = pool.at(0);
  kalvento::testing::TaskFuture<void> relay;
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    auto c = co_await SwitchToDirect(ex, server.port, GetParam());
    if (!c) co_return std::string();
    auto l = net::ListenTcp(ex, {boost::asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(l);
    if (!l) co_return std::string();
    auto app = co_await net::DialTcp(ex, {boost::asio::ip::make_address("127.0.0.1"),
                                          (*l)->Addr()->AddrPort()->Port()});
    auto app_peer = co_await (*l)->Accept();
    EXPECT_TRUE(app && app_peer);
    if (!app || !app_peer) co_return std::string();
    relay = kalvento::testing::Go(ex, [l = *app_peer, c]() { return net::Relay(l, c); }, "relay");
    spawn(ex, [a = *app, &up]() -> Task<void> {
      auto w = co_await a->Write(std::span(reinterpret_cast<const std::uint8_t*>(up.data()), up.size()));
      EXPECT_FALSE(w.err) << w.err.text();
      (void)a->CloseWrite();
    }, "application writer");
    std::string in;
    std::vector<std::uint8_t> b(64 << 10);
    for (;;) {
      auto r = co_await (*app)->Read(b);
      in.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (r.err) {
        EXPECT_TRUE(r.err.is(kEOF)) << r.err.text();
        break;
      }
    }
    co_return in;
  });
  if (relay.valid()) kalvento::testing::Await(relay);
  server.Join();
  EXPECT_EQ(server.error, "");
  EXPECT_EQ(server.raw.size(), 13 + up.size());
  EXPECT_TRUE(server.raw == "CLIENT-DIRECT" + up) << "raw bytes at the server differ";
  EXPECT_EQ(got.size(), down.size());
  EXPECT_TRUE(got == down) << "bytes at the application differ";
}

INSTANTIATE_TEST_SUITE_P(Clients, VisionOverTls, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "own_engine" : "openssl"); });

}  // namespace
}  // namespace drovane::transport::vless::vision
