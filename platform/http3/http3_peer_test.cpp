// Our HTTP/3 against ngtcp2's example programs (Debian's ngtcp2-server and
// ngtcp2-client, GnuTLS builds, HTTP/3 by nghttp3): our client fetching and
// posting, many requests at once, trailers; their client fetching from our
// server.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/http3/http3.h"
#include "testing/caddy_peer.h"
#include "testing/h3_get.h"
#include "testing/peer.h"
#include "testing/quic_config.h"

namespace platform::http3 {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kalvento::testing::FillPattern;
using kalvento::testing::FreePort;
using kalvento::testing::Peer;
using kalvento::testing::Proto;

// A fresh directory under the current one, named with the process id so that test programs running
// side by side stay apart, and removed with all its content at the end of its scope.
struct WorkDir {
  fs::path path;
  WorkDir() {
    std::string t = (fs::current_path() / ("h3-peer-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp replaces the six X's inside t itself and returns a pointer to that buffer, so path
    // takes its copy while t still lives.
    path = ::mkdtemp(t.data());
  }
  ~WorkDir() {
    std::error_code ec;
    // The overload with an error code reports a failed removal through ec; the other one would
    // throw a filesystem error out of a destructor.
    fs::remove_all(path, ec);
  }
};

// The stream is flushed and closed on return, so a program started afterwards reads the whole
// file.
void WriteFile(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// offset is the place of got within the whole body, so a body can be checked piece by piece as it
// is read. An empty view matches.
bool MatchesPattern(ByteView got, std::uint64_t offset) {
  Bytes want(got.size());
  FillPattern(offset, want);
  return std::equal(got.begin(), got.end(), want.begin());
}

// Suspends the coroutine, not the thread. The polling loops below share one io_context with the
// requests they wait for, and a blocking sleep there would stop those requests too.
Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // The token names Executor because plain use_awaitable is tied to any_io_executor.
  co_await t.async_wait(asio::use_awaitable_t<Executor>{});
}

// Lays out a certificate, its key and two pattern files (1 MiB and 1 KiB), then starts gtlsserver
// on them. Starting is not yet listening: a test calls Ready before it dials.
struct Ngtcp2Server {
  WorkDir dir;
  std::uint16_t port = 0;
  // Declared after dir, so it is destroyed first and the directory goes away only after the Peer
  // object.
  std::unique_ptr<Peer> peer;
  explicit Ngtcp2Server(std::vector<std::string> extra = {}) {
    const auto& pki = kalvento::testing::QuicTestPki();
    fs::create_directories(dir.path / "www");
    WriteFile(dir.path / "cert.pem", pki.leaf.cert_pem);
    WriteFile(dir.path / "key.pem", pki.leaf.key_pem);
    kalvento::testing::WritePatternFile((dir.path / "www" / "file").string(), 1 << 20);
    kalvento::testing::WritePatternFile((dir.path / "www" / "small").string(), 1024);
    // The port is picked before the start, because the server takes it as an argument and the test
    // has to dial the same one.
    port = FreePort(Proto::UDP);
    std::vector<std::string> argv = {"gtlsserver", "-q", "-d", (dir.path / "www").string()};
    // Extra options go in here, ahead of the positional arguments: address, port, key,
    // certificate, in that order.
    argv.insert(argv.end(), extra.begin(), extra.end());
    for (std::string a : {std::string("127.0.0.1"), std::to_string(port), (dir.path / "key.pem").string(),
                          (dir.path / "cert.pem").string()})
      argv.push_back(a);
    peer = Peer::Start(argv);
  }
  // False when the process never started, as well as when the wait for its UDP port fails.
  bool Ready() { return peer && kalvento::testing::WaitPort(peer->pid(), Proto::UDP, port); }
};

// Runs task to its end (bounded in time); what still runs then gets two
// seconds to wind down.
template <class T>
T RunIo(asio::io_context& io, Task<T> task, std::chrono::seconds limit = std::chrono::seconds(120)) {
  // Stays empty when the task throws, just as when the time runs out; both end in the failure
  // below.
  std::optional<T> out;
  asio::steady_timer stop(io);
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (!e) out = std::move(v);
    stop.expires_after(std::chrono::seconds(2));
    // The pending timer keeps run_for busy, so a finished task still costs these two seconds; they
    // let closing packets and detached coroutines get through.
    stop.async_wait([&](boost::system::error_code) { io.stop(); });
  });
  io.run_for(limit);
  if (!out) {
    // The tasks here return an empty string for success, so T{} alone would look like a pass. This
    // line is what fails the test.
    ADD_FAILURE() << "timed out";
    return T{};
  }
  return std::move(*out);
}

// Builds the client in layers: a UDP socket on a port the system picks, a QUIC connection offering
// "h3", then HTTP/3 on top. The first step that fails ends it, and its error goes to the caller.
Task<Result<std::shared_ptr<Connection>>> DialH3(asio::io_context& io, std::uint16_t port) {
  auto path = quic::BindUdp(io.get_executor(), *quic::PeerAddress::Parse("127.0.0.1", 0));
  if (!path) co_return std::unexpected(path.error());
  auto q = co_await quic::Dial(*path, *quic::PeerAddress::Parse("127.0.0.1", port),
                               kalvento::testing::QuicClientConfig("h3"));
  if (!q) co_return std::unexpected(q.error());
  // The last argument tells the ends apart: false here for a client, true where the tests below
  // accept connections.
  auto c = Connection::New(*q, Config{}, false);
  if (auto st = co_await c->Start(); !st) co_return std::unexpected(st.error());
  co_return c;
}

// Returns the first field of that name, compared by exact case, which suits HTTP/3 with its
// lowercase names. A missing field and an empty one both give "".
std::string Header(const Fields& f, std::string_view name) {
  for (const auto& x : f)
    if (x.name == name) return x.value;
  return "";
}

// The body of s, checked against the pattern; its length, or an error text.
Task<std::string> CheckBody(StreamPtr s, std::uint64_t want) {
  std::vector<std::uint8_t> buf(65536);
  // Both the count so far and the pattern offset of the next piece, so lost or repeated bytes show
  // up as a mismatch at once.
  std::uint64_t got = 0;
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) co_return "read: " + n.error().text;
    // A read of zero bytes is the end of the body, not an error.
    if (*n == 0) break;
    if (!MatchesPattern(ByteView(buf.data(), *n), got)) co_return "body differs near " + std::to_string(got);
    got += *n;
  }
  // The length is judged only at the end. With want 1024, a body that stops after 1000 good bytes
  // gives "body of 1000".
  co_return got == want ? "" : "body of " + std::to_string(got);
}

