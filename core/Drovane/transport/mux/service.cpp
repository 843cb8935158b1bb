/*
 * Runs both ends of multiplexed sessions. The accepting end reads the preamble from the bare
 * connection, stacks pacing and then padding on it, and gives each accepted stream a task that
 * takes its request and either answers the rate exchange or calls the handler. The client joins a
 * session with room or dials one behind a gate, and wraps the new stream so that its request
 * travels with the first data. Each session has one atomic rate, shared between its pacing layer
 * and the exchange: it starts at 0, no limit, and is set once the peer's rate is known.
 */
#include "transport/mux/service.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <array>
#include <atomic>

#include "common/async/io_pool.h"
#include "common/async/semaphore.h"
#include "common/async/spawn.h"
#include "common/async/timeout.h"
#include "common/net/layer.h"
#include "common/net/waiter.h"
#include "log/log.h"
#include "transport/internal/io.h"

namespace drovane::transport::mux {

namespace {

// Streams whose request has not come yet are given this long.
constexpr auto kRequestTimeout = std::chrono::seconds(10);

// Spaces out writes by a rate that others may change while the connection is in use. next_ is the
// earliest time the next chunk may go; it has no lock, so Write counts on one write at a time.
class PacedConn final : public net::Layer {
 public:
  PacedConn(net::ConnPtr c, std::shared_ptr<std::atomic<std::uint64_t>> rate)
      : Layer(std::move(c)), rate_(std::move(rate)) {}

  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    // Loaded once for the whole call: a rate stored while a write is under way applies from the
    // next write.
    const std::uint64_t bps = rate_->load(std::memory_order_relaxed);
    if (bps == 0) co_return co_await inner_->Write(p);
    // Each chunk waits until the rate allows it: the send time of a byte is
    // fixed by the bytes sent before it, not by acknowledgements.
    std::size_t done = 0;
    while (done < p.size()) {
      const std::size_t n = std::min<std::size_t>(p.size() - done, 16384);
      const auto now = std::chrono::steady_clock::now();
      // Idle time earns no credit: a send time in the past is moved up to now, so a pause is not
      // followed by a burst.
      if (next_ < now) next_ = now;
      if (next_ > now) {
        boost::asio::steady_timer t(inner_->executor(), next_);
        auto [ec] = co_await t.async_wait(kAwaitTuple);
        if (ec) co_return net::IoResult{done, kCanceled};
      }
      // The slot is added to the planned time, not to the clock, so a timer that fires a little
      // late does not slow the stream. At 65536 bytes per second a full chunk of 16384 takes 250
      // ms.
      next_ += std::chrono::nanoseconds(static_cast<std::int64_t>(n * 1'000'000'000ull / bps));
      auto r = co_await inner_->Write(p.subspan(done, n));
      done += r.n;
      if (r.err) co_return net::IoResult{done, std::move(r.err)};
    }
    co_return net::IoResult{done, {}};
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> rate_;
  std::chrono::steady_clock::time_point next_{};
};

// Most significant byte first, as get_u64 reads it: 65536 becomes 0 0 0 0 0 1 0 0. get_u64 needs
// at least 8 bytes in its span.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
std::uint64_t get_u64(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[i];
  return v;
}
// The slower of the two sides decides: sending 50,000,000 to a peer that takes 20,000,000 gives
// 20,000,000. The floor wins over both, so a peer that names 0 gets 65536, and the result can
// never be the 0 that means no limit.
std::uint64_t brutal_rate(std::uint64_t own_send, std::uint64_t peer_receive) {
  return std::max(std::min(own_send, peer_receive), kBrutalMinRate);
}

bool is_brutal_exchange(const socks5::Addr& a) {
  const std::string text = a.String();
  // With the size fixed, prefix and suffix cover the whole text, so a longer name that merely
  // begins with the domain does not match.
  return text.size() == kBrutalExchangeDomain.size() + 2 && text.starts_with(kBrutalExchangeDomain) &&
         text.ends_with(":0");
}

// The server's half of the rate exchange.
Task<void> serve_brutal(net::ConnPtr stream, const BrutalOptions& b,
                        std::shared_ptr<std::atomic<std::uint64_t>> rate) {
  std::array<std::uint8_t, 8> peer{};
  if (!(co_await ReadFull(*stream, peer))) co_return;
  // The status byte is written by hand because this stream is not wrapped by NewServerStream.
  // After it comes 1 and our receive rate, or 0, a length and a message.
  std::vector<std::uint8_t> out{kStatusSuccess};
  if (!b.enabled) {
    out.push_back(0);
    constexpr std::string_view msg = "brutal is not enabled by the server";
    // The client keeps only the low 7 bits of this length, so the message must stay below 128
    // bytes; this one has 35.
    out.push_back(static_cast<std::uint8_t>(msg.size()));
    out.insert(out.end(), msg.begin(), msg.end());
  } else {
    out.push_back(1);
    put_u64(out, b.receive_bps);
    // Stored before the answer goes out, so writes that start from here on, the answer's included,
    // are paced.
    rate->store(brutal_rate(b.send_bps, get_u64(peer)));
  }
  (void)co_await WriteAll(*stream, out);
  (void)stream->Close();
}

}  // namespace

Status CheckBrutal(const BrutalOptions& b) {
  // The rates are not looked at while brutal is off, so the default zeros pass.
  if (!b.enabled) return {};
  if (b.send_bps == 0) return Fail(Error::New("brutal: invalid up: the rate must be above 0"));
  if (b.receive_bps == 0) return Fail(Error::New("brutal: invalid down: the rate must be above 0"));
  return {};
}

net::ConnPtr NewPacedConn(net::ConnPtr c, std::shared_ptr<std::atomic<std::uint64_t>> rate) {
  return std::make_shared<PacedConn>(std::move(c), std::move(rate));
}

Result<Protocol> ParseProtocol(std::string_view name) {
  if (name == "smux") return Protocol::kSmux;
  if (name == "yamux") return Protocol::kYamux;
  // An empty name selects the default. Names are matched exactly, case included.
  if (name == "h2mux" || name.empty()) return Protocol::kH2mux;
  return Fail(Errorf("unknown protocol: {}", name));
}

Result<SessionConfig> ConfigFor(Protocol p) {
  switch (p) {
    case Protocol::kSmux:
      // The preamble carries no smux version, so both ends have to take the same one from here.
      return SmuxConfig(1);
    case Protocol::kYamux:
      return YamuxConfig();
    case Protocol::kH2mux:
      return H2muxConfig();
  }
  return Fail(Error::New("mux: unknown protocol"));
}

namespace {

// Where a new stream is served. A session's only stream stays on its
// connection's thread, where its frames arrive: no hop for a lone stream.
// Beside others it goes to the next io thread: the destination it dials
// lives there, so the reads from many destinations and the framing of what
// they send run side by side instead of all on the session's thread, which
// still encrypts and writes the session's connection.
Executor stream_executor(const Session& session, const net::Conn& stream) {
  // The count includes the new stream, so 1 means it is alone. The choice is made once: a stream
  // that gets company later stays where it started.
  return session.NumStreams() > 1 ? io_pool().next() : stream.executor();
}

// A stream's request. Clients send it with the stream's open, so it is
// mostly on hand whole: then it is taken in one read, with no deadline
// armed and cleared for it.
Task<Result<StreamRequest>> TakeRequest(const net::ConnPtr& stream) {
  std::array<std::uint8_t, 2 + socks5::kMaxAddrLen> head{};
  const auto* peeker = dynamic_cast<const net::ReceivedPeeker*>(stream.get());
  // A stream that cannot be peeked counts as holding nothing, which leads to the timed read below.
  const std::size_t held = peeker ? peeker->PeekReceived(head) : 0;
  if (const std::size_t n = WholeRequestLen(std::span(head).first(held)); n > 0) {
    const auto whole = std::span(head).first(n);
    if (auto st = co_await ReadFull(*stream, whole); !st) co_return Fail(st.error());
    co_return DecodeRequest(whole);
  }
  (void)stream->SetReadDeadline(net::Clock::now() + kRequestTimeout);
  // Partial requests and unknown address types both end up here. The deadline is lifted
  // afterwards, or it would cut off the stream's later reads.
  auto req = co_await ReadRequest(*stream);
  (void)stream->SetReadDeadline(net::kNoDeadline);
  co_return req;
}

}  // namespace

Task<Status> ServeConn(net::ConnPtr c, const ServiceOptions& opts, ServiceHandler handler) {
  (void)c->SetReadDeadline(net::Clock::now() + kPreambleTimeout);
  // The deadline covers the preamble alone; a session may then stay quiet for as long as it likes.
  auto pre = co_await ReadPreamble(*c);
  (void)c->SetReadDeadline(net::kNoDeadline);
  if (!pre) {
    (void)c->Close();
    co_return Fail(pre.error());
  }
  // The option only sets a minimum. A client that pads is served with padding even when the option
  // is off, since the preamble decides the framing further down.
  if (opts.padding && !pre->padding) {
    (void)c->Close();
    co_return Fail(Error::New("mux: padding is required"));
  }
  auto cfg = ConfigFor(pre->protocol);
  if (!cfg) {
    (void)c->Close();
    co_return Fail(cfg.error());
  }
  auto rate = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Padding sits above pacing, so padding bytes count against the rate as well. The client builds
  // the same stack, and the preamble has to be read before either layer is added.
  net::ConnPtr wire = NewPacedConn(c, rate);
  if (pre->padding) wire = NewPaddingConn(wire);
  auto session = NewSession(wire, false, *cfg);
  // Stream tasks can outlive this coroutine, so they share ownership of the handler and copy the
  // brutal options instead of referring to opts.
  auto h = std::make_shared<ServiceHandler>(std::move(handler));
  const BrutalOptions brutal = opts.brutal;
  for (;;) {
    auto s = co_await session->Accept();
    if (!s) break;
    net::ConnPtr stream = *s;
    spawn(stream_executor(*session, *stream), [stream, h, rate, brutal]() -> Task<void> {
      auto req = co_await TakeRequest(stream);
      if (!req) {
        log::Debugln("[Mux] bad stream request: {}", req.error());
        (void)stream->Close();
        co_return;
      }
      // Checked before the stream is wrapped, because serve_brutal writes its own status and a
      // wrapped stream would send a second one.
      if (!req->udp && is_brutal_exchange(req->destination)) {
        co_await serve_brutal(stream, brutal, rate);
        co_return;
      }
      auto served = NewServerStream(stream);
      if (!req->udp) {
        co_await h->stream(req->destination, served);
        co_return;
      }
      // Stays null when every packet carries an address; otherwise it is the one destination of
      // the whole stream.
      net::AddrPtr fixed;
      if (!req->packet_addr) {
        net::Socksaddr sa;
        if (auto ap = req->destination.UDPAddr()) {
          sa.addr = ap->Addr();
          sa.port = ap->Port();
        } else {
          const auto text = req->destination.String();
          // A name is split at its last colon: example.com:443 gives the name example.com and port
          // 443.
          const auto colon = text.rfind(':');
          sa.fqdn = text.substr(0, colon);
          sa.port = static_cast<std::uint16_t>(std::atoi(text.c_str() + colon + 1));
        }
        fixed = sa.ToUdpAddr();
      }
      // Built on the wrapped stream, so the success status precedes the first datagram sent back.
      co_await h->packet(std::make_shared<StreamPacketConn>(served, req->packet_addr, fixed));
    }, "mux service stream");
  }
  // Taken before Close, so that the result tells how the session ended and not that it was closed
  // here.
  const auto err = session->Err();
  session->Close();
  if (err) co_return Fail(err);
  co_return Status{};
}

Task<void> ServeStreams(net::ConnPtr c, const SessionConfig& cfg, std::function<Task<void>(net::ConnPtr)> serve) {
  auto session = NewSession(c, false, cfg);
  // A lambda coroutine reads its captures from the function object, not from its own frame. Each
  // task therefore holds a share of it, which keeps it alive after this loop has ended.
  auto fn = std::make_shared<std::function<Task<void>(net::ConnPtr)>>(std::move(serve));
  for (;;) {
    auto s = co_await session->Accept();
    if (!s) break;
    net::ConnPtr stream = *s;
    spawn(stream_executor(*session, *stream), [stream, fn]() -> Task<void> { co_await (*fn)(stream); }, "mux stream");
  }
  session->Close();
  (void)c->Close();
}

// ---- client ----

Result<std::shared_ptr<Client>> Client::New(MuxDialer dialer, ClientOptions opts) {
  if (auto st = CheckBrutal(opts.brutal); !st) return Fail(st.error());
  // With all three limits at 0, pick would join only idle sessions and nearly every stream would
  // dial its own.
  if (opts.max_connections == 0 && opts.max_streams == 0 && opts.min_streams == 0) opts.min_streams = 8;
  // The constructor is private, which rules out make_shared.
  return std::shared_ptr<Client>(new Client(std::move(dialer), std::move(opts)));
}

std::size_t Client::Sessions() const {
  std::lock_guard lk(mu_);
  return static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const SessionPtr& s) { return !s->IsClosed(); }));
}

