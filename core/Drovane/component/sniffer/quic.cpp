// The QUIC wrapper: reads the client's Initial packets as they pass, removes
// their protection with the keys every observer can derive from the
// destination connection ID, reassembles the CRYPTO stream and reads the
// ClientHello's server name from it. Packets always pass on unchanged.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/buf/buf.h"
#include "common/net/deadline/signal.h"
#include "component/sniffer/quic.h"
#include "component/sniffer/sniffer.h"

namespace drovane::sniffer {

const Error kNotQUIC = Error::Sentinel("not QUIC");
const Error kNotQUICInitial = Error::Sentinel("not QUIC initial packet");
const Error kQUICTruncated = Error::Sentinel("quic: truncated frame");
const Error kQUICOpen = Error::Sentinel("quic: cannot open the initial packet");
const Error kQUICCryptoTooLong = Error::Sentinel("quic: crypto data beyond the reassembly buffer");

namespace {

constexpr std::uint32_t kVersion1 = 0x00000001;
constexpr std::uint32_t kVersionDraft29 = 0xff00001d;
constexpr std::array<std::uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                  0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<std::uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                                       0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr std::chrono::seconds kSniffTimeout{3};

// A bounded reader over one buffer.
struct Reader {
  // Keep at no greater than b.size(): left() subtracts unsigned values and would wrap to a huge
  // number. Code that sets at directly has to check the size first.
  std::span<const std::uint8_t> b;
  std::size_t at = 0;

  std::size_t left() const { return b.size() - at; }
  std::optional<std::uint8_t> byte() {
    if (at >= b.size()) return std::nullopt;
    return b[at++];
  }
  // The top two bits of the first byte give the length, 1, 2, 4 or 8 bytes, and the remaining bits
  // start the value. For 0x44 0xd0 the length is 2 and the value (4 << 8) | 0xd0 = 1232. A cut-off
  // number gives nullopt and leaves at where it was.
  std::optional<std::uint64_t> varint() {
    if (at >= b.size()) return std::nullopt;
    const std::size_t len = std::size_t{1} << (b[at] >> 6);
    if (left() < len) return std::nullopt;
    std::uint64_t v = b[at] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | b[at + i];
    at += len;
    return v;
  }
  bool skip(std::uint64_t n) {
    // Compared as 64-bit values before the cast, so a huge length from the packet cannot shrink
    // into a valid one.
    if (n > left()) return false;
    at += static_cast<std::size_t>(n);
    return true;
  }
};

// HKDF-Expand-Label of TLS 1.3 for outputs of at most one SHA-256 block.
std::vector<std::uint8_t> expandLabel(std::span<const std::uint8_t> secret, std::string_view label, std::size_t len) {
  std::vector<std::uint8_t> info;
  const std::string full = "tls13 " + std::string(label);
  // The input is the output length in two bytes, the label length, the label, the context length
  // and the block counter. For "quic key" and 16 bytes that is 00 10 0e, "tls13 quic key", 00 01.
  info.push_back(static_cast<std::uint8_t>(len >> 8));
  info.push_back(static_cast<std::uint8_t>(len));
  info.push_back(static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);  // empty context
  info.push_back(1);  // the first (and only) block
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), info.data(), info.size(), out.data(), &n)) {
    std::abort();  // the digest of fixed-size inputs cannot fail
  }
  // One SHA-256 block gives 32 bytes, so len must not exceed 32; beyond that the result would hold
  // the array's zeros instead of key material.
  return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(len)};
}

struct InitialKeys {
  std::vector<std::uint8_t> key, iv, hp;
};

InitialKeys clientKeys(std::uint32_t version, std::span<const std::uint8_t> dcid) {
  // Any version but 1 gets the draft-29 salt, so the caller must have refused other versions
  // already. A wrong salt gives keys that fail the tag check in openPayload.
  const auto& salt = version == kVersion1 ? kSaltV1 : kSaltDraft29;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> initial{};
  unsigned int n = 0;
  // This is the HKDF extract step, with the salt as HMAC key and the connection ID as message. The
  // labels below then lead to the client's direction only, so packets from the server do not open
  // with these keys.
  if (!HMAC(EVP_sha256(), salt.data(), static_cast<int>(salt.size()), dcid.data(), dcid.size(), initial.data(), &n)) {
    std::abort();
  }
  const auto client = expandLabel(std::span(initial.data(), n), "client in", 32);
  return {expandLabel(client, "quic key", 16), expandLabel(client, "quic iv", 12), expandLabel(client, "quic hp", 16)};
}

