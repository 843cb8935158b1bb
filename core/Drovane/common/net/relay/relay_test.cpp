#include "common/net/relay/relay.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/net/relay/early.h"
#include "common/net/relay/handoff.h"
#include "common/net/relay/in_place.h"
#include "common/net/relay/testutil.h"
#include "testing/hold_thread.h"
#include "testing/pattern.h"

namespace drovane::net {
namespace {

using namespace relay::testing;

using kalvento::testing::Pattern;

class RelayTest : public ::testing::Test {
 protected:
  IoPool pool{2};
  Executor ex = pool.at(0);
};

// How the source and destination of a copy are presented to it.
struct Shape {
  const char* name;
  std::function<ConnPtr(ConnPtr)> wrap_src, wrap_dst;
};

ConnPtr as_is(ConnPtr c) { return c; }

const Shape kShapes[] = {
    {"plain sockets (splice)", as_is, as_is},
    {"replaceable layers (splice)", [](ConnPtr c) -> ConnPtr { return std::make_shared<Passthrough>(c, true, true); },
     [](ConnPtr c) -> ConnPtr { return std::make_shared<Passthrough>(c, true, true); }},
    {"layer on the reader (buffers)", [](ConnPtr c) -> ConnPtr { return std::make_shared<Passthrough>(c, false, true); },
     as_is},
    {"layer on the writer (buffers)", as_is,
     [](ConnPtr c) -> ConnPtr { return std::make_shared<Passthrough>(c, true, false); }},
};

// The copy reports the count and no error at the clean end; it neither
// closes nor half-closes its destination (the caller does).
TEST_F(RelayTest, CopyMovesEveryByteInOrderAndEndsCleanly) {
  const std::string data = Pattern(3 << 20);
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    auto a = tcp_pair(ex), b = tcp_pair(ex);
    auto src = shape.wrap_src(a.server);
    auto dst = shape.wrap_dst(b.client);
    spawn(ex, [=]() -> Task<void> {
      auto r = co_await Copy(dst, src);
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.n, data.size());
      (void)b.client->CloseWrite();
    }, "copy");
    spawn(ex, [&, c = a.client]() -> Task<void> {
      co_await c->Write(bytes(data));
      (void)c->CloseWrite();
    }, "writer");
    auto [got, err] = RunOn(ex, [&]() { return read_all(b.server); });
    EXPECT_FALSE(err);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

// A destination whose peer reset the connection, with the reset already
// reported to an earlier read: writing to it fails with EPIPE, which must be
// an error of the copy, not a signal that ends the process.
TEST_F(RelayTest, CopyToAResetPeerFailsWithoutSigpipe) {
  struct sigaction saved {};
  ::sigaction(SIGPIPE, nullptr, &saved);
  for (bool ignored : {false, true}) {
    struct sigaction sa {};
    sa.sa_handler = ignored ? SIG_IGN : SIG_DFL;
    ::sigaction(SIGPIPE, &sa, nullptr);
    for (const auto& shape : kShapes) {
      SCOPED_TRACE(std::string(shape.name) + (ignored ? ", SIGPIPE ignored" : ", SIGPIPE default"));
      auto a = tcp_pair(ex), b = tcp_pair(ex);
      auto r = RunOn(ex, [&]() -> Task<IoResult> {
        co_await b.client->Write(bytes("unread"));
        // Closing with unread bytes sends a reset.
        (void)b.server->Close();
        std::uint8_t buf[8];
        IoResult rd;
        for (int i = 0; i < 100 && !rd.err; ++i) rd = co_await b.client->Read(buf);
        EXPECT_TRUE(rd.err.is_errno(ECONNRESET)) << rd.err.text();
        co_await a.client->Write(bytes("data"));
        (void)a.client->CloseWrite();
        co_return co_await Copy(shape.wrap_dst(b.client), shape.wrap_src(a.server));
      });
      EXPECT_TRUE(r.err.is_errno(EPIPE)) << r.err.text();
    }
  }
  ::sigaction(SIGPIPE, &saved, nullptr);
}

TEST_F(RelayTest, CachedBytesGoFirstAndTheLayerIsThenBypassed) {
  auto a = tcp_pair(ex), b = tcp_pair(ex);
  auto cached = std::make_shared<Cached>(a.server, "cached-");
  spawn(ex, [=]() -> Task<void> {
    auto r = co_await Copy(b.client, cached);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, 13u);
    (void)b.client->CloseWrite();
  }, "copy");
  auto [got, err] = RunOn(ex, [&]() -> Task<std::pair<std::string, Error>> {
    co_await a.client->Write(bytes("stream"));
    (void)a.client->CloseWrite();
    co_return co_await read_all(b.server);
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(got, "cached-stream");
  EXPECT_EQ(cached->reads.load(), 0);
}

TEST_F(RelayTest, CachedBytesBehindAReplaceableLayerAreFound) {
  auto a = tcp_pair(ex), b = tcp_pair(ex);
  auto cached = std::make_shared<Cached>(a.server, "held:");
  auto outer = std::make_shared<Passthrough>(cached, true, true);
  spawn(ex, [=]() -> Task<void> {
    co_await Copy(b.client, outer);
    (void)b.client->CloseWrite();
  }, "copy");
  auto [got, err] = RunOn(ex, [&]() -> Task<std::pair<std::string, Error>> {
    co_await a.client->Write(bytes("tail"));
    (void)a.client->CloseWrite();
    co_return co_await read_all(b.server);
  });
  EXPECT_EQ(got, "held:tail");
  EXPECT_EQ(outer->reads.load() + cached->reads.load(), 0);
}

TEST_F(RelayTest, EarlyConnectionsFirstWriteCarriesItsHandshake) {
  auto a = tcp_pair(ex), b = tcp_pair(ex);
  auto early = std::make_shared<Early>(b.client, "HDR|");
  auto outer = std::make_shared<Passthrough>(early, true, true);
  EXPECT_TRUE(NeedHandshake(early));
  EXPECT_TRUE(NeedHandshake(outer));
  EXPECT_FALSE(NeedHandshake(b.client));
  spawn(ex, [=]() -> Task<void> {
    auto r = co_await Copy(outer, a.server);
    EXPECT_FALSE(r.err);
    (void)b.client->CloseWrite();
  }, "copy");
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    co_await a.client->Write(bytes("one"));
    std::string first;
    std::uint8_t buf[64];
    while (first.size() < 7) {
      auto r = co_await b.server->Read(buf);
      if (r.err) break;
      first.append(reinterpret_cast<char*>(buf), r.n);
    }
    EXPECT_EQ(first, "HDR|one");
    co_await a.client->Write(bytes("two"));
    (void)a.client->CloseWrite();
    auto [rest, err] = co_await read_all(b.server);
    EXPECT_FALSE(err);
    co_return first + rest;
  });
  EXPECT_EQ(got, "HDR|onetwo");
  // Only the first write went through the early layer.
  EXPECT_EQ(early->writes.load(), 1);
  EXPECT_FALSE(NeedHandshake(outer));
}

TEST_F(RelayTest, NeedHandshakeAsksTheFirstEarlyLayer) {
  auto p = tcp_pair(ex);
  auto inner_early = std::make_shared<Early>(p.client, "x");
  struct Done final : public Passthrough, public EarlyConn {
    using Passthrough::Passthrough;
    bool NeedHandshake() override { return false; }
  };
  auto outer_done = std::make_shared<Done>(inner_early, true, true);
  EXPECT_FALSE(NeedHandshake(outer_done));
  EXPECT_FALSE(NeedHandshake(std::make_shared<Opaque>(inner_early)));
  EXPECT_FALSE(NeedHandshake(nullptr));
}

// Runs Relay(left, right) as a task; the future is ready when it returned.
std::future<void> start_relay(const Executor& ex, ConnPtr left, ConnPtr right) {
  auto p = std::make_shared<std::promise<void>>();
  auto f = p->get_future();
  spawn(ex, [=]() -> Task<void> {
    co_await Relay(left, right);
    p->set_value();
  }, "relay");
  return f;
}

// Runs send on ex, then gives the io thread a turn, whose poller takes the
// readiness of what was sent in before any relay reads it.
void queue_before_relay(const Executor& ex, const std::function<Task<void>()>& send) {
  RunOn(ex, [&]() -> Task<void> {
    co_await send();
    boost::asio::steady_timer t(ex, 20ms);
    co_await t.async_wait(boost::asio::use_awaitable_t<Executor>{});
  });
}

// The left's bytes and end may also be queued, and seen by the poller,
// before the relay reads them (the end behind the bytes raises no new
// readiness then).
TEST_F(RelayTest, HalfCloseFromTheLeftKeepsTheOtherDirectionFlowing) {
  struct Case {
    const char* name;
    std::function<ConnPtr(ConnPtr)> wrap;
    bool queued = false;
  } cases[] = {
      {"plain", as_is},
      {"plain, queued before", as_is, true},
      // CloseWrite is not supported by the layer: it is found further down.
      {"behind layers", [](ConnPtr c) -> ConnPtr {
         return std::make_shared<Passthrough>(std::make_shared<Passthrough>(c, false, false), false, false);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = tcp_pair(ex), b = tcp_pair(ex);
    auto end_left = [&]() -> Task<void> {
      co_await a.client->Write(bytes("ping"));
      (void)a.client->CloseWrite();
    };
    std::future<void> relay;
    if (tc.queued) {
      queue_before_relay(ex, end_left);
    }
    relay = start_relay(ex, tc.wrap(a.server), tc.wrap(b.client));
    auto back = RunOn(ex, [&]() -> Task<std::string> {
      if (!tc.queued) co_await end_left();
      auto [at_right, err] = co_await read_all(b.server);
      EXPECT_EQ(at_right, "ping");
      EXPECT_FALSE(err);
      // The right peer still sends after it saw the end.
      auto w = co_await b.server->Write(bytes("pong"));
      EXPECT_FALSE(w.err);
      (void)b.server->CloseWrite();
      auto [at_left, err2] = co_await read_all(a.client);
      EXPECT_FALSE(err2);
      co_return at_left;
    });
    EXPECT_EQ(back, "pong");
    ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(a.server->socket().is_open());
    EXPECT_FALSE(b.client->socket().is_open());
  }
}

// The right ends first, while the relay runs or with its bytes and its end
// queued and seen by the poller before the relay reads them. Then the read
// that takes the bytes is short, and the end behind them raises no new
// readiness (nor does anything else: the left is silent until it has read
// to the end), so a relay that waited after a short read would hang.
TEST_F(RelayTest, RightEndingFirstHalfClosesLeft) {
  struct Case {
    const char* name;
    bool queued;
    std::function<ConnPtr(ConnPtr)> wrap;
  } cases[] = {
      {"while the relay runs", false, as_is},
      {"queued before (the splice pair)", true, as_is},
      {"queued before (behind a layer)", true,
       [](ConnPtr c) -> ConnPtr { return std::make_shared<Passthrough>(c, false, false); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = tcp_pair(ex), b = tcp_pair(ex);
    auto end_right = [&]() -> Task<void> {
      co_await b.server->Write(bytes("banner"));
      (void)b.server->CloseWrite();
    };
    std::future<void> relay;
    if (tc.queued) {
      queue_before_relay(ex, end_right);
      relay = start_relay(ex, tc.wrap(a.server), tc.wrap(b.client));
    } else {
      relay = start_relay(ex, tc.wrap(a.server), tc.wrap(b.client));
      RunOn(ex, end_right);
    }
    auto late = RunOn(ex, [&]() -> Task<std::string> {
      auto [at_left, err] = co_await read_all(a.client);
      EXPECT_EQ(at_left, "banner");
      EXPECT_FALSE(err);
      co_await a.client->Write(bytes("late"));
      (void)a.client->CloseWrite();
      auto [at_right, err2] = co_await read_all(b.server);
      EXPECT_FALSE(err2);
      co_return at_right;
    });
    EXPECT_EQ(late, "late");
    ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);
  }
}

TEST_F(RelayTest, AFailingDirectionClosesItsDestinationAndEndsBoth) {
  auto a = tcp_pair(ex), b = tcp_pair(ex);
  const Error injected = Error::New("injected read failure");
  auto left = std::make_shared<FailAfter>(a.server, 3, injected);
  auto relay = start_relay(ex, left, b.client);
  auto seen = RunOn(ex, [&]() -> Task<std::string> {
    co_await a.client->Write(bytes("abcdef"));
    // No half-close anywhere: only the failure ends the right side.
    auto [at_right, err] = co_await read_all(b.server);
    EXPECT_FALSE(err) << err.text();
    // The right-to-left copy ended too and left was closed.
    auto [at_left, err2] = co_await read_all(a.client);
    EXPECT_EQ(at_left, "");
    co_return at_right;
  });
  EXPECT_EQ(seen, "abc");
  ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(a.server->socket().is_open());
  EXPECT_FALSE(b.client->socket().is_open());
}

TEST_F(RelayTest, ADestinationThatCannotHalfCloseIsClosedWhole) {
  auto a = tcp_pair(ex), b = tcp_pair(ex);
  auto right = std::make_shared<Opaque>(b.client);
  auto relay = start_relay(ex, a.server, right);
  auto seen = RunOn(ex, [&]() -> Task<std::string> {
    co_await a.client->Write(bytes("only"));
    (void)a.client->CloseWrite();
    auto [at_right, err] = co_await read_all(b.server);
    EXPECT_FALSE(err);
    // Right is closed, so nothing comes back and left ends as well.
    auto [at_left, err2] = co_await read_all(a.client);
    EXPECT_EQ(at_left, "");
    co_return at_right;
  });
  EXPECT_EQ(seen, "only");
  ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(b.client->socket().is_open());
}

// The segments a socket has received so far: tcpi_segs_in, which glibc's
// tcp_info leaves out (it follows that struct's last field, four 64-bit
// rates and counts and tcpi_segs_out).
std::uint32_t segments_in(int fd) {
  static_assert(sizeof(tcp_info) == 104, "glibc's tcp_info ends at tcpi_total_retrans");
  std::uint8_t info[256] = {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len) != 0) return 0;
  constexpr std::size_t at = sizeof(tcp_info) + 4 * sizeof(std::uint64_t) + sizeof(std::uint32_t);
  std::uint32_t n = 0;
  if (len >= at + sizeof n) std::memcpy(&n, info + at, sizeof n);
  return n;
}

// A short answer with its end queued behind it reaches the client whole,
// with its end: from a plain socket in one segment (the bytes wait in the
// socket for the shutdown that follows them), from behind a layer (which
// ends the stream its own way) as before.
// A right end that lives on another io thread (a stream of a session whose
// connection is there) is copied to the left on its own thread when the
// left takes writes from anywhere (a socket, past layers that pass writes
// through): its bytes and its end reach the left while the relay's thread
// is held up. A left that writes through a layer of its own keeps the copy
// on the relay's thread.
TEST_F(RelayTest, ARightEndOnAnotherThreadIsCopiedThere) {
  struct Case {
    const char* name;
    std::function<ConnPtr(ConnPtr)> wrap_left;
    bool moves;
  } cases[] = {
      {"socket", as_is, true},
      {"socket behind a replaceable layer",
       [](ConnPtr c) -> ConnPtr { return std::make_shared<Passthrough>(c, true, true); }, true},
      {"a layer that writes itself", [](ConnPtr c) -> ConnPtr { return std::make_shared<Passthrough>(c, true, false); },
       false},
  };
  IoPool three{3};
  const auto relay_ex = three.at(0), right_ex = three.at(1), left_ex = three.at(2);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = tcp_pair(left_ex), b = tcp_pair(right_ex);
    // Read through a layer of its own: no splice, whatever the threads.
    auto right = std::make_shared<Passthrough>(b.client, false, true);
    auto relay = start_relay(relay_ex, tc.wrap_left(a.server), right);
    // Once a first byte made it across, the copy runs.
    auto first = RunOn(left_ex, [&]() -> Task<std::string> {
      EXPECT_FALSE((co_await b.server->Write(bytes("a"))).err);
      std::uint8_t c = 0;
      auto r = co_await a.client->Read(std::span(&c, 1));
      co_return r.err ? std::string() : std::string(1, static_cast<char>(c));
    });
    EXPECT_EQ(first, "a");
    std::future<std::pair<std::string, Error>> rest;
    {
      kalvento::testing::HoldThread hold(relay_ex);
      RunOn(right_ex, [&]() -> Task<void> {
        EXPECT_FALSE((co_await b.server->Write(bytes("rest"))).err);
        EXPECT_TRUE(b.server->CloseWrite());
      });
      rest = std::async(std::launch::async, [&] { return RunOn(left_ex, [&] { return read_all(a.client); }); });
      EXPECT_EQ(rest.wait_for(tc.moves ? 10s : 200ms) == std::future_status::ready, tc.moves);
    }
    auto [got, err] = rest.get();
    EXPECT_EQ(got, "rest");
    EXPECT_FALSE(err) << err.text();
    // The left's end finishes the other direction, and the relay.
    EXPECT_TRUE(a.client->CloseWrite());
    auto [back, back_err] = RunOn(right_ex, [&] { return read_all(b.server); });
    EXPECT_EQ(back, "");
    EXPECT_FALSE(back_err) << back_err.text();
    ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);
  }
}

TEST_F(RelayTest, AShortAnswerAndTheEndBehindItLeaveTogether) {
  for (const bool layer : {false, true}) {
    SCOPED_TRACE(layer ? "behind a layer" : "plain socket");
    auto a = tcp_pair(ex), b = tcp_pair(ex);
    queue_before_relay(ex, [&]() -> Task<void> {
      co_await b.server->Write(bytes("answer"));
      (void)b.server->CloseWrite();
    });
    const auto before = segments_in(a.client->NativeHandle());
    ConnPtr left = a.server;
    if (layer) left = std::make_shared<Passthrough>(a.server, true, true);
    auto relay = start_relay(ex, left, b.client);
    auto got = RunOn(ex, [&]() -> Task<std::string> {
      auto [at_left, err] = co_await read_all(a.client);
      EXPECT_FALSE(err);
      co_return at_left;
    });
    EXPECT_EQ(got, "answer");
    if (!layer) {
      EXPECT_EQ(segments_in(a.client->NativeHandle()) - before, 1u);
    }
    (void)a.client->CloseWrite();
    ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);
  }
}

