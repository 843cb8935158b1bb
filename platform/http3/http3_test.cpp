// Our HTTP/3 client against our HTTP/3 server over loopback: requests and
// trailers, many at once, extended CONNECT with datagrams and capsules,
// GOAWAY, the hook for foreign streams, and the errors a bad peer earns.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http3/http3.h"
#include "testing/quic_config.h"

namespace platform::http3 {
namespace {

namespace asio = boost::asio;
using quic::ConnPtr;

// Runs task to its end (bounded in time); then `after`, and whatever is
// still running gets two seconds to wind down.
template <class T>
T RunIo(asio::io_context& io, Task<T> task, std::function<void()> after = {},
        std::chrono::seconds limit = std::chrono::seconds(60)) {
  // Empty after an exception in the task as well as after the time limit.
  std::optional<T> out;
  asio::steady_timer stop(io);
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (!e) out = std::move(v);
    // Runs once the task has ended, even by an exception, and before the two seconds, so that what
    // it closes can still be sent. When the time limit strikes first it does not run at all.
    if (after) after();
    stop.expires_after(std::chrono::seconds(2));
    stop.async_wait([&](boost::system::error_code) { io.stop(); });
  });
  io.run_for(limit);
  if (!out) {
    // Needed because T{} is an empty string for most tasks here, which the tests take for success.
    ADD_FAILURE() << "timed out";
    return T{};
  }
  return std::move(*out);
}

// Lets other coroutines on the same io_context go on; the waiting loops in these tests depend on
// that.
Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable_t<Executor>{});
}

std::string Text(ByteView b) { return std::string(b.begin(), b.end()); }
// Only a view: the text behind it must live until the write or send that uses it has finished.
ByteView View(std::string_view s) { return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

// Reads to the end of the body, or stops with what it has once that passes limit. The cut is not
// an error: the result may be up to one buffer (64 KiB) over the limit, and a caller notices by
// comparing content.
Task<Result<std::string>> ReadAll(StreamPtr s, std::size_t limit = 8 << 20) {
  std::string out;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    if (out.size() > limit) break;
  }
  co_return out;
}

// The same on a bare QUIC stream, so the result holds frame headers and encoded fields too. A
// reset comes back as an error whose text the tests look at.
Task<Result<std::string>> ReadAllQuic(quic::StreamPtr s) {
  std::string out;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return out;
}

// Echoes datagrams (QUIC's or capsules) until the stream ends.
Task<void> EchoDatagrams(StreamPtr s) {
  // Without QUIC datagrams they travel as capsules in the stream's body, which is read that way
  // only after this call.
  if (!s->QuicDatagrams()) s->ReadCapsules();
  for (;;) {
    auto d = co_await s->ReceiveDatagram();
    if (!d) break;
    if (!co_await s->SendDatagram(*d)) break;
  }
}

// A server and the means to dial it, all on one io_context and one thread. A test changes the
// configs first, calls Listen, dials inside RunIo, and passes Stop as what follows the task. io is
// declared first, so it is destroyed last, after the server and the connections that run on it.
struct Fixture {
  asio::io_context io;
  // Settings are taken at different moments: server_quic in Listen, server_h3 at each accepted
  // connection, the client's two at each dial. A change made before Listen reaches them all.
  Config server_h3, client_h3;
  quic::ConnectionConfig server_quic = kalvento::testing::QuicServerConfig("h3");
  quic::ConnectionConfig client_quic = kalvento::testing::QuicClientConfig("h3");
  std::shared_ptr<quic::Server> server;
  // Keeps every accepted connection so that Stop can close it.
  std::vector<std::shared_ptr<Connection>> served;
  // Optional; when a test leaves it empty, Serve gets an empty stream hook.
  std::function<void(std::uint64_t, quic::StreamPtr)> hook;
  // Counts the streams given to the hook, so a test can tell that ordinary requests did not go
  // there.
  int hooked = 0;

