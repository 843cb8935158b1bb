#include "transport/vmess/client.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/net/layer.h"
#include "common/net/relay/early.h"
#include "common/netip/net_addr.h"
#include "common/utils/uuid.h"

namespace drovane::transport::vmess {

namespace {

const Error kVmessAuthFailed = Error::New("vmess: message authentication failed");
const Error kVmessBadResponse = Error::New("vmess: unexpected response header");
const Error kVmessBadChunk = Error::New("vmess: invalid chunk size");
const Error kVmessTooLong = Error::New("vmess: packet too large");

constexpr std::size_t kTag = 16;
// Wire room of one chunk at most: sealed length, payload, tag, padding.
constexpr std::size_t kMaxChunkWire = 18 + kMaxChunkPayload + kTag + 64;
constexpr std::size_t kMaxHeader = 1024;
// Room for the header and four whole chunks: a relay's 64 KiB read leaves
// in one write (one frame, one flush of full records below), not in two.
constexpr std::size_t kOutCap = kMaxHeader + 4 * kMaxChunkWire;
constexpr std::size_t kInCap = 64 * 1024;
// A stream whose reads keep filling the input buffer moves to this one:
// one receive then carries many chunks, and a caller's 64 KiB read takes
// four whole chunks without another system call.
constexpr std::size_t kInBulkCap = 256 * 1024;

void vmessRandom(std::span<std::uint8_t> p) {
  if (!p.empty() && RAND_bytes(p.data(), static_cast<int>(p.size())) != 1) std::abort();
}

std::int64_t vmessNow(const ClientSettings& s) {
  if (s.Now) return s.Now();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ChaCha20-Poly1305's 32-byte key from a 16-byte one.
std::array<std::uint8_t, 32> chachaKey(const Key16& k) {
  std::array<std::uint8_t, 32> out{};
  const auto a = MD5(k);
  const auto b = MD5(a);
  std::memcpy(out.data(), a.data(), 16);
  std::memcpy(out.data() + 16, b.data(), 16);
  return out;
}

// One direction's AEAD under a fixed key, nonces from a 16-bit counter in
// front of the body IV's bytes 2..11.
class ChunkAEAD {
 public:
  ChunkAEAD(Security s, const Key16& key, const Key16& iv) : ctx_(EVP_CIPHER_CTX_new()) {
    std::memcpy(nonce_.data(), iv.data(), 12);
    if (s == Security::kChacha20Poly1305) {
      cipher_ = EVP_chacha20_poly1305();
      const auto k = chachaKey(key);
      std::memcpy(key_.data(), k.data(), 32);
    } else {
      cipher_ = EVP_aes_128_gcm();
      std::memcpy(key_.data(), key.data(), 16);
    }
  }
  ~ChunkAEAD() { EVP_CIPHER_CTX_free(ctx_); }
  ChunkAEAD(const ChunkAEAD&) = delete;
  ChunkAEAD& operator=(const ChunkAEAD&) = delete;

  // in.size() + kTag bytes to out; out may be in.data().
  bool Seal(std::span<const std::uint8_t> in, std::uint8_t* out) {
    if (!start(1)) return false;
    int n = 0, f = 0;
    if (!in.empty() && EVP_EncryptUpdate(ctx_, out, &n, in.data(), static_cast<int>(in.size())) != 1) return false;
    return EVP_EncryptFinal_ex(ctx_, out + n, &f) == 1 && tag(out + in.size(), false);
  }
  // in.size() - kTag bytes to out; out may be in.data().
  bool Open(std::span<const std::uint8_t> in, std::uint8_t* out) {
    if (in.size() < kTag || !start(0)) return false;
    const std::size_t n = in.size() - kTag;
    std::array<std::uint8_t, kTag> t{};
    std::memcpy(t.data(), in.data() + n, kTag);
    int got = 0, f = 0;
    if (n > 0 && EVP_DecryptUpdate(ctx_, out, &got, in.data(), static_cast<int>(n)) != 1) return false;
    return tag(t.data(), true) && EVP_DecryptFinal_ex(ctx_, out + got, &f) == 1;
  }

 private:
  // The tag as a parameter of the cipher: what the control call would
  // build itself, without its translation on every chunk.
  bool tag(std::uint8_t* t, bool set) {
    OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, t, kTag),
                            OSSL_PARAM_construct_end()};
    return (set ? EVP_CIPHER_CTX_set_params(ctx_, params) : EVP_CIPHER_CTX_get_params(ctx_, params)) == 1;
  }
  // A new nonce for the next chunk, through EVP_CipherInit_ex2: passing
  // the tag there as well measured slower than setting it on its own.
  bool start(int enc) {
    nonce_[0] = static_cast<std::uint8_t>(count_ >> 8);
    nonce_[1] = static_cast<std::uint8_t>(count_);
    ++count_;
    if (mode_ != enc) {
      mode_ = enc;
      return EVP_CipherInit_ex2(ctx_, cipher_, key_.data(), nonce_.data(), enc, nullptr) == 1;
    }
    return EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce_.data(), enc, nullptr) == 1;
  }

