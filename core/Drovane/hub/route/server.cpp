// The three listeners and the HTTP/1.1 sessions that carry requests to the
// router; the TLS listener speaks HTTP/2 when the client chose "h2".

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <future>
#include <list>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/async/io_pool.h"
#include "common/async/semaphore.h"
#include "common/async/spawn.h"
#include "common/net/relay/websocket.h"
#include "common/netip/hostport.h"
#include "constant/path/path.h"
#include "hub/route/internal.h"
#include "hub/route/tls.h"
#include "log/log.h"

namespace drovane::route {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

using Tcp = asio::ip::tcp;
using Local = asio::local::stream_protocol;

// "host:port" -> endpoint; an empty host is every address, "localhost" the
// loopback.
Result<Tcp::endpoint> ParseAddr(const std::string& addr) {
  auto hp = netip::ParseHostPort(addr);
  if (!hp) return Fail(hp.error());
  if (hp->host.empty()) return Tcp::endpoint(Tcp::v6(), hp->port);
  if (hp->host == "localhost") hp->host = "127.0.0.1";
  error_code ec;
  auto ip = asio::ip::make_address(hp->host, ec);
  if (ec) return std::unexpected(Errorf("listen tcp {}: unknown host", addr));
  return Tcp::endpoint(ip, hp->port);
}

std::string EndpointText(const Tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

// Who is at the other end of a connection.
struct Peer {
  bool loopback = false;
  bool unix_socket = false;
  std::string addr;  // IP address text; empty for the Unix socket
};

namespace {

Peer PeerOf(const Tcp::socket& sock) {
  Peer p;
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return p;
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  p.loopback = a.is_loopback();
  p.addr = a.to_string();
  return p;
}

}  // namespace

// One running server: its listener and the connections it serves, all on
// one executor.
class Server : public std::enable_shared_from_this<Server> {
 public:
  Server(Kind kind, Executor ex, std::shared_ptr<const Router> router)
      : kind_(kind), ex_(std::move(ex)), router_(std::move(router)), room_(ex_) {}

  Kind kind_;
  Executor ex_;
  std::shared_ptr<const Router> router_;
  std::string address_;
  std::optional<Tcp::acceptor> tcp_;
  std::optional<Local::acceptor> unix_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::string unix_path_;
  // On ex_ only.
  std::list<std::function<void()>> closers_;
  bool closed_ = false;
  std::size_t active_ = 0;   // connections accepted and not yet ended
  asio::steady_timer room_;  // wakes the accept loop when one ends

  const Limits& limits() const { return RouterLimits(*router_); }

  using Closer = std::list<std::function<void()>>::iterator;
  // On ex_: the connection's closer, or none once the server is closed.
  std::optional<Closer> Track(std::function<void()> close) {
    if (closed_) return std::nullopt;
    closers_.push_front(std::move(close));
    return closers_.begin();
  }
  void Untrack(Closer it) { closers_.erase(it); }

  // On ex_: beyond the cap, connections wait in the listen queue.
  Task<void> WaitForRoom() {
    while (!closed_ && active_ >= std::max<std::size_t>(1, limits().MaxConnections)) {
      room_.expires_at(std::chrono::steady_clock::time_point::max());
      co_await room_.async_wait(kAwaitTuple);
    }
  }
  // Held by a connection's task from accept to its end.
  struct Seat {
    std::shared_ptr<Server> srv;
    explicit Seat(std::shared_ptr<Server> s) : srv(std::move(s)) { ++srv->active_; }
    Seat(Seat&& o) noexcept : srv(std::move(o.srv)) {}
    Seat(const Seat&) = delete;
    ~Seat() {
      if (!srv) return;
      --srv->active_;
      srv->room_.cancel();
    }
  };

  // Ends the listener and every connection; waits until that is done.
  void Close() {
    auto self = shared_from_this();
    auto job = [self] {
      self->closed_ = true;
      error_code ec;
      if (self->tcp_) self->tcp_->close(ec);
      if (self->unix_) self->unix_->close(ec);
      self->room_.cancel();
      // Each connection leaves the list itself when its task ends.
      for (auto& c : self->closers_) c();
    };
    auto* io = ex_.target<asio::io_context::executor_type>();
    if (io && io->running_in_this_thread()) {
      job();
    } else {
      std::promise<void> done;
      asio::post(ex_, [&done, job] {
        job();
        done.set_value();
      });
      done.get_future().wait();
    }
    if (!unix_path_.empty()) {
      struct stat st{};
      if (::lstat(unix_path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(unix_path_.c_str());
    }
  }

  template <typename S>
  Task<void> Http1(S& stream, const Peer& peer, Deadline& deadline);
  template <typename S>
  Task<void> RunStream(S& stream, Request& req, Response& resp);
  Task<void> AcceptTcp();
  Task<void> AcceptUnix();
  Task<void> ServeTls(Tcp::socket sock, Seat seat);
};

namespace {

template <typename S>
Task<error_code> WriteAll(S& stream, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(data.data(), data.size()), kAwaitTuple);
  co_return ec;
}

// One writer at a time on a stream that two tasks write.
class WriteTurn {
 public:
  explicit WriteTurn(const Executor& ex) : turn_(ex, 1) {}
  template <typename S>
  Task<error_code> Write(S& stream, std::string_view data) {
    if (co_await turn_.Acquire()) co_return asio::error::operation_aborted;
    SemaphoreHold hold(turn_);
    co_return co_await WriteAll(stream, data);
  }

 private:
  AsyncSemaphore turn_;
};

// Reads what a stream's WebSocket client sends: pings are answered, data
// frames dropped, and a close frame is answered and ends the stream, as
// does the connection's end. Without it a client's close would wait for
// its time-out and its pings would go unanswered.
template <typename S>
Task<void> ReadClientFrames(S& stream, WriteTurn& turn) {
  const std::string closeFrame = net::WebSocketHeaderText(net::kWsClose, 2) + std::string("\x03\xea", 2);
  std::array<std::uint8_t, net::kWebSocketMaxHeader> head{};
  std::array<char, 4096> scratch{};
  for (;;) {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(head.data(), 2), kAwaitTuple);
    if (ec) co_return;
    const std::size_t size = net::WebSocketHeaderSize(head[0], head[1]);
    if (size > 2) {
      auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(head.data() + 2, size - 2), kAwaitTuple);
      if (ec2) co_return;
    }
    auto parsed = net::ParseWebSocketHeader(std::span(head).first(size));
    // A client's frames are masked and its control frames short.
    if (!parsed || !(*parsed)->masked) {
      co_await turn.Write(stream, closeFrame);
      co_return;
    }
    const net::WebSocketHeader h = **parsed;
    std::uint64_t length = h.length;
    if (!h.control()) {
      while (length > 0) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length, scratch.size()));
        auto [ec3, n3] = co_await asio::async_read(stream, asio::buffer(scratch.data(), take), kAwaitTuple);
        if (ec3) co_return;
        length -= take;
      }
      continue;
    }
    std::string payload(static_cast<std::size_t>(length), '\0');
    if (length) {
      auto [ec4, n4] = co_await asio::async_read(stream, asio::buffer(payload), kAwaitTuple);
      if (ec4) co_return;
    }
    net::UnmaskWebSocket(h.key, 0, std::span(reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()));
    if (h.opcode == net::kWsPing) {  // the pong carries its payload
      if (co_await turn.Write(stream, net::WebSocketHeaderText(net::kWsPong, payload.size()) + payload)) co_return;
    } else if (h.opcode == net::kWsClose) {  // echo the status, then end
      const std::string status = payload.substr(0, 2);
      co_await turn.Write(stream, net::WebSocketHeaderText(net::kWsClose, status.size()) + status);
      co_return;
    }
  }
}