struct CipherCtx {
  // May be null when allocation fails, so users test it before the first call. The destructor
  // frees it on each early return; a copy of this struct would free it twice.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Encrypts the 16-byte sample with the header key. OpenInitial uses mask[0] for the first byte and
// up to four bytes from mask[1] for the packet number.
bool headerMask(const std::vector<std::uint8_t>& hp, const std::uint8_t* sample, std::uint8_t mask[16]) {
  CipherCtx c;
  int n = 0;
  return c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_128_ecb(), nullptr, hp.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(c.ctx, 0) == 1 && EVP_EncryptUpdate(c.ctx, mask, &n, sample, 16) == 1 && n == 16;
}

// sealed is the ciphertext followed by its 16-byte tag, and out needs room for the ciphertext
// length. The tag covers aad too, so aad must be the header with its protection already removed.
bool openPayload(const InitialKeys& k, const std::uint8_t* nonce, std::span<const std::uint8_t> aad,
                 std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  if (sealed.size() < 16) return false;
  const std::size_t clen = sealed.size() - 16;
  CipherCtx c;
  int n = 0;
  // The order matters: the cipher first, then the nonce length, then key and nonce, then the
  // header as additional data (null output), and only then the ciphertext.
  if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, k.key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, out, &n, sealed.data(), static_cast<int>(clen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + clen)) != 1) {
    return false;
  }
  int fin = 0;
  // Only this call checks the tag. Until it succeeds, the bytes in out are not authenticated and
  // must not be used.
  return EVP_DecryptFinal_ex(c.ctx, out + n, &fin) == 1;
}

}  // namespace

Result<buf::Buffer> OpenInitial(std::span<const std::uint8_t> datagram, bool* ignored) {
  if (ignored) *ignored = false;
  if (datagram.empty()) return Fail(kNotQUIC);
  // Both top bits must be set, as in a long-header packet: 0xc3 passes, while the short-header
  // byte 0x40 is refused.
  if ((datagram[0] & 0xc0) != 0xc0) return Fail(kNotQUICInitial);
  Reader r{datagram, 1};
  if (r.left() < 4) return Fail(kNotQUIC);
  const std::uint32_t version = (std::uint32_t{datagram[1]} << 24) | (std::uint32_t{datagram[2]} << 16) |
                                (std::uint32_t{datagram[3]} << 8) | datagram[4];
  r.at = 5;
  if (version != kVersion1 && version != kVersionDraft29) return Fail(kNotQUIC);
  auto dcidLen = r.byte();
  if (!dcidLen || *dcidLen == 0 || r.left() < *dcidLen) return Fail(kNotQUIC);
  const auto dcid = datagram.subspan(r.at, *dcidLen);
  r.at += *dcidLen;
  // These two type bits lie outside the masked low four, so they can be read before any key is
  // derived. 0xc0 gives 0, an Initial; 0xd0 gives 1 and is reported as ignored, which lets the
  // session go on sniffing.
  if (((datagram[0] & 0x30) >> 4) != 0) {
    if (ignored) *ignored = true;
    return buf::Buffer{};
  }
  auto scidLen = r.byte();
  if (!scidLen || !r.skip(*scidLen)) return Fail(kNotQUIC);
  auto tokenLen = r.varint();
  if (!tokenLen || *tokenLen > datagram.size() || !r.skip(*tokenLen)) return Fail(kNotQUIC);
  auto length = r.varint();
  if (!length) return Fail(kNotQUIC);
  const std::size_t pnOffset = r.at;

  const auto keys = clientKeys(version, dcid);
  // The sample is 16 bytes starting 4 past the packet number's start, as if that number had its
  // longest form, because its real length is still masked. Hence 4 + 16 = 20 bytes.
  if (datagram.size() < pnOffset + 20) return Fail(kNotQUIC);
  std::uint8_t mask[16];
  if (!headerMask(keys.hp, datagram.data() + pnOffset + 4, mask)) return Fail(kQUICOpen);
  const std::uint8_t first = datagram[0] ^ (mask[0] & 0x0f);
  const std::size_t pnLen = (first & 3) + 1;
  // length covers the packet number, the payload and the tag. The first test keeps end inside the
  // datagram; the second keeps the size of sealed below from wrapping.
  if (*length > datagram.size() - pnOffset || *length < pnLen) return Fail(kNotQUIC);
  const std::size_t end = pnOffset + static_cast<std::size_t>(*length);

  // The unprotected header, then the opened payload, in one pooled buffer.
  auto work = buf::Buffer::New(end);
  auto header = work.Extend(pnOffset + pnLen);
  std::memcpy(header.data(), datagram.data(), pnOffset + pnLen);
  header[0] = first;
  std::array<std::uint8_t, 12> nonce{};
  std::copy(keys.iv.begin(), keys.iv.end(), nonce.begin());
  // Unmasks the packet number in the copied header and XORs it into the end of the IV. With a
  // 2-byte number, nonce bytes 10 and 11 change. The header has to be complete before openPayload,
  // which authenticates it.
  for (std::size_t i = 0; i < pnLen; ++i) {
    header[pnOffset + i] ^= mask[1 + i];
    nonce[12 - pnLen + i] ^= header[pnOffset + i];
  }
  const auto sealed = datagram.subspan(pnOffset + pnLen, end - pnOffset - pnLen);
  if (sealed.size() < 16) return Fail(kNotQUIC);
  auto plain = buf::Buffer::New(sealed.size());
  if (!openPayload(keys, nonce.data(), header, sealed, plain.Extend(sealed.size()).data())) return Fail(kQUICOpen);
  plain.Truncate(sealed.size() - 16);
  return plain;
}

