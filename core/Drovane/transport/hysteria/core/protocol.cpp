/*
 * Turns the protocol's messages into bytes and back. The builders append field after field to a
 * vector, and the Write functions pass that to the transport in one call. The stream readers fetch
 * a head of fixed size first, then the text whose length the head ends with. Pack and Unpack
 * handle datagrams, where all bytes are at hand, so Unpack moves a cursor instead of awaiting
 * reads. Nothing is remembered between calls.
 */
#include "transport/hysteria/core/protocol.h"

namespace drovane::transport::hysteria::core {

namespace {

// The high byte goes first and the casts cut off the rest: 0x1234 becomes 0x12, 0x34.
void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put64(std::vector<std::uint8_t>& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void putBytes(std::vector<std::uint8_t>& b, std::span<const std::uint8_t> p) { b.insert(b.end(), p.begin(), p.end()); }
// Only a view, so the text must outlive its use.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Undoes the put helpers for a field of up to 8 bytes: 0x01, 0x02 gives 1 * 256 + 2 = 258.
std::uint64_t get(std::span<const std::uint8_t> b) {
  std::uint64_t v = 0;
  for (auto c : b) v = (v << 8) | c;
  return v;
}

// Reads the 16-bit-prefixed text that follows a fixed head.
Task<Result<std::string>> readText(const ReadFullFunc& r, std::size_t len) {
  std::string s(len, '\0');
  // An empty text is complete already, so the stream is not read again.
  if (len == 0) co_return s;
  auto st = co_await r(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s.data()), len));
  if (!st) co_return Fail(st.error());
  co_return s;
}

}  // namespace

std::vector<std::uint8_t> ClientHelloBytes(std::uint64_t send_bps, std::uint64_t recv_bps,
                                           std::span<const std::uint8_t> auth) {
  std::vector<std::uint8_t> b;
  // 19 is the version byte, two 8-byte rates and the 2-byte length.
  b.reserve(19 + auth.size());
  b.push_back(protocolVersion);
  put64(b, send_bps);
  put64(b, recv_bps);
  put16(b, static_cast<std::uint16_t>(auth.size()));
  putBytes(b, auth);
  return b;
}

std::vector<std::uint8_t> ClientRequestBytes(bool udp, std::string_view host, std::uint16_t port) {
  std::vector<std::uint8_t> b;
  // 5 is the flag byte, the 2-byte length and the 2-byte port.
  b.reserve(5 + host.size());
  b.push_back(udp ? 1 : 0);
  put16(b, static_cast<std::uint16_t>(host.size()));
  putBytes(b, bytesOf(host));
  put16(b, port);
  return b;
}

// The fields before the message fill the 19 bytes that ReadServerHello takes as its head, so both
// must change together.
std::vector<std::uint8_t> ServerHelloBytes(const ServerHello& h) {
  std::vector<std::uint8_t> b;
  b.push_back(h.OK ? 1 : 0);
  put64(b, h.SendBPS);
  put64(b, h.RecvBPS);
  put16(b, static_cast<std::uint16_t>(h.Message.size()));
  putBytes(b, bytesOf(h.Message));
  return b;
}

// Matches the 7-byte head of ReadServerResponse: flag, 4-byte session id, 2-byte length.
std::vector<std::uint8_t> ServerResponseBytes(const ServerResponse& r) {
  std::vector<std::uint8_t> b;
  b.push_back(r.OK ? 1 : 0);
  put32(b, r.UDPSessionID);
  put16(b, static_cast<std::uint16_t>(r.Message.size()));
  putBytes(b, bytesOf(r.Message));
  return b;
}

Task<Status> WriteClientHello(WriteFunc w, std::uint64_t send_bps, std::uint64_t recv_bps,
                              std::vector<std::uint8_t> auth) {
  // Held in the coroutine frame, so the span given to w stays valid until the write is done.
  const auto b = ClientHelloBytes(send_bps, recv_bps, auth);
  co_return co_await w(b);
}

