/*
 * Adds parity packets to groups of data packets and rebuilds lost data from them. FecEncoder
 * numbers each packet, keeps a copy and, when a group is full, has ReedSolomon compute the parity.
 * FecDecoder passes data on at once, learns the group shape from where the packet types change,
 * then gathers shards per group until it can fill the gaps. Both sides depend on each group
 * starting at a multiple of the group size, and both keep state between calls, so the packets of a
 * stream must go through one object in turn.
 */
#include "transport/kcptun/fec.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "transport/kcptun/le.h"

namespace drovane::transport::kcptun {

namespace {

// GF(2^8) with x^8+x^4+x^3+x^2+1, generator 2.
struct Field {
  // Holds the powers of 2 twice over, so that a sum of two logs, at most 254 + 254 = 508, indexes
  // it without a modulo.
  std::array<std::uint8_t, 512> exp{};
  // Zero has no logarithm; log[0] just stays 0, so zero operands must be handled before this is
  // read.
  std::array<int, 256> log{};
  std::vector<std::uint8_t> mul;  // 256 x 256

  Field() : mul(256 * 256) {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(x);
      log[x] = i;
      x <<= 1;
      // Reduces back to 8 bits: 128 doubles to 0x100, which becomes 0x1D, so exp[8] is 29.
      if (x & 0x100) x ^= 0x11D;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
    for (int a = 0; a < 256; ++a)
      for (int b = 0; b < 256; ++b)
        mul[a * 256 + b] = (a == 0 || b == 0) ? 0 : exp[log[a] + log[b]];
  }
  std::uint8_t Mul(std::uint8_t a, std::uint8_t b) const { return mul[a * 256 + b]; }
  // a must not be 0. For a = 2 the log is 1 and exp[254] is 142, and 2 times 142 reduces to 1.
  std::uint8_t Inv(std::uint8_t a) const { return exp[255 - log[a]]; }
  std::uint8_t Pow(std::uint8_t a, int n) const {
    // Tested before a == 0 because 0 to the power 0 must be 1 here; it makes the first Vandermonde
    // row 1, 0, 0 and so on.
    if (n == 0) return 1;
    if (a == 0) return 0;
    return exp[(log[a] * n) % 255];
  }
};

const Field& field() {
  static const Field f;
  return f;
}

// Gauss-Jordan over the field; false for a singular matrix.
bool invert(std::vector<std::uint8_t>& m, int n) {
  const Field& f = field();
  std::vector<std::uint8_t> inv(static_cast<std::size_t>(n * n), 0);
  for (int i = 0; i < n; ++i) inv[i * n + i] = 1;
  for (int col = 0; col < n; ++col) {
    // Any non-zero pivot will do, since field arithmetic is exact and has no rounding to keep
    // small.
    int pivot = col;
    while (pivot < n && m[pivot * n + col] == 0) ++pivot;
    if (pivot == n) return false;
    if (pivot != col) {
      for (int k = 0; k < n; ++k) {
        std::swap(m[pivot * n + k], m[col * n + k]);
        std::swap(inv[pivot * n + k], inv[col * n + k]);
      }
    }
    const std::uint8_t s = f.Inv(m[col * n + col]);
    for (int k = 0; k < n; ++k) {
      m[col * n + k] = f.Mul(m[col * n + k], s);
      inv[col * n + k] = f.Mul(inv[col * n + k], s);
    }
    for (int r = 0; r < n; ++r) {
      if (r == col || m[r * n + col] == 0) continue;
      // Copied first, because the loop below turns this very element into 0 when k reaches col.
      const std::uint8_t e = m[r * n + col];
      for (int k = 0; k < n; ++k) {
        m[r * n + k] ^= f.Mul(e, m[col * n + k]);
        inv[r * n + k] ^= f.Mul(e, inv[col * n + k]);
      }
    }
  }
  m = std::move(inv);
  return true;
}

// out ^= c * in
void mul_add(std::uint8_t c, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (c == 0) return;
  const std::uint8_t* row = field().mul.data() + c * 256;
  // A shorter input counts as if padded with zeros, which add nothing.
  const std::size_t n = std::min(in.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) out[i] ^= row[in[i]];
}


// Parity is not worth sending for a group whose data trickled out.
constexpr std::uint32_t kParityExpireMs = 500;

}  // namespace

ReedSolomon::ReedSolomon(int data, int parity) : data_(data), parity_(parity) {
  if (data < 1 || parity < 1 || data + parity > kMaxShards) throw std::invalid_argument("reed-solomon shard counts");
  const Field& f = field();
  const int rows = data + parity;
  std::vector<std::uint8_t> v(static_cast<std::size_t>(rows * data));
  // Row r holds the powers of r, so rows with distinct r are independent and any data of them can
  // be inverted.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < data; ++c) v[r * data + c] = f.Pow(static_cast<std::uint8_t>(r), c);
  // Multiplying by the inverse of the top square turns the first data rows into the identity, so
  // data shards travel unchanged and only parity is computed. With 2 data and 1 parity shards the
  // last row (1, 2) becomes (3, 2), so the parity is 3*d0 ^ 2*d1.
  std::vector<std::uint8_t> top(v.begin(), v.begin() + data * data);
  if (!invert(top, data)) throw std::logic_error("vandermonde top is singular");
  matrix_.assign(static_cast<std::size_t>(rows * data), 0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < data; ++c) {
      std::uint8_t acc = 0;
      for (int k = 0; k < data; ++k) acc ^= f.Mul(v[r * data + k], top[k * data + c]);
      matrix_[r * data + c] = acc;
    }
}

void ReedSolomon::Encode(const std::vector<std::span<const std::uint8_t>>& data,
                         const std::vector<std::span<std::uint8_t>>& parity) const {
  for (int i = 0; i < parity_; ++i) {
    auto out = parity[i];
    // mul_add accumulates, so old contents would end up in the parity.
    std::fill(out.begin(), out.end(), 0);
    for (int j = 0; j < data_; ++j) mul_add(matrix_[(data_ + i) * data_ + j], data[j], out);
  }
}

// An empty shard means a lost one, and those present must have equal lengths. Only data shards are
// rebuilt; lost parity stays empty.
bool ReedSolomon::ReconstructData(std::vector<std::vector<std::uint8_t>>& shards) const {
  std::vector<int> use;
  // Takes the first data_ shards present, so parity is used only to stand in for missing data.
  for (int i = 0; i < data_ + parity_ && static_cast<int>(use.size()) < data_; ++i)
    if (!shards[i].empty()) use.push_back(i);
  if (static_cast<int>(use.size()) < data_) return false;
  std::size_t len = shards[use[0]].size();
  std::vector<std::uint8_t> sub(static_cast<std::size_t>(data_ * data_));
  // These rows describe how the shards in use were made from the data, so their inverse leads back
  // to the data. In the 2+1 case with shard 1 lost, the rows are (1, 0) and (3, 2).
  for (int r = 0; r < data_; ++r)
    std::memcpy(sub.data() + r * data_, matrix_.data() + use[r] * data_, static_cast<std::size_t>(data_));
  if (!invert(sub, data_)) return false;
  for (int j = 0; j < data_; ++j) {
    if (!shards[j].empty()) continue;
    std::vector<std::uint8_t> out(len, 0);
    for (int r = 0; r < data_; ++r) mul_add(sub[j * data_ + r], shards[use[r]], out);
    // Filling the gap does not disturb later rounds, because use lists only shards that were
    // present at the start.
    shards[j] = std::move(out);
  }
  return true;
}

// paws_ is the largest multiple of the group size that fits, so the numbers wrap between groups.
// For 10+3 it is 330382099 * 13 = 4294967287.
FecEncoder::FecEncoder(int data, int parity)
    : rs_(data, parity), data_(data), parity_(parity),
      paws_(0xFFFFFFFFu / static_cast<std::uint32_t>(data + parity) * static_cast<std::uint32_t>(data + parity)) {
  group_.resize(static_cast<std::size_t>(data));
}

void FecEncoder::Encode(std::vector<std::uint8_t>& packet, std::size_t headroom, std::uint32_t now,
                        std::vector<std::vector<std::uint8_t>>& parity_out) {
  std::uint8_t* h = packet.data() + headroom;
  const std::size_t shard = packet.size() - headroom;
  le::Put32(h, next_);
  le::Put16(h + 4, kTypeData);
  // The size counts its own two bytes, so 100 bytes of payload are stored as 102.
  le::Put16(h + 6, static_cast<std::uint16_t>(shard - kFecHeader));
  next_ = (next_ + 1) % paws_;
  // The copy starts at the size field, so parity covers the length too and a rebuilt shard can be
  // cut back to its true size.
  group_[count_].assign(h + kFecHeader, h + shard);
  // Holds the time of the packet before this one. The test below therefore measures the gap
  // between the group's last two packets: with three data packets, times 0, 400, 800 give parity,
  // while 0, 100, 700 do not.
  prev_ts_ = count_ == 0 ? now : last_ts_;
  last_ts_ = now;
  if (++count_ < data_) return;
  count_ = 0;
  if (now - prev_ts_ <= kParityExpireMs) {
    std::size_t maxlen = 0;
    for (const auto& g : group_) maxlen = std::max(maxlen, g.size());
    // The code needs equal lengths. Only these copies are padded; the packets themselves keep
    // their size.
    for (auto& g : group_) g.resize(maxlen, 0);
    std::vector<std::span<const std::uint8_t>> in(group_.begin(), group_.end());
    std::vector<std::vector<std::uint8_t>> par(static_cast<std::size_t>(parity_),
                                               std::vector<std::uint8_t>(kFecHeader + maxlen));
    std::vector<std::span<std::uint8_t>> outs;
    for (auto& p : par) outs.push_back(std::span(p).subspan(kFecHeader));
    rs_.Encode(in, outs);
    for (auto& p : par) {
      le::Put32(p.data(), next_);
      le::Put16(p.data() + 4, kTypeParity);
      next_ = (next_ + 1) % paws_;
      parity_out.push_back(std::move(p));
    }
  } else {
    // Skipped parity still uses up its numbers, or later groups would lose their alignment. In
    // 10+3 the data 0 to 9 is followed by 13 either way.
    next_ = (next_ + static_cast<std::uint32_t>(parity_)) % paws_;
  }
}

// Marks every slot as unused; the encoder's numbers stay below paws_ and so never reach this
// value.
FecDecoder::FecDecoder() { seen_id_.fill(0xFFFFFFFFu); }

// Only a group seen whole shows the counts: one whose parity was lost or
// never sent (a group that trickled out) spans two groups and can pass for
// other counts, under which every rebuilt packet is garbage, its KCP header
// at times a plausible one.
bool FecDecoder::whole_group(std::uint32_t data, std::uint32_t parity, std::uint32_t end) const {
  for (std::uint32_t id = data; id != end; ++id) {
    const std::size_t at = id % seen_id_.size();
    if (seen_id_[at] != id || seen_type_[at] != (id < parity ? kTypeData : kTypeParity)) return false;
  }
  return true;
}

// A change of type between two adjacent numbers marks a boundary. With 10+3 from number 0, packet
// 13 sets first_data_, 23 sets first_parity_, and 26 closes the group with counts 10 and 3.
void FecDecoder::learn(std::uint32_t seqid, std::uint16_t type) {
  const std::uint32_t prev = seqid - 1;
  const std::size_t at = prev % seen_id_.size();
  if (seqid > 0 && seen_id_[at] == prev && seen_type_[at] != type) {
    if (type == kTypeParity) {
      first_parity_ = seqid;
    } else if (first_data_ && first_parity_ && *first_data_ < *first_parity_ && *first_parity_ < seqid) {
      const std::uint32_t ds = *first_parity_ - *first_data_, ps = seqid - *first_parity_;
      // A group start that is no multiple of the size can't come from the encoder's numbering, so
      // such counts are rejected.
      if (ds + ps <= kMaxShards && *first_data_ % (ds + ps) == 0 &&
          (static_cast<int>(ds) != ds_ || static_cast<int>(ps) != ps_) && whole_group(*first_data_, *first_parity_, seqid)) {
        ds_ = static_cast<int>(ds);
        ps_ = static_cast<int>(ps);
        rs_.emplace(ds_, ps_);
        // Group and shard indices depend on the counts, so shards filed under the old ones are
        // meaningless now.
        groups_.clear();
        newest_.reset();
      }
      first_data_ = seqid;
    } else {
      first_data_ = seqid;
    }
  }
  seen_id_[seqid % seen_id_.size()] = seqid;
  seen_type_[seqid % seen_id_.size()] = type;
}

void FecDecoder::Decode(std::span<const std::uint8_t> packet, std::vector<std::vector<std::uint8_t>>& out) {
  if (packet.size() < kFecHeader) return;
  const std::uint32_t seqid = le::Get32(packet.data());
  const std::uint16_t type = le::Get16(packet.data() + 4);
  std::span<const std::uint8_t> region;
  if (type == kTypeData) {
    if (packet.size() < kFecHeaderPlus2) return;
    const std::size_t size = le::Get16(packet.data() + kFecHeader);
    // The first test keeps size - 2 from wrapping; the second stops a size that claims more than
    // arrived.
    if (size < 2 || size - 2 > packet.size() - kFecHeaderPlus2) return;
    out.emplace_back(packet.begin() + kFecHeaderPlus2, packet.begin() + static_cast<std::ptrdiff_t>(kFecHeader + size));
    region = packet.subspan(kFecHeader, size);
  } else if (type == kTypeParity) {
    region = packet.subspan(kFecHeader);
  } else {
    return;
  }
  learn(seqid, type);
  if (!rs_ || region.empty()) return;
  const std::uint32_t shards = static_cast<std::uint32_t>(ds_ + ps_);
  // With 10+3, number 24 is group 1, index 11, the second parity shard.
  const std::uint32_t gid = seqid / shards;
  const std::uint32_t idx = seqid % shards;
  // A drop of more than 2^20 groups is taken as a restart of the numbering, not as a very late
  // packet.
  if (!newest_ || static_cast<std::int32_t>(gid - *newest_) > 0 ||
      static_cast<std::int32_t>(gid - *newest_) < -(1 << 20)) {
    // Newer, or the numbers wrapped.
    newest_ = gid;
    for (auto it = groups_.begin(); it != groups_.end();) {
      // The negative case removes groups left from before a wrap, which would otherwise look newer
      // than the current one.
      if (static_cast<std::int32_t>(gid - it->first) > static_cast<std::int32_t>(kGroupsBehind) ||
          static_cast<std::int32_t>(gid - it->first) < 0)
        it = groups_.erase(it);
      else
        ++it;
    }
  } else if (static_cast<std::int32_t>(*newest_ - gid) > static_cast<std::int32_t>(kGroupsBehind)) {
    return;
  }
  auto& g = groups_[gid];
  if (g.done) return;
  if (g.shards.empty()) g.shards.resize(shards);
  if (!g.shards[idx].empty()) return;  // a duplicate
  g.shards[idx].assign(region.begin(), region.end());
  // Duplicates were dropped above, so have counts distinct shards, and any ds_ of them suffice.
  if (++g.have < ds_) return;
  bool missing = false;
  std::size_t maxlen = 0;
  for (std::uint32_t i = 0; i < shards; ++i) {
    if (i < static_cast<std::uint32_t>(ds_) && g.shards[i].empty()) missing = true;
    maxlen = std::max(maxlen, g.shards[i].size());
  }
  g.done = true;
  if (missing) {
    std::vector<bool> had(static_cast<std::size_t>(ds_));
    // Noted before the rebuild fills the gaps, so that data already passed on is not delivered
    // twice.
    for (int i = 0; i < ds_; ++i) had[i] = !g.shards[i].empty();
    // Repeats the encoder's zero padding; without it the lengths would not match the parity.
    for (auto& s : g.shards)
      if (!s.empty()) s.resize(maxlen, 0);
    if (rs_->ReconstructData(g.shards)) {
      for (int i = 0; i < ds_; ++i) {
        if (had[i]) continue;
        const auto& r = g.shards[i];
        const std::size_t size = le::Get16(r.data());
        if (size < 2 || size > r.size()) continue;
        out.emplace_back(r.begin() + 2, r.begin() + static_cast<std::ptrdiff_t>(size));
        ++recovered_;
      }
    }
  }
  // Frees the shards but keeps the entry with done set, so late packets of this group are ignored
  // until it is erased.
  g.shards.clear();
  g.shards.shrink_to_fit();
}

}  // namespace drovane::transport::kcptun
