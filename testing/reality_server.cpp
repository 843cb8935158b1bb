/*
 * Runs a TLS 1.3 server on loopback that admits a client by the secret sealed in its ClientHello's
 * session ID. An accept loop gives each connection a coroutine of its own, which reads the first
 * record and judges it. An admitted client gets a handshake whose certificate carries an HMAC
 * proof of the shared key, and then an echo of what it sends. A refused one is piped to the
 * configured destination, starting with the record already read. Counters and the latest refusal
 * reason sit in a shared state object that the coroutines keep alive, so connections can outlast
 * the server object.
 */
#include "testing/reality_server.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/async/spawn.h"
#include "platform/tls/client_hello.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/key_share.h"
#include "platform/tls/record.h"
#include "platform/tls/wire.h"

namespace kalvento::testing {

namespace {

namespace asio = boost::asio;
namespace pt = platform::tls;
using asio::ip::tcp;
using drovane::kAwaitTuple;
using drovane::Task;

// One whole record from s into rec; false at the end or on an error.
Task<bool> read_record(tcp::socket& s, pt::Bytes& rec) {
  rec.resize(5);
  auto [e1, n1] = co_await asio::async_read(s, asio::buffer(rec), kAwaitTuple);
  if (e1) co_return false;
  // The length is big-endian in header bytes 3 and 4: 02 05 gives 517, so rec ends at 522 bytes.
  // The header stays in front, and callers skip it or read the type from rec[0].
  const std::size_t len = std::size_t{rec[3]} << 8 | rec[4];
  rec.resize(5 + len);
  auto [e2, n2] = co_await asio::async_read(s, asio::buffer(rec.data() + 5, len), kAwaitTuple);
  co_return !e2;
}

// Takes b by reference, so the caller must keep it alive and unchanged until the await returns.
Task<bool> write_all(tcp::socket& s, const pt::Bytes& b) {
  auto [e, n] = co_await asio::async_write(s, asio::buffer(b), kAwaitTuple);
  co_return !e;
}

// The views point into the message given to parse_hello and are valid only while those bytes live.
struct Hello {
  pt::ByteView random, session_id;
  std::vector<std::uint16_t> suites;
  pt::ByteView x25519;         // the plain share
  pt::ByteView hybrid_x25519;  // the hybrid share's X25519 half
};

// Expects the handshake message without its record header. False for malformed input; shares of
// unknown groups or sizes are skipped and leave the views empty.
bool parse_hello(pt::ByteView msg, Hello& h) {
  pt::Reader r(msg);
  std::uint8_t type;
  std::uint32_t len;
  std::uint16_t version;
  pt::ByteView suites, comp, exts;
  // The length must equal what is left in this one record, so a ClientHello split over several
  // records fails here and its client is forwarded.
  if (!r.U8(type) || type != 1 || !r.U24(len) || len != r.Left() || !r.U16(version) || !r.Raw(32, h.random) ||
      !r.Vec(1, h.session_id) || !r.Vec(2, suites) || !r.Vec(1, comp) || !r.Vec(2, exts))
    return false;
  for (std::size_t i = 0; i + 1 < suites.size(); i += 2)
    h.suites.push_back(static_cast<std::uint16_t>(suites[i] << 8 | suites[i + 1]));
  pt::Reader e(exts);
  while (!e.Empty()) {
    std::uint16_t t;
    pt::ByteView body;
    if (!e.U16(t) || !e.Vec(2, body)) return false;
    if (t != pt::ext::kKeyShare) continue;
    pt::Reader k(body);
    pt::ByteView list;
    if (!k.Vec(2, list)) return false;
    pt::Reader l(list);
    while (!l.Empty()) {
      std::uint16_t g;
      pt::ByteView key;
      if (!l.U16(g) || !l.Vec(2, key)) return false;
      if (g == 0x1d && key.size() == 32) h.x25519 = key;
      // The hybrid share is 1216 bytes: 1184 for the other algorithm's key, then the 32-byte
      // X25519 key that is kept.
      if (g == 0x11ec && key.size() == 1184 + 32) h.hybrid_x25519 = key.subspan(1184);
    }
  }
  return true;
}

// Returns the 32-byte shared secret, or an empty result on any failure. The free functions accept
// null, so one clean-up path serves every outcome.
pt::Bytes x25519(const std::array<std::uint8_t, 32>& priv, pt::ByteView pub) {
  EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  EVP_PKEY* theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size());
  EVP_PKEY_CTX* c = mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  pt::Bytes out(32);
  std::size_t n = 32;
  const bool ok = c && theirs && EVP_PKEY_derive_init(c) > 0 && EVP_PKEY_derive_set_peer(c, theirs) > 0 &&
                  EVP_PKEY_derive(c, out.data(), &n) > 0;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(theirs);
  EVP_PKEY_free(mine);
  if (!ok) out.clear();
  return out;
}

// The server's reading of a sealed session ID: the auth key when it opens
// and names a known short ID at an acceptable time; otherwise the reason.
struct Verdict {
  bool ok = false;
  std::array<std::uint8_t, 32> auth_key{};
  std::string reason;
};

// Derives a key from the X25519 secret, opens the session ID with it, then checks the time and the
// short ID. Each early return leaves ok false and names the first check that failed.
Verdict authenticate(const RealityServerConfig& cfg, pt::ByteView msg, const Hello& h) {
  Verdict v;
  if (h.session_id.size() != 32) return v.reason = "no 32-byte session ID", v;
  // The hybrid half is only a fallback. A client that offers nothing else can authenticate here,
  // but Serve still forwards it.
  pt::ByteView pub = !h.x25519.empty() ? h.x25519 : h.hybrid_x25519;
  if (pub.empty()) return v.reason = "no X25519 share", v;
  const pt::Bytes shared = x25519(cfg.PrivateKey, pub);
  if (shared.empty()) return v.reason = "X25519 failed", v;
  // The 32-byte random is split in two: the first 20 bytes are the HKDF salt, the last 12 the GCM
  // nonce below.
  const pt::Bytes prk = pt::HkdfExtract(pt::Hash::kSha256, h.random.first(20), shared);
  // The trailing 1 is HKDF-Expand's block counter. One HMAC-SHA256 block gives exactly the 32
  // bytes AES-256 needs, so no further block is computed.
  const std::uint8_t info[] = {'R', 'E', 'A', 'L', 'I', 'T', 'Y', 1};
  const pt::Bytes key = pt::Hmac(pt::Hash::kSha256, prk, info);
  pt::Bytes aad(msg.begin(), msg.end());
  // The sealed session ID cannot authenticate itself, so its place is zeroed in the associated
  // data. It starts at 39: 4 bytes of message header, 2 of version, 32 of random and 1 of length.
  // The 32-byte size check above keeps this offset and length right.
  std::memset(aad.data() + 39, 0, 32);
  std::uint8_t plain[16];
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  // The session ID holds 16 bytes of ciphertext and then the 16-byte tag. The plaintext counts
  // only once the final call has verified the tag.
  const bool opened =
      EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), h.random.data() + 20) == 1 &&
      EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(c, plain, &n, h.session_id.data(), 16) == 1 &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(h.session_id.data() + 16)) == 1 &&
      EVP_DecryptFinal_ex(c, plain + n, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!opened) return v.reason = "session ID does not open", v;
  // Bytes 4 to 7 are big-endian Unix seconds, so 00 00 01 00 would read as 256. Bytes 8 to 15 are
  // the short ID compared below.
  const std::int64_t t = std::int64_t{plain[4]} << 24 | plain[5] << 16 | plain[6] << 8 | plain[7];
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The difference counts in both directions, and one exactly equal to the limit still passes.
  if (std::llabs(now - t) > cfg.MaxTimeDifference.count()) return v.reason = "stale time", v;
  bool known = false;
  // With no short IDs configured nothing matches, so every client is refused.
  for (const auto& id : cfg.ShortIDs) known = known || std::memcmp(id.data(), plain + 8, 8) == 0;
  if (!known) return v.reason = "unknown short ID", v;
  v.ok = true;
  std::copy(key.begin(), key.begin() + 32, v.auth_key.begin());
  return v;
}