namespace {

// One sniffed session. The lock guards everything below it; the wrapped
// sender needs none.
class quicPacketSender final : public constant::PacketSender {
 public:
  quicPacketSender(constant::PacketSenderPtr sender, ReplaceDomain replace)
      : inner_(std::move(sender)), replace_(std::move(replace)) {}

  void AddMapping(const constant::Metadata& origin, const constant::Metadata& target) override {
    inner_->AddMapping(origin, target);
  }
  Task<void> Process(constant::PacketConnPtr conn, constant::WriteBackProxyPtr reply) override {
    return inner_->Process(std::move(conn), std::move(reply));
  }
  netip::Addr RestoreReadFrom(const netip::Addr& addr) override { return inner_->RestoreReadFrom(addr); }

  void Send(constant::PacketAdapterPtr packet) override {
    bool ended;
    {
      std::shared_lock lock(mu_);
      ended = closed_;
    }
    // An error means this session will not yield a name, so sniffing ends, but the packet is still
    // sent below. It is read before being moved away.
    if (!ended) {
      if (auto err = readQuicData(packet->Data())) end();
    }
    inner_->Send(std::move(packet));
  }

  Task<Status> DoSniff(std::shared_ptr<constant::Metadata> metadata) override {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kSniffTimeout);
    auto signal = done_;
    // Waits until sniffing ends, with or without a name, or until the 3 seconds are over. The
    // local copy of the pointer keeps the signal alive during the wait.
    auto waited = co_await (signal->Wait() || timer.async_wait(kAwaitTuple));
    if (waited.index() == 0) {
      std::shared_lock lock(mu_);
      // Runs under the shared lock, so replace_ must not call back into anything here that takes
      // the exclusive lock. With no result the metadata stays as it is.
      if (result_ && replace_) replace_(*metadata, *result_);
    } else {
      end();
    }
    co_return co_await inner_->DoSniff(std::move(metadata));
  }

  void Close() override {
    inner_->Close();
    // Also wakes a waiting DoSniff, which would otherwise sit out its timeout.
    end();
  }

 private:
  void end() {
    std::unique_lock lock(mu_);
    endLocked();
  }
  void endLocked() {
    // The caller holds the exclusive lock. Several paths can end a session, so repeated calls do
    // nothing. result_ is left alone because DoSniff reads it after the signal.
    if (closed_) return;
    closed_ = true;
    done_->Fire();
    buffer_.Release();
    ranges_.clear();
    ranges_.shrink_to_fit();
  }