Task<Status> WriteClientRequest(WriteFunc w, bool udp, std::string host, std::uint16_t port) {
  const auto b = ClientRequestBytes(udp, host, port);
  co_return co_await w(b);
}

Task<Result<ServerHello>> ReadServerHello(ReadFullFunc r) {
  std::uint8_t head[19];
  auto st = co_await r(head);
  if (!st) co_return Fail(st.error());
  ServerHello h;
  // Only the value 1 means success; any other byte counts as a refusal.
  h.OK = head[0] == 1;
  // The rates occupy bytes 1 to 8 and 9 to 16, and the length bytes 17 and 18.
  h.SendBPS = get(std::span(head + 1, 8));
  h.RecvBPS = get(std::span(head + 9, 8));
  // The 16-bit length bounds the message to 64 KiB.
  auto msg = co_await readText(r, static_cast<std::size_t>(get(std::span(head + 17, 2))));
  if (!msg) co_return Fail(msg.error());
  h.Message = std::move(*msg);
  co_return h;
}

Task<Result<ServerResponse>> ReadServerResponse(ReadFullFunc r) {
  std::uint8_t head[7];
  auto st = co_await r(head);
  if (!st) co_return Fail(st.error());
  ServerResponse resp;
  resp.OK = head[0] == 1;
  resp.UDPSessionID = static_cast<std::uint32_t>(get(std::span(head + 1, 4)));
  auto msg = co_await readText(r, static_cast<std::size_t>(get(std::span(head + 5, 2))));
  if (!msg) co_return Fail(msg.error());
  resp.Message = std::move(*msg);
  co_return resp;
}

// The fixed fields add up to 4 + 2 + 2 + 2 + 1 + 1 + 2 = 14, the constant in HeaderSize(). Their
// order has to match Unpack.
std::vector<std::uint8_t> udpMessage::Pack() const {
  std::vector<std::uint8_t> b;
  b.reserve(Size());
  put32(b, SessionID);
  put16(b, static_cast<std::uint16_t>(Host.size()));
  putBytes(b, bytesOf(Host));
  put16(b, Port);
  put16(b, MsgID);
  b.push_back(FragID);
  b.push_back(FragCount);
  put16(b, static_cast<std::uint16_t>(Data.size()));
  putBytes(b, Data);
  return b;
}

Result<udpMessage> Unpack(std::span<const std::uint8_t> b) {
  std::size_t at = 0;
  auto take = [&](std::size_t n, std::span<const std::uint8_t>& out) {
    // Compares with what is left; at never passes the end, so the subtraction cannot wrap. On
    // failure neither at nor out changes.
    if (b.size() - at < n) return false;
    out = b.subspan(at, n);
    at += n;
    return true;
  };
  udpMessage m;
  std::span<const std::uint8_t> f;
  if (!take(4, f)) return Fail(kEOF);
  m.SessionID = static_cast<std::uint32_t>(get(f));
  if (!take(2, f)) return Fail(kEOF);
  const std::size_t hlen = get(f);
  if (!take(hlen, f)) return Fail(kEOF);
  m.Host.assign(reinterpret_cast<const char*>(f.data()), f.size());
  if (!take(2, f)) return Fail(kEOF);
  m.Port = static_cast<std::uint16_t>(get(f));
  if (!take(2, f)) return Fail(kEOF);
  m.MsgID = static_cast<std::uint16_t>(get(f));
  if (!take(1, f)) return Fail(kEOF);
  m.FragID = f[0];
  if (!take(1, f)) return Fail(kEOF);
  m.FragCount = f[0];
  if (!take(2, f)) return Fail(kEOF);
  const std::size_t dlen = get(f);
  // The payload must fill the rest exactly, so both missing and surplus bytes are refused.
  if (b.size() - at != dlen) return Fail(Error::New("invalid data length"));
  // keep stays empty here, so the caller has to hold b's bytes for as long as Data is used.
  m.Data = b.subspan(at);
  return m;
}

}  // namespace drovane::transport::hysteria::core