// A self-signed Ed25519 certificate whose signature is replaced by the
// proof: HMAC-SHA512 of its public key under the auth key.
pt::Bytes temporary_certificate(EVP_PKEY* key, const std::string& name, const std::array<std::uint8_t, 32>& auth_key) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, n);
  // Ed25519 takes no separate digest, hence the null. The signature made here reserves the 64
  // bytes that the HMAC-SHA512, also 64 bytes long, overwrites below without changing the DER
  // lengths.
  X509_sign(x, key, nullptr);
  unsigned char* p = nullptr;
  const int len = i2d_X509(x, &p);
  pt::Bytes der(p, p + len);
  OPENSSL_free(p);
  X509_free(x);
  std::uint8_t pub[32];
  std::size_t pub_len = 32;
  EVP_PKEY_get_raw_public_key(key, pub, &pub_len);
  unsigned mac_len = 0;
  // The signature bit string's 64 bytes end the certificate.
  HMAC(EVP_sha512(), auth_key.data(), 32, pub, 32, der.data() + der.size() - 64, &mac_len);
  return der;
}

// Makes one protected record. The content is placed after the 5-byte header, sealed in place, and
// the buffer cut to the length Seal returns. It does not split, so the content must fit a single
// record.
pt::Bytes sealed(pt::RecordCipher& c, pt::ContentType type, pt::ByteView content) {
  pt::Bytes rec(pt::RecordCipher::Overhead() + content.size());
  std::memcpy(rec.data() + 5, content.data(), content.size());
  rec.resize(c.Seal(type, rec, content.size()));
  return rec;
}

}  // namespace

