#include "listener/shadowsocks/shadowsocks.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/net/packet/packet.h"
#include "common/net/socket.h"
#include "common/net/wrap/buffered_conn.h"
#include "common/netip/hostport.h"
#include "common/utils/uuid.h"
#include "listener/handler/handler.h"
#include "listener/received_packet.h"
#include "listener/serve.h"
#include "log/log.h"
#include "ntp/time.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/shadowsocks/core/datagram.h"
#include "transport/shadowsocks/core/ss2022.h"
#include "transport/simple-obfs/obfs.h"
#include "transport/socks5/socks5.h"
#include "transport/uot/uot.h"

namespace drovane::ss_listener {

namespace socks5 = transport::socks5;
namespace ss = transport::shadowsocks;
namespace ss2022 = transport::ss2022;

namespace {

constexpr std::string_view kDefaultInName = "DEFAULT-SHADOWSOCKS";
constexpr std::string_view kRedacted = "<REDACTED>";

// The AEAD names of the service, matched exactly: every other name is
// picked with letter case ignored, stream ciphers included.
bool serviceName(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "none",        "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
      "aes-128-ccm", "aes-192-ccm", "aes-256-ccm", "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305",
  };
  if (ss2022::IsMethod(name)) return true;
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

// Seals and opens one datagram with the cipher in use.
class DatagramCipher {
 public:
  explicit DatagramCipher(ss::CipherPtr c) : cipher_(std::move(c)) {
    aead_ = dynamic_cast<const ss::AeadCipher*>(cipher_.get());
    stream_ = dynamic_cast<const ss::StreamCipher*>(cipher_.get());
  }

  // The plaintext, in place in p.
  Result<std::span<std::uint8_t>> Open(std::span<std::uint8_t> p) const {
    if (aead_) {
      const std::size_t salt = aead_->Aead()->SaltSize();
      if (p.size() < salt) return Fail(Error::New("short packet"));
      return transport::shadowaead::Unpack(p.subspan(salt), p, *aead_->Aead());
    }
    if (stream_) return transport::shadowstream::UnpackInplace(p, *stream_->Stream());
    return p;
  }

  Result<std::vector<std::uint8_t>> Seal(std::span<const std::uint8_t> plain) const {
    std::vector<std::uint8_t> out(plain.size() + 64);
    if (aead_) {
      auto r = transport::shadowaead::Pack(out, plain, *aead_->Aead());
      if (!r) return Fail(r.error());
      out.resize(r->size());
    } else if (stream_) {
      auto r = transport::shadowstream::Pack(out, plain, *stream_->Stream());
      if (!r) return Fail(r.error());
      out.resize(r->size());
    } else {
      out.assign(plain.begin(), plain.end());
    }
    return out;
  }

 private:
  ss::CipherPtr cipher_;
  const ss::AeadCipher* aead_ = nullptr;
  const ss::StreamCipher* stream_ = nullptr;
};

// One client datagram on its way to the engine; replies go back sealed,
// with their source in front, from the listening socket to the client.
class Packet final : public listener::ReceivedPacket {
 public:
  Packet(net::packet::EnhancePacketConnPtr pc, std::shared_ptr<const DatagramCipher> cipher, net::AddrPtr from,
         buf::Buffer data, std::span<const std::uint8_t> payload, std::chrono::milliseconds idle)
      : ReceivedPacket(std::move(pc), std::move(from), std::move(data), payload),
        cipher_(std::move(cipher)),
        idle_(idle) {}

  std::chrono::milliseconds IdleTimeout() const override { return idle_; }

  Task<net::IoResult> WriteBack(std::span<const std::uint8_t> b, net::AddrPtr addr) override {
    if (!addr) co_return net::IoResult{0, Error::New("address is invalid")};
    const auto source = socks5::ParseAddrToSocksAddr(addr);
    if (source.empty()) co_return net::IoResult{0, Error::New("address is invalid")};
    auto sealed = cipher_->Seal(ss::EncodeDatagram(source, b));
    if (!sealed) co_return net::IoResult{0, sealed.error()};
    auto w = co_await pc_->WriteTo(*sealed, from_);
    if (w.err) co_return net::IoResult{0, std::move(w.err)};
    co_return net::IoResult{b.size(), {}};
  }

 private:
  std::shared_ptr<const DatagramCipher> cipher_;
  std::chrono::milliseconds idle_;
};

// One datagram of a 2022 client session. The engine keys it by the
// client's session identifier, so a session survives a change of the
// client's address; answers go where the session was last seen.
class Packet2022 final : public listener::ReceivedPacket {
 public:
  Packet2022(net::packet::EnhancePacketConnPtr pc, std::shared_ptr<ss2022::ServerPackets> server,
             ss2022::ServerPackets::SessionPtr session, net::AddrPtr id, buf::Buffer data,
             std::span<const std::uint8_t> payload)
      : ReceivedPacket(std::move(pc), std::move(id), std::move(data), payload),
        server_(std::move(server)),
        session_(std::move(session)) {}

