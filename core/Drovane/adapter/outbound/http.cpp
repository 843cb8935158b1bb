/*
 * Opens tunnels through an HTTP proxy with the CONNECT method, over TLS to the proxy if
 * configured. NewHttp prepares the TLS settings, and StreamConnContext turns a connection to the
 * proxy into one to the target: optional handshake, request, then the reply head. A 200 makes the
 * connection the caller's stream; other codes become errors. The reply is read through a buffering
 * wrapper, which has to be the connection handed on, since it may already hold the target's first
 * bytes.
 */
#include "adapter/outbound/http.h"

#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/outbound/proxy_tls.h"
#include "common/net/relay/context_conn.h"
#include "common/net/wrap/buffered_conn.h"
#include "common/netip/hostport.h"
#include "common/netip/hosttext.h"
#include "common/utils/base64.h"
#include "constant/metadata.h"

namespace drovane::outbound {

namespace {

// A reply head longer than this is refused rather than buffered on.
constexpr std::size_t kMaxReplyHead = 64 * 1024;

struct ReplyHead {
  int code = 0;
  std::string status;  // "502 Bad Gateway"
};

// Reads the head up to its blank line; what follows stays in the reader.
Task<Result<ReplyHead>> readReplyHead(net::BufferedConn& c) {
  // Taken byte by byte from the buffered connection, so nothing after the blank line is consumed.
  std::string head;
  // The size test comes first because size() - 4 would wrap around on a shorter head.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() >= kMaxReplyHead) co_return Fail(Error::New("http: proxy reply head too large"));
    auto b = co_await c.ReadByte();
    // An end before the first byte stays a plain EOF; one in the middle of the head is reported as
    // unexpected.
    if (!b) co_return Fail(b.error().is(kEOF) && !head.empty() ? kUnexpectedEOF : b.error());
    head.push_back(static_cast<char>(*b));
    // A bare LF ends lines too.
    if (head.size() >= 2 && head.compare(head.size() - 2, 2, "\n\n") == 0) break;
  }
  const std::string_view line(head.data(), head.find_first_of("\r\n"));
  // "HTTP/1.x SP code [SP reason]"
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ')
    co_return Fail(Errorf("malformed HTTP response {:?}", std::string(line)));
  ReplyHead r;
  // In "HTTP/1.1 200 OK" the code sits at positions 9 to 11. Position 12 must be a space or the
  // end of the line, so a code such as 2000 is refused.
  const auto digits = line.substr(9, 3);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), r.code);
  if (ec != std::errc() || end != digits.data() + 3 || (line.size() > 12 && line[12] != ' '))
    co_return Fail(Errorf("malformed HTTP status code {:?}", std::string(digits)));
  r.status = std::string(line.substr(9));
  co_return r;
}

}  // namespace

Http::Http(const HttpOption& option, tls::ConfigPtr tls_config)
    : Base(ParamsOf(option.Basic, option.Name, netip::JoinHostPort(option.Server, static_cast<std::uint16_t>(option.Port)),
                    constant::AdapterType::Http, false)),
      option_(option),
      tls_(std::move(tls_config)) {
  // The dialer is built from the stored copy of the options, so this has to wait until option_ is
  // initialized.
  SetDialer(NewDialer(option_.Basic, DialOptions()));
}

constant::ProxyInfo Http::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

// Configured headers replace the defaults of the same spelling. The credentials are set last, so
// they win over a configured Proxy-Authorization, and they are sent only when both name and
// password are present.
std::map<std::string, std::string> Http::RequestHeaders(const std::string& target) const {
  std::map<std::string, std::string> h;
  h["User-Agent"] = kHttpConnectUserAgent;
  h["Proxy-Connection"] = "Keep-Alive";
  h["Host"] = target;
  for (const auto& [k, v] : option_.Headers) h[k] = v;
  if (!option_.UserName.empty() && !option_.Password.empty()) {
    const std::string cred = option_.UserName + ":" + option_.Password;
    h["Proxy-Authorization"] =
        "Basic " + utils::Base64Encode(cred);
  }
  return h;
}

Task<Result<net::ConnPtr>> Http::StreamConnContext(Context::Ptr ctx, net::ConnPtr c,
                                                   std::shared_ptr<constant::Metadata> metadata) {
  // The target goes into the request line and the Host header: a name with
  // a line break or a space would end them and let the rest of the name be
  // read as request text sent with our credentials.
  if (!netip::HostTextAllowed(metadata->Host))
    co_return Fail(Errorf("http: destination {:?} is not a host name", metadata->Host));
  // The handshake comes before the request, so the target and the credentials travel encrypted.
  if (tls_) {
    auto t = co_await ServerTLSHandshake(ctx, std::move(c), *tls_, Addr());
    if (!t) co_return Fail(t.error());
    c = std::move(*t);
  }
  const std::string target = metadata->RemoteAddress();
  std::string req = "CONNECT " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : RequestHeaders(target)) req += k + ": " + v + "\r\n";
  req += "\r\n";

  // Wraps the same connection: the request is written to c directly, while the reply is read
  // through the wrapper.
  auto bc = net::NewBufferedConn(c);
  auto done = net::SetupContextForConn(ctx, c);
  // Write and read failures are both collected here instead of returned at once, so that done runs
  // on each path.
  Result<ReplyHead> head = Fail(kUnexpectedEOF);
  auto w = co_await c->Write(std::span(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()));
  if (w.err) {
    head = Fail(w.err);
  } else {
    head = co_await readReplyHead(*bc);
  }
  Error err = head ? Error{} : head.error();
  // Gets a pointer to the error and may change it, so err is tested only afterwards.
  done(&err);
  if (err) co_return Fail(err);
  // Only 200 opens the tunnel, so even a 204 fails, with its number in the message. From 500 up
  // the proxy's own status text is the error, for example "502 Bad Gateway".
  switch (head->code) {
    case 200: co_return net::ConnPtr(std::move(bc));
    case 407: co_return Fail(Error::New("HTTP need auth"));
    case 405: co_return Fail(Error::New("CONNECT method not allowed by proxy"));
    default: break;
  }
  if (head->code < 500) co_return Fail(Errorf("can not connect remote err code: {}", head->code));
  co_return Fail(Error::New(head->status));
}

Task<Result<constant::ConnPtr>> Http::DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  co_return co_await DialStream(std::move(ctx), std::move(metadata), StepErrors::kUnchanged);
}

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option) {
  tls::ConfigPtr cfg;
  if (option.TLS) {
    // Without a configured SNI the server's own name is used. When TLS is off, cfg stays null and
    // StreamConnContext skips the handshake.
    auto c = ServerTLSConfig(option.TLSOpts, option.SNI.empty() ? option.Server : option.SNI);
    if (!c) return Fail(c.error());
    cfg = std::move(*c);
  }
  return std::make_shared<Http>(option, std::move(cfg));
}

}  // namespace drovane::outbound
