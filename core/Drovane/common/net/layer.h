#pragma once

// Bases for stream connections made over another stream connection.

#include <memory>
#include <span>
#include <utility>

#include "common/net/conn.h"

namespace drovane::net {

// A layer over one stream connection: every operation it does not override
// goes to the inner connection (reads and writes, close, addresses,
// deadlines); the hooks are the inner connection's. It lets no copy bypass
// it and holds no bytes until a layer says otherwise (ReaderReplaceable,
// WriterReplaceable, ReadCached). The base of layers that change no bytes.
class Layer : public Conn {
 public:
  ~Layer() override;

  Executor executor() const override { return inner_->executor(); }
  Task<IoResult> Read(std::span<std::uint8_t> p) override { return inner_->Read(p); }
  Task<IoResult> Write(std::span<const std::uint8_t> p) override { return inner_->Write(p); }
  Status Close() override { return inner_->Close(); }
  Status CloseWrite() override { return inner_->CloseWrite(); }
  AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }
  ConnPtr Upstream() const override { return inner_; }

  const ConnPtr& inner() const noexcept { return inner_; }

 protected:
  explicit Layer(ConnPtr inner) : inner_(std::move(inner)) {}

  ConnPtr inner_;
};

// A layer that changes bytes (encryption, framing, a header in front): it
// writes what it transforms (ReadPayload, WritePayload and, where it can do
// better than through those, the buffer forms) and counts the payload it
// moves into the hooks while it is the outermost codec layer in the way
// (ConnHooks). A layer whose reads are not cancel-safe says so
// (CancelSafe), and the deadline emulation stands over it.
class CodecLayer : public Layer {
 public:
  ~CodecLayer() override;

  Task<IoResult> Read(std::span<std::uint8_t> p) final;
  Task<IoResult> Write(std::span<const std::uint8_t> p) final;
  Task<Status> ReadBuffer(buf::Buffer& b) final;
  Task<Status> WriteBuffer(buf::Buffer b) final;

 protected:
  explicit CodecLayer(ConnPtr inner);

  // The payload of one read or write; by default the inner connection's.
  virtual Task<IoResult> ReadPayload(std::span<std::uint8_t> p) { return inner_->Read(p); }
  virtual Task<IoResult> WritePayload(std::span<const std::uint8_t> p) { return inner_->Write(p); }
  // As Conn's buffer forms, through ReadPayload and WritePayload by default.
  virtual Task<Status> ReadPayloadBuffer(buf::Buffer& b);
  virtual Task<Status> WritePayloadBuffer(buf::Buffer b);
};

}  // namespace drovane::net
