#pragma once

// The TLS 1.3 server engine, without I/O, for a ClientHello the caller has
// read and judged itself (REALITY opens its session ID first). It answers
// the hello at once with the whole server flight: no HelloRetryRequest, no
// tickets, no client certificates. Then it takes whole records as the
// client engine does.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/tls/client.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/record.h"

namespace platform::tls {

// What a ClientHello offers; the views point into the message parsed.
struct ClientHelloInfo {
  ByteView random;
  ByteView session_id;
  std::vector<std::uint16_t> suites;
  std::string server_name;  // empty without a host_name entry
  std::vector<std::pair<std::uint16_t, ByteView>> key_shares;
  std::vector<std::uint16_t> versions;  // supported_versions
  std::vector<std::string> alpn;
};

// Reads one ClientHello handshake message (type and length included).
Result<ClientHelloInfo> ParseClientHello(ByteView message);

// The server's half of a key exchange with a client's key_exchange bytes:
// its own key_exchange bytes and the shared secret. X25519, P-256, P-384
// and X25519MLKEM768 (an ML-KEM encapsulation beside X25519).
struct ServerShare {
  Bytes key_exchange;
  Bytes shared;
};
Result<ServerShare> AnswerKeyShare(std::uint16_t group, ByteView client_key_exchange);

struct ServerConfig {
  std::vector<Bytes> chain;  // DER, leaf first
  std::shared_ptr<void> key;  // EVP_PKEY of the leaf: Ed25519, ECDSA P-256 or RSA
  std::vector<std::string> alpn;  // ours, by preference; none: no ALPN answered
};

class Server {
 public:
  using Event = Client::Event;
  using Step = Client::Step;

  explicit Server(ServerConfig cfg);
  ~Server();

  // Answers hello (the message as received, info its reading) into
  // Output(): ServerHello, the compatibility change_cipher_spec when the
  // hello has a session ID, then EncryptedExtensions, Certificate,
  // CertificateVerify and Finished, each in a record of its own. Fails
  // without a common suite or a key share of a group we take.
  Status Start(ByteView hello, const ClientHelloInfo& info);

  Result<Step> HandleRecord(std::span<std::uint8_t> rec);
  Bytes& Output() { return out_; }
  bool Connected() const { return state_ == State::kConnected; }
  std::size_t SealApplicationData(std::span<std::uint8_t> rec, std::size_t n);
  void Close();

  CipherSuite suite() const { return suite_; }
  std::uint16_t group() const { return group_; }
  const std::string& alpn() const { return alpn_; }

 private:
  template <class E>
  friend Result<typename E::Step> detail::DispatchRecord(E&, ContentType, std::span<std::uint8_t>, const char*);

  enum class State : std::uint8_t { kStart, kWaitFinished, kConnected, kClosed, kFailed };

  std::unexpected<TlsError> fail(TlsError e);
  void queue_alert(Alert a);
  void send_plain(ContentType type, ByteView payload);
  void send_protected(ContentType type, ByteView payload);
  Status handle_handshake(ByteView in);
  Status on_key_update(ByteView body);

  ServerConfig cfg_;
  State state_ = State::kStart;
  Bytes out_;
  Transcript transcript_;
  std::unique_ptr<RecordCipher> read_, write_;
  CipherSuite suite_{};
  std::uint16_t group_ = 0;
  std::string alpn_;
  bool ccs_seen_ = false;
  Bytes hs_buf_;
  Bytes client_hs_secret_, server_done_hash_;
  Bytes client_app_secret_, server_app_secret_;
};

}  // namespace platform::tls
