/*
 * Takes the streams and packet connections that listeners accept and passes them to the tunnel
 * with their metadata. HandleSocket looks at the target's host: marker names lead to a multiplexer
 * or to UDP over TCP, and other targets go to the tunnel as plain TCP. Multiplexed streams come
 * back into HandleSocket, so a marker may be nested inside another. Datagram streams end in
 * HandlePacketConn, whose loop turns each datagram into a packet sharing one writer for answers.
 * The dialer and the URL helpers at the end stand apart from this path.
 */
#include "listener/handler/handler.h"
#include "listener/handler/vmess_mux.h"

#include <mutex>

#include "common/buf/buf.h"
#include "common/net/packet/packet.h"
#include "common/net/wrap/buffered_conn.h"
#include "common/netip/hostport.h"
#include "common/netip/netip.h"
#include "common/utils/bandwidth.h"
#include "common/utils/uuid.h"
#include "listener/inner/inner.h"
#include "log/log.h"
#include "transport/uot/uot.h"
#include "transport/vmess/packetaddr.h"

namespace drovane::listener_handler {

namespace socks5 = transport::socks5;

namespace {

// The destinations by which clients ask for multiplexed streams.
constexpr std::string_view kMuxMarker = "sp.mux.sing-box.arpa";
constexpr std::string_view kVmessMuxMarker = "v1.mux.cool";
// How long the datagrams of a stream's session live without traffic.
constexpr auto kUDPSessionIdle = std::chrono::seconds(300);

// The writer of one UDP-over-TCP stream, shared by its packets; emptied
// when the stream ends, so that later answers fail.
struct StreamWriter {
  std::mutex mu;
  net::packet::EnhancePacketConnPtr writer;

  // Returns a copy of the pointer, so a write already under way keeps its writer alive when Reset
  // runs meanwhile.
  net::packet::EnhancePacketConnPtr Get() {
    std::lock_guard lk(mu);
    return writer;
  }
  void Reset() {
    std::lock_guard lk(mu);
    writer = nullptr;
  }
};

// One datagram of a UDP-over-TCP stream: answers go back in the stream,
// framed with their source.
class StreamPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  StreamPacket(std::shared_ptr<StreamWriter> w, net::AddrPtr session, net::AddrPtr in, buf::Buffer data)
      : w_(std::move(w)), session_(std::move(session)), in_(std::move(in)), data_(std::move(data)) {}

  std::span<const std::uint8_t> Data() const override { return data_.Bytes(); }
  // The lock keeps two concurrent calls from releasing the buffer at the same time.
  void Drop() override {
    std::lock_guard lk(mu_);
    data_.Release();
  }
  net::AddrPtr LocalAddr() const override { return session_; }
  net::AddrPtr InAddr() const override { return in_; }
  std::chrono::milliseconds IdleTimeout() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(kUDPSessionIdle);
  }
  Task<net::IoResult> WriteBack(std::span<const std::uint8_t> b, net::AddrPtr addr) override {
    if (!addr) co_return net::IoResult{0, Error::New("address is invalid")};
    // The lock is held only inside Get and not across the co_await, so a suspended write blocks
    // neither other answers nor Reset.
    auto w = w_->Get();
    if (!w) co_return net::IoResult{0, Error::New("writeBack to closed connection")};
    co_return co_await w->WriteTo(b, std::move(addr));
  }

 private:
  std::shared_ptr<StreamWriter> w_;
  net::AddrPtr session_, in_;
  std::mutex mu_;
  buf::Buffer data_;
};

}  // namespace

// Both speed texts are parsed and checked even when brutal is off; a failed check returns its
// error instead of options.
Result<transport::mux::ServiceOptions> MuxServiceOptions(bool padding, bool brutal, std::string_view up,
                                                         std::string_view down) {
  transport::mux::ServiceOptions o;
  o.padding = padding;
  o.brutal.enabled = brutal;
  o.brutal.send_bps = utils::StringToBps(up);
  o.brutal.receive_bps = utils::StringToBps(down);
  if (auto st = transport::mux::CheckBrutal(o.brutal); !st) return Fail(st.error());
  return o;
}

