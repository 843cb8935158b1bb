#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "transport/hysteria/obfs/obfs.h"

namespace drovane::transport::hysteria::obfs {

namespace {

std::array<std::uint8_t, 32> keyStream(const std::vector<std::uint8_t>& key, std::span<const std::uint8_t> salt) {
  std::array<std::uint8_t, 32> d{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  EVP_DigestUpdate(c, key.data(), key.size());
  EVP_DigestUpdate(c, salt.data(), salt.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(c, d.data(), &n);
  EVP_MD_CTX_free(c);
  return d;
}

}  // namespace

std::size_t XPlusObfuscator::Obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (out.size() < in.size() + xplusSaltLen) return 0;
  RAND_bytes(out.data(), static_cast<int>(xplusSaltLen));
  const auto d = keyStream(Key, out.first(xplusSaltLen));
  for (std::size_t i = 0; i < in.size(); ++i) out[xplusSaltLen + i] = in[i] ^ d[i % d.size()];
  return in.size() + xplusSaltLen;
}

std::size_t XPlusObfuscator::Deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (in.size() <= xplusSaltLen) return 0;
  const std::size_t n = in.size() - xplusSaltLen;
  if (out.size() < n) return 0;
  const auto d = keyStream(Key, in.first(xplusSaltLen));
  for (std::size_t i = 0; i < n; ++i) out[i] = in[xplusSaltLen + i] ^ d[i % d.size()];
  return n;
}

}  // namespace drovane::transport::hysteria::obfs
