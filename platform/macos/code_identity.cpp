#include "platform/macos/code_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <nettle/sha2.h>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fstream>
#include <memory>
#include <vector>

namespace kalvento::macos {

std::string LowerHex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

bool IsLowerHex(std::string_view text, size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {

#if defined(__x86_64__)
// The processor's SHA-256 instructions over many blocks a call: nettle's
// calls them one block at a time, reloading and reshuffling the state each
// time, about a tenth more time on the core and the host's library.
bool HaveShaInstructions() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29)) != 0;
}

alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Whole 64-byte blocks into the state (a..h, in the usual order).
__attribute__((target("sha,sse4.1,ssse3"))) void ShaBlocks(uint32_t state[8], const unsigned char* data,
                                                          size_t blocks) {
  const __m128i order = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i t = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
  __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
  __m128i abef = _mm_alignr_epi8(t, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, t, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_in = abef, cdgh_in = cdgh;
    __m128i w[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; ++g) {
      // Four message words: read for the first sixteen, scheduled after.
      __m128i x;
      if (g < 4) {
        x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * g)), order);
      } else {
        x = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
        x = _mm_add_epi32(x, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
        x = _mm_sha256msg2_epu32(x, w[(g + 3) & 3]);
      }
      w[g & 3] = x;
      __m128i m = _mm_add_epi32(x, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * g])));
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, m);
      m = _mm_shuffle_epi32(m, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, m);
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  t = _mm_shuffle_epi32(abef, 0x1B);
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(t, cdgh, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(cdgh, t, 8));
}

class ShaStream {
 public:
  void update(const unsigned char* data, size_t size) {
    total_ += size;
    if (held_ > 0) {
      const size_t take = std::min(size, sizeof held_bytes_ - held_);
      std::memcpy(held_bytes_ + held_, data, take);
      held_ += take;
      data += take;
      size -= take;
      if (held_ < sizeof held_bytes_) return;
      ShaBlocks(state_, held_bytes_, 1);
      held_ = 0;
    }
    ShaBlocks(state_, data, size / 64);
    held_ = size % 64;
    std::memcpy(held_bytes_, data + size - held_, held_);
  }
  void digest(unsigned char out[32]) {
    // A one bit, zeros, and the length in bits: one block or two.
    unsigned char tail[128] = {};
    std::memcpy(tail, held_bytes_, held_);
    tail[held_] = 0x80;
    const size_t blocks = held_ < 56 ? 1 : 2;
    const uint64_t bits = total_ * 8;
    for (int i = 0; i < 8; ++i) tail[64 * blocks - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    ShaBlocks(state_, tail, blocks);
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
  }

 private:
  uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  uint64_t total_ = 0;
  unsigned char held_bytes_[64];
  size_t held_ = 0;
};
#endif

// nettle's SHA-256 where the processor has no SHA instructions.
class NettleStream {
 public:
  NettleStream() { sha256_init(&ctx_); }
  void update(const unsigned char* data, size_t size) { sha256_update(&ctx_, size, data); }
  void digest(unsigned char out[32]) { sha256_digest(&ctx_, SHA256_DIGEST_SIZE, out); }

 private:
  sha256_ctx ctx_;
};

template <typename Stream>
std::optional<std::string> DigestWith(int fd, std::chrono::steady_clock::time_point deadline) {
  Stream stream;
  // Reads the size of a core's own cache, into memory nobody clears first:
  // the hash reads each one back while it is still there.
  constexpr size_t kChunk = 128 << 10;
  const std::unique_ptr<unsigned char[]> buffer(new unsigned char[kChunk]);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.get(), kChunk, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    stream.update(buffer.get(), static_cast<size_t>(n));
    offset += n;
    if (deadline != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() >= deadline)
      return std::nullopt;
  }
  unsigned char digest[SHA256_DIGEST_SIZE];
  stream.digest(digest);
  return LowerHex(digest, sizeof digest);
}

}  // namespace

// The processor's instructions where it has them, nettle's otherwise.
// libcrypto's SHA-256, the set-uid
// launcher's one use of it, cost each start the loading of that library and
// a first digest its provider's set-up, about a millisecond each.
std::optional<std::string> DigestDescriptor(int fd, std::chrono::steady_clock::time_point deadline) {
#if defined(__x86_64__)
  static const bool instructions = HaveShaInstructions();
  if (instructions) return DigestWith<ShaStream>(fd, deadline);
#endif
  return DigestWith<NettleStream>(fd, deadline);
}

