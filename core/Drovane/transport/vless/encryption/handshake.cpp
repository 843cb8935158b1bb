// The key exchange: the client hello with its chain of hop keys, the
// server reply, 0-RTT resumption with tickets and their clean-up.

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "platform/crypto/mlkem.h"
#include "transport/internal/io.h"
#include "transport/vless/encryption/common.h"
#include "transport/vless/encryption/handshake.h"

namespace drovane::transport::vless::encryption {

namespace asio = boost::asio;
namespace pc = platform::crypto;

namespace {

// Shared by all failed opens in both handshakes, so the text does not tell which record was
// refused.
const Error kAuthFailed = Error::New("cipher: message authentication failed");
// Explicit nonce for the server's key reply. That reply is sealed under the hop key, which the
// client's own hello records use too, so it needs a nonce apart from theirs. Both ends must pass
// the same value.
constexpr std::uint8_t kAllOnes[12] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr std::size_t kX25519Share = 32;
constexpr std::size_t kPublicKeys = pc::kMlKem768PublicKeyLen + 32;       // 1,216
constexpr std::size_t kSealedKeys = kPublicKeys + kTagLen;                // 1,232
constexpr std::size_t kServerKeys = pc::kMlKem768CiphertextLen + 32;      // 1,120
constexpr std::size_t kSealedServerKeys = kServerKeys + kTagLen;          // 1,136
constexpr std::size_t kSealedLength = 2 + kTagLen;                        // 18
// The value 32 also serves as the marker in the length field: a hello announcing exactly 32
// carries a ticket. A full handshake announces at least 1,232, so the two cannot be confused.
constexpr std::size_t kSealedTicket = 16 + kTagLen;                       // 32

// The CPU is asked once and the answer kept. AES-GCM needs both features: AES for the cipher and
// the carry-less multiply for its authentication.
bool hasAESGCM() {
  static const bool yes = __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
  return yes;
}

// Aborts when the generator fails, since callers have no error path and would go on with
// predictable keys. An empty span returns without a call.
void randomFill(std::span<std::uint8_t> p) {
  if (!p.empty() && RAND_bytes(p.data(), static_cast<int>(p.size())) != 1) std::abort();
}

// Both spans must hold 32 bytes. libsodium reports failure when the result is all zero, which
// happens for low order points; accepting it would give a shared secret known to anybody.
Result<Key32> x25519(std::span<const std::uint8_t> priv, std::span<const std::uint8_t> pub) {
  Key32 out{};
  if (crypto_scalarmult(out.data(), priv.data(), pub.data()) != 0)
    return Fail(Error::New("crypto/ecdh: bad X25519 remote ECDH input: low order point"));
  return out;
}

// Big-endian, so 1,232 becomes 04 d0. Values above 65,535 would lose their high bits, which is why
// total padding is capped at 65,553: less the 18-byte sealed length it just fits.
std::array<std::uint8_t, 2> be16(std::size_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

std::size_t shareLen(const HopKey& h) { return h.MLKEM ? pc::kMlKem768CiphertextLen : kX25519Share; }

// The first write holds head and the first padding piece, each further
// piece goes on its own; after piece j the gap j, on a timer.
Task<Status> sendPieces(net::Conn& c, std::span<const std::uint8_t> data, std::size_t head, const Padding& pad) {
  std::size_t off = 0;
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t j = 0; j < pad.Lens.size(); ++j) {
    // With a head of 1,298 and lengths {35, 200}, the first write has 1,333 bytes and the second
    // 200.
    const std::size_t n = (j == 0 ? head : 0) + pad.Lens[j];
    if (n > 0) {
      if (auto st = co_await WriteAll(c, data.subspan(off, n)); !st) co_return st;
      off += n;
    }
    // The gap is kept even when its piece was empty and wrote nothing.
    if (j < pad.Gaps.size() && pad.Gaps[j].count() > 0) {
      asio::steady_timer t(ex, pad.Gaps[j]);
      auto [ec] = co_await t.async_wait(kAwaitTuple);
      if (ec) co_return Fail(kCanceled);
    }
  }
  // Both callers size data as head plus Total, so the loop normally leaves nothing. With an empty
  // Lens the loop writes nothing and this sends the head.
  if (off < data.size()) co_return co_await WriteAll(c, data.subspan(off));
  co_return Status{};
}

// Seals the padding region at p (pad.Total bytes): its length, then zeros.
void sealPadding(AEAD& a, std::uint8_t* p, std::size_t total) {
  // The length counts the body's tag. A total of 35 gives a length of 17: one zero and 16 bytes of
  // tag. Total must be at least 34 or the subtraction wraps; the parser's minimum of 35 for the
  // first piece keeps it above that.
  const auto len = be16(total - kSealedLength);
  a.Seal(p, nullptr, len, {});
  std::uint8_t* body = p + kSealedLength;
  const std::size_t zeros = total - kSealedLength - kTagLen;
  std::memset(body, 0, zeros);
  // Sealed in place, with the tag landing in the last 16 bytes of the region.
  a.Seal(body, nullptr, std::span<const std::uint8_t>(body, zeros), {});
}

// Layout: 32 bytes of ML-KEM secret, 32 of X25519 secret, 32 of hop key. A resumed connection
// reuses the first 64 and changes only the hop part, so its record keys are still new.
std::array<std::uint8_t, 96> unite(std::span<const std::uint8_t, 64> pfs, const Key32& hop) {
  std::array<std::uint8_t, 96> u{};
  std::copy(pfs.begin(), pfs.end(), u.begin());
  std::copy(hop.begin(), hop.end(), u.begin() + 64);
  return u;
}

}  // namespace

// Client.

Task<Result<std::shared_ptr<CommonConn>>> ClientInstance::Handshake(net::ConnPtr conn) {
  if (keys_.empty()) co_return Fail(kUninitialized);
  // The choice is not announced to the server, which finds it by trying both ciphers on the first
  // sealed length.
  const bool use_aes = UseAESForTest.value_or(hasAESGCM());
  auto c = NewCommonConn(conn, use_aes);
  const Padding pad = CreatPadding(padding_lens_, padding_gaps_);
  const std::size_t R = relays_length_;
  // The 1,250 is the sealed length (18) plus the sealed keys (1,232). The buffer is sized for a
  // full handshake even if the ticket path below uses only its front.
  Bytes hello(16 + R + 1250 + pad.Total);
  // The order of the fill calls is observable: the vector test replaces the generator with a
  // counter and compares the whole hello, so moving a draw changes the expected bytes.
  fill(std::span(hello).first(16));
  const std::span<const std::uint8_t> random(hello.data(), 16);

  // The relay section: each hop's key share, masked, and the next hop's
  // digest under the hop's keystream.
  Key32 hop_key{};
  // Keystream of the previous hop, null for the first. For an X25519 hop followed by an ML-KEM
  // hop, the share lies at 16 to 47, the digest at 48 to 79 and the second share at 80 to 1,167.
  std::unique_ptr<CTR> prev;
  std::size_t off = 16;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    const HopKey& h = keys_[i];
    std::span<std::uint8_t> share(hello.data() + off, shareLen(h));
    if (!h.MLKEM) {
      Key32 priv{};
      fill(priv);
      crypto_scalarmult_base(share.data(), priv.data());
      auto s = x25519(priv, h.Public);
      OPENSSL_cleanse(priv.data(), priv.size());
      if (!s) co_return Fail(s.error());
      hop_key = *s;
    } else {
      std::array<std::uint8_t, 32> m{};
      fill(m);
      auto enc = pc::MlKem768Encapsulate(h.Public, m);
      if (!enc) co_return Fail(Error::New("mlkem: invalid encapsulation key"));
      std::copy(enc->ciphertext.begin(), enc->ciphertext.end(), share.begin());
      std::copy(enc->shared.begin(), enc->shared.end(), hop_key.begin());
    }
    // Keyed by the hop's public key, which the server holds as well, so it can lift the mask
    // before it has any shared secret.
    if (xor_mode_ != kNative) NewCTR(h.Public, random)->XORKeyStream(share);
    // The digest already used 32 bytes of this keystream, so the share gets the next 32. The
    // server must consume it in the same order, digest first.
    if (prev) prev->XORKeyStream(share.first(32));
    off += share.size();
    if (i + 1 < keys_.size()) {
      prev = NewCTR(hop_key, random);
      std::span<std::uint8_t> digest(hello.data() + off, 32);
      std::copy(keys_[i + 1].Hash.begin(), keys_[i + 1].Hash.end(), digest.begin());
      prev->XORKeyStream(digest);
      off += 32;
    }
  }
  // Keyed by the last hop's secret; the secrets of earlier hops only mask the next digest and the
  // start of the next share.
  auto hop = NewAEAD(random, hop_key, use_aes);

