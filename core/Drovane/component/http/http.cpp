/*
 * Sends HTTP/1.1 requests to http and https URLs, each on a new connection, follows redirects, and
 * returns a response whose body is read straight from that connection. HttpRequest checks the
 * input, reads the request body into memory and loops over the hops. For each hop RoundTrip dials,
 * adds TLS if needed and drives an Exchange: BindContext, Attach, WriteRequest, ReadResponse,
 * MakeResponse, in that order. The Exchange then lives on as the response's Body and closes the
 * connection when dropped. The caller's context covers body reads too, since its end closes the
 * connection.
 */
#include "component/http/http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/redact/redact.h"
#include "common/utils/base64.h"
#include "component/dialer/dialer.h"
#include "component/http/conn_stream.h"
#include "component/tls/client.h"
#include "component/tls/config.h"
#include "listener/inner/inner.h"

namespace drovane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace urls = boost::urls;
using namespace std::chrono_literals;

namespace {

constexpr auto kTLSHandshakeTimeout = 10s;
constexpr auto kExpectContinueTimeout = 1s;
constexpr int kMaxRequests = 10;
constexpr int kMaxInformational = 5;
// 1 MiB for one header block. ReadHeader sets it on a new parser each time, so interim answers do
// not use up the final answer's share.
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;

const std::string kNoBody;
const Error kReadOnClosedBody = Error::Sentinel("http: read on closed response body");


// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char of
// 0x80 or above can be.
bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Also used for the method, which follows the same token grammar. An empty name is refused.
bool ValidFieldName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); });
}

// No control bytes but horizontal tab: a CR or LF would start a field of
// the caller's choosing.
bool ValidFieldValue(std::string_view value) {
  // Without the cast a byte such as 0xE9 could be negative as a char, compare below 0x20 and be
  // refused; as it is, bytes from 0x80 up pass.
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// User "a" with password "b" gives "a:b" and so "Basic YTpi".
std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string plain(user);
  plain += ':';
  plain += password;
  return "Basic " + utils::Base64Encode(plain);
}

// The URL as error texts show it: user information and query values hidden.
std::string Redacted(const urls::url_view& u) { return redact::URL(u.buffer()); }

// The URL a response reports: only the password hidden.
std::string WithoutPassword(const urls::url_view& u) {
  if (!u.has_password()) return std::string(u.buffer());
  urls::url copy(u);
  copy.set_password("***");
  return std::string(copy.buffer());
}

bool IsHttps(const urls::url_view& u) { return u.scheme_id() == urls::scheme::https; }

std::uint16_t EffectivePort(const urls::url_view& u) {
  if (u.has_port() && !u.port().empty()) return u.port_number();
  return IsHttps(u) ? 443 : 80;
}

// The host as dialled and as TLS server name: brackets only in "host:port".
std::string HostOf(const urls::url_view& u) {
  // Printing the parsed address gives one spelling for equal addresses, so SameOrigin matches
  // "[::1]" with "[0:0:0:0:0:0:0:1]". Names are lowered for the same reason.
  if (u.host_type() == urls::host_type::ipv6) return u.host_ipv6_address().to_string();
  return Lower(u.host());
}

std::string DialAddress(const urls::url_view& u) {
  const std::string host = HostOf(u);
  if (u.host_type() == urls::host_type::ipv6) return fmt::format("[{}]:{}", host, EffectivePort(u));
  return fmt::format("{}:{}", host, EffectivePort(u));
}

bool SameOrigin(const urls::url_view& a, const urls::url_view& b) {
  return IsHttps(a) == IsHttps(b) && HostOf(a) == HostOf(b) && EffectivePort(a) == EffectivePort(b);
}

// Fields that carry credentials: they go to the origin they were set for,
// never to a host a redirect names.
bool IsCredential(std::string_view canonical) {
  // Exact comparison works only on the output of CanonicalHeaderKey, which is how Header stores
  // its keys; hence the spelling "Www-Authenticate".
  return canonical == "Authorization" || canonical == "Proxy-Authorization" || canonical == "Www-Authenticate" ||
         canonical == "Cookie" || canonical == "Cookie2";
}

// Written from the request itself, never from the caller's fields.
bool IsReservedField(std::string_view canonical) {
  return canonical == "Host" || canonical == "User-Agent" || canonical == "Content-Length" ||
         canonical == "Transfer-Encoding" || canonical == "Trailer";
}