std::optional<std::string> DigestFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out = DigestDescriptor(fd);
  ::close(fd);
  return out;
}

size_t DigestCache::KeyHash::operator()(const Key& k) const noexcept {
  size_t h = std::hash<uint64_t>{}(std::get<1>(k));
  h ^= std::hash<uint64_t>{}(static_cast<uint64_t>(std::get<3>(k))) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= std::hash<uint64_t>{}(static_cast<uint64_t>(std::get<5>(k))) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}

std::optional<std::string> DigestCache::digest(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const Key key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                st.st_ctim.tv_nsec};
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = digests_.find(key); it != digests_.end()) {
      ::close(fd);
      return it->second;
    }
  }
  std::optional<std::string> d = DigestDescriptor(fd);
  // A file written while it was read keeps its old key out of the cache.
  struct stat after {};
  const bool steady = ::fstat(fd, &after) == 0 && after.st_size == st.st_size &&
                      after.st_mtim.tv_sec == st.st_mtim.tv_sec && after.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
                      after.st_ctim.tv_sec == st.st_ctim.tv_sec && after.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
  ::close(fd);
  if (d && steady) {
    const std::lock_guard lock(mutex_);
    if (digests_.size() >= 64) digests_.clear();
    digests_[key] = *d;
  }
  return d;
}

bool RootOwned(const struct stat& st, bool directory) {
  if (st.st_uid != 0 || (st.st_mode & 022) != 0) return false;
  return directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

bool RootOwnedPath(const std::string& path, bool directory) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && RootOwned(st, directory);
}

bool RootOwnedWithMode(const std::string& path, mode_t mode) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 07777) == mode && S_ISREG(st.st_mode);
}

std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= limit) {
    std::string text(limit + 1, '\0');
    size_t got = 0;
    bool failed = false;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (!failed && got <= limit) {
      text.resize(got);
      out = std::move(text);
    }
  }
  ::close(fd);
  return out;
}

namespace {

// The path of the first mapping of the app library in /proc/self/maps.
std::optional<std::string> MappedAppLibrary() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (std::filesystem::path(path).filename() == kAppLibraryName) return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ClientDigests> OwnClientDigests(DigestCache* cache) {
  const auto hash = [cache](const std::filesystem::path& p) { return cache ? cache->digest(p) : DigestFile(p); };
  const std::optional<std::string> library = MappedAppLibrary();
  if (!library) return std::nullopt;
  std::optional<std::string> exe = hash("/proc/self/exe");
  std::optional<std::string> lib = hash(*library);
  if (!exe || !lib) return std::nullopt;
  return ClientDigests{std::move(*exe), std::move(*lib)};
}

}  // namespace kalvento::macos

#include <nlohmann/json.hpp>

namespace kalvento::macos {

namespace {

std::optional<std::string> Digest64(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (!IsLowerHex(text, 64)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<IdentityRecord> ParseIdentityRecord(std::string_view text) {
  if (text.size() > kIdentityRecordLimit) return std::nullopt;
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  IdentityRecord r;
  const auto uid = doc.find("uid");
  if (uid == doc.end() || !uid->is_number_integer()) return std::nullopt;
  if (uid->is_number_unsigned() ? uid->get<uint64_t>() > UINT32_MAX
                                : uid->get<int64_t>() < 0 || uid->get<int64_t>() > int64_t{UINT32_MAX})
    return std::nullopt;
  r.uid = static_cast<uint32_t>(uid->get<int64_t>());
  const auto client = doc.find("clientSHA256");
  if (client == doc.end() || !client->is_object()) return std::nullopt;
  auto exe = Digest64(*client, "executable");
  auto lib = Digest64(*client, "library");
  auto core = Digest64(doc, "coreSHA256");
  if (!exe || !lib || !core) return std::nullopt;
  r.client = {std::move(*exe), std::move(*lib)};
  r.core = std::move(*core);
  return r;
}

std::string IdentityRecordText(const IdentityRecord& record) {
  nlohmann::ordered_json doc;
  doc["uid"] = record.uid;
  doc["clientSHA256"] = {{"executable", record.client.executable}, {"library", record.client.library}};
  doc["coreSHA256"] = record.core;
  return doc.dump();
}

}  // namespace kalvento::macos
