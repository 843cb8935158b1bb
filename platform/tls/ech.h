#pragma once

// Encrypted ClientHello on the client's side: the inner hello (the real
// one), its encoding with outer extensions referenced and padding, and the
// outer hello that carries it sealed to the server's ECH key.

#include <optional>
#include <string>

#include "platform/tls/client_hello.h"
#include "platform/tls/hpke.h"

namespace platform::tls {

namespace ext {
inline constexpr std::uint16_t kEncryptedClientHello = 0xfe0d;
inline constexpr std::uint16_t kEchOuterExtensions = 0xfd00;
}  // namespace ext

// The ECH configuration the client uses, chosen by the caller from a list.
struct EchOffer {
  Bytes config;  // the whole ECHConfig encoding, bound into the HPKE info
  std::uint8_t config_id = 0;
  std::uint16_t kdf = hpke::kKdfHkdfSha256;
  std::uint16_t aead = hpke::kAeadAes128Gcm;
  Bytes public_key;
  std::uint8_t max_name_length = 0;
  std::string public_name;
  // Extensions the inner hello takes from the outer one by reference
  // (ech_outer_extensions) when they are the same in both: the key shares
  // by default, the largest part of a hello with a post-quantum share.
  std::vector<std::uint16_t> compress = {ext::kKeyShare};
  // Fixes the HPKE ephemeral key (tests).
  Bytes ikm_e;
};

// "tls ech" 0 ECHConfig: the HPKE info of an offer.
Bytes EchInfo(ByteView config);

// The two hellos of one ECH offer: the inner (as the transcript sees it,
// with the compressed extensions moved next to each other) and the outer,
// whose encrypted_client_hello entry is filled once the inner is sealed.
struct EchHellos {
  ClientHello inner;
  ClientHello outer;
  std::vector<std::uint16_t> compressed;  // in order, as the inner references them
};
EchHellos MakeEchHellos(const ClientHello& hello, const EchOffer& offer);

// EncodedClientHelloInner: the inner hello's ClientHello structure (no
// handshake header) with an empty session ID, the compressed extensions
// replaced by one ech_outer_extensions entry, then the padding.
Bytes EncodeInnerForEch(const EchHellos& h, const std::array<std::uint8_t, 32>& random, const ClientHelloFill& fill,
                        std::uint8_t max_name_length);

// The outer ECH extension body: outer type, suite, config ID, enc and a
// payload of payload_len zeros (the AAD form).
Bytes EchOuterExtension(const EchOffer& offer, ByteView enc, std::size_t payload_len);

// Where an extension's data lies in an encoded ClientHello (handshake
// header included): offset and length, or none.
std::optional<std::pair<std::size_t, std::size_t>> FindHelloExtension(ByteView hello_msg, std::uint16_t type);

// The 8 confirmation bytes: the ServerHello's random ends in them when the
// server took the inner hello; a HelloRetryRequest carries them in its ECH
// extension. transcript_hash covers the inner hello(s) and the server's
// message with those 8 bytes zeroed.
Bytes EchConfirmation(Hash h, ByteView inner_random, ByteView transcript_hash, bool hrr);

}  // namespace platform::tls
