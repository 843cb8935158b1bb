/*
 * Turns a byte connection into an encrypted stream in the 2022 format, with the key parsing, key
 * derivation and salt store that this takes. Method::New parses a password once; the streams it
 * wraps around connections hold on to it and share its keys and salts. Reading is one loop in
 * Stream2022 that gathers a complete sealed unit and opens it, leaving header units to the client
 * or server subclass. Writing puts a salt and a header in front of the first payload, then sends
 * chunks. Each direction counts its own nonces, so units must be sealed and opened in wire order.
 */
#include "transport/shadowsocks/core/ss2022.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/net/layer.h"
#include "platform/crypto/blake3.h"
#include "transport/internal/io.h"
#include "transport/shadowsocks/core/ss2022_internal.h"
#include "transport/socks5/socks5.h"

namespace drovane::transport::ss2022 {

// Streams and datagrams share this value, so a failed open reads the same whichever unit or packet
// it was.
const Error kAuthFailed = Error::New("cipher: message authentication failed");

namespace {

struct Row {
  std::string_view name;
  // Bytes in a key; salts and session subkeys of a stream have this length too.
  std::size_t key;
  // Permits identity headers here; the datagram code also picks its packet layout by it.
  bool aes;
  shadowaead::Primitive stream;
  // Differs from stream in the ChaCha rows, whose datagrams carry a random 24-byte nonce instead
  // of a counted one.
  shadowaead::Primitive packet;
};

constexpr Row kRows[] = {
    {"2022-blake3-aes-128-gcm", 16, true, shadowaead::Primitive::kAESGCM, shadowaead::Primitive::kAESGCM},
    {"2022-blake3-aes-256-gcm", 32, true, shadowaead::Primitive::kAESGCM, shadowaead::Primitive::kAESGCM},
    {"2022-blake3-chacha20-poly1305", 32, false, shadowaead::Primitive::kChacha20, shadowaead::Primitive::kXChacha20},
    {"2022-blake3-chacha8-poly1305", 32, false, shadowaead::Primitive::kChacha8, shadowaead::Primitive::kXChacha8},
    {"2022-blake3-aes-128-ccm", 16, true, shadowaead::Primitive::kAESCCM, shadowaead::Primitive::kAESCCM},
    {"2022-blake3-aes-256-ccm", 32, true, shadowaead::Primitive::kAESCCM, shadowaead::Primitive::kAESCCM},
};

// Strict decoder: the text must be non-empty, padded, and a multiple of four long. Each group of
// four characters gives 24 bits, from which padding drops one or two bytes. A 16-byte key is
// therefore 24 characters with two '=' at the end, and a 32-byte key 44 characters with one.
Result<std::vector<std::uint8_t>> base64(std::string_view s) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.empty() || s.size() % 4 != 0) return Fail(Error::New("bad base64 length"));
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + k];
      // Padding counts only in the last two places of the last group; elsewhere '=' goes on to
      // val, which has no value for it.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // After one '=' only another may follow, so "QQ=Q" fails.
      if (pad > 0 || (v[k] = val(c)) < 0) return Fail(Error::New("bad base64 text"));
    }
    const std::uint32_t w = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 | v[3];
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(w));
  }
  return out;
}

}  // namespace

// ---- helpers shared with the datagram side ----

void RandomFill(std::span<std::uint8_t> p) {
  // A failing generator ends the process, since going on would send predictable salts, nonces or
  // session identifiers.
  if (!p.empty() && RAND_bytes(p.data(), static_cast<int>(p.size())) != 1) std::abort();
}

std::size_t RandomPadding() {
  std::uint16_t r = 0;
  RandomFill({reinterpret_cast<std::uint8_t*>(&r), sizeof r});
  // The modulo gives 0 to 899, so the result is 1 to 900 and a caller that wants padding gets at
  // least one byte.
  return 1 + r % kMaxPadding;
}