// The counters are atomic and mu guards reason and closed, because tests may read them from
// another thread. cfg is filled before the accept loop is spawned and only read afterwards.
struct RealityServer::Impl : std::enable_shared_from_this<RealityServer::Impl> {
  explicit Impl(const drovane::Executor& ex) : acceptor(ex) {}
  RealityServerConfig cfg;
  tcp::acceptor acceptor;
  std::atomic<int> accepted{0};
  std::atomic<int> forwarded{0};
  std::mutex mu;
  std::string reason;
  bool closed = false;

  // Ends at the first accept error, which is also how closing the acceptor stops it. Connections
  // already being served carry on.
  Task<void> Accept() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(kAwaitTuple);
      if (ec) co_return;
      drovane::spawn(acceptor.get_executor(), Serve(self, std::move(s)), "reality test server");
    }
  }

  static Task<void> Serve(std::shared_ptr<Impl> self, tcp::socket s) {
    pt::Bytes first;
    // A first record that is not a handshake (type 22) just closes the connection: it is neither
    // forwarded nor counted.
    if (!co_await read_record(s, first) || first[0] != 22) co_return;
    const pt::ByteView msg = pt::ByteView(first).subspan(5);
    Hello h;
    Verdict v;
    if (!parse_hello(msg, h)) {
      v.reason = "not a ClientHello";
    } else {
      v = authenticate(self->cfg, msg, h);
    }
    // Handshake speaks only plain X25519 with suite 0x1301, so an authenticated client lacking
    // either is refused here with a reason of its own.
    if (v.ok && (h.x25519.empty() || (std::find(h.suites.begin(), h.suites.end(), 0x1301) == h.suites.end())))
      v = Verdict{false, {}, "no X25519 share or AES-128-GCM"};
    if (!v.ok) {
      {
        // The lock is released before the coroutine suspends. The reason is stored before the
        // counter rises, so a test that sees the new count can read a reason already set.
        std::lock_guard lk(self->mu);
        self->reason = v.reason;
      }
      ++self->forwarded;
      co_await Forward(self, std::move(s), std::move(first));
      co_return;
    }
    // s and h are passed by reference, and h's views point into first. Awaiting here keeps all of
    // them alive in this frame.
    co_await Handshake(self, s, pt::Bytes(msg.begin(), msg.end()), h, v.auth_key);
  }

  // Pipes the client to Dest, the bytes read so far first.
  static Task<void> Forward(std::shared_ptr<Impl> self, tcp::socket s, pt::Bytes first) {
    using namespace asio::experimental::awaitable_operators;
    tcp::socket d(s.get_executor());
    auto [ec] = co_await d.async_connect(self->cfg.Dest, kAwaitTuple);
    if (ec || !co_await write_all(d, first)) co_return;
    // The lambda captures nothing, so its coroutines depend only on their parameters: the two
    // sockets in this frame, which outlive both.
    auto pipe = [](tcp::socket& from, tcp::socket& to) -> Task<void> {
      std::vector<std::uint8_t> buf(16384);
      for (;;) {
        auto [e, n] = co_await from.async_read_some(asio::buffer(buf), kAwaitTuple);
        if (e) co_return;
        auto [we, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kAwaitTuple);
        if (we) co_return;
      }
    };
    auto up = pipe(s, d);
    auto down = pipe(d, s);
    // Whichever direction ends first cancels the other, so an end of stream from one side closes
    // both and is not passed on as a half-close.
    co_await (std::move(up) || std::move(down));
  }

  // Sends the whole server flight in one write, checks the client's Finished, then echoes. Any
  // failure returns, and the connection closes when Serve ends.
  static Task<void> Handshake(std::shared_ptr<Impl> self, tcp::socket& s, pt::Bytes ch, const Hello& h,
                              std::array<std::uint8_t, 32> auth_key) {
    const auto suite = pt::CipherSuite::kAes128GcmSha256;
    auto share = pt::KeyShare::Make(0x1d);
    if (!share) co_return;
    auto shared = share->Shared(h.x25519);
    if (!shared) co_return;
    pt::Bytes sh_body;
    {
      pt::Writer w(sh_body);
      // TLS 1.3 keeps the old version number in this field; the real one, 0x0304, goes in the
      // supported_versions extension below.
      w.U16(0x0303);
      pt::Bytes random(32);
      RAND_bytes(random.data(), 32);
      w.Raw(random);
      auto sid = w.Open(1);
      // A TLS 1.3 client checks that its session ID comes back unchanged.
      w.Raw(h.session_id);
      w.Close(sid);
      w.U16(0x1301);
      w.U8(0);
      auto exts = w.Open(2);
      w.U16(pt::ext::kKeyShare);
      auto ks = w.Open(2);
      w.U16(0x1d);
      auto ke = w.Open(2);
      w.Raw(share->Public());
      w.Close(ke);
      w.Close(ks);
      w.U16(pt::ext::kSupportedVersions);
      w.U16(2);
      w.U16(0x0304);
      w.Close(exts);
    }
    const pt::Bytes sh = pt::HandshakeMessage(2, sh_body);
    // The ServerHello goes out in the clear, so its record header is written by hand. With a
    // 32-byte session ID and share the body is 118 bytes and the message 122, giving 22 3 3 0 122.
    pt::Bytes wire = {22, 3, 3, static_cast<std::uint8_t>(sh.size() >> 8), static_cast<std::uint8_t>(sh.size())};
    wire.insert(wire.end(), sh.begin(), sh.end());
    // The compatibility change_cipher_spec, as servers send it.
    wire.insert(wire.end(), {20, 3, 3, 0, 1, 1});

    pt::Transcript t(pt::Hash::kSha256);
    // The transcript takes handshake messages only, without record headers or change_cipher_spec.
    // Both handshake secrets must be derived at this point, before a later message changes the
    // hash.
    t.Add(ch);
    t.Add(sh);
    pt::KeySchedule ks(pt::Hash::kSha256);
    ks.Early({});
    ks.Handshake(*shared);
    const pt::Bytes c_hs = ks.Derive("c hs traffic", t.Current());
    const pt::Bytes s_hs = ks.Derive("s hs traffic", t.Current());
    pt::RecordCipher seal_hs(suite, s_hs);
    pt::Bytes flight;
    // Adds a message to the transcript and the flight together, so the hash covers exactly what is
    // sent, in the same order.
    auto add = [&](const pt::Bytes& m) {
      t.Add(m);
      flight.insert(flight.end(), m.begin(), m.end());
    };
    add(pt::HandshakeMessage(8, pt::Bytes{0, 0}));
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    std::array<std::uint8_t, 32> proof_key = auth_key;
    // Flipping one bit spoils only the certificate's proof. The rest of the handshake stays valid,
    // so a client can fail on the proof alone.
    if (self->cfg.BadProof) proof_key[0] ^= 1;
    {
      pt::Bytes cert;
      pt::Writer w(cert);
      w.U8(0);
      auto list = w.Open(3);
      auto one = w.Open(3);
      w.Raw(temporary_certificate(key, self->cfg.ServerName, proof_key));
      w.Close(one);
      w.U16(0);
      w.Close(list);
      add(pt::HandshakeMessage(11, cert));
    }
    {
      const std::string_view label = "TLS 1.3, server CertificateVerify";
      // The signature covers the transcript up to and including Certificate, so the hash is taken
      // before this message is added. The signed content is 64 spaces, the 33-byte label, a zero
      // byte and the 32-byte hash: 130 bytes.
      const pt::Bytes th = t.Current();
      pt::Bytes content(64 + label.size() + 1 + th.size(), 0x20);
      std::memcpy(content.data() + 64, label.data(), label.size());
      content[64 + label.size()] = 0;
      std::memcpy(content.data() + 65 + label.size(), th.data(), th.size());
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      pt::Bytes sig(64);
      std::size_t len = sig.size();
      // The key is the one in the certificate, so this signature verifies normally even though the
      // certificate's own was replaced by the proof.
      EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
      EVP_DigestSign(md, sig.data(), &len, content.data(), content.size());
      EVP_MD_CTX_free(md);
      pt::Bytes cv;
      pt::Writer w(cv);
      w.U16(0x0807);
      auto sv = w.Open(2);
      w.Raw(sig);
      w.Close(sv);
      add(pt::HandshakeMessage(15, cv));
    }
    EVP_PKEY_free(key);
    add(pt::HandshakeMessage(20, pt::FinishedVerifyData(pt::Hash::kSha256, s_hs, t.Current())));
    // The hash up to the server's Finished serves twice: for both application traffic secrets and
    // for checking the client's Finished.
    const pt::Bytes server_done = t.Current();
    pt::Bytes rec = sealed(seal_hs, pt::ContentType::kHandshake, flight);
    wire.insert(wire.end(), rec.begin(), rec.end());
    ks.Master();
    pt::RecordCipher seal_app(suite, ks.Derive("s ap traffic", server_done));
    pt::RecordCipher open_app(suite, ks.Derive("c ap traffic", server_done));
    if (!co_await write_all(s, wire)) co_return;

    // The client's Finished, after its optional change_cipher_spec.
    pt::RecordCipher open_hs(suite, c_hs);
    pt::Bytes in;
    for (;;) {
      if (!co_await read_record(s, in)) co_return;
      if (in[0] == 20) continue;
      auto opened = open_hs.Open(in);
      if (!opened || opened->type != pt::ContentType::kHandshake) co_return;
      const pt::Bytes want = pt::HandshakeMessage(20, pt::FinishedVerifyData(pt::Hash::kSha256, c_hs, server_done));
      // The sizes are compared first, because the memory comparison reads want.size() bytes from
      // both. The client's Finished must therefore be alone in its record.
      if (opened->content.size() != want.size() || CRYPTO_memcmp(opened->content.data(), want.data(), want.size()) != 0)
        co_return;
      break;
    }
    // Counted only once the client's Finished verifies, so a client that rejects the certificate
    // never adds to it.
    ++self->accepted;
    // Echo until the client closes.
    for (;;) {
      if (!co_await read_record(s, in)) co_return;
      auto opened = open_app.Open(in);
      if (!opened || opened->type == pt::ContentType::kAlert) co_return;
      // Other record types are ignored without a reply, while an alert, close_notify included,
      // ends the echo above.
      if (opened->type != pt::ContentType::kApplicationData) continue;
      pt::Bytes out = sealed(seal_app, pt::ContentType::kApplicationData, opened->content);
      if (!co_await write_all(s, out)) co_return;
    }
  }
};