  if (seconds_ != 0) {
    // Expiry, key and ticket are read under one shared lock, because a full handshake on another
    // connection may replace them.
    std::shared_lock lock(mu_);
    if (std::chrono::steady_clock::now() < expire_) {
      c->UnitedKey = unite(pfs_key_, hop_key);
      // Announces 32, the marker by which the server takes the ticket path.
      hop->Seal(hello.data() + off, nullptr, be16(kSealedTicket), {});
      hop->Seal(hello.data() + off + kSealedLength, nullptr, ticket_, {});
      lock.unlock();
      // 16 random bytes, R, the 18-byte length and the 32-byte ticket: R + 66.
      const std::size_t n = R + 66;
      // Nothing is sent yet. The hello waits here to leave in one write with the first record, so
      // this path returns without touching the network.
      c->PreWrite.assign(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(n));
      c->Client = shared_from_this();
      // The sealed ticket bytes bind the record key to this hello; the server passes the same
      // sealed bytes. PeerAead stays unset because it depends on 16 random bytes the server has
      // yet to send.
      c->Aead = NewAEAD(std::span<const std::uint8_t>(hello.data() + off + kSealedLength, kSealedTicket), c->UnitedKey,
                        use_aes);
      if (xor_mode_ == kRandom)
        c->SetInner(std::make_shared<XorConn>(conn, NewCTR(c->UnitedKey, random), nullptr, n, 16));
      co_return c;
    }
  }