// Writes the low n bytes of v, most significant first. Higher bits are dropped, so the caller
// keeps v in range: 300 in two bytes is stored as 1, 44.
void PutBE(std::uint8_t* p, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
// n is at most 8; with more, the first bytes would be shifted out.
std::uint64_t GetBE(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

std::uint64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// Both ends count: a stamp 30 seconds old or 30 ahead passes, 31 fails. The difference is signed
// because a past stamp would wrap around in unsigned arithmetic.
bool FreshTimestamp(std::uint64_t ts, std::chrono::system_clock::time_point now) {
  const auto n = static_cast<std::int64_t>(UnixSeconds(now));
  const auto d = static_cast<std::int64_t>(ts) - n;
  return d <= kTimestampWindow.count() && d >= -kTimestampWindow.count();
}

// in and out are 16 bytes each. A 16-byte key selects AES-128 and any other size AES-256, so other
// keys must have 32 bytes. The fetched ciphers are shared by all threads; the context is one per
// thread and set up again on each call, which spares an allocation per block.
void AESBlock(std::span<const std::uint8_t> key, const std::uint8_t* in, std::uint8_t* out, bool encrypt) {
  static const EVP_CIPHER* const c128 = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  static const EVP_CIPHER* const c256 = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  thread_local std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(),
                                                                               EVP_CIPHER_CTX_free);
  int n = 0;
  // Padding is switched off after the init, as decryption would otherwise hold the block back
  // instead of writing it.
  if (EVP_CipherInit_ex(ctx.get(), key.size() == 16 ? c128 : c256, nullptr, key.data(), nullptr, encrypt ? 1 : 0) !=
          1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || EVP_CipherUpdate(ctx.get(), out, &n, in, 16) != 1)
    std::abort();
}

std::array<std::uint8_t, 16> KeyHash(std::span<const std::uint8_t> key) {
  std::array<std::uint8_t, 16> h{};
  platform::crypto::Blake3(key, h);
  return h;
}

// The output is as long as the key, so one function serves the 16-byte and 32-byte methods. key
// and salt are joined without a separator, which stays unambiguous because the key size is fixed
// for a method.
std::vector<std::uint8_t> DeriveKey(std::string_view context, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> salt) {
  std::vector<std::uint8_t> material(key.begin(), key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  std::vector<std::uint8_t> out(key.size());
  platform::crypto::Blake3DeriveKey(context, material, out);
  // The joined buffer holds the raw key, so it is wiped before its memory is freed.
  OPENSSL_cleanse(material.data(), material.size());
  return out;
}

// ---- salts ----

SaltStore::Verdict SaltStore::Check(std::span<const std::uint8_t> salt, std::chrono::steady_clock::time_point now) {
  // Lookup and insertion happen under one lock, so two connections presenting the same salt at
  // once cannot both get kNew.
  std::lock_guard lk(mu_);
  // Entries stand in arrival order, so expiry looks only at the front. It runs before the lookup:
  // with a retention of 60 seconds, a salt added at second 0 is dropped by a check at second 60
  // and counts as new again, and the room it frees is there for the capacity test.
  while (!order_.empty() && now - order_.front().first >= retention_) {
    set_.erase(order_.front().second);
    order_.pop_front();
  }
  std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
  // Tested before the capacity, so a replay is reported as one even when the store is full.
  if (set_.contains(key)) return Verdict::kReplay;
  if (set_.size() >= cap_) return Verdict::kFull;
  set_.insert(key);
  // set_ answers the lookups and order_ drives the expiry. A salt missing from order_ would never
  // leave set_.
  order_.emplace_back(now, std::move(key));
  return Verdict::kNew;
}

std::size_t SaltStore::Size() const {
  std::lock_guard lk(mu_);
  return set_.size();
}

// ---- method ----

bool IsMethod(std::string_view name) {
  return std::any_of(std::begin(kRows), std::end(kRows), [&](const Row& r) { return r.name == name; });
}

// Finds the method's row, then splits the password at colons and decodes each part. An empty part,
// as after a trailing colon, fails as a bad key. A null now falls back to the system clock. The
// result has to live in a shared_ptr, because ClientConn and ServerConn call shared_from_this.
Result<std::shared_ptr<Method>> Method::New(std::string_view name, std::string_view password, Clock now) {
  const Row* row = nullptr;
  for (const auto& r : kRows)
    if (r.name == name) row = &r;
  if (!row) return Fail(Errorf("unknown method: {}", name));
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Method> m(new Method());
  m->name_ = std::string(name);
  m->key_size_ = row->key;
  m->aes_ = row->aes;
  m->stream_ = row->stream;
  m->packet_ = row->packet;
  m->now_ = now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); });
  m->salts_ = std::make_shared<SaltStore>();
  std::size_t start = 0;
  for (;;) {
    // When no colon is left, the rest of the text is the last key; a password without colons is
    // one key.
    const auto colon = password.find(':', start);
    const auto text = password.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    auto key = base64(text);
    if (!key || key->size() != row->key)
      return Fail(Errorf("bad key: {} needs base64 of {} bytes", name, row->key));
    m->keys_.push_back(std::move(*key));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (m->keys_.size() > 1 && !row->aes) return Fail(Errorf("identity headers are not defined for {}", name));
  // Index 0 is left out, as on a server it is the server's own key. The map holds indexes into
  // keys_, which stays as it is from here on. Of two equal user keys, emplace keeps the first.
  for (std::size_t i = 1; i < m->keys_.size(); ++i) {
    const auto h = KeyHash(m->keys_[i]);
    m->users_.emplace(std::string(h.begin(), h.end()), i);
  }
  return m;
}

