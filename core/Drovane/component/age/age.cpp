/*
 * Decrypts age v1 files with X25519 identities and parses the Bech32 secret keys that open them.
 * Decrypt strips the armor if present, splits the text header into stanzas, and tries the
 * identities against the X25519 stanzas until one yields the file key. That key first
 * authenticates the header through an HMAC and only then, under a second HKDF label, opens the
 * payload in 64 KiB ChaCha20-Poly1305 chunks. Parsed headers hold a view into the file text, so
 * that storage must outlive them. Failures come back as Result errors, without partial plaintext.
 */
#include "component/age/age.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <fmt/format.h>

#include "common/utils/base64.h"

namespace drovane::age {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kIntro = "age-encryption.org/v1\n";
constexpr std::string_view kArmorFooter = "-----END AGE ENCRYPTED FILE-----";
constexpr std::string_view kSecretHrp = "AGE-SECRET-KEY-";
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::size_t kFileKeySize = 16;
constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kTagSize = 16;
// Line width shared by stanza bodies and armor; 64 base64 characters carry 48 bytes.
constexpr std::size_t kColumns = 64;

// ---- bech32 (BIP 173) ----

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Bech32 checksum state: a 30-bit remainder fed one 5-bit value at a time. The five bits shifted
// out at the top select which generator constants are folded back in. A valid string, checksum
// included, ends at 1.
std::uint32_t Polymod(const Bytes& values) {
  static constexpr std::uint32_t gen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (auto v : values) {
    std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  }
  return chk;
}

// Feeds the prefix into the checksum as the high bits of each character, a zero, then the low five
// bits. For "age" this gives 3 3 3 0 1 7 5.
Bytes HrpExpand(std::string_view hrp) {
  Bytes out;
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) >> 5);
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c) & 31);
  return out;
}

// Regroups a big-endian bit stream from one word size to another. With pad set, 32 bytes (256
// bits) become 51 full 5-bit groups plus one holding the last bit followed by four zeros. Returns
// nullopt if an input value does not fit in from bits.
std::optional<Bytes> ConvertBits(const Bytes& in, int from, int to, bool pad) {
  std::uint32_t acc = 0;
  int bits = 0;
  Bytes out;
  const std::uint32_t maxv = (1u << to) - 1;
  for (auto v : in) {
    if (v >> from) return std::nullopt;
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & maxv));
    }
  }
  // Going back, 52 groups hold 260 bits: 32 bytes and 4 left over. Leftovers must be fewer than
  // one input group and all zero, so that one byte string has a single accepted encoding.
  if (pad) {
    if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (to - bits)) & maxv));
  } else if (bits >= from || ((acc << (to - bits)) & maxv) != 0) {
    return std::nullopt;
  }
  return out;
}

struct Bech32 {
  std::string hrp;  // in the case it was written
  Bytes data;       // 8-bit
};

// Accepts all-lowercase or all-uppercase input. The checksum is computed over the lowercase form,
// while hrp keeps its original case so the caller can insist on one.
Result<Bech32> Bech32Decode(std::string_view s) {
  bool lower = false, upper = false;
  for (char c : s) {
    if (c < 33 || c > 126) return Fail(Error::New("invalid character"));
    if (c >= 'a' && c <= 'z') lower = true;
    if (c >= 'A' && c <= 'Z') upper = true;
  }
  if (lower && upper) return Fail(Error::New("mixed case"));
  // The last '1' is the separator, since the data alphabet has no '1' but a prefix may contain
  // one.
  auto sep = s.rfind('1');
  // Needs a non-empty prefix and at least six characters after the separator, which is the
  // checksum length; the resize below relies on this.
  if (sep == std::string_view::npos || sep < 1 || sep + 7 > s.size()) return Fail(Error::New("invalid separator"));
  Bech32 out;
  out.hrp = std::string(s.substr(0, sep));
  std::string hrp_lower = out.hrp;
  for (auto& c : hrp_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Bytes values;
  for (char c : s.substr(sep + 1)) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const char* at = std::strchr(kCharset, c);
    if (at == nullptr || c == 0) return Fail(Error::New("invalid character data part"));
    values.push_back(static_cast<std::uint8_t>(at - kCharset));
  }
  Bytes check = HrpExpand(hrp_lower);
  check.insert(check.end(), values.begin(), values.end());
  if (Polymod(check) != 1) return Fail(Error::New("invalid checksum"));
  // The checksum values have done their job and must not reach the bit conversion.
  values.resize(values.size() - 6);
  auto data = ConvertBits(values, 5, 8, false);
  if (!data) return Fail(Error::New("invalid data"));
  out.data = std::move(*data);
  return out;
}