TEST_F(RelayTest, BothDirectionsAtOnceThroughSplice) {
  const std::string up = Pattern(4 << 20), down = Pattern(5 << 20).substr(7);
  auto a = tcp_pair(ex), b = tcp_pair(ex);
  auto relay = start_relay(ex, a.server, b.client);
  auto at_right = std::make_shared<std::promise<std::string>>();
  auto at_right_f = at_right->get_future();
  spawn(ex, [&, at_right]() -> Task<void> {
    co_await a.client->Write(bytes(up));
    (void)a.client->CloseWrite();
  }, "left writer");
  spawn(ex, [&, at_right]() -> Task<void> {
    co_await b.server->Write(bytes(down));
    (void)b.server->CloseWrite();
  }, "right writer");
  spawn(ex, [&, at_right]() -> Task<void> { at_right->set_value((co_await read_all(b.server)).first); }, "right reader");
  auto at_left = RunOn(ex, [&]() -> Task<std::string> { co_return (co_await read_all(a.client)).first; });
  ASSERT_EQ(at_right_f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(at_left == down);
  EXPECT_TRUE(at_right_f.get() == up);
  ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);
}

// The pipes among this process's open descriptors.
int open_pipes() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (std::filesystem::read_symlink(e.path(), lec).string().starts_with("pipe:")) ++n;
  }
  return n;
}

