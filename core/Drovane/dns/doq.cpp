/*
 * Answers DNS queries over QUIC: each query gets its own stream on one stored connection, which is
 * dialled on demand. ExchangeContext drives the retries, exchangeQUIC frames the message and
 * parses the answer, getConnection picks or replaces the connection, and streamExchange does the
 * reading and writing on the connection's own executor. Queries share conn_ under connMu_ and
 * quicConfig_ under quicConfigGuard_. closeConnWithError takes the second lock while holding the
 * first, so code holding quicConfigGuard_ must not take connMu_.
 */
#include "dns/doq.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "common/netip/hostport.h"
#include "component/tls/config.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace drovane::dns {

namespace quic = platform::quic;
namespace asio = boost::asio;
using transport::tuic::common::Err0RTTRejected;
using transport::tuic::common::FromQuic;
using transport::tuic::common::isQUICRetryError;

namespace {

// Sent when a connection is replaced, reset or surplus; kDoQInternalError goes out when it is
// dropped after a failed exchange.
constexpr std::uint64_t kDoQNoError = 0;
constexpr std::uint64_t kDoQInternalError = 1;

// A connection is used only on its own executor.
void closeConn(const quic::ConnPtr& c, std::uint64_t code) {
  // Posting lets callers close from any thread and while holding connMu_. The lambda's copy of the
  // pointer keeps the connection alive after conn_ is reset.
  asio::post(c->executor(), [c, code] { c->CloseWithError(code, ""); });
}

// What one stream gives: the answer's bytes, or why not; a stream that
// could not be opened is told apart (the caller tries a new connection).
struct StreamOutcome {
  // When this is true, nothing was written and the shared buffer still holds the framed query, so
  // it can be sent again as it is.
  bool openFailed = false;
  Result<std::string> answer;
};

// Reads exactly buf's size: EOF before any byte, unexpected EOF after some.
Task<Status> readFull(const quic::StreamPtr& s, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    // A read may deliver fewer bytes than asked, so each pass continues at offset got.
    auto n = co_await s->Read(buf.subspan(got));
    if (!n) co_return Fail(FromQuic(n.error()));
    if (*n == 0) co_return Fail(got == 0 ? kEOF : kUnexpectedEOF);
    got += *n;
  }
  co_return Status{};
}

// One query on one stream, on the connection's executor. An ending request
// context sets the stream's deadlines to now, so a blocked write or read
// fails at once.
Task<StreamOutcome> streamExchange(quic::ConnPtr conn, std::shared_ptr<std::vector<std::uint8_t>> buf,
                                   std::size_t len, Context::Ptr ctx, std::string addr) {
  StreamOutcome out;
  auto opened = co_await conn->OpenStreamSync(true);
  if (!opened) {
    out.openFailed = true;
    out.answer = Fail(FromQuic(opened.error()));
    co_return out;
  }
  quic::StreamPtr s = *opened;
  // The context may end on another thread, so the callback only posts to the connection's
  // executor, where the stream may be touched.
  const Context::Registration reg = ctx->OnDone([s, ex = conn->executor()] {
    asio::post(ex, [s] {
      s->SetReadDeadline(quic::Now());
      s->SetWriteDeadline(quic::Now());
    });
  });
  // Removes the callback on every co_return below, so it doesn't outlive the exchange and hold on
  // to the stream. It keeps its own ctx pointer for that last call.
  struct Unregister {
    Context::Ptr ctx;
    Context::Registration reg;
    ~Unregister() { ctx->Unregister(reg); }
  } unregister{ctx, reg};
  // Covers a context that ended before the callback was registered; otherwise the write and reads
  // might not be cut short.
  if (ctx->Done()) {
    s->SetReadDeadline(quic::Now());
    s->SetWriteDeadline(quic::Now());
  }
  auto w = co_await s->Write(std::span<const std::uint8_t>(buf->data(), len));
  if (!w) {
    out.answer = Fail(Errorf("failed to write to a QUIC stream: {}", FromQuic(w.error())));
    co_return out;
  }
  // Ends the sending side only, which tells the server that the query is complete; the answer
  // still arrives on the same stream.
  if (auto c = s->CloseWrite(); !c) {
    out.answer = Fail(Errorf("failed to write to a QUIC stream: {}", FromQuic(c.error())));
    co_return out;
  }
  std::uint8_t lenBytes[2];
  if (auto r = co_await readFull(s, lenBytes); !r) {
    out.answer = Fail(Errorf("reading response length from {}: {}", addr, r.error()));
    co_return out;
  }
  // The length prefix is big-endian: bytes 1 and 44 give 1 * 256 + 44 = 300.
  const std::size_t n = (std::size_t{lenBytes[0]} << 8) | lenBytes[1];
  if (n == 0) {
    out.answer = Fail(Errorf("received empty response from {}", addr));
    co_return out;
  }
  // The answer overwrites the query from the start of the buffer, without its prefix. From here on
  // the buffer can't be used to resend the query.
  if (auto r = co_await readFull(s, std::span<std::uint8_t>(buf->data(), n)); !r) {
    out.answer = Fail(Errorf("reading response from {}: {}", addr, r.error()));
    co_return out;
  }
  out.answer = std::string(reinterpret_cast<const char*>(buf->data()), n);
  co_return out;
}

}  // namespace