// Expects hrp in lowercase, because the data characters are lowercase and the decoder rejects
// mixed case. For "age" and 32 bytes the result has 3 + 1 + 52 + 6 = 62 characters.
std::string Bech32Encode(std::string_view hrp, const Bytes& data) {
  // Cannot be nullopt: every byte fits in 8 bits, and the padding mode has no failure of its own.
  auto values = *ConvertBits(data, 8, 5, true);
  Bytes check = HrpExpand(hrp);
  check.insert(check.end(), values.begin(), values.end());
  // Six zero values hold the place of the checksum while its remainder is computed; XOR with 1
  // then makes the finished string verify to 1.
  check.insert(check.end(), 6, 0);
  std::uint32_t mod = Polymod(check) ^ 1;
  // Emits the 30-bit remainder as six 5-bit values, highest first, with shifts of 25, 20 and so on
  // down to 0.
  for (int i = 0; i < 6; ++i) values.push_back(static_cast<std::uint8_t>((mod >> (5 * (5 - i))) & 31));
  std::string out(hrp);
  out.push_back('1');
  for (auto v : values) out.push_back(kCharset[v]);
  return out;
}

// ---- base64: unpadded in the header, padded in the armor; canonical only ----

constexpr utils::Base64Reading kHeaderBase64{.form = utils::kBase64RawStd, .canonical = true};
constexpr utils::Base64Reading kArmorBase64{.form = utils::kBase64Std, .canonical = true};

// ---- primitives ----

struct PkeyFree {
  void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Computes the Diffie-Hellman shared secret. Any OpenSSL failure, including a peer key of the
// wrong length, gives nullopt.
std::optional<std::array<std::uint8_t, 32>> X25519(const std::array<std::uint8_t, 32>& secret,
                                                  std::span<const std::uint8_t> peer) {
  PkeyPtr mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  PkeyPtr theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!mine || !theirs) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr),
                                                                 EVP_PKEY_CTX_free);
  std::array<std::uint8_t, 32> out{};
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

// HKDF-SHA256, filling the whole of out. Callers keep keys for different purposes apart through
// info, and an empty salt is left out of the parameters.
bool Hkdf(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt, std::string_view info,
          std::span<std::uint8_t> out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  // Room for digest, key, salt, info and the end marker; another parameter needs a larger array.
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  if (!salt.empty())
    params[i++] =
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size());
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// ChaCha20-Poly1305 open; in holds the ciphertext followed by its tag.
bool Open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> in,
          std::uint8_t* out) {
  // Input shorter than a tag would make the subtraction for n wrap.
  if (in.size() < kTagSize) return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return false;
  const std::size_t n = in.size() - kTagSize;
  int len = 0;
  // The spans' sizes are not checked here: the cipher reads 32 key bytes and 12 nonce bytes.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1) return false;
  // Writes n plaintext bytes to out before the tag has been verified, so callers may use out only
  // after a true return.
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), out, &len, in.data(), static_cast<int>(n)) != 1) return false;
  // The expected tag has to be set before EVP_DecryptFinal_ex, which compares it and fails on a
  // mismatch.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, const_cast<std::uint8_t*>(in.data() + n)) != 1)
    return false;
  std::uint8_t tail[16];
  return EVP_DecryptFinal_ex(ctx.get(), tail, &len) == 1;
}