// A splice direction holds a pipe only while bytes move: relays that have
// spliced and then gone idle hold none, so an idle connection costs its two
// sockets alone. The io thread keeps a few empty pipes for the next ones.
TEST_F(RelayTest, IdleRelaysHoldNoPipes) {
  constexpr int kRelays = 24;
  const int before = open_pipes();
  std::vector<Pair> lefts, rights;
  std::vector<std::future<void>> relays;
  for (int i = 0; i < kRelays; ++i) {
    auto a = tcp_pair(ex), b = tcp_pair(ex);
    relays.push_back(start_relay(ex, a.server, b.client));
    auto got = RunOn(ex, [&]() -> Task<std::string> {
      co_await a.client->Write(bytes("ping"));
      std::uint8_t buf[4];
      std::string s;
      while (s.size() < 4) {
        auto r = co_await b.server->Read(std::span(buf).first(4 - s.size()));
        if (r.err) break;
        s.append(reinterpret_cast<char*>(buf), r.n);
      }
      co_await b.server->Write(bytes("pong"));
      while (s.size() < 8) {
        auto r = co_await a.client->Read(std::span(buf).first(8 - s.size()));
        if (r.err) break;
        s.append(reinterpret_cast<char*>(buf), r.n);
      }
      co_return s;
    });
    EXPECT_EQ(got, "pingpong");
    lefts.push_back(a);
    rights.push_back(b);
  }
  EXPECT_LE(open_pipes() - before, 8) << "pipes held by " << kRelays << " idle relays";
  for (auto& a : lefts) (void)a.client->Close();
  for (auto& b : rights) (void)b.server->Close();
  for (auto& r : relays) ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
}