  EVP_CIPHER_CTX* ctx_;
  const EVP_CIPHER* cipher_ = nullptr;
  std::array<std::uint8_t, 32> key_{};
  std::array<std::uint8_t, 12> nonce_{};
  std::uint16_t count_ = 0;
  int mode_ = -1;
};

// The chunk framing of one direction.
class ChunkCodec {
 public:
  ChunkCodec(Security s, std::uint8_t options, const Key16& key, const Key16& iv) : sec_(s) {
    if (options & kOptChunkMasking) shake_.emplace(iv);
    padding_ = (options & kOptGlobalPadding) && shake_;
    if (s == Security::kAES128GCM || s == Security::kChacha20Poly1305) {
      aead_.emplace(s, key, iv);
      if (options & kOptAuthenticatedLength) len_aead_.emplace(s, KDF16(key, {"auth_len"}), iv);
    }
  }

  std::size_t SizeBytes() const noexcept { return len_aead_ ? 2 + kTag : 2; }
  std::size_t Overhead() const noexcept {
    return sec_ == Security::kAES128CFB ? 4 : aead_ ? kTag : 0;
  }
  // The payload bytes of a chunk of wire length size with padding pad.
  std::size_t PlainLen(std::size_t size, std::size_t pad) const noexcept {
    return size - std::min(size, pad + Overhead());
  }

