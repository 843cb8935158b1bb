#include "transport/v2ray-plugin/v2ray_plugin.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/buf/compact.h"

namespace drovane::transport::v2rayplugin {

const Error kInvalidMetaLen = Error::Sentinel("invalid metalen");

namespace {

enum : std::uint8_t { kStatusNew = 1, kStatusKeep = 2, kStatusEnd = 3, kStatusKeepAlive = 4 };
enum : std::uint8_t { kOptionData = 1 };

// Session 0, new, no data, to TCP 127.0.0.1:0.
constexpr std::array<std::uint8_t, 14> kOpenFrame = {0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01,
                                                     0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01};
// Payload per data frame (its length field has 2 bytes).
constexpr std::size_t kMaxMuxPayload = 32 * 1024;
// The longest metadata taken.
constexpr std::size_t kMaxMeta = 512;
// Frames come in through a buffer, so that one read brings several frame
// heads and payloads; the rest of a large payload is read straight into
// the caller's buffer.
constexpr std::size_t kMuxReadBuffer = 32 * 1024;
constexpr std::size_t kMuxDirectRead = 8 * 1024;
// A keep frame's head: metadata length, session, status, option, data length.
constexpr std::size_t kKeepHead = 2 + 4 + 2;

}  // namespace

Mux::Mux(net::ConnPtr conn)
    : CodecLayer(std::move(conn)), lower_(dynamic_cast<net::ReceivedReader*>(inner_.get())) {}

Task<net::IoResult> Mux::WritePayload(std::span<const std::uint8_t> p) {
  // The opening frame and the data frames leave in one write.
  std::vector<std::uint8_t> out;
  const bool opened = opened_.load(std::memory_order_relaxed);
  out.reserve((opened ? 0 : kOpenFrame.size()) + p.size() + 8 * (p.size() / kMaxMuxPayload + 1));
  if (!opened) out.insert(out.end(), kOpenFrame.begin(), kOpenFrame.end());
  std::size_t done = 0;
  do {
    const std::size_t n = std::min(kMaxMuxPayload, p.size() - done);
    const std::uint8_t head[8] = {0x00, 0x04, 0x00, 0x00, kStatusKeep, kOptionData, static_cast<std::uint8_t>(n >> 8),
                                  static_cast<std::uint8_t>(n)};
    out.insert(out.end(), std::begin(head), std::end(head));
    out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(done), p.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
  } while (done < p.size());
  opened_.store(true, std::memory_order_relaxed);
  auto r = co_await inner_->Write(out);
  if (r.err) co_return net::IoResult{0, std::move(r.err)};
  co_return net::IoResult{p.size(), {}};
}

Result<std::size_t> Mux::take(std::span<std::uint8_t> p) {
  std::size_t n = 0;
  // A bad frame head fails only when nothing was taken before it: it is met
  // again by the next read.
  auto fail = [&](Error e) -> Result<std::size_t> {
    if (n > 0) return n;
    return Fail(std::move(e));
  };
  for (;;) {
    if (ended_ && stage_ == Stage::kMetaLen) break;
    const auto b = in_.Bytes();
    if (stage_ == Stage::kMetaLen) {
      if (b.size() < 2) break;
      const std::size_t len = (std::size_t{b[0]} << 8) | b[1];
      if (len > kMaxMeta) return fail(kInvalidMetaLen);
      if (len < 4) return fail(Error::New("invalid mux metadata"));
      meta_len_ = len;
      in_.Advance(2);
      stage_ = Stage::kMeta;
    } else if (stage_ == Stage::kMeta) {
      // Session id, status and option; the rest of the metadata (the
      // destination of a new session) is dropped.
      if (b.size() < meta_len_) break;
      status_ = b[2];
      option_ = b[3];
      in_.Advance(meta_len_);
      // The server ends the session with an end frame: the stream ends there.
      if (status_ == kStatusEnd) ended_ = true;
      stage_ = (option_ & kOptionData) ? Stage::kLength : Stage::kMetaLen;
    } else if (stage_ == Stage::kLength) {
      if (b.size() < 2) break;
      remain_ = (std::size_t{b[0]} << 8) | b[1];
      last_payload_ = remain_;
      in_.Advance(2);
      stage_ = remain_ > 0 ? Stage::kPayload : Stage::kMetaLen;
    } else {
      if (b.empty() || n == p.size()) break;
      // Keep-alive payloads are dropped; every other status carries ours.
      std::size_t k = std::min(b.size(), remain_);
      if (status_ != kStatusKeepAlive) {
        k = std::min(k, p.size() - n);
        std::memcpy(p.data() + n, b.data(), k);
        n += k;
      }
      in_.Advance(k);
      remain_ -= k;
      if (remain_ == 0) stage_ = Stage::kMetaLen;
    }
  }
  return n;
}

std::size_t Mux::ReadReceived(std::span<std::uint8_t> p) {
  if (p.empty() || in_.Cap() == 0) return 0;
  std::size_t n = 0;
  for (;;) {
    auto got = take(p.subspan(n));
    if (!got) break;
    n += *got;
    if (n == p.size() || read_err_ || !lower_ || (ended_ && stage_ == Stage::kMetaLen)) break;
    std::size_t more = 0;
    if (in_.IsEmpty() && stage_ == Stage::kPayload && status_ != kStatusKeepAlive) {
      // The rest of the payload straight into p, not through in_.
      more = lower_->ReadReceived(p.subspan(n, std::min(remain_, p.size() - n)));
      n += more;
      remain_ -= more;
      if (remain_ == 0) stage_ = Stage::kMetaLen;
    } else {
      buf::MoveToFront(in_);
      auto room = in_.FreeBytes();
      // Behind a large frame most likely another: only its head comes into
      // in_, so that its payload can go straight into p.
      if (in_.IsEmpty() && stage_ == Stage::kMetaLen && last_payload_ >= kMuxDirectRead)
        room = room.first(std::min(room.size(), kKeepHead));
      more = lower_->ReadReceived(room);
      in_.Extend(more);
    }
    if (more == 0) break;
  }
  return n;
}

Task<net::IoResult> Mux::ReadPayload(std::span<std::uint8_t> p) {
  if (p.empty()) co_return net::IoResult{};
  if (in_.Cap() == 0) in_ = buf::Buffer::New(kMuxReadBuffer);
  for (;;) {
    // The frames on hand: our payloads one after another into p.
    auto got = take(p);
    if (!got) co_return net::IoResult{0, got.error()};
    if (*got > 0) co_return net::IoResult{*got, {}};
    if (ended_ && stage_ == Stage::kMetaLen) co_return net::IoResult{0, kEOF};
    if (read_err_) {
      Error e = read_err_;
      if (!e.is(kEOF)) read_err_ = Error{};
      else if (stage_ != Stage::kMetaLen || !in_.IsEmpty()) e = kUnexpectedEOF;
      co_return net::IoResult{0, std::move(e)};
    }
    // The rest of a large payload straight into p.
    const std::size_t direct = std::min(p.size(), remain_);
    if (stage_ == Stage::kPayload && status_ != kStatusKeepAlive && in_.IsEmpty() && direct >= kMuxDirectRead) {
      auto r = co_await inner_->Read(p.first(direct));
      remain_ -= r.n;
      if (remain_ == 0) stage_ = Stage::kMetaLen;
      if (r.err && remain_ > 0 && r.err.is(kEOF)) r.err = kUnexpectedEOF;
      co_return r;
    }
    // What is left is part of a frame head: to the front.
    buf::MoveToFront(in_);
    auto r = co_await inner_->Read(in_.FreeBytes());
    in_.Extend(r.n);
    if (r.err) read_err_ = std::move(r.err);
  }
}

Status Mux::Close() {
  // The end frame, bounded by one second, then the stream.
  auto conn = inner_;
  const bool opened = opened_.load(std::memory_order_relaxed);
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

}  // namespace drovane::transport::v2rayplugin
