/*
 * Turns a method name and a key or password into a shared cipher object. Two static tables drive
 * the choice: PickCipher normalises the name, scans the AEAD rows and then the stream rows, and
 * the matching row supplies the key size and the maker. The key is the caller's own or one derived
 * by Kdf, and the object returned keeps it beside the made cipher. StreamConn and PacketConn then
 * hand that one cipher to each wrapper they build. The 2022 methods bypass the tables and enter
 * through New2022Cipher.
 */
#include "transport/shadowsocks/core/cipher.h"

#include <algorithm>
#include <cctype>

#include "common/utils/hash.h"
#include "log/log.h"

namespace drovane::transport::shadowsocks {

const Error kCipherNotSupported = Error::New("cipher not supported");

namespace {

using AeadMaker = Result<shadowaead::CipherPtr> (*)(std::span<const std::uint8_t>);
using StreamMaker = Result<shadowstream::CipherPtr> (*)(std::span<const std::uint8_t>);

// One maker serves several rows and receives only the key bytes, so key_size is what separates
// AES-128-GCM from AES-256-GCM. That is why the key length is checked against the row before make
// runs.
struct AeadRow {
  const char* name;
  const char* alias;
  std::size_t key_size;
  AeadMaker make;
};
struct StreamRow {
  const char* name;
  std::size_t key_size;
  StreamMaker make;
};

// Both spellings must be upper case, because PickCipher compares them with an upper-cased name and
// a lower-case entry could never match.
const AeadRow kAeadRows[] = {
    {"AEAD_AES_128_GCM", "AES-128-GCM", 16, shadowaead::AESGCM},
    {"AEAD_AES_192_GCM", "AES-192-GCM", 24, shadowaead::AESGCM},
    {"AEAD_AES_256_GCM", "AES-256-GCM", 32, shadowaead::AESGCM},
    {"AEAD_CHACHA20_POLY1305", "CHACHA20-IETF-POLY1305", 32, shadowaead::Chacha20Poly1305},
    {"AEAD_XCHACHA20_POLY1305", "XCHACHA20-IETF-POLY1305", 32, shadowaead::XChacha20Poly1305},
    {"AEAD_CHACHA8_POLY1305", "CHACHA8-IETF-POLY1305", 32, shadowaead::Chacha8Poly1305},
    {"AEAD_XCHACHA8_POLY1305", "XCHACHA8-IETF-POLY1305", 32, shadowaead::XChacha8Poly1305},
    {"AEAD_AES_128_CCM", "AES-128-CCM", 16, shadowaead::AESCCM},
    {"AEAD_AES_192_CCM", "AES-192-CCM", 24, shadowaead::AESCCM},
    {"AEAD_AES_256_CCM", "AES-256-CCM", 32, shadowaead::AESCCM},
};

const StreamRow kStreamRows[] = {
    {"RC4-MD5", 16, shadowstream::RC4MD5},         {"AES-128-CTR", 16, shadowstream::AESCTR},
    {"AES-192-CTR", 24, shadowstream::AESCTR},     {"AES-256-CTR", 32, shadowstream::AESCTR},
    {"AES-128-CFB", 16, shadowstream::AESCFB},     {"AES-192-CFB", 24, shadowstream::AESCFB},
    {"AES-256-CFB", 32, shadowstream::AESCFB},     {"CHACHA20", 32, shadowstream::ChaCha20},
    {"CHACHA20-IETF", 32, shadowstream::Chacha20IETF}, {"XCHACHA20", 32, shadowstream::Xchacha20},
};

std::string upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters for bytes of 0x80 and above: std::toupper is undefined for
  // negative values other than EOF.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

net::ConnPtr AeadCipher::StreamConn(net::ConnPtr c) const {
  return std::make_shared<shadowaead::Conn>(std::move(c), cipher_);
}
net::PacketConnPtr AeadCipher::PacketConn(net::PacketConnPtr pc, net::AddrPtr server) const {
  return std::make_shared<shadowaead::PacketConn>(std::move(pc), cipher_, std::move(server));
}
net::ConnPtr StreamCipher::StreamConn(net::ConnPtr c) const {
  return std::make_shared<shadowstream::Conn>(std::move(c), cipher_);
}
net::PacketConnPtr StreamCipher::PacketConn(net::PacketConnPtr pc, net::AddrPtr server) const {
  return std::make_shared<shadowstream::PacketConn>(std::move(pc), cipher_, std::move(server));
}

// Each round appends 16 bytes, so n = 24 takes two rounds (32 bytes) and the final resize cuts the
// surplus 8. With n = 0 the loop never runs and the result is empty.
std::vector<std::uint8_t> Kdf(std::string_view password, std::size_t n) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> prev;
  // The last round overshoots n by at most 15 bytes, so this reserve avoids any regrowth.
  out.reserve(n + 16);
  while (out.size() < n) {
    std::vector<std::uint8_t> in(prev);
    in.insert(in.end(), password.begin(), password.end());
    const auto md = utils::MakeHash(std::span<const std::uint8_t>(in)).md5();
    prev.assign(md.begin(), md.end());
    out.insert(out.end(), md.begin(), md.end());
  }
  out.resize(n);
  return out;
}

Result<CipherPtr> PickCipher(std::string_view name, std::span<const std::uint8_t> key, std::string_view password) {
  std::string method = upper(name);
  if (method == "DUMMY") return std::make_shared<DummyCipher>();
  // No break is needed after a hit: the name is now an AEAD_ one, which equals no alias in the
  // table. For example "aes-128-gcm" becomes "AES-128-GCM" and then "AEAD_AES_128_GCM".
  for (const auto& row : kAeadRows)
    if (method == row.alias) method = row.name;
  for (const auto& row : kAeadRows) {
    if (method != row.name) continue;
    std::vector<std::uint8_t> k(key.begin(), key.end());
    if (k.empty()) k = Kdf(password, row.key_size);
    // Kdf returns exactly key_size bytes, so this can fail only for a key the caller passed in.
    if (k.size() != row.key_size) return Fail(shadowaead::KeySizeError(row.key_size));
    auto c = row.make(k);
    if (!c) return Fail(c.error());
    return std::make_shared<AeadCipher>(std::move(*c), std::move(k));
  }
  for (const auto& row : kStreamRows) {
    if (method != row.name) continue;
    std::vector<std::uint8_t> k(key.begin(), key.end());
    if (k.empty()) k = Kdf(password, row.key_size);
    if (k.size() != row.key_size) return Fail(shadowstream::KeySizeError(row.key_size));
    auto c = row.make(k);
    if (!c) return Fail(c.error());
    // Logged only once the key and the maker have succeeded, so a refused key leaves no warning.
    // The name shown is the table's spelling, not the caller's.
    log::Warnln("[Shadowsocks] stream cipher {} has no integrity protection: anyone on the path can alter the "
                "traffic; prefer an AEAD cipher",
                row.name);
    return std::make_shared<StreamCipher>(std::move(*c), std::move(k));
  }
  return Fail(kCipherNotSupported);
}

Result<CipherPtr> New2022Cipher(std::string_view name, std::string_view password, ss2022::Clock now) {
  auto m = ss2022::Method::New(name, password, std::move(now));
  if (!m) return Fail(m.error());
  return std::make_shared<Cipher2022>(std::move(*m));
}

Error Unavailable(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "rabbit128-poly1305",
      "aes-128-gcm-siv",
      "aes-256-gcm-siv",
      "aegis-128l",
      "aegis-256",
      "aez-384",
      "deoxys-ii-256-128",
      "lea-128-gcm",
      "lea-192-gcm",
      "lea-256-gcm",
      "ascon128",
      "ascon128a",
  };
  // The match is exact and case-sensitive, unlike PickCipher: "aegis-256" gives an error,
  // "AEGIS-256" gives the null one.
  for (auto n : kNames)
    if (n == name) return Errorf("cipher {} is not available in this build", name);
  return {};
}

std::vector<std::string> AeadCipherNames() {
  std::vector<std::string> out;
  // Lists the AEAD_ spellings without the aliases; PickCipher accepts either.
  for (const auto& row : kAeadRows) out.push_back(row.name);
  return out;
}

std::vector<std::string> StreamCipherNames() {
  std::vector<std::string> out;
  for (const auto& row : kStreamRows) out.push_back(row.name);
  return out;
}

}  // namespace drovane::transport::shadowsocks
