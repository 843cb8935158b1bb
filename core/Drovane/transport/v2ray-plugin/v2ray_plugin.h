#pragma once

// v2ray-plugin's own framing: one session of the V2Ray multiplexing framing
// inside the plugin's WebSocket (the shared stream layer's, see the
// Shadowsocks outbound), with the Shadowsocks stream inside it.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "common/async/task.h"
#include "common/buf/buf.h"
#include "common/error/error.h"
#include "common/net/layer.h"
#include "common/net/received.h"

namespace drovane::transport::v2rayplugin {

// "invalid metalen"
extern const Error kInvalidMetaLen;

// One multiplexing session on a stream: the first write opens it, Close ends it.
class Mux final : public net::CodecLayer, public net::ReceivedReader {
 public:
  // Session 0 to 127.0.0.1:0 over TCP is all the plugin uses.
  explicit Mux(net::ConnPtr conn);

  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override;
  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override;
  // Sends the end frame (at most 1 second) and closes the stream.
  Status Close() override;
  // The payloads of the frames on hand and of what the stream below holds.
  std::size_t ReadReceived(std::span<std::uint8_t> p) override;

 private:
  enum class Stage { kMetaLen, kMeta, kLength, kPayload };

  // Our payloads of the frames in in_ into p, one after another.
  Result<std::size_t> take(std::span<std::uint8_t> p);

  net::ReceivedReader* lower_;  // inner_, when it can say what it holds
  // Set by the writer, read by Close from any thread.
  std::atomic<bool> opened_{false};
  // Read state, kept here so that a cancelled read loses nothing: bytes
  // received and not yet used, and the stream's error, given once what came
  // before it is used (an end stays).
  buf::Buffer in_;
  Error read_err_;
  Stage stage_ = Stage::kMetaLen;
  std::size_t meta_len_ = 0;
  std::uint8_t status_ = 0, option_ = 0;
  std::size_t remain_ = 0;
  std::size_t last_payload_ = 0;  // the length of the last data frame
  bool ended_ = false;
};

}  // namespace drovane::transport::v2rayplugin
