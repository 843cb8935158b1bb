/*
 * Serves one accepted connection as HTTP/1.1 or HTTP/2. ServeConn picks the protocol from the TLS
 * negotiation or from the first bytes, then serveH1 loops over requests one by one, while serveH2
 * gets a callback for each stream. Both turn the request into the same Request and try the routes
 * in a fixed order, the tunnel route existing for HTTP/2 alone. Bytes read beyond what a step
 * needed travel on in pending, so the next step must start from them before it reads the
 * connection again.
 */
#include "listener/handler/http_server.h"

#include <algorithm>
#include <charconv>

#include "common/async/spawn.h"
#include "common/net/h2/session.h"
#include "common/net/wrap/buffered_conn.h"
#include "component/tls/client.h"
#include "listener/handler/handler.h"
#include "transport/gun/gun.h"
#include "transport/vmess/websocket.h"

namespace drovane::http_server {

namespace {

namespace h2 = net::h2;

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The decoded path of a request target (an absolute form's path too).
std::string targetPath(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    const auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // Cut before decoding, so an escaped "%3F" or "%23" stays part of the path.
  return listener_handler::PercentDecode(target.substr(0, target.find_first_of("?#")));
}

// "/ws/" matches "/ws/" and "/ws/a" but not "/ws"; an empty pattern matches nothing, which also
// keeps back() off an empty string.
bool wsMatches(const std::string& pattern, const std::string& path) {
  if (pattern.empty()) return false;
  if (pattern.back() == '/') return path.starts_with(pattern);
  return path == pattern;
}

std::string answer(int status, std::string_view reason, std::string_view body, bool close) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n{}\r\n{}",
                     status, reason, body.size(), close ? "Connection: close\r\n" : "", body);
}

// Takes n body bytes from pending, then from c; false when c failed.
Task<bool> drain(net::Conn& c, std::string& pending, std::size_t n) {
  const std::size_t from_pending = std::min(n, pending.size());
  pending.erase(0, from_pending);
  n -= from_pending;
  std::vector<std::uint8_t> sink(std::min<std::size_t>(n, 16 * 1024));
  while (n > 0) {
    // Never asks for more than the body still lacks: with n 100 and 30 bytes pending, 70 are read,
    // and the next request's bytes stay in the connection.
    auto r = co_await c.Read(std::span(sink).first(std::min(sink.size(), n)));
    n -= r.n;
    // An error that comes with the last body bytes still counts as success.
    if (r.err && n > 0) co_return false;
  }
  co_return true;
}

Task<void> serveH1(net::ConnPtr c, std::string pending, std::shared_ptr<const Options> o) {
  std::array<std::uint8_t, 4096> tmp{};
  for (;;) {
    (void)c->SetReadDeadline(net::Clock::now() + kIdleTimeout);
    // Searched before any read, since a client may send its next request behind the last one.
    std::size_t end = pending.find("\r\n\r\n");
    while (end == std::string::npos) {
      if (pending.size() > kMaxHeaderBytes) {
        (void)co_await c->Write(asBytes(answer(431, "Request Header Fields Too Large", "", true)));
        (void)c->Close();
        co_return;
      }
      auto r = co_await c->Read(tmp);
      pending.append(reinterpret_cast<const char*>(tmp.data()), r.n);
      end = pending.find("\r\n\r\n");
      if (r.err && end == std::string::npos) {
        (void)c->Close();
        co_return;
      }
    }
    // The check in the loop sees unfinished heads only. With 16,000 bytes pending, one more read
    // can complete a head of 18,000, which is caught here.
    if (end + 4 > kMaxHeaderBytes) {
      (void)co_await c->Write(asBytes(answer(431, "Request Header Fields Too Large", "", true)));
      (void)c->Close();
      co_return;
    }
    (void)c->SetReadDeadline(net::kNoDeadline);
    // end + 2 keeps the line break of the last header and leaves out the blank line; the erase
    // below drops both, so pending then starts at the body.
    auto head = transport::vmess::ParseRequestHead(std::string_view(pending).substr(0, end + 2));
    pending.erase(0, end + 4);
    if (!head) {
      (void)co_await c->Write(asBytes(answer(400, "Bad Request", "", true)));
      (void)c->Close();
      co_return;
    }
    const Request req{head->Method, targetPath(head->Target), head->Get("Content-Type"), false};
    if (o->SplitHTTP && o->SplitHTTP(req)) co_return;
    if (o->Ws && wsMatches(o->WsPath, req.Path)) {
      // Bytes behind the head already belong to the upgraded stream and would be lost if the bare
      // connection were passed on.
      net::ConnPtr conn = pending.empty() ? c : net::ConnPtr(net::NewCachedConn(c, asBytes(pending)));
      auto stream = co_await transport::vmess::StreamUpgradedWebsocketConn(conn, *head);
      if (!stream) {
        (void)co_await c->Write(asBytes(answer(500, "Internal Server Error", stream.error().text(), true)));
        (void)c->Close();
        co_return;
      }
      co_await o->Ws(std::move(*stream));
      co_return;
    }
    // Untaken: 404, and the body read past when it is small, so the
    // connection may go on.
    std::size_t body = 0;
    // A body with a transfer encoding has no length known here, so its end can't be found and the
    // connection closes after the answer.
    bool keep = !head->Has("Transfer-Encoding");
    if (const auto cl = head->Get("Content-Length"); !cl.empty()) {
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), body);
      // The whole value must be a number: "12abc" stops early and an overflow sets ec, and both
      // end the connection, as does a body above the limit.
      if (ec != std::errc() || p != cl.data() + cl.size() || body > kMaxUntakenBody) keep = false;
    }
    if (keep && !co_await drain(*c, pending, body)) keep = false;
    (void)co_await c->Write(asBytes(answer(404, "Not Found", "404 page not found\n", !keep)));
    if (!keep) {
      (void)c->Close();
      co_return;
    }
  }
}