  // Answers one request in one of three ways: a datagram echo for extended CONNECT, a byte echo
  // for any other CONNECT, and otherwise a response that reports what arrived. The arguments are
  // taken by value because the coroutine outlives the call that starts it.
  Task<void> Handle(std::shared_ptr<Connection> conn, StreamPtr s, Request req) {
    // Must come before the plain CONNECT branch, which would match this method too.
    if (req.method == "CONNECT" && req.protocol == "datagrams") {
      Response ok;
      ok.status = 200;
      ok.headers.push_back({"capsule-protocol", "?1"});
      if (!co_await s->Respond(ok)) co_return;
      co_await EchoDatagrams(s);
      co_return;
    }
    if (req.method == "CONNECT") {  // a byte tunnel: echo
      Response ok;
      ok.status = 200;
      if (!co_await s->Respond(ok)) co_return;
      std::vector<std::uint8_t> buf(16384);
      for (;;) {
        auto n = co_await s->Read(buf);
        // The client's end of stream ends the echo; closing our side afterwards is what lets the
        // client's read finish.
        if (!n || *n == 0) break;
        if (!co_await s->Write(ByteView(buf.data(), *n))) co_return;
      }
      (void)s->CloseWrite();
      co_return;
    }
    // Sent before this request is answered, so the test can see that a request already accepted is
    // still served after GOAWAY.
    if (req.path == "/goaway") (void)co_await conn->GoAway();
    // The whole request is read before anything is sent. That also settles the request's trailers,
    // which are counted below.
    auto body = co_await ReadAll(s);
    if (!body) co_return;
    std::string agent;
    for (const auto& f : req.headers)
      if (f.name == "user-agent") agent = f.value;
    Response r;
    r.status = 200;
    // The order of these three matters: tests pick them by index, x-method at 0 and x-agent at 1.
    r.headers.push_back({"x-method", req.method});
    r.headers.push_back({"x-agent", agent});
    r.headers.push_back({"x-authority", req.authority});
    if (!co_await s->Respond(r)) co_return;
    // /hello has a fixed body; every other path sends the request's body back, empty for a GET.
    if (req.path == "/hello") {
      if (!co_await s->Write(View("hello"))) co_return;
    } else {
      if (!co_await s->Write(View(*body))) co_return;
    }
    Fields trailers;
    trailers.push_back({"x-trailer", "done"});
    // "0" for a plain GET, "1" for a POST that ended with x-sum. Tests read it at index 1.
    trailers.push_back({"x-request-trailers", std::to_string(s->Trailers().size())});
    (void)co_await s->WriteTrailers(trailers);
  }

  // Returns void because ASSERT_TRUE may only return from such a function. If the bind fails,
  // server stays null, which Stop allows for.
  void Listen() {
    auto path = quic::BindUdp(io.get_executor(), *quic::PeerAddress::Parse("127.0.0.1", 0));
    ASSERT_TRUE(path);
    server = quic::Server::Listen(*path, server_quic);
    asio::co_spawn(io, [this]() -> Task<void> {
      for (;;) {
        auto c = co_await server->Accept();
        if (!c) break;
        auto h3 = Connection::New(*c, server_h3, true);
        served.push_back(h3);
        // Each connection gets its own coroutine, so a slow or silent peer does not hold up the
        // next Accept.
        asio::co_spawn(io, [this, h3]() -> Task<void> {
          if (!co_await h3->Start()) co_return;
          // The handler holds the connection weakly, so that no copy of it keeps the connection
          // alive by itself. A request that finds the connection gone is dropped.
          std::weak_ptr<Connection> weak = h3;
          Connection::StreamHook hk;
          // Wraps the test's hook to count the stream before passing it on.
          if (hook) hk = [this](std::uint64_t t, quic::StreamPtr s) { ++hooked; hook(t, std::move(s)); };
          // Named first: g++ 12 destroys a lambda inside a co_await twice.
          Connection::Handler handler = [this, weak](StreamPtr s, Request r) -> Task<void> {
            auto c = weak.lock();
            if (c) co_await Handle(c, std::move(s), std::move(r));
          };
          co_await h3->Serve(handler, hk);
        }, asio::detached);
      }
    }, asio::detached);
  }

  // A QUIC connection with no HTTP/3 on our side: nothing is sent on it but what the test writes,
  // which the tests of faulty peers rely on.
  Task<Result<ConnPtr>> DialQuic() {
    auto path = quic::BindUdp(io.get_executor(), *quic::PeerAddress::Parse("127.0.0.1", 0));
    if (!path) co_return std::unexpected(path.error());
    co_return co_await quic::Dial(*path, server->LocalAddress(), client_quic);
  }

