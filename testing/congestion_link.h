#pragma once

// One download over our QUIC through an impaired path, with a chosen
// congestion controller on the sending (server) side, as a server front
// installs it on every accepted connection. The path is loopback, or the
// veth between two namespaces (client in a, server in b) when a link is
// given; the relay adds delay and loss in front of the server. Reports
// whether the bytes arrived exactly, the controller's name, the modes it
// went through, goodput and round-trip figures.
//
// A download can be asked to last until the controller has shown given
// modes: how soon a controller leaves its first mode depends on round trips
// in which the sender kept its window in use, not on bytes. A sender
// starved of CPU (a loaded machine) cannot keep its window in use, and its
// controller rightly goes on probing, for longer than a fixed size lasts.

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/quic/endpoint.h"
#include "testing/netns_link.h"
#include "testing/quic_config.h"
#include "testing/udp_impair.h"

namespace kalvento::testing {

struct LinkDownload {
  bool ok = false;  // arrived complete and exact (else bytes and seconds are those up to the time limit)
  std::string name;
  std::set<std::string> modes;
  double seconds = 0;          // from the request to the last byte
  double setup_seconds = 0;    // the dial and the handshake before the request
  std::uint64_t bytes = 0;     // received; more than the size when modes were awaited
  std::int64_t min_rtt = 0;    // ns, the sender's view
  std::int64_t mean_rtt = 0;   // ns, average of the sender's smoothed RTT during the transfer
  std::uint64_t lost = 0;      // packets the sender declared lost
};

struct DownloadOptions {
  std::chrono::seconds limit{120};
  std::uint32_t seed = 3;
  // The server goes on sending past the size until its controller has
  // reported each of these modes (or the time limit ends the run).
  std::set<std::string> until_modes;
  // The relay's thread runs ahead of ordinary threads (UdpImpairRelay::Prioritise).
  bool prioritised_relay = false;
};

namespace congestion_link_detail {

namespace asio = boost::asio;
namespace quic = platform::quic;

inline std::uint64_t Fnv(const std::uint8_t* p, std::size_t n, std::uint64_t h) {
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}
inline constexpr std::uint64_t kFnvStart = 1469598103934665603ull;

// The bytes of a download: a seeded stream, so both ends know the checksum.
inline std::uint64_t Fill(std::mt19937_64& g, std::uint8_t* p, std::size_t n, std::uint64_t h) {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(g() >> 13);
  return Fnv(p, n, h);
}

// An io thread, inside a namespace when one is given.
class IoThread {
 public:
  explicit IoThread(const NetNs* ns) : work_(asio::make_work_guard(io_)) {
    std::promise<bool> entered;
    auto f = entered.get_future();
    thread_ = std::thread([&, ns] {
      const bool ok = !ns || ns->Enter();
      entered.set_value(ok);
      if (ok) io_.run();
    });
    ok_ = f.get();
  }
  ~IoThread() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  bool ok() const { return ok_; }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  bool ok_ = false;
};

// What both ends share; it outlives the coroutines that use it.
struct Shared {
  LinkDownload out;
  std::mutex mu;  // out's server-side fields
  std::function<std::unique_ptr<quic::CongestionControl>()> make_cc;
  std::uint64_t size = 0;
  std::uint32_t seed = 0;
  std::set<std::string> until_modes;
  std::atomic<std::uint64_t> received{0};  // so far, for a run cut short
  std::atomic<std::uint64_t> sent{0};      // by the server, final before its end of stream
};

// Whether a mode the download waits for has not been seen yet.
inline bool AwaitingMode(Shared& sh) {
  std::lock_guard l(sh.mu);
  for (const auto& m : sh.until_modes)
    if (!sh.out.modes.count(m)) return true;
  return false;
}

struct Sampling {
  bool on = true;
  std::int64_t rtt_sum = 0, rtt_n = 0;
};

// Samples the controller while the connection lives.
inline quic::Task<void> Sample(quic::ConnPtr conn, std::shared_ptr<Sampling> st, std::shared_ptr<Shared> sh) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (st->on) {
    const auto info = conn->Congestion();
    const auto srtt = conn->RTTStats().SmoothedRTT();
    {
      std::lock_guard l(sh->mu);
      sh->out.modes.insert(info.mode);
    }
    if (srtt) {
      st->rtt_sum += srtt;
      ++st->rtt_n;
    }
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(asio::use_awaitable);
  }
}

// One connection, one stream: reads the wanted size, sends that many bytes.
inline quic::Task<void> Serve(std::shared_ptr<quic::Server> server, std::shared_ptr<Shared> sh) {
  auto c = co_await server->Accept();
  if (!c) co_return;
  quic::ConnPtr conn = *c;
  if (sh->make_cc) conn->SetCongestionController(sh->make_cc());
  {
    std::lock_guard l(sh->mu);
    sh->out.name = conn->Congestion().name;
  }
  auto sampling = std::make_shared<Sampling>();
  asio::co_spawn(conn->executor(), Sample(conn, sampling, sh), asio::detached);
  auto s = co_await conn->AcceptStream(true);
  if (s) {
    std::array<std::uint8_t, 8> req{};
    std::size_t got = 0;
    while (got < req.size()) {
      auto n = co_await (*s)->Read(std::span(req.data() + got, req.size() - got));
      if (!n || *n == 0) break;
      got += *n;
    }
    std::uint64_t want = 0;
    std::memcpy(&want, req.data(), sizeof want);
    std::mt19937_64 g(sh->seed);
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t sent = 0;
    while (got == req.size() && (sent < want || AwaitingMode(*sh))) {
      // Past the size, a little at a time: the modes are looked at between writes.
      const std::size_t n = sent < want ? static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), want - sent))
                                        : buf.size() / 8;
      Fill(g, buf.data(), n, 0);
      auto w = co_await (*s)->Write(std::span<const std::uint8_t>(buf.data(), n));
      if (!w) break;
      sent += n;
    }
    sh->sent = sent;
    (void)(*s)->CloseWrite();
  }
  co_await conn->Done();
  sampling->on = false;
  std::lock_guard l(sh->mu);
  sh->out.min_rtt = conn->RTTStats().MinRTT();
  sh->out.mean_rtt = sampling->rtt_n ? sampling->rtt_sum / sampling->rtt_n : 0;
  sh->out.lost = conn->Stats().packets_lost;
}