  // Writes one chunk of p (at most kMaxChunkPayload) at out; its length.
  std::size_t Encode(std::span<const std::uint8_t> p, std::uint8_t* out) {
    const std::size_t pad = padding_ ? shake_->Next() % 64 : 0;
    const std::size_t sealed = p.size() + Overhead();
    const std::size_t total = sealed + pad;
    std::uint8_t* body = out + SizeBytes();
    if (len_aead_) {
      const std::uint16_t v = static_cast<std::uint16_t>(total - kTag);
      const std::array<std::uint8_t, 2> len{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
      if (!len_aead_->Seal(len, out)) std::abort();
    } else {
      std::uint16_t v = static_cast<std::uint16_t>(total);
      if (shake_) v ^= shake_->Next();
      out[0] = static_cast<std::uint8_t>(v >> 8);
      out[1] = static_cast<std::uint8_t>(v);
    }
    if (aead_) {
      if (!aead_->Seal(p, body)) std::abort();
    } else if (sec_ == Security::kAES128CFB) {
      const std::uint32_t h = Fnv1a32(p);
      for (int i = 0; i < 4; ++i) body[i] = static_cast<std::uint8_t>(h >> (24 - 8 * i));
      if (!p.empty()) std::memmove(body + 4, p.data(), p.size());
    } else if (!p.empty()) {
      std::memmove(body, p.data(), p.size());
    }
    if (pad > 0) vmessRandom(std::span(body + sealed, pad));
    return SizeBytes() + total;
  }

  // The wire length of the chunk behind its size field; padding in *pad.
  Result<std::size_t> DecodeSize(std::span<const std::uint8_t> b, std::size_t* pad) {
    *pad = padding_ ? shake_->Next() % 64 : 0;
    if (len_aead_) {
      std::array<std::uint8_t, 2> len{};
      if (!len_aead_->Open(b.first(2 + kTag), len.data())) return Fail(kVmessAuthFailed);
      return static_cast<std::size_t>(len[0] << 8 | len[1]) + kTag;
    }
    std::uint16_t v = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    if (shake_) v ^= shake_->Next();
    return static_cast<std::size_t>(v);
  }

  // Opens the chunk (size bytes, padding pad) at in into out; the payload
  // length, 0 for the end mark.
  Result<std::size_t> Decode(std::span<const std::uint8_t> in, std::size_t pad, std::uint8_t* out) {
    if (in.size() < pad + Overhead()) return Fail(kVmessBadChunk);
    const auto sealed = in.first(in.size() - pad);
    const std::size_t n = sealed.size() - Overhead();
    if (aead_) {
      if (!aead_->Open(sealed, out)) return Fail(kVmessAuthFailed);
    } else if (sec_ == Security::kAES128CFB) {
      const std::uint32_t h = Fnv1a32(sealed.subspan(4));
      if ((static_cast<std::uint32_t>(sealed[0]) << 24 | sealed[1] << 16 | sealed[2] << 8 | sealed[3]) != h)
        return Fail(kVmessAuthFailed);
      if (n > 0) std::memmove(out, sealed.data() + 4, n);
    } else if (n > 0) {
      std::memmove(out, sealed.data(), n);
    }
    return n;
  }

 private:
  Security sec_;
  std::optional<Shake128> shake_;
  bool padding_ = false;
  std::optional<ChunkAEAD> aead_;
  std::optional<ChunkAEAD> len_aead_;
};

void putAddress(std::vector<std::uint8_t>& b, const Destination& dst) {
  b.push_back(static_cast<std::uint8_t>(dst.Port >> 8));
  b.push_back(static_cast<std::uint8_t>(dst.Port));
  if (!dst.Host.empty()) {
    if (auto ip = netip::Addr::Parse(dst.Host); ip) {
      Destination d{{}, *ip, dst.Port};
      b.resize(b.size() - 2);
      putAddress(b, d);
      return;
    }
    b.push_back(2);
    b.push_back(static_cast<std::uint8_t>(dst.Host.size()));
    b.insert(b.end(), dst.Host.begin(), dst.Host.end());
    return;
  }
  const auto ip = dst.IP.Unmap();
  if (ip.Is4()) {
    b.push_back(1);
    const auto a = ip.As4();
    b.insert(b.end(), a.begin(), a.end());
  } else {
    b.push_back(3);
    const auto a = ip.As16();
    b.insert(b.end(), a.begin(), a.end());
  }
}

}  // namespace