  // Start is awaited before the connection is returned, so callers may open requests at once.
  Task<Result<std::shared_ptr<Connection>>> Dial() {
    auto q = co_await DialQuic();
    if (!q) co_return std::unexpected(q.error());
    auto c = Connection::New(*q, client_h3, false);
    if (auto st = co_await c->Start(); !st) co_return std::unexpected(st.error());
    co_return c;
  }

  // Given to RunIo as what runs after the task. Connections go first, then the server; a server
  // that was never made is skipped.
  void Stop() {
    for (auto& c : served) c->Close();
    if (server) server->Close();
  }
};

Request Get(std::string path) {
  Request r;
  r.authority = "localhost";
  r.path = std::move(path);
  r.headers = {{"user-agent", "a fairly long user agent that Huffman coding shortens"}};
  return r;
}

// First a GET with a fixed answer, then a POST with body and trailers, both on one connection.
TEST(Http3, RequestsResponsesAndTrailers) {
  Fixture f;
  f.Listen();
  auto err = RunIo(f.io, [&]() -> Task<std::string> {
    auto c = co_await f.Dial();
    if (!c) co_return "dial: " + c.error().text;
    auto s = co_await (*c)->OpenRequest(Get("/hello"), true);
    if (!s) co_return "open: " + s.error().text;
    auto r = co_await (*s)->ReadResponse();
    if (!r) co_return "response: " + r.error().text;
    if (r->status != 200) co_return "status " + std::to_string(r->status);
    if (r->headers.at(1).value != "a fairly long user agent that Huffman coding shortens") co_return "agent";
    auto body = co_await ReadAll(*s);
    if (!body || *body != "hello") co_return "body";
    // The trailers are complete only once the body has been read to its end, so they are compared
    // after it.
    const Fields want_trailers = {{"x-trailer", "done"}, {"x-request-trailers", "0"}};
    if ((*s)->Trailers() != want_trailers) co_return "trailers";

    // A POST of 1 MiB with trailers, echoed back.
    Request post = Get("/echo");
    post.method = "POST";
    auto p = co_await (*c)->OpenRequest(post, false);
    if (!p) co_return "open post";
    std::string big(1 << 20, 0);
    // i * 31 alone repeats every 256 bytes; i >> 12 moves it on by one in each 4 KiB block. Byte 0
    // is 0 and byte 4096 is 1, so blocks lost or swapped on the way do not go unnoticed.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 12));
    // Eleven writes, ten of 100000 bytes and a last one of 48576, which substr cuts to what is
    // left.
    for (std::size_t off = 0; off < big.size(); off += 100000)
      if (!co_await (*p)->Write(View(std::string_view(big).substr(off, 100000)))) co_return "write";
    Fields sum;
    sum.push_back({"x-sum", "1"});
    // This also ends the request: no CloseWrite follows, and the server answers only after it has
    // seen the end.
    if (!co_await (*p)->WriteTrailers(sum)) co_return "request trailers";
    auto pr = co_await (*p)->ReadResponse();
    if (!pr || pr->status != 200 || pr->headers.at(0).value != "POST") co_return "post response";
    auto echoed = co_await ReadAll(*p);
    if (!echoed || *echoed != big) co_return "echo differs";
    if ((*p)->Trailers().at(1).value != "1") co_return "request trailers not seen";
    (*c)->Close();
    co_return "";
  }(), [&] { f.Stop(); });
  EXPECT_EQ(err, "");
}

