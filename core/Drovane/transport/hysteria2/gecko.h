#pragma once

// Gecko: inside Salamander, every QUIC long-header datagram goes out as 2
// to 8 frames of its own, each randomly padded so that its datagram lies
// between the two sizes; short-header datagrams pass unchanged. A frame:
// flags 0x80, message ID, chunk index (high 4 bits) and count (low 4
// bits), a big-endian 16-bit padding length, the padding, the chunk.
// The receiver buffers frames by sender and message ID within the bounds
// of limits.h.

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error/error.h"
#include "common/net/conn.h"

namespace drovane::transport::hysteria2 {

inline constexpr std::uint8_t kGeckoFlags = 0x80;
inline constexpr std::size_t kGeckoHeaderLen = 5;
inline constexpr std::size_t kGeckoMinChunks = 2, kGeckoMaxChunks = 8;

struct GeckoSizes {
  std::size_t min = 512, max = 1200;  // of each datagram on the wire
};

// 0 stands for 512 and 1200; "gecko: invalid packet size range" unless
// 1 <= min <= max <= 2048.
Result<GeckoSizes> NewGeckoSizes(int min, int max);

// The frames of one long-header packet; overhead: what the layer below adds
// to each (Salamander's salt), so that sizes hold on the wire.
std::vector<std::vector<std::uint8_t>> GeckoFragment(std::span<const std::uint8_t> packet, std::uint8_t msg_id,
                                                     const GeckoSizes& sizes, std::size_t overhead);

class GeckoReassembler {
 public:
  using Clock = std::chrono::steady_clock;
  // The whole packet once its last frame arrives; nullopt while incomplete
  // or when the frame is malformed, a duplicate or too much.
  std::optional<std::vector<std::uint8_t>> Add(const std::string& source, std::span<const std::uint8_t> frame,
                                               Clock::time_point now);
  std::size_t Pending() const { return order_.size(); }

 private:
  struct Entry {
    std::string key, source;
    Clock::time_point born;
    std::uint8_t total = 0;
    std::uint16_t have = 0;
    std::size_t bytes = 0;
    std::vector<std::vector<std::uint8_t>> chunks;
  };
  using Iter = std::list<Entry>::iterator;
  void erase(Iter it);

  std::list<Entry> order_;  // oldest first
  std::unordered_map<std::string, Iter> byKey_;
  std::unordered_map<std::string, std::size_t> perSource_;
};

// Gecko over a packet connection that already applies Salamander. One read
// and one write at a time, as every packet connection.
class GeckoConn final : public net::PacketConn {
 public:
  GeckoConn(net::PacketConnPtr inner, GeckoSizes sizes, std::size_t overhead);
  Executor executor() const override { return inner_->executor(); }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override;
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override;
  Status Close() override { return inner_->Close(); }
  net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::ConnHooks& Hooks() override { return inner_->Hooks(); }
  std::shared_ptr<PacketConn> Upstream() const override { return inner_; }
  std::size_t Pending() const { return reassembly_.Pending(); }
  // Packets put back together from frames so far.
  std::uint64_t Reassembled() const { return reassembled_; }

 private:
  net::PacketConnPtr inner_;
  GeckoSizes sizes_;
  std::size_t overhead_;
  std::uint8_t nextID_;
  std::vector<std::uint8_t> readBuf_;
  GeckoReassembler reassembly_;
  std::uint64_t reassembled_ = 0;
};

}  // namespace drovane::transport::hysteria2