// One request on a stream: the sealed header, both directions' chunk
// codecs and the response header check. Stream mode delivers the payload
// as bytes; packet mode one chunk per read and per write.
class session final : public net::CodecLayer, public net::EarlyConn, public std::enable_shared_from_this<session> {
 public:
  session(const Client& client, net::ConnPtr inner, std::uint8_t command, const Destination& dst, bool packet)
      : CodecLayer(std::move(inner)), packet_(packet), aead_header_(client.aead()), security_(client.security()) {
    std::array<std::uint8_t, 33> r{};
    vmessRandom(r);
    std::memcpy(req_key_.data(), r.data(), 16);
    std::memcpy(req_iv_.data(), r.data() + 16, 16);
    response_ = r[32];
    derive_response_keys();
    std::uint8_t pad = 0;
    vmessRandom(std::span(&pad, 1));
    const auto plain = client.RequestHeader(command, dst, req_key_, req_iv_, response_, pad % 16);
    const std::int64_t now = vmessNow(client.settings_);
    if (aead_header_) {
      header_ = SealAEADHeader(client.cmd_key_, plain, now);
    } else {
      // The legacy form: a time within half a minute of now, its HMAC under
      // the user ID, then the header in AES-128-CFB under the command key.
      std::uint8_t jitter = 0;
      vmessRandom(std::span(&jitter, 1));
      const std::int64_t ts = now + static_cast<int>(jitter % 61) - 30;
      std::array<std::uint8_t, 8> tsb{};
      for (int i = 0; i < 8; ++i) tsb[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(ts) >> (56 - 8 * i));
      std::array<std::uint8_t, 16> auth{};
      unsigned int n = 0;
      HMAC(EVP_md5(), client.id_.data(), 16, tsb.data(), tsb.size(), auth.data(), &n);
      std::array<std::uint8_t, 32> ts4{};
      for (int i = 0; i < 4; ++i) std::memcpy(ts4.data() + 8 * i, tsb.data(), 8);
      const auto iv = MD5(ts4);
      header_.assign(auth.begin(), auth.end());
      header_.insert(header_.end(), plain.begin(), plain.end());
      CfbStream cfb(client.cmd_key_, iv, true);
      cfb.Apply(std::span(header_).subspan(16));
    }
    const std::uint8_t opts = client.Options();
    writer_.emplace(security_, opts, req_key_, req_iv_);
    reader_.emplace(security_, opts, resp_key_, resp_iv_);
    if (security_ == Security::kAES128CFB) wcfb_.emplace(req_key_, req_iv_, true);
    // The legacy header's response runs in one CFB stream with the body.
    if (!aead_header_) rcfb_.emplace(resp_key_, resp_iv_, false);
  }

  // The server's side of a request whose header was read and checked: the
  // response header leaves with the first write, and the request body is
  // read from its first chunk.
  session(net::ConnPtr inner, const SessionKeys& k, bool packet)
      : CodecLayer(std::move(inner)), packet_(packet), aead_header_(k.AEAD), security_(k.Sec), server_(true) {
    req_key_ = k.Key;
    req_iv_ = k.IV;
    response_ = k.Response;
    derive_response_keys();
    const std::array<std::uint8_t, 4> plain{response_, 0, 0, 0};
    if (aead_header_) {
      header_ = SealAEADResponseHeader(resp_key_, resp_iv_, plain);
      if (security_ == Security::kAES128CFB) wcfb_.emplace(resp_key_, resp_iv_, true);
    } else {
      // The legacy response runs in one CFB stream with a CFB body.
      header_.assign(plain.begin(), plain.end());
      wcfb_.emplace(resp_key_, resp_iv_, true);
      wcfb_->Apply(header_);
      if (security_ != Security::kAES128CFB) wcfb_.reset();
    }
    writer_.emplace(security_, k.Options, resp_key_, resp_iv_);
    reader_.emplace(security_, k.Options, req_key_, req_iv_);
    header_done_ = true;
    if (security_ == Security::kAES128CFB) {
      rcfb_.emplace(req_key_, req_iv_, false);
      body_cfb_ = true;
    }
  }

  // Sends the header alone.
  Task<Status> Handshake() {
    sent_ = true;
    auto w = co_await inner_->Write(header_);
    header_.clear();
    if (w.err) co_return Fail(w.err);
    co_return Status{};
  }

  bool NeedHandshake() override { return !sent_ && !server_; }

  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override;
  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override;

  // The end mark (an empty chunk), then the inner stream's write side: the
  // server takes a bare end of stream for a broken request and drops the
  // answer still on its way. Called once the writer is done, so the mark
  // is written by a task of its own.
  Status CloseWrite() override {
    if (packet_ || end_sent_) return inner_->CloseWrite();
    end_sent_ = true;
    auto self = shared_from_this();
    spawn(inner_->executor(), [self]() -> Task<void> {
      auto w = co_await self->write_chunks({});
      if (!w.err) (void)self->inner_->CloseWrite();
    }, "vmess end mark");
    return {};
  }