// The request as its header gives it; the body comes later, if at all.
Request FromHeader(const bhttp::request<bhttp::string_body>& m, const Peer& peer) {
  Request r;
  r.Method = std::string(m.method_string());
  r.Target = std::string(m.target());
  r.Version = m.version();
  for (const auto& f : m) r.Header.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.LoopbackPeer = peer.loopback;
  r.UnixPeer = peer.unix_socket;
  r.RemoteAddr = peer.addr;
  return r;
}

// Throws away what the peer still sends, for at most `time`, after a reply
// that left its body unread: closing at once would reset the connection and
// could take the reply with it.
template <typename S>
Task<void> Linger(S& stream, Deadline& deadline, std::chrono::milliseconds time) {
  error_code ec;
  if constexpr (requires { stream.shutdown(Tcp::socket::shutdown_send, ec); })
    stream.shutdown(Tcp::socket::shutdown_send, ec);
  deadline.Arm(time);
  std::array<char, 16384> scratch;
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), kAwaitTuple);
    if (rec) break;
  }
  deadline.Disarm();
}

// Ends when the peer of a chunked stream has gone (or sent something, which
// is read and dropped: nothing is expected while the stream runs).
template <typename S>
Task<void> UntilPeerLeaves(S& stream) {
  std::array<char, 4096> scratch;
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), kAwaitTuple);
    if (ec) co_return;
  }
}