// Send buffers of a few bytes cut HEADERS, DATA and trailer frames
// anywhere, their type and length too: what a write could not hand over
// at once goes on once acknowledged bytes make room, and both ends still
// read every frame whole, in both directions.
TEST(Http3, FramesCutBySmallSendBuffersArriveWhole) {
  // The smallest room holds three bytes. A frame of 199 bytes of DATA has a three-byte header
  // already (one of type, two of length), so not a byte of its payload would fit beside it.
  for (const std::size_t room : {3, 7, 40}) {
    SCOPED_TRACE("room " + std::to_string(room));
    Fixture f;
    // Both ends get the small buffer, so the request and the response are cut alike.
    f.server_quic.stream_send_buffer = room;
    f.client_quic.stream_send_buffer = room;
    f.Listen();
    auto err = RunIo(f.io, [&]() -> Task<std::string> {
      auto c = co_await f.Dial();
      if (!c) co_return "dial: " + c.error().text;
      Request post = Get("/echo");
      post.method = "POST";
      auto p = co_await (*c)->OpenRequest(post, false);
      if (!p) co_return "open: " + p.error().text;
      std::string body(200, 0);
      for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + (i >> 5));
      // One byte first, then the other 199: lengths up to 63 take one byte as a varint and 199
      // takes two, so both header sizes occur.
      if (!co_await (*p)->Write(View(std::string_view(body).substr(0, 1)))) co_return "write";
      if (!co_await (*p)->Write(View(std::string_view(body).substr(1)))) co_return "write";
      Fields sum;
      sum.push_back({"x-sum", "a value long enough to be cut"});
      if (!co_await (*p)->WriteTrailers(sum)) co_return "request trailers";
      auto r = co_await (*p)->ReadResponse();
      if (!r) co_return "response: " + r.error().text;
      if (r->status != 200 || r->headers.at(0).value != "POST" ||
          r->headers.at(1).value != "a fairly long user agent that Huffman coding shortens")
        co_return "response header";
      auto echoed = co_await ReadAll(*p);
      if (!echoed || *echoed != body) co_return "echo differs";
      // The "1" shows that the request's own trailer frame came through the cuts as well.
      const Fields want = {{"x-trailer", "done"}, {"x-request-trailers", "1"}};
      if ((*p)->Trailers() != want) co_return "trailers";
      (*c)->Close();
      co_return "";
    }(), [&] { f.Stop(); });
    EXPECT_EQ(err, "");
  }
}

TEST(Http3, HundredRequestsAtOnce) {
  Fixture f;
  f.Listen();
  auto err = RunIo(f.io, [&]() -> Task<std::string> {
    auto c = co_await f.Dial();
    if (!c) co_return "dial";
    // Both live in this coroutine's frame and are changed through references, so the loop below
    // must wait for all 100. done rises on failure too, which keeps that wait from hanging on a
    // request that ended badly.
    int done = 0, ok = 0;
    for (int i = 0; i < 100; ++i)
      asio::co_spawn(f.io, [&, conn = *c]() -> Task<void> {
        auto s = co_await conn->OpenRequest(Get("/hello"), true);
        if (s) {
          auto r = co_await (*s)->ReadResponse();
          auto b = co_await ReadAll(*s);
          if (r && r->status == 200 && b && *b == "hello") ++ok;
        }
        ++done;
      }, asio::detached);
    while (done < 100) co_await Sleep(std::chrono::milliseconds(5));
    (*c)->Close();
    co_return ok == 100 ? "" : "only " + std::to_string(ok);
  }(), [&] { f.Stop(); });
  EXPECT_EQ(err, "");
}

// Extended CONNECT, then datagrams both ways: as QUIC datagrams when both
// ends take them, else as capsules, an unknown capsule passed over.
TEST(Http3, ExtendedConnectCarriesDatagramsOrCapsules) {
  for (bool quic_datagrams : {true, false}) {
    SCOPED_TRACE(quic_datagrams ? "QUIC datagrams" : "capsules");
    Fixture f;
    // Set on both ends together, since QUIC datagrams are used only when both take them. The
    // HTTP/3 setting below stays on in both rounds.
    f.server_quic.enable_datagrams = f.client_quic.enable_datagrams = quic_datagrams;
    f.server_h3.datagrams = f.client_h3.datagrams = true;
    // Without this setting from the server the client may not send an extended CONNECT at all.
    f.server_h3.enable_connect_protocol = true;
    f.Listen();
    auto err = RunIo(f.io, [&]() -> Task<std::string> {
      auto c = co_await f.Dial();
      if (!c) co_return "dial";
      Request req;
      req.method = "CONNECT";
      req.protocol = "datagrams";
      req.authority = "localhost";
      req.path = "/masque";
      auto s = co_await (*c)->OpenRequest(req, false);
      if (!s) co_return "open: " + s.error().text;
      auto r = co_await (*s)->ReadResponse();
      if (!r || r->status != 200) co_return "response";
      // The stream must have picked the way that the QUIC settings allow, not merely have worked
      // somehow.
      if ((*s)->QuicDatagrams() != quic_datagrams) co_return "datagram mode";
      if (!quic_datagrams) {
        (*s)->ReadCapsules();
        // 100 KiB of an unknown capsule first: skipped, never buffered whole.
        const Bytes unknown(100 * 1024, 7);
        // The server's echo loop has to get past this one to reach the first datagram, so the
        // first echo below proves the skipping.
        if (!co_await (*s)->WriteCapsule(0x4242, unknown)) co_return "unknown capsule";
      }
      // One message at a time, each echoed before the next is sent, so the order of datagrams,
      // which QUIC does not promise, cannot matter.
      for (int i = 0; i < 20; ++i) {
        const std::string msg = "datagram " + std::to_string(i);
        if (auto sd = co_await (*s)->SendDatagram(View(msg)); !sd) co_return "send: " + sd.error().text;
        auto d = co_await (*s)->ReceiveDatagram();
        if (!d) co_return "receive: " + d.error().text;
        if (Text(*d) != msg) co_return "got " + Text(*d);
      }
      (*c)->Close();
      co_return "";
    }(), [&] { f.Stop(); });
    EXPECT_EQ(err, "");
  }
}