// Builds a fresh configuration with a keep-alive every 20 seconds. Copies of it share one token
// store, so tokens carry over from one connection to the next until resetQUICConfig installs a new
// store.
quic::ConnectionConfig newDNSQUICConfig() {
  quic::ConnectionConfig c;
  c.keep_alive_period = 20'000 * quic::kMillisecond;
  // Its own store: the tokens of one server, ten at most.
  c.token_store = std::make_shared<quic::TokenStore>(1, 10);
  return c;
}

// Puts a two-byte big-endian length before the message: 300 bytes become the prefix 1, 44. The
// buffer has room for the largest message whatever the query's size, because streamExchange reads
// the answer into it too.
Result<std::vector<std::uint8_t>> frameDoQ(std::string_view packed) {
  if (packed.size() > dnsOverQUIC::kMaxMessage)
    return Fail(Errorf("DNS message is too large: {} > {}", packed.size(), dnsOverQUIC::kMaxMessage));
  std::vector<std::uint8_t> buf(2 + dnsOverQUIC::kMaxMessage);
  buf[0] = static_cast<std::uint8_t>(packed.size() >> 8);
  buf[1] = static_cast<std::uint8_t>(packed.size());
  std::memcpy(buf.data() + 2, packed.data(), packed.size());
  return buf;
}

dnsOverQUIC::dnsOverQUIC(std::string addr, std::shared_ptr<resolver::Resolver> r,
                         const std::map<std::string, std::string>& params,
                         std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName)
    : quicConfig_(newDNSQUICConfig()), addr_(std::move(addr)) {
  // Reads addr_, since addr has already been moved from. The host without its port later serves as
  // the TLS server name.
  if (auto hp = netip::SplitHostPort(addr_)) host_ = hp->host;
  dialer_ = tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName));
  auto it = params.find("skip-cert-verify");
  // Only the exact text "true" turns verification off; a missing key or any other value leaves it
  // on.
  skipCertVerify_ = it != params.end() && it->second == "true";
}

dnsOverQUIC::~dnsOverQUIC() { (void)Close(); }

ClientPtr newDoQ(std::string addr, std::shared_ptr<resolver::Resolver> r, const std::map<std::string, std::string>& params,
                 std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName) {
  return std::make_shared<dnsOverQUIC>(std::move(addr), std::move(r), params, std::move(proxyAdapter),
                                       std::move(proxyName));
}

bool dnsOverQUIC::hasConnection() {
  std::lock_guard lk(connMu_);
  return conn_ != nullptr;
}