// Binds port 0 so that the kernel picks a free one, read back into port_. Returns null when
// opening, binding or listening fails.
std::shared_ptr<RealityServer> RealityServer::Start(const drovane::Executor& ex, RealityServerConfig cfg) {
  std::shared_ptr<RealityServer> srv(new RealityServer());
  // Set before anything can fail, because the destructor calls Close, which uses impl_ even on the
  // null return below.
  srv->impl_ = std::make_shared<Impl>(ex);
  srv->impl_->cfg = std::move(cfg);
  auto& a = srv->impl_->acceptor;
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  a.open(at.protocol(), ec);
  if (!ec) a.bind(at, ec);
  if (!ec) a.listen(64, ec);
  if (ec) return nullptr;
  srv->port_ = a.local_endpoint(ec).port();
  auto impl = srv->impl_;
  drovane::spawn(
      ex, [impl]() { return impl->Accept(); }, "reality test server accept");
  return srv;
}

RealityServer::~RealityServer() { Close(); }

// Only the first call acts. The acceptor is closed on its own executor, since the accept loop may
// be using it there. The close may thus happen after this returns, and connections being served
// are not ended.
void RealityServer::Close() {
  auto impl = impl_;
  std::lock_guard lk(impl->mu);
  if (impl->closed) return;
  impl->closed = true;
  asio::post(impl->acceptor.get_executor(), [impl] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
}

int RealityServer::accepted() const { return impl_->accepted.load(); }
int RealityServer::forwarded() const { return impl_->forwarded.load(); }

// Returns a copy made under the lock: the latest refusal, or empty when there was none. A later
// accepted client does not clear it.
std::string RealityServer::last_reason() const {
  std::lock_guard lk(impl_->mu);
  return impl_->reason;
}

// Gives the X25519 public key a client needs for this private key, or all zeros when the key
// object cannot be made.
std::array<std::uint8_t, 32> RealityServer::PublicKey(const std::array<std::uint8_t, 32>& private_key) {
  std::array<std::uint8_t, 32> pub{};
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), 32);
  std::size_t n = 32;
  if (k) EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
  EVP_PKEY_free(k);
  return pub;
}

}  // namespace kalvento::testing
