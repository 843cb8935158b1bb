/*
 * Hashes input in 1024-byte chunks of 64-byte blocks and joins the chunk results into a binary
 * tree whose root yields output of any length. Hasher takes bytes through Update, keeps the open
 * chunk in cv_ and buf_ and finished left subtrees on a stack; Finalize folds that stack into the
 * root. The newest node stays an uncompressed Output, because the root flag has to go into its
 * compression. Key derivation runs the hasher twice: the hash of the context becomes the key for
 * the material.
 */
#include "platform/crypto/blake3.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace platform::crypto {

namespace {

using Words = std::array<std::uint32_t, 8>;
using Block = std::array<std::uint32_t, 16>;

constexpr Words kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A, 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::size_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kChunkLen = 1024;

// Each flag is its own bit, so they can be combined in the last state word. They make the same
// bytes compress differently as a chunk, a parent, the root or a key-derivation input.
enum : std::uint32_t {
  kChunkStart = 1,
  kChunkEnd = 2,
  kParent = 4,
  kRoot = 8,
  kDeriveKeyContext = 32,
  kDeriveKeyMaterial = 64,
};

constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void g(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

// The block is taken by value because it is permuted in place between rounds. The counter is the
// chunk index for chunk blocks, 0 for parents and the output block number at the root.
std::array<std::uint32_t, 16> compress(const Words& cv, Block m, std::uint64_t counter, std::uint32_t len,
                                       std::uint32_t flags) {
  std::array<std::uint32_t, 16> s = {cv[0],  cv[1],  cv[2],  cv[3],
                                     cv[4],  cv[5],  cv[6],  cv[7],
                                     kIV[0], kIV[1], kIV[2], kIV[3],
                                     static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
                                     len,    flags};
  for (int r = 0; r < 7; ++r) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    Block p;
    for (std::size_t i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
    m = p;
  }
  // The low half must be mixed first, while the high half still holds the round result. Chaining
  // values use only the low eight words; Root uses all sixteen.
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

Block words_of(const std::uint8_t* b) {
  Block w{};
  for (std::size_t i = 0; i < 16; ++i)
    w[i] = std::uint32_t(b[4 * i]) | std::uint32_t(b[4 * i + 1]) << 8 | std::uint32_t(b[4 * i + 2]) << 16 |
           std::uint32_t(b[4 * i + 3]) << 24;
  return w;
}

Words first8(const std::array<std::uint32_t, 16>& s) {
  Words w;
  std::copy_n(s.begin(), 8, w.begin());
  return w;
}

// A node not yet compressed: a chunk's last block or a parent.
struct Output {
  Words cv;
  Block block;
  std::uint64_t counter;
  std::uint32_t len;
  std::uint32_t flags;

  Words ChainingValue() const { return first8(compress(cv, block, counter, len, flags)); }

  // The output block number takes the place of the stored counter. For 72 bytes this compresses
  // twice, with n = 0 for bytes 0 to 63 and n = 1 for the last 8, so a shorter output is a prefix
  // of a longer one.
  void Root(std::span<std::uint8_t> out) const {
    std::uint64_t n = 0;
    for (std::size_t off = 0; off < out.size(); off += 64, ++n) {
      const auto s = compress(cv, block, n, len, flags | kRoot);
      for (std::size_t i = 0; i < 64 && off + i < out.size(); ++i)
        out[off + i] = static_cast<std::uint8_t>(s[i / 4] >> (8 * (i % 4)));
    }
  }
};

Output parent(const Words& left, const Words& right, const Words& key, std::uint32_t flags) {
  Block b;
  std::copy(left.begin(), left.end(), b.begin());
  std::copy(right.begin(), right.end(), b.begin() + 8);
  return Output{key, b, 0, kBlockLen, kParent | flags};
}

class Hasher {
 public:
  Hasher(const Words& key, std::uint32_t flags) : key_(key), flags_(flags), cv_(key) {}

  void Update(std::span<const std::uint8_t> in) {
    while (!in.empty()) {
      // A full chunk is closed only when more input arrives. With exactly 1024 bytes in total it
      // stays open, so Finalize can still make it the root.
      if (chunk_len() == kChunkLen) {
        const Words done = chunk_output().ChainingValue();
        push_chunk(done, chunk_ + 1);
        ++chunk_;
        cv_ = key_;
        blocks_ = 0;
        buf_len_ = 0;
      }
      // A full block is compressed only once more input follows it: the last
      // block of a chunk carries the end flag.
      if (buf_len_ == kBlockLen) {
        cv_ = first8(compress(cv_, words_of(buf_.data()), chunk_, kBlockLen, flags_ | start_flag()));
        ++blocks_;
        buf_len_ = 0;
      }
      const std::size_t take = std::min(kBlockLen - buf_len_, in.size());
      std::memcpy(buf_.data() + buf_len_, in.data(), take);
      buf_len_ += take;
      in = in.subspan(take);
    }
  }

  void Finalize(std::span<std::uint8_t> out) const {
    Output o = chunk_output();
    // Folds from the top of the stack, the nearest and smallest left subtree, down to the largest.
    // For 3072 bytes the stack holds one entry for chunks 0 and 1, and chunk 2 becomes its right
    // sibling.
    for (std::size_t i = stack_.size(); i > 0; --i) o = parent(stack_[i - 1], o.ChainingValue(), key_, flags_);
    o.Root(out);
  }

 private:
  std::size_t chunk_len() const { return blocks_ * kBlockLen + buf_len_; }
  std::uint32_t start_flag() const { return blocks_ == 0 ? static_cast<std::uint32_t>(kChunkStart) : 0U; }

  // Zeros fill a short block while len keeps the real byte count, so padding and real zero bytes
  // hash differently. Empty input gives one block of length 0.
  Output chunk_output() const {
    std::array<std::uint8_t, kBlockLen> b{};
    std::memcpy(b.data(), buf_.data(), buf_len_);
    return Output{cv_, words_of(b.data()), chunk_, static_cast<std::uint32_t>(buf_len_),
                  flags_ | start_flag() | kChunkEnd};
  }

  // total counts the finished chunks, this one included, and must not be 0 or the loop would not
  // end. Each trailing zero bit means two subtrees of equal size to merge: total 3 merges nothing
  // and leaves two entries, total 4 merges twice and leaves one.
  void push_chunk(Words cv, std::uint64_t total) {
    while ((total & 1) == 0) {
      cv = parent(stack_.back(), cv, key_, flags_).ChainingValue();
      stack_.pop_back();
      total >>= 1;
    }
    stack_.push_back(cv);
  }

  Words key_;
  std::uint32_t flags_;
  Words cv_;
  std::uint64_t chunk_ = 0;
  std::size_t blocks_ = 0;
  std::array<std::uint8_t, kBlockLen> buf_{};
  std::size_t buf_len_ = 0;
  std::vector<Words> stack_;
};

}  // namespace

void Blake3(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  Hasher h(kIV, 0);
  h.Update(in);
  h.Finalize(out);
}

void Blake3DeriveKey(std::string_view context, std::span<const std::uint8_t> material, std::span<std::uint8_t> out) {
  Hasher ch(kIV, kDeriveKeyContext);
  ch.Update({reinterpret_cast<const std::uint8_t*>(context.data()), context.size()});
  std::array<std::uint8_t, 32> ck{};
  ch.Finalize(ck);
  // The context hash is read back as little-endian words, the form in which the hasher takes a
  // key.
  Words key;
  for (std::size_t i = 0; i < 8; ++i)
    key[i] = std::uint32_t(ck[4 * i]) | std::uint32_t(ck[4 * i + 1]) << 8 | std::uint32_t(ck[4 * i + 2]) << 16 |
             std::uint32_t(ck[4 * i + 3]) << 24;
  Hasher h(key, kDeriveKeyMaterial);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace platform::crypto