// A short exchange moves in buffers and makes no pipe; a bulk transfer on
// the same thread turns to splice (the pipe it used stays in the thread's
// cache).
TEST_F(RelayTest, ShortExchangesTakeNoPipeBulkDoes) {
  const int before = open_pipes();
  auto a = tcp_pair(ex), b = tcp_pair(ex);
  auto relay = start_relay(ex, a.server, b.client);
  const std::string bulk = Pattern(4 << 20);
  auto exchange = [&](const std::string& up) {
    spawn(ex, [&]() -> Task<void> { co_await a.client->Write(bytes(up)); }, "left writer");
    return RunOn(ex, [&]() -> Task<std::string> {
      std::string s;
      std::vector<std::uint8_t> buf(64 << 10);
      while (s.size() < up.size()) {
        auto r = co_await b.server->Read(std::span(buf).first(std::min(buf.size(), up.size() - s.size())));
        if (r.err) break;
        s.append(reinterpret_cast<char*>(buf.data()), r.n);
      }
      co_return s;
    });
  };
  EXPECT_EQ(exchange("GET / HTTP/1.0\r\n\r\n"), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(open_pipes(), before) << "a short exchange made a pipe";
  EXPECT_TRUE(exchange(bulk) == bulk);
  EXPECT_GT(open_pipes(), before) << "a bulk transfer did not splice";
  (void)a.client->Close();
  (void)b.server->Close();
  ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);
}


// A transfer that starts in small pieces (the buffered start) and grows past
// the splice threshold keeps every byte in order across the switch; the end
// that follows still half-closes, and the answer comes back after it.
TEST_F(RelayTest, ATransferGrowingPastTheSpliceThresholdKeepsEveryByte) {
  const int before = open_pipes();
  auto a = tcp_pair(ex), b = tcp_pair(ex);
  auto relay = start_relay(ex, a.server, b.client);
  const std::string data = Pattern(3 << 20);
  spawn(
      ex,
      [&]() -> Task<void> {
        // Small writes first, each read on its own, then large ones.
        std::size_t at = 0;
        for (std::size_t n = 1; at < 2 * kRelaySpliceAfter; n = n % 3000 + 997) {
          co_await a.client->Write(bytes(std::string_view(data).substr(at, n)));
          at += n;
          if (at / n % 8 == 0) co_await boost::asio::post(ex, boost::asio::use_awaitable_t<Executor>{});
        }
        for (; at < data.size(); at += 256 << 10)
          co_await a.client->Write(bytes(std::string_view(data).substr(at, 256 << 10)));
        (void)a.client->CloseWrite();
      },
      "left writer");
  auto [at_right, err] = RunOn(ex, [&]() -> Task<std::pair<std::string, Error>> { co_return co_await read_all(b.server); });
  EXPECT_FALSE(err);
  EXPECT_EQ(at_right.size(), data.size());
  EXPECT_TRUE(at_right == data) << "the bytes changed on the way";
  EXPECT_GT(open_pipes(), before) << "the bulk part did not splice";
  auto back = RunOn(ex, [&]() -> Task<std::string> {
    co_await b.server->Write(bytes("done"));
    (void)b.server->CloseWrite();
    auto [s, e] = co_await read_all(a.client);
    EXPECT_FALSE(e);
    co_return s;
  });
  EXPECT_EQ(back, "done");
  ASSERT_EQ(relay.wait_for(10s), std::future_status::ready);
}

