/*
 * Writes two constant bytes, the 32-bit sequence number with its high byte first, then seven
 * constant bytes: a sequence of 258 goes out as 00 00 01 02.
 */
#include "transport/hysteria/conns/wechat/obfs.h"

#include "log/log.h"
#include "transport/hysteria/utils/utils.h"

namespace drovane::transport::hysteria::conns {

ObfsWeChatUDPConn::ObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs)
    : ObfsUDPConn(std::move(orig), std::move(obfs), wechatHeaderLen),
      sn_(static_cast<std::uint32_t>(utils::RandRange(0, 65535))) {}

void ObfsWeChatUDPConn::writeHeader(std::span<std::uint8_t> h) {
  h[0] = 0xa1;
  h[1] = 0x08;
  h[2] = static_cast<std::uint8_t>(sn_ >> 24);
  h[3] = static_cast<std::uint8_t>(sn_ >> 16);
  h[4] = static_cast<std::uint8_t>(sn_ >> 8);
  h[5] = static_cast<std::uint8_t>(sn_);
  h[6] = 0x00;
  h[7] = 0x10;
  h[8] = 0x11;
  h[9] = 0x18;
  h[10] = 0x30;
  h[11] = 0x22;
  h[12] = 0x30;
  ++sn_;  // wraps at 2^32
}

std::shared_ptr<ObfsWeChatUDPConn> NewObfsWeChatUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs) {
  log::Infoln("new wechat");
  return std::make_shared<ObfsWeChatUDPConn>(std::move(orig), std::move(obfs));
}

}  // namespace drovane::transport::hysteria::conns