std::unique_ptr<shadowaead::AEAD> Method::StreamAEAD(std::vector<std::uint8_t> subkey) const {
  return shadowaead::NewAEAD(stream_, std::move(subkey));
}
std::unique_ptr<shadowaead::AEAD> Method::PacketAEAD(std::vector<std::uint8_t> key) const {
  return shadowaead::NewAEAD(packet_, std::move(key));
}

// The pointer goes into keys_ and is valid as long as the Method lives. With a single key the hash
// is not looked at.
const std::vector<std::uint8_t>* Method::UserByHash(std::span<const std::uint8_t> hash) const {
  if (!HasUsers()) return &keys_[0];
  auto it = users_.find(std::string(hash.begin(), hash.end()));
  return it == users_.end() ? nullptr : &keys_[it->second];
}

// ---- streams ----

namespace {

// Type, timestamp in seconds, and length of the variable part that follows.
constexpr std::size_t kRequestFixed = 1 + 8 + 2;
// The wire buffer starts small (an idle stream holds little) and grows to
// kBulkInSize once a read fills it, or to what one chunk needs.
constexpr std::size_t kInSize = 16 * 1024;
constexpr std::size_t kBulkInSize = 256 * 1024;

// The bytes of one write, kept from write to write: grown without
// initialising what the sealing overwrites anyway.
class Out {
 public:
  // Keeps the capacity, so later writes of no greater size allocate nothing.
  void Clear() noexcept { len_ = 0; }
  // Returns n uninitialised bytes at the end, which the caller must fill. The pointer holds only
  // until the next Grow, which may move the buffer. Capacity at least doubles: a full buffer of
  // 100 asked for 50 more becomes max(150, 200) = 200.
  std::uint8_t* Grow(std::size_t n) {
    if (len_ + n > cap_) {
      const std::size_t cap = std::max(len_ + n, 2 * cap_);
      std::unique_ptr<std::uint8_t[]> b(new std::uint8_t[cap]);
      if (len_ > 0) std::memcpy(b.get(), buf_.get(), len_);
      buf_ = std::move(b);
      cap_ = cap;
    }
    std::uint8_t* at = buf_.get() + len_;
    len_ += n;
    return at;
  }
  // b must not point into this buffer, as Grow may free the old memory before the copy.
  void Append(std::span<const std::uint8_t> b) {
    if (!b.empty()) std::memcpy(Grow(b.size()), b.data(), b.size());
  }
  std::span<const std::uint8_t> Bytes() const noexcept { return {buf_.get(), len_}; }