  Error readQuicData(std::span<const std::uint8_t> datagram) {
    bool ignored = false;
    auto plain = OpenInitial(datagram, &ignored);
    if (!plain) return plain.error();
    if (ignored) return {};
    Reader r{plain->Bytes(), 0};
    for (;;) {
      {
        // Checked again for each frame, since a timeout or Close on another thread can end the
        // session while this packet is being read.
        std::shared_lock lock(mu_);
        if (closed_) return {};
      }
      auto type = r.byte();
      if (!type) return tryAssemble();
      switch (*type) {
        case 0x00:  // PADDING
        case 0x01:  // PING
          break;
        case 0x02:
        case 0x03: {  // ACK
          // Each variable is initialised before the next, so the fields are read in the order they
          // have in the packet.
          auto largest = r.varint(), delay = r.varint(), count = r.varint(), firstRange = r.varint();
          if (!largest || !delay || !count || !firstRange) return kQUICTruncated;
          // count comes from the packet and may be huge, but each round uses up at least two bytes
          // or returns, so the packet size bounds the loop.
          for (std::uint64_t i = 0; i < *count; ++i) {
            if (!r.varint() || !r.varint()) return kQUICTruncated;
          }
          if (*type == 0x03 && (!r.varint() || !r.varint() || !r.varint())) return kQUICTruncated;
          break;
        }
        case 0x06: {  // CRYPTO
          auto offset = r.varint(), length = r.varint();
          if (!offset || !length || *length > r.left()) return kQUICTruncated;
          // The first test keeps the subtraction from wrapping. At offset 16000 only 384 bytes
          // remain, so a length of 500 is refused.
          if (*offset > kQuicCryptoBuffer || *length > kQuicCryptoBuffer - *offset) return kQUICCryptoTooLong;
          const auto data = plain->Bytes().subspan(r.at, static_cast<std::size_t>(*length));
          r.at += static_cast<std::size_t>(*length);
          std::unique_lock lock(mu_);
          // The lock was not held since the check at the top of the loop; without this test, data
          // could go into a buffer that end() has released.
          if (closed_) return {};
          if (buffer_.Cap() == 0) {
            buffer_ = buf::Buffer::New(kQuicCryptoBuffer);
            // Makes the full size writable at once, because frames may arrive out of order and
            // land anywhere in the buffer.
            buffer_.Extend(kQuicCryptoBuffer);
          }
          const std::size_t at = static_cast<std::size_t>(*offset);
          std::memcpy(buffer_.data() + at, data.data(), data.size());
          // The highest end seen so far; tryAssemble compares it with the merged range to find
          // gaps.
          length_ = std::max(length_, at + data.size());
          addRange(at, at + data.size());
          break;
        }
        case 0x1c: {  // CONNECTION_CLOSE
          auto code = r.varint(), frame = r.varint(), reasonLen = r.varint();
          if (!code || !frame || !reasonLen || !r.skip(*reasonLen)) return kQUICTruncated;
          break;
        }
        default:
          // The length of an unknown frame is not known, so nothing after it could be read.
          return kNotQUICInitial;
      }
    }
  }

  // Keeps ranges_ sorted, with overlapping and touching ranges merged. With 0-100 and 200-300
  // stored, adding 100-200 leaves the single range 0-300. The caller holds the exclusive lock.
  void addRange(std::size_t start, std::size_t end) {
    if (start == end) return;
    ranges_.emplace_back(start, end);
    std::sort(ranges_.begin(), ranges_.end());
    std::vector<std::pair<std::size_t, std::size_t>> merged;
    for (const auto& r : ranges_) {
      if (!merged.empty() && r.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    ranges_ = std::move(merged);
  }

  Error tryAssemble() {
    std::optional<Result<std::string>> host;
    {
      std::shared_lock lock(mu_);
      // Goes on only when one range covers everything from byte 0 to length_. A gap is not an
      // error: sniffing stays open for the next packet to fill it.
      if (closed_ || ranges_.size() != 1 || ranges_[0].first != 0 || ranges_[0].second != length_) return {};
      if (length_ <= 4) return {};
      const auto b = buffer_.Bytes();
      // The message starts with a 4-byte header whose last two bytes give the low part of the body
      // length: 0x02 0x00 means 512, so 516 bytes must be there.
      if (length_ != 4 + ((std::size_t{b[2]} << 8) | b[3])) return {};
      // Parsed under the lock, because b points into buffer_, which end() may release.
      host = ReadClientHello(b.first(length_));
    }
    if (!*host) return host->error();
    std::unique_lock lock(mu_);
    // The shared lock had to be dropped before taking the exclusive one, so the session may have
    // ended in between; its late result is then discarded.
    if (closed_) return {};
    // Stored before endLocked fires the signal, so the woken DoSniff finds the name.
    result_ = std::move(**host);
    endLocked();
    return {};
  }

  // These three are set on construction and never reassigned, so they are read without the lock.
  const constant::PacketSenderPtr inner_;
  const ReplaceDomain replace_;
  const std::shared_ptr<net::deadline::Signal> done_ = std::make_shared<net::deadline::Signal>();

  mutable std::shared_mutex mu_;
  buf::Buffer buffer_;
  std::size_t length_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> ranges_;
  std::optional<std::string> result_;
  bool closed_ = false;
};

}  // namespace

constant::PacketSenderPtr NewQuicPacketSender(constant::PacketSenderPtr sender, ReplaceDomain replace) {
  return std::make_shared<quicPacketSender>(std::move(sender), std::move(replace));
}

}  // namespace drovane::sniffer