TEST(Http3, PlainConnectTunnelsBytesAndExtendedNeedsTheServersSetting) {
  Fixture f;
  f.Listen();
  auto err = RunIo(f.io, [&]() -> Task<std::string> {
    auto c = co_await f.Dial();
    if (!c) co_return "dial";
    Request req;
    req.method = "CONNECT";
    // A plain CONNECT names only the target, with no path. Nothing is dialled: the server's
    // handler just echoes the bytes.
    req.authority = "example.com:443";
    auto s = co_await (*c)->OpenRequest(req, false);
    if (!s) co_return "open";
    auto r = co_await (*s)->ReadResponse();
    if (!r || r->status != 200) co_return "response";
    if (!co_await (*s)->Write(View("through the tunnel"))) co_return "write";
    (void)(*s)->CloseWrite();
    // Comes to its end because the close above ends the server's echo loop, which then closes its
    // own side.
    auto back = co_await ReadAll(*s);
    if (!back || *back != "through the tunnel") co_return "echo";
    // The same request turned into an extended CONNECT. This server's enable_connect_protocol was
    // left alone, so OpenRequest must give an error instead of a stream.
    req.protocol = "datagrams";
    req.path = "/";
    auto x = co_await (*c)->OpenRequest(req, false);
    if (x || x.error().code != H3_CONNECT_ERROR) co_return "extended CONNECT without the setting";
    (*c)->Close();
    co_return "";
  }(), [&] { f.Stop(); });
  EXPECT_EQ(err, "");
}

TEST(Http3, ServerGoawayStopsNewRequests) {
  Fixture f;
  f.Listen();
  auto err = RunIo(f.io, [&]() -> Task<std::string> {
    auto c = co_await f.Dial();
    if (!c) co_return "dial";
    auto s = co_await (*c)->OpenRequest(Get("/goaway"), true);
    if (!s) co_return "open";
    auto r = co_await (*s)->ReadResponse();
    if (!r || r->status != 200) co_return "the request before GOAWAY is served";
    (void)co_await ReadAll(*s);
    // GOAWAY comes on another stream than the response, with no order between them, so it may
    // arrive later. Wait up to ten seconds (1000 times 10 ms).
    for (int i = 0; i < 1000 && !(*c)->PeerGoAway(); ++i) co_await Sleep(std::chrono::milliseconds(10));
    // Client-opened bidirectional streams are numbered 0, 4, 8 and so on. The /goaway request was
    // stream 0 and is served, so 4 is the first that will not be.
    if ((*c)->PeerGoAway() != std::optional<std::uint64_t>(4)) co_return "GOAWAY id";
    auto next = co_await (*c)->OpenRequest(Get("/hello"), true);
    if (next || next.error().code != H3_REQUEST_REJECTED) co_return "request after GOAWAY";
    (*c)->Close();
    co_return "";
  }(), [&] { f.Stop(); });
  EXPECT_EQ(err, "");
}

