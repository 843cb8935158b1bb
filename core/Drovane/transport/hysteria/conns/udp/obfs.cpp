#include "transport/hysteria/conns/udp/obfs.h"

namespace drovane::transport::hysteria::conns {

ObfsUDPConn::ObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs) : ObfsUDPConn(std::move(orig), std::move(obfs), 0) {}

ObfsUDPConn::ObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs, std::size_t header)
    : orig_(std::move(orig)), obfs_(std::move(obfs)), header_(header), readBuf_(udpBufferSize), writeBuf_(udpBufferSize) {}

Task<net::PacketResult> ObfsUDPConn::ReadFrom(std::span<std::uint8_t> p) {
  for (;;) {
    auto r = co_await orig_->ReadFrom(readBuf_);
    if (r.n <= header_) {
      r.n = 0;
      co_return r;
    }
    const std::size_t m = obfs_->Deobfuscate(std::span(readBuf_).subspan(header_, r.n - header_), p);
    // An error is handed on even when nothing was decoded, so the loop cannot spin on a failing
    // socket.
    if (m > 0 || r.err) {
      r.n = m;
      co_return r;
    }
  }
}

Task<net::IoResult> ObfsUDPConn::WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) {
  writeHeader(std::span(writeBuf_).first(header_));
  const std::size_t k = obfs_->Obfuscate(p, std::span(writeBuf_).subspan(header_));
  // An empty p may give 0 and is still sent.
  if (k == 0 && !p.empty()) co_return net::IoResult{0, Error::New("datagram too large to obfuscate")};
  auto w = co_await orig_->WriteTo(std::span(writeBuf_).first(header_ + k), std::move(addr));
  if (w.err) co_return net::IoResult{0, w.err};
  // Reports the caller's length, not header_ + k.
  co_return net::IoResult{p.size(), {}};
}

}  // namespace drovane::transport::hysteria::conns