  // A full handshake: fresh ML-KEM-768 and X25519 keys.
  std::array<std::uint8_t, 64> seed{};
  fill(seed);
  auto mine = pc::MlKem768KeyGen(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  Key32 xpriv{};
  fill(xpriv);
  // Kept in plain form after sealing, because these bytes also go into the client's record cipher
  // further down.
  std::array<std::uint8_t, kPublicKeys> keys{};
  std::copy(mine.public_key.begin(), mine.public_key.end(), keys.begin());
  crypto_scalarmult_base(keys.data() + pc::kMlKem768PublicKeyLen, xpriv.data());
  // The length is sealed apart from the keys so that the server can find the cipher and the kind
  // of hello from 18 bytes alone.
  hop->Seal(hello.data() + off, nullptr, be16(kSealedKeys), {});
  off += kSealedLength;
  hop->Seal(hello.data() + off, nullptr, keys, {});
  off += kSealedKeys;
  // Offset is now 16 + R + 1,250, so the padding fills the buffer exactly to its end.
  sealPadding(*hop, hello.data() + off, pad.Total);

  if (auto st = co_await sendPieces(*conn, hello, off, pad); !st) co_return Fail(st.error());

  std::array<std::uint8_t, kSealedServerKeys> reply{};
  if (auto st = co_await ReadFull(*conn, reply); !st) co_return Fail(st.error());
  // Opened in place: from here the first 1,120 bytes of reply are the server's plain keys, used
  // three times below.
  if (!hop->Open(reply.data(), kAllOnes, reply, {})) co_return Fail(kAuthFailed);
  auto mlkem = pc::MlKem768Decapsulate(mine.secret_key, std::span(reply).first(pc::kMlKem768CiphertextLen));
  OPENSSL_cleanse(mine.secret_key.data(), mine.secret_key.size());
  if (!mlkem) co_return Fail(Error::New("mlkem: invalid ciphertext"));
  auto xs = x25519(xpriv, std::span(reply).subspan(pc::kMlKem768CiphertextLen, 32));
  OPENSSL_cleanse(xpriv.data(), xpriv.size());
  if (!xs) co_return Fail(xs.error());
  // The server joins the two secrets in the same order; a swap on one end would make the ticket
  // fail to open.
  std::array<std::uint8_t, 64> pfs{};
  std::copy(mlkem->begin(), mlkem->end(), pfs.begin());
  std::copy(xs->begin(), xs->end(), pfs.begin() + 32);
  c->UnitedKey = unite(pfs, hop_key);
  // Each direction is bound to its sender's public keys: the client's for writing, the server's
  // for reading. The server sets up the mirror image.
  c->Aead = NewAEAD(keys, c->UnitedKey, use_aes);
  c->PeerAead = NewAEAD(std::span(reply).first(kServerKeys), c->UnitedKey, use_aes);

  std::array<std::uint8_t, kSealedTicket> sealed{};
  // The ticket is the first record the server seals with its new cipher, so it has to be opened
  // before the padding length.
  if (auto st = co_await ReadFull(*conn, sealed); !st) co_return Fail(st.error());
  Ticket ticket{};
  if (!c->PeerAead->Open(ticket.data(), nullptr, sealed, {})) co_return Fail(kAuthFailed);
  // The first two ticket bytes carry the lifetime in seconds, so 02 58 means 600.
  const std::size_t lifetime = std::size_t{ticket[0]} << 8 | ticket[1];
  if (seconds_ != 0 && lifetime != 0) {
    // The three fields change together under the exclusive lock, so no reader can pair a ticket
    // with the key of another.
    std::unique_lock lock(mu_);
    expire_ = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime);
    pfs_key_ = pfs;
    ticket_ = ticket;
  }
  OPENSSL_cleanse(pfs.data(), pfs.size());
  // Just the length is read here. The padding body may still be held back by the server's gaps, so
  // PeerPadding records how much of it is yet to come and the handshake returns without waiting.
  std::array<std::uint8_t, kSealedLength> len{};
  if (auto st = co_await ReadFull(*conn, len); !st) co_return Fail(st.error());
  if (!c->PeerAead->Open(len.data(), nullptr, len, {})) co_return Fail(kAuthFailed);
  c->PeerPadding = std::size_t{len[0]} << 8 | len[1];
  if (xor_mode_ == kRandom)
    c->SetInner(std::make_shared<XorConn>(conn, NewCTR(c->UnitedKey, random), NewCTR(c->UnitedKey, ticket), 0,
                                          c->PeerPadding));
  co_return c;
}

