/*
 * Dials QUIC over a packet connection, either a raw UDP socket or one that a proxy carries.
 * DialQuic builds the QUIC settings with ClientConfigFor, then gives the dialer a hook that opens
 * the packet connection, turns it into a datagram path with PathOf and runs the handshake. The
 * outcome passes back through the dialer as a quicNetConn, whose stream operations only return
 * errors, and is then unpacked into its packet connection and QUIC connection. Handshake failures
 * go through FromQuic, which attaches the sentinels that isQUICRetryError looks for.
 */
#include "transport/tuic/common/quic.h"

#include <openssl/pem.h>
#include <unistd.h>

#include <fcntl.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>

#include "common/net/addr.h"
#include "component/ca/native.h"

namespace drovane::transport::tuic::common {

PacketDialer::~PacketDialer() = default;

namespace {

class DialerAsPacketDialer final : public PacketDialer {
 public:
  explicit DialerAsPacketDialer(std::shared_ptr<constant::Dialer> d) : d_(std::move(d)) {}
  Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                netip::AddrPort remote) override {
    co_return co_await d_->ListenPacket(std::move(ctx), std::move(network), std::move(address), remote);
  }

 private:
  std::shared_ptr<constant::Dialer> d_;
};

// Copies the raw socket address; len records how many bytes are valid, which differs between IPv4
// and IPv6.
quic::PeerAddress ToPeer(const boost::asio::ip::udp::endpoint& ep) {
  quic::PeerAddress a;
  std::memcpy(&a.ss, ep.data(), ep.size());
  a.len = static_cast<socklen_t>(ep.size());
  return a;
}

// The address family is part of the copied bytes, so IPv4 and IPv6 need no separate handling.
// a.len must not exceed the endpoint's storage.
boost::asio::ip::udp::endpoint ToEndpoint(const quic::PeerAddress& a) {
  boost::asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &a.ss, a.len);
  ep.resize(a.len);
  return ep;
}

// A path over a packet connection's own reads and writes (a proxied one).
class PacketConnPath final : public quic::DatagramPath {
 public:
  explicit PacketConnPath(net::PacketConnPtr pc) : pc_(std::move(pc)) {}
  Executor executor() const override { return pc_->executor(); }
  // Fills at most the first slot, since ReadFrom yields one datagram per call. A closed path, an
  // empty batch, a read error and a source that does not convert to a UDP endpoint all give 0.
  Task<std::size_t> Receive(std::span<quic::InDatagram> batch) override {
    if (closed_ || batch.empty()) co_return 0;
    auto r = co_await pc_->ReadFrom(std::span<std::uint8_t>(batch[0].data, batch[0].cap));
    if (r.err) co_return 0;
    auto ep = net::UdpEndpointFromAddr(r.addr);
    if (!ep) co_return 0;
    batch[0].len = r.n;
    batch[0].from = ToPeer(*ep);
    co_return 1;
  }
  Task<void> Send(std::span<const quic::OutDatagram> batch) override {
    for (const auto& d : batch) {
      // Checked again for each datagram, because Close may run while the previous write is
      // suspended.
      if (closed_) co_return;
      auto addr = net::UdpAddrFromEndpoint(ToEndpoint(d.to));
      // The result is dropped: to QUIC, a datagram that was not sent looks like one lost on the
      // way, and its loss recovery deals with it.
      co_await pc_->WriteTo(std::span<const std::uint8_t>(d.data, d.len), addr);
    }
  }
  void Close() override {
    closed_ = true;
    (void)pc_->Close();
  }
  bool IsClosed() const override { return closed_; }
  quic::PeerAddress LocalAddress() const override {
    auto ep = net::UdpEndpointFromAddr(pc_->LocalAddr());
    return ep ? ToPeer(*ep) : quic::PeerAddress{};
  }

 private:
  net::PacketConnPtr pc_;
  bool closed_ = false;
};

// A raw UDP socket: our own batched I/O on a duplicate of its descriptor;
// closing closes both.
class RawSocketPath final : public quic::DatagramPath {
 public:
  RawSocketPath(net::PacketConnPtr pc, quic::DatagramPathPtr inner) : pc_(std::move(pc)), inner_(std::move(inner)) {}
  Executor executor() const override { return inner_->executor(); }
  Task<std::size_t> Receive(std::span<quic::InDatagram> batch) override { return inner_->Receive(batch); }
  bool ProvidesBuffers() const override { return inner_->ProvidesBuffers(); }
  Task<void> Send(std::span<const quic::OutDatagram> batch) override { return inner_->Send(batch); }
  // Both must be closed: the kernel keeps the socket, and its port, until the last descriptor for
  // it is gone.
  void Close() override {
    inner_->Close();
    (void)pc_->Close();
  }
  bool IsClosed() const override { return inner_->IsClosed(); }
  quic::PeerAddress LocalAddress() const override { return inner_->LocalAddress(); }
  std::optional<quic::UdpOffload> Offload() const override { return inner_->Offload(); }

 private:
  net::PacketConnPtr pc_;
  quic::DatagramPathPtr inner_;
};


std::string Pem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  // p points into the BIO's own memory, so the text is copied before BIO_free.
  std::string s(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return s;
}