// Matches the bare host, without port and with exact case. The list must stay in step with the
// branches of HandleSocket.
bool ListenerHandler::IsSpecialFqdn(std::string_view host) {
  return host == kMuxMarker || host == kVmessMuxMarker || host == transport::uot::kLegacyMagicAddress ||
         host == transport::uot::kMagicAddress;
}

// Works on a copy, so the handler it is called on keeps its own type.
ListenerHandler ListenerHandler::TypeMutation(constant::Type type) const {
  ListenerHandler h = *this;
  h.cfg_.Type = type;
  return h;
}

Task<void> ListenerHandler::HandleSocket(const socks5::Addr& target, net::ConnPtr c, net::ConnPtr raw,
                                         inbound::Additions extra) const {
  const auto hostport = target.String();
  // Cuts at the last colon, so the colons inside an IPv6 host do not end it early.
  const std::string_view host = std::string_view(hostport).substr(0, hostport.rfind(':'));
  if (host == kVmessMuxMarker) {
    co_await ServeVmessMux(*this, std::move(c), std::move(raw), std::move(extra));
    co_return;
  }
  if (host == kMuxMarker) {
    // The inner streams may outlive this call and the caller's handler.
    auto self = std::make_shared<const ListenerHandler>(*this);
    transport::mux::ServiceHandler inner;
    // The closures hold their own copies of raw and extra, so each inner stream reports the outer
    // connection's addresses and additions.
    inner.stream = [self, raw, extra](socks5::Addr to, net::ConnPtr sc) -> Task<void> {
      co_await self->HandleSocket(to, std::move(sc), raw, extra);
    };
    inner.packet = [self, raw, extra](net::PacketConnPtr pc) -> Task<void> {
      co_await self->HandlePacketConn(std::move(pc), raw, extra);
    };
    auto st = co_await transport::mux::ServeConn(std::move(c), cfg_.Mux, std::move(inner));
    if (!st)
      log::Debugln("[{}] multiplexed connection from {} ended: {}", constant::String(cfg_.Type),
                   raw->RemoteAddr() ? raw->RemoteAddr()->String() : "", st.error());
    co_return;
  }
  if (host == transport::uot::kLegacyMagicAddress || host == transport::uot::kMagicAddress) {
    const bool v2 = host == transport::uot::kMagicAddress;
    co_await serveUot(std::move(c), std::move(raw), v2 ? transport::uot::kVersion : transport::uot::kLegacyVersion,
                      std::move(extra));
    co_return;
  }
  (void)c->SetReadDeadline(net::kNoDeadline);
  // Addresses come from raw, not c, because c may be a stream inside a multiplexer. The call's
  // extra additions are applied after the configured ones.
  auto metadata = inbound::NewSocket(target, *raw, cfg_.Type, cfg_.Additions);
  inbound::ApplyAdditions(*metadata, extra);
  co_await cfg_.Tunnel->HandleTCPConn(std::move(c), std::move(metadata));
}

// A stream to a UDP-over-TCP marker carries datagrams, each with its own
// destination (version 2 after its request). They reach the engine as the
// packets of one session of their own, named by a random identifier.
Task<void> ListenerHandler::serveUot(net::ConnPtr sc, net::ConnPtr raw, int version, inbound::Additions extra) const {
  net::PacketConnPtr pc;
  if (version == transport::uot::kVersion) {
    auto req = co_await transport::uot::ReadRequest(*sc);
    if (!req) {
      (void)sc->Close();
      co_return;
    }
    if (req->IsConnect) {
      // Bare datagrams, all to the one destination the request names.
      net::AddrPtr to;
      // An empty host means the request named an IP address; otherwise the name is kept as
      // host:port text, unresolved.
      if (req->Host.empty())
        to = std::make_shared<netip::UDPAddr>(req->Destination.Addr(), req->Destination.Port());
      else
        to = std::make_shared<net::CustomAddr>("udp", netip::JoinHostPort(req->Host, req->Destination.Port()),
                                               nullptr);
      pc = transport::uot::NewConnectPacketConn(sc, std::move(to));
    }
  }
  // Still null for the legacy marker and for a version 2 request without IsConnect; from here on
  // both use the same framing, with a destination per datagram.
  if (!pc) pc = transport::uot::NewPacketConn(sc, transport::uot::kLegacyVersion, {});
  (void)sc->SetReadDeadline(net::kNoDeadline);
  co_await HandlePacketConn(std::move(pc), std::move(raw), std::move(extra));
  (void)sc->Close();
}

