#pragma once

// The TLS 1.3 client engine, without I/O: the caller moves bytes. It takes
// whole records (the caller frames them by their 5-byte header), answers with
// events, and leaves what must be sent in Output(). Application data is
// sealed in place into the caller's buffer, so a caller that keeps 5 bytes of
// room before its data sends each record with one write and no copy.

#include <functional>
#include <memory>
#include <optional>

#include "platform/tls/client_hello.h"
#include "platform/tls/ech.h"
#include "platform/tls/hpke.h"
#include "platform/tls/key_schedule.h"
#include "platform/tls/key_share.h"
#include "platform/tls/record.h"

namespace platform::tls {

namespace detail {
template <class E>
Result<typename E::Step> DispatchRecord(E& e, ContentType inner, std::span<std::uint8_t> content, const char* from);
}  // namespace detail

// A ticket the server gave, with what resuming needs.
struct SessionTicket {
  CipherSuite suite{};
  Bytes ticket;
  Bytes psk;  // from the resumption master secret and the ticket nonce
  std::uint32_t lifetime = 0;
  std::uint32_t age_add = 0;
  std::uint32_t max_early_data = 0;
};

// A client certificate chain (DER, leaf first) and its private key.
struct ClientIdentity {
  std::vector<Bytes> chain;
  std::shared_ptr<void> key;  // EVP_PKEY, freed with EVP_PKEY_free
};

struct ClientConfig {
  ClientHello hello;
  // Called with the server's chain (DER, leaf first) once its signature over
  // the handshake is checked; an error aborts with that error's alert.
  std::function<Status(const std::vector<Bytes>& chain)> verify;
  // Called when the server asks for a certificate; null, or no identity,
  // sends an empty Certificate; an error aborts the handshake.
  std::function<Result<std::optional<ClientIdentity>>()> client_identity;
  // A ticket to resume with and its age. The hello gets a pre_shared_key
  // entry last unless the caller placed one (a kPreSharedKey entry), and
  // psk_key_exchange_modes (psk_dhe_ke) when it has none.
  std::optional<SessionTicket> resume;
  std::uint32_t ticket_age_ms = 0;
  // Tickets the server sends after the handshake are kept (tickets()) only
  // for a caller with a session cache to put them in; otherwise each is
  // checked and dropped, so a server sending them without end costs nothing.
  bool keep_tickets = false;
  // Called with the first ClientHello message as encoded, and the client's
  // key shares, before it is hashed or sent; it may rewrite bytes in place
  // (the length stays). An error aborts the handshake. REALITY seals its
  // session ID this way.
  std::function<Status(Bytes& message, const std::vector<KeyShare>& shares)> seal_hello;
  // Signature schemes the server may sign with besides those the hello
  // offers (REALITY's temporary certificate is Ed25519 whatever the hello says).
  std::vector<std::uint16_t> extra_schemes;
  // Encrypted ClientHello: hello becomes the inner hello, sealed into an
  // outer one for the offer's public name. No ticket is offered with it.
  std::optional<EchOffer> ech;
};

class Client {
 public:
  explicit Client(ClientConfig cfg);
  ~Client();

  // Builds the first ClientHello into Output().
  Status Start();

  enum class Event : std::uint8_t {
    kNone,       // consumed (handshake progress, ticket, key update, CCS)
    kConnected,  // the handshake just finished
    kData,       // application data in the returned span
    kClosed,     // close_notify from the server
  };
  struct Step {
    Event event = Event::kNone;
    std::span<std::uint8_t> data;
  };
  // Takes one whole record (header included); decrypts in place, so data
  // points into rec. On an error the alert to send is already in Output().
  Result<Step> HandleRecord(std::span<std::uint8_t> rec);

  // Bytes to send, in order; the caller clears them once written.
  Bytes& Output() { return out_; }

  bool Connected() const { return state_ == State::kConnected; }
  // Seals n bytes of application data at rec[5, 5+n) into one record
  // (rec.size() >= RecordCipher::Overhead() + n, n <= 16384); returns its size.
  std::size_t SealApplicationData(std::span<std::uint8_t> rec, std::size_t n);
  // Queues close_notify.
  void Close();
  // Queues a KeyUpdate and moves to the next sending keys; with
  // request_peer the server is asked to update its keys too.
  void UpdateKeys(bool request_peer);