// Server.

void ServerInstance::fill(std::span<std::uint8_t> p) const {
  // A test may install its own source; otherwise the bytes come from randomFill.
  if (random_) random_(p);
  else randomFill(p);
}

namespace {

// Exact reads that hand every byte to the fallback collector while it is on.
struct Reader {
  net::Conn& c;
  // Null turns collecting off. The reader owns neither the connection nor the buffer, so both must
  // outlive it.
  Bytes* fallback;
  Task<Status> operator()(std::span<std::uint8_t> p) {
    auto st = co_await ReadFull(c, p);
    if (fallback) fallback->insert(fallback->end(), p.begin(), p.end());
    co_return st;
  }
};

// Bytes 1 and 20 give "[1 20]".
std::string decimalList(std::span<const std::uint8_t> p) {
  std::string s = "[";
  for (std::size_t i = 0; i < p.size(); ++i) s += (i ? " " : "") + std::to_string(p[i]);
  return s + "]";
}

}  // namespace

Task<Result<std::shared_ptr<CommonConn>>> ServerInstance::Handshake(net::ConnPtr conn, Bytes* fallback) {
  if (secrets_.empty()) co_return Fail(kUninitialized);
  // The cipher is still unknown here, so true is provisional; UseAES is set once the trial below
  // has decided.
  auto c = NewCommonConn(conn, true);
  Reader read{*conn, fallback};
  const std::size_t R = relays_length_;
  Bytes head(16 + R);
  // The size follows from the configured hops alone, so a client with a different chain puts its
  // later fields at other offsets and fails a check below.
  if (auto st = co_await read(head); !st) co_return Fail(st.error());
  const std::span<const std::uint8_t> random(head.data(), 16);

  Key32 hop_key{};
  std::unique_ptr<CTR> prev;
  std::size_t off = 16;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    const HopKey& h = keys_[i];
    std::span<std::uint8_t> share(head.data() + off, shareLen(h));
    // This keystream has already lifted the digest in the previous round, so it stands at byte 32,
    // just where the client masked this share.
    if (prev) prev->XORKeyStream(share.first(32));
    if (xor_mode_ != kNative) NewCTR(h.Public, random)->XORKeyStream(share);
    if (!h.MLKEM) {
      // X25519 ignores this bit, so without the check a changed share would still lead to the same
      // hop key.
      if (share[31] & 0x80)
        co_return Fail(Error::New("the highest bit of the last byte of the peer-sent X25519 public key is not 0"));
      auto s = x25519(secrets_[i].X25519, share);
      if (!s) co_return Fail(s.error());
      hop_key = *s;
    } else {
      // Constant time, with implicit rejection: a tampered share gives a
      // key that opens nothing.
      auto k = pc::MlKem768Decapsulate(secrets_[i].DecapsulationKey, share);
      if (!k) co_return Fail(Error::New("mlkem: invalid ciphertext"));
      hop_key = *k;
    }
    off += share.size();
    if (i + 1 < keys_.size()) {
      prev = NewCTR(hop_key, random);
      std::span<std::uint8_t> digest(head.data() + off, 32);
      prev->XORKeyStream(digest);
      // A client that used another key for the earlier hop leaves noise here, so the exchange
      // stops before the next share is processed.
      if (!std::equal(digest.begin(), digest.end(), keys_[i + 1].Hash.begin()))
        co_return Fail(Errorf("unexpected hash32: {}", decimalList(digest)));
      off += 32;
    }
  }

  // The client's cipher, by trial.
  bool use_aes = true;
  auto hop = NewAEAD(random, hop_key, use_aes);
  std::array<std::uint8_t, kSealedLength> sealed_len{};
  if (auto st = co_await read(sealed_len); !st) co_return Fail(st.error());
  std::array<std::uint8_t, 2> len_bytes{};
  // The plain bytes go to a separate buffer, which keeps sealed_len intact for the second try with
  // the other cipher.
  if (!hop->Open(len_bytes.data(), nullptr, sealed_len, {})) {
    use_aes = false;
    hop = NewAEAD(random, hop_key, use_aes);
    if (!hop->Open(len_bytes.data(), nullptr, sealed_len, {})) co_return Fail(kAuthFailed);
  }
  c->UseAES = use_aes;
  // The peer has now shown that it knows the hop key, so its bytes are no longer wanted by the
  // fallback; what was collected is dropped and collecting stops.
  if (fallback) fallback->clear();
  read.fallback = nullptr;
  const std::size_t length = std::size_t{len_bytes[0]} << 8 | len_bytes[1];

  if (length == kSealedTicket) {
    // Both bounds are zero for a lifetime of "0s", so the hello is refused before its ticket is
    // read.
    if (seconds_from_ == 0 && seconds_to_ == 0) co_return Fail(kZeroRTTNotAllowed);
    std::array<std::uint8_t, kSealedTicket> sealed{};
    if (auto st = co_await read(sealed); !st) co_return Fail(st.error());
    Ticket ticket{};
    // Opened into a separate buffer, because the sealed form is needed again as input to PeerAead.
    if (!hop->Open(ticket.data(), nullptr, sealed, {})) co_return Fail(kAuthFailed);
    std::shared_ptr<ServerSession> session = tables_ ? find(ticket) : nullptr;
    if (session) {
      // Lookup and insertion happen under one lock, so two connections carrying the same hello
      // cannot both pass.
      std::lock_guard lock(session->Mu);
      const std::string k(hop_key.begin(), hop_key.end());
      // Clients draw new shares for each hello, so a hop key seen before under this ticket means a
      // repeated hello.
      if (session->NfsKeys.contains(k)) co_return Fail(kReplayDetected);
      // A full replay set: the ticket has been used enough.
      if (session->NfsKeys.size() >= kMaxReplayKeys) session.reset();
      else session->NfsKeys.insert(k);
    }
    if (!session) {
      // Noise the client's record layer refuses, so that it drops its ticket.
      Bytes noise(static_cast<std::size_t>(randBetween(1279, 2279)));
      // Redrawn until the first five bytes are no valid record header; otherwise the client could
      // take the noise for a record and wait for its body.
      do {
        fill(noise);
      } while (DecodeHeader(std::span<const std::uint8_t, 5>(noise.data(), 5)));
      (void)co_await WriteAll(*conn, noise);
      co_return Fail(kExpiredTicket);
    }
    // The stored secret comes from the full handshake that issued the ticket, the hop key from
    // this hello.
    c->UnitedKey = unite(session->PfsKey, hop_key);
    // These 16 bytes leave ahead of the first record and key the server's direction; the client
    // needs them to build its reading cipher.
    c->PreWrite.resize(16);
    fill(c->PreWrite);
    c->Aead = NewAEAD(c->PreWrite, c->UnitedKey, use_aes);
    c->PeerAead = NewAEAD(sealed, c->UnitedKey, use_aes);
    if (xor_mode_ == kRandom)
      c->SetInner(std::make_shared<XorConn>(conn, NewCTR(c->UnitedKey, c->PreWrite), NewCTR(c->UnitedKey, random),
                                            16, 0));
    co_return c;
  }

  // 1,231 is refused and 1,232 is the exact size. A longer field is accepted, but only the first
  // 1,216 plain bytes are used.
  if (length < kSealedKeys) co_return Fail(kTooShortLength);
  Bytes keys(length);
  if (auto st = co_await read(keys); !st) co_return Fail(st.error());
  if (!hop->Open(keys.data(), nullptr, keys, {})) co_return Fail(kAuthFailed);
  std::array<std::uint8_t, 32> m{};
  fill(m);
  auto enc = pc::MlKem768Encapsulate(std::span(keys).first(pc::kMlKem768PublicKeyLen), m);
  if (!enc) co_return Fail(Error::New("mlkem: invalid encapsulation key"));
  Key32 xpriv{};
  fill(xpriv);
  std::array<std::uint8_t, kServerKeys> mine{};
  std::copy(enc->ciphertext.begin(), enc->ciphertext.end(), mine.begin());
  crypto_scalarmult_base(mine.data() + pc::kMlKem768CiphertextLen, xpriv.data());
  auto xs = x25519(xpriv, std::span(keys).subspan(pc::kMlKem768PublicKeyLen, 32));
  OPENSSL_cleanse(xpriv.data(), xpriv.size());
  if (!xs) co_return Fail(xs.error());
  std::array<std::uint8_t, 64> pfs{};
  std::copy(enc->shared.begin(), enc->shared.end(), pfs.begin());
  std::copy(xs->begin(), xs->end(), pfs.begin() + 32);
  c->UnitedKey = unite(pfs, hop_key);
  c->PeerAead = NewAEAD(std::span(keys).first(kPublicKeys), c->UnitedKey, use_aes);
  c->Aead = NewAEAD(mine, c->UnitedKey, use_aes);

  Ticket ticket{};
  fill(ticket);
  // A range such as "300-600s" is drawn from directly. A single number gives 50 to 99 percent of
  // it, so "600s" yields 300 to 594 seconds, and "0s" yields 0.
  const std::int64_t lifetime = seconds_to_ != 0 ? randBetween(seconds_from_, seconds_to_)
                                                 : randBetween(50, 100) * seconds_from_ / 100;
  // Overwrites two of the 16 random bytes, leaving 14 to identify the ticket.
  ticket[0] = static_cast<std::uint8_t>(lifetime >> 8);
  ticket[1] = static_cast<std::uint8_t>(lifetime);
  if (lifetime > 0 && tables_) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Stored before the reply goes out, because the client may come back with the ticket as soon
    // as it has read it.
    issue(ticket, pfs, now);
  }
  OPENSSL_cleanse(pfs.data(), pfs.size());

  const Padding pad = CreatPadding(padding_lens_, padding_gaps_);
  Bytes reply(kSealedServerKeys + kSealedTicket + pad.Total);
  hop->Seal(reply.data(), kAllOnes, mine, {});
  // The first record under the new cipher; the client opens ticket, padding length and padding in
  // this same order.
  c->Aead->Seal(reply.data() + kSealedServerKeys, nullptr, ticket, {});
  sealPadding(*c->Aead, reply.data() + kSealedServerKeys + kSealedTicket, pad.Total);
  if (auto st = co_await sendPieces(*conn, reply, kSealedServerKeys + kSealedTicket, pad); !st)
    co_return Fail(st.error());

  // The client's padding.
  if (auto st = co_await read(sealed_len); !st) co_return Fail(st.error());
  if (!hop->Open(len_bytes.data(), nullptr, sealed_len, {})) co_return Fail(kAuthFailed);
  Bytes padding(std::size_t{len_bytes[0]} << 8 | len_bytes[1]);
  if (auto st = co_await read(padding); !st) co_return Fail(st.error());
  if (!hop->Open(padding.data(), nullptr, padding, {})) co_return Fail(kAuthFailed);

  // Both counts are 0 because the server has by now sent its own padding and read the client's.
  if (xor_mode_ == kRandom)
    c->SetInner(std::make_shared<XorConn>(conn, NewCTR(c->UnitedKey, ticket), NewCTR(c->UnitedKey, random), 0, 0));
  co_return c;
}