// ---- header ----

struct Stanza {
  std::string type;
  std::vector<std::string> args;
  Bytes body;
};

struct Header {
  std::vector<Stanza> stanzas;
  std::string_view mac_input;  // from the start through "---"
  Bytes mac;
  // Offset in the parsed file of the first byte after the closing line, where the payload nonce
  // starts.
  std::size_t payload_at = 0;
};

Error Malformed(std::string_view why) { return Errorf("failed to read header: parsing age header: {}", why); }

bool IsArgChar(char c) { return c >= 33 && c <= 126; }

// Adjacent, leading or trailing spaces give empty strings, which ParseHeader rejects. The result
// has at least one element, even for empty input.
std::vector<std::string> SplitArgs(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(' ', start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Reads stanzas until the closing "--- " line. The MAC is only extracted here; checking it needs
// the file key, so the stanzas remain unauthenticated until Decrypt compares it.
Result<Header> ParseHeader(std::string_view file) {
  if (!file.starts_with(kIntro)) return Fail(Error::New("failed to read header: parsing age header: unexpected intro"));
  Header h;
  std::size_t pos = kIntro.size();
  auto next_line = [&](std::string_view& line) -> bool {
    auto nl = file.find('\n', pos);
    if (nl == std::string_view::npos) return false;
    line = file.substr(pos, nl - pos);
    pos = nl + 1;
    return true;
  };
  for (;;) {
    std::size_t line_start = pos;
    std::string_view line;
    if (!next_line(line)) return Fail(Malformed("unexpected end of header"));
    if (line.starts_with("--- ")) {
      // Stops after the three dashes: the space and the encoded MAC are not part of the
      // authenticated text.
      h.mac_input = file.substr(0, line_start + 3);
      auto mac = utils::Base64DecodeBytes(line.substr(4), kHeaderBase64);
      if (!mac || mac->size() != 32) return Fail(Malformed("malformed closing line"));
      h.mac = std::move(*mac);
      h.payload_at = pos;
      break;
    }
    if (!line.starts_with("-> ")) return Fail(Malformed(fmt::format("malformed stanza opening line: {:?}", line)));
    auto args = SplitArgs(line.substr(3));
    for (auto& a : args) {
      if (a.empty() || !std::all_of(a.begin(), a.end(), IsArgChar))
        return Fail(Malformed("malformed stanza: invalid argument"));
    }
    Stanza st;
    st.type = args.front();
    st.args.assign(args.begin() + 1, args.end());
    // Body lines of 64 columns; the first shorter one (maybe empty) ends it.
    for (;;) {
      std::string_view body;
      if (!next_line(body)) return Fail(Malformed("unexpected end of header"));
      if (body.size() > kColumns) return Fail(Malformed("malformed body line: line too long"));
      auto bytes = utils::Base64DecodeBytes(body, kHeaderBase64);
      if (!bytes) return Fail(Malformed("malformed body line: invalid base64"));
      // Each full line decodes to 48 bytes on its own, so the lines can be decoded separately and
      // joined.
      st.body.insert(st.body.end(), bytes->begin(), bytes->end());
      // A 32-byte body takes one line of 43 characters, while a 48-byte body fills a line exactly
      // and needs an empty line after it.
      if (body.size() < kColumns) break;
    }
    h.stanzas.push_back(std::move(st));
  }
  if (h.stanzas.empty()) return Fail(Malformed("no recipients"));
  return h;
}

// The file key from one X25519 stanza: nullopt when it is not for this
// identity; an error when the stanza is malformed.
Result<std::optional<Bytes>> UnwrapX25519(const Identity& id, const std::array<std::uint8_t, 32>& pub,
                                          const Stanza& st) {
  if (st.args.size() != 1) return Fail(Error::New("invalid X25519 recipient block"));
  auto share = utils::Base64DecodeBytes(st.args[0], kHeaderBase64);
  if (!share || share->size() != 32) return Fail(Error::New("invalid X25519 recipient block"));
  // The body is the 16-byte file key sealed with a 16-byte tag.
  if (st.body.size() != kFileKeySize + kTagSize) return Fail(Error::New("invalid X25519 recipient block"));
  auto shared = X25519(id.Secret(), *share);
  if (!shared) return Fail(Error::New("invalid X25519 recipient"));
  std::array<std::uint8_t, 32> zero{};
  // An all-zero result means the share was a low-order point, which would make the secret
  // independent of the identity.
  if (CRYPTO_memcmp(shared->data(), zero.data(), 32) == 0) return Fail(Error::New("invalid X25519 recipient"));
  // The salt is the share followed by the recipient's public key, in that order; swapping them
  // derives a different wrapping key.
  Bytes salt(*share);
  salt.insert(salt.end(), pub.begin(), pub.end());
  std::uint8_t wrap_key[32];
  if (!Hkdf(*shared, salt, kX25519Label, wrap_key)) return Fail(Error::New("key derivation failed"));
  std::uint8_t nonce[12] = {};
  Bytes file_key(kFileKeySize);
  // A tag mismatch is the normal sign of a stanza meant for someone else, so it is reported as no
  // match and the search goes on.
  if (!Open(wrap_key, nonce, st.body, file_key.data())) return std::optional<Bytes>{};
  return std::optional<Bytes>(std::move(file_key));
}

// The payload is a 16-byte salt followed by sealed chunks of up to 65536 + 16 bytes. With 100000
// bytes after the salt, the first chunk takes 65552 and the last 34448, giving 65536 + 34432 bytes
// of plaintext.
Result<std::string> DecryptPayload(const Bytes& file_key, std::string_view payload) {
  if (payload.size() < 16) return Fail(Error::New("failed to read nonce: unexpected EOF"));
  auto salt = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), 16);
  std::uint8_t key[32];
  if (!Hkdf(file_key, salt, "payload", key)) return Fail(Error::New("key derivation failed"));
  auto data = std::span(reinterpret_cast<const std::uint8_t*>(payload.data()) + 16, payload.size() - 16);
  if (data.empty()) return Fail(Error::New("unexpected EOF"));
  std::string out;
  out.reserve(data.size());
  std::uint8_t nonce[12] = {};
  const std::size_t enc_chunk = kChunkSize + kTagSize;
  Bytes plain(kChunkSize);
  for (std::uint64_t counter = 0; !data.empty(); ++counter) {
    // Nonce bytes 0 to 10 hold the chunk number in big-endian order, so chunk 258 sets byte 9 to 1
    // and byte 10 to 2. This ties each chunk to its position.
    for (int i = 0; i < 8; ++i) nonce[10 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    if (data.size() < kTagSize) return Fail(Error::New("unexpected EOF"));
    // A remainder of exactly one full chunk counts as last. The flag in nonce byte 11 makes a file
    // cut at a chunk boundary fail, as its new final chunk was sealed with flag 0.
    bool last = data.size() <= enc_chunk;
    auto chunk = data.first(std::min(data.size(), enc_chunk));
    nonce[11] = last ? 1 : 0;
    if (!Open(key, nonce, chunk, plain.data())) {
      // Retrying with the final flag only picks the error message: if it succeeds, the file ended
      // here and more bytes follow.
      if (!last) {
        nonce[11] = 1;
        if (Open(key, nonce, chunk, plain.data())) return Fail(Error::New("trailing data after end of encrypted file"));
      }
      return Fail(Error::New("failed to decrypt and authenticate payload chunk"));
    }
    const std::size_t n = chunk.size() - kTagSize;
    // Only an empty file ends with an empty chunk.
    if (last && n == 0 && counter > 0) return Fail(Error::New("last chunk is empty"));
    // Reached only after Open has verified this chunk; an error in a later one discards out.
    out.append(reinterpret_cast<const char*>(plain.data()), n);
    data = data.subspan(chunk.size());
  }
  return out;
}

// The binary file inside the armor.
Result<std::string> Dearmor(std::string_view text) {
  auto fail = [](std::string_view why) { return Fail(Errorf("armor: {}", why)); };
  std::size_t pos = kArmorHeader.size();
  // Yields the line at the given offset without its LF or CRLF, plus the offset of the next line;
  // nullopt when no line feed is left.
  auto line_end = [&](std::size_t at) -> std::optional<std::pair<std::string_view, std::size_t>> {
    auto nl = text.find('\n', at);
    if (nl == std::string_view::npos) return std::nullopt;
    auto line = text.substr(at, nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::pair{line, nl + 1};
  };
  auto first = line_end(0);
  if (!first || first->first != kArmorHeader) return fail("invalid header");
  pos = first->second;
  std::string bin;
  // Only the last data line may be under 64 columns, so after a short one just the footer is
  // accepted.
  bool short_seen = false;
  for (;;) {
    auto line = line_end(pos);
    std::string_view l;
    std::size_t next;
    if (line) {
      l = line->first;
      next = line->second;
    } else {
      // The footer may end the text without a line break.
      l = text.substr(pos);
      if (l.ends_with('\r')) l.remove_suffix(1);
      next = text.size();
      if (l != kArmorFooter) return fail("unexpected end of armored data");
    }
    if (l == kArmorFooter) {
      pos = next;
      break;
    }
    if (short_seen) return fail("invalid line after short line");
    if (l.size() > kColumns) return fail("line too long");
    if (l.empty()) return fail("unexpected empty line");
    if (l.size() < kColumns) short_seen = true;
    auto bytes = utils::Base64DecodeBytes(l, kArmorBase64);
    if (!bytes) return fail("invalid base64");
    bin.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    pos = next;
  }
  // Whitespace may follow the footer, but nothing else.
  for (char c : text.substr(pos)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return fail("trailing data after armored file");
  }
  return bin;
}

}  // namespace

struct IdentityAccess {
  static const std::array<std::uint8_t, 32>& Public(const Identity& id) { return id.public_; }
  // Does not check the length; the caller must pass no more than 32 bytes, which Parse ensures.
  static void Set(Identity& id, const Bytes& secret) {
    std::copy(secret.begin(), secret.end(), id.secret_.begin());
  }
  // Must run after Set, because it computes public_ from the stored secret.
  static bool DerivePublic(Identity& id) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, id.secret_.data(), id.secret_.size()));
    std::size_t len = id.public_.size();
    return key && EVP_PKEY_get_raw_public_key(key.get(), id.public_.data(), &len) == 1 && len == 32;
  }
};