// The client certificate, as PEM texts for the QUIC handshake.
Status ClientIdentity(const tls::Config& cfg, quic::TlsConfig& out) {
  ca::CertificatePtr cert;
  // The callback takes precedence over the Certificates list, and its error ends the setup. With
  // no certificate from either source, out is left as it was and the result is success.
  if (cfg.GetClientCertificate) {
    auto c = cfg.GetClientCertificate(tls::CertificateRequestInfo{tls::VersionTLS13});
    if (!c) return std::unexpected(c.error());
    cert = *c;
  } else if (!cfg.Certificates.empty()) {
    cert = cfg.Certificates.front();
  }
  if (!cert) return {};
  out.cert_pem = Pem(ca::NativeLeaf(*cert));
  STACK_OF(X509)* inter = ca::NativeIntermediates(*cert);
  // The leaf was written first and the intermediates follow, the order TLS expects in a
  // certificate message. A null stack is harmless, as sk_X509_num returns -1 for it and the loop
  // does not run.
  for (int i = 0; i < sk_X509_num(inter); ++i) out.cert_pem += Pem(sk_X509_value(inter, i));
  BIO* b = BIO_new(BIO_s_mem());
  // No cipher is given, so key_pem holds the private key unencrypted.
  PEM_write_bio_PrivateKey(b, ca::NativeKey(*cert), nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  const long n = BIO_get_mem_data(b, &p);
  out.key_pem.assign(p, static_cast<std::size_t>(n));
  BIO_free(b);
  return {};
}

}  // namespace

const Error ErrQuicIdleTimeout = Error::Sentinel("timeout: no recent network activity");
const Error ErrQuicStatelessReset = Error::Sentinel("received a stateless reset");
const Error ErrQuicNoError = Error::Sentinel("closed with no error");
const Error Err0RTTRejected = Error::Sentinel("0-RTT rejected");

// Code 0 counts as a normal close only if the peer or the application gave it; with neither flag
// set it stays a plain error carrying e.text. Wrapping keeps the sentinel findable with is(), and
// an empty text is replaced by the sentinel's own.
Error FromQuic(const quic::QuicError& e) {
  Error kind;
  if (e.code == quic::kErrIdleTimeout) kind = ErrQuicIdleTimeout;
  else if (e.code == quic::kErrStatelessReset) kind = ErrQuicStatelessReset;
  else if (e.code == quic::kErr0RttRejected) kind = Err0RTTRejected;
  else if (e.code == 0 && (e.remote || e.application)) kind = ErrQuicNoError;
  if (!kind) return Error::New(e.text);
  return Error::Wrap(e.text.empty() ? kind.text() : e.text, {kind});
}

// Covers the four sentinels above; an error that FromQuic could not classify answers false. A new
// retryable kind has to be added in both functions.
bool isQUICRetryError(const Error& err) {
  return err.is(ErrQuicIdleTimeout) || err.is(ErrQuicStatelessReset) || err.is(ErrQuicNoError) ||
         err.is(Err0RTTRejected);
}

Result<quic::ConnectionConfig> ClientConfigFor(const tls::ConfigPtr& tls_in, const QuicConfig& quic_config) {
  tls::ConfigPtr tls_config = tls_in ? tls_in : std::make_shared<tls::Config>();
  if (!tls_config->EncryptedClientHelloConfigList.empty())
    return std::unexpected(Error::New("ECH over QUIC is not available in this build"));
  // Works on a copy, in which the server name and ALPN from the TLS configuration replace whatever
  // quic_config held.
  quic::ConnectionConfig cfg = quic_config;
  cfg.tls.server = false;
  cfg.tls.server_name = tls_config->ServerName;
  cfg.tls.alpn = tls_config->NextProtos;
  if (auto s = ClientIdentity(*tls_config, cfg.tls); !s) return std::unexpected(s.error());
  // GnuTLS judges nothing itself: the kernel's verifier decides.
  cfg.tls.verify = [tls_config](const std::vector<quic::Bytes>& chain) -> std::expected<void, std::string> {
    tls::ConnectionState state;
    // QUIC requires TLS 1.3 or later, so the version is filled in as a constant. The lambda shares
    // ownership of tls_config, as it is called during a handshake long after this function has
    // returned.
    state.Version = tls::VersionTLS13;
    state.ServerName = tls_config->ServerName;
    for (const auto& c : chain) state.PeerCertificates.emplace_back(c.begin(), c.end());
    if (Error e = tls::VerifyServer(*tls_config, state)) return std::unexpected(e.text());
    return {};
  };
  return cfg;
}

PacketDialerPtr PacketDialerOf(std::shared_ptr<constant::Dialer> d) {
  return std::make_shared<DialerAsPacketDialer>(std::move(d));
}