quic::ConnectionConfig dnsOverQUIC::getQUICConfig() {
  std::lock_guard lk(quicConfigGuard_);
  return quicConfig_;
}

void dnsOverQUIC::resetQUICConfig() {
  std::lock_guard lk(quicConfigGuard_);
  quicConfig_ = newDNSQUICConfig();
}

Task<Result<Msg>> dnsOverQUIC::ExchangeContext(Context::Ptr ctx, Msg m) {
  if (!ctx) ctx = Context::Background();
  // Holds the object alive while the coroutine is suspended, which requires that a shared_ptr owns
  // it, as newDoQ arranges.
  auto self = shared_from_this();
  // RFC 9250 section 4.2.1: ID 0 on the wire; the caller's ID on the answer.
  const std::uint16_t id = m.Id;
  m.Id = 0;
  // Must be read before the first exchange, which may store a connection itself. Only a query that
  // started with a stored, possibly stale, connection is retried; a failure on a first dial is
  // returned at once.
  const bool hadConnection = hasConnection();
  auto reply = co_await exchangeQUIC(ctx, m);
  // At most three attempts in all, and none once the context has ended. Dropping the connection
  // first makes the next exchangeQUIC dial again, unless another query has stored a new one
  // meanwhile.
  for (int i = 0; i < 2 && !reply && hadConnection && isQUICRetryError(reply.error()) && !ctx->Err(); ++i) {
    log::Debugln("re-creating the QUIC connection and retrying due to {}", reply.error());
    closeConnWithError(reply.error());
    reply = co_await exchangeQUIC(ctx, m);
  }
  if (!reply) {
    closeConnWithError(reply.error());
    co_return reply;
  }
  reply->Id = id;
  co_return reply;
}

Task<Result<Msg>> dnsOverQUIC::exchangeQUIC(Context::Ptr ctx, const Msg& m) {
  auto packed = m.Pack();
  if (!packed) co_return Fail(Errorf("failed to pack DNS message for DoQ: {}", packed.error()));
  auto framed = frameDoQ(*packed);
  if (!framed) co_return Fail(framed.error());
  // The bytes to send, not the buffer's size: a 40-byte message gives 42, and the unused rest of
  // the buffer stays off the wire.
  const std::size_t len = 2 + packed->size();
  auto buf = std::make_shared<std::vector<std::uint8_t>>(std::move(*framed));

  auto conn = co_await getConnection(ctx, true);
  if (!conn) co_return Fail(conn.error());
  const auto token = asio::use_awaitable_t<Executor>{};
  // The stream work runs on the connection's executor, then this coroutine resumes on its own. The
  // buffer is shared, so both attempts can use it.
  StreamOutcome out = co_await asio::co_spawn((*conn)->executor(), streamExchange(*conn, buf, len, ctx, addr_), token);
  if (out.openFailed) {
    // The stream would not open: a new connection, once.
    auto fresh = co_await getConnection(ctx, false);
    if (!fresh) co_return Fail(fresh.error());
    // A second failure to open is not retried; its error is already in out.answer and is returned
    // below.
    out = co_await asio::co_spawn((*fresh)->executor(), streamExchange(*fresh, buf, len, ctx, addr_), token);
  }
  if (!out.answer) co_return Fail(out.answer.error());
  auto msg = Msg::Unpack(std::string_view(*out.answer));
  if (!msg) co_return Fail(Errorf("unpacking response from {}: {}", addr_, msg.error()));
  co_return std::move(*msg);
}