// A small, fixed send buffer, so that a few kilobytes fill it. (A small
// receive buffer would not do: on loopback's large segments its window
// reopens only through the slow zero-window probes.)
void small_send_buffer(const std::shared_ptr<TcpConn>& c) {
  const int size = 4096;
  ASSERT_EQ(::setsockopt(c->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
}

// With every pipe of the io thread held by a direction whose destination
// does not read, the next relays and copies between plain sockets move their
// bytes in pooled buffers: every byte arrives in order, both ends count
// them, the ends half-close as on the splice path, and no pipe is made
// beyond the thread's cap. The stalled directions keep their bytes and
// finish once their readers read; their pipes then go back.
TEST_F(RelayTest, WithEveryPipeInUseBytesMoveInBuffers) {
  const int before = open_pipes();
  const std::string stalled_data = Pattern(512 << 10);
  struct Stalled {
    Pair a, b;
    std::future<void> relay;
  };
  std::vector<Stalled> stalled;
  for (int i = 0; i < kSplicePipesPerThread; ++i) {
    auto a = tcp_pair(ex), b = tcp_pair(ex);
    small_send_buffer(b.client);
    auto relay = start_relay(ex, a.server, b.client);
    spawn(ex, [c = a.client, &stalled_data]() -> Task<void> {
      co_await c->Write(bytes(stalled_data));
      (void)c->CloseWrite();
    }, "stalled writer");
    stalled.push_back({a, b, std::move(relay)});
  }
  ASSERT_TRUE(kalvento::testing::Eventually([&] { return open_pipes() - before >= 2 * kSplicePipesPerThread; }))
      << "pipes held: " << open_pipes() - before;

  const std::string up = Pattern(3 << 20), down = Pattern(2 << 20).substr(11);
  struct Case {
    const char* name;
    bool whole_relay;  // else one direction through Copy
  } cases[] = {{"relay", true}, {"copy", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = tcp_pair(ex), b = tcp_pair(ex);
    auto done = std::make_shared<std::promise<void>>();
    auto done_f = done->get_future();
    if (tc.whole_relay) {
      done_f = start_relay(ex, a.server, b.client);
    } else {
      spawn(ex, [=]() -> Task<void> {
        auto r = co_await Copy(b.client, a.server);
        EXPECT_FALSE(r.err) << r.err.text();
        EXPECT_EQ(r.n, up.size());
        (void)b.client->CloseWrite();
        done->set_value();
      }, "copy");
    }
    spawn(ex, [&]() -> Task<void> {
      co_await a.client->Write(bytes(up));
      (void)a.client->CloseWrite();
    }, "left writer");
    if (tc.whole_relay)
      spawn(ex, [&]() -> Task<void> {
        co_await b.server->Write(bytes(down));
        (void)b.server->CloseWrite();
      }, "right writer");
    auto at_right = std::async(std::launch::async, [&] { return RunOn(ex, [&]() { return read_all(b.server); }); });
    if (tc.whole_relay) {
      auto [at_left, err] = RunOn(ex, [&]() { return read_all(a.client); });
      EXPECT_FALSE(err) << err.text();
      EXPECT_TRUE(at_left == down) << at_left.size() << " of " << down.size() << " bytes";
    }
    ASSERT_EQ(at_right.wait_for(30s), std::future_status::ready);
    auto [got, err] = at_right.get();
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(got == up) << got.size() << " of " << up.size() << " bytes";
    ASSERT_EQ(done_f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(a.server->Hooks().BytesRead(), static_cast<std::int64_t>(up.size()));
    EXPECT_EQ(b.client->Hooks().BytesWritten(), static_cast<std::int64_t>(up.size()));
    if (tc.whole_relay) {
      EXPECT_EQ(b.client->Hooks().BytesRead(), static_cast<std::int64_t>(down.size()));
      EXPECT_EQ(a.server->Hooks().BytesWritten(), static_cast<std::int64_t>(down.size()));
    }
    EXPECT_EQ(open_pipes() - before, 2 * kSplicePipesPerThread) << "descriptors of pipes";
  }

  for (auto& s : stalled) {
    auto [got, err] = RunOn(ex, [&]() { return read_all(s.b.server); });
    EXPECT_FALSE(err) << err.text();
    EXPECT_TRUE(got == stalled_data) << got.size() << " of " << stalled_data.size() << " bytes";
    (void)s.a.client->Close();
    (void)s.b.server->Close();
    ASSERT_EQ(s.relay.wait_for(10s), std::future_status::ready);
  }
  // The thread keeps up to 8 empty pipes, two descriptors each.
  EXPECT_LE(open_pipes() - before, 16);
}

// A source layer that nobody may bypass, whose reads bring the scripted byte
// counts (then the end of the stream) and note the room each one was given.
class ScriptedReads final : public Passthrough {
 public:
  // Byte i of the stream is i % 251.
  ScriptedReads(ConnPtr inner, std::vector<std::size_t> script)
      : Passthrough(std::move(inner), false, false), script_(std::move(script)) {}
  Task<IoResult> Read(std::span<std::uint8_t> p) override {
    offered.push_back(p.size());
    if (next_ == script_.size()) co_return IoResult{0, kEOF};
    const std::size_t n = std::min(p.size(), script_[next_++]);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>((at_ + i) % 251);
    at_ += n;
    co_return IoResult{n, {}};
  }
  std::vector<std::size_t> offered;

 private:
  std::vector<std::size_t> script_;
  std::size_t next_ = 0, at_ = 0;
};

// Reads through a layer wait in the small buffer until one fills it; the
// bulk buffer then stays while reads bring at least kRelayBulkKeep bytes
// (a layer's reads end short of the buffer in mid-transfer), and a smaller
// read goes back to the small one. Past kRelayLargeAfter bytes reads go
// into the large block on the same terms, but only for a plain socket's
// writes (a layer may keep what it is handed). Every byte arrives in order.
TEST_F(RelayTest, ReadsThroughALayerKeepTheBulkBufferWhileATransferRuns) {
  constexpr std::size_t S = kRelayBufferSize, B = kRelayBulkBufferSize, K = kRelayBulkKeep, L = kRelayLargeBlock;
  static_assert(S < B && K < S && B < L);
  static_assert(S + 16 * B >= kRelayLargeAfter && S + 15 * B < kRelayLargeAfter);
  // Sizes from (size, times) runs.
  auto runs = [](std::initializer_list<std::pair<std::size_t, std::size_t>> rs) {
    std::vector<std::size_t> v;
    for (auto [n, times] : rs) v.insert(v.end(), times, n);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> reads;
    std::vector<std::size_t> offered;  // one more: the read that finds the end
    bool to_layer = false;
  } cases[] = {
      {"small reads", {1000, 1000}, {S, S, S}},
      {"a full read, then short ones of a transfer", {S, 48 << 10, K + 1, B, K}, {S, B, B, B, B, B}},
      {"a small read ends the transfer", {S, B, K - 1, 20 << 10, S}, {S, B, B, S, S, B}},
      {"short reads without a full one", {S - 1, K + 1, S - 1}, {S, S, S, S}},
      {"a long transfer, then a pause", runs({{S, 1}, {B, 20}, {K - 1, 1}}), runs({{S, 1}, {B, 16}, {L, 5}, {S, 1}})},
      {"a long transfer, paused and bulk again", runs({{S, 1}, {B, 17}, {K - 1, 1}, {S, 1}, {L, 1}}),
       runs({{S, 1}, {B, 16}, {L, 2}, {S, 1}, {L, 2}})},
      {"a long transfer to a layer", runs({{S, 1}, {B, 20}, {K - 1, 1}}), runs({{S, 1}, {B, 21}, {S, 1}}), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = tcp_pair(ex), b = tcp_pair(ex);
    auto src = std::make_shared<ScriptedReads>(a.server, tc.reads);
    ConnPtr dst = b.client;
    if (tc.to_layer) dst = std::make_shared<Passthrough>(b.client, false, false);
    std::size_t total = 0;
    for (auto n : tc.reads) total += n;
    spawn(ex, [=]() -> Task<void> {
      auto r = co_await Copy(dst, src);
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.n, total);
      (void)b.client->CloseWrite();
    }, "copy");
    auto [got, err] = RunOn(ex, [&]() { return read_all(b.server); });
    EXPECT_FALSE(err) << err.text();
    ASSERT_EQ(got.size(), total);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < total; ++i) wrong += static_cast<std::uint8_t>(got[i]) != i % 251;
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(src->offered, tc.offered);
  }
}


// This process's open pipe descriptors with the given capacity, counted
// once per pipe (both ends report it).
int pipes_of_size(std::size_t size) {
  int ends = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (!std::filesystem::read_symlink(e.path(), lec).string().starts_with("pipe:")) continue;
    const int fd = std::atoi(e.path().filename().c_str());
    if (::fcntl(fd, F_GETPIPE_SZ) == static_cast<int>(size)) ++ends;
  }
  return ends / 2;
}

// Many relays at once on two io threads, with a budget of a few enlarged
// pipes. Every direction first stalls on a full send buffer holding its
// pipe: exactly the budget's pipes are enlarged and the rest keep the
// default size. Then every byte arrives in order, the count never passed
// the budget, it matches the enlarged pipes still open (idle ones in the
// caches included), and it drops back when the threads end.
TEST(RelayPipeBudgetTest, ManyRelaysStayWithinTheBudget) {
  constexpr int kRelays = 12;
  constexpr int kPipes = 3;
  const std::size_t start = SplicePipeStats().enlarged;
  const std::size_t budget = start + kPipes * kSplicePipeSize;
  const std::size_t old_budget = SetSplicePipeBudget(budget);
  const int start_pipes = pipes_of_size(kSplicePipeSize);
  const int start_fds = open_pipes();
  {
    IoPool pool{2};
    const std::string up = Pattern(1 << 20), down = Pattern(1 << 20).substr(5);
    struct One {
      Pair a, b;
      std::future<void> relay;
    };
    std::vector<One> all;
    for (int i = 0; i < kRelays; ++i) {
      const Executor ex = pool.at(i % 2);
      One o{tcp_pair(ex), tcp_pair(ex), {}};
      small_send_buffer(o.b.client);
      small_send_buffer(o.a.server);
      o.relay = start_relay(ex, o.a.server, o.b.client);
      spawn(ex, [c = o.a.client, &up]() -> Task<void> {
        co_await c->Write(bytes(up));
        (void)c->CloseWrite();
      }, "left writer");
      spawn(ex, [c = o.b.server, &down]() -> Task<void> {
        co_await c->Write(bytes(down));
        (void)c->CloseWrite();
      }, "right writer");
      all.push_back(std::move(o));
    }
    ASSERT_TRUE(kalvento::testing::Eventually([&] { return open_pipes() - start_fds >= 2 * 2 * kRelays; }, 30s))
        << "pipe descriptors held: " << open_pipes() - start_fds;
    EXPECT_EQ(pipes_of_size(kSplicePipeSize) - start_pipes, kPipes);
    EXPECT_GE(pipes_of_size(64 * 1024), 2 * kRelays - kPipes) << "pipes past the budget keep the default size";
    EXPECT_EQ(SplicePipeStats().enlarged, budget);

    std::vector<std::future<std::string>> at_right, at_left;
    for (int i = 0; i < kRelays; ++i) {
      const Executor ex = pool.at(i % 2);
      auto right = std::make_shared<std::promise<std::string>>();
      auto left = std::make_shared<std::promise<std::string>>();
      at_right.push_back(right->get_future());
      at_left.push_back(left->get_future());
      spawn(ex, [c = all[i].b.server, right]() -> Task<void> { right->set_value((co_await read_all(c)).first); },
            "right reader");
      spawn(ex, [c = all[i].a.client, left]() -> Task<void> { left->set_value((co_await read_all(c)).first); },
            "left reader");
    }
    for (int i = 0; i < kRelays; ++i) {
      ASSERT_EQ(at_right[i].wait_for(60s), std::future_status::ready);
      ASSERT_EQ(at_left[i].wait_for(60s), std::future_status::ready);
      EXPECT_TRUE(at_right[i].get() == up);
      EXPECT_TRUE(at_left[i].get() == down);
      ASSERT_EQ(all[i].relay.wait_for(10s), std::future_status::ready);
    }
    const auto st = SplicePipeStats();
    EXPECT_EQ(st.peak, budget);
    EXPECT_EQ(st.enlarged - start,
              static_cast<std::size_t>(pipes_of_size(kSplicePipeSize) - start_pipes) * kSplicePipeSize)
        << "accounted bytes against the enlarged pipes open";
  }
  EXPECT_EQ(SplicePipeStats().enlarged, start);
  EXPECT_EQ(pipes_of_size(kSplicePipeSize), start_pipes);
  SetSplicePipeBudget(old_budget);
}

// A relay still moving bytes when its io thread's context is destroyed (the
// process-wide pools at exit) is torn down with it: each shape's pending
// waits and tasks are destroyed in the services' order, and none of their
// destructors may reach what another one already freed.
TEST(RelayTeardownTest, ARelayPendingWhenItsContextIsDestroyedGoesQuietly) {
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    auto pool = std::make_unique<IoPool>(1);
    const Executor ex = pool->at(0);
    auto a = tcp_pair(ex), b = tcp_pair(ex);
    std::atomic<bool> ended{false};
    spawn(ex, [&, l = shape.wrap_src(a.server), r = shape.wrap_dst(b.client)]() -> Task<void> {
      co_await Relay(l, r);
      ended = true;
    }, "relay");
    // Both directions are waiting once a byte went through each way.
    auto echoed = RunOn(ex, [&]() -> Task<std::string> {
      co_await a.client->Write(bytes("x"));
      std::uint8_t c[1];
      (void)co_await b.server->Read(c);
      co_await b.server->Write(bytes("y"));
      (void)co_await a.client->Read(c);
      co_return std::string(1, static_cast<char>(c[0]));
    });
    EXPECT_EQ(echoed, "y");
    // No socket may outlive its context: the relay's frames hold the
    // relayed ends, and a task that waits for good holds the outer ones.
    spawn(ex, [ex, keep = std::vector<ConnPtr>{a.client, b.server}]() -> Task<void> {
      boost::asio::steady_timer forever(ex, std::chrono::hours(1));
      (void)co_await forever.async_wait(kAwaitTuple);
    }, "holder");
    a = {};
    b = {};
    pool->stop();
    pool.reset();
    EXPECT_FALSE(ended);
  }
}

// A writer with a small ring of its own that the copy may fill in place:
// a third of what it holds leaves at each reservation (as a transport's
// sends would free room), so the room often wraps, and a full ring frees
// room only a turn later. Write (the buffered path) drains it first. A
// reservation fails with fail once fail_at bytes have been taken. With
// any_thread it takes reservations from a copy on any thread.
class RingWriter final : public Conn, public InPlaceWriter {
 public:
  RingWriter(Executor ex, std::size_t fail_at = SIZE_MAX, bool any_thread = false)
      : ex_(std::move(ex)), fail_at_(fail_at), any_thread_(any_thread) {}
  Executor executor() const override { return ex_; }
  Task<IoResult> Read(std::span<std::uint8_t>) override { co_return IoResult{0, kEOF}; }
  Task<IoResult> Write(std::span<const std::uint8_t> p) override {
    drain(held_);
    got.append(reinterpret_cast<const char*>(p.data()), p.size());
    hooks_.CountWritten(p.size());
    co_return IoResult{p.size(), {}};
  }
  Status Close() override { return {}; }
  AddrPtr LocalAddr() const override { return nullptr; }
  AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }

  Task<Result<Room>> ReserveWrite(std::size_t max) override {
    if (got.size() + held_ >= fail_at_) co_return Fail(fail);
    if (held_ == kCap) {
      const auto here = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(here, boost::asio::use_awaitable_t<Executor>{});
    }
    drain((held_ + 2) / 3);
    const std::size_t n = std::min(max, kCap - held_);
    const std::size_t at = (head_ + held_) % kCap;
    const std::size_t first = std::min(n, kCap - at);
    reserved_ = {first, n - first};
    co_return Room{std::span(ring_ + at, first), std::span(ring_, n - first)};
  }
  bool ReservesFromAnyThread() const override { return any_thread_; }
  void CommitWrite(std::size_t n) override {
    EXPECT_LE(n, reserved_.first + reserved_.second);
    if (n == 0) return;
    if (n > reserved_.first) ++wrapped_fills;
    held_ += n;
    ++commits;
  }
  // What is still in the ring goes out.
  void Flush() { drain(held_); }

  const Error fail = Error::New("ring writer failed");
  std::string got;
  int commits = 0, wrapped_fills = 0;

 private:
  static constexpr std::size_t kCap = 10'000;
  void drain(std::size_t n) {
    for (; n > 0; --n, --held_, head_ = (head_ + 1) % kCap) got.push_back(static_cast<char>(ring_[head_]));
  }

  Executor ex_;
  std::size_t fail_at_;
  bool any_thread_;
  std::uint8_t ring_[kCap];
  std::size_t head_ = 0, held_ = 0;
  std::pair<std::size_t, std::size_t> reserved_;
};