  std::chrono::milliseconds IdleTimeout() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(kUDPSessionIdle);
  }

  Task<net::IoResult> WriteBack(std::span<const std::uint8_t> b, net::AddrPtr addr) override {
    if (!addr) co_return net::IoResult{0, Error::New("address is invalid")};
    const auto source = socks5::ParseAddrToSocksAddr(addr);
    if (source.empty()) co_return net::IoResult{0, Error::New("address is invalid")};
    auto sealed = server_->Seal(*session_, ss::EncodeDatagram(source, b));
    if (!sealed) co_return net::IoResult{0, sealed.error()};
    auto w = co_await pc_->WriteTo(*sealed, server_->Peer(*session_));
    if (w.err) co_return net::IoResult{0, std::move(w.err)};
    co_return net::IoResult{b.size(), {}};
  }

 private:
  std::shared_ptr<ss2022::ServerPackets> server_;
  ss2022::ServerPackets::SessionPtr session_;
};

using Wrap = std::function<net::ConnPtr(net::ConnPtr)>;

// Everything one accepted stream needs, shared by the accept loops.
struct Serving {
  listener_handler::ListenerHandler handler;
  Wrap decrypt;  // the cipher's server side of a stream
  Wrap obfs;
};

Task<void> serveConn(std::shared_ptr<const Serving> s, net::ConnPtr raw) {
  net::ConnPtr c = s->obfs ? s->obfs(raw) : raw;
  auto sc = s->decrypt(c);
  // The client has this long to send a whole request.
  (void)sc->SetReadDeadline(net::Clock::now() + kRequestTimeout);
  auto target = co_await socks5::ReadAddr0(*sc);
  if (!target) {
    // A failed or bad request is closed without an answer or a log line.
    co_await listener::Refuse(std::move(raw));
    co_return;
  }
  co_await s->handler.HandleSocket(*target, std::move(sc), std::move(raw));
}

// A UDP socket that carries a KCP tunnel; closing it ends the tunnel.
class KcpSocket final : public listener::PacketListener {
 public:
  KcpSocket(std::shared_ptr<net::UdpConn> pc, std::string raw) : pc_(std::move(pc)), raw_(std::move(raw)) {}
  std::string RawAddress() const override { return raw_; }
  std::string Address() const override { return pc_->LocalAddr() ? pc_->LocalAddr()->String() : raw_; }
  Status Close() override { return pc_->Close(); }

 private:
  std::shared_ptr<net::UdpConn> pc_;
  std::string raw_;
};

class ServerListener final : public Listener {
 public:
  explicit ServerListener(ShadowsocksServer cfg) : cfg_(std::move(cfg)) {}
  std::string Config() const override { return cfg_.Redacted(); }

  ShadowsocksServer cfg_;
};

bool loopbackOnly(const std::string& listen) {
  for (const auto& a : listener::SplitAddresses(listen)) {
    auto hp = netip::SplitHostPort(a);
    if (!hp) return false;
    auto ip = netip::Addr::Parse(hp->host);
    if (!ip || !ip->IsLoopback()) return false;
  }
  return true;
}

}  // namespace

namespace {

std::string text(const ShadowsocksServer& s, bool redact) {
  nlohmann::ordered_json j;
  j["Enable"] = s.Enable;
  j["Listen"] = s.Listen;
  j["Password"] = redact ? std::string(kRedacted) : s.Password;
  j["Cipher"] = s.Cipher;
  j["Udp"] = s.Udp;
  j["shadow-tls"] = {{"Enable", s.ShadowTLS}};
  j["kcp-tun"] = {{"enable", s.KcpTun}};
  if (s.KcpTun) {
    auto& k = j["kcp-tun"];
    k["key"] = redact ? std::string(kRedacted) : s.Kcp.Key;
    k["crypt"] = s.Kcp.Crypt;
    k["mode"] = s.Kcp.Mode;
    k["datashard"] = s.Kcp.DataShard;
    k["parityshard"] = s.Kcp.ParityShard;
    k["nocomp"] = s.Kcp.NoComp;
    k["smuxver"] = s.Kcp.SmuxVer;
  }
  j["simple-obfs"] = {{"Enable", s.Obfs.Enable}, {"Mode", s.Obfs.Mode}};
  // The kept records hold passwords of their own.
  if (!redact) j["kept"] = s.Kept;
  return j.dump();
}

}  // namespace

std::string ShadowsocksServer::String() const { return text(*this, false); }
std::string ShadowsocksServer::Redacted() const { return text(*this, true); }