// Leaves the method at Request's default; callers that post set it themselves.
Request Get(std::uint16_t port, std::string path) {
  Request r;
  r.authority = "127.0.0.1:" + std::to_string(port);
  r.path = std::move(path);
  r.headers = {{"user-agent", "h3 interop test"}};
  return r;
}

// One connection carries all three parts in turn: a GET, a POST, then 100 GETs at once, so a later
// part also shows that the earlier ones left the connection usable.
TEST(Http3Interop, OurClientGetsPostsAndFetchesManyFromNgtcp2Server) {
  REQUIRE_PROGRAMS("gtlsserver");
  Ngtcp2Server srv;
  ASSERT_TRUE(srv.Ready()) << srv.peer->Output();
  asio::io_context io;
  // The coroutine reaches its captures through the lambda object, a temporary that lives until
  // this full expression ends. RunIo runs the coroutine to its end inside that expression, so the
  // references hold.
  auto err = RunIo(io, [&]() -> Task<std::string> {
    auto c = co_await DialH3(io, srv.port);
    if (!c) co_return "dial: " + c.error().text;
    // With true the request ends with its header; the POST below passes false, to keep the sending
    // side open for a body.
    auto s = co_await (*c)->OpenRequest(Get(srv.port, "/file"), true);
    if (!s) co_return "open: " + s.error().text;
    auto r = co_await (*s)->ReadResponse();
    if (!r) co_return "response: " + r.error().text;
    // nghttp3 Huffman-codes what it can: the fields decode to their text.
    if (r->status != 200 || Header(r->headers, "content-length") != "1048576") co_return "GET response";
    if (auto e = co_await CheckBody(*s, 1 << 20); !e.empty()) co_return "GET " + e;

    Request post = Get(srv.port, "/file");
    // The upload and www/file hold the same pattern, so the check of the answer holds whichever of
    // the two the server sends back.
    post.method = "POST";
    auto p = co_await (*c)->OpenRequest(post, false);
    if (!p) co_return "open post";
    Bytes chunk(64 * 1024);
    // Sixteen chunks of 65536 bytes make 1 MiB. Each is filled from its own offset, so together
    // they form one unbroken pattern.
    for (std::uint64_t off = 0; off < (1 << 20); off += chunk.size()) {
      FillPattern(off, chunk);
      if (auto w = co_await (*p)->Write(chunk); !w) co_return "post write: " + w.error().text;
    }
    (void)(*p)->CloseWrite();
    auto pr = co_await (*p)->ReadResponse();
    if (!pr || pr->status != 200) co_return "POST response";
    if (auto e = co_await CheckBody(*p, 1 << 20); !e.empty()) co_return "POST " + e;

    // Plain ints are enough, as RunIo drives io on a single thread. done counts every finished
    // request, good or bad, so the wait below ends even when some fail; ok counts the good ones.
    int done = 0, ok = 0;
    std::string first_error;
    // co_spawn gets the lambda itself, not a call of it, and so keeps the closure with its conn
    // alive. The counters are references into this coroutine's frame, which therefore must not end
    // before all 100 are done.
    for (int i = 0; i < 100; ++i)
      asio::co_spawn(io, [&, conn = *c]() -> Task<void> {
        auto st = co_await conn->OpenRequest(Get(srv.port, "/small"), true);
        // A request that could not be opened adds nothing to first_error; it shows only as a lower
        // ok.
        if (st) {
          auto rr = co_await (*st)->ReadResponse();
          auto e = co_await CheckBody(*st, 1024);
          if (rr && rr->status == 200 && e.empty()) ++ok;
          else if (first_error.empty()) first_error = e;
        }
        ++done;
      }, asio::detached);
    while (done < 100) co_await Sleep(std::chrono::milliseconds(5));
    // For instance, three bodies cut at 512 bytes would read "97 of 100: body of 512".
    if (ok != 100) co_return std::to_string(ok) + " of 100: " + first_error;
    (*c)->Close();
    co_return "";
  }());
  EXPECT_EQ(err, "") << srv.peer->Output();
}