// Parses one secret key with nothing around it; a space or line break makes the decoding fail. The
// public key is derived here once, since both Recipient and stanza unwrapping need it.
Result<Identity> Identity::Parse(std::string_view text) {
  auto decoded = Bech32Decode(text);
  if (!decoded) return Fail(Errorf("malformed secret key: {}", decoded.error()));
  // The comparison is case-sensitive, so a key written in lowercase is refused even if its
  // checksum is right.
  if (decoded->hrp != kSecretHrp) return Fail(Errorf("malformed secret key: unknown type {:?}", decoded->hrp));
  if (decoded->data.size() != 32) return Fail(Error::New("malformed secret key: invalid length"));
  Identity id;
  IdentityAccess::Set(id, decoded->data);
  // OPENSSL_cleanse is used because an ordinary clear of memory about to be freed may be optimized
  // away.
  OPENSSL_cleanse(decoded->data.data(), decoded->data.size());
  if (!IdentityAccess::DerivePublic(id)) return Fail(Error::New("malformed secret key: invalid key"));
  return id;
}

Identity::~Identity() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

std::string Identity::Recipient() const { return Bech32Encode("age", Bytes(public_.begin(), public_.end())); }

// Takes one key per line, skipping empty lines and those starting with '#'. The first bad line
// fails the whole text, and a text without keys is an error too.
Result<std::vector<Identity>> ParseIdentities(std::string_view text) {
  std::vector<Identity> ids;
  std::size_t pos = 0;
  int n = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Counts skipped lines as well, so the number in an error matches the text as an editor shows
    // it.
    ++n;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;
    auto id = Identity::Parse(line);
    if (!id) return Fail(Errorf("error at line {}: {}", n, id.error()));
    ids.push_back(std::move(*id));
  }
  if (ids.empty()) return Fail(Error::New("no secret keys found"));
  return ids;
}