namespace {

// What the streams and the datagrams of one server share.
struct Prepared {
  std::shared_ptr<Serving> serving;
  ss::CipherPtr cipher;
  ss2022::MethodPtr method;  // for the 2022 names
  bool service = false;
  inbound::Additions additions;
};

Result<Prepared> prepare(const constant::TunnelPtr& tunnel, inbound::Additions additions,
                         const ShadowsocksServer& cfg) {
  if (additions.empty()) {
    additions = {inbound::WithInName(std::string(kDefaultInName)), inbound::WithSpecialRules("")};
  }
  if (Error err = ss::Unavailable(cfg.Cipher)) return Fail(std::move(err));
  const bool service = serviceName(cfg.Cipher);
  if (service) {
    if (cfg.ShadowTLS) return Fail(Error::New("shadow-tls is not available in this build"));
  }
  const bool v2022 = ss2022::IsMethod(cfg.Cipher);
  Result<ss::CipherPtr> cipher = cfg.Cipher == "none" ? Result<ss::CipherPtr>(std::make_shared<ss::DummyCipher>())
                                 : v2022              ? ss::New2022Cipher(cfg.Cipher, cfg.Password, ntp::Now)
                                                      : ss::PickCipher(cfg.Cipher, {}, cfg.Password);
  if (!cipher) return Fail(cipher.error());
  ss2022::MethodPtr method;
  if (v2022) method = dynamic_cast<const ss::Cipher2022&>(**cipher).Method();
  if (!service) {
    if (cfg.ShadowTLS) log::Warnln("ShadowSocks cipher {} is served without its shadow-tls layer", cfg.Cipher);
    if (cfg.KcpTun) log::Warnln("ShadowSocks cipher {} is served without its kcp-tun layer", cfg.Cipher);
  }
  const bool plain = cfg.Cipher == "none" || std::string_view(cfg.Cipher) == "dummy" ||
                     std::string_view(cfg.Cipher) == "DUMMY";
  if (plain && !loopbackOnly(cfg.Listen))
    log::Warnln("ShadowSocks cipher {} carries traffic unencrypted on {}", cfg.Cipher, cfg.Listen);
  Wrap obfs;
  if (cfg.Obfs.Enable) {
    if (cfg.Obfs.Mode == "tls")
      obfs = [](net::ConnPtr c) { return transport::obfs::NewTLSObfsServer(std::move(c)); };
    else if (cfg.Obfs.Mode == "http")
      obfs = [](net::ConnPtr c) { return transport::obfs::NewHTTPObfsServer(std::move(c)); };
    else
      return Fail(Errorf("unsupported simple obfs mode: {}", cfg.Obfs.Mode));
  }
  Wrap decrypt;
  if (method) {
    decrypt = [method](net::ConnPtr c) { return method->ServerConn(std::move(c)); };
  } else {
    // AEAD streams whose salt was seen in the last minute are replays.
    auto salts = std::make_shared<ss2022::SaltStore>();
    decrypt = [c = *cipher, salts](net::ConnPtr conn) {
      auto sc = c->StreamConn(std::move(conn));
      if (auto* aead = dynamic_cast<transport::shadowaead::Conn*>(sc.get()))
        aead->SetSaltFilter([salts](std::span<const std::uint8_t> salt) -> Status {
          switch (salts->Check(salt, std::chrono::steady_clock::now())) {
            case ss2022::SaltStore::Verdict::kNew:
              return {};
            case ss2022::SaltStore::Verdict::kReplay:
              return Fail(Error::New("salt replayed"));
            case ss2022::SaltStore::Verdict::kFull:
              break;
          }
          return Fail(Error::New("too many streams: salt store full"));
        });
      return sc;
    };
  }
  auto mux = listener_handler::MuxServiceOptions(cfg.Mux.Padding, cfg.Mux.Brutal, cfg.Mux.Up, cfg.Mux.Down);
  if (!mux) return Fail(mux.error());
  auto serving = std::make_shared<Serving>(Serving{
      listener_handler::ListenerHandler({tunnel, constant::Type::ShadowSocks, additions, *mux}), std::move(decrypt),
      std::move(obfs)});
  return Prepared{std::move(serving), *cipher, std::move(method), service, std::move(additions)};
}

}  // namespace

Result<StreamServer> NewStreamServer(constant::TunnelPtr tunnel, inbound::Additions additions,
                                     const ShadowsocksServer& cfg) {
  auto p = prepare(tunnel, std::move(additions), cfg);
  if (!p) return Fail(p.error());
  return StreamServer([serving = std::shared_ptr<const Serving>(p->serving)](net::ConnPtr c) {
    return serveConn(serving, std::move(c));
  });
}