// Tickets' clean-up: once a minute, until Close.

void ServerInstance::startCleanup() {
  auto ex = io_pool().next();
  auto timer = std::make_shared<asio::steady_timer>(ex);
  cleanup_ = timer;
  // The task holds the timer and the tables but not the instance, so the server can be destroyed
  // while a wait is pending.
  spawn(
      ex,
      [timer, tables = tables_]() -> Task<void> {
        for (;;) {
          timer->expires_after(std::chrono::seconds(60));
          auto [ec] = co_await timer->async_wait(kAwaitTuple);
          if (ec) co_return;
          // The number of the current minute since the epoch, by which cleanTables picks what to
          // remove.
          const auto m = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() /
                         60;
          if (!cleanTables(*tables, m)) co_return;
        }
      },
      "vless encryption ticket clean-up");
}

Status ServerInstance::Close() {
  if (tables_) {
    std::unique_lock lock(tables_->Mu);
    // Set before the cancel below, since a cancel reaches only a wait that is already pending.
    tables_->Closed = true;
  }
  // The exchange leaves a null pointer, so a second Close finds no timer. The cancel is posted to
  // the timer's own executor because an asio timer must not be used from two threads at once.
  if (auto timer = std::static_pointer_cast<asio::steady_timer>(std::exchange(cleanup_, nullptr)))
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  return {};
}

