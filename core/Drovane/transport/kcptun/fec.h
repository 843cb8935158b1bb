#pragma once

// Forward error correction of the KCP tunnel: systematic Reed-Solomon over
// GF(2^8) (polynomial 0x11D), its matrix the Vandermonde one made
// systematic by the inverse of its top square, and the shard framing:
//   seqid u32 LE | type u16 LE (0xF1 data, 0xF2 parity) | data: size u16 LE
//   (the KCP bytes + 2), then the KCP bytes; parity: the parity region.
// A data shard's coded region starts at its size field.

#include <cstddef>
#include <cstdint>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace drovane::transport::kcptun {

inline constexpr std::uint16_t kTypeData = 0xF1;
inline constexpr std::uint16_t kTypeParity = 0xF2;
inline constexpr std::uint16_t kTypeOOB = 0xF3;
inline constexpr std::size_t kFecHeader = 6;
inline constexpr std::size_t kFecHeaderPlus2 = 8;
// The largest shard count; the field has 256 elements.
inline constexpr int kMaxShards = 255;

class ReedSolomon {
 public:
  // data in 1..255, parity in 1..255-data.
  ReedSolomon(int data, int parity);
  int DataShards() const noexcept { return data_; }
  int ParityShards() const noexcept { return parity_; }
  // Parity regions from data regions, all of one length.
  void Encode(const std::vector<std::span<const std::uint8_t>>& data,
              const std::vector<std::span<std::uint8_t>>& parity) const;
  // shards: data then parity, each empty when missing, present ones of one
  // length. Missing data shards are rebuilt; false with fewer than data
  // shards present.
  bool ReconstructData(std::vector<std::vector<std::uint8_t>>& shards) const;

 private:
  int data_, parity_;
  std::vector<std::uint8_t> matrix_;  // (data+parity) x data, row-major
};

class FecEncoder {
 public:
  FecEncoder(int data, int parity);
  // packet: 8 bytes reserved in front of its KCP bytes. Fills the header
  // and, when a group completes, appends its parity packets (the same
  // headroom in front) to parity_out. now is in ms.
  void Encode(std::vector<std::uint8_t>& packet, std::size_t headroom, std::uint32_t now,
              std::vector<std::vector<std::uint8_t>>& parity_out);

 private:
  ReedSolomon rs_;
  int data_, parity_;
  std::uint32_t next_ = 0, paws_;
  int count_ = 0;
  std::uint32_t last_ts_ = 0, prev_ts_ = 0;
  std::vector<std::vector<std::uint8_t>> group_;  // coded regions of this group
};

class FecDecoder {
 public:
  FecDecoder();
  // A packet that starts with a FEC header: the KCP bytes it carries and
  // those of data shards rebuilt with its help, appended to out.
  void Decode(std::span<const std::uint8_t> packet, std::vector<std::vector<std::uint8_t>>& out);
  // The shard counts seen in the sender's pattern; zero until known.
  int DataShards() const noexcept { return ds_; }
  int ParityShards() const noexcept { return ps_; }
  std::uint64_t Recovered() const noexcept { return recovered_; }
  std::size_t Groups() const noexcept { return groups_.size(); }

  // Groups kept behind the newest one.
  static constexpr std::uint32_t kGroupsBehind = 3;

 private:
  struct Group {
    std::vector<std::vector<std::uint8_t>> shards;
    int have = 0;
    bool done = false;
  };
  void learn(std::uint32_t seqid, std::uint16_t type);
  bool whole_group(std::uint32_t data, std::uint32_t parity, std::uint32_t end) const;

  int ds_ = 0, ps_ = 0;
  std::optional<ReedSolomon> rs_;
  std::map<std::uint32_t, Group> groups_;
  std::optional<std::uint32_t> newest_;
  // The last seqids and their types, for learning the pattern: room for
  // the largest group.
  std::array<std::uint32_t, kMaxShards + 1> seen_id_{};
  std::array<std::uint16_t, kMaxShards + 1> seen_type_{};
  std::optional<std::uint32_t> first_parity_, first_data_;
  std::uint64_t recovered_ = 0;
};

}  // namespace drovane::transport::kcptun