TEST(Http3Interop, OurClientReadsNgtcp2ServersTrailers) {
  REQUIRE_PROGRAMS("gtlsserver");
  // The option makes the server send trailers after the body; apart from it the setup is that of
  // the test above.
  Ngtcp2Server srv({"--send-trailers"});
  ASSERT_TRUE(srv.Ready()) << srv.peer->Output();
  asio::io_context io;
  auto err = RunIo(io, [&]() -> Task<std::string> {
    auto c = co_await DialH3(io, srv.port);
    if (!c) co_return "dial: " + c.error().text;
    auto s = co_await (*c)->OpenRequest(Get(srv.port, "/small"), true);
    if (!s) co_return "open";
    auto r = co_await (*s)->ReadResponse();
    if (!r || r->status != 200) co_return "response";
    if (auto e = co_await CheckBody(*s, 1024); !e.empty()) co_return e;
    // Asked only after CheckBody has read to the end, because trailers follow the last body byte.
    // Their presence is checked, not their names or values.
    if ((*s)->Trailers().empty()) co_return "no trailers";
    (*c)->Close();
    co_return "";
  }());
  EXPECT_EQ(err, "") << srv.peer->Output();
}

// ngtcp2's client fetches 100 paths at once from our server, each its own
// length of the pattern.
TEST(Http3Interop, Ngtcp2ClientFetchesAHundredPathsFromOurServer) {
  REQUIRE_PROGRAMS("gtlsclient");
  WorkDir dir;
  fs::create_directories(dir.path / "dl");
  asio::io_context io;
  auto path = quic::BindUdp(io.get_executor(), *quic::PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(path);
  auto server = quic::Server::Listen(*path, kalvento::testing::QuicServerConfig("h3"));
  // Read before the io thread starts, while nothing else touches the server.
  const std::uint16_t port = server->LocalAddress().port();
  // Every path gets a length of its own, from 1000 bytes for p0 to 406801 for p99. All bodies
  // start at pattern offset 0, so the length is what exposes two swapped downloads.
  auto size_of = [](int i) { return static_cast<std::uint64_t>(1000 + 4099 * i); };
  // Holds each accepted connection for the close at the end. Only code running on io touches it,
  // so it needs no lock.
  std::vector<std::shared_ptr<Connection>> conns;
  asio::co_spawn(io, [&]() -> Task<void> {
    for (;;) {
      auto c = co_await server->Accept();
      if (!c) break;
      auto h3 = Connection::New(*c, Config{}, true);
      conns.push_back(h3);
      // h3 is captured by value: the loop's own variable is gone on the next turn, while this
      // coroutine serves on.
      asio::co_spawn(io, [h3, size_of]() -> Task<void> {
        if (!co_await h3->Start()) co_return;
        Connection::Handler handler = [size_of](StreamPtr s, Request req) -> Task<void> {
          // Skips the two characters "/p": "/p42" gives 42, and so a body of 1000 + 4099 * 42 =
          // 173158 bytes.
          const int i = std::atoi(req.path.c_str() + 2);  // "/p<i>"
          const std::uint64_t n = size_of(i);
          Response ok;
          ok.status = 200;
          ok.headers.push_back({"content-length", std::to_string(n)});
          ok.headers.push_back({"content-type", "application/octet-stream"});
          if (!co_await s->Respond(ok)) co_return;
          Bytes body(n);
          FillPattern(0, body);
          if (!co_await s->Write(body)) co_return;
          (void)s->CloseWrite();
        };
        // handler is a local of this coroutine and stays in place as long as Serve is awaited.
        co_await h3->Serve(handler);
      }, asio::detached);
    }
  }, asio::detached);
  // The server needs its own thread because the test thread blocks below, polling the client
  // process.
  std::thread io_thread([&] { io.run_for(std::chrono::seconds(180)); });
  std::vector<std::string> argv = {"gtlsclient", "-q", "--exit-on-all-streams-close", "--download",
                                   (dir.path / "dl").string(), "127.0.0.1", std::to_string(port)};
  for (int i = 0; i < 100; ++i) argv.push_back("https://127.0.0.1:" + std::to_string(port) + "/p" + std::to_string(i));
  auto client = Peer::Start(argv);
  ASSERT_TRUE(client);
  // At most 1800 waits of 100 ms, 180 seconds, the same bound as the io thread's. Normally the
  // client leaves by itself once all its streams are closed.
  for (int i = 0; i < 1800 && client->Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int status = client->Stop();
  // Connections and server belong to the io thread, so they are closed there. The references stay
  // good because the join comes before any local goes away; if run_for has already ended, this
  // simply never runs.
  asio::post(io, [&] {
    for (auto& c : conns) c->Close();
    server->Close();
    io.stop();
  });
  io_thread.join();
  EXPECT_EQ(status, 0) << client->Output();
  for (int i = 0; i < 100; ++i) {
    // A file that was never written reads as empty and fails the size check, since the shortest
    // body is 1000 bytes.
    std::ifstream f(dir.path / "dl" / ("p" + std::to_string(i)), std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(got.size(), size_of(i)) << i;
    EXPECT_TRUE(MatchesPattern(ByteView(reinterpret_cast<const std::uint8_t*>(got.data()), got.size()), 0)) << i;
  }
}

// ngtcp2's client resumes against our early server: the first run keeps
// the session and transport parameters, the second sends its request as
// 0-RTT on them and gets the whole body.
TEST(Http3Interop, Ngtcp2ClientResumesWith0RttAgainstOurServer) {
  REQUIRE_PROGRAMS("gtlsclient");
  WorkDir dir;
  asio::io_context io;
  auto path = quic::BindUdp(io.get_executor(), *quic::PeerAddress::Parse("127.0.0.1", 0));
  ASSERT_TRUE(path);
  auto cfg = kalvento::testing::QuicServerConfig("h3");
  // Tickets let a later connection resume, and accept_early_data with ListenEarly lets it send
  // before the handshake is done. One server with this config takes both runs, so the second can
  // use what the first was given.
  cfg.tls.tickets = quic::ServerTickets::Make();
  cfg.tls.accept_early_data = true;
  auto server = quic::Server::ListenEarly(*path, cfg);
  const std::uint16_t port = server->LocalAddress().port();
  // A compile-time constant, so the handler below can use it without capturing anything.
  constexpr std::uint64_t kSize = 70000;
  std::vector<std::shared_ptr<Connection>> conns;
  // Atomic because the io thread counts while the test thread polls and reads.
  std::atomic<int> resumed{0}, early{0};
  asio::co_spawn(io, [&]() -> Task<void> {
    for (;;) {
      auto c = co_await server->Accept();
      if (!c) break;
      auto h3 = Connection::New(*c, Config{}, true);
      conns.push_back(h3);
      // This lambda is called at once and its object dies right after, so it captures nothing: all
      // it needs comes as parameters, which live in the coroutine's frame.
      asio::co_spawn(io, [](quic::ConnPtr q, std::atomic<int>* resumed, std::atomic<int>* early) -> Task<void> {
        // An early connection is handed over before its handshake ends, and the two questions
        // below are put only once it has. Serving runs in a separate coroutine, so a 0-RTT request
        // need not wait for this.
        if (!co_await q->HandshakeComplete()) co_return;
        if (q->Resumed()) ++*resumed;
        if (q->EarlyDataAccepted()) ++*early;
      }(*c, &resumed, &early), asio::detached);
      asio::co_spawn(io, [h3]() -> Task<void> {
        if (!co_await h3->Start()) co_return;
        Connection::Handler handler = [](StreamPtr s, Request) -> Task<void> {
          Response ok;
          ok.status = 200;
          ok.headers.push_back({"content-length", std::to_string(kSize)});
          if (!co_await s->Respond(ok)) co_return;
          Bytes body(kSize);
          FillPattern(0, body);
          if (!co_await s->Write(body)) co_return;
          (void)s->CloseWrite();
        };
        co_await h3->Serve(handler);
      }, asio::detached);
    }
  }, asio::detached);
  std::thread io_thread([&] { io.run_for(std::chrono::seconds(120)); });
  // Runs the client once; returns "" or what went wrong. The name is at once the download
  // directory, the request path and the file name, so run("first") ends up in first/first. The
  // session and parameter files lie outside it and are shared by both runs.
  auto run = [&](const std::string& name) {
    fs::create_directories(dir.path / name);
    auto client = Peer::Start({"gtlsclient", "-q", "--exit-on-all-streams-close", "--download",
                               (dir.path / name).string(), "--session-file", (dir.path / "session").string(),
                               "--tp-file", (dir.path / "tp").string(), "127.0.0.1", std::to_string(port),
                               "https://127.0.0.1:" + std::to_string(port) + "/" + name});
    if (!client) return std::string("not started");
    for (int i = 0; i < 600 && client->Running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int status = client->Stop();
    std::ifstream f(dir.path / name / name, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The exit status goes first: the client's own output says more than a short body would.
    if (status != 0) return "exit " + std::to_string(status) + ": " + client->Output();
    if (got.size() != kSize ||
        !MatchesPattern(ByteView(reinterpret_cast<const std::uint8_t*>(got.data()), got.size()), 0))
      return "body of " + std::to_string(got.size());
    return std::string();
  };
  EXPECT_EQ(run("first"), "");
  // Without both files the second run would have nothing to resume from.
  EXPECT_TRUE(fs::exists(dir.path / "session") && fs::exists(dir.path / "tp"));
  EXPECT_EQ(run("again"), "");
  // The client may be gone before the server's counting coroutine has run, so allow it up to five
  // seconds (500 times 10 ms).
  for (int i = 0; i < 500 && early.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  asio::post(io, [&] {
    for (auto& c : conns) c->Close();
    server->Close();
    io.stop();
  });
  io_thread.join();
  // Exactly one of the two connections: the first run has no session yet, so a count of 2 would be
  // as wrong as 0.
  EXPECT_EQ(resumed.load(), 1);
  EXPECT_EQ(early.load(), 1);
}

// Debian's caddy (quic-go's HTTP/3 inside) serving a file and proxying
// POSTs to an echo behind it: our client GETs 1 MiB, POSTs 1 MiB that
// comes back whole, then makes 100 requests at once.
TEST(Http3Interop, OurClientGetsAndPostsAMebibyteThroughCaddy) {
  REQUIRE_PROGRAMS("caddy", kalvento::testing::kPython);
  WorkDir dir;
  const auto& pki = kalvento::testing::QuicTestPki();
  fs::create_directories(dir.path / "www");
  WriteFile(dir.path / "cert.pem", pki.leaf.cert_pem);
  WriteFile(dir.path / "key.pem", pki.leaf.key_pem);
  kalvento::testing::WritePatternFile((dir.path / "www" / "file").string(), 1 << 20);
  kalvento::testing::WritePatternFile((dir.path / "www" / "small").string(), 1024);
  // The script reads just as many body bytes as content-length says, and none without that header,
  // then sends them back.
  WriteFile(dir.path / "echo.py",
            "import http.server, sys\n"
            "class H(http.server.BaseHTTPRequestHandler):\n"
            "    protocol_version = 'HTTP/1.1'\n"
            "    def do_POST(self):\n"
            "        b = self.rfile.read(int(self.headers.get('content-length', 0)))\n"
            "        self.send_response(200)\n"
            "        self.send_header('content-length', str(len(b)))\n"
            "        self.end_headers()\n"
            "        self.wfile.write(b)\n"
            "    def log_message(self, *a):\n"
            "        pass\n"
            "http.server.ThreadingHTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n");
  const auto echo_port = FreePort(Proto::TCP);
  auto echo = Peer::Start({kalvento::testing::kPython, (dir.path / "echo.py").string(), std::to_string(echo_port)});
  // The echo must be listening before any request reaches it through the proxy.
  ASSERT_TRUE(echo && kalvento::testing::WaitPort(echo->pid(), Proto::TCP, echo_port));
  std::string why;
  auto caddy = kalvento::testing::CaddyPeer::Start(
      dir.path, (dir.path / "cert.pem").string(), (dir.path / "key.pem").string(),
      "\thandle /echo {\n\t\treverse_proxy 127.0.0.1:" + std::to_string(echo_port) + "\n\t}\n\thandle {\n\t\troot * " +
          (dir.path / "www").string() + "\n\t\tfile_server\n\t}",
      &why);
  ASSERT_TRUE(caddy.peer) << why;
  const std::uint16_t port = caddy.port;
  asio::io_context io;
  auto err = RunIo(io, [&]() -> Task<std::string> {
    auto c = co_await DialH3(io, port);
    if (!c) co_return "dial: " + c.error().text;
    auto s = co_await (*c)->OpenRequest(Get(port, "/file"), true);
    if (!s) co_return "open: " + s.error().text;
    auto r = co_await (*s)->ReadResponse();
    if (!r) co_return "response: " + r.error().text;
    if (r->status != 200 || Header(r->headers, "content-length") != "1048576")
      co_return "GET response " + std::to_string(r->status);
    if (auto e = co_await CheckBody(*s, 1 << 20); !e.empty()) co_return "GET " + e;

    Request post = Get(port, "/echo");
    post.method = "POST";
    // Needed by the script behind the proxy: without a length it would read nothing and echo an
    // empty body.
    post.headers.push_back({"content-length", std::to_string(1 << 20)});
    auto p = co_await (*c)->OpenRequest(post, false);
    if (!p) co_return "open post";
    Bytes chunk(64 * 1024);
    for (std::uint64_t off = 0; off < (1 << 20); off += chunk.size()) {
      FillPattern(off, chunk);
      if (auto w = co_await (*p)->Write(chunk); !w) co_return "post write: " + w.error().text;
    }
    (void)(*p)->CloseWrite();
    auto pr = co_await (*p)->ReadResponse();
    if (!pr) co_return "POST response: " + pr.error().text;
    if (pr->status != 200) co_return "POST status " + std::to_string(pr->status);
    // Here the bytes really are the upload, back through the proxy and the script, since /echo has
    // no file behind it.
    if (auto e = co_await CheckBody(*p, 1 << 20); !e.empty()) co_return "POST " + e;

    // As in the ngtcp2 test: the counters live in this frame, so the loop below waits for all 100
    // requests before the frame may end.
    int done = 0, ok = 0;
    std::string first_error;
    for (int i = 0; i < 100; ++i)
      asio::co_spawn(io, [&, conn = *c]() -> Task<void> {
        auto st = co_await conn->OpenRequest(Get(port, "/small"), true);
        if (st) {
          auto rr = co_await (*st)->ReadResponse();
          auto e = co_await CheckBody(*st, 1024);
          if (rr && rr->status == 200 && e.empty()) ++ok;
          else if (first_error.empty()) first_error = e;
        }
        ++done;
      }, asio::detached);
    while (done < 100) co_await Sleep(std::chrono::milliseconds(5));
    if (ok != 100) co_return std::to_string(ok) + " of 100: " + first_error;
    (*c)->Close();
    co_return "";
  }());
  EXPECT_EQ(err, "") << caddy.peer->Output();
}

}  // namespace
}  // namespace platform::http3