// Asks for the bytes and checks each against the seeded stream.
inline quic::Task<void> Fetch(quic::PeerAddress to, std::shared_ptr<Shared> sh) {
  auto ex = co_await asio::this_coro::executor;
  auto cp = quic::BindUdp(ex, *quic::PeerAddress::Parse("0.0.0.0", 0));
  if (!cp) co_return;
  const auto dialled = std::chrono::steady_clock::now();
  // Receive windows at their largest from the start: how fast they grow under
  // loss (holes hold reads back) is the receiver's, and must not bound the
  // sender's controller, the thing measured here.
  auto cfg = QuicClientConfig("cc");
  cfg.initial_stream_window = cfg.max_stream_window;
  cfg.initial_connection_window = cfg.max_connection_window;
  auto c = co_await quic::Dial(*cp, to, cfg);
  if (!c) co_return;
  quic::ConnPtr conn = *c;
  auto s = co_await conn->OpenStreamSync(true);
  if (!s) co_return;
  const auto start = std::chrono::steady_clock::now();
  sh->out.setup_seconds = std::chrono::duration<double>(start - dialled).count();
  std::array<std::uint8_t, 8> req{};
  std::memcpy(req.data(), &sh->size, sizeof sh->size);
  auto w = co_await (*s)->Write(req);
  if (!w) co_return;
  (void)(*s)->CloseWrite();
  std::vector<std::uint8_t> buf(256 * 1024), expect(buf.size());
  std::mt19937_64 g(sh->seed);
  std::uint64_t got = 0;
  bool same = true;
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    if (!n || *n == 0) break;
    Fill(g, expect.data(), *n, 0);
    same = same && std::memcmp(buf.data(), expect.data(), *n) == 0;
    got += *n;
    sh->received = got;
  }
  sh->out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sh->out.bytes = got;
  // All the server sent, the asked size at least.
  sh->out.ok = same && got >= sh->size && got == sh->sent;
  conn->CloseWithError(0, "");
}

}  // namespace congestion_link_detail

