/*
 * Turns a listener config into checked handshake parameters, then settles each incoming connection
 * in one of three ways. An authenticated client comes back as a usable connection, a failed
 * handshake is closed, and any other peer is relayed to the configured destination until one side
 * ends. The relay sends on the bytes already taken in the handshake first, and each direction runs
 * under its own token bucket with an optional free allowance.
 */
#include "listener/reality/reality.h"

#include <algorithm>
#include <exception>
#include <sstream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/stacktrace.hpp>

#include "common/async/spawn.h"
#include "common/utils/base64.h"
#include "common/utils/hex.h"
#include "component/tls/reality_server.h"
#include "listener/inner/inner.h"
#include "log/log.h"

namespace drovane::reality_server {

Result<Built> Build(const Config& cfg) {
  Built b;
  auto key = utils::Base64Decode(cfg.PrivateKey, utils::Base64Reading{.form = utils::kBase64RawUrl, .canonical = true});
  if (!key) return Fail(Errorf("decode private key: {}", key.error()));
  // The copy below has no bounds check of its own, so the length must match the fixed array
  // exactly.
  if (key->size() != b.PrivateKey.size()) return Fail(Error::New("invalid private key"));
  std::copy(key->begin(), key->end(), b.PrivateKey.begin());
  for (std::size_t i = 0; i < cfg.ShortID.size(); ++i) {
    const auto& s = cfg.ShortID[i];
    // Eight bytes take 16 hex digits. A string of 17 passes this test and is left to the decode
    // and size checks below.
    if (s.size() >= 18) return Fail(Errorf("invalid short_id[{}]: {}", i, s));
    auto bytes = utils::HexDecode(s);
    if (!bytes || bytes->size() > 8) {
      Error cause = bytes ? Error::New("too long") : bytes.error();
      return Fail(Errorf("decode short_id[{}] '{}': {}", i, s, cause));
    }
    // Zero-filled first, so a shorter id is padded on the right: "ab" and "ab00" give the same
    // entry.
    ShortID id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    b.ShortIDs.insert(id);
  }
  b.ServerNames.insert(cfg.ServerNames.begin(), cfg.ServerNames.end());
  b.MaxTimeDifference = std::chrono::microseconds(cfg.MaxTimeDifference);
  b.Dest = cfg.Dest;
  b.Proxy = cfg.Proxy;
  if (cfg.LimitFallbackUpload) b.Upload = *cfg.LimitFallbackUpload;
  if (cfg.LimitFallbackDownload) b.Download = *cfg.LimitFallbackDownload;
  return b;
}

namespace {

namespace asio = boost::asio;

std::string peer_of(const net::ConnPtr& c) { return c->RemoteAddr() ? c->RemoteAddr()->String() : ""; }

// One direction of a relayed client: first, then whatever from gives,
// under the limit.
Task<void> pump(net::ConnPtr from, net::ConnPtr to, LimitFallback limit, std::vector<std::uint8_t> first) {
  FallbackLimiter bucket(limit, FallbackLimiter::Clock::now());
  asio::steady_timer pause(co_await asio::this_coro::executor);
  std::vector<std::uint8_t> buf(32 * 1024);
  // out is a view into first and later into buf. It is drained before each read, so buf is never
  // overwritten while bytes in it are still unsent.
  std::span<const std::uint8_t> out(first);
  for (;;) {
    while (!out.empty()) {
      const std::size_t n = std::min(out.size(), bucket.Chunk(out.size()));
      // Bytes are charged before they are written, and the pause comes between the two, so the
      // limit holds back the write itself.
      if (const auto wait = bucket.Take(n, FallbackLimiter::Clock::now()); wait > wait.zero()) {
        pause.expires_after(wait);
        co_await pause.async_wait(kAwaitTuple);
      }
      auto w = co_await to->Write(out.first(n));
      if (w.err) co_return;
      out = out.subspan(n);
    }
    auto r = co_await from->Read(std::span(buf).first(bucket.Chunk(buf.size())));
    // Bytes that arrive together with an error are still forwarded; only an error without data
    // ends this direction.
    if (r.n == 0 && r.err) co_return;
    out = std::span<const std::uint8_t>(buf).first(r.n);
  }
}

}  // namespace

FallbackLimiter::FallbackLimiter(LimitFallback l, Clock::time_point now) : l_(l), at_(now) {
  // The bucket starts full. A burst smaller than the rate is raised to the rate, here and in the
  // other methods.
  tokens_ = static_cast<double>(std::max(l_.BurstBytesPerSec, l_.BytesPerSec));
}

std::size_t FallbackLimiter::Chunk(std::size_t buffer) const {
  // A rate of zero means no limit. Past this line the cap is at least 1, so a non-empty buffer
  // never yields an empty chunk.
  if (l_.BytesPerSec == 0) return buffer;
  const std::uint64_t cap = std::max(l_.BurstBytesPerSec, l_.BytesPerSec);
  return static_cast<std::size_t>(std::min<std::uint64_t>(buffer, cap));
}

FallbackLimiter::Clock::duration FallbackLimiter::Take(std::size_t n, Clock::time_point now) {
  if (l_.BytesPerSec == 0) return Clock::duration::zero();
  // Splits n at the end of the free allowance: with AfterBytes 1000 and 900 passed, a call for 300
  // has 100 free and 200 charged.
  const std::uint64_t free = l_.AfterBytes > passed_ ? std::min<std::uint64_t>(n, l_.AfterBytes - passed_) : 0;
  passed_ += n;
  const std::uint64_t limited = n - free;
  if (limited == 0) return Clock::duration::zero();
  const double rate = static_cast<double>(l_.BytesPerSec);
  const double cap = static_cast<double>(std::max(l_.BurstBytesPerSec, l_.BytesPerSec));
  tokens_ = std::min(cap, tokens_ + rate * std::chrono::duration<double>(now - at_).count());
  at_ = now;
  // A debt is paid by the refill before the next bytes pass.
  tokens_ -= static_cast<double>(limited);
  if (tokens_ >= 0) return Clock::duration::zero();
  // The wait is the time the refill needs to clear the debt. At 1000 bytes per second, 500 tokens
  // less 2000 bytes leaves -1500, so 1.5 seconds.
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / rate));
}