 private:
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0, len_ = 0;
};

// Sealing with a little-endian counter nonce.
struct Sealer {
  // Null until a salt has given the subkey; Seal and Open need it set.
  std::unique_ptr<shadowaead::AEAD> aead;
  // Starts at zero for a new subkey and steps once per unit, so a chunk uses two values, one for
  // its length and one for its payload.
  std::array<std::uint8_t, 12> nonce{};

  // Copies the plaintext into out and seals it there, which takes kTag bytes more than in. A
  // failure aborts, since the stream cannot go on with a unit left out.
  void Seal(std::span<const std::uint8_t> in, Out& out) {
    std::uint8_t* at = out.Grow(in.size() + kTag);
    if (!in.empty()) std::memcpy(at, in.data(), in.size());
    if (!aead->Seal(nonce, std::span<const std::uint8_t>(at, in.size()), at)) std::abort();
    shadowaead::IncrementNonce(nonce);
  }
  // Opens in into out (in itself, or a buffer of in.size() - kTag bytes).
  bool Open(std::span<std::uint8_t> in, std::uint8_t* out) {
    const bool ok = static_cast<bool>(aead->Open(nonce, in, out));
    // Stepped on failure too. ReadPayload treats a failed open as final, so the count never has to
    // be taken back.
    shadowaead::IncrementNonce(nonce);
    return ok;
  }
  bool Open(std::span<std::uint8_t> in) { return Open(in, in.data()); }
};

// Chunks after the headers: a sealed length, then the sealed payload.
void sealChunks(Sealer& s, std::span<const std::uint8_t> p, Out& out) {
  while (!p.empty()) {
    // At most 0xFFFF, so the length fits its two bytes: 70000 bytes go out as chunks of 65535 and
    // 4465. An empty p writes nothing, and thus no chunk of length zero, which the reader refuses.
    const std::size_t n = std::min(p.size(), kMaxChunk);
    std::uint8_t len[2];
    PutBE(len, n, 2);
    s.Seal(len, out);
    s.Seal(p.first(n), out);
    p = p.subspan(n);
  }
}

// The shared read side: wire bytes buffered, opened chunk by chunk. A read
// changes state only once a whole unit is on hand, so a cancelled read of
// the connection below loses nothing.
class Stream2022 : public net::CodecLayer {
 public:
  Stream2022(net::ConnPtr inner, MethodPtr m) : CodecLayer(std::move(inner)), m_(std::move(m)) {}
  ~Stream2022() override {
    // Units are opened in place, so the buffer may still hold plaintext.
    if (!in_.empty()) OPENSSL_cleanse(in_.data(), in_.size());
  }

 protected:
  // The next unit's wire size, or 0 when the stream is in a state to take
  // plaintext; Consume opens it (false: the stream is unusable).
  virtual std::size_t HeaderNeed() = 0;
  // unit lies in the wire buffer and already counts as consumed. Whatever is needed later must be
  // copied, or handed out through Deliver.
  virtual Status ConsumeHeader(std::span<std::uint8_t> unit) = 0;