 private:
  void derive_response_keys() {
    if (aead_header_) {
      std::array<std::uint8_t, 32> h{};
      SHA256(req_key_.data(), 16, h.data());
      std::memcpy(resp_key_.data(), h.data(), 16);
      SHA256(req_iv_.data(), 16, h.data());
      std::memcpy(resp_iv_.data(), h.data(), 16);
    } else {
      resp_key_ = MD5(req_key_);
      resp_iv_ = MD5(req_iv_);
    }
  }
  // Chunks of p, as many per inner write as fit; an empty p is the end mark.
  Task<net::IoResult> write_chunks(std::span<const std::uint8_t> p);
  // Steps the read state with the bytes on hand; false when more are needed.
  Result<bool> step_header();
  // Decrypts newly received bytes of a CFB body.
  void received(std::size_t n);

  bool packet_;
  bool aead_header_;
  Security security_;
  bool server_ = false;
  Key16 req_key_{}, req_iv_{}, resp_key_{}, resp_iv_{};
  std::uint8_t response_ = 0;
  std::vector<std::uint8_t> header_;
  bool sent_ = false;
  bool end_sent_ = false;

  std::optional<ChunkCodec> writer_;
  std::optional<CfbStream> wcfb_;
  buf::Buffer out_;

  std::optional<ChunkCodec> reader_;
  std::optional<CfbStream> rcfb_;
  bool body_cfb_ = false;  // rcfb_ runs over every received byte
  buf::Buffer in_;
  bool bulk_ = false;  // the last receive filled in_'s free room
  // Read state: the response header (0: length block, 1: sealed header or
  // legacy fixed part, 2: legacy command bytes), then chunks.
  int header_stage_ = 0;
  std::size_t header_len_ = 0;
  bool header_done_ = false;
  std::ptrdiff_t chunk_size_ = -1;
  std::size_t chunk_pad_ = 0;
  std::size_t plain_left_ = 0;
  std::size_t skip_after_ = 0;  // tag, checksum or padding behind plain_left_
  bool eof_ = false;
  Error read_err_;
  Error fatal_err_;
};

void session::received(std::size_t n) {
  if (body_cfb_) rcfb_->Apply(std::span(in_.data() + in_.Len() - n, n));
}

Result<bool> session::step_header() {
  auto have = in_.Bytes();
  if (aead_header_) {
    if (header_stage_ == 0) {
      if (have.size() < kAEADResponseHead) return false;
      auto len = OpenAEADResponseLength(resp_key_, resp_iv_, have);
      if (!len) return Fail(kVmessBadResponse);
      header_len_ = *len;
      in_.Advance(kAEADResponseHead);
      header_stage_ = 1;
      have = in_.Bytes();
    }
    if (have.size() < header_len_ + kTag) return false;
    auto opened = OpenAEADResponseHeader(resp_key_, resp_iv_, have.first(header_len_ + kTag));
    if (!opened) return Fail(kVmessBadResponse);
    const auto& plain = *opened;
    if (plain.size() < 4 || plain[0] != response_) return Fail(kVmessBadResponse);
    in_.Advance(header_len_ + kTag);
    if (security_ == Security::kAES128CFB) {
      rcfb_.emplace(resp_key_, resp_iv_, false);
      body_cfb_ = true;
      rcfb_->Apply(in_.Bytes());
    }
    return true;
  }
  if (header_stage_ == 0) {
    if (have.size() < 4) return false;
    rcfb_->Apply(have.first(4));
    if (have[0] != response_) return Fail(kVmessBadResponse);
    header_len_ = have[3];
    in_.Advance(4);
    header_stage_ = 2;
    have = in_.Bytes();
  }
  if (have.size() < header_len_) return false;
  rcfb_->Apply(have.first(header_len_));
  in_.Advance(header_len_);
  if (security_ == Security::kAES128CFB) {
    body_cfb_ = true;
    rcfb_->Apply(in_.Bytes());
  }
  return true;
}