void Client::Reset() {
  std::vector<SessionPtr> all;
  {
    std::lock_guard lk(mu_);
    // The list is emptied under the lock and the sessions are closed outside it, so closing never
    // runs with mu_ held.
    all.swap(sessions_);
  }
  for (auto& s : all) s->Close();
}

// Drops closed sessions, then offers the least loaded one if any single rule admits another
// stream. With min_streams at 8, loads of 9 and 7 give the second session, while 9 and 8 give null
// and so a new dial. Once max_connections is reached the session is returned whatever its load.
SessionPtr Client::pick() {
  std::lock_guard lk(mu_);
  std::erase_if(sessions_, [](const SessionPtr& s) { return s->IsClosed(); });
  SessionPtr best;
  for (auto& s : sessions_)
    if (!best || s->NumStreams() < best->NumStreams()) best = s;
  if (!best) return nullptr;
  const auto n = static_cast<int>(best->NumStreams());
  const int count = static_cast<int>(sessions_.size());
  if (n == 0 || (opts_.max_connections > 0 && count >= opts_.max_connections) ||
      (opts_.min_streams > 0 && n < opts_.min_streams) || (opts_.max_streams > 0 && n < opts_.max_streams))
    return best;
  return nullptr;
}

Task<Result<SessionPtr>> Client::session() {
  if (auto s = pick()) co_return s;
  const Executor ex = co_await boost::asio::this_coro::executor;
  AsyncSemaphore* gate = nullptr;
  {
    std::lock_guard lk(mu_);
    // Made on first use because it needs the executor of a running coroutine, and under the lock
    // so that two first callers share one gate. It is never replaced, so the pointer stays good
    // after the lock is released.
    if (!dial_gate_) dial_gate_ = std::make_unique<AsyncSemaphore>(ex, 1);
    gate = dial_gate_.get();
  }
  // One dial at a time: the streams that wait for it join the session it
  // makes instead of dialling their own.
  if (auto err = co_await gate->Acquire(); err) co_return Fail(err);
  SemaphoreHold hold(*gate);
  // Looks again, since the previous holder of the gate may have added a session during the wait.
  // The hold lasts until dial_session has finished, so the next waiter finds its result.
  if (auto s = pick()) co_return s;
  co_return co_await dial_session();
}

