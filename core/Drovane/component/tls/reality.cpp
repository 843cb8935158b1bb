/*
 * Runs a REALITY client handshake on top of the project's own TLS engine. The session ID of a
 * browser-like ClientHello is replaced, just before it is sent, by a sealed block whose key comes
 * from the hello's key share and the server's public key. That same key later checks the server's
 * certificate, so sealing must come before verification; a RealityVerifier shared by the two
 * engine callbacks carries it across. A proven server yields the connection, while one with merely
 * a valid ordinary chain is handed to a background HTTP/2 browse and reported as
 * kRealityAuthFailed.
 */
#include "component/tls/reality.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/spawn.h"
#include "common/async/timeout.h"
#include "common/net/h2/session.h"
#include "component/tls/fingerprint.h"
#include "component/tls/own_client.h"
#include "log/log.h"
#include "ntp/time.h"
#include "platform/tls/key_schedule.h"

namespace drovane::tls {

const Error kRealityAuthFailed = Error::Sentinel("REALITY authentication failed");

namespace {

std::mutex reality_defaults_mu;
// A function-local static is built on first use, so it does not depend on the initialization order
// of other files. Callers hold reality_defaults_mu while they use the reference.
RealityDialOptions& reality_defaults() {
  static RealityDialOptions opt;
  return opt;
}

}  // namespace

RealityDialOptions RealityDefaults() {
  // The options are copied out under the lock, so a dial keeps its own set even if
  // SetRealityDefaults runs meanwhile.
  std::lock_guard lk(reality_defaults_mu);
  return reality_defaults();
}

void SetRealityDefaults(RealityDialOptions opt) {
  std::lock_guard lk(reality_defaults_mu);
  reality_defaults() = std::move(opt);
}

namespace {

namespace asio = boost::asio;
namespace pt = platform::tls;

constexpr std::size_t kRealitySidAt = 39;  // handshake header 4, version 2, random 32, length 1
constexpr std::uint16_t kX25519 = 0x001d;
constexpr std::uint16_t kX25519MLKEM768 = 0x11ec;
constexpr std::uint16_t kEd25519 = 0x0807;

// The hybrid group out of supported_groups and the key shares.
void reality_drop_hybrid(pt::ClientHello& h) {
  for (auto& e : h.extensions) {
    // The extension body is a 2-byte list length followed by 2-byte groups, so the loop starts at
    // 2. For 00 04 11 ec 00 1d the list left is 00 1d, and the extension is built anew so that its
    // length becomes 2.
    if (e.type != pt::ext::kSupportedGroups || e.data.size() < 2) continue;
    std::vector<std::uint16_t> groups;
    for (std::size_t i = 2; i + 1 < e.data.size(); i += 2) {
      const auto g = static_cast<std::uint16_t>(e.data[i] << 8 | e.data[i + 1]);
      if (g != kX25519MLKEM768) groups.push_back(g);
    }
    e = pt::exts::SupportedGroups(groups);
  }
  // The share has to go along with the group, because TLS 1.3 does not allow a key share for a
  // group that supported_groups leaves out.
  std::erase_if(h.key_shares, [](const pt::KeyShareSpec& k) { return k.group == kX25519MLKEM768; });
}

// Writes 32 bytes to out: 16 of ciphertext, then the 16-byte tag. The nonce is 12 bytes, the GCM
// default. out must not overlap aad, which is read in full before the ciphertext is written.
Error reality_aes_gcm_seal(const std::array<std::uint8_t, 32>& key, const std::uint8_t* nonce,
                           const std::uint8_t* plain, std::span<const std::uint8_t> aad, std::uint8_t* out) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(c, out, &n, plain, 16) == 1 && EVP_EncryptFinal_ex(c, out + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out + 16) == 1;
  EVP_CIPHER_CTX_free(c);
  return ok ? Error{} : Error::New("REALITY: sealing the session ID failed");
}

// Returns a value from 0 to n - 1; n is the divisor and must not be zero.
std::uint32_t reality_random_below(std::uint32_t n) {
  std::uint32_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return r % n;
}

// One HTTP/2 GET over an established TLS connection: done once the
// response's headers are in (the body is never read).
Task<Error> reality_h2_get(const std::shared_ptr<net::h2::Session>& session, const std::string& host,
                           const std::string& agent, const std::string& cookie) {
  auto stream = session->NewStream();
  const net::h2::Header head[] = {{":method", "GET"}, {":scheme", "https"},   {":authority", host},
                                  {":path", "/"},     {"user-agent", agent}, {"cookie", cookie}};
  // Submit reports failure with a true value. The CloseWrite after it ends the request, which has
  // no body, so the server can answer.
  if (session->Submit(stream, head)) co_return Error::New("REALITY fallback: the request could not be made");
  (void)session->CloseWrite(stream);
  if (Error err = co_await session->Answered(stream)) {
    // Cancellation is passed on as it is; other errors get the fallback's prefix.
    if (err.is(kCanceled)) co_return err;
    co_return Error::Wrap("REALITY fallback: the request ended without an answer", {err});
  }
  co_return Error{};
}

// Browses a server that is not ours once, the way the hello's browser
// would, then leaves. Owns conn; bounded by opt.FallbackBound in all.
Task<void> reality_fallback(ConnPtr conn, std::string host, std::string agent, RealityDialOptions opt) {
  // The session lives through the pause, as a browser's would, and ends
  // with the connection.
  auto session = std::make_shared<net::h2::Session>(conn, net::h2::SessionOptions{});
  session->Start();
  auto browse = [&]() -> Task<Result<bool>> {
    // 30 to 61 zeros, so the length of the request differs from one browse to the next.
    const std::string cookie = "padding=" + std::string(30 + reality_random_below(32), '0');
    if (auto err = co_await reality_h2_get(session, host, agent, cookie)) co_return Fail(err);
    // With the default options the pause is 5 s plus 0 to 9 s. It starts after the answer and
    // counts towards FallbackBound together with the request.
    asio::steady_timer pause(co_await asio::this_coro::executor,
                             opt.FallbackPause + opt.FallbackJitter * reality_random_below(10));
    co_await pause.async_wait(kAwaitTuple);
    co_return true;
  };
  // browse captures the session and strings by reference, so the lambda and this coroutine's frame
  // must stay alive while the operation runs.
  auto op = browse();
  auto r = co_await with_timeout(std::move(op), opt.FallbackBound);
  // The session runs over conn, so it is shut down before conn is closed. FallbackDone comes last,
  // when both have been told to end.
  session->Shutdown();
  (void)conn->Close();
  if (opt.FallbackDone) opt.FallbackDone(r ? Error{} : r.error());
}

// State shared by the two engine callbacks and GetRealityConn. The sealing step fills auth_key,
// the certificate step reads it and sets verified.
struct RealityVerifier {
  std::string server_name;
  std::array<std::uint8_t, 32> auth_key{};
  bool verified = false;
  Error seal_err;  // the sealing step's own error, returned as it is
};

}  // namespace