  // Each turn of the loop does the first thing it can: hand out plaintext left over, open one
  // buffered unit, or read more wire bytes. With room in p it returns at least one byte or an
  // error, never an empty success. A bad header, tag or length is kept in fatal_ for later reads,
  // as the stream cannot be picked up again after it.
  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override {
    if (p.empty()) co_return net::IoResult{};
    if (fatal_) co_return net::IoResult{0, fatal_};
    for (;;) {
      // This has to come first: the plaintext lies in in_, and the move and the read further down
      // would overwrite it.
      if (plain_len_ > 0) {
        const std::size_t k = std::min(plain_len_, p.size());
        std::memcpy(p.data(), in_.data() + plain_at_, k);
        plain_at_ += k;
        plain_len_ -= k;
        co_return net::IoResult{k, {}};
      }
      std::size_t need = HeaderNeed();
      bool header = need > 0;
      // With next_len_ at -1 a sealed length of 2 + kTag bytes is due, otherwise the payload of
      // that length.
      if (!header) need = next_len_ >= 0 ? static_cast<std::size_t>(next_len_) + kTag : 2 + kTag;
      if (end_ - begin_ >= need) {
        std::span<std::uint8_t> unit(in_.data() + begin_, need);
        begin_ += need;
        if (header) {
          if (Status s = ConsumeHeader(unit); !s) {
            fatal_ = s.error();
            co_return net::IoResult{0, fatal_};
          }
          continue;
        }
        if (next_len_ >= 0 && p.size() >= unit.size() - kTag) {
          // The whole chunk fits the caller's room: opened straight into it.
          next_len_ = -1;
          if (!r_.Open(unit, p.data())) {
            fatal_ = kAuthFailed;
            co_return net::IoResult{0, fatal_};
          }
          co_return net::IoResult{unit.size() - kTag, {}};
        }
        if (!r_.Open(unit)) {
          fatal_ = kAuthFailed;
          co_return net::IoResult{0, fatal_};
        }
        if (next_len_ < 0) {
          // The length was opened in place, so it is the first two bytes of unit. The next turn
          // waits for that many bytes plus the tag.
          next_len_ = static_cast<std::ptrdiff_t>(GetBE(unit.data(), 2));
          if (next_len_ == 0) {
            fatal_ = Error::New("zero-length chunk");
            co_return net::IoResult{0, fatal_};
          }
        } else {
          Deliver(unit.data(), unit.size() - kTag);
          next_len_ = -1;
        }
        continue;
      }
      // A read error waits until the buffered bytes cannot make up a unit, so data that came
      // before or with it still gets out. Bytes left over mean a unit was cut short, and the error
      // becomes kUnexpectedEOF.
      if (read_err_) co_return net::IoResult{0, end_ == begin_ ? read_err_ : kUnexpectedEOF};
      if (in_.empty()) in_.resize(kInSize);
      // Bytes move down only when the tail has no room for a full unit. Together with the growth
      // below this leaves at least one free byte, so the read is never given an empty span.
      if (begin_ > 0 && in_.size() - end_ < need) {
        std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      // Either condition leads to at least 256 KiB at once: a 20000-byte chunk needs 20016 bytes
      // with its tag, more than the initial 16384, and the buffer becomes 262144.
      if (in_.size() < need || (filled_ && in_.size() < kBulkInSize)) in_.resize(std::max(need, kBulkInSize));
      const std::size_t room = in_.size() - end_;
      auto r = co_await inner_->Read(std::span(in_.data() + end_, room));
      end_ += r.n;
      filled_ = r.n == room;
      if (r.err) read_err_ = r.err;
    }
  }

  // Plaintext in the wire buffer, at the unit just consumed, to hand out
  // before anything else is read.
  void Deliver(const std::uint8_t* at, std::size_t n) {
    plain_at_ = static_cast<std::size_t>(at - in_.data());
    plain_len_ = n;
  }
  // A payload chunk of n bytes comes next (no length chunk before it).
  void ExpectPayload(std::size_t n) { next_len_ = static_cast<std::ptrdiff_t>(n); }

  MethodPtr m_;
  // Each direction has its own subkey and nonce count: r_ belongs to the reads, w_ to the writes.
  Sealer r_, w_;

 private:
  std::vector<std::uint8_t> in_;
  // Wire bytes not yet consumed lie from begin_ up to end_ in in_.
  std::size_t begin_ = 0, end_ = 0;
  std::size_t plain_at_ = 0, plain_len_ = 0;
  // Length of the payload chunk due next, or -1 when a length chunk is due.
  std::ptrdiff_t next_len_ = -1;
  bool filled_ = false;  // the last read filled all the room it had
  // read_err_ comes from the connection and waits for buffered units to be used up; fatal_ ends
  // reading at once.
  Error read_err_, fatal_;
};

class ClientStream final : public Stream2022 {
 public:
  using Stream2022::Stream2022;

