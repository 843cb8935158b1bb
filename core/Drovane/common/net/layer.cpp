/*
 * Moves stream payload through a codec layer's overridable payload methods and reports the byte
 * counts to the inner connection's hooks. The constructor claims those hooks under this layer's
 * address, and the destructor releases them under the same one. Both accept a null inner
 * connection; reads and writes need a real one.
 */
#include "common/net/layer.h"

#include "common/buf/buf.h"
#include "common/net/buffer_io.h"

namespace drovane::net {

Layer::~Layer() = default;

CodecLayer::CodecLayer(ConnPtr inner) : Layer(std::move(inner)) {
  if (inner_) inner_->Hooks().Claim(this);
}

CodecLayer::~CodecLayer() {
  if (inner_) inner_->Hooks().Release(this);
}

Task<IoResult> CodecLayer::Read(std::span<std::uint8_t> p) {
  auto r = co_await ReadPayload(p);
  inner_->Hooks().CountRead(this, r.n);
  co_return r;
}

Task<IoResult> CodecLayer::Write(std::span<const std::uint8_t> p) {
  auto r = co_await WritePayload(p);
  inner_->Hooks().CountWritten(this, r.n);
  co_return r;
}

Task<Status> CodecLayer::ReadBuffer(buf::Buffer& b) {
  const std::size_t before = b.Len();
  auto s = co_await ReadPayloadBuffer(b);
  // Counts by growth, so bytes appended before a failure still count: 10 grown to 25 adds 15.
  if (b.Len() > before) inner_->Hooks().CountRead(this, b.Len() - before);
  co_return s;
}

Task<Status> CodecLayer::WriteBuffer(buf::Buffer b) {
  // The call consumes the buffer: its length is taken before.
  const std::size_t n = b.Len();
  auto s = co_await WritePayloadBuffer(std::move(b));
  if (s) inner_->Hooks().CountWritten(this, n);
  co_return s;
}

Task<Status> CodecLayer::ReadPayloadBuffer(buf::Buffer& b) {
  // Goes to ReadPayload, not Read, or ReadBuffer would count the same bytes twice.
  return detail::ReadIntoBuffer(b, [this](std::span<std::uint8_t> p) { return ReadPayload(p); });
}

Task<Status> CodecLayer::WritePayloadBuffer(buf::Buffer b) {
  return detail::WriteFromBuffer(std::move(b), [this](std::span<const std::uint8_t> p) { return WritePayload(p); });
}

}  // namespace drovane::net