Task<Result<SessionPtr>> Client::dial_session() {
  auto cfg = ConfigFor(opts_.protocol);
  if (!cfg) co_return Fail(cfg.error());
  auto c = co_await with_timeout(dialer_(), opts_.tcp_timeout);
  if (!c) co_return Fail(c.error());
  auto pre = EncodePreamble({opts_.protocol, opts_.padding});
  net::ConnPtr raw = *c;
  // Sent on the bare connection, before any layer is added, because the server reads it there
  // before it knows about padding.
  if (auto st = co_await WriteAll(*raw, pre); !st) {
    (void)raw->Close();
    co_return Fail(st.error());
  }
  auto rate = std::make_shared<std::atomic<std::uint64_t>>(0);
  net::ConnPtr wire = NewPacedConn(raw, rate);
  if (opts_.padding) wire = NewPaddingConn(wire);
  auto s = NewSession(wire, true, *cfg);
  if (opts_.brutal.enabled) {
    // The rates go over a stream of the new session before it is shared.
    auto bs = co_await s->Open();
    if (!bs) co_return Fail(bs.error());
    auto stream = NewClientStream(*bs, {false, false, socks5::ParseAddr(std::string(kBrutalExchangeDomain) + ":0")});
    std::vector<std::uint8_t> mine;
    // Only the receive rate is sent: the server needs it to set its own sending rate, and its
    // answer gives this side the same figure in return.
    put_u64(mine, opts_.brutal.receive_bps);
    if (auto st = co_await WriteAll(*stream, mine); !st) co_return Fail(st.error());
    // The stream's first read takes the status before the answer.
    std::array<std::uint8_t, 1> ok{};
    if (auto st = co_await ReadFull(*stream, ok); !st) {
      s->Close();
      co_return Fail(st.error());
    }
    if (ok[0] == 1) {
      std::array<std::uint8_t, 8> peer{};
      if (auto st = co_await ReadFull(*stream, peer); !st) co_return Fail(st.error());
      rate->store(brutal_rate(opts_.brutal.send_bps, get_u64(peer)));
    } else {
      std::array<std::uint8_t, 1> len{};
      if (auto st = co_await ReadFull(*stream, len); !st) co_return Fail(st.error());
      // The mask limits the buffer to 127 bytes whatever length arrives.
      std::vector<std::uint8_t> msg(len[0] & 0x7F);
      (void)co_await ReadFull(*stream, msg);
      s->Close();
      co_return Fail(Errorf("brutal: {}", std::string(msg.begin(), msg.end())));
    }
    (void)stream->Close();
  }
  // Locked only after the last await, because a coroutine may resume on another thread and a mutex
  // must be released by the thread that took it.
  std::lock_guard lk(mu_);
  sessions_.push_back(s);
  co_return s;
}