Task<net::IoResult> session::ReadPayload(std::span<std::uint8_t> p) {
  if (p.empty()) co_return net::IoResult{};
  if (fatal_err_) co_return net::IoResult{0, fatal_err_};
  if (eof_) co_return net::IoResult{0, kEOF};
  if (in_.Cap() == 0) in_ = buf::Buffer::New(kInCap);
  std::size_t n = 0;
  for (;;) {
    if (plain_left_ > 0) {
      const std::size_t k = std::min(plain_left_, p.size() - n);
      std::memcpy(p.data() + n, in_.data(), k);
      n += k;
      if (packet_) {
        // A datagram longer than p is cut; the rest of it is dropped.
        in_.Advance(plain_left_ + std::exchange(skip_after_, 0));
        plain_left_ = 0;
        co_return net::IoResult{n, {}};
      }
      in_.Advance(k);
      plain_left_ -= k;
      if (plain_left_ > 0) co_return net::IoResult{n, {}};
      in_.Advance(std::exchange(skip_after_, 0));
      if (n == p.size()) co_return net::IoResult{n, {}};
    }
    std::size_t need = 0;
    if (!header_done_) {
      auto h = step_header();
      if (!h) {
        fatal_err_ = h.error();
        co_return net::IoResult{0, fatal_err_};
      }
      if (*h) {
        header_done_ = true;
        continue;
      }
      need = header_stage_ == 0 ? (aead_header_ ? 2 + kTag : 4) : header_len_ + (aead_header_ ? kTag : 0);
    } else if (chunk_size_ < 0) {
      need = reader_->SizeBytes();
      if (in_.Len() >= need) {
        auto s = reader_->DecodeSize(in_.Bytes(), &chunk_pad_);
        if (!s) {
          fatal_err_ = s.error();
          co_return net::IoResult{n, fatal_err_};
        }
        in_.Advance(need);
        chunk_size_ = static_cast<std::ptrdiff_t>(*s);
        continue;
      }
    } else {
      need = static_cast<std::size_t>(chunk_size_);
      if (in_.Len() >= need) {
        // Opened straight into p when its payload fits there.
        const bool direct = !packet_ && p.size() - n >= reader_->PlainLen(need, chunk_pad_);
        std::uint8_t* out = direct ? p.data() + n : in_.data();
        auto d = reader_->Decode(in_.Bytes().first(need), chunk_pad_, out);
        chunk_size_ = -1;
        if (!d) {
          fatal_err_ = d.error();
          co_return net::IoResult{n, fatal_err_};
        }
        if (*d == 0) {
          in_.Advance(need);
          eof_ = true;
          co_return net::IoResult{n, n > 0 ? Error() : kEOF};
        }
        if (direct) {
          in_.Advance(need);
          n += *d;
          if (n == p.size()) co_return net::IoResult{n, {}};
        } else {
          // Opened in place at the front; what follows it is skipped once
          // delivered.
          plain_left_ = *d;
          skip_after_ = need - *d;
        }
        continue;
      }
    }
    if (n > 0) co_return net::IoResult{n, {}};
    if (read_err_) {
      auto e = std::exchange(read_err_, Error());
      if (e.is(kEOF) && (in_.Len() > 0 || chunk_size_ >= 0 || !header_done_)) e = kUnexpectedEOF;
      co_return net::IoResult{0, e};
    }
    if (in_.IsEmpty()) in_.Reset();
    if (bulk_ && in_.Cap() < kInBulkCap) {
      if (auto bigger = buf::Buffer::Make(kInBulkCap); bigger) {
        (void)bigger->Write(in_.Bytes());
        in_ = std::move(*bigger);
      }
    }
    if (in_.FreeLen() < std::max<std::size_t>(need - std::min(need, in_.Len()), 4096)) {
      const std::size_t len = in_.Len();
      std::memmove(in_.data() - in_.Start(), in_.data(), len);
      in_.Resize(0, len);
    }
    if (need > in_.Cap()) {
      fatal_err_ = kVmessBadChunk;
      co_return net::IoResult{0, fatal_err_};
    }
    const std::size_t room = in_.FreeLen();
    auto r = co_await inner_->Read(in_.FreeBytes());
    bulk_ = r.n == room;
    in_.Extend(r.n);
    received(r.n);
    if (r.err) read_err_ = r.err;
  }
}