std::string HeadLines(const Response& resp, int status) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status,
                                 std::string_view(bhttp::obsolete_reason(static_cast<bhttp::status>(status))));
  for (const auto& [k, v] : resp.Header) head += k + ": " + v + "\r\n";
  return head;
}

}  // namespace

template <typename S>
Task<void> Server::RunStream(S& stream, Request& req, Response& resp) {
  const bool ws = resp.Stream->WebSocket;
  if (ws) {
    if (auto refused = CheckWebSocketHandshake(req)) {
      std::string out = HeadLines(*refused, refused->Status) + "\r\n" + refused->Body;
      co_await WriteAll(stream, out);
      co_return;
    }
    if (co_await WriteAll(stream, WebSocketAcceptReply(req))) co_return;
  } else {
    std::string head = HeadLines(resp, resp.Status) + "Transfer-Encoding: chunked\r\n\r\n";
    if (co_await WriteAll(stream, head)) co_return;
  }
  auto sink = std::make_shared<StreamSink>(ex_, kStreamQueue);
  // The records' writer and the WebSocket reader's answers take turns on
  // the stream.
  WriteTurn turn(ex_);
  auto writer = [&stream, &turn, sink, ws]() -> Task<void> {
    while (auto record = co_await sink->Next()) {
      if (record->empty()) continue;  // a chunk of 0 bytes would end the body
      if (ws) {
        std::string frame = net::WebSocketHeaderText(net::kWsText, record->size()) + *record;
        if (co_await turn.Write(stream, frame)) break;
      } else {
        std::string chunk = fmt::format("{:x}\r\n", record->size()) + *record + "\r\n";
        if (co_await WriteAll(stream, chunk)) break;
      }
    }
  };
  auto w = writer();
  auto p = resp.Stream->Produce(sink);
  if (ws) {
    co_await (std::move(w) || std::move(p) || ReadClientFrames(stream, turn));
  } else {
    co_await (std::move(w) || std::move(p) || UntilPeerLeaves(stream));
  }
  sink->Close();
}

namespace {

template <typename S>
Task<error_code> WriteReply(S& stream, const Request& head, Response& resp, bool keep) {
  bhttp::response<bhttp::string_body> out;
  out.version(static_cast<unsigned>(head.Version));
  out.result(static_cast<unsigned>(resp.Status));
  for (const auto& [k, v] : resp.Header) out.insert(k, v);
  out.body() = std::move(resp.Body);
  out.keep_alive(keep);
  out.prepare_payload();
  auto [ec, n] = co_await bhttp::async_write(stream, out, kAwaitTuple);
  co_return ec;
}

}  // namespace