// Accepts armored and binary files alike. The order matters: unwrapping gives the file key, the
// key checks the header MAC, and the payload is opened only after that.
Result<std::string> Decrypt(std::string_view file, const std::vector<Identity>& identities) {
  std::string dearmored;
  if (file.starts_with(kArmorHeader)) {
    auto bin = Dearmor(file);
    if (!bin) return Fail(bin.error());
    dearmored = std::move(*bin);
    // From here on file views the local buffer, which lives until the return and so outlasts
    // header->mac_input.
    file = dearmored;
  }
  if (identities.empty()) return Fail(Error::New("no identities specified"));
  auto header = ParseHeader(file);
  if (!header) return Fail(header.error());
  for (auto& st : header->stanzas) {
    // A lone scrypt stanza passes this rule but is not tried below, so such a file ends with the
    // error that no identity matched.
    if (st.type == "scrypt" && header->stanzas.size() != 1)
      return Fail(Error::New("an scrypt recipient must be the only one"));
  }
  std::optional<Bytes> file_key;
  // Identities are tried in the given order, each against the stanzas in file order, and the first
  // match wins.
  for (auto& id : identities) {
    const auto& pub = IdentityAccess::Public(id);
    for (auto& st : header->stanzas) {
      if (st.type != "X25519") continue;
      auto got = UnwrapX25519(id, pub, st);
      // A malformed X25519 stanza ends decryption at once, even if a later stanza would have
      // matched.
      if (!got) return Fail(got.error());
      if (*got) {
        file_key = std::move(**got);
        break;
      }
    }
    if (file_key) break;
  }
  if (!file_key) return Fail(Error::New("no identity matched any of the recipients"));

  std::uint8_t mac_key[32];
  if (!Hkdf(*file_key, {}, "header", mac_key)) return Fail(Error::New("key derivation failed"));
  std::uint8_t mac[32];
  unsigned mac_len = 0;
  HMAC(EVP_sha256(), mac_key, sizeof mac_key, reinterpret_cast<const unsigned char*>(header->mac_input.data()),
       header->mac_input.size(), mac, &mac_len);
  // mac_len stays 0 if HMAC fails, so that case is rejected as well. CRYPTO_memcmp takes the same
  // time wherever the first difference lies.
  if (mac_len != 32 || CRYPTO_memcmp(mac, header->mac.data(), 32) != 0) return Fail(Error::New("bad header MAC"));
  return DecryptPayload(*file_key, file.substr(header->payload_at));
}

// Each string in identities may hold several keys and comments; all of them are gathered into one
// list before decrypting.
Result<std::string> DecryptBytes(std::string_view data, const std::vector<std::string>& identities) {
  // Data without the armor header is returned unchanged and the identities are not even parsed.
  // This includes binary age files, which only Decrypt handles.
  if (!data.starts_with(kArmorHeader)) return std::string(data);
  std::vector<Identity> ids;
  for (auto& text : identities) {
    auto parsed = ParseIdentities(text);
    if (!parsed) return Fail(parsed.error());
    for (auto& id : *parsed) ids.push_back(std::move(id));
  }
  return Decrypt(data, ids);
}

}  // namespace drovane::age