Task<net::IoResult> session::write_chunks(std::span<const std::uint8_t> p) {
  if (out_.Cap() == 0) {
    auto b = buf::Buffer::Make(kOutCap);
    if (!b) co_return net::IoResult{0, b.error()};
    out_ = std::move(*b);
  }
  std::size_t done = 0;
  do {
    std::uint8_t* base = out_.data() - out_.Start();
    std::size_t len = 0;
    std::size_t taken = 0;
    if (!sent_) {
      sent_ = true;
      std::memcpy(base, header_.data(), header_.size());
      len = header_.size();
      header_.clear();
    }
    const std::size_t body_from = len;
    // As many chunks as fit, in one write.
    do {
      const std::size_t k = std::min(p.size() - done - taken, kMaxChunkPayload);
      len += writer_->Encode(p.subspan(done + taken, k), base + len);
      taken += k;
    } while (!packet_ && done + taken < p.size() && kOutCap - len >= kMaxChunkWire);
    if (wcfb_) wcfb_->Apply(std::span(base + body_from, len - body_from));
    auto w = co_await inner_->Write(std::span<const std::uint8_t>(base, len));
    if (w.err) co_return net::IoResult{done, w.err};
    done += taken;
  } while (done < p.size());
  co_return net::IoResult{done, {}};
}

Task<net::IoResult> session::WritePayload(std::span<const std::uint8_t> p) {
  if (p.empty()) co_return net::IoResult{};
  if (packet_ && p.size() > kMaxChunkPayload) co_return net::IoResult{0, kVmessTooLong};
  co_return co_await write_chunks(p);
}

namespace {

// Datagrams of a UDP request: one chunk each, all to and from its destination.
class vmessPacketConn final : public net::PacketConn {
 public:
  vmessPacketConn(std::shared_ptr<session> s, net::AddrPtr dst) : s_(std::move(s)), dst_(std::move(dst)) {}

  Executor executor() const override { return s_->executor(); }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override {
    auto r = co_await s_->Read(p);
    if (r.err && r.n == 0) co_return net::PacketResult{0, nullptr, std::move(r.err)};
    co_return net::PacketResult{r.n, dst_, {}};
  }
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr) override {
    co_return co_await s_->Write(p);
  }
  Status Close() override { return s_->Close(); }
  net::AddrPtr LocalAddr() const override { return s_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return s_->SetWriteDeadline(t); }
  // The session is a codec layer of the stream below and counts each
  // datagram's payload into its hooks; the tunnel sees them through these.
  net::ConnHooks& Hooks() override { return s_->Hooks(); }

 private:
  std::shared_ptr<session> s_;
  net::AddrPtr dst_;
};

net::AddrPtr destinationAddr(const Destination& dst) {
  if (dst.Host.empty()) return std::make_shared<netip::UDPAddr>(dst.IP.Unmap(), dst.Port);
  if (auto ip = netip::Addr::Parse(dst.Host); ip) return std::make_shared<netip::UDPAddr>(ip->Unmap(), dst.Port);
  return std::make_shared<netip::UDPAddr>(netip::Addr(), dst.Port);
}

}  // namespace

Result<ClientPtr> Client::New(std::string_view user_id, std::string_view security, int alter_id,
                              ClientSettings settings) {
  std::shared_ptr<Client> c(new Client());
  if (security == "auto" || security == "aes-128-gcm") {
    c->security_ = Security::kAES128GCM;
  } else if (security == "chacha20-poly1305") {
    c->security_ = Security::kChacha20Poly1305;
  } else if (security == "aes-128-cfb") {
    c->security_ = Security::kAES128CFB;
  } else if (security == "none" || security == "zero") {
    c->security_ = Security::kNone;
  } else {
    return Fail(Errorf("vmess: unsupported security type: {}", security));
  }
  c->id_ = utils::UUIDMap(user_id).bytes;
  c->cmd_key_ = CmdKey(c->id_);
  c->alter_id_ = alter_id;
  c->options_ = kOptChunkStream;
  if (c->security_ != Security::kAES128CFB) c->options_ |= kOptChunkMasking;
  const bool sealed = c->security_ == Security::kAES128GCM || c->security_ == Security::kChacha20Poly1305;
  if (sealed && settings.GlobalPadding) c->options_ |= kOptGlobalPadding;
  if (sealed && settings.AuthenticatedLength) c->options_ |= kOptAuthenticatedLength;
  c->settings_ = std::move(settings);
  return ClientPtr(std::move(c));
}