// make_cc: the controller for the server's connection (null: the transport's own).
inline LinkDownload DownloadOverLink(const NetnsLink* link, Impairment to_client, Impairment to_server,
                                     std::uint64_t size,
                                     std::function<std::unique_ptr<platform::quic::CongestionControl>()> make_cc,
                                     DownloadOptions opt) {
  namespace d = congestion_link_detail;
  namespace asio = boost::asio;
  namespace quic = platform::quic;
  auto sh = std::make_shared<d::Shared>();
  sh->make_cc = std::move(make_cc);
  sh->size = size;
  sh->seed = opt.seed;
  sh->until_modes = std::move(opt.until_modes);
  const auto limit = opt.limit;
  const auto seed = opt.seed;
  const bool prioritised = opt.prioritised_relay;
  d::IoThread server_io(link ? &link->b() : nullptr);
  d::IoThread client_io(link ? &link->a() : nullptr);
  if (!server_io.ok() || !client_io.ok()) return {};

  std::shared_ptr<quic::Server> server;
  std::unique_ptr<UdpImpairRelay> relay;
  std::promise<void> listening, server_done;
  asio::post(server_io.io(), [&] {
    auto path = quic::BindUdp(server_io.io().get_executor(), *quic::PeerAddress::Parse("127.0.0.1", 0));
    if (path) {
      // A stream's send buffer runs from its lowest unacknowledged byte:
      // under loss at a long round trip a hole keeps two or three BDPs in it,
      // and the default 1 MiB would hold the sender back, not its controller
      // (as the receive windows opened in Fetch).
      auto cfg = QuicServerConfig("cc");
      cfg.stream_send_buffer = cfg.max_stream_window;
      server = quic::Server::Listen(*path, cfg);
      // The relay's sockets are made on this thread, so in this namespace.
      relay = std::make_unique<UdpImpairRelay>(link ? NetnsLink::kAddrB : INADDR_LOOPBACK, 0, INADDR_LOOPBACK,
                                               server->LocalAddress().port(), to_server, to_client, seed);
      if (prioritised) relay->Prioritise();
      asio::co_spawn(server_io.io(), d::Serve(server, sh), [&](std::exception_ptr) { server_done.set_value(); });
    }
    listening.set_value();
  });
  listening.get_future().wait();
  if (!server || !relay) return {};

  const auto to = *quic::PeerAddress::Parse(link ? "10.77.0.2" : "127.0.0.1", relay->port());
  auto f = asio::co_spawn(client_io.io(), d::Fetch(to, sh), asio::use_future);
  const bool finished = f.wait_for(limit) == std::future_status::ready;
  if (finished) server_done.get_future().wait_for(std::chrono::seconds(10));
  std::promise<void> closed;
  asio::post(server_io.io(), [&] {
    server->Close();
    closed.set_value();
  });
  closed.get_future().wait();
  // The relay stops first: its thread only sends datagrams.
  relay.reset();
  std::lock_guard l(sh->mu);
  LinkDownload out = sh->out;
  if (!finished) {
    // Cut short at the limit: what arrived by then.
    out.ok = false;
    out.bytes = sh->received;
    out.seconds = static_cast<double>(limit.count());
    out.setup_seconds = 0;  // the limit ran from the dial
  }
  return out;
}

inline LinkDownload DownloadOverLink(const NetnsLink* link, Impairment to_client, Impairment to_server,
                                     std::uint64_t size,
                                     std::function<std::unique_ptr<platform::quic::CongestionControl>()> make_cc,
                                     std::chrono::seconds limit = std::chrono::seconds(120), std::uint32_t seed = 3) {
  return DownloadOverLink(link, to_client, to_server, size, std::move(make_cc), DownloadOptions{limit, seed, {}});
}

}  // namespace kalvento::testing
