// Relay and WebSocket masking against independent programs on loopback:
// socat and nc as the far end of a relay, python3-websockets as a WebSocket
// server that checks our masking.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/net/relay/relay.h"
#include "common/net/relay/testutil.h"
#include "common/net/relay/websocket.h"
#include "peer.h"

namespace drovane::net {
namespace {

using namespace relay::testing;
using kalvento::testing::FreePort;
using kalvento::testing::Peer;
using kalvento::testing::Proto;
using kalvento::testing::WaitPort;

// A temporary folder the test owns.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp replaces the X's in place, so the template has to be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/drovane-relay-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const char* name) const { return (path / name).string(); }
};

// A file that can't be opened comes back as an empty string, so a missing capture shows up as a
// content mismatch.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns only once the peer listens on the port, so callers may dial straight away. A failure is
// recorded here and gives null; ASSERT macros can't be used in a function that returns a value, so
// callers assert on the pointer.
std::unique_ptr<Peer> start_peer(const std::vector<std::string>& argv, std::uint16_t port) {
  std::string why;
  auto p = Peer::Start(argv, &why);
  EXPECT_TRUE(p) << why;
  if (p && !WaitPort(p->pid(), Proto::TCP, port)) {
    ADD_FAILURE() << p->Command() << " did not listen: " << p->Output();
    return nullptr;
  }
  return p;
}

// How both relayed connections are presented to Relay.
struct Shape {
  const char* name;
  std::function<ConnPtr(ConnPtr)> wrap;
};
// The first shape hands Relay the socket itself. The second wraps it in a layer that may be
// bypassed neither for reading nor for writing, which keeps the relay off splice.
const Shape kShapes[] = {
    {"splice between plain sockets", [](ConnPtr c) { return c; }},
    {"buffers through layers",
     [](ConnPtr c) -> ConnPtr { return std::make_shared<Passthrough>(c, false, false); }},
};

class RelayPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = ListenTcp(ex, loopback());
    ASSERT_TRUE(l);
    listener = *l;
  }

  // Accepts one client, dials the peer and relays between them; the future
  // is ready once Relay returned.
  std::future<void> relay_to(std::uint16_t peer_port, const Shape& shape) {
    // Shared because the task outlives this call and is what fulfils the promise.
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    spawn(ex, [p, shape, peer_port, ex = ex, l = listener]() -> Task<void> {
      auto left = co_await l->Accept();
      EXPECT_TRUE(left);
      auto right = co_await DialTcp(ex, loopback(peer_port));
      EXPECT_TRUE(right);
      // The promise is fulfilled even when the accept or the dial failed, so a waiting test
      // reports that failure instead of also running into its timeout.
      if (left && right) co_await Relay(shape.wrap(*left), shape.wrap(*right));
      p->set_value();
    }, "relay");
    return f;
  }

  // Declared first because ex is taken from it; members are destroyed in reverse, so the listener
  // goes before the pool.
  IoPool pool{2};
  Executor ex = pool.at(0);
  std::shared_ptr<TcpListener> listener;
};

TEST_F(RelayPeerTest, ClientHalfClosesAndTheServerStillAnswers) {
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    TempDir dir;
    const auto got = dir.file("got");
    const auto port = FreePort(Proto::TCP);
    // Answers only after it has seen the end of what the client sends.
    auto peer = start_peer({"socat", "-t", "10", fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr", port),
                            fmt::format("SYSTEM:cat > {}; echo reply-after-eof", got)},
                           port);
    ASSERT_TRUE(peer);
    auto relay = relay_to(port, shape);
    Client c;
    ASSERT_EQ(c.Connect(port_of(listener->Addr())), 0);
    c.Send("hello");
    c.ShutdownWrite();
    EXPECT_EQ(c.ReadToEnd(), std::pair(std::string("reply-after-eof\n"), 0));
    ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);
    // cat exited before the reply was echoed, so the file is complete by now.
    EXPECT_EQ(slurp(got), "hello");
  }
}

TEST_F(RelayPeerTest, ServerEndsFirstAndTheClientStillSends) {
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    TempDir dir;
    const auto banner = dir.file("banner"), got = dir.file("got");
    // The temporary stream closes at the end of this statement, so the banner is on disk before nc
    // opens it.
    std::ofstream(banner) << "banner\n";
    const auto port = FreePort(Proto::TCP);
    // -N: shut the write side down at the end of its input, keep reading.
    auto peer = start_peer(
        {"sh", "-c", fmt::format("exec nc -N -l 127.0.0.1 {} < {} > {}", port, banner, got)}, port);
    ASSERT_TRUE(peer);
    auto relay = relay_to(port, shape);
    Client c;
    ASSERT_EQ(c.Connect(port_of(listener->Addr())), 0);
    // Reading to the end before sending anything makes sure the server's direction has finished
    // first.
    EXPECT_EQ(c.ReadToEnd(), std::pair(std::string("banner\n"), 0));
    c.Send("late data");
    c.ShutdownWrite();
    ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);
    // Waits up to 5 s (500 times 10 ms) for nc to exit, after which nothing more is written to its
    // output file.
    for (int i = 0; i < 500 && peer->Running(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(peer->Running());
    EXPECT_EQ(slurp(got), "late data");
  }
}

