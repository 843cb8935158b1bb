#pragma once

// The 2022 methods: keys given as base64 (no password stretching), BLAKE3
// session subkeys, a timestamped request header with padding, a response
// header bound to the request's salt, and datagrams with session and
// packet identifiers. Identity headers let one server key stand in front of
// several user keys ("iPSK:uPSK"), for the AES methods.
//
// The CCM names have the AES-GCM layout with AES-CCM (12-byte nonce, 16-byte
// tag) in place of GCM, on both sides alike.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error/error.h"
#include "common/net/conn.h"
#include "transport/shadowsocks/shadowaead/aead.h"

namespace drovane::transport::ss2022 {

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::size_t kMaxPadding = 900;
inline constexpr auto kTimestampWindow = std::chrono::seconds(30);
inline constexpr auto kSaltRetention = std::chrono::seconds(60);
inline constexpr std::size_t kSaltCap = std::size_t{1} << 20;
inline constexpr std::size_t kMaxUDPSessions = 4096;
inline constexpr auto kUDPSessionIdle = std::chrono::seconds(300);
inline constexpr std::size_t kMaxChunk = 0xFFFF;

inline constexpr std::string_view kSessionContext = "shadowsocks 2022 session subkey";
inline constexpr std::string_view kIdentityContext = "shadowsocks 2022 identity subkey";

// Accepted salts of the last kSaltRetention, kept exactly (no false
// positives); a full store refuses new streams rather than forget a salt.
class SaltStore {
 public:
  enum class Verdict { kNew, kReplay, kFull };
  explicit SaltStore(std::size_t cap = kSaltCap, std::chrono::seconds retention = kSaltRetention)
      : cap_(cap), retention_(retention) {}
  // Adds salt when it is new.
  Verdict Check(std::span<const std::uint8_t> salt, std::chrono::steady_clock::time_point now);
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::size_t cap_;
  std::chrono::seconds retention_;
  std::unordered_set<std::string> set_;
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> order_;
};

// True for the six 2022 names, spelled exactly.
bool IsMethod(std::string_view name);

// The first 16 bytes of the BLAKE3 hash of a key.
std::array<std::uint8_t, 16> KeyHash(std::span<const std::uint8_t> key);
// BLAKE3 derive-key of context from key || salt, key.size() bytes.
std::vector<std::uint8_t> DeriveKey(std::string_view context, std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t> salt);

// One method and its keys, shared by every stream and datagram that uses
// it. The password is ":"-separated base64 keys of the method's size. For
// a client the last is its own key and those before it are the identity
// keys of the hops in front. For a server the first is the server's key;
// the keys after it, if any, are its users' (identity headers required).
class Method : public std::enable_shared_from_this<Method> {
 public:
  // Errors: "unknown method: %s"; "bad key: %s" for a key that is not
  // base64 of the method's size; "identity headers are not defined for %s"
  // for several keys on a ChaCha method.
  static Result<std::shared_ptr<Method>> New(std::string_view name, std::string_view password, Clock now);

  std::size_t KeySize() const noexcept { return key_size_; }
  bool AES() const noexcept { return aes_; }
  std::chrono::system_clock::time_point Now() const { return now_(); }
  const std::vector<std::vector<std::uint8_t>>& Keys() const noexcept { return keys_; }

  // The stream AEAD under a derived subkey; the datagram body AEAD.
  std::unique_ptr<shadowaead::AEAD> StreamAEAD(std::vector<std::uint8_t> subkey) const;
  std::unique_ptr<shadowaead::AEAD> PacketAEAD(std::vector<std::uint8_t> key) const;

  // Client: the stream writes the request header with its first write (the
  // SOCKS destination, then any payload); reads check the response header.
  net::ConnPtr ClientConn(net::ConnPtr c) const;
  // Client datagrams of one session to server: payloads are a SOCKS
  // address and data, both ways.
  net::PacketConnPtr ClientPacketConn(net::PacketConnPtr pc, net::AddrPtr server) const;

  // Server: reads the request header (errors for a failed authentication,
  // a replayed salt, a stale timestamp, a bad header), then gives the
  // destination as a SOCKS address and the payload, as a plain stream.
  net::ConnPtr ServerConn(net::ConnPtr c) const;

  // Server: the user key named by an identity header's hash; the only key
  // when there are no users. Null when unknown.
  const std::vector<std::uint8_t>* UserByHash(std::span<const std::uint8_t> hash) const;
  bool HasUsers() const noexcept { return keys_.size() > 1; }

  SaltStore& Salts() const noexcept { return *salts_; }

 private:
  Method() = default;

  std::string name_;
  std::size_t key_size_ = 0;
  bool aes_ = false;
  shadowaead::Primitive stream_ = shadowaead::Primitive::kAESGCM;
  shadowaead::Primitive packet_ = shadowaead::Primitive::kAESGCM;
  std::vector<std::vector<std::uint8_t>> keys_;
  std::unordered_map<std::string, std::size_t> users_;  // key hash -> index in keys_
  Clock now_;
  std::shared_ptr<SaltStore> salts_;
};

using MethodPtr = std::shared_ptr<const Method>;

// RFC 6479-style window over 64-bit packet identifiers.
class ReplayWindow {
 public:
  // True when id is neither too old nor seen; Accept marks it seen.
  bool Check(std::uint64_t id) const noexcept;
  void Accept(std::uint64_t id) noexcept;

 private:
  static constexpr std::size_t kBlocks = 128;
  std::uint64_t last_ = 0;
  bool any_ = false;
  std::array<std::uint64_t, kBlocks> bits_{};
};

// The server's datagram side: client sessions keyed by their session
// identifier (at most kMaxUDPSessions, the longest idle dropped first),
// each with the server's own session identifier and counter for replies.
class ServerPackets {
 public:
  struct Session;
  using SessionPtr = std::shared_ptr<Session>;

  explicit ServerPackets(MethodPtr method) : method_(std::move(method)) {}

  struct Opened {
    SessionPtr session;
    std::span<std::uint8_t> payload;  // SOCKS destination and data, in place
  };
  // Authenticates one datagram in place; replays, stale timestamps and
  // unknown users fail.
  Result<Opened> Open(std::span<std::uint8_t> packet, const net::AddrPtr& from);
  // The reply datagram of a session: payload is the SOCKS source and data.
  Result<std::vector<std::uint8_t>> Seal(Session& s, std::span<const std::uint8_t> payload);
  // The last validated address of the session's client.
  net::AddrPtr Peer(const Session& s) const;
  std::uint64_t ClientID(const Session& s) const;
  std::size_t Sessions() const;

 private:
  SessionPtr lookup(std::uint64_t id, std::span<const std::uint8_t> user_key, bool& fresh);

  MethodPtr method_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, SessionPtr> sessions_;
};

}  // namespace drovane::transport::ss2022