// A bidirectional stream whose first frame type is unknown goes to the hook
// with its type read and the rest unread.
TEST(Http3, HookTakesAStreamOfAnUnknownFirstFrame) {
  Fixture f;
  f.hook = [&](std::uint64_t type, quic::StreamPtr s) {
    // The hook itself is no coroutine, so the reading goes into one of its own. It takes type and
    // s by value, since the hook returns before it is done.
    asio::co_spawn(f.io, [type, s]() -> Task<void> {
      auto rest = co_await ReadAllQuic(s);
      // The rest must be the bare text: had the type's bytes been left in the stream, they would
      // stand in front of it.
      const std::string reply = (type == 0x401 && rest && *rest == "auth-request") ? "taken" : "wrong";
      (void)co_await s->Write(View(reply));
      (void)s->CloseWrite();
    }, asio::detached);
  };
  f.Listen();
  auto err = RunIo(f.io, [&]() -> Task<std::string> {
    auto c = co_await f.Dial();
    if (!c) co_return "dial";
    // true asks for a stream in both directions, false for one that only we write to.
    auto s = co_await (*c)->Quic()->OpenStreamSync(true);
    if (!s) co_return "open";
    Bytes b;
    // 0x401 is above 63, so it takes two bytes, 0x44 0x01. The server has to read both before it
    // can tell that the type is unknown.
    AppendVarint(b, 0x401);
    const std::string body = "auth-request";
    b.insert(b.end(), body.begin(), body.end());
    if (!co_await (*s)->Write(b)) co_return "write";
    (void)(*s)->CloseWrite();
    auto reply = co_await ReadAllQuic(*s);
    if (!reply || *reply != "taken") co_return "reply";
    // Ordinary requests still work beside it.
    auto g = co_await (*c)->OpenRequest(Get("/hello"), true);
    if (!g) co_return "open get";
    auto r = co_await (*g)->ReadResponse();
    if (!r || r->status != 200) co_return "get";
    (*c)->Close();
    co_return "";
  }(), [&] { f.Stop(); });
  EXPECT_EQ(err, "");
  // One, although two streams were opened: the GET has a known first frame and stays with the
  // handler.
  EXPECT_EQ(f.hooked, 1);
}

// Unknown and reserved stream, frame and setting types are passed over:
// a grease stream, a grease frame before the request's HEADERS, and the
// server's own extra setting, which the client sees.
TEST(Http3, UnknownTypesArePassedOverAndExtraSettingsArrive) {
  Fixture f;
  f.server_h3.extra_settings = {{0x4242, 7}};
  f.Listen();
  auto err = RunIo(f.io, [&]() -> Task<std::string> {
    auto c = co_await f.Dial();
    if (!c) co_return "dial";
    // Waits for the server's SETTINGS, which may not have arrived when Dial returns.
    auto ps = co_await (*c)->PeerSettings();
    if (!ps) co_return "settings: " + ps.error().text;
    if (ps->Get(0x4242) != std::optional<std::uint64_t>(7)) co_return "extra setting";
    if (ps->max_field_section_size != kMaxFieldSectionSize) co_return "field section size";
    auto uni = co_await (*c)->Quic()->OpenStreamSync(false);
    if (!uni) co_return "open uni";
    const Bytes grease_stream = {0x40, 0x21, 'j', 'u', 'n', 'k'};  // type 0x21, two-byte varint
    if (!co_await (*uni)->Write(grease_stream)) co_return "write uni";
    auto s = co_await (*c)->Quic()->OpenStreamSync(true);
    if (!s) co_return "open";
    Bytes req;
    const std::uint8_t junk[] = {1, 2, 3};
    // The type is 0x21 + 93 = 126, one of the reserved values of the form 0x1f * N + 0x21, which a
    // receiver must ignore.
    AppendFrame(req, 0x21 + 0x1f * 3, junk);
    // The request is built by hand because OpenRequest would not put a foreign frame in front of
    // its HEADERS.
    Fields fields = {{":method", "GET"}, {":scheme", "https"}, {":authority", "localhost"}, {":path", "/hello"}};
    const Bytes section = EncodeFieldSection(fields);
    AppendFrame(req, kFrameHeaders, section);
    if (!co_await (*s)->Write(req)) co_return "write";
    (void)(*s)->CloseWrite();
    auto back = co_await ReadAllQuic(*s);
    // These are raw stream bytes. The response starts with the HEADERS type, which fits in one
    // byte, and the body can be searched as plain text because DATA is not encoded.
    if (!back || back->empty() || (*back)[0] != kFrameHeaders) co_return "no response";
    if (back->find("hello") == std::string::npos) co_return "body";
    // The connection is still fine for ordinary requests.
    auto g = co_await (*c)->OpenRequest(Get("/hello"), true);
    if (!g) co_return "open get";
    auto r = co_await (*g)->ReadResponse();
    if (!r || r->status != 200) co_return "get";
    (*c)->Close();
    co_return "";
  }(), [&] { f.Stop(); });
  EXPECT_EQ(err, "");
}

