/*
 * Reads one ClientHello without answering it, then either serves the client here or hands it back
 * to be relayed. The bytes go from read_hello through the parser to open_session_id, whose auth
 * key and opened plaintext serve the later clock and short ID checks. What was read stays in Seen,
 * so a refusal at one of these steps leaves the caller the exact bytes to relay. After the last
 * check the auth key makes the proof in a copy of the shared certificate, and ServerConn takes
 * over; from then on a failure closes the connection.
 */
#include "component/tls/reality_server.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include "component/tls/engine_conn.h"
#include "ntp/time.h"
#include "platform/tls/server.h"
#include "platform/tls/wire.h"

namespace drovane::tls {

namespace {

namespace pt = platform::tls;

constexpr std::size_t kSidAt = 39;  // handshake header 4, version 2, random 32, length 1
constexpr std::uint16_t kX25519 = 0x001d;
constexpr std::uint16_t kX25519MLKEM768 = 0x11ec;
constexpr std::size_t kMlKemPublicLen = 1184;
// A ClientHello may span records; no browser's comes near this.
constexpr std::size_t kMaxHello = 4 * pt::kMaxPlaintext;

// The connection our engine serves once the client has proved itself.
class ServerConn final : public detail::EngineConn<pt::Server> {
 public:
  ServerConn(net::ConnPtr raw, pt::ServerConfig cfg, std::vector<std::uint8_t> rest, std::string sni)
      : EngineConn(std::move(raw), std::make_shared<const Config>()) {
    engine_ = std::make_unique<pt::Server>(std::move(cfg));
    // What the client sent after its hello is the start of its next records.
    in_ = std::move(rest);
    state_.ServerName = std::move(sni);
  }

  // Must run before Handshake: the hello has already been taken off raw, so the engine can get it
  // only from here.
  Status Begin(pt::ByteView hello, const pt::ClientHelloInfo& info) {
    if (auto s = engine_->Start(hello, info); !s) return Fail(detail::EngineError(s.error()));
    return {};
  }

  // The lock is taken only after Drive has finished, so it is not held while the coroutine is
  // suspended.
  Task<Status> Handshake() override {
    if (auto st = co_await Drive(); !st) co_return st;
    std::lock_guard lk(mu_);
    MarkConnected();
    co_return Status{};
  }