Builder::~Builder() = default;

Result<BuilderPtr> Build(const Config& cfg, constant::TunnelPtr tunnel, std::vector<std::string> alpn) {
  auto built = Build(cfg);
  if (!built) return Fail(built.error());
  tls::RealityServerConfig sc;
  // These fields are copied, not moved, because the whole of built is handed to the builder
  // afterwards for its destination, proxy and limits.
  sc.PrivateKey = built->PrivateKey;
  sc.ShortIDs = built->ShortIDs;
  sc.ServerNames = built->ServerNames;
  sc.MaxTimeDifference = built->MaxTimeDifference;
  sc.Time = cfg.Time;
  sc.NextProtos = std::move(alpn);
  auto server = tls::RealityServer::New(std::move(sc));
  if (!server) return Fail(server.error());
  std::shared_ptr<Builder> b(new Builder());
  b->built_ = std::move(*built);
  b->tunnel_ = std::move(tunnel);
  b->server_ = std::move(*server);
  return BuilderPtr(std::move(b));
}

// A null result means raw has already been closed or relayed to its end, so the caller has nothing
// left to serve.
Task<net::ConnPtr> Builder::Accept(net::ConnPtr raw, std::function<void()> relaying) const {
  // One fixed point in time covers the whole handshake, so a slow peer can't extend it by sending
  // a little at a time. It must be cleared on success and before relaying, or it would cut off the
  // longer session.
  const auto due = net::Clock::now() + kHandshakeTimeout;
  (void)raw->SetReadDeadline(due);
  (void)raw->SetWriteDeadline(due);
  std::string panic;
  try {
    auto op = server_->Handshake(raw);
    auto out = co_await std::move(op);
    if (out.Conn) {
      (void)raw->SetReadDeadline(net::kNoDeadline);
      (void)raw->SetWriteDeadline(net::kNoDeadline);
      co_return std::move(out.Conn);
    }
    if (out.Err) {
      log::Debugln("[REALITY] handshake from {} failed: {}", peer_of(raw), out.Err);
      (void)raw->Close();
      co_return nullptr;
    }
    log::Debugln("[REALITY] relaying {} to {}: {}", peer_of(raw), built_.Dest, out.Reason);
    (void)raw->SetReadDeadline(net::kNoDeadline);
    (void)raw->SetWriteDeadline(net::kNoDeadline);
    // Called before the relay is awaited, since that await lasts as long as the relayed session.
    if (relaying) relaying();
    co_await fallback(raw, std::move(out.Seen));
    co_return nullptr;
  } catch (const std::exception& e) {
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    panic = fmt::format("reality server panic: {}\n{}", e.what(), trace.str());
  } catch (...) {
    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    panic = fmt::format("reality server panic: {}\n{}", "unknown exception", trace.str());
  }
  log::Errorln("{}", panic);
  (void)raw->Close();
  co_return nullptr;
}

Task<void> Builder::fallback(net::ConnPtr raw, std::vector<std::uint8_t> seen) const {
  using namespace asio::experimental::awaitable_operators;
  auto dest = inner::HandleTcp(tunnel_, built_.Dest, built_.Proxy);
  if (!dest) {
    log::Debugln("[REALITY] dest {} for {}: {}", built_.Dest, peer_of(raw), dest.error());
    (void)raw->Close();
    co_return;
  }
  net::ConnPtr d = std::move(*dest);
  auto up = pump(raw, d, built_.Upload, std::move(seen));
  auto down = pump(d, raw, built_.Download, {});
  // The first direction to finish cancels the other, and then both connections are closed, so an
  // end of stream from either side stops the relay both ways.
  co_await (std::move(up) || std::move(down));
  (void)d->Close();
  (void)raw->Close();
}

}  // namespace drovane::reality_server
