/*
 * Holds a packet connection in its enhanced form and reports payload lengths to its hooks, always
 * under the one identity self(). Reads and writes run the derived codec's payload methods first
 * and count only when those return no error.
 */
#include "common/net/packet/layer.h"

namespace drovane::net::packet {

CodecLayer::CodecLayer(PacketConnPtr inner) : Layer(NewEnhancePacketConn(std::move(inner))) {
  // A second handle to the object in inner_, null when that is null.
  enhanced_ = std::dynamic_pointer_cast<EnhancePacketConn>(inner_);
  if (inner_) inner_->Hooks().Claim(self());
}

CodecLayer::~CodecLayer() {
  if (inner_) inner_->Hooks().Release(self());
}

Task<PacketResult> CodecLayer::ReadFrom(std::span<std::uint8_t> p) {
  auto r = co_await ReadPayloadFrom(p);
  if (!r.err) inner_->Hooks().CountRead(self(), r.n);
  co_return r;
}

Task<IoResult> CodecLayer::WriteTo(std::span<const std::uint8_t> p, AddrPtr addr) {
  auto r = co_await WritePayloadTo(p, std::move(addr));
  if (!r.err) inner_->Hooks().CountWritten(self(), r.n);
  co_return r;
}

Task<WaitReadResult> CodecLayer::WaitReadFrom() {
  auto r = co_await WaitReadPayload();
  if (!r.err) inner_->Hooks().CountRead(self(), r.data.Len());
  co_return r;
}

Task<WaitReadResult> CodecLayer::WaitReadPayload() {
  auto b = buf::Buffer::NewPacket();
  auto r = co_await ReadPayloadFrom(b.FreeBytes());
  WaitReadResult out{{}, std::move(r.addr), std::move(r.err)};
  // An empty datagram returns its sender with no data; after an error, any bytes read are dropped.
  if (!out.err && r.n > 0) {
    b.Extend(r.n);
    out.data = std::move(b);
  }
  co_return out;
}

}  // namespace drovane::net::packet
