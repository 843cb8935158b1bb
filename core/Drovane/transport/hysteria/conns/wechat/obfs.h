#pragma once

// The fake video-call packet connection: a media header with a running
// sequence number, then the obfuscated datagram. The header of what
// arrives is skipped, not examined.

#include "transport/hysteria/conns/udp/obfs.h"

namespace drovane::transport::hysteria::conns {

inline constexpr std::size_t wechatHeaderLen = 13;

class ObfsWeChatUDPConn final : public ObfsUDPConn {
 public:
  // Starts the sequence at a random value below 65,536.
  ObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs);
  std::uint32_t sn() const { return sn_; }

 protected:
  void writeHeader(std::span<std::uint8_t> h) override;

 private:
  std::uint32_t sn_;
};

std::shared_ptr<ObfsWeChatUDPConn> NewObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs);

}  // namespace drovane::transport::hysteria::conns