  // A REALITY connection has no half-close: the write side's end is the end.
  Status CloseWrite() override { return Close(); }
};

// Reads records from raw until a whole handshake message is in: the
// message, or an empty one when the bytes are no ClientHello (all read so
// far stay in seen, the rest after the message's records in *rest).
Task<Result<std::vector<std::uint8_t>>> read_hello(net::Conn& raw, std::vector<std::uint8_t>& seen,
                                                   std::size_t& used) {
  std::vector<std::uint8_t> msg;
  used = 0;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    // Whole records from what has come.
    while (seen.size() - used >= pt::kRecordHeaderLen) {
      const std::uint8_t* h = seen.data() + used;
      // Big-endian length: bytes 02 05 give 517, so the whole record takes 522 bytes and used
      // moves on by that much.
      const std::size_t len = (std::size_t{h[3]} << 8) | h[4];
      if (h[0] != static_cast<std::uint8_t>(pt::ContentType::kHandshake) || h[1] != 3 || len == 0 ||
          len > pt::kMaxPlaintext)
        co_return std::vector<std::uint8_t>{};
      // An incomplete record leaves used where it is, and its header is parsed again after the
      // next read.
      if (seen.size() - used < pt::kRecordHeaderLen + len) break;
      msg.insert(msg.end(), h + pt::kRecordHeaderLen, h + pt::kRecordHeaderLen + len);
      used += pt::kRecordHeaderLen + len;
      if (msg.size() >= 4) {
        // The 24-bit length leaves out the 4-byte header: 01 00 01 fc means 508 bytes of body and
        // want = 512. Checking it as soon as the header is in stops an oversized hello before it
        // is buffered.
        const std::size_t want = 4 + ((std::size_t{msg[1]} << 16) | (std::size_t{msg[2]} << 8) | msg[3]);
        if (msg[0] != pt::kClientHelloType || want > kMaxHello) co_return std::vector<std::uint8_t>{};
        // The hello must end its record.
        if (msg.size() == want) co_return msg;
        if (msg.size() > want) co_return std::vector<std::uint8_t>{};
      }
    }
    auto r = co_await raw.Read(buf);
    seen.insert(seen.end(), buf.begin(), buf.begin() + static_cast<long>(r.n));
    // An error that came with bytes does not end the loop yet, since those bytes may complete the
    // hello.
    if (r.err && r.n == 0) co_return Fail(r.err);
  }
}

// The key the client sealed its session ID with, when it opens; the
// opened 16 bytes in plain.
bool open_session_id(const RealityServerConfig& cfg, pt::ByteView msg, const pt::ClientHelloInfo& h,
                     std::array<std::uint8_t, 32>& auth_key, std::uint8_t plain[16]) {
  pt::ByteView pub;
  for (const auto& [group, key] : h.key_shares) {
    // A plain X25519 share wins whatever the order: it overwrites a hybrid half found earlier, and
    // the hybrid branch runs only while pub is empty. In the hybrid share the X25519 key is the
    // last 32 of 1216 bytes.
    if (group == kX25519 && key.size() == 32) pub = key;
    if (pub.empty() && group == kX25519MLKEM768 && key.size() == kMlKemPublicLen + 32)
      pub = key.subspan(kMlKemPublicLen);
  }
  if (pub.empty()) return false;
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, cfg.PrivateKey.data(), 32);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  // If either key failed to load, c stays null and the chain below stops at once; the free
  // functions accept null.
  EVP_PKEY_CTX* c = mine && theirs ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  std::uint8_t shared[32];
  std::size_t n = sizeof shared;
  const bool agreed = c && EVP_PKEY_derive_init(c) > 0 && EVP_PKEY_derive_set_peer(c, theirs) > 0 &&
                      EVP_PKEY_derive(c, shared, &n) > 0 && n == 32;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine);
  if (!agreed) return false;
  const pt::Bytes prk = pt::HkdfExtract(pt::Hash::kSha256, h.random.first(20), pt::ByteView(shared, 32));
  OPENSSL_cleanse(shared, sizeof shared);
  const std::uint8_t info[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y', 1};
  // This is HKDF-Expand done by hand: the first block is HMAC(prk, info followed by the byte 1),
  // and with SHA-256 that one block is the 32 bytes needed.
  const pt::Bytes okm = pt::Hmac(pt::Hash::kSha256, prk, info);
  std::copy_n(okm.begin(), 32, auth_key.begin());
  // The whole hello with the session ID zeroed is the additional data.
  pt::Bytes aad(msg.begin(), msg.end());
  // The client sealed the ID while its place in the hello was still zero, so the tag matches only
  // with bytes 39 to 70 cleared. The caller has already made sure the session ID is 32 bytes long.
  std::memset(aad.data() + kSidAt, 0, 32);
  EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
  int len = 0;
  const std::uint8_t* sid = h.session_id.data();
  // The random is used in two parts: its first 20 bytes were the HKDF salt, its last 12 are the
  // GCM nonce. The session ID is 16 bytes of ciphertext and a 16-byte tag. plain is written before
  // the tag is checked, so it means nothing unless this returns true.
  const bool opened = d && EVP_DecryptInit_ex(d, EVP_aes_256_gcm(), nullptr, auth_key.data(), h.random.data() + 20) == 1 &&
                      EVP_DecryptUpdate(d, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
                      EVP_DecryptUpdate(d, plain, &len, sid, 16) == 1 &&
                      EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(sid + 16)) == 1 &&
                      EVP_DecryptFinal_ex(d, plain + len, &len) == 1;
  EVP_CIPHER_CTX_free(d);
  return opened;
}

}  // namespace

RealityServer::~RealityServer() = default;

Result<std::shared_ptr<const RealityServer>> RealityServer::New(RealityServerConfig cfg) {
  std::shared_ptr<RealityServer> s(new RealityServer());
  // Filled in here so that Handshake can call Time without testing for an empty one.
  if (!cfg.Time) cfg.Time = [] { return ntp::Now(); };
  s->cfg_ = std::move(cfg);
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) return Fail(Error::New("reality: Ed25519 key generation failed"));
  // From here the shared pointer owns the key, and the early returns below need not free it.
  s->key_ = std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
  std::size_t pub_len = s->public_key_.size();
  EVP_PKEY_get_raw_public_key(key, s->public_key_.data(), &pub_len);
  // A bare certificate: the proof replaces its signature per connection.
  X509* x = X509_new();
  // Version 2 is how X.509 encodes v3. Ed25519 takes no separate digest, hence the null passed to
  // X509_sign.
  bool ok = x && X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 0) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), 0) && X509_gmtime_adj(X509_getm_notAfter(x), 0) &&
            X509_set_pubkey(x, key) == 1 && X509_sign(x, key, nullptr) > 0;
  unsigned char* der = nullptr;
  const int der_len = ok ? i2d_X509(x, &der) : -1;
  // Handshake writes over the last 64 bytes, so a shorter certificate would make its offset wrap
  // around. On failure der_len is -1 and cert_ stays empty, which is what the check below looks
  // for.
  if (der_len > 64) s->cert_.assign(der, der + der_len);
  OPENSSL_free(der);
  X509_free(x);
  if (s->cert_.empty()) return Fail(Error::New("reality: making the certificate failed"));
  return std::shared_ptr<const RealityServer>(std::move(s));
}