// A socket's bytes land straight in an in-place writer's ring once the
// transfer proves bulk, in order across the switch from buffers and across
// the ring's wrap, counted once on each side; a short answer, or a writer
// of another thread, goes through Write unless it takes reservations from
// any thread; a failed reservation ends the copy with its error after what
// was taken.
TEST_F(RelayTest, BulkFromASocketLandsInAnInPlaceWritersOwnBuffer) {
  struct Case {
    const char* name;
    std::size_t size;
    bool other_thread;
    std::size_t fail_at;
    bool in_place;
    bool any_thread = false;
  };
  const Case cases[] = {
      {"short answer", 100, false, SIZE_MAX, false},
      {"bulk", 3 << 20, false, SIZE_MAX, true},
      {"bulk to a writer of another thread", 3 << 20, true, SIZE_MAX, false},
      {"bulk to a writer of another thread taking reservations from any", 3 << 20, true, SIZE_MAX, true, true},
      {"bulk until a reservation fails", 3 << 20, false, 1 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = Pattern(c.size);
    auto a = tcp_pair(ex);
    auto sink = std::make_shared<RingWriter>(c.other_thread ? pool.at(1) : ex, c.fail_at, c.any_thread);
    spawn(ex, [&, w = a.client]() -> Task<void> {
      co_await w->Write(bytes(data));
      (void)w->CloseWrite();
    }, "writer");
    auto r = RunOn(ex, [&]() -> Task<IoResult> { co_return co_await Copy(sink, a.server); });
    sink->Flush();
    if (c.fail_at == SIZE_MAX) {
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_TRUE(sink->got == data);
    } else {
      EXPECT_TRUE(r.err.is(sink->fail)) << r.err.text();
      EXPECT_GE(sink->got.size(), c.fail_at);
      EXPECT_LT(sink->got.size(), data.size());
      EXPECT_TRUE(sink->got == data.substr(0, sink->got.size()));
    }
    EXPECT_EQ(r.n, sink->got.size());
    EXPECT_EQ(static_cast<std::size_t>(sink->Hooks().BytesWritten()), r.n);
    EXPECT_EQ(static_cast<std::size_t>(a.server->Hooks().BytesRead()), r.n);
    EXPECT_EQ(sink->commits > 0, c.in_place) << sink->commits;
    if (c.in_place) {
      EXPECT_GT(sink->wrapped_fills, 0);
    }
    (void)a.client->Close();
    (void)a.server->Close();
  }
}

// A writer that puts a header of its own in the room in front of each
// buffer it is written; it keeps what it got and how each buffer came.
class FramingWriter final : public Conn, public HeadroomWriter {
 public:
  FramingWriter(Executor ex, std::size_t room) : ex_(std::move(ex)), room_(room) {}
  Executor executor() const override { return ex_; }
  std::size_t WriteHeadroom() const noexcept override { return room_; }
  Task<IoResult> Read(std::span<std::uint8_t>) override { co_return IoResult{0, kEOF}; }
  Task<IoResult> Write(std::span<const std::uint8_t> p) override {
    got.append(reinterpret_cast<const char*>(p.data()), p.size());
    hooks_.CountWritten(p.size());
    co_return IoResult{p.size(), {}};
  }
  Task<Status> WriteBuffer(buf::Buffer b) override {
    fronts.push_back(b.FrontHeadroom());
    lengths.push_back(b.Len());
    co_return co_await Conn::WriteBuffer(std::move(b));
  }
  Status Close() override { return {}; }
  AddrPtr LocalAddr() const override { return nullptr; }
  AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }

  std::string got;
  std::vector<std::size_t> fronts, lengths;

 private:
  Executor ex_;
  std::size_t room_;
};

