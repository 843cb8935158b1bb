#include "transport/v2ray-plugin/v2ray_plugin.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/async/spawn.h"
#include "transport/vmess/websocket.h"

namespace drovane::v2rayplugin {

const Error kInvalidMetaLen = Error::Sentinel("invalid metalen");

namespace {

enum : std::uint8_t { kStatusNew = 1, kStatusKeep = 2, kStatusEnd = 3, kStatusKeepAlive = 4 };
enum : std::uint8_t { kOptionData = 1 };

// Session 0, new, no data, to TCP 127.0.0.1:0.
constexpr std::array<std::uint8_t, 14> kOpenFrame = {0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01,
                                                     0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01};
// Payload per data frame (its length field has 2 bytes).
constexpr std::size_t kMaxMuxPayload = 32 * 1024;

}  // namespace

Mux::Mux(net::ConnPtr conn) : conn_(std::move(conn)) {}

Task<net::IoResult> Mux::Write(std::span<const std::uint8_t> p) {
  // The opening frame and the data frames leave in one write.
  std::vector<std::uint8_t> out;
  out.reserve((opened_ ? 0 : kOpenFrame.size()) + p.size() + 8 * (p.size() / kMaxMuxPayload + 1));
  if (!opened_) out.insert(out.end(), kOpenFrame.begin(), kOpenFrame.end());
  std::size_t done = 0;
  do {
    const std::size_t n = std::min(kMaxMuxPayload, p.size() - done);
    const std::uint8_t head[8] = {0x00, 0x04, 0x00, 0x00, kStatusKeep, kOptionData, static_cast<std::uint8_t>(n >> 8),
                                  static_cast<std::uint8_t>(n)};
    out.insert(out.end(), std::begin(head), std::end(head));
    out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(done), p.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
  } while (done < p.size());
  opened_ = true;
  auto r = co_await conn_->Write(out);
  if (r.err) co_return net::IoResult{0, std::move(r.err)};
  co_return net::IoResult{p.size(), {}};
}

Task<net::IoResult> Mux::Read(std::span<std::uint8_t> p) {
  if (p.empty()) co_return net::IoResult{};
  std::array<std::uint8_t, 512> scratch;
  for (;;) {
    if (ended_ && stage_ == Stage::kMetaLen) co_return net::IoResult{0, kEOF};
    switch (stage_) {
      case Stage::kMetaLen: {
        auto r = co_await conn_->Read(std::span(hdr_).subspan(got_, 2 - got_));
        got_ += r.n;
        if (got_ < 2) {
          if (r.err) co_return net::IoResult{0, got_ > 0 && r.err.is(kEOF) ? kUnexpectedEOF : std::move(r.err)};
          continue;
        }
        meta_len_ = (std::size_t{hdr_[0]} << 8) | hdr_[1];
        if (meta_len_ > 512) co_return net::IoResult{0, kInvalidMetaLen};
        if (meta_len_ < 4) co_return net::IoResult{0, Error::New("invalid mux metadata")};
        got_ = 0;
        stage_ = Stage::kMeta;
        continue;
      }
      case Stage::kMeta: {
        // Session id, status and option; the rest of the metadata (the
        // destination of a new session) is dropped.
        auto into = got_ < 4 ? std::span(hdr_).subspan(got_) : std::span(scratch);
        auto r = co_await conn_->Read(into.first(std::min(into.size(), meta_len_ - got_)));
        got_ += r.n;
        if (got_ < meta_len_) {
          if (r.err) co_return net::IoResult{0, r.err.is(kEOF) ? kUnexpectedEOF : std::move(r.err)};
          continue;
        }
        status_ = hdr_[2];
        option_ = hdr_[3];
        got_ = 0;
        // The server ends the session with an end frame: the stream ends there.
        if (status_ == kStatusEnd) ended_ = true;
        stage_ = (option_ & kOptionData) ? Stage::kLength : Stage::kMetaLen;
        continue;
      }
      case Stage::kLength: {
        auto r = co_await conn_->Read(std::span(hdr_).subspan(got_, 2 - got_));
        got_ += r.n;
        if (got_ < 2) {
          if (r.err) co_return net::IoResult{0, r.err.is(kEOF) ? kUnexpectedEOF : std::move(r.err)};
          continue;
        }
        remain_ = (std::size_t{hdr_[0]} << 8) | hdr_[1];
        got_ = 0;
        stage_ = remain_ > 0 ? Stage::kPayload : Stage::kMetaLen;
        continue;
      }
      case Stage::kPayload: {
        // Keep-alive payloads are dropped; every other status carries ours.
        const bool ours = status_ != kStatusKeepAlive;
        auto into = ours ? p : std::span<std::uint8_t>(scratch);
        auto r = co_await conn_->Read(into.first(std::min(into.size(), remain_)));
        remain_ -= r.n;
        if (remain_ == 0) stage_ = Stage::kMetaLen;
        if (r.err && remain_ > 0 && r.err.is(kEOF)) r.err = kUnexpectedEOF;
        if (!ours) {
          if (r.err) co_return net::IoResult{0, std::move(r.err)};
          continue;
        }
        if (r.n == 0 && !r.err) continue;
        co_return r;
      }
    }
  }
}

Status Mux::Close() {
  // The end frame, bounded by one second, then the stream.
  auto conn = conn_;
  const bool opened = opened_;
  (void)conn->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(1));
  spawn(
      conn->executor(),
      [conn, opened]() -> Task<void> {
        if (opened) {
          static constexpr std::array<std::uint8_t, 6> kEnd = {0x00, 0x04, 0x00, 0x00, kStatusEnd, 0x00};
          (void)co_await conn->Write(kEnd);
        }
        (void)conn->Close();
      },
      "mux close");
  return {};
}

Task<Result<net::ConnPtr>> NewV2rayObfs(Context::Ptr ctx, net::ConnPtr conn, const Option& option) {
  vmess::WebsocketConfig cfg;
  cfg.Host = option.Host;
  cfg.Port = option.Port;
  cfg.Path = option.Path;
  std::string server_name = option.Host;
  for (const auto& [k, v] : option.Headers) {
    cfg.Headers[k] = {v};
    std::string lower(k);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "host") server_name = v;
  }
  cfg.V2rayHttpUpgrade = option.V2rayHttpUpgrade;
  cfg.V2rayHttpUpgradeFastOpen = option.V2rayHttpUpgradeFastOpen;
  if (option.TLS) {
    cfg.TLS = true;
    vmess::TLSConfig tls;
    tls.Host = server_name;
    tls.SkipCertVerify = option.SkipCertVerify;
    tls.FingerPrint = option.Fingerprint;
    tls.Certificate = option.Certificate;
    tls.PrivateKey = option.PrivateKey;
    tls.NextProtos = {"http/1.1"};
    cfg.TLSConfig = std::move(tls);
  }
  auto ws = co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(conn), std::move(cfg));
  if (!ws) co_return Fail(ws.error());
  if (option.Mux) co_return std::make_shared<Mux>(std::move(*ws));
  co_return std::move(*ws);
}

}  // namespace drovane::v2rayplugin