Task<RealityOutcome> RealityServer::Handshake(net::ConnPtr raw) const {
  RealityOutcome out;
  std::size_t used = 0;
  auto hello = co_await read_hello(*raw, out.Seen, used);
  if (!hello) {
    out.Err = hello.error();
    co_return out;
  }
  // Moves out away, so each call has to be the last use of it, directly in a co_return.
  auto relay = [&out](std::string why) {
    out.Reason = std::move(why);
    return std::move(out);
  };
  if (hello->empty()) co_return relay("not a TLS ClientHello");
  auto info = pt::ParseClientHello(*hello);
  if (!info) co_return relay("malformed ClientHello");
  if (!cfg_.ServerNames.contains(info->server_name)) co_return relay("server name not allowed: " + info->server_name);
  // Has to come before open_session_id, which reads 32 bytes of the ID without checking its
  // length.
  if (info->session_id.size() != 32) co_return relay("no 32-byte session ID");
  std::array<std::uint8_t, 32> auth_key{};
  std::uint8_t plain[16];
  if (!open_session_id(cfg_, *hello, *info, auth_key, plain)) co_return relay("session ID does not open");
  if (cfg_.MaxTimeDifference.count() != 0) {
    // Bytes 4 to 7 are the client's Unix time in seconds, big-endian: 69 33 c3 40 is 1765000000.
    // Bytes 8 to 15 are the short ID.
    const std::int64_t t = std::int64_t{plain[4]} << 24 | plain[5] << 16 | plain[6] << 8 | plain[7];
    const auto client = std::chrono::system_clock::time_point(std::chrono::seconds(t));
    const auto diff = cfg_.Time() - client;
    // Clocks ahead and behind count alike, and a difference of exactly the limit still passes.
    if (std::chrono::abs(diff) > cfg_.MaxTimeDifference) co_return relay("client time too far off");
  }
  std::array<std::uint8_t, 8> short_id{};
  std::copy_n(plain + 8, 8, short_id.begin());
  // All 8 bytes are compared, so a shorter ID has to be configured with its zero padding: a1b2c3d4
  // as a1b2c3d400000000.
  if (!cfg_.ShortIDs.contains(short_id)) co_return relay("unknown short ID");

  // This connection's proof: HMAC-SHA512 of the certificate's key under
  // the auth key, in place of the signature that ends the certificate.
  pt::Bytes cert = cert_;
  unsigned mac_len = 0;
  // HMAC-SHA512 gives 64 bytes, the size of an Ed25519 signature, so the DER lengths around it
  // stay right. It goes into a copy because cert_ is shared by all connections.
  HMAC(EVP_sha512(), auth_key.data(), 32, public_key_.data(), 32, cert.data() + cert.size() - 64, &mac_len);
  OPENSSL_cleanse(auth_key.data(), auth_key.size());
  pt::ServerConfig sc;
  sc.chain.push_back(std::move(cert));
  sc.key = key_;
  sc.alpn = cfg_.NextProtos;
  // With 600 bytes in Seen and used at 522, the last 78 belong to the client's next records and go
  // to the engine.
  std::vector<std::uint8_t> rest(out.Seen.begin() + static_cast<long>(used), out.Seen.end());
  auto conn = std::make_shared<ServerConn>(raw, std::move(sc), std::move(rest), info->server_name);
  if (auto st = conn->Begin(*hello, *info); !st) {
    (void)raw->Close();
    out.Err = st.error();
    co_return out;
  }
  if (auto st = co_await conn->Handshake(); !st) {
    (void)raw->Close();
    out.Err = st.error();
    co_return out;
  }
  // The engine has consumed these bytes, so nothing is left for the caller to relay.
  out.Seen.clear();
  out.Conn = std::move(conn);
  co_return out;
}

}  // namespace drovane::tls
