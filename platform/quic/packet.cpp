/*
 * Turns QUIC version 1 packets into fields and back, working in the caller's buffers. On receipt,
 * ParseHeader finds where the packet number starts, RemoveHeaderProtection uncovers its truncated
 * bytes, DecodePacketNumber widens them and OpenPayload decrypts with the result; each step needs
 * the one before. On sending, PacketNumberLen picks the size, a header writer lays out the bytes
 * and Protect seals and masks them. The remaining functions handle packets outside that path:
 * stateless resets, Retry tags and Version Negotiation. The functions keep no state between calls,
 * so keys and packet numbers come from the caller.
 */
#include "platform/quic/packet.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace platform::quic {

// The IDs are copied into the header, but an Initial's token stays a view, so the datagram must
// outlive it.
std::optional<Header> ParseHeader(ByteView d, std::size_t short_dcid_len) {
  Reader r(d);
  std::uint8_t first = 0;
  if (!r.U8(first)) return std::nullopt;
  Header h;
  if ((first & 0x80) == 0) {
    // Short header: the fixed bit must be set (we do not grease it).
    if ((first & 0x40) == 0) return std::nullopt;
    ByteView dcid;
    if (!r.Take(short_dcid_len, dcid)) return std::nullopt;
    h.type = PacketType::kOneRtt;
    h.version = kVersion1;
    h.dcid = ConnectionId(dcid);
    h.pn_offset = r.Pos();
    // A short header carries no length field, so it takes the rest of the datagram and nothing can
    // follow it.
    h.packet_len = d.size();
    return h;
  }
  std::uint8_t dl = 0, sl = 0;
  ByteView dcid, scid;
  // The ID lengths are checked here because ConnectionId would silently cut a longer one down.
  if (!r.U32(h.version) || !r.U8(dl) || dl > kMaxCidLen || !r.Take(dl, dcid) || !r.U8(sl) || sl > kMaxCidLen ||
      !r.Take(sl, scid))
    return std::nullopt;
  h.dcid = ConnectionId(dcid);
  h.scid = ConnectionId(scid);
  // Tested before the fixed bit, which a Version Negotiation packet need not set.
  if (h.version == 0) {
    h.type = PacketType::kVersionNegotiation;
    h.packet_len = d.size();
    return h;
  }
  if (h.version != kVersion1 || (first & 0x40) == 0) return std::nullopt;
  switch ((first >> 4) & 0x03) {
    case 0: h.type = PacketType::kInitial; break;
    case 1: h.type = PacketType::kZeroRtt; break;
    case 2: h.type = PacketType::kHandshake; break;
    // A Retry has neither length nor packet number, so pn_offset stays 0 and the token field stays
    // empty.
    default: h.type = PacketType::kRetry; h.packet_len = d.size(); return h;
  }
  if (h.type == PacketType::kInitial) {
    std::uint64_t tl = 0;
    // The length is compared as 64 bits before the cast, so a huge value cannot shrink into a
    // plausible one.
    if (!r.Varint(tl) || tl > r.Left() || !r.Take(static_cast<std::size_t>(tl), h.token)) return std::nullopt;
  }
  std::uint64_t len = 0;
  if (!r.Varint(len) || len > r.Left()) return std::nullopt;
  h.pn_offset = r.Pos();
  h.packet_len = r.Pos() + static_cast<std::size_t>(len);
  return h;
}

// Expects pn above largest_acked. With pn 1000 and 800 acknowledged, the distance 200 doubles to
// 400, which needs 2 bytes; pn 0 before any acknowledgement gives 2 and takes 1 byte.
std::size_t PacketNumberLen(std::uint64_t pn, std::int64_t largest_acked) {
  const std::uint64_t unacked =
      largest_acked < 0 ? pn + 1 : pn - static_cast<std::uint64_t>(largest_acked);
  // Twice the distance, so the peer's window covers it.
  const std::uint64_t range = unacked * 2;
  if (range < (1u << 8)) return 1;
  if (range < (1u << 16)) return 2;
  if (range < (1u << 24)) return 3;
  return 4;
}