// A request whose header does not come in time is reset with
// H3_REQUEST_INCOMPLETE; past the server's limit of request streams a new
// one is refused with H3_REQUEST_REJECTED.
TEST(Http3, ServerBoundsSlowAndExcessRequests) {
  Fixture f;
  // Long enough for all three streams below to open, 50 ms apart, before the first one times out.
  f.server_h3.header_timeout = 300 * quic::kMillisecond;
  f.server_h3.max_request_streams = 2;
  f.Listen();
  auto err = RunIo(f.io, [&]() -> Task<std::string> {
    auto c = co_await f.Dial();
    if (!c) co_return "dial";
    // Two silent streams fill the limit (a stream is seen once it carries a byte).
    std::vector<quic::StreamPtr> silent;
    // The third goes out about 100 ms after the first, while the first two still hold both places.
    // The pauses also keep the order of arrival, so that it is the third that gets refused.
    for (int i = 0; i < 3; ++i) {
      auto s = co_await (*c)->Quic()->OpenStreamSync(true);
      if (!s) co_return "open";
      const std::uint8_t half[] = {0x01};  // a HEADERS type, then nothing
      if (!co_await (*s)->Write(half)) co_return "write";
      silent.push_back(*s);
      co_await Sleep(std::chrono::milliseconds(50));
    }
    std::vector<std::string> got;
    for (auto& s : silent) {
      auto r = co_await ReadAllQuic(s);
      // A stream that ends normally is noted as "ended", which matches neither code below.
      got.push_back(r ? "ended" : r.error().text);
    }
    // Only the error's text is at hand, so the code is looked for at its end: 269, for a request
    // left incomplete, must be preceded by "error code ".
    auto ends = [](const std::string& t, std::uint64_t code) {
      const std::string tail = "error code " + std::to_string(code);
      return t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (!ends(got[0], H3_REQUEST_INCOMPLETE) || !ends(got[1], H3_REQUEST_INCOMPLETE)) co_return "slow: " + got[0] + " / " + got[1];
    if (!ends(got[2], H3_REQUEST_REJECTED)) co_return "excess: " + got[2];
    // The limit frees up once those are gone.
    auto g = co_await (*c)->OpenRequest(Get("/hello"), true);
    if (!g) co_return "open get";
    auto r = co_await (*g)->ReadResponse();
    if (!r || r->status != 200) co_return "get after";
    (*c)->Close();
    co_return "";
  }(), [&] { f.Stop(); });
  EXPECT_EQ(err, "");
}

// What a peer that breaks the rules gets: the connection closed with the
// RFC's code.
TEST(Http3, PeerFaultsCloseWithTheirCodes) {
  // One row: the bytes to send on a new stream, the kind of stream, and the code the server must
  // close the connection with.
  struct Case {
    const char* what;
    bool uni;
    Bytes bytes;
    std::uint64_t code;
    bool fin = false;  // the stream ends after the bytes
  };
  auto frame = [](std::uint64_t type, Bytes payload) {
    Bytes b;
    AppendFrame(b, type, payload);
    return b;
  };
  auto cat = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // In the rows with uni set, the first byte is the stream's type, which is why cat puts 0x00
  // before the control stream's frames. Only the last three rows end the stream: there the fault
  // is the end itself, coming before a frame is whole. The others leave it open, so the bytes
  // alone must bring the close.
  const Case cases[] = {
      {"a dynamic table reference", false, frame(kFrameHeaders, {0x02, 0x00, 0x80}), QPACK_DECOMPRESSION_FAILED},
      {"DATA before HEADERS", false, frame(kFrameData, {1, 2, 3}), H3_FRAME_UNEXPECTED},
      {"an HTTP/2 frame type", false, frame(0x06, {0, 0, 0, 0, 0, 0, 0, 0}), H3_FRAME_UNEXPECTED},
      {"SETTINGS on a request stream", false, frame(kFrameSettings, {}), H3_FRAME_UNEXPECTED},
      {"a control stream without SETTINGS first", true, cat({0x00}, frame(kFrameGoaway, {0})), H3_MISSING_SETTINGS},
      {"a second SETTINGS", true, cat(cat({0x00}, frame(kFrameSettings, {})), frame(kFrameSettings, {})),
       H3_FRAME_UNEXPECTED},
      {"a push stream to a server", true, {0x01, 0x00}, H3_STREAM_CREATION_ERROR},
      {"an insertion on the encoder stream", true, {0x02, 0xc1, 0x01, 'x'}, QPACK_ENCODER_STREAM_ERROR},
      {"a dynamic table capacity", true, {0x02, 0x3f, 0x01}, QPACK_ENCODER_STREAM_ERROR},
      {"a section acknowledgement", true, {0x03, 0x80}, QPACK_DECODER_STREAM_ERROR},
      {"a request stream ended inside a frame header", false, {0x01}, H3_FRAME_ERROR, true},
      {"a request stream ended inside HEADERS", false, {0x01, 0x0a, 0x00, 0x00, 0xd1}, H3_FRAME_ERROR, true},
      {"a request stream ended inside a skipped frame", false, {0x21, 0x0a, 1, 2, 3}, H3_FRAME_ERROR, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    // A new server and connection for each row, since every fault ends its connection.
    Fixture f;
    f.Listen();
    auto got = RunIo(f.io, [&]() -> Task<QuicError> {
      auto q = co_await f.DialQuic();
      // Code 1 is none of the expected ones, so a failed setup fails the comparison below and its
      // text names the step.
      if (!q) co_return QuicError{1, "dial"};
      auto s = co_await (*q)->OpenStreamSync(!tc.uni);
      if (!s) co_return QuicError{1, "open"};
      (void)co_await (*s)->Write(tc.bytes);
      if (tc.fin) (void)(*s)->CloseWrite();
      // Waits for the connection to end and returns the reason it ended with.
      co_return co_await (*q)->Done();
    }(), [&] { f.Stop(); });
    EXPECT_EQ(got.code, tc.code) << got.text;
    // The close must have come from the server; an error raised on our own side would prove
    // nothing about it.
    EXPECT_TRUE(got.remote);
  }
}

TEST(Http3, SilentPeerAndUnannouncedDatagramAreClosed) {
  {
    Fixture f;
    // Shortened so the test need not wait out the usual limit. The client below opens no stream,
    // so its SETTINGS never come.
    f.server_h3.settings_timeout = 300 * quic::kMillisecond;
    f.Listen();
    auto got = RunIo(f.io, [&]() -> Task<QuicError> {
      auto q = co_await f.DialQuic();
      if (!q) co_return QuicError{1, "dial"};
      co_return co_await (*q)->Done();
    }(), [&] { f.Stop(); });
    EXPECT_EQ(got.code, H3_MISSING_SETTINGS) << got.text;
  }
  {
    Fixture f;
    // QUIC itself carries datagrams here, so the one below does reach the server and it is the
    // HTTP/3 layer that has to object.
    f.server_quic.enable_datagrams = f.client_quic.enable_datagrams = true;
    f.client_h3.datagrams = true;  // the server's HTTP/3 layer takes none
    f.Listen();
    auto got = RunIo(f.io, [&]() -> Task<QuicError> {
      auto c = co_await f.Dial();
      if (!c) co_return QuicError{1, "dial"};
      auto ps = co_await (*c)->PeerSettings();
      // Makes sure the server did not announce datagrams; otherwise the one sent next would be
      // allowed.
      if (!ps || ps->h3_datagram) co_return QuicError{1, "settings"};
      // Sent through the QUIC connection directly, past our own HTTP/3 layer, so that the server
      // is the one to judge it.
      const std::uint8_t p[] = {1, 2, 3};
      (void)(*c)->Quic()->SendDatagram(EncodeHttpDatagram(0, p));
      co_return co_await (*c)->Quic()->Done();
    }(), [&] { f.Stop(); });
    EXPECT_EQ(got.code, H3_DATAGRAM_ERROR) << got.text;
  }
}

}  // namespace
}  // namespace platform::http3