// A negative handle means there is no raw socket, and the connection's own reads and writes are
// used; the same happens if duplicating fails, since pc has not been moved by then.
quic::DatagramPathPtr PathOf(net::PacketConnPtr pc) {
  if (const int fd = pc->NativeHandle(); fd >= 0) {
    // A duplicate shares its file status flags with the original, so setting O_NONBLOCK on it
    // makes the socket behind pc non-blocking as well.
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup >= 0) {
      ::fcntl(dup, F_SETFL, ::fcntl(dup, F_GETFL) | O_NONBLOCK);
      // Built in its own statement so that pc->executor() is read before pc is moved away.
      auto inner = quic::UdpPath(pc->executor(), dup);
      return std::make_shared<RawSocketPath>(std::move(pc), std::move(inner));
    }
  }
  return std::make_shared<PacketConnPath>(std::move(pc));
}

// A quicNetConn exists to travel through the dialer as a net::Conn; data goes over the QUIC
// connection it holds, so the stream calls here just report misuse.
Task<net::IoResult> quicNetConn::Read(std::span<std::uint8_t>) {
  co_return net::IoResult{0, Error::New("should not call Read on quicNetConn")};
}
Task<net::IoResult> quicNetConn::Write(std::span<const std::uint8_t>) {
  co_return net::IoResult{0, Error::New("should not call Write on quicNetConn")};
}
Status quicNetConn::SetDeadline(net::Deadline) {
  return std::unexpected(Error::New("should not call SetDeadline on quicNetConn"));
}
Status quicNetConn::SetReadDeadline(net::Deadline) {
  return std::unexpected(Error::New("should not call SetReadDeadline on quicNetConn"));
}
Status quicNetConn::SetWriteDeadline(net::Deadline) {
  return std::unexpected(Error::New("should not call SetWriteDeadline on quicNetConn"));
}

// The posted closure holds its own copy of pc_, so this object may be destroyed before the socket
// is closed.
Status quicNetConn::Close() {
  Conn_->CloseWithError(0, "");
  // The close datagram is handed to the socket first (the writer is queued
  // ahead of this), then the socket goes.
  boost::asio::post(Conn_->executor(), [pc = pc_] { (void)pc->Close(); });
  return {};
}

net::AddrPtr quicNetConn::RemoteAddr() const {
  const quic::PeerAddress a = Conn_->RemoteAddress();
  return net::UdpAddrFromEndpoint(ToEndpoint(a));
}

Task<Result<QuicDialResult>> DialQuic(Context::Ptr ctx, std::string address, std::vector<dialer::Option> options,
                                      PacketDialerPtr packet_dialer, tls::ConfigPtr tls_config, QuicConfig quic_config,
                                      bool early) {
  // Done before anything is opened, so a bad TLS configuration costs no socket.
  auto built = ClientConfigFor(tls_config, quic_config);
  if (!built) co_return std::unexpected(built.error());
  // Tickets of every server dialled, for resumption and 0-RTT, unless the caller keeps its own.
  static const auto tickets = std::make_shared<quic::TicketCache>();
  if (!built->ticket_cache) built->ticket_cache = tickets;
  const quic::ConnectionConfig cfg = std::move(*built);

  auto hook = std::make_shared<dialer::NetDialerFunc>(
      [packet_dialer, cfg, early](Context::Ptr c, std::string network, std::string addr) -> Task<Result<net::ConnPtr>> {
        (void)network;
        // Accepts only a literal address and port; a host name that reaches the hook is an error.
        auto ap = netip::AddrPort::Parse(addr);
        if (!ap) co_return std::unexpected(ap.error());
        auto pc = co_await packet_dialer->ListenPacket(c, "udp", "", *ap);
        if (!pc) co_return std::unexpected(pc.error());
        net::PacketConnPtr packet = *pc;
        auto peer = quic::PeerAddress::Parse(ap->Addr().Unmap().String(), ap->Port());
        if (!peer) {
          (void)packet->Close();
          co_return std::unexpected(Error::New("unusable address " + addr));
        }
        // The transport owns the packet connection from here: a failed dial closes it.
        quic::DatagramPathPtr path = PathOf(packet);
        const quic::PeerAddress to = *peer;
        // Not in one conditional expression: g++ 12 mishandles co_await in one.
        quic::Result<quic::ConnPtr> conn = std::unexpected(quic::QuicError{});
        if (early) conn = co_await quic::DialEarly(path, to, cfg);
        else conn = co_await quic::Dial(path, to, cfg);
        if (!conn) co_return std::unexpected(FromQuic(conn.error()));
        // Keeps the packet connection beside the QUIC one, so that both can be handed out at the
        // end and closed together.
        net::ConnPtr wrapped = std::make_shared<quicNetConn>(*conn, packet);
        co_return wrapped;
      });
  auto d = dialer::NewDialer({dialer::WithOptions(std::move(options)), dialer::WithNetDialer(hook)});
  auto conn = co_await d->DialContext(std::move(ctx), "udp", std::move(address));
  if (!conn) co_return std::unexpected(conn.error());
  // The cast recovers the hook's own object and fails if the dialer returned another type. q only
  // borrows from conn, which stays alive until the result has taken both handles.
  auto* q = dynamic_cast<quicNetConn*>(conn->get());
  if (!q) co_return std::unexpected(Error::New("QUIC dial returned another connection"));
  co_return QuicDialResult{q->pc(), q->Conn()};
}

}  // namespace drovane::transport::tuic::common