// Requests one after another on a connection. The caller armed the
// deadline for the first request's header when the connection opened.
template <typename S>
Task<void> Server::Http1(S& stream, const Peer& peer, Deadline& deadline) {
  const Limits& lim = limits();
  boost::beast::flat_buffer buf;
  for (bool first = true;; first = false) {
    if (!first) {
      // Kept alive: the next request's first byte within the idle time,
      // its whole header within the header time from there.
      if (buf.size() == 0) {
        deadline.Arm(lim.IdleTimeout);
        auto [ec, n] = co_await stream.async_read_some(buf.prepare(4096), kAwaitTuple);
        if (ec) co_return;
        buf.commit(n);
      }
      deadline.Arm(lim.HeaderTimeout);
    }
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(lim.HeaderBytes, UINT32_MAX)));
    parser.body_limit(boost::none);  // decided per route once the header is in
    auto [ec, n] = co_await bhttp::async_read_header(stream, buf, parser, kAwaitTuple);
    if (ec) {
      if (ec != bhttp::error::end_of_stream && ec != asio::error::eof && ec != asio::error::operation_aborted &&
          ec != asio::error::connection_reset && ec != asio::error::bad_descriptor)
        co_await WriteAll(stream, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      co_return;
    }
    deadline.Disarm();
    Request head = FromHeader(parser.get(), peer);
    const bool keep = parser.get().keep_alive();
    const bool body_pending = !parser.is_done();
    Admission adm = Admit(*router_, head);
    std::optional<Response> early = std::move(adm.Reply);
    if (!early && body_pending) {
      auto length = parser.content_length();
      if (length && *length > adm.BodyLimit) early = TooLarge(adm);
    }
    if (early) {
      // Answered from the header: no 100 Continue, and the body (if any)
      // is never read into memory.
      const error_code failed = co_await WriteReply(stream, head, *early, keep && !body_pending);
      if (failed) co_return;
      if (body_pending) {
        co_await Linger(stream, deadline, lim.LingerTime);
        co_return;
      }
      if (!keep) co_return;
      continue;
    }
    Request req = head;
    if (body_pending) {
      parser.body_limit(adm.BodyLimit);
      if (boost::beast::iequals(parser.get()[bhttp::field::expect], "100-continue"))
        if (co_await WriteAll(stream, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
      // A body at least as fast as the idle limit allows.
      deadline.Arm(lim.IdleTimeout);
      auto [ec2, n2] = co_await bhttp::async_read(stream, buf, parser, kAwaitTuple);
      deadline.Disarm();
      if (ec2) {
        if (ec2 == bhttp::error::body_limit) {
          Response refused = TooLarge(adm);
          const error_code failed = co_await WriteReply(stream, head, refused, false);
          if (!failed) co_await Linger(stream, deadline, lim.LingerTime);
        }
        co_return;
      }
    }
    req.Body = std::move(parser.get().body());
    Response resp = co_await Handle(*router_, adm, std::move(req));
    if (resp.Stream) {
      co_await RunStream(stream, head, resp);
      co_return;
    }
    const error_code failed = co_await WriteReply(stream, head, resp, keep);
    if (resp.After) resp.After();
    if (failed || !keep) co_return;
  }
}

Task<void> Server::AcceptTcp() {
  auto self = shared_from_this();
  for (;;) {
    co_await WaitForRoom();
    if (closed_) co_return;
    auto [ec, sock] = co_await tcp_->async_accept(kAwaitTuple);
    if (ec) {
      if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      asio::steady_timer t(ex_, std::chrono::milliseconds(50));
      co_await t.async_wait(kAwaitTuple);
      continue;
    }
    Seat seat(self);
    if (tls_) {
      auto tls = [self, s = std::move(sock), seat = std::move(seat)]() mutable {
        return self->ServeTls(std::move(s), std::move(seat));
      };
      spawn(ex_, std::move(tls), "controller tls connection");
      continue;
    }
    // The callable, and the socket it holds, live until the task ends.
    auto conn = [self, s = std::move(sock), seat = std::move(seat)]() mutable -> Task<void> {
      auto abort = [&s] {
        error_code e;
        s.shutdown(Tcp::socket::shutdown_both, e);
        s.close(e);
      };
      auto closer = self->Track(abort);
      if (!closer) co_return;
      Deadline deadline(self->ex_, abort);
      deadline.Arm(self->limits().HeaderTimeout);
      co_await self->Http1(s, PeerOf(s), deadline);
      self->Untrack(*closer);
    };
    spawn(ex_, std::move(conn), "controller connection");
  }
}

Task<void> Server::ServeTls(Tcp::socket sock, Seat seat) {
  auto self = shared_from_this();
  const Peer peer = PeerOf(sock);
  auto s = std::make_shared<TlsStream>(std::move(sock), *tls_);
  auto abort = [s] {
    error_code e;
    s->next_layer().shutdown(Tcp::socket::shutdown_both, e);
    s->next_layer().close(e);
  };
  auto closer = Track(abort);
  if (!closer) co_return;
  // The handshake and the first request's header share one time limit.
  Deadline deadline(ex_, abort);
  deadline.Arm(limits().HeaderTimeout);
  auto [ec] = co_await s->async_handshake(asio::ssl::stream_base::server, kAwaitTuple);
  if (!ec) {
    if (SelectedAlpn(s->native_handle()) == "h2") {
      co_await ServeH2(s, router_, peer.loopback, peer.addr, deadline);
    } else {
      co_await Http1(*s, peer, deadline);
      deadline.Arm(limits().LingerTime);
      auto [sec] = co_await s->async_shutdown(kAwaitTuple);
      (void)sec;
    }
  }
  deadline.Disarm();
  Untrack(*closer);
  (void)seat;
}

Task<void> Server::AcceptUnix() {
  auto self = shared_from_this();
  for (;;) {
    co_await WaitForRoom();
    if (closed_) co_return;
    auto [ec, sock] = co_await unix_->async_accept(kAwaitTuple);
    if (ec) {
      if (closed_ || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
      asio::steady_timer t(ex_, std::chrono::milliseconds(50));
      co_await t.async_wait(kAwaitTuple);
      continue;
    }
    auto conn = [self, s = std::move(sock), seat = Seat(self)]() mutable -> Task<void> {
      auto abort = [&s] {
        error_code e;
        s.shutdown(Local::socket::shutdown_both, e);
        s.close(e);
      };
      auto closer = self->Track(abort);
      if (!closer) co_return;
      Deadline deadline(self->ex_, abort);
      deadline.Arm(self->limits().HeaderTimeout);
      Peer peer;
      peer.loopback = true;
      peer.unix_socket = true;
      co_await self->Http1(s, peer, deadline);
      self->Untrack(*closer);
    };
    spawn(ex_, std::move(conn), "controller unix connection");
  }
}

// ---- the slots ----

namespace {

struct Slot {
  std::mutex mu;
  std::shared_ptr<Server> server;
};
Slot g_slots[3];

Slot& SlotOf(Kind k) { return g_slots[static_cast<int>(k)]; }

// Without a secret the controller is for this machine alone: whatever the
// address names, it listens on the loopback address of that family.
Result<Tcp::endpoint> ListenEndpoint(const std::string& addr, bool local_only) {
  auto ep = ParseAddr(addr);
  if (!ep || !local_only || ep->address().is_loopback()) return ep;
  const bool every_interface = addr.rfind(':') == 0;  // ":PORT"
  const bool v6 = ep->address().is_v6() && !every_interface;
  Tcp::endpoint local(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                         : asio::ip::address(asio::ip::address_v4::loopback()),
                      ep->port());
  log::Warnln("External controller has no secret: listening on {} instead of {}", EndpointText(local), addr);
  return local;
}

Result<std::shared_ptr<Server>> ListenTcp(Kind kind, const std::string& addr, const Config& cfg) {
  auto ep = ListenEndpoint(addr, cfg.Secret.empty());
  if (!ep) return std::unexpected(ep.error());
  auto srv = std::make_shared<Server>(kind, io_pool().next(), NewRouter(cfg));
  srv->tcp_.emplace(srv->ex_);
  error_code ec;
  auto& a = *srv->tcp_;
  a.open(ep->protocol(), ec);
  if (!ec) a.set_option(Tcp::acceptor::reuse_address(true), ec);
  if (!ec && ep->protocol() == Tcp::v6() && ep->address().is_unspecified()) a.set_option(asio::ip::v6_only(false), ec);
  if (!ec) a.bind(*ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(Errorf("listen tcp {}: {}", addr, ec.message()));
  srv->address_ = EndpointText(a.local_endpoint(ec));
  return srv;
}

void StartTcp(const Config& cfg) {
  Slot& slot = SlotOf(Kind::TCP);
  std::lock_guard lk(slot.mu);
  if (slot.server) slot.server->Close();
  slot.server.reset();
  if (cfg.Addr.empty()) return;
  auto srv = ListenTcp(Kind::TCP, cfg.Addr, cfg);
  if (!srv) {
    log::Errorln("External controller listen error: {}", srv.error().text());
    return;
  }
  log::Infoln("RESTful API listening at: {}", (*srv)->address_);
  slot.server = *srv;
  // The callable keeps the server alive for as long as it accepts.
  spawn((*srv)->ex_, [s = *srv] { return s->AcceptTcp(); }, "controller accept");
}

void StartTls(const Config& cfg) {
  Slot& slot = SlotOf(Kind::TLS);
  std::lock_guard lk(slot.mu);
  if (slot.server) slot.server->Close();
  slot.server.reset();
  if (cfg.TLSAddr.empty()) return;
  auto ctx = NewServerTls(cfg);
  if (!ctx) {
    log::Errorln("External controller tls listen error: {}", ctx.error().text());
    return;
  }
  auto srv = ListenTcp(Kind::TLS, cfg.TLSAddr, cfg);
  if (!srv) {
    log::Errorln("External controller tls listen error: {}", srv.error().text());
    return;
  }
  (*srv)->tls_ = *ctx;
  log::Infoln("RESTful API tls listening at: {}", (*srv)->address_);
  slot.server = *srv;
  // The callable keeps the server alive for as long as it accepts.
  spawn((*srv)->ex_, [s = *srv] { return s->AcceptTcp(); }, "controller tls accept");
}

// The socket path must lie in a safe place; only a socket left there is
// removed, and the new one is for its owner alone.
Result<std::shared_ptr<Server>> ListenUnix(const Config& cfg) {
  namespace fs = std::filesystem;
  std::string path = constant::Path().Resolve(cfg.UnixAddr);
  // Checked before anything is made: no directory appears outside the home.
  if (!constant::Path().IsSafePath(path)) return std::unexpected(constant::Path().ErrNotSafePath(path));
  std::error_code fec;
  fs::path parent = fs::path(path).parent_path();
  if (!fs::exists(parent, fec)) {
    fs::create_directories(parent, fec);
    if (fec) return std::unexpected(Errorf("mkdir {}: {}", parent.string(), fec.message()));
    fs::permissions(parent, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec, fec);
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(Errorf("{} exists and is not a socket", path));
    ::unlink(path.c_str());
  }
  auto srv = std::make_shared<Server>(Kind::Unix, io_pool().next(), NewRouter(cfg));
  srv->unix_.emplace(srv->ex_);
  auto& a = *srv->unix_;
  error_code ec;
  a.open(Local(), ec);
  if (!ec) a.bind(Local::endpoint(path), ec);
  if (ec) return std::unexpected(Errorf("listen unix {}: {}", path, ec.message()));
  srv->unix_path_ = path;
  // Before listen: nobody can connect while the mode is still the default.
  if (::chmod(path.c_str(), 0600) != 0) {
    int e = errno;
    a.close(ec);
    ::unlink(path.c_str());
    return std::unexpected(Error::FromErrno(e, "chmod " + path));
  }
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close(ec);
    ::unlink(path.c_str());
    return std::unexpected(Errorf("listen unix {}: {}", path, ec.message()));
  }
  srv->address_ = path;
  return srv;
}

void StartUnix(const Config& cfg) {
  Slot& slot = SlotOf(Kind::Unix);
  std::lock_guard lk(slot.mu);
  if (slot.server) slot.server->Close();
  slot.server.reset();
  if (cfg.UnixAddr.empty()) return;
  auto srv = ListenUnix(cfg);
  if (!srv) {
    log::Errorln("External controller unix listen error: {}", srv.error().text());
    return;
  }
  log::Infoln("RESTful API unix listening at: {}", (*srv)->address_);
  slot.server = *srv;
  // The callable keeps the server alive for as long as it accepts.
  spawn((*srv)->ex_, [s = *srv] { return s->AcceptUnix(); }, "controller unix accept");
}

}  // namespace

void ReCreateServer(const Config& cfg) {
  if (cfg.Secret.empty() && (!cfg.Addr.empty() || !cfg.TLSAddr.empty() || !cfg.UnixAddr.empty()))
    log::Warnln("External controller has no secret: only local clients addressing localhost are served");
  StartTcp(cfg);
  StartTls(cfg);
  StartUnix(cfg);
}

std::string ServerAddress(Kind kind) {
  Slot& slot = SlotOf(kind);
  std::lock_guard lk(slot.mu);
  return slot.server ? slot.server->address_ : std::string();
}

}  // namespace drovane::route