void respondStatus(h2::Session& session, const std::shared_ptr<h2::Stream>& s, int status, std::string_view body) {
  const std::string code = std::to_string(status);
  const h2::Header hdrs[] = {{":status", code}, {"content-type", "text/plain; charset=utf-8"}};
  session.Respond(s, hdrs, !body.empty());
  if (body.empty()) {
    (void)session.Close(s);
    return;
  }
  // The stream callback is no coroutine and can't await the write, so a spawned task does it, with
  // its own copy of the text because the view may end first.
  auto conn = std::make_shared<h2::StreamConn>(session.shared_from_this(), s);
  spawn(session.conn()->executor(), [conn, text = std::string(body)]() -> Task<void> {
    (void)co_await conn->Write(asBytes(text));
    (void)conn->Close();
  }, "http answer");
}

Task<void> serveH2(net::ConnPtr c, std::shared_ptr<const Options> o) {
  auto session = std::make_shared<h2::Session>(
      std::move(c), h2::SessionOptions{.Server = true, .MaxConcurrentStreams = kMaxConcurrentStreams});
  // A strong pointer in the session's own callback could keep the session alive through itself.
  std::weak_ptr<h2::Session> weak = session;
  session->Start([weak, o](std::shared_ptr<h2::Stream> s) {
    auto session = weak.lock();
    if (!session) return;
    if (s->header_bytes > kMaxHeaderBytes) {
      respondStatus(*session, s, 431, "");
      return;
    }
    const Request req{s->method, targetPath(s->path), s->content_type, true};
    if (o->SplitHTTP && o->SplitHTTP(req)) return;
    if (o->Grpc && transport::gun::IsTunnelRequest({req.Method, req.Path, req.ContentType}, o->GrpcPath)) {
      transport::gun::ServeTunnel(session, s, o->Grpc);
      return;
    }
    // The upgrade is done in serveH1 alone, so this path over HTTP/2 is answered with an error
    // instead of a 404.
    if (o->Ws && wsMatches(o->WsPath, req.Path)) {
      respondStatus(*session, s, 500, "invalid connection, maybe HTTP/2");
      return;
    }
    respondStatus(*session, s, 404, "404 page not found\n");
  });
  // This frame holds the strong pointer that the callback's lock relies on until the session is
  // done.
  co_await session->Done();
}

}  // namespace

std::string GrpcPath(std::string_view service_name) { return transport::gun::ServiceNameToPath(service_name); }

Error CheckPattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') return Errorf("http: invalid pattern {:?}", pattern);
  return {};
}

// The order is the order of preference; with neither route set the list is empty.
std::vector<std::string> ALPN(const Options& o) {
  std::vector<std::string> out;
  if (o.Grpc) out.push_back("h2");
  if (o.Ws) out.push_back("http/1.1");
  return out;
}

Task<void> ServeConn(net::ConnPtr c, std::shared_ptr<const Options> o) {
  // TLS that settled on another protocol, or on none, goes on to the preface check like a plain
  // connection.
  if (auto t = std::dynamic_pointer_cast<tls::Conn>(c)) {
    if (t->State().NegotiatedProtocol == "h2") {
      co_await serveH2(std::move(c), std::move(o));
      co_return;
    }
  }
  // Cleartext HTTP/2 opens with its preface.
  std::string pending;
  std::array<std::uint8_t, 4096> tmp{};
  (void)c->SetReadDeadline(net::Clock::now() + kIdleTimeout);
  // Reads only while the bytes could still become the preface: "PR" needs more, "PROPFIND" differs
  // at its third byte and ends the loop. An empty pending matches too, so the first read takes
  // place.
  while (pending.size() < kPreface.size() && kPreface.starts_with(pending)) {
    auto r = co_await c->Read(tmp);
    pending.append(reinterpret_cast<const char*>(tmp.data()), r.n);
    if (r.err) {
      (void)c->Close();
      co_return;
    }
  }
  if (pending.starts_with(kPreface)) {
    (void)c->SetReadDeadline(net::kNoDeadline);
    // The preface has been taken off the connection by now, so it is handed on with whatever
    // followed it.
    co_await serveH2(net::NewCachedConn(std::move(c), asBytes(pending)), std::move(o));
    co_return;
  }
  co_await serveH1(std::move(c), std::move(pending), std::move(o));
}

}  // namespace drovane::http_server