Result<platform::tls::ClientHello> RealityHello(const ClientHelloID& id, const std::string& serverName,
                                                const RealityConfig& cfg) {
  Config c;
  c.ServerName = serverName;
  auto hello = FingerprintHello(id, c);
  if (!hello) return Fail(hello.error());
  if (!cfg.SupportX25519MLKEM768) reality_drop_hybrid(*hello);
  // Reserves the 32 bytes that SealRealitySessionID later overwrites in the encoded message; that
  // function rejects a hello with any other session ID length.
  hello->session_id.assign(32, 0);
  return hello;
}

Error SealRealitySessionID(std::vector<std::uint8_t>& message, const std::vector<platform::tls::KeyShare>& shares,
                           const RealityConfig& cfg, std::int64_t unix_time, std::array<std::uint8_t, 32>* auth_key) {
  if (message.size() < kRealitySidAt + 32 || message[kRealitySidAt - 1] != 32)
    return Error::New("REALITY: the ClientHello carries no 32-byte session ID");
  // The sealed block authenticates the entire hello as associated data, with zeros where the
  // session ID stands, since the block cannot cover itself. The server has to zero the same bytes
  // before opening it.
  std::memset(message.data() + kRealitySidAt, 0, 32);
  std::uint8_t sid[16] = {};
  // The time goes in as 8 big-endian bytes. Seconds below 2^32 leave the first four at zero, so
  // the three version bytes written below overwrite zeros and the time survives in bytes 4 to 7.
  // The short ID fills bytes 8 to 15.
  for (int i = 0; i < 8; ++i) sid[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(unix_time) >> (56 - 8 * i));
  std::memcpy(sid + 8, cfg.ShortID.data(), 8);
  sid[0] = 1, sid[1] = 8, sid[2] = 2;
  // The plain share's key, else the hybrid's X25519 half.
  const pt::KeyShare* key = nullptr;
  for (const auto& k : shares)
    if (k.group() == kX25519) key = &k;
  if (!key)
    for (const auto& k : shares)
      if (k.group() == kX25519MLKEM768) key = &k;
  if (!key) return Error::New("nil ecdheKey");
  auto shared = key->X25519Shared(cfg.PublicKey);
  if (!shared) return Error::New(shared.error().text);
  if (shared->size() != 32) return Error::New("nil auth_key");
  // The 32-byte random starts after the 4-byte header and the 2-byte version. Its first 20 bytes
  // are the HKDF salt and its last 12 the GCM nonce, so it must not change after sealing.
  const std::uint8_t* random = message.data() + 6;
  const pt::Bytes prk = pt::HkdfExtract(pt::Hash::kSha256, pt::ByteView(random, 20), *shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  // HKDF-Expand to one block: HMAC(PRK, info || 0x01).
  const std::uint8_t info[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y', 1};
  const pt::Bytes okm = pt::Hmac(pt::Hash::kSha256, prk, info);
  std::copy_n(okm.begin(), 32, auth_key->begin());
  std::uint8_t sealed[32];
  // Sealed into a separate buffer because message is the associated data of the same call; it is
  // copied in once sealing has succeeded.
  if (auto err = reality_aes_gcm_seal(*auth_key, random + 20, sid, message, sealed)) return err;
  std::memcpy(message.data() + kRealitySidAt, sealed, 32);
  return {};
}

bool RealityCertificateProof(const ca::Der& der, const std::array<std::uint8_t, 32>& auth_key) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return false;
  bool ok = false;
  // The key and the signature below are borrowed from x, which is why x is freed last.
  EVP_PKEY* key = X509_get0_pubkey(x);
  std::uint8_t pub[32];
  std::size_t len = sizeof pub;
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, x);
  if (key && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519 && EVP_PKEY_get_raw_public_key(key, pub, &len) == 1 &&
      len == 32 && sig) {
    std::uint8_t mac[64];
    unsigned mac_len = 0;
    HMAC(EVP_sha512(), auth_key.data(), 32, pub, 32, mac, &mac_len);
    // The signature field holds HMAC-SHA512(auth_key, public key), 64 bytes like a real Ed25519
    // signature. The length is checked before the comparison, which takes the same time wherever
    // the bytes differ.
    ok = mac_len == 64 && ASN1_STRING_length(sig) == 64 && CRYPTO_memcmp(ASN1_STRING_get0_data(sig), mac, 64) == 0;
  }
  X509_free(x);
  return ok;
}

