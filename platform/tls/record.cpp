/*
 * Protects and opens TLS 1.3 records, and frames payloads into plain or sealed ones. A
 * RecordCipher sets its key once in the constructor; after that each record needs only a nonce,
 * made from the fixed iv_ and the counter seq_. Seal and the Open calls advance the same counter,
 * so one object can serve only one direction, and records must pass through it in the order they
 * travel. The Append functions split a payload into records of at most kMaxPlaintext bytes and add
 * them to the end of a buffer.
 */
#include "platform/tls/record.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "platform/tls/key_schedule.h"

namespace platform::tls {

namespace {

// A value outside the enum gives null.
const EVP_CIPHER* cipher_of(CipherSuite s) {
  switch (s) {
    case CipherSuite::kAes128GcmSha256: return EVP_aes_128_gcm();
    case CipherSuite::kAes256GcmSha384: return EVP_aes_256_gcm();
    case CipherSuite::kChacha20Poly1305Sha256: return EVP_chacha20_poly1305();
  }
  return nullptr;
}

EVP_CIPHER_CTX* cctx(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

// A record's AEAD begun: the record's nonce set and its header taken as
// the additional data.
bool Begin(EVP_CIPHER_CTX* ctx, const std::uint8_t iv[12], const std::uint8_t* header, int encrypt) {
  int len = 0;
  // Null for cipher and key keeps those set in the constructor. A null output makes the update
  // take the header as additional data: it is authenticated but not encrypted.
  return EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, encrypt) &&
         EVP_CipherUpdate(ctx, nullptr, &len, header, kRecordHeaderLen);
}

}  // namespace

RecordCipher::RecordCipher(CipherSuite suite, ByteView traffic_secret)
    : suite_(suite), secret_(traffic_secret.begin(), traffic_secret.end()) {
  TrafficKeys keys = DeriveTrafficKeys(suite, traffic_secret);
  iv_ = std::move(keys.iv);
  auto* ctx = EVP_CIPHER_CTX_new();
  // The key is set once; each record only sets its nonce.
  if (!ctx || !EVP_CipherInit_ex(ctx, cipher_of(suite), nullptr, keys.key.data(), nullptr, -1))
    throw std::runtime_error("cipher init failed");
  ctx_ = ctx;
  OPENSSL_cleanse(keys.key.data(), keys.key.size());
}

RecordCipher::~RecordCipher() {
  EVP_CIPHER_CTX_free(cctx(ctx_));
  OPENSSL_cleanse(secret_.data(), secret_.size());
}

// XORs the 64-bit counter, big-endian, into the last 8 of the 12 IV bytes. With seq_ = 258
// (0x0102), out[11] is XORed with 2 and out[10] with 1. A repeated counter would repeat a nonce
// under the same key, which breaks the AEAD.
void RecordCipher::nonce(std::uint8_t out[12]) const {
  for (int i = 0; i < 12; ++i) out[i] = iv_[i];
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
}

// Encrypts in place: the caller has already put the n content bytes right after the header space
// in rec. Returns the whole record's size, which may be less than rec.size().
std::size_t RecordCipher::Seal(ContentType type, std::span<std::uint8_t> rec, std::size_t n, std::size_t padding) {
  // The inner text is content, one type byte, then zeros. For n = 100 without padding, inner is
  // 101 and, with a 16-byte tag, body is 117, so the length bytes are 0 and 117.
  const std::size_t inner = n + 1 + padding;
  const std::size_t total = kRecordHeaderLen + inner + kAeadTagLen;
  if (n > kMaxPlaintext || rec.size() < total) throw std::logic_error("record does not fit");
  std::uint8_t* p = rec.data();
  const std::size_t body = inner + kAeadTagLen;
  // The outer type is application data whatever the content is; the real type is encrypted behind
  // the content. The header must be complete before Begin, which authenticates it.
  p[0] = static_cast<std::uint8_t>(ContentType::kApplicationData);
  p[1] = 0x03;
  p[2] = 0x03;
  p[3] = static_cast<std::uint8_t>(body >> 8);
  p[4] = static_cast<std::uint8_t>(body);
  p[kRecordHeaderLen + n] = static_cast<std::uint8_t>(type);
  for (std::size_t i = 0; i < padding; ++i) p[kRecordHeaderLen + n + 1 + i] = 0;

  std::uint8_t iv[12];
  nonce(iv);
  auto* ctx = cctx(ctx_);
  int len = 0;
  if (!Begin(ctx, iv, p, 1) ||
      !EVP_CipherUpdate(ctx, p + kRecordHeaderLen, &len, p + kRecordHeaderLen, static_cast<int>(inner)) ||
      !EVP_CipherFinal_ex(ctx, p + kRecordHeaderLen + len, &len) ||
      !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, p + kRecordHeaderLen + inner))
    throw std::runtime_error("seal failed");
  // Counts only a record that was sealed in full.
  ++seq_;
  return total;
}

