#pragma once

// Packet connections that pass every datagram through an obfuscator: the
// plain one, and the fake video-call one, which also puts a 13-byte media
// header in front of every datagram. Like every packet connection, one
// read and one write may run at once, each with its own buffer.

#include <vector>

#include "common/net/conn.h"
#include "transport/hysteria/obfs/obfs.h"

namespace drovane::transport::hysteria::conns {

inline constexpr std::size_t udpBufferSize = 65535;

class ObfsUDPConn : public net::PacketConn {
 public:
  ObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs);

  Executor executor() const override { return orig_->executor(); }
  // Datagrams that do not deobfuscate (too short, too long for p) are
  // dropped and the next one is read.
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override;
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override;
  Status Close() override { return orig_->Close(); }
  net::AddrPtr LocalAddr() const override { return orig_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return orig_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return orig_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return orig_->SetWriteDeadline(t); }
  net::ConnHooks& Hooks() override { return orig_->Hooks(); }
  std::shared_ptr<PacketConn> Upstream() const override { return orig_; }
  const net::PacketConnPtr& orig() const { return orig_; }

 protected:
  // Bytes of header in front of the obfuscated payload.
  ObfsUDPConn(net::PacketConnPtr orig, obfs::ObfuscatorPtr obfs, std::size_t header);
  virtual void writeHeader(std::span<std::uint8_t>) {}

 private:
  net::PacketConnPtr orig_;
  obfs::ObfuscatorPtr obfs_;
  std::size_t header_;
  std::vector<std::uint8_t> readBuf_, writeBuf_;
};

}  // namespace drovane::transport::hysteria::conns
