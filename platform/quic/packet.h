#pragma once

// Packet headers (RFC 9000 section 17), packet number coding (appendix A)
// and applying or removing packet protection in place.

#include <array>
#include <optional>
#include <span>

#include "platform/quic/common.h"
#include "platform/quic/crypto.h"

namespace platform::quic {

class ConnectionId {
 public:
  ConnectionId() = default;
  explicit ConnectionId(ByteView b) : len_(static_cast<std::uint8_t>(b.size() > kMaxCidLen ? kMaxCidLen : b.size())) {
    std::memcpy(data_.data(), b.data(), len_);
  }
  ByteView view() const { return {data_.data(), len_}; }
  std::size_t size() const { return len_; }
  const std::uint8_t* data() const { return data_.data(); }
  bool operator==(const ConnectionId& o) const {
    return len_ == o.len_ && std::memcmp(data_.data(), o.data_.data(), len_) == 0;
  }

 private:
  std::array<std::uint8_t, kMaxCidLen> data_{};
  std::uint8_t len_ = 0;
};

enum class PacketType : std::uint8_t { kInitial, kZeroRtt, kHandshake, kRetry, kOneRtt, kVersionNegotiation };

// What can be read of a packet before its protection is removed.
struct Header {
  PacketType type = PacketType::kOneRtt;
  std::uint32_t version = 0;
  ConnectionId dcid, scid;
  ByteView token;             // Initial only
  std::size_t pn_offset = 0;  // where the packet number starts
  std::size_t packet_len = 0; // this packet's bytes in the datagram (coalesced packets follow)
};

// Parses the first packet of a datagram; a short header's destination
// connection ID has the length this endpoint chose. None for bytes that
// are no QUIC packet of a version we could read.
std::optional<Header> ParseHeader(ByteView datagram, std::size_t short_dcid_len);

// The fewest bytes that encode pn while the peer still holds largest_acked
// (RFC 9000 A.2); largest_acked is -1 before any acknowledgement.
std::size_t PacketNumberLen(std::uint64_t pn, std::int64_t largest_acked);
// The full packet number from its truncated form (RFC 9000 A.3).
std::uint64_t DecodePacketNumber(std::int64_t largest_pn, std::uint64_t truncated, std::size_t pn_len);

// Writes a long header ending in its packet number; the length field covers
// the packet number, payload_len bytes of plaintext and the tag. Returns the
// header length.
std::size_t WriteLongHeader(std::uint8_t* out, PacketType type, const ConnectionId& dcid, const ConnectionId& scid,
                            ByteView token, std::uint64_t pn, std::size_t pn_len, std::size_t payload_len);
std::size_t WriteShortHeader(std::uint8_t* out, const ConnectionId& dcid, bool key_phase, std::uint64_t pn,
                             std::size_t pn_len);
// The plaintext a packet needs at least for its header protection sample.
inline std::size_t MinPayload(std::size_t pn_len) { return pn_len >= 4 ? 0 : 4 - pn_len; }

// Seals the payload that follows the header (header_len bytes, packet number
// included) and masks the header. The tag goes after the payload. The
// spans' plaintext is read from their sources (offsets from the payload).
void Protect(std::uint8_t* packet, std::size_t header_len, std::size_t pn_len, std::size_t payload_len,
             std::uint64_t pn, const PacketAead& aead, const HeaderProtector& hp,
             std::span<const SealSpan> spans = {});

// The header with its protection removed.
struct Unmasked {
  std::uint8_t first = 0;
  std::size_t pn_len = 0;
  std::uint64_t truncated_pn = 0;
  bool key_phase() const { return (first & 0x04) != 0; }
};
// Removes header protection in place (packet: this packet's bytes only).
std::optional<Unmasked> RemoveHeaderProtection(std::uint8_t* packet, std::size_t packet_len, const Header& h,
                                               const HeaderProtector& hp);
// Opens the payload in place; the plaintext's length, or none.
std::optional<std::size_t> OpenPayload(std::uint8_t* packet, std::size_t packet_len, const Header& h,
                                       const Unmasked& u, std::uint64_t pn, const PacketAead& aead);

// Stateless resets (RFC 9000 section 10.3): the token of a connection ID
// under an endpoint's static key (HMAC-SHA256, first 16 bytes), and a reset
// packet of len bytes (at least 21) ending in it.
inline constexpr std::size_t kStatelessResetTokenLen = 16;
inline constexpr std::size_t kMinStatelessReset = 21;
void StatelessResetToken(ByteView key, const ConnectionId& cid, std::uint8_t out[kStatelessResetTokenLen]);
void WriteStatelessReset(std::uint8_t* out, std::size_t len, const std::uint8_t token[kStatelessResetTokenLen]);

// The Retry integrity tag (RFC 9001 section 5.8) of a Retry packet
// (without its tag) answering a client whose first destination was odcid.
void RetryIntegrityTag(const ConnectionId& odcid, ByteView retry_without_tag, std::uint8_t out[16]);

// A long header of a version other than 1 (RFC 8999 invariants): its IDs.
struct OtherVersion {
  std::uint32_t version = 0;
  ConnectionId dcid, scid;
};
std::optional<OtherVersion> ParseOtherVersion(ByteView datagram);
// A Version Negotiation packet offering version 1, to the sender of a
// packet with these IDs (they are swapped); returns its length.
std::size_t WriteVersionNegotiation(std::uint8_t* out, const ConnectionId& their_dcid, const ConnectionId& their_scid);
// The versions a Version Negotiation packet lists; none when malformed.
std::optional<std::vector<std::uint32_t>> VersionNegotiationVersions(ByteView packet);

}  // namespace platform::quic
