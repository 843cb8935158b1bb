#include "common/utils/uuid.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <mutex>

#include <openssl/evp.h>

namespace drovane::utils {

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// 32 digits, or 36 characters with hyphens at 8, 13, 18 and 23.
std::optional<UUID> parse_plain(std::string_view s) noexcept {
  bool hyphens;
  if (s.size() == 32) {
    hyphens = false;
  } else if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
    hyphens = true;
  } else {
    return std::nullopt;
  }
  UUID u;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphens && (pos == 8 || pos == 13 || pos == 18 || pos == 23)) ++pos;
    int hi = hex_value(s[pos]);
    int lo = hex_value(s[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

void set_version(UUID& u, std::uint8_t version) noexcept {
  u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | (version << 4));
  u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80);
}

[[noreturn]] void crypto_unavailable(const char* what) {
  // Ids must never repeat; continuing without the source would risk that.
  std::fprintf(stderr, "%s unavailable\n", what);
  std::abort();
}

}  // namespace

std::string UUID::String() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  char out[36];
  char* p = out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    *p++ = kDigits[bytes[i] >> 4];
    *p++ = kDigits[bytes[i] & 0x0f];
  }
  return std::string(out, sizeof out);
}

std::optional<UUID> UUID::Parse(std::string_view text) noexcept {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() >= kUrn.size() && iequals_ascii(text.substr(0, kUrn.size()), kUrn))
    return parse_plain(text.substr(kUrn.size()));
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}')
    return parse_plain(text.substr(1, text.size() - 2));
  return parse_plain(text);
}

namespace {

// Every connection takes a UUID or two: the bytes are drawn from the
// kernel's generator for 64 UUIDs (1 KiB) at a time, per thread. Not from
// OpenSSL's: the first draw there sets up its whole generator, a megabyte
// of its code in memory, for a core whose configuration may never encrypt
// anything. A forked child starts with none.
constexpr std::size_t kUUIDsPerDraw = 64;
struct RandomStock {
  std::array<unsigned char, kUUIDsPerDraw * 16> bytes;
  std::size_t left = 0;
};
thread_local RandomStock t_stock;

void forget_stock_in_child() { t_stock.left = 0; }

}  // namespace

UUID NewUUIDV4() {
  static std::once_flag at_fork;
  std::call_once(at_fork, [] { pthread_atfork(nullptr, nullptr, forget_stock_in_child); });
  auto& stock = t_stock;
  if (stock.left == 0) {
    for (std::size_t got = 0; got < stock.bytes.size();) {
      const ssize_t n = ::getrandom(stock.bytes.data() + got, stock.bytes.size() - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) crypto_unavailable("cryptographic random source");
      got += static_cast<std::size_t>(n);
    }
    stock.left = kUUIDsPerDraw;
  }
  UUID u;
  --stock.left;
  std::memcpy(u.bytes.data(), stock.bytes.data() + stock.left * 16, 16);
  // Drawn bytes are handed out once.
  std::memset(stock.bytes.data() + stock.left * 16, 0, 16);
  set_version(u, 4);
  return u;
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, ns.bytes.data(), ns.bytes.size()) == 1 &&
            EVP_DigestUpdate(ctx, name.data(), name.size()) == 1 && EVP_DigestFinal_ex(ctx, digest, &len) == 1 &&
            len >= 16;
  EVP_MD_CTX_free(ctx);
  if (!ok) crypto_unavailable("sha1 digest");
  UUID u;
  std::memcpy(u.bytes.data(), digest, u.bytes.size());
  set_version(u, 5);
  return u;
}

UUID UUIDMap(std::string_view text) {
  if (auto u = UUID::Parse(text)) return *u;
  return NewUUIDV5(UUID{}, text);
}

}  // namespace drovane::utils

std::size_t std::hash<drovane::utils::UUID>::operator()(const drovane::utils::UUID& u) const noexcept {
  // The bytes are random or a digest already; folding them is enough.
  std::uint64_t a, b;
  std::memcpy(&a, u.bytes.data(), 8);
  std::memcpy(&b, u.bytes.data() + 8, 8);
  return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}