std::vector<std::uint8_t> Client::RequestHeader(std::uint8_t command, const Destination& dst, const Key16& key,
                                                const Key16& iv, std::uint8_t response,
                                                std::size_t padding_len) const {
  std::vector<std::uint8_t> b;
  b.reserve(64 + dst.Host.size() + padding_len);
  b.push_back(1);
  b.insert(b.end(), iv.begin(), iv.end());
  b.insert(b.end(), key.begin(), key.end());
  b.push_back(response);
  b.push_back(options_);
  b.push_back(static_cast<std::uint8_t>(padding_len << 4 | static_cast<std::uint8_t>(security_)));
  b.push_back(0);
  b.push_back(command);
  if (command != kCommandMux) putAddress(b, dst);
  const std::size_t at = b.size();
  b.resize(at + padding_len);
  vmessRandom(std::span(b).subspan(at));
  const std::uint32_t h = Fnv1a32(b);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(h >> (24 - 8 * i)));
  return b;
}

Task<Result<net::ConnPtr>> Client::DialConn(net::ConnPtr c, Destination dst) const {
  if (dst.Host.size() > 255) co_return Fail(Error::New("vmess: host name too long"));
  auto s = std::make_shared<session>(*this, std::move(c), kCommandTCP, dst, false);
  if (auto st = co_await s->Handshake(); !st) co_return Fail(st.error());
  co_return net::ConnPtr(std::move(s));
}

net::ConnPtr Client::DialEarlyConn(net::ConnPtr c, Destination dst) const {
  return std::make_shared<session>(*this, std::move(c), kCommandTCP, dst, false);
}

Task<Result<net::PacketConnPtr>> Client::DialPacketConn(net::ConnPtr c, Destination dst) const {
  if (dst.Host.size() > 255) co_return Fail(Error::New("vmess: host name too long"));
  auto s = std::make_shared<session>(*this, std::move(c), kCommandUDP, dst, true);
  if (auto st = co_await s->Handshake(); !st) co_return Fail(st.error());
  co_return net::PacketConnPtr(std::make_shared<vmessPacketConn>(std::move(s), destinationAddr(dst)));
}

net::PacketConnPtr Client::DialEarlyPacketConn(net::ConnPtr c, Destination dst) const {
  auto s = std::make_shared<session>(*this, std::move(c), kCommandUDP, dst, true);
  return std::make_shared<vmessPacketConn>(std::move(s), destinationAddr(dst));
}

Task<Result<net::ConnPtr>> Client::DialMuxConn(net::ConnPtr c) const {
  auto s = std::make_shared<session>(*this, std::move(c), kCommandMux, Destination{}, false);
  if (auto st = co_await s->Handshake(); !st) co_return Fail(st.error());
  co_return net::ConnPtr(std::move(s));
}

net::ConnPtr Client::DialEarlyMuxConn(net::ConnPtr c) const {
  return std::make_shared<session>(*this, std::move(c), kCommandMux, Destination{}, false);
}

net::ConnPtr NewServerConn(net::ConnPtr inner, const SessionKeys& keys) {
  return std::make_shared<session>(std::move(inner), keys, false);
}

net::PacketConnPtr NewServerPacketConn(net::ConnPtr inner, const SessionKeys& keys, net::AddrPtr dst) {
  return std::make_shared<vmessPacketConn>(std::make_shared<session>(std::move(inner), keys, true), std::move(dst));
}

}  // namespace drovane::transport::vmess