Task<Result<ConnPtr>> GetRealityConn(Context::Ptr ctx, net::ConnPtr conn, ClientHelloID id, std::string serverName,
                                     RealityConfig cfg, RealityDialOptions opt) {
  if (!opt.Time) opt.Time = [] { return ntp::Now(); };
  auto hello = RealityHello(id, serverName, cfg);
  if (!hello) {
    (void)conn->Close();
    co_return Fail(hello.error());
  }
  auto verifier = std::make_shared<RealityVerifier>();
  verifier->server_name = serverName;

  Config c;
  c.ServerName = serverName;
  c.Time = opt.Time;
  // The engine's own verification is off: the verifier decides.
  c.InsecureSkipVerify = true;
  c.VerifyPeerCertificate = [verifier, roots = opt.Roots, time = opt.Time](
                                const std::vector<ca::Der>& certs, const std::vector<std::vector<ca::Der>>&) -> Error {
    if (certs.empty()) return Error::New("tls: server did not send a certificate");
    if (RealityCertificateProof(certs.front(), verifier->auth_key)) {
      verifier->verified = true;
      return {};
    }
    // Without the proof the chain is checked like that of any website. Success lets the handshake
    // finish with verified still false, which leads to the fallback; an error here ends the
    // handshake, and there is no browse.
    Config ordinary;
    ordinary.ServerName = verifier->server_name;
    ordinary.RootCAs = roots;
    ordinary.Time = time;
    ConnectionState st;
    st.ServerName = verifier->server_name;
    st.PeerCertificates = certs;
    return VerifyServer(ordinary, st);
  };

  EngineHooks hooks;
  // The proof certificate has an Ed25519 key, so the server signs the handshake with a scheme the
  // browser's hello may not list.
  hooks.extra_schemes = {kEd25519};
  hooks.seal_hello = [verifier, cfg, time = opt.Time](pt::Bytes& message,
                                                      const std::vector<pt::KeyShare>& shares) -> pt::Status {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(time().time_since_epoch()).count();
    if (auto err = SealRealitySessionID(message, shares, cfg, now, &verifier->auth_key)) {
      // Kept aside because the engine's status carries just an alert and a text; the original
      // error is returned in its place below.
      verifier->seal_err = err;
      return pt::Fail(pt::Alert::kInternalError, std::string(err.text()));
    }
    return {};
  };
  // Read before conn is moved into OwnClient.
  const std::string peer = conn->RemoteAddr() ? conn->RemoteAddr()->String() : "";
  auto op = OwnClient(std::move(conn), c, std::move(*hello), std::move(ctx), std::move(hooks));
  auto tls_conn = co_await std::move(op);
  if (!tls_conn) co_return Fail(verifier->seal_err ? verifier->seal_err : tls_conn.error());
  log::Debugln("REALITY Authentication: {}, AEAD: {}", verifier->verified, (*tls_conn)->State().CipherSuite);
  if (verifier->verified) co_return std::move(*tls_conn);
  log::Debugln("REALITY: {} is not a REALITY server, browsing it once", peer);
  // Fetched before the spawn call, which moves the connection away; the order in which arguments
  // are evaluated is not fixed.
  auto ex = (*tls_conn)->executor();
  spawn(ex, reality_fallback(std::move(*tls_conn), serverName, id.Client, std::move(opt)), "REALITY fallback");
  co_return Fail(kRealityAuthFailed);
}

}  // namespace drovane::tls