Result<RecordCipher::Opened> RecordCipher::Open(std::span<std::uint8_t> rec) {
  // A record shorter than its header has no content position to point at, so its start is passed
  // instead; OpenApart refuses such a record before writing.
  return Open(rec, rec.size() >= kRecordHeaderLen ? rec.data() + kRecordHeaderLen : rec.data());
}

Result<RecordCipher::Opened> RecordCipher::Open(std::span<const std::uint8_t> rec, std::uint8_t* out) {
  return Open(rec, std::span<std::uint8_t>(out, ContentRoom(rec)));
}

Result<RecordCipher::Opened> RecordCipher::Open(std::span<const std::uint8_t> rec, std::span<std::uint8_t> to) {
  // With an empty head the content lands wholly in to, so rest is its full length.
  auto opened = OpenApart(rec, {}, to);
  if (!opened) return std::unexpected(opened.error());
  return Opened{opened->type, to.first(opened->rest)};
}

// Decrypts one record with the first bytes going to head and the others to to, and returns how
// many content bytes each holds. Both may be written before the tag is checked, so after a failure
// their contents must not be used.
Result<RecordCipher::OpenedApart> RecordCipher::OpenApart(std::span<const std::uint8_t> rec,
                                                          std::span<std::uint8_t> head, std::span<std::uint8_t> to) {
  if (rec.size() < kRecordHeaderLen) return Fail(Alert::kDecodeError, "record too short");
  const std::uint8_t* p = rec.data();
  const std::size_t body = (std::size_t{p[3]} << 8) | p[4];
  if (body + kRecordHeaderLen != rec.size()) return Fail(Alert::kDecodeError, "record length mismatch");
  if (body > kMaxCiphertext) return Fail(Alert::kRecordOverflow, "record overflow");
  if (p[0] != static_cast<std::uint8_t>(ContentType::kApplicationData))
    return Fail(Alert::kUnexpectedMessage, "unprotected record after keys were set");
  // Even an empty record carries its type byte, so the least body is the tag plus one.
  if (body < kAeadTagLen + 1) return Fail(Alert::kBadRecordMac, "record too short to open");
  const std::size_t inner = body - kAeadTagLen;
  const std::size_t front = std::min(inner, head.size());
  // One byte may be missing, as the type byte need not be stored. With inner = 101 and head of 40,
  // to needs only 60: front is 40, mid is 60 and the last byte goes to last.
  if (to.size() + 1 < inner - front) return Fail(Alert::kInternalError, "no room for the record's content");
  std::uint8_t* out = to.data();
  // Opened into head and out, and the byte out has no room for apart.
  const std::size_t mid = std::min(inner - front, to.size());
  std::uint8_t last = 0, fin[kAeadTagLen];

  std::uint8_t iv[12];
  nonce(iv);
  auto* ctx = cctx(ctx_);
  int len = 0;
  const std::uint8_t* c = p + kRecordHeaderLen;
  // The tag goes in before the content: EVP takes it through a writable
  // pointer, and rec is read-only here.
  std::uint8_t tag[kAeadTagLen];
  std::memcpy(tag, c + inner, kAeadTagLen);
  if (!Begin(ctx, iv, p, 0) ||
      !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, tag) ||
      (front > 0 && !EVP_CipherUpdate(ctx, head.data(), &len, c, static_cast<int>(front))) ||
      (mid > 0 && !EVP_CipherUpdate(ctx, out, &len, c + front, static_cast<int>(mid))) ||
      (front + mid < inner && !EVP_CipherUpdate(ctx, &last, &len, c + front + mid, 1)) ||
      EVP_CipherFinal_ex(ctx, fin, &len) <= 0)
    return Fail(Alert::kBadRecordMac, "record authentication failed");
  // A record that fails authentication leaves the counter as it was; one that passes uses up its
  // number even if it is refused below.
  ++seq_;
  // The byte opened apart is the inner type, or padding before it.
  if (front + mid < inner && last != 0) {
    // The type was the byte set apart, so everything in head and to is content.
    if (front + mid > kMaxPlaintext) return Fail(Alert::kRecordOverflow, "record plaintext too long");
    return OpenedApart{static_cast<ContentType>(last), front, mid};
  }
  // Strip the zero padding; the last non-zero byte is the inner type.
  std::size_t end = front + mid;
  auto at = [&](std::size_t i) { return i < front ? head[i] : out[i - front]; };
  while (end > 0 && at(end - 1) == 0) --end;
  if (end == 0) return Fail(Alert::kUnexpectedMessage, "record without a content type");
  if (end - 1 > kMaxPlaintext) return Fail(Alert::kRecordOverflow, "record plaintext too long");
  const auto type = static_cast<ContentType>(at(end - 1));
  const std::size_t content = end - 1;
  // With front = 40, content of 100 gives 40 and 60, while content of 30 gives 30 and 0.
  return OpenedApart{type, std::min(content, front), content > front ? content - front : 0};
}

