/*
 * A wrapper connection copies the bytes of each write before passing them on, so a test can check
 * how output was split. ParseFrames turns such captured bytes back into frames, while ReadFrame
 * takes one frame off a live connection. Frame builds the encoded bytes for the opposite
 * direction. The recorded list is shared between the writing task and the inspecting test, so a
 * mutex guards it.
 */
#pragma once

// Test support for AnyTLS: a layer that records where each write ended
// (one write is one TLS record), and raw frame readers.

#include <mutex>
#include <vector>

#include "common/net/conn.h"
#include "transport/anytls/frame.h"
#include "transport/internal/io.h"

namespace drovane::transport::anytls::testing {

using Bytes = std::vector<std::uint8_t>;

class RecordingConn final : public net::Conn {
 public:
  explicit RecordingConn(net::ConnPtr inner) : inner_(std::move(inner)) {}
  Executor executor() const override { return inner_->executor(); }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override { co_return co_await inner_->Read(p); }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    {
      // The lock ends before the co_await below, because a std::mutex must not be held across a
      // suspension. The bytes are stored before they are sent, so a write that fails or falls
      // short is still recorded whole.
      std::lock_guard lk(mu_);
      writes_.emplace_back(p.begin(), p.end());
    }
    co_return co_await inner_->Write(p);
  }
  Status Close() override { return inner_->Close(); }
  net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }

  // Returns a copy made under the lock, so the caller can examine it while writes go on.
  std::vector<Bytes> Writes() const {
    std::lock_guard lk(mu_);
    return writes_;
  }
  std::vector<std::size_t> Sizes() const {
    std::vector<std::size_t> out;
    // Goes through Writes() and takes no lock here, as mu_ is not recursive.
    for (const auto& w : Writes()) out.push_back(w.size());
    return out;
  }

 private:
  net::ConnPtr inner_;
  mutable std::mutex mu_;
  std::vector<Bytes> writes_;
};

struct RawFrame {
  FrameHeader h;
  Bytes body;
  std::string text() const { return {body.begin(), body.end()}; }
};

// Frames parsed from bytes; a frame's body is read only for commands that
// have one (SYN, FIN and the heartbeats carry none).
inline std::vector<RawFrame> ParseFrames(std::span<const std::uint8_t> b) {
  std::vector<RawFrame> out;
  // Fewer than kHeaderSize trailing bytes are dropped without a frame.
  while (b.size() >= kHeaderSize) {
    RawFrame f{ParseHeader(b.first<kHeaderSize>()), {}};
    b = b.subspan(kHeaderSize);
    // Commands above kMaxCommand also count as bodiless, so parsing resumes right after their
    // header.
    const bool body = f.h.cmd != kCmdSYN && f.h.cmd != kCmdFIN && f.h.cmd != kCmdHeartRequest &&
                      f.h.cmd != kCmdHeartResponse && f.h.cmd <= kMaxCommand;
    if (body) {
      // A cut-off body is kept as far as it goes: with a header length of 10 and 4 bytes left,
      // body holds 4 while h.length still says 10.
      const auto n = std::min<std::size_t>(f.h.length, b.size());
      f.body.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
      b = b.subspan(n);
    }
    out.push_back(std::move(f));
  }
  return out;
}

inline Bytes Frame(std::uint8_t cmd, std::uint32_t sid, std::string_view body = {}) {
  Bytes out;
  AppendFrame(out, cmd, sid, AsBytes(body));
  return out;
}

// Reads one frame from c.
inline Task<Result<RawFrame>> ReadFrame(net::Conn& c) {
  std::array<std::uint8_t, kHeaderSize> h{};
  if (auto st = co_await ReadFull(c, h); !st) co_return Fail(st.error());
  RawFrame f{ParseHeader(h), {}};
  // There is no kMaxCommand test here, unlike in ParseFrames: a higher command with a non-zero
  // length has its body read.
  const bool body = f.h.cmd != kCmdSYN && f.h.cmd != kCmdFIN && f.h.cmd != kCmdHeartRequest &&
                    f.h.cmd != kCmdHeartResponse;
  if (body && f.h.length > 0) {
    f.body.resize(f.h.length);
    if (auto st = co_await ReadFull(c, f.body); !st) co_return Fail(st.error());
  }
  co_return f;
}

}  // namespace drovane::transport::anytls::testing