// "Get" for GET: the operation the error texts name.
std::string ErrorOp(std::string_view method) {
  std::string op = Lower(method);
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

Result<urls::url> ParseURL(std::string_view text) {
  // Accepts relative references too, so "/path" parses here and is refused in HttpRequest's loop
  // for its missing scheme. The result is copied into an owning url because the parsed view points
  // into text.
  auto r = urls::parse_uri_reference(text);
  if (!r) return Fail(Errorf("parse url: {}", r.error().message()));
  return urls::url(*r);
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    // "hello" read through a 3-byte buffer gives "hel", "lo", then zero bytes with kEOF; the end
    // is never reported together with data.
    if (pos_ >= data_.size()) co_return net::IoResult{0, kEOF};
    const std::size_t n = std::min(p.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, p.data());
    pos_ += n;
    co_return net::IoResult{n, {}};
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// One connection with the response read from it. It is also the body the
// caller reads, so it holds the stream, the read-ahead and the parser.
class Exchange final : public ResponseBody, public std::enable_shared_from_this<Exchange> {
 public:
  // head: the request was HEAD, so no body follows any header.
  Exchange(Context::Ptr ctx, net::ConnPtr raw, bool head) : ctx_(std::move(ctx)), raw_(std::move(raw)), head_(head) {}

  // The context's callback holds its own reference to the connection, so it is unregistered here
  // and does not outlast the exchange. A caller that drops the response without closing its body
  // still ends the connection.
  ~Exchange() override {
    if (reg_) ctx_->Unregister(reg_);
    (void)raw_->Close();
  }

  // Ends the connection when the context ends; from then on every step fails.
  void BindContext() {
    // Captures the connection and not this, so the context neither keeps the exchange alive nor
    // calls into a destroyed one.
    reg_ = ctx_->OnDone([raw = raw_] { (void)raw->Close(); });
  }

  // For https the stream runs over the TLS connection while raw_ stays the socket beneath, which
  // is what gets closed. Must come before WriteRequest, which dereferences stream_.
  void Attach(net::ConnPtr conn) { stream_.emplace(std::move(conn)); }

  // The error of a failed step: the context's once it has ended, else the
  // connection's, else Beast's.
  Error Failure(const boost::system::error_code& ec, bool reading) const {
    // The context's end closes the connection, and the running step then fails with a mere
    // consequence of that. Asking the context first reports the cause.
    if (auto e = ctx_->Err()) return e;
    const Error conn_err = reading ? stream_->read_error() : stream_->write_error();
    if (conn_err) return conn_err;
    if (ec == bhttp::error::end_of_stream) return kEOF;
    if (ec == bhttp::error::partial_message) return kUnexpectedEOF;
    return Error::New(ec.message());
  }

  // Sets send_body to false only when a final answer arrives before the body. That answer's header
  // then stays in parser_, and have_header_ tells ReadResponse not to read another.
  Task<Status> WriteRequest(bhttp::request<bhttp::string_body>& req, bool expect_continue, bool& send_body) {
    send_body = true;
    if (!expect_continue) {
      auto [ec, n] = co_await bhttp::async_write(*stream_, req, kAwaitTuple);
      (void)n;
      if (ec) co_return Fail(Failure(ec, false));
      co_return Status{};
    }
    // The header alone; the body follows a "100 Continue", any first bytes
    // of the server, or a second of silence. A final answer instead means
    // the body is not sent at all.
    bhttp::request_serializer<bhttp::string_body> sr(req);
    {
      auto [ec, n] = co_await bhttp::async_write_header(*stream_, sr, kAwaitTuple);
      (void)n;
      if (ec) co_return Fail(Failure(ec, false));
    }
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, kExpectContinueTimeout);
    auto read = stream_->async_read_some(buffer_.prepare(4096), kAwaitTuple);
    auto wait = timer.async_wait(kAwaitTuple);
    // The loser is cancelled. A cancelled read takes no bytes from the connection, so an answer
    // that comes after the timeout is still there for ReadResponse.
    auto first = co_await (std::move(read) || std::move(wait));
    if (first.index() == 0) {
      auto [ec, n] = std::get<0>(first);
      if (ec) co_return Fail(Failure(ec, true));
      // Only a read that won commits its bytes. ReadHeader parses them first and reads on if the
      // header is not complete.
      buffer_.commit(n);
      if (auto st = co_await ReadHeader(); !st) co_return st;
      const int code = parser_->get().result_int();
      // 101 counts as final although it is a 1xx code, as in ReadResponse. After any other interim
      // code the body goes out, and the next ReadHeader replaces this parser.
      if (code >= 200 || code == 101) {
        send_body = false;
        have_header_ = true;
        co_return Status{};
      }
    }
    // The serializer remembers that the header has gone out, so this sends the body alone.
    auto [ec, n] = co_await bhttp::async_write(*stream_, sr, kAwaitTuple);
    (void)n;
    if (ec) co_return Fail(Failure(ec, false));
    co_return Status{};
  }

  // Reads the response header, passing over interim (1xx) answers.
  Task<Status> ReadResponse() {
    for (int informational = 0;; ++informational) {
      if (!have_header_) {
        if (auto st = co_await ReadHeader(); !st) co_return st;
      }
      // Cleared so that, if the kept header is interim, the next pass reads a new one.
      have_header_ = false;
      const int code = parser_->get().result_int();
      if (code < 100 || code >= 200 || code == 101) co_return Status{};
      // The counter starts at zero, so five interim answers are skipped and a sixth fails. One
      // consumed while waiting in WriteRequest is not counted.
      if (informational >= kMaxInformational) co_return Fail(Error::New("net/http: too many 1xx informational responses"));
    }
  }

  // Needs a header from ReadResponse, and an exchange owned by a shared_ptr, since the response
  // takes a share of it as its Body.
  ResponsePtr MakeResponse(std::string url) {
    const auto& msg = parser_->get();
    auto resp = std::make_shared<Response>();
    resp->StatusCode = msg.result_int();
    // Beast fills a missing reason from the code, or with this placeholder.
    const std::string_view reason(msg.reason());
    resp->Status = reason.empty() || reason == "<unknown-status>" ? std::to_string(resp->StatusCode)
                                                                 : fmt::format("{} {}", resp->StatusCode, reason);
    // Beast packs the version into one number: 11 gives "HTTP/1.1".
    resp->Proto = fmt::format("HTTP/{}.{}", msg.version() / 10, msg.version() % 10);
    // Add, not Set, so a repeated field such as Set-Cookie keeps all its values in order.
    for (const auto& f : msg) resp->Header.Add(std::string_view(f.name_string()), std::string(f.value()));
    if (auto n = parser_->content_length()) resp->ContentLength = static_cast<std::int64_t>(*n);
    resp->URL = std::move(url);
    resp->Body = shared_from_this();
    return resp;
  }

  // Decodes body bytes straight into p. A failure is stored in pending_ and repeated by later
  // reads; bytes that came with it are returned first, without the error. It loops because a step
  // may consume only chunk framing and yield no body bytes.
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    if (closed_.load()) co_return net::IoResult{0, kReadOnClosedBody};
    if (pending_) co_return net::IoResult{0, pending_};
    if (p.empty()) co_return net::IoResult{};
    while (!parser_->is_done()) {
      parser_->get().body().data = p.data();
      parser_->get().body().size = p.size();
      auto [ec, consumed] = co_await bhttp::async_read_some(*stream_, buffer_, *parser_, kAwaitTuple);
      (void)consumed;
      // The parser lowers size by what it wrote: with a 100-byte p and 30 bytes decoded, 70 remain
      // and got is 30.
      const std::size_t got = p.size() - parser_->get().body().size;
      // p belongs to the caller and is only good for this call, so the parser must not keep the
      // pointer.
      parser_->get().body().data = nullptr;
      // Means that p is full, which is a normal result here.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        // A Close during the read makes it fail; the flag turns that failure into the closed-body
        // error.
        pending_ = closed_.load() ? kReadOnClosedBody : Failure(ec, true);
        (void)raw_->Close();
      }
      if (got > 0) co_return net::IoResult{got, {}};
      if (pending_) co_return net::IoResult{0, pending_};
    }
    // All of it is here: the connection is not needed any more.
    (void)raw_->Close();
    co_return net::IoResult{0, kEOF};
  }

  Status Close() override {
    // Set before the connection closes, so a read that fails because of it already sees the flag.
    // Atomic because the closing thread need not be the reading one.
    closed_.store(true);
    return raw_->Close();
  }

 private:
  Task<Status> ReadHeader() {
    // A Beast parser handles one message, so each header gets a new one. buffer_ is kept, as it
    // may already hold bytes of the body or of the next header.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    // The body is streamed through the caller's buffer, so its length costs no memory here;
    // Beast's default limit would fail a long download.
    parser_->body_limit(boost::none);
    // A HEAD answer may announce a Content-Length that no body follows; without this the parser
    // would wait for those bytes.
    if (head_) parser_->skip(true);
    auto [ec, n] = co_await bhttp::async_read_header(*stream_, buffer_, *parser_, kAwaitTuple);
    (void)n;
    if (ec) co_return Fail(Failure(ec, true));
    co_return Status{};
  }

  Context::Ptr ctx_;
  net::ConnPtr raw_;
  bool head_ = false;
  Context::Registration reg_ = 0;
  std::optional<detail::ConnStream> stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser_;
  bool have_header_ = false;
  Error pending_;
  std::atomic<bool> closed_{false};
};

