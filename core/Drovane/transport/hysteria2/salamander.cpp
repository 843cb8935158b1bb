/*
 * Wraps each packet as a salt followed by the payload XORed with a key stream. The key is hashed
 * afresh per packet from the password and that salt, so the receiver needs only the shared
 * password. Both directions write into the caller's buffer and return the length written, with 0
 * for a refusal.
 */
#include "transport/hysteria2/salamander.h"

#include <sodium.h>

#include <cstring>

namespace drovane::transport::hysteria2 {

Result<std::shared_ptr<SalamanderObfuscator>> SalamanderObfuscator::New(std::string password) {
  if (password.size() < kSalamanderMinPassword) return Fail(Error::New("salamander: password too short"));
  // sodium_init gives 1 when the library is already set up, so only a negative value is a failure.
  if (sodium_init() < 0) return Fail(Error::New("salamander: libsodium unavailable"));
  return std::make_shared<SalamanderObfuscator>(std::move(password));
}

// An unkeyed BLAKE2b hash of 32 bytes; both ends must feed the password first and the salt second.
void SalamanderObfuscator::key(const std::uint8_t* salt, std::uint8_t out[32]) const {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 32);
  crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(psk_.data()), psk_.size());
  crypto_generichash_update(&st, salt, kSalamanderSaltLen);
  crypto_generichash_final(&st, out, 32);
}

std::size_t SalamanderObfuscator::ObfuscateWithSalt(std::span<const std::uint8_t> salt,
                                                    std::span<const std::uint8_t> in,
                                                    std::span<std::uint8_t> out) const {
  // Needs room for the payload and the salt; a 40-byte packet takes 48.
  if (salt.size() != kSalamanderSaltLen || out.size() < in.size() + kSalamanderSaltLen) return 0;
  std::uint8_t k[32];
  // in must not start where out does, as this copy would overwrite its first bytes.
  std::memcpy(out.data(), salt.data(), kSalamanderSaltLen);
  key(out.data(), k);
  hysteria::obfs::XorKeyStream(in.data(), out.data() + kSalamanderSaltLen, in.size(), k);
  sodium_memzero(k, sizeof k);
  return in.size() + kSalamanderSaltLen;
}

std::size_t SalamanderObfuscator::Obfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  std::uint8_t salt[kSalamanderSaltLen];
  hysteria::obfs::Salt(salt, sizeof salt);
  return ObfuscateWithSalt(salt, in, out);
}

std::size_t SalamanderObfuscator::Deobfuscate(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // A salt with no payload is refused too.
  if (in.size() <= kSalamanderSaltLen) return 0;
  const std::size_t n = in.size() - kSalamanderSaltLen;
  if (out.size() < n) return 0;
  std::uint8_t k[32];
  key(in.data(), k);
  hysteria::obfs::XorKeyStream(in.data() + kSalamanderSaltLen, out.data(), n, k);
  sodium_memzero(k, sizeof k);
  return n;
}

}  // namespace drovane::transport::hysteria2