Result<ListenerPtr> New(constant::TunnelPtr tunnel, inbound::Additions additions, const ShadowsocksServer& cfg) {
  auto p = prepare(tunnel, std::move(additions), cfg);
  if (!p) return Fail(p.error());
  auto serving = std::move(p->serving);
  const auto& cipher = p->cipher;
  const auto& method = p->method;
  const bool service = p->service;
  additions = std::move(p->additions);
  auto dgram = std::make_shared<const DatagramCipher>(cipher);
  // The 2022 sessions of every UDP socket of this listener.
  auto sessions = method ? std::make_shared<ss2022::ServerPackets>(method) : nullptr;
  const auto idle = service ? std::chrono::duration_cast<std::chrono::milliseconds>(kUDPSessionIdle)
                            : std::chrono::milliseconds{};
  // The KCP tunnel takes each address's UDP socket in place of its TCP listener.
  std::shared_ptr<transport::kcptun::Server> kcp;
  if (cfg.KcpTun && service) kcp = transport::kcptun::Server::NewServer(cfg.Kcp);
  auto l = std::make_shared<ServerListener>(cfg);
  auto fail = [&](Error err) -> Result<ListenerPtr> {
    (void)l->Close();
    return Fail(std::move(err));
  };
  for (const auto& addr : listener::SplitAddresses(cfg.Listen)) {
    const auto ex = io_pool().next();
    if (kcp) {
      auto pc = inbound::ListenPacket(ex, "udp", addr);
      if (!pc) return fail(pc.error());
      l->udp_.push_back(std::make_shared<KcpSocket>(*pc, addr));
      net::PacketConnPtr sock = *pc;
      spawn(ex, [kcp, sock, serving]() -> Task<void> {
        transport::kcptun::Handler handle = [serving](net::ConnPtr c) { return serveConn(serving, std::move(c)); };
        auto err = co_await kcp->Serve(sock, std::move(handle));
        log::Debugln("[KCP] tunnel on {} ended: {}", sock->LocalAddr() ? sock->LocalAddr()->String() : "", err);
      }, "shadowsocks kcp-tun");
      continue;
    }
    if (cfg.Udp) {
      auto pc = inbound::ListenPacket(ex, "udp", addr);
      if (!pc) return fail(pc.error());
      auto serve = [tunnel, additions, dgram, idle, sessions](const net::packet::EnhancePacketConnPtr& writer,
                                                               net::packet::WaitReadResult r) {
        if (sessions) {
          auto opened = sessions->Open(r.data.Bytes(), r.addr);
          if (!opened) return;  // dropped silently, as every undecodable datagram
          auto parts = ss::DecodeDatagram(opened->payload);
          if (!parts) return;
          const socks5::Addr target(parts->Addr);
          auto id = std::make_shared<net::CustomAddr>(
              "ShadowSocks", fmt::format("{:016x}", sessions->ClientID(*opened->session)), r.addr);
          auto packet = std::make_shared<Packet2022>(writer, sessions, opened->session, std::move(id),
                                                     std::move(r.data), parts->Payload);
          inbound::Additions with_source = additions;
          with_source.insert(with_source.begin(), inbound::WithSrcAddr(r.addr));
          auto metadata = inbound::NewPacket(target, *packet, constant::Type::ShadowSocks, with_source);
          tunnel->HandleUDPPacket(std::move(packet), std::move(metadata));
          return;
        }
        auto plain = dgram->Open(r.data.Bytes());
        if (!plain) return;  // undecodable datagrams are dropped silently
        auto parts = ss::DecodeDatagram(*plain);
        if (!parts) return;
        const socks5::Addr target(parts->Addr);
        auto packet = std::make_shared<Packet>(writer, dgram, r.addr, std::move(r.data), parts->Payload, idle);
        auto metadata = inbound::NewPacket(target, *packet, constant::Type::ShadowSocks, additions);
        tunnel->HandleUDPPacket(std::move(packet), std::move(metadata));
      };
      l->udp_.push_back(listener::ServeDatagrams(std::move(*pc), addr, ex, std::move(serve), "shadowsocks udp receive"));
    }
    auto tl = inbound::Listen(io_pool().executors(), "tcp", addr);
    if (!tl) return fail(tl.error());
    auto accept = [serving](net::ConnPtr c) {
      const auto conn_ex = c->executor();
      spawn(conn_ex, serveConn(serving, std::move(c)), "shadowsocks connection");
    };
    l->tcp_.push_back(listener::ServeAccepts(std::move(*tl), addr, ex, std::move(accept), "shadowsocks accept loop"));
  }
  return ListenerPtr(std::move(l));
}

Result<SSURL> ParseSSURL(std::string_view text) {
  auto u = listener_handler::ParseUserURL(text);
  if (!u) return Fail(u.error());
  return SSURL{std::move(u->Listen), std::move(u->User), std::move(u->Password)};
}

}  // namespace drovane::ss_listener