// One request of a redirect chain.
struct Hop {
  std::string method;
  urls::url url;
  Header header;
  // True for a reader that turns out empty as well, so such a request still sends "Content-Length:
  // 0".
  bool has_body = false;
};

}  // namespace

struct option {
  constant::TunnelPtr tunnel;
  std::string specialProxy;
  std::optional<tls::Option> caOption;
};

namespace {

// The kernel's own connections go through the engine they were given;
// without one (or for an address it cannot take) they are dialled directly.
Task<Result<net::ConnPtr>> Dial(Context::Ptr ctx, const option& opt, std::string address) {
  if (opt.tunnel) {
    auto conn = inner::HandleTcp(opt.tunnel, address, opt.specialProxy);
    if (conn) co_return std::move(*conn);
  }
  std::string network = "tcp";
  co_return co_await dialer::DialContext(std::move(ctx), std::move(network), std::move(address));
}

// The reference parameters must outlive the coroutine. They live in HttpRequest's frame, which
// awaits it.
Task<Result<ResponsePtr>> RoundTrip(Context::Ptr ctx, const option& opt, const tls::Config& tls_config,
                                    const Hop& hop, const std::string& body) {
  if (auto e = ctx->Err()) co_return Fail(e);
  std::string address = DialAddress(hop.url);
  auto raw = co_await Dial(ctx, opt, std::move(address));
  if (!raw) co_return Fail(raw.error());
  // Built before the TLS handshake, so the context's end can interrupt the handshake and each
  // early return closes the connection through the destructor.
  auto ex = std::make_shared<Exchange>(ctx, *raw, hop.method == "HEAD");
  ex->BindContext();

  net::ConnPtr conn = *raw;
  if (IsHttps(hop.url)) {
    // A copy for this hop: a server name filled in from its host must not carry over to the next
    // host.
    tls::Config cfg = tls_config;
    if (cfg.ServerName.empty()) cfg.ServerName = HostOf(hop.url);
    const auto here = co_await asio::this_coro::executor;
    auto hctx = Context::WithTimeout(ctx, kTLSHandshakeTimeout, here);
    auto tc = co_await tls::Client(conn, cfg, hctx);
    if (!tc) {
      // The handshake context derives from ctx, so ctx is asked first; otherwise the caller's own
      // cancellation could be reported as a handshake timeout.
      if (auto e = ctx->Err()) co_return Fail(e);
      if (hctx->Err()) co_return Fail(Error::New("net/http: TLS handshake timeout"));
      co_return Fail(tc.error());
    }
    conn = std::move(*tc);
  }
  ex->Attach(conn);

  bhttp::request<bhttp::string_body> req;
  req.version(11);
  req.method_string(hop.method);
  std::string target(hop.url.encoded_target());
  if (target.empty() || target.front() == '?') target.insert(0, "/");
  req.target(target);
  req.set(bhttp::field::host, std::string(hop.url.encoded_host_and_port()));
  // A User-Agent field that is there but empty means none at all.
  const std::string ua = hop.header.Has("User-Agent") ? hop.header.Get("User-Agent") : UA();
  if (!ua.empty()) req.set(bhttp::field::user_agent, ua);
  // These methods announce a length even without a body, which tells the server that none follows.
  const bool send_length = hop.has_body || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  if (send_length) {
    req.body() = body;
    req.content_length(body.size());
  }
  bool expect_continue = false;
  for (const auto& [name, values] : hop.header.Fields()) {
    if (IsReservedField(name)) continue;
    for (const auto& v : values) {
      // insert keeps earlier fields of the same name, where set would replace them.
      req.insert(name, v);
      if (name == "Expect" && EqualFold(Trimmed(v), "100-continue")) expect_continue = true;
    }
  }
  // With nothing to send there is nothing to hold back, so the wait is skipped though the field
  // itself still goes out.
  expect_continue = expect_continue && !body.empty();

  bool sent_body = true;
  if (auto st = co_await ex->WriteRequest(req, expect_continue, sent_body); !st) co_return Fail(st.error());
  if (auto st = co_await ex->ReadResponse(); !st) co_return Fail(st.error());
  urls::url shown = hop.url;
  shown.remove_fragment();
  co_return ex->MakeResponse(WithoutPassword(shown));
}

// Where a redirect goes and with which method and body; nullopt when the
// response is the answer.
struct Redirect {
  std::string method;
  bool include_body = false;
};

std::optional<Redirect> RedirectBehavior(const std::string& method, int code) {
  switch (code) {
    case 301:
    case 302:
    case 303:
      // A POST answered with 302 becomes a GET without a body, while HEAD stays HEAD. 307 and 308
      // repeat the method and the body.
      return Redirect{method == "GET" || method == "HEAD" ? method : "GET", false};
    case 307:
    case 308:
      return Redirect{method, true};
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // An invalid name is kept as given, so HttpRequest's check can refuse it and quote it. A valid
  // one is folded: "content-TYPE" becomes "Content-Type".
  if (!ValidFieldName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    const auto uc = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(uc) : std::tolower(uc));
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view name, std::string value) {
  fields_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) {
  auto& v = fields_[CanonicalHeaderKey(name)];
  v.clear();
  v.push_back(std::move(value));
}

// Gives an empty string both for a missing field and for an empty value; Has tells them apart,
// which RoundTrip relies on for User-Agent.
std::string Header::Get(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  if (it == fields_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Header::Values(std::string_view name) const {
  auto it = fields_.find(CanonicalHeaderKey(name));
  if (it == fields_.end()) return {};
  return it->second;
}

bool Header::Has(std::string_view name) const { return fields_.contains(CanonicalHeaderKey(name)); }

void Header::Del(std::string_view name) { fields_.erase(CanonicalHeaderKey(name)); }

Reader::~Reader() = default;

std::shared_ptr<Reader> NewStringReader(std::string data) { return std::make_shared<StringReader>(std::move(data)); }

Task<Result<std::string>> ReadAll(Reader& r) {
  std::string out;
  std::vector<std::uint8_t> chunk(32 * 1024);
  for (;;) {
    auto res = co_await r.Read(chunk);
    // Appended before the error is looked at, since a read may return its last bytes together with
    // kEOF.
    out.append(reinterpret_cast<const char*>(chunk.data()), res.n);
    if (res.err) {
      if (res.err.is(kEOF)) co_return out;
      co_return Fail(res.err);
    }
  }
}

Option WithTunnel(std::shared_ptr<constant::Tunnel> tunnel) {
  return [tunnel = std::move(tunnel)](option& o) { o.tunnel = tunnel; };
}

Option WithSpecialProxy(std::string name) {
  return [name = std::move(name)](option& o) { o.specialProxy = name; };
}

Option WithCAOption(const tls::Option& ca) {
  return [ca](option& o) { o.caOption = ca; };
}

namespace {
std::mutex g_ua_mu;
std::string g_ua;
}  // namespace

void SetUA(std::string ua) {
  std::lock_guard lk(g_ua_mu);
  g_ua = std::move(ua);
}

std::string UA() {
  // Returns a copy made under the lock, so a later SetUA cannot change a string in use.
  std::lock_guard lk(g_ua_mu);
  return g_ua;
}

Task<Result<ResponsePtr>> HttpRequest(Context::Ptr ctx, std::string url, std::string method,
                                      std::map<std::string, std::vector<std::string>> header,
                                      std::shared_ptr<Reader> body, std::vector<Option> options) {
  option opt;
  for (const auto& o : options) o(opt);
  for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (method.empty()) method = "GET";
  if (!ValidFieldName(method)) co_return Fail(Errorf("net/http: invalid method \"{}\"", method));

  auto parsed = ParseURL(url);
  if (!parsed) co_return Fail(parsed.error());

  Hop first{method, std::move(*parsed), {}, body != nullptr};
  for (const auto& [name, values] : header) {
    for (const auto& v : values) first.header.Add(name, v);
  }
  if (!first.header.Has("User-Agent")) first.header.Set("User-Agent", UA());
  // Replaces any Authorization field the caller passed.
  if (first.url.has_userinfo()) first.header.Set("Authorization", BasicAuth(first.url.user(), first.url.password()));

  const std::string op = ErrorOp(method);
  auto fail = [&op](const urls::url_view& u, const Error& cause) {
    return Errorf("{} \"{}\": {}", op, Redacted(u), cause);
  };

  // Runs after User-Agent and Authorization are filled in, so those are checked too. Later hops
  // copy their fields from this checked set.
  for (const auto& [name, values] : first.header.Fields()) {
    if (!ValidFieldName(name)) co_return Fail(fail(first.url, Errorf("net/http: invalid header field name \"{}\"", name)));
    for (const auto& v : values) {
      if (!ValidFieldValue(v)) {
        co_return Fail(fail(first.url, Errorf("net/http: invalid header field value for \"{}\"", name)));
      }
    }
  }

  tls::Option ca = opt.caOption.value_or(tls::Option{});
  auto tls_config = tls::GetTLSConfig(std::move(ca));
  if (!tls_config) co_return Fail(tls_config.error());

  // The body is read once, so that a redirect that keeps it can send it again.
  std::string payload;
  if (body) {
    auto all = co_await ReadAll(*body);
    if (!all) co_return Fail(fail(first.url, all.error()));
    payload = std::move(*all);
  }

  Hop hop = first;
  for (int requests = 1;; ++requests) {
    // Checked for each hop, so a redirect to another scheme is refused before anything is dialled.
    if (!hop.url.has_scheme() || (hop.url.scheme_id() != urls::scheme::http && !IsHttps(hop.url))) {
      co_return Fail(fail(hop.url, Errorf("unsupported protocol scheme \"{}\"", std::string_view(hop.url.scheme()))));
    }
    if (!hop.url.has_authority() || hop.url.encoded_host().empty()) {
      co_return Fail(fail(hop.url, Error::New("http: no Host in request URL")));
    }
    const std::string& hop_body = hop.has_body ? payload : kNoBody;
    auto resp = co_await RoundTrip(ctx, opt, **tls_config, hop, hop_body);
    if (!resp) co_return Fail(fail(hop.url, resp.error()));

    auto redirect = RedirectBehavior(hop.method, (*resp)->StatusCode);
    if (!redirect) co_return std::move(*resp);
    const std::string location = (*resp)->Header.Get("Location");
    // A redirect code without a Location is returned as the answer, with its body still open.
    if (location.empty()) co_return std::move(*resp);
    (void)(*resp)->Body->Close();

    urls::url next = hop.url;
    boost::system::error_code bad;
    if (auto ref = urls::parse_uri_reference(location); !ref) {
      bad = ref.error();
    } else if (auto r = next.resolve(*ref); !r) {
      bad = r.error();
    }
    if (bad) {
      co_return Fail(
          fail(hop.url, Errorf("failed to parse Location header \"{}\": {}", redact::URL(location), bad.message())));
    }
    next.remove_fragment();
    // Counts requests: the tenth is sent, and if it too answers with a redirect, that one is not
    // followed.
    if (requests >= kMaxRequests) co_return Fail(fail(next, Error::New("stopped after 10 redirects")));

    Hop following{redirect->method, std::move(next), {}, redirect->include_body && first.has_body};
    // Starts from the first request's fields, not the last hop's, so a Referer or Authorization
    // made for one hop does not leak into the next. Origins are likewise compared with the first
    // URL.
    for (const auto& [name, values] : first.header.Fields()) {
      if (IsCredential(name) && !SameOrigin(first.url, following.url)) continue;
      for (const auto& v : values) following.header.Add(name, v);
    }
    // Credentials the redirect itself carries are its own.
    if (following.url.has_userinfo() && !following.header.Has("Authorization")) {
      following.header.Set("Authorization", BasicAuth(following.url.user(), following.url.password()));
    }
    // Going from https to http sends no generated Referer, which would expose the https URL in
    // plain text. One set by the caller is kept.
    if (!(IsHttps(hop.url) && !IsHttps(following.url)) && !following.header.Has("Referer")) {
      urls::url referer = hop.url;
      referer.remove_userinfo();
      referer.remove_fragment();
      following.header.Set("Referer", std::string(referer.buffer()));
    }
    hop = std::move(following);
  }
}

}  // namespace drovane::http