 private:
  // State 0 waits for the salt, 1 for the response header, and in 2 only chunks remain. The header
  // repeats the request's salt, so with a 16-byte key it takes 1 + 8 + 16 + 2 + 16 = 43 bytes.
  std::size_t HeaderNeed() override {
    if (state_ == 0) return m_->KeySize();
    if (state_ == 1) return 1 + 8 + m_->KeySize() + 2 + kTag;
    return 0;
  }

  Status ConsumeHeader(std::span<std::uint8_t> unit) override {
    if (state_ == 0) {
      // The salt arrives in the clear and proves nothing yet; a wrong one shows when the header
      // fails to open.
      r_.aead = m_->StreamAEAD(DeriveKey(kSessionContext, m_->Keys().back(), unit));
      state_ = 1;
      return {};
    }
    if (!r_.Open(unit)) return Fail(kAuthFailed);
    const std::size_t ks = m_->KeySize();
    if (unit[0] != 1) return Fail(Error::New("bad response header type"));
    if (!FreshTimestamp(GetBE(unit.data() + 1, 8), m_->Now())) return Fail(Error::New("response timestamp out of window"));
    // Without the sent_ test, an early response would be compared with a salt_ that is still zero
    // or being filled. The acquire pairs with the release in WritePayload, so whoever sees true
    // also sees the finished salt.
    if (!sent_.load(std::memory_order_acquire) || std::memcmp(unit.data() + 9, salt_.data(), ks) != 0)
      return Fail(Error::New("response for another request"));
    const std::size_t n = GetBE(unit.data() + 9 + ks, 2);
    state_ = 2;
    // The header carries the first chunk's length, so its payload follows without a length chunk.
    // With zero, the reader goes on to an ordinary length chunk.
    if (n > 0) ExpectPayload(n);
    return {};
  }

  // The first write must start with a whole SOCKS address. It gathers salt, identity headers,
  // request header and any payload in one buffer, so that they are handed on together; later
  // writes are chunks alone. The count returned on success includes the address.
  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override {
    Out& out = out_;
    out.Clear();
    if (!sent_.load(std::memory_order_relaxed)) {
      const std::size_t alen = socks5::AddrLen(p);
      if (alen == 0 || alen > p.size()) co_return net::IoResult{0, Error::New("no destination before the payload")};
      const auto& keys = m_->Keys();
      const std::size_t ks = m_->KeySize();
      RandomFill(std::span(salt_).first(ks));
      const auto salt = std::span<const std::uint8_t>(salt_).first(ks);
      w_.aead = m_->StreamAEAD(DeriveKey(kSessionContext, keys.back(), salt));
      out.Append(salt);
      // Each block tells one hop which key comes next: the hash of key i + 1, encrypted under a
      // subkey made from key i and the salt. Three keys give two blocks, one key gives none.
      for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        const auto ik = DeriveKey(kIdentityContext, keys[i], salt);
        const auto h = KeyHash(keys[i + 1]);
        std::uint8_t eih[16];
        AESBlock(ik, h.data(), eih, true);
        out.Append(eih);
      }
      auto payload = p.subspan(alen);
      // An address without payload gets at least one byte of padding, which the server insists on.
      // From 900 bytes of payload on there is no padding.
      const std::size_t pad = payload.size() < kMaxPadding ? RandomPadding() : 0;
      // The variable part's length must fit in two bytes. With a 7-byte address and 100000 bytes
      // of payload, pad is 0 and first is 65526; the other 34474 bytes follow as chunks.
      const std::size_t first = std::min(payload.size(), kMaxChunk - alen - 2 - pad);
      std::vector<std::uint8_t> var(alen + 2 + pad + first);
      std::memcpy(var.data(), p.data(), alen);
      PutBE(var.data() + alen, pad, 2);
      RandomFill(std::span(var).subspan(alen + 2, pad));
      if (first > 0) std::memcpy(var.data() + alen + 2 + pad, payload.data(), first);
      std::uint8_t fixed[kRequestFixed];
      fixed[0] = 0;
      PutBE(fixed + 1, UnixSeconds(m_->Now()), 8);
      PutBE(fixed + 9, var.size(), 2);
      // The fixed part goes first because it tells the server how long the variable part is. They
      // use nonces 0 and 1.
      w_.Seal(fixed, out);
      w_.Seal(var, out);
      sealChunks(w_, payload.subspan(first), out);
      // Set before the bytes leave, so that no response can arrive ahead of the flag.
      sent_.store(true, std::memory_order_release);
    } else {
      if (p.empty()) co_return net::IoResult{};
      sealChunks(w_, p, out);
    }
    if (Status s = co_await WriteAll(*inner_, out.Bytes()); !s) co_return net::IoResult{0, s.error()};
    co_return net::IoResult{p.size(), {}};
  }