// The copy reads into its buffers behind the room the writer asks for, and
// a bulk transfer still moves to the large buffers, each filled up to that
// room: a chunk with its header then makes just the large size.
TEST_F(RelayTest, BuffersLeaveTheWritersHeadroomInFront) {
  const std::string data = Pattern(3 << 20);
  for (const std::size_t room : {std::size_t{0}, std::size_t{7}, std::size_t{100}}) {
    SCOPED_TRACE(room);
    auto a = tcp_pair(ex);
    auto sink = std::make_shared<FramingWriter>(ex, room);
    spawn(ex, [&, w = a.client]() -> Task<void> {
      co_await w->Write(bytes(data));
      (void)w->CloseWrite();
    }, "writer");
    auto r = RunOn(ex, [&]() -> Task<IoResult> { co_return co_await Copy(sink, a.server); });
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.n, data.size());
    EXPECT_TRUE(sink->got == data);
    ASSERT_FALSE(sink->fronts.empty());
    for (const auto f : sink->fronts) ASSERT_EQ(f, room);
    EXPECT_EQ(*std::max_element(sink->lengths.begin(), sink->lengths.end()), kRelayBulkBufferSize - room);
    (void)a.client->Close();
    (void)a.server->Close();
  }
}

// A layer over a socket whose reads hand off across threads, as a QUIC
// stream's do: a bulk copy from it to a socket of another io thread goes
// through a handoff.
class HandingOff final : public Passthrough, public HandsOffAcrossThreads {
 public:
  explicit HandingOff(ConnPtr inner) : Passthrough(std::move(inner), false, false) {}
};

// A handoff between a source on one io thread and a socket on another:
// the source's peer is fed on the source's thread, the destination's peer
// read on a thread of its own.
struct HandoffRig {
  IoPool pool{2};
  const Executor src_ex = pool.at(0), dst_ex = pool.at(1);
  Pair in = tcp_pair(src_ex), out = tcp_pair(dst_ex);
  std::shared_ptr<HandingOff> src = std::make_shared<HandingOff>(in.server);
  std::future<IoResult> copy;
  std::future<std::pair<std::string, Error>> far;

  // Whatever a failed check left waiting ends with the outer sockets.
  ~HandoffRig() {
    RunOn(src_ex, [this]() -> Task<void> {
      (void)in.client->Close();
      co_return;
    });
    RunOn(dst_ex, [this]() -> Task<void> {
      (void)out.server->Close();
      co_return;
    });
  }

  // The copy, run on the destination's thread; the destination's write
  // side is closed after it.
  void StartCopy() {
    copy = std::async(std::launch::async, [this] {
      auto r = RunOn(dst_ex, [this]() -> Task<IoResult> { co_return co_await Copy(out.client, src); });
      (void)RunOn(dst_ex, [this]() -> Task<void> {
        (void)out.client->CloseWrite();
        co_return;
      });
      return r;
    });
  }
  // What the destination's peer reads, on a thread of its own, until the
  // end or until it has `until` bytes; it pauses 2 ms after each pause_every.
  void ReadFar(std::size_t pause_every = 0, std::size_t until = SIZE_MAX) {
    far = std::async(std::launch::async, [fd = ::dup(out.server->NativeHandle()), pause_every, until] {
      std::string got;
      char b[65536];
      std::size_t since = 0;
      Error err;
      while (got.size() < until) {
        const ssize_t n = ::recv(fd, b, std::min(sizeof b, until - got.size()), 0);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          pollfd p{fd, POLLIN, 0};
          (void)::poll(&p, 1, 100);
          continue;
        }
        if (n <= 0) {
          if (n < 0) err = Error::FromErrno(errno);
          break;
        }
        got.append(b, static_cast<std::size_t>(n));
        since += static_cast<std::size_t>(n);
        if (pause_every > 0 && since >= pause_every) {
          since = 0;
          std::this_thread::sleep_for(2ms);
        }
      }
      ::close(fd);
      return std::pair{got, err};
    });
  }
  // Writes data into the source in pieces of piece bytes, gap apart.
  void Feed(const std::string& data, std::size_t piece, std::chrono::microseconds gap, bool end) {
    RunOn(src_ex, [&]() -> Task<void> {
      boost::asio::steady_timer t(src_ex);
      for (std::size_t at = 0; at < data.size(); at += piece) {
        auto w = co_await in.client->Write(bytes(std::string_view(data).substr(at, piece)));
        EXPECT_FALSE(w.err) << w.err.text();
        if (gap.count() > 0) {
          t.expires_after(gap);
          (void)co_await t.async_wait(kAwaitTuple);
        }
      }
      if (end) (void)in.client->CloseWrite();
    });
  }
};