// Decrypts the start of a record without checking its tag, so the bytes are unverified. seq_ stays
// put, so the record can still be opened afterwards. The result may include the inner type and
// padding; 0 means nothing could be read.
std::size_t RecordCipher::Peek(std::span<const std::uint8_t> rec, std::span<std::uint8_t> out) {
  if (rec.size() < kRecordHeaderLen + kAeadTagLen) return 0;
  const std::size_t n = std::min(out.size(), rec.size() - kRecordHeaderLen - kAeadTagLen);
  std::uint8_t iv[12];
  nonce(iv);
  auto* ctx = cctx(ctx_);
  int len = 0;
  // The record's own Open sets the nonce again and starts over.
  if (n == 0 || !Begin(ctx, iv, rec.data(), 0) ||
      !EVP_CipherUpdate(ctx, out.data(), &len, rec.data() + kRecordHeaderLen, static_cast<int>(n)))
    return 0;
  return n;
}

void AppendPlainRecords(Bytes& out, ContentType type, ByteView payload, std::uint8_t minor) {
  // The off == 0 test lets an empty payload through once, giving one record of length zero; the
  // break below then ends the loop. With the TLS limit of 16384, a payload of 40000 bytes becomes
  // records of 16384, 16384 and 7232.
  for (std::size_t off = 0; off < payload.size() || off == 0;) {
    const std::size_t n = std::min(kMaxPlaintext, payload.size() - off);
    const std::uint8_t head[5] = {static_cast<std::uint8_t>(type), 3, minor, static_cast<std::uint8_t>(n >> 8),
                                  static_cast<std::uint8_t>(n)};
    out.insert(out.end(), head, head + 5);
    out.insert(out.end(), payload.begin() + static_cast<long>(off), payload.begin() + static_cast<long>(off + n));
    off += n;
    if (off >= payload.size()) break;
  }
}

void AppendSealedRecords(Bytes& out, RecordCipher& c, ContentType type, ByteView payload) {
  for (std::size_t off = 0; off < payload.size() || off == 0;) {
    const std::size_t n = std::min(kMaxPlaintext, payload.size() - off);
    const std::size_t at = out.size();
    // Growing out may move its storage, so payload must not point into it, and the record's place
    // is kept as an offset.
    out.resize(at + RecordCipher::Overhead() + n);
    // The content goes where Seal expects it, just past the header, and is encrypted there.
    if (n > 0) std::memcpy(out.data() + at + kRecordHeaderLen, payload.data() + off, n);
    c.Seal(type, std::span<std::uint8_t>(out).subspan(at), n);
    off += n;
    if (off >= payload.size()) break;
  }
}

void AppendAlert(Bytes& out, RecordCipher* c, Alert a) {
  // Level 1 is a warning, used for close_notify alone; other alerts go out as 2, fatal.
  const std::uint8_t body[2] = {static_cast<std::uint8_t>(a == Alert::kCloseNotify ? 1 : 2),
                                static_cast<std::uint8_t>(a)};
  // A null cipher means the alert is sent unencrypted.
  if (c) AppendSealedRecords(out, *c, ContentType::kAlert, body);
  else AppendPlainRecords(out, ContentType::kAlert, body);
}

}  // namespace platform::tls