// With useCached, returns the stored connection or dials one; without it, closes the stored one
// and always dials. The lock is released before the dial, as a mutex must not be held while a
// coroutine is suspended, so conn_ has to be checked again afterwards.
Task<Result<quic::ConnPtr>> dnsOverQUIC::getConnection(Context::Ptr ctx, bool useCached) {
  {
    std::lock_guard lk(connMu_);
    if (conn_ && useCached) co_return conn_;
    if (conn_) {
      closeConn(conn_, kDoQNoError);
      conn_.reset();
    }
  }
  auto opened = co_await openConnection(ctx);
  if (!opened) co_return Fail(opened.error());
  // Queries that found no connection open one each: the first stored wins
  // for those that take a cached one, and the others close theirs rather
  // than leak it with its socket.
  std::lock_guard lk(connMu_);
  if (conn_ && useCached) {
    closeConn(*opened, kDoQNoError);
    co_return conn_;
  }
  // Reached with a connection present only when useCached is false: another query stored one
  // during the dial, and this newer one replaces it.
  if (conn_) closeConn(conn_, kDoQNoError);
  conn_ = *opened;
  co_return conn_;
}

Task<Result<quic::ConnPtr>> dnsOverQUIC::openConnection(Context::Ptr ctx) {
  // Resolves the server and fixes the address and route; sends nothing.
  auto probe = co_await dialer_->DialContext(ctx, "udp", addr_);
  if (!probe) co_return Fail(Errorf("failed to open a QUIC connection: {}", probe.error()));
  auto remote = (*probe)->RemoteAddr();
  (void)(*probe)->Close();
  // Without a remote address the text is empty, and the parse below turns that into an error.
  const std::string remoteText = remote ? remote->String() : std::string();
  auto ap = netip::AddrPort::Parse(remoteText);
  if (!ap) co_return Fail(ap.error());
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", remoteText);
  if (!pc) co_return Fail(pc.error());
  // Until PathOf takes the socket over, every early return has to close it here.
  net::PacketConnPtr packet = *pc;
  auto tlsCfg = std::make_shared<tls::Config>();
  tlsCfg->ServerName = host_;
  tlsCfg->InsecureSkipVerify = skipCertVerify_;
  tlsCfg->NextProtos = {"doq"};
  tls::Option opt;
  opt.TLSConfig = tlsCfg;
  auto full = tls::GetTLSConfig(std::move(opt));
  if (!full) {
    (void)packet->Close();
    co_return Fail(full.error());
  }
  auto cfg = transport::tuic::common::ClientConfigFor(*full, getQUICConfig());
  if (!cfg) {
    (void)packet->Close();
    co_return Fail(cfg.error());
  }
  // Unmap turns an IPv4 address written in IPv6-mapped form into plain IPv4.
  auto peer = quic::PeerAddress::Parse(ap->Addr().Unmap().String(), ap->Port());
  if (!peer) {
    (void)packet->Close();
    co_return Fail(Error::New("unusable address " + remoteText));
  }
  // The single-use transport owns the socket: a failed dial closes it.
  quic::DatagramPathPtr path = transport::tuic::common::PathOf(packet);
  auto conn = co_await asio::co_spawn(path->executor(), quic::Dial(path, *peer, std::move(*cfg)),
                                      asio::use_awaitable_t<Executor>{});
  if (!conn) co_return Fail(Errorf("opening quic connection to {}: {}", addr_, FromQuic(conn.error())));
  co_return *conn;
}

// Drops the stored connection, if there is one, so that the next query dials. A rejected 0-RTT
// attempt also replaces the configuration, and with it the token store, before that dial. An empty
// error counts as an orderly close, which is how ResetConnection uses it.
void dnsOverQUIC::closeConnWithError(const Error& err) {
  std::lock_guard lk(connMu_);
  if (!conn_) return;
  if (err && err.is(Err0RTTRejected)) resetQUICConfig();
  closeConn(conn_, err ? kDoQInternalError : kDoQNoError);
  conn_.reset();
}

void dnsOverQUIC::ResetConnection() { closeConnWithError(Error{}); }

Status dnsOverQUIC::Close() {
  std::lock_guard lk(connMu_);
  if (conn_) closeConn(conn_, kDoQNoError);
  return {};
}

}  // namespace drovane::dns