  // The negotiated values.
  CipherSuite suite() const { return suite_; }
  std::uint16_t group() const { return group_; }
  const std::string& alpn() const { return alpn_; }
  // The server agreed to application settings (ALPS) for alpn(); the client
  // sent its own in its EncryptedExtensions.
  bool application_settings() const { return alps_ != 0; }
  bool hello_retried() const { return hrr_; }
  // The server accepted the ticket offered.
  bool resumed() const { return resumed_; }
  // The server took the early_data offer; the client then ends its (empty)
  // early data with EndOfEarlyData.
  bool early_data_accepted() const { return early_accepted_; }
  const std::vector<Bytes>& peer_chain() const { return peer_chain_; }
  enum class EchStatus : std::uint8_t { kNone, kOffered, kAccepted, kRejected };
  // kAccepted once the ServerHello confirms the inner hello; on kRejected
  // the handshake goes on with the outer hello, for the caller to verify
  // the server as the public name, and ends with ech_required.
  EchStatus ech_status() const { return ech_; }
  // The server's retry configurations (an ECHConfigList) on rejection.
  const Bytes& ech_retry_configs() const { return ech_retry_; }
  // The algorithm the server compressed its certificate with (0: none).
  std::uint16_t certificate_compression() const { return cert_compression_; }
  // Tickets received after the handshake, with keep_tickets.
  std::vector<SessionTicket>& tickets() { return tickets_; }
  Result<Bytes> Export(std::string_view label, ByteView context, std::size_t len) const;

  // Secrets for a key log (NSS format labels) and tests.
  struct Secrets {
    Bytes client_early;  // when the hello offers early_data with a ticket
    Bytes client_handshake, server_handshake, client_traffic, server_traffic, exporter;
  };
  const Secrets& secrets() const { return secrets_; }
  const Bytes& client_random() const { return random_; }
  std::uint64_t read_generation() const { return read_gen_; }
  std::uint64_t write_generation() const { return write_gen_; }

 private:
  template <class E>
  friend Result<typename E::Step> detail::DispatchRecord(E&, ContentType, std::span<std::uint8_t>, const char*);

  enum class State : std::uint8_t {
    kStart,
    kWaitServerHello,
    kWaitEncryptedExtensions,
    kWaitCertificateOrRequest,
    kWaitCertificate,
    kWaitCertificateVerify,
    kWaitFinished,
    kConnected,
    kClosed,
    kFailed,
  };

  Status send_hello();
  Status send_ech_hello(const ClientHelloFill& fill, const std::array<std::uint8_t, 32>& random);
  void ech_reject();
  Status handle_handshake(ByteView in);
  Status handle_message(std::uint8_t type, ByteView body, ByteView whole);
  Status on_server_hello(ByteView body, ByteView whole);
  Status on_hello_retry(ByteView body, ByteView whole, CipherSuite suite, ByteView exts);
  Status on_encrypted_extensions(ByteView body);
  Status on_certificate_request(ByteView body);
  Status on_certificate(ByteView body);
  Status on_compressed_certificate(ByteView body);
  Status on_certificate_verify(ByteView body);
  Status on_finished(ByteView body, ByteView whole);
  Status on_new_session_ticket(ByteView body);
  Status on_key_update(ByteView body);
  Status send_client_flight();
  void send_plain(ContentType type, ByteView payload);
  void send_protected(ContentType type, ByteView payload);
  void send_ccs_once();
  std::unexpected<TlsError> fail(TlsError e);
  void queue_alert(Alert a);

  ClientConfig cfg_;
  State state_ = State::kStart;
  Bytes out_;
  Bytes random_;
  Transcript transcript_;
  std::optional<KeySchedule> ks_;
  std::vector<KeyShare> shares_;
  Bytes hs_buf_;  // a handshake message split over records
  std::unique_ptr<RecordCipher> read_;
  std::unique_ptr<RecordCipher> write_;
  CipherSuite suite_{};
  std::uint16_t group_ = 0;
  std::uint16_t cert_compression_ = 0;
  std::string alpn_;
  std::uint16_t alps_ = 0;  // the application_settings code point the server answered with
  bool hrr_ = false;
  bool resumed_ = false;
  bool ccs_sent_ = false;
  bool early_accepted_ = false;
  bool cert_requested_ = false;
  Bytes cert_request_context_;
  std::vector<std::uint16_t> cert_request_schemes_;
  std::vector<Bytes> peer_chain_;
  std::shared_ptr<void> peer_key_;  // EVP_PKEY of the leaf
  Bytes client_hs_secret_, server_hs_secret_;
  Bytes client_app_secret_, server_app_secret_;
  Bytes exporter_master_, resumption_master_;
  Secrets secrets_;
  std::vector<SessionTicket> tickets_;
  std::uint64_t read_gen_ = 0, write_gen_ = 0;
  EchStatus ech_ = EchStatus::kNone;
  bool ech_hrr_accepted_ = false;
  std::optional<hpke::Context> ech_ctx_;
  Bytes outer_random_;
  Transcript outer_transcript_;  // the outer hello's, until the server decides
  Bytes ech_retry_;
};

// Reads a NewSessionTicket body; its PSK comes from the resumption master
// secret of the connection and the ticket's nonce.
Result<SessionTicket> ParseNewSessionTicket(ByteView body, CipherSuite suite, ByteView resumption_master);

// The usual TLS 1.3 ClientHello: the three suites; X25519MLKEM768, X25519,
// P-256 and P-384 (key shares for key_share_groups); modern signature schemes;
// ALPN when given; an SNI entry when server_name is a host name.
ClientHello DefaultClientHello(std::string_view server_name, const std::vector<std::string>& alpn,
                               const std::vector<std::uint16_t>& key_share_groups = {0x1d});

}  // namespace platform::tls
