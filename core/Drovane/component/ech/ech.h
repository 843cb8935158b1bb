#pragma once

// ECH configuration lists (as DNS HTTPS records and ech-opts carry them) and
// a server's ECH key set, loaded from key text or a watched file.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"

namespace drovane::ech {

inline constexpr std::uint16_t kVersion = 0xfe0d;

struct ECHCipher {
  std::uint16_t KDFID = 0;
  std::uint16_t AEADID = 0;
  bool operator==(const ECHCipher&) const = default;
};

struct ECHExtension {
  std::uint16_t Type = 0;
  std::string Data;
  bool operator==(const ECHExtension&) const = default;
};

// One configuration, fields in wire order; Raw is its whole encoding
// (version, length and contents).
struct ECHConfig {
  std::uint16_t Version = 0;
  std::uint16_t Length = 0;
  std::uint8_t ConfigID = 0;
  std::uint16_t KemID = 0;
  std::string PublicKey;
  std::vector<ECHCipher> SymmetricCipherSuite;
  std::uint8_t MaxNameLength = 0;
  std::string PublicName;
  std::vector<ECHExtension> Extensions;
  std::string Raw;
};

// "tls: malformed ECHConfig, invalid <field> field", or without a field
// "tls: malformed ECHConfig".
Error EchConfigErr(std::string_view field = {});
extern const Error kMalformedECHConfigList;  // "tls: malformed ECHConfigList"

// The version-0xfe0d configurations of a list, others skipped; any
// malformed field fails the whole list.
Result<std::vector<ECHConfig>> ParseECHConfigList(std::string_view data);
struct ParsedECHConfig {
  bool Skip = false;  // another version: Config is empty
  ECHConfig Config;
};
// One configuration at the start of data.
Result<ParsedECHConfig> ParseECHConfig(std::string_view data);

// The encoding of one configuration from its fields (Version, Length and
// Raw are ignored) and of a list of encoded configurations.
std::string MarshalECHConfig(const ECHConfig& c);
std::string MarshalECHConfigList(const std::vector<std::string>& configs);

// A server's keys: each an encoded configuration and its HPKE private key.
struct ECHKey {
  std::string Config;
  std::string PrivateKey;
  bool SendAsRetry = false;  // never set: no key is offered as a retry configuration
};
using ECHKeySet = std::vector<ECHKey>;

// Keys from an ECH KEYS PEM payload: until it ends, a 16-bit length and the
// private key, a 16-bit length and the configuration.
Result<ECHKeySet> UnmarshalECHKeys(std::string_view payload);
// The payload and the key text for keys (the inverse of the above).
std::string MarshalECHKeys(const ECHKeySet& keys);
std::string ECHKeysPEM(const ECHKeySet& keys);

// The part of a server's TLS settings ECH fills in: the keys for a
// handshake, asked for each ClientHello.
struct ServerConfig {
  std::function<ECHKeySet()> EncryptedClientHelloKeys;
};

// Installs the key-set callback from key text or, failing that, from the
// file it names (resolved against the home directory, which it must lie
// in); a file is watched and reloaded when it changes, a failed reload
// keeping the previous keys. Empty text does nothing.
Error LoadECHKey(std::string_view key, ServerConfig& cfg);

}  // namespace drovane::ech