// Bounded handshakes.

namespace {

// Races the handshake against the end of ctx. If the handshake finishes first its result is
// returned; otherwise its task is cancelled, the stream closed and the context's error reported. A
// null ctx, or one that cannot end, adds no race.
template <typename T>
Task<Result<T>> within(Task<Result<T>> op, const Context::Ptr& ctx, const net::ConnPtr& conn) {
  using namespace asio::experimental::awaitable_operators;
  if (!ctx || !ctx->CanEnd()) co_return co_await std::move(op);
  auto r = co_await (std::move(op) || ctx->Wait());
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  (void)conn->Close();
  co_return Fail(ctx->Err() ? ctx->Err() : kCanceled);
}

}  // namespace

Task<Result<std::shared_ptr<CommonConn>>> ClientHandshake(ClientInstancePtr inst, net::ConnPtr conn,
                                                          Context::Ptr ctx) {
  // The parameters are taken by value, so this coroutine keeps instance and stream alive while the
  // member coroutine runs on them.
  co_return co_await within(inst->Handshake(conn), ctx, conn);
}

Task<Result<std::shared_ptr<CommonConn>>> ServerHandshake(ServerInstancePtr inst, net::ConnPtr conn,
                                                          std::chrono::steady_clock::duration limit) {
  auto ctx = Context::WithTimeout(Context::Background(), limit, conn->executor());
  auto r = co_await within(inst->Handshake(conn), ctx, conn);
  // Ends the context once the handshake is over, so its timeout does not stay pending.
  ctx->Cancel();
  co_return r;
}

}  // namespace drovane::transport::vless::encryption