Task<Result<net::ConnPtr>> Client::open(StreamRequest req) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto s = co_await session();
    if (!s) co_return Fail(s.error());
    auto c = co_await (*s)->Open();
    // The request is moved only on the way out, so a second attempt still has it whole. Nothing
    // has been sent for it yet, so a refusal by the server shows up later, as a read error.
    if (c) co_return NewClientStream(*c, std::move(req));
    // A session that filled up or ended between the pick and the open: one
    // more try on another.
    if (attempt == 1) co_return Fail(c.error());
  }
  co_return Fail(Error::New("mux: no session"));
}

Task<Result<net::ConnPtr>> Client::DialContext(const socks5::Addr& destination) {
  StreamRequest req{false, false, destination};
  co_return co_await open(std::move(req));
}

// The destination is read again after the stream is opened, so the caller must keep it alive until
// the call completes.
Task<Result<net::PacketConnPtr>> Client::ListenPacket(const socks5::Addr& destination, bool packet_addr) {
  StreamRequest req{true, packet_addr, destination};
  auto c = co_await open(std::move(req));
  if (!c) co_return Fail(c.error());
  // Null when packets carry their own addresses, in which case each write has to name one.
  // Otherwise writes may pass null, and reads report this address as the source.
  net::AddrPtr fixed;
  if (!packet_addr) {
    net::Socksaddr sa;
    if (auto ap = destination.UDPAddr()) {
      sa.addr = ap->Addr();
      sa.port = ap->Port();
    }
    fixed = sa.ToUdpAddr();
  }
  co_return net::PacketConnPtr(std::make_shared<StreamPacketConn>(*c, packet_addr, fixed));
}

}  // namespace drovane::transport::mux