Task<void> ListenerHandler::HandlePacketConn(net::PacketConnPtr pc, net::ConnPtr raw, inbound::Additions extra,
                                             std::string to_host) const {
  if (to_host == transport::vmess::kPacketAddrFqdn) pc = transport::vmess::NewPacketAddrConn(std::move(pc));
  auto holder = std::make_shared<StreamWriter>();
  holder->writer = net::packet::NewThreadSafePacketConn(pc);
  net::AddrPtr from = raw->RemoteAddr();
  // A source that yields an IP and port is rebuilt as a UDP address, since the stream itself runs
  // over another transport; one that does not is kept as it is.
  if (auto ap = from ? from->AddrPort() : std::nullopt) from = std::make_shared<netip::UDPAddr>(ap->Addr(), ap->Port());
  // The random identifier keeps two streams from the same client apart, so their datagrams do not
  // share a session.
  const net::AddrPtr session = std::make_shared<net::CustomAddr>(std::string(constant::String(cfg_.Type)),
                                                                 utils::NewUUIDV4().String(), from);
  inbound::Additions additions = cfg_.Additions;
  // The source goes in front, then the configured additions, then those of the call, so the later
  // ones are applied on top of it.
  additions.insert(additions.begin(), inbound::WithSrcAddr(from));
  additions.insert(additions.end(), extra.begin(), extra.end());
  const net::AddrPtr in = raw->LocalAddr();
  for (;;) {
    auto b = buf::Buffer::NewPacket();
    auto r = co_await pc->ReadFrom(b.FreeBytes());
    if (r.err) break;
    b.Extend(r.n);
    const auto target = socks5::ParseAddrToSocksAddr(r.addr);
    // A datagram whose address cannot be converted is skipped; only a read error ends the loop.
    if (target.empty()) continue;
    auto packet = std::make_shared<StreamPacket>(holder, session, in, std::move(b));
    // Metadata is built from the packet before the packet is moved into the tunnel call below.
    auto metadata = inbound::NewPacket(target, *packet, cfg_.Type, additions);
    cfg_.Tunnel->HandleUDPPacket(std::move(packet), std::move(metadata));
  }
  // Emptying the holder first makes packets the tunnel still keeps fail their answers with an
  // error instead of writing to a closed connection.
  holder->Reset();
  (void)pc->Close();
}

Result<net::ConnPtr> Dialer::DialContext(std::string_view network, std::string_view address) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return Fail(Errorf("unsupported network {}", network));
  return inner::HandleTcp(tunnel_, address, proxy_);
}

Result<net::PacketConnPtr> Dialer::ListenPacket(std::string_view) const {
  return Fail(Error::New("unsupported ListenPacket"));
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    // Needs two characters after the '%'. "%41" gives 4 << 4 | 1 = 65, an 'A', while "%4" and
    // "%zz" stay as written. Decoded output is not read again, so "%2541" gives "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      const int h = hex(s[i + 1]);
      const int l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h << 4 | l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

Result<UserURL> ParseUserURL(std::string_view text) {
  const auto scheme = text.find("://");
  if (scheme == std::string_view::npos || scheme == 0) {
    // The text is logged: what may be a password before the '@' is not.
    const auto at = text.rfind('@');
    const std::string shown =
        at == std::string_view::npos ? std::string(text) : "<REDACTED>" + std::string(text.substr(at));
    return Fail(Errorf("parse {:?}: missing protocol scheme", shown));
  }
  std::string_view rest = text.substr(scheme + 3);
  // Cutting the path, query and fragment first keeps an '@' in them from being taken for the end
  // of the user info. A '/', '?' or '#' in a password must therefore be percent-encoded.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  UserURL out;
  // The last '@' separates, so "u:p@q@h:1" gives user "u", password "p@q" and listen text "h:1".
  const auto at = rest.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view info = rest.substr(0, at);
    const auto colon = info.find(':');
    // Splitting comes before decoding, so "a%3Ab:c" gives user "a:b" and password "c". Without a
    // colon the whole text is the user and the password stays empty.
    out.User = PercentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) out.Password = PercentDecode(info.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  out.Listen = std::string(rest);
  return out;
}

}  // namespace drovane::listener_handler