  int state_ = 0;
  // The reader checks the response against salt_: the two may run on two
  // threads (a multiplexed session writes from its streams'), with nothing
  // but the network between the write and the response.
  std::atomic<bool> sent_{false};
  std::array<std::uint8_t, 32> salt_{};
  Out out_;
};

class ServerStream final : public Stream2022 {
 public:
  using Stream2022::Stream2022;

 private:
  std::size_t eih() const { return m_->HasUsers() ? 16 : 0; }

  std::size_t HeaderNeed() override {
    // Salt, identity block and fixed header are taken as one unit, as their size is known
    // beforehand: 16 + 16 + 11 + 16 = 59 bytes with a 16-byte key and users.
    if (state_ == 0) return m_->KeySize() + eih() + kRequestFixed + kTag;
    if (state_ == 1) return var_len_ + kTag;
    return 0;
  }

  // The first unit settles the user, the session subkey and the length of the variable part; the
  // second holds the address, the padding and the first payload.
  Status ConsumeHeader(std::span<std::uint8_t> unit) override {
    const std::size_t ks = m_->KeySize();
    if (state_ == 0) {
      const auto salt = unit.first(ks);
      const std::vector<std::uint8_t>* user = &m_->Keys()[0];
      if (m_->HasUsers()) {
        const auto ik = DeriveKey(kIdentityContext, m_->Keys()[0], salt);
        std::uint8_t h[16];
        AESBlock(ik, unit.data() + ks, h, false);
        user = m_->UserByHash(h);
        if (!user) return Fail(Error::New("unknown user"));
      }
      user_ = user;
      r_.aead = m_->StreamAEAD(DeriveKey(kSessionContext, *user, salt));
      auto fixed = unit.subspan(ks + eih());
      if (!r_.Open(fixed)) return Fail(kAuthFailed);
      if (fixed[0] != 0) return Fail(Error::New("bad request header type"));
      if (!FreshTimestamp(GetBE(fixed.data() + 1, 8), m_->Now()))
        return Fail(Error::New("request timestamp out of window"));
      // The salt is recorded only after the header has opened and its timestamp passed, so bytes
      // sent without a valid key take no room in the store.
      switch (m_->Salts().Check(salt, std::chrono::steady_clock::now())) {
        case SaltStore::Verdict::kReplay:
          return Fail(Error::New("salt replayed"));
        case SaltStore::Verdict::kFull:
          return Fail(Error::New("too many streams: salt store full"));
        case SaltStore::Verdict::kNew:
          break;
      }
      // Copied because later reads reuse the buffer under unit, while the response header has to
      // repeat the salt.
      std::memcpy(req_salt_.data(), salt.data(), ks);
      var_len_ = GetBE(fixed.data() + 9, 2);
      if (var_len_ == 0) return Fail(Error::New("empty request header"));
      state_ = 1;
      return {};
    }
    if (!r_.Open(unit)) return Fail(kAuthFailed);
    auto var = unit.first(var_len_);
    const std::size_t alen = socks5::AddrLen(var);
    // The two bytes of the padding length must fit behind the address before they are read.
    if (alen == 0 || alen + 2 > var.size()) return Fail(Error::New("bad request address"));
    const std::size_t pad = GetBE(var.data() + alen, 2);
    if (pad > kMaxPadding) return Fail(Error::New("request padding too long"));
    if (alen + 2 + pad > var.size()) return Fail(Error::New("request padding past its chunk"));
    const std::size_t payload = var.size() - alen - 2 - pad;
    if (payload == 0 && pad == 0) return Fail(Error::New("request with neither payload nor padding"));
    // The address goes just in front of the payload: one run of plaintext.
    std::uint8_t* at = var.data() + alen + 2 + pad - alen;
    // The ranges can overlap, hence memmove. With a 7-byte address and no padding it goes from
    // offset 0 to 2, over the padding length already read, and ends at 9, where the payload
    // starts.
    std::memmove(at, var.data(), alen);
    Deliver(at, alen + payload);
    state_ = 2;
    return {};
  }

  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override {
    // An empty write sends nothing, not even the response header.
    if (p.empty()) co_return net::IoResult{};
    // The response is built from the request's salt and the user's key, which come with the
    // request.
    if (state_ < 2) co_return net::IoResult{0, Error::New("response before the request")};
    Out& out = out_;
    out.Clear();
    std::size_t rest = 0;
    // The response header holds the length n of the first payload chunk, which is sealed right
    // behind it. rest makes sealChunks below skip those bytes.
    if (!sent_) {
      const std::size_t ks = m_->KeySize();
      std::array<std::uint8_t, 32> salt{};
      RandomFill(std::span(salt).first(ks));
      w_.aead = m_->StreamAEAD(DeriveKey(kSessionContext, *user_, std::span(salt).first(ks)));
      out.Append(std::span(salt).first(ks));
      const std::size_t n = std::min(p.size(), kMaxChunk);
      std::vector<std::uint8_t> h(1 + 8 + ks + 2);
      h[0] = 1;
      PutBE(h.data() + 1, UnixSeconds(m_->Now()), 8);
      std::memcpy(h.data() + 9, req_salt_.data(), ks);
      PutBE(h.data() + 9 + ks, n, 2);
      w_.Seal(h, out);
      w_.Seal(p.first(n), out);
      rest = n;
      sent_ = true;
    }
    sealChunks(w_, p.subspan(rest), out);
    if (Status s = co_await WriteAll(*inner_, out.Bytes()); !s) co_return net::IoResult{0, s.error()};
    co_return net::IoResult{p.size(), {}};
  }

  int state_ = 0;
  bool sent_ = false;
  std::size_t var_len_ = 0;
  // Points into the Method's keys, which m_ keeps alive.
  const std::vector<std::uint8_t>* user_ = nullptr;
  std::array<std::uint8_t, 32> req_salt_{};
  Out out_;
};

}  // namespace

net::ConnPtr Method::ClientConn(net::ConnPtr c) const {
  return std::make_shared<ClientStream>(std::move(c), shared_from_this());
}

net::ConnPtr Method::ServerConn(net::ConnPtr c) const {
  return std::make_shared<ServerStream>(std::move(c), shared_from_this());
}

}  // namespace drovane::transport::ss2022