// Bytes handed from a thread that reads to a thread that writes arrive
// whole, in order and once, with the end behind them, whatever the rhythm:
// one steady stream, bursts closer together than the writer takes to fall
// asleep and further apart, and a far end too slow for the queue.
TEST(RelayHandoffTest, BytesArriveWholeAndInOrderWhateverTheRhythm) {
  struct Case {
    const char* name;
    std::size_t size, piece;
    std::chrono::microseconds gap;
    std::size_t far_pause_every;
  } cases[] = {
      {"one steady stream", 8 << 20, 8 << 20, 0us, 0},
      {"bursts close together", 3 << 20, 12'000, 150us, 0},
      {"bursts of more than a chunk", 6 << 20, 300'000, 300us, 0},
      {"bursts far apart", 1 << 20, 50'000, 4000us, 0},
      {"a slow far end", 4 << 20, 64 << 10, 0us, 64 << 10},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HandoffRig rig;
    const std::string data = Pattern(tc.size, static_cast<std::uint32_t>(tc.size + tc.piece));
    rig.StartCopy();
    rig.ReadFar(tc.far_pause_every);
    rig.Feed(data, tc.piece, tc.gap, true);
    ASSERT_EQ(rig.copy.wait_for(30s), std::future_status::ready);
    const IoResult r = rig.copy.get();
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.n, data.size());
    auto [got, err] = rig.far.get();
    EXPECT_FALSE(err) << err.text();
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

// A source that pauses mid-stream after a run of bursts leaves nothing
// behind: every byte it gave reaches the far end while it stays open,
// whatever the last piece leaves in the reader's chunk (pieces of six sizes).
TEST(RelayHandoffTest, BytesBeforeAPauseArriveWhileTheSourceStaysOpen) {
  for (const std::size_t piece : {10'000, 15'000, 20'000, 25'000, 30'000, 35'000}) {
    SCOPED_TRACE(piece);
    HandoffRig rig;
    rig.StartCopy();
    const std::string data = Pattern(1 << 20, static_cast<std::uint32_t>(piece));
    rig.ReadFar(0, data.size());
    rig.Feed(data, piece, 200us, false);
    // Nothing more comes, and the source stays open.
    ASSERT_EQ(rig.far.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(rig.far.get().first == data);
    EXPECT_EQ(rig.copy.wait_for(0s), std::future_status::timeout);
    RunOn(rig.src_ex, [&]() -> Task<void> {
      (void)rig.in.client->CloseWrite();
      co_return;
    });
    ASSERT_EQ(rig.copy.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(rig.copy.get().n, data.size());
  }
}

// A handoff stopped in the middle of a run of bursts ends at once: a
// source reset after its last burst gives the copy its error, after what
// came before it; a destination closed under the writer ends the copy
// with an error and lets the reader go.
TEST(RelayHandoffTest, ABurstyHandoffStoppedOnEitherSideEnds) {
  for (const bool reset_source : {true, false}) {
    SCOPED_TRACE(reset_source ? "source reset" : "destination closed");
    HandoffRig rig;
    rig.StartCopy();
    rig.ReadFar();
    const std::string data = Pattern(1 << 20);
    rig.Feed(data, 10'000, 150us, false);
    if (reset_source) {
      RunOn(rig.src_ex, [&]() -> Task<void> {
        // A reset drops what the sender still holds: only what reached the source goes first.
        boost::asio::steady_timer t(rig.src_ex);
        for (int unsent = 1, i = 0; unsent > 0 && i < 10'000; ++i) {
          if (::ioctl(rig.in.client->NativeHandle(), SIOCOUTQ, &unsent) != 0) break;
          t.expires_after(1ms);
          (void)co_await t.async_wait(kAwaitTuple);
        }
        linger l{1, 0};
        ::setsockopt(rig.in.client->NativeHandle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
        (void)rig.in.client->Close();
        co_return;
      });
    } else {
      RunOn(rig.dst_ex, [&]() -> Task<void> {
        (void)rig.out.client->Close();
        co_return;
      });
      // The writer learns of it at its next write.
      rig.Feed(data, 10'000, 150us, false);
    }
    ASSERT_EQ(rig.copy.wait_for(10s), std::future_status::ready);
    const IoResult r = rig.copy.get();
    EXPECT_TRUE(r.err);
    if (reset_source) {
      EXPECT_TRUE(r.err.is_errno(ECONNRESET)) << r.err.text();
      EXPECT_EQ(r.n, data.size());
      EXPECT_TRUE(rig.far.get().first == data);
    } else {
      (void)rig.far.get();
      // The reader is let go: its source is closed here and nobody waits on it.
      RunOn(rig.src_ex, [&]() -> Task<void> {
        (void)rig.in.client->Close();
        co_return;
      });
    }
  }
}

// A reader held by a full queue goes on only once kHandoffRoom chunks have
// left it, so that a slow writer wakes the reader's thread once for them;
// until then it stays held, and the queue never holds more than
// kHandoffChunks. Chunks leave in order; a stop lets a held reader go.
TEST(RelayHandoffTest, AHeldReaderGoesOnOnlyOnceThereIsRoomForSeveralChunks) {
  IoPool pool{2};
  const Executor src_ex = pool.at(0), dst_ex = pool.at(1);
  auto h = std::make_shared<Handoff>(src_ex, dst_ex);
  std::atomic<std::size_t> sent{0};
  std::promise<bool> ended;
  auto reader_done = ended.get_future();
  spawn(src_ex, [](std::shared_ptr<Handoff> h, std::atomic<std::size_t>& sent, std::promise<bool>& ended) -> Task<void> {
    for (std::size_t i = 0;; ++i) {
      HandoffChunk c;
      c.n = i;  // its place in the order
      const bool ok = co_await h->Send(std::move(c));
      if (!ok) break;
      sent.fetch_add(1);
    }
    ended.set_value(true);
  }(h, sent, ended), "held reader");
  // Whatever the reader's thread was given to run has run.
  auto settled = [&] {
    RunOn(src_ex, []() -> Task<void> { co_return; });
    return sent.load();
  };
  auto reaches = [&](std::size_t n) {
    for (int i = 0; i < 10'000 && settled() < n; ++i) std::this_thread::sleep_for(1ms);
    return sent.load();
  };
  std::size_t taken = 0;
  auto take = [&] {
    auto c = RunOn(dst_ex, [&]() -> Task<std::optional<HandoffChunk>> { co_return co_await h->Receive(); });
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->n, taken);
    ++taken;
  };

  ASSERT_EQ(reaches(kHandoffChunks), kHandoffChunks);
  EXPECT_EQ(settled(), kHandoffChunks) << "the queue holds more than its bound";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = taken;
    // One chunk out of a full queue is not room enough.
    take();
    EXPECT_EQ(settled(), before + kHandoffChunks) << "let go after 1 chunk left";
    for (std::size_t k = 2; k < kHandoffRoom; ++k) {
      take();
      EXPECT_EQ(settled(), before + kHandoffChunks) << "let go after " << k << " chunks left";
    }
    if (kHandoffRoom > 1) take();
    // Room for kHandoffRoom chunks: the reader goes on and fills it again.
    EXPECT_EQ(reaches(taken + kHandoffChunks), taken + kHandoffChunks);
    EXPECT_EQ(settled(), taken + kHandoffChunks) << "the queue holds more than its bound";
  }
  h->Stop();
  ASSERT_EQ(reader_done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sent.load(), taken + kHandoffChunks);
}

}  // namespace
}  // namespace drovane::net