// Picks the number nearest to the one expected next that ends in the truncated bytes. With
// largest_pn 1000 and one byte 0x02, the candidate is 770, more than 128 below 1001, so 1026 is
// returned.
std::uint64_t DecodePacketNumber(std::int64_t largest_pn, std::uint64_t truncated, std::size_t pn_len) {
  const std::uint64_t expected = static_cast<std::uint64_t>(largest_pn + 1);
  const std::uint64_t win = std::uint64_t{1} << (pn_len * 8);
  const std::uint64_t hwin = win / 2;
  const std::uint64_t mask = win - 1;
  const std::uint64_t candidate = (expected & ~mask) | truncated;
  // Adding hwin to the candidate, not subtracting it from expected, avoids unsigned wraparound
  // near zero. The second test keeps the result below 2^62, the limit for packet numbers.
  if (candidate + hwin <= expected && candidate < (std::uint64_t{1} << 62) - win) return candidate + win;
  // Handles a late packet from before a window boundary: after 1023, byte 0xfe first gives 1278
  // and is moved back to 1022.
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

namespace {
// Writes the low pn_len bytes, most significant first; higher bytes are dropped, and
// DecodePacketNumber restores them.
std::uint8_t* PutPn(std::uint8_t* p, std::uint64_t pn, std::size_t pn_len) {
  for (std::size_t i = pn_len; i-- > 0; pn >>= 8) p[i] = static_cast<std::uint8_t>(pn);
  return p + pn_len;
}
}  // namespace

// The length field holds at most 16383, since its top two bits mark the two-byte form: 1018 is
// written as 0x43 0xfa. The caller must then seal exactly payload_len bytes.
std::size_t WriteLongHeader(std::uint8_t* out, PacketType type, const ConnectionId& dcid, const ConnectionId& scid,
                            ByteView token, std::uint64_t pn, std::size_t pn_len, std::size_t payload_len) {
  // Any type other than Initial and 0-RTT is written as Handshake.
  const std::uint8_t bits = type == PacketType::kInitial ? 0 : type == PacketType::kZeroRtt ? 1 : 2;
  std::uint8_t* p = out;
  *p++ = static_cast<std::uint8_t>(0xc0 | (bits << 4) | (pn_len - 1));
  for (int i = 3; i >= 0; --i) *p++ = static_cast<std::uint8_t>(kVersion1 >> (8 * i));
  *p++ = static_cast<std::uint8_t>(dcid.size());
  std::memcpy(p, dcid.data(), dcid.size());
  p += dcid.size();
  *p++ = static_cast<std::uint8_t>(scid.size());
  std::memcpy(p, scid.data(), scid.size());
  p += scid.size();
  if (type == PacketType::kInitial) {
    // An Initial carries the token length even when it is zero, because the parser reads it
    // unconditionally.
    p = PutVarint(p, token.size());
    if (!token.empty()) std::memcpy(p, token.data(), token.size());
    p += token.size();
  }
  // Always two bytes of length, so the header's size is known before the
  // payload is; the largest packet (1,200 bytes) fits.
  const std::size_t len = pn_len + payload_len + kAeadTagLen;
  *p++ = static_cast<std::uint8_t>(0x40 | (len >> 8));
  *p++ = static_cast<std::uint8_t>(len);
  p = PutPn(p, pn, pn_len);
  return static_cast<std::size_t>(p - out);
}

// The ID's length is not written; the receiver must already know it, as ParseHeader does through
// short_dcid_len.
std::size_t WriteShortHeader(std::uint8_t* out, const ConnectionId& dcid, bool key_phase, std::uint64_t pn,
                             std::size_t pn_len) {
  std::uint8_t* p = out;
  *p++ = static_cast<std::uint8_t>(0x40 | (key_phase ? 0x04 : 0) | (pn_len - 1));
  std::memcpy(p, dcid.data(), dcid.size());
  p += dcid.size();
  p = PutPn(p, pn, pn_len);
  return static_cast<std::size_t>(p - out);
}

void Protect(std::uint8_t* packet, std::size_t header_len, std::size_t pn_len, std::size_t payload_len,
             std::uint64_t pn, const PacketAead& aead, const HeaderProtector& hp,
             std::span<const SealSpan> spans) {
  // Sealing comes first: it authenticates the header in its unmasked form, and the mask is derived
  // from the ciphertext it produces.
  aead.Seal(pn, ByteView(packet, header_len), packet + header_len, payload_len, spans);
  const std::size_t pn_offset = header_len - pn_len;
  std::uint8_t mask[5];
  // The sample starts 4 bytes past the packet number's start whatever pn_len is, because the
  // receiver cannot know the length until it has unmasked the first byte. MinPayload gives the
  // plaintext this requires.
  hp.Mask(packet + pn_offset + 4, mask);
  // Long headers hide the low 4 bits, short ones 5, which includes the key phase. The top bit is
  // never masked, so the receiver can make the same choice.
  packet[0] ^= mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f);
  for (std::size_t i = 0; i < pn_len; ++i) packet[pn_offset + i] ^= mask[1 + i];
}

// Run it once per packet: the mask is an XOR, so a second pass would scramble the header again.
std::optional<Unmasked> RemoveHeaderProtection(std::uint8_t* packet, std::size_t packet_len, const Header& h,
                                               const HeaderProtector& hp) {
  if (packet_len < h.pn_offset + 4 + kHpSampleLen) return std::nullopt;
  std::uint8_t mask[5];
  hp.Mask(packet + h.pn_offset + 4, mask);
  Unmasked u;
  u.first = packet[0] ^ (mask[0] & ((packet[0] & 0x80) ? 0x0f : 0x1f));
  u.pn_len = (u.first & 0x03) + 1;
  packet[0] = u.first;
  for (std::size_t i = 0; i < u.pn_len; ++i) {
    packet[h.pn_offset + i] ^= mask[1 + i];
    u.truncated_pn = (u.truncated_pn << 8) | packet[h.pn_offset + i];
  }
  return u;
}

