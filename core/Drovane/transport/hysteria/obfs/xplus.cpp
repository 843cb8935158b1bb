#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <memory>

#include "transport/hysteria/obfs/obfs.h"

namespace drovane::transport::hysteria::obfs {

struct XPlusObfuscator::Keyed {
  EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  ~Keyed() {
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
  }
};

namespace {

// One digest context per thread, reused for every datagram.
EVP_MD_CTX* threadCtx() {
  struct Holder {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    ~Holder() { EVP_MD_CTX_free(c); }
  };
  thread_local Holder h;
  return h.c;
}

}  // namespace

// One call to the cryptographic source per datagram costs more than the
// rest of the datagram's work: salts are fetched a few kilobytes at a time.
// On the heap: a thread_local's initial bytes are copied into every thread
// the process starts, obfuscating or not.
void Salt(std::uint8_t* out, std::size_t n) {
  struct Pool {
    std::array<std::uint8_t, 4096> b{};
    std::size_t at = 4096;
  };
  thread_local std::unique_ptr<Pool> owned;
  if (!owned) owned = std::make_unique<Pool>();
  Pool& p = *owned;
  if (p.at + n > p.b.size()) {
    RAND_bytes(p.b.data(), static_cast<int>(p.b.size()));
    p.at = 0;
  }
  std::memcpy(out, p.b.data() + p.at, n);
  // Handed out once: the copy in the pool is wiped.
  std::memset(p.b.data() + p.at, 0, n);
  p.at += n;
}

void XorKeyStream(const std::uint8_t* in, std::uint8_t* out, std::size_t n, const std::uint8_t* key) {
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    for (std::size_t w = 0; w < 32; w += 8) {
      std::uint64_t a, k;
      std::memcpy(&a, in + i + w, 8);
      std::memcpy(&k, key + w, 8);
      a ^= k;
      std::memcpy(out + i + w, &a, 8);
    }
  }
  for (; i < n; ++i) out[i] = in[i] ^ key[i % 32];
}

XPlusObfuscator::XPlusObfuscator(std::vector<std::uint8_t> key) : Key(std::move(key)), keyed_(std::make_unique<Keyed>()) {
  keyed_->md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  keyed_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(keyed_->ctx, keyed_->md, nullptr);
  EVP_DigestUpdate(keyed_->ctx, Key.data(), Key.size());
}

XPlusObfuscator::~XPlusObfuscator() = default;

namespace {

std::array<std::uint8_t, 32> keyStream(EVP_MD_CTX* keyed, std::span<const std::uint8_t> salt) {
  std::array<std::uint8_t, 32> d{};
  EVP_MD_CTX* c = threadCtx();
  EVP_MD_CTX_copy_ex(c, keyed);
  EVP_DigestUpdate(c, salt.data(), salt.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, d.data(), &n);
  return d;
}

}  // namespace

std::size_t XPlusObfuscator::Obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (out.size() < in.size() + xplusSaltLen) return 0;
  Salt(out.data(), xplusSaltLen);
  const auto d = keyStream(keyed_->ctx, out.first(xplusSaltLen));
  XorKeyStream(in.data(), out.data() + xplusSaltLen, in.size(), d.data());
  return in.size() + xplusSaltLen;
}

std::size_t XPlusObfuscator::Deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (in.size() <= xplusSaltLen) return 0;
  const std::size_t n = in.size() - xplusSaltLen;
  if (out.size() < n) return 0;
  const auto d = keyStream(keyed_->ctx, in.first(xplusSaltLen));
  XorKeyStream(in.data() + xplusSaltLen, out.data(), n, d.data());
  return n;
}

}  // namespace drovane::transport::hysteria::obfs