// ---- WebSocket ----

constexpr const char* kEchoServer = R"(
import asyncio, sys, websockets

async def echo(ws):
    async for message in ws:
        await ws.send(message)

async def main():
    async with websockets.serve(echo, "127.0.0.1", int(sys.argv[1])):
        await asyncio.Future()

asyncio.run(main())
)";

// Loops because recv may return less than asked. An end or an error before n bytes gives false; n
// of zero succeeds without touching the socket, which empty payloads rely on.
bool read_exact(const Client& c, void* p, std::size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t got = ::recv(c.fd, b, n, 0);
    if (got <= 0) return false;
    b += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// A client frame: FIN, the opcode, the mask (little-endian) and the payload
// masked with MaskWebSocket.
std::string client_frame(std::uint8_t opcode, std::string payload, std::uint32_t mask) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  // The high bit of the second byte marks the frame as masked. A length of 16 fits beside it
  // (0x90); 301 is sent as 126, then 01 2d; 70000 as 127, then eight bytes ending in 01 11 70.
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i)));
  }
  // Lowest byte first: 0x04030201 is sent as 01 02 03 04. MaskWebSocket must apply the bytes in
  // this same order, or the server unmasks to something else.
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(mask >> (8 * i)));
  MaskWebSocket(mask, std::span(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()));
  return f + payload;
}

// One unmasked server frame: its opcode and payload.
std::pair<int, std::string> server_frame(const Client& c) {
  std::uint8_t h[2];
  if (!read_exact(c, h, 2)) return {-1, {}};
  std::uint64_t n = h[1] & 0x7f;
  if (n >= 126) {
    std::uint8_t ext[8];
    // The extended length is big-endian: for 301 the bytes 01 2d fold to 1 * 256 + 45.
    const int len = n == 126 ? 2 : 8;
    if (!read_exact(c, ext, len)) return {-1, {}};
    n = 0;
    for (int i = 0; i < len; ++i) n = (n << 8) | ext[i];
  }
  std::string payload(n, '\0');
  if (!read_exact(c, payload.data(), n)) return {-1, {}};
  return {h[0] & 0x0f, payload};
}

TEST(WebSocketPeerTest, FramesWeMaskAreEchoedByAnIndependentServer) {
  TempDir dir;
  const auto script = dir.file("echo.py");
  std::ofstream(script) << kEchoServer;
  const auto port = FreePort(Proto::TCP);
  // Debian's interpreter has python3-websockets.
  auto peer = start_peer({kalvento::testing::kPython, script, std::to_string(port)}, port);
  ASSERT_TRUE(peer);

  Client c;
  ASSERT_EQ(c.Connect(port), 0);
  const std::string key = "MDEyMzQ1Njc4OWFiY2RlZg==";
  c.Send(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: {}\r\nSec-WebSocket-Version: 13\r\n\r\n",
                     port, key));
  std::string head;
  // Read one byte at a time, so that nothing behind the blank line, where frames begin, is
  // swallowed.
  while (head.find("\r\n\r\n") == std::string::npos) {
    char ch;
    ASSERT_TRUE(read_exact(c, &ch, 1)) << head;
    head.push_back(ch);
  }
  EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: " + GetWebSocketSecAccept(key) + "\r\n"), std::string::npos) << head;

  std::string big(70000, '\0');
  // 131 is odd, so each run of 256 bytes holds every value once (7, 138, 13 and so on), and
  // shifted or wrongly masked bytes show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  // The sizes 16, 0, 1, 301 and 70000 reach all three length encodings. The big payload isn't
  // valid UTF-8, so it has to go as binary (2), not text (1).
  struct Case {
    std::uint8_t opcode;
    std::string payload;
    std::uint32_t mask;
  } cases[] = {
      {1, "hello, websocket", 0x04030201},
      {1, "", 0xdeadbeef},
      {1, "x", 0x0a0b0c0d},
      {2, std::string(301, '\x5a'), 0x9e3779b9},
      {2, big, 0x13572468},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.payload.size());
    // All cases share one connection, so a frame with a wrong length would also upset those after
    // it.
    c.Send(client_frame(tc.opcode, tc.payload, tc.mask));
    auto [op, echoed] = server_frame(c);
    EXPECT_EQ(op, tc.opcode);
    // Compared as a bool so that a mismatch doesn't print 70000 bytes.
    EXPECT_TRUE(echoed == tc.payload) << "echo of " << echoed.size() << " bytes differs";
  }
}

}  // namespace
}  // namespace drovane::net