// The header must already be unmasked, as it is authenticated along with the payload. An empty
// plaintext returns 0, which differs from none.
std::optional<std::size_t> OpenPayload(std::uint8_t* packet, std::size_t packet_len, const Header& h,
                                       const Unmasked& u, std::uint64_t pn, const PacketAead& aead) {
  const std::size_t header_len = h.pn_offset + u.pn_len;
  if (packet_len < header_len + kAeadTagLen) return std::nullopt;
  if (!aead.Open(pn, ByteView(packet, header_len), packet + header_len, packet_len - header_len)) return std::nullopt;
  return packet_len - header_len - kAeadTagLen;
}

// The token depends only on key and cid, so it can be recomputed without any connection state.
void StatelessResetToken(ByteView key, const ConnectionId& cid, std::uint8_t out[kStatelessResetTokenLen]) {
  std::uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), cid.data(), cid.size(), mac, &len);
  std::memcpy(out, mac, kStatelessResetTokenLen);
}

void WriteStatelessReset(std::uint8_t* out, std::size_t len, const std::uint8_t token[kStatelessResetTokenLen]) {
  // Unpredictable bits that read as a short header.
  RAND_bytes(out, static_cast<int>(len - kStatelessResetTokenLen));
  // Clears the long-header bit and sets the fixed bit, so 0xff becomes 0x7f.
  out[0] = static_cast<std::uint8_t>((out[0] & 0x3f) | 0x40);
  std::memcpy(out + len - kStatelessResetTokenLen, token, kStatelessResetTokenLen);
}

// The original destination ID, prefixed by its length, goes before the Retry bytes, which ties the
// tag to the client's first packet.
void RetryIntegrityTag(const ConnectionId& odcid, ByteView retry, std::uint8_t out[16]) {
  static const std::uint8_t kKey[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                        0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
  static const std::uint8_t kNonce[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
  Bytes pseudo;
  pseudo.push_back(static_cast<std::uint8_t>(odcid.size()));
  pseudo.insert(pseudo.end(), odcid.data(), odcid.data() + odcid.size());
  pseudo.insert(pseudo.end(), retry.begin(), retry.end());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey, kNonce);
  // A null output makes the input associated data only; nothing is encrypted, and the tag is the
  // sole result.
  EVP_EncryptUpdate(ctx, nullptr, &n, pseudo.data(), static_cast<int>(pseudo.size()));
  EVP_EncryptFinal_ex(ctx, nullptr, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out);
  EVP_CIPHER_CTX_free(ctx);
}

std::optional<OtherVersion> ParseOtherVersion(ByteView d) {
  Reader r(d);
  std::uint8_t first = 0, dl = 0, sl = 0;
  OtherVersion v;
  ByteView dcid, scid;
  // Version 0 is refused so that a Version Negotiation packet is not taken for one to answer. The
  // fixed bit is not tested, since other versions may define it differently.
  if (!r.U8(first) || (first & 0x80) == 0 || !r.U32(v.version) || v.version == 0 || v.version == kVersion1 ||
      !r.U8(dl) || !r.Take(dl, dcid) || !r.U8(sl) || !r.Take(sl, scid))
    return std::nullopt;
  // IDs longer than version 1 allows cannot be echoed in our own IDs.
  if (dl > kMaxCidLen || sl > kMaxCidLen) return std::nullopt;
  v.dcid = ConnectionId(dcid);
  v.scid = ConnectionId(scid);
  return v;
}

// Writes 11 bytes plus both IDs, so two 8-byte IDs give 27.
std::size_t WriteVersionNegotiation(std::uint8_t* out, const ConnectionId& their_dcid, const ConnectionId& their_scid) {
  std::uint8_t* p = out;
  std::uint8_t first = 0;
  RAND_bytes(&first, 1);
  *p++ = static_cast<std::uint8_t>(first | 0x80);
  for (int i = 0; i < 4; ++i) *p++ = 0;
  *p++ = static_cast<std::uint8_t>(their_scid.size());
  std::memcpy(p, their_scid.data(), their_scid.size());
  p += their_scid.size();
  *p++ = static_cast<std::uint8_t>(their_dcid.size());
  std::memcpy(p, their_dcid.data(), their_dcid.size());
  p += their_dcid.size();
  for (int i = 3; i >= 0; --i) *p++ = static_cast<std::uint8_t>(kVersion1 >> (8 * i));
  return static_cast<std::size_t>(p - out);
}

std::optional<std::vector<std::uint32_t>> VersionNegotiationVersions(ByteView d) {
  Reader r(d);
  std::uint8_t first = 0, dl = 0, sl = 0;
  std::uint32_t version = 1;
  ByteView skip;
  if (!r.U8(first) || !r.U32(version) || version != 0 || !r.U8(dl) || !r.Take(dl, skip) || !r.U8(sl) ||
      !r.Take(sl, skip) || r.Left() % 4 != 0 || r.Empty())
    return std::nullopt;
  std::vector<std::uint32_t> out;
  // The bytes left are a nonzero multiple of 4, so each read succeeds and the list has at least
  // one entry.
  while (!r.Empty()) {
    r.U32(version);
    out.push_back(version);
  }
  return out;
}

}  // namespace platform::quic
