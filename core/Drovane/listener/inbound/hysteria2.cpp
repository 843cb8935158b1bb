/*
 * Turns one hysteria2 entry of the listeners list into a listener object. BuildHysteria2 decodes
 * the entry over a default option record, has Base::New check address and ports, and hands both to
 * a Hysteria2Kind. From then on server() is the single translation from option to server record:
 * open() passes its result to the protocol listener, and Config() turns the same result into the
 * text by which two configurations are compared.
 */
#include "listener/inbound/hysteria2.h"

#include "common/structure/fields.h"
#include "listener/hysteria2/hysteria2.h"
#include "log/log.h"

namespace drovane::named {

// The word before the colon is the tag name the decoder in BuildHysteria2 asks for, so the two
// must be changed together.
STRUCTURE_FIELDS(Hysteria2RealmOption, STRUCTURE_FIELD(Enable, R"(inbound:"enable,omitempty")"))

STRUCTURE_FIELDS(Hysteria2Option, STRUCTURE_EMBED(Base),
                 STRUCTURE_FIELD(Users, R"(inbound:"users,omitempty")"),
                 STRUCTURE_FIELD(Obfs, R"(inbound:"obfs,omitempty")"),
                 STRUCTURE_FIELD(ObfsPassword, R"(inbound:"obfs-password,omitempty")"),
                 STRUCTURE_FIELD(ObfsMinPacketSize, R"(inbound:"obfs-min-packet-size,omitempty")"),
                 STRUCTURE_FIELD(ObfsMaxPacketSize, R"(inbound:"obfs-max-packet-size,omitempty")"),
                 STRUCTURE_FIELD(Certificate, R"(inbound:"certificate")"),
                 STRUCTURE_FIELD(PrivateKey, R"(inbound:"private-key")"),
                 STRUCTURE_FIELD(ClientAuthType, R"(inbound:"client-auth-type,omitempty")"),
                 STRUCTURE_FIELD(ClientAuthCert, R"(inbound:"client-auth-cert,omitempty")"),
                 STRUCTURE_FIELD(EchKey, R"(inbound:"ech-key,omitempty")"),
                 STRUCTURE_FIELD(MaxIdleTime, R"(inbound:"max-idle-time,omitempty")"),
                 STRUCTURE_FIELD(ALPN, R"(inbound:"alpn,omitempty")"),
                 STRUCTURE_FIELD(Up, R"(inbound:"up,omitempty")"),
                 STRUCTURE_FIELD(Down, R"(inbound:"down,omitempty")"),
                 STRUCTURE_FIELD(IgnoreClientBandwidth, R"(inbound:"ignore-client-bandwidth,omitempty")"),
                 STRUCTURE_FIELD(Masquerade, R"(inbound:"masquerade,omitempty")"),
                 STRUCTURE_FIELD(CWND, R"(inbound:"cwnd,omitempty")"),
                 STRUCTURE_FIELD(BBRProfile, R"(inbound:"bbr-profile,omitempty")"),
                 STRUCTURE_FIELD(UdpMTU, R"(inbound:"udp-mtu,omitempty")"),
                 STRUCTURE_FIELD(Mux, R"(inbound:"mux-option,omitempty")"),
                 STRUCTURE_FIELD(Realm, R"(inbound:"realm-opts,omitempty")"),
                 STRUCTURE_FIELD(InitialStreamReceiveWindow, R"(inbound:"initial-stream-receive-window,omitempty")"),
                 STRUCTURE_FIELD(MaxStreamReceiveWindow, R"(inbound:"max-stream-receive-window,omitempty")"),
                 STRUCTURE_FIELD(InitialConnectionReceiveWindow, R"(inbound:"initial-connection-receive-window,omitempty")"),
                 STRUCTURE_FIELD(MaxConnectionReceiveWindow, R"(inbound:"max-connection-receive-window,omitempty")"))

namespace {

class hy2Config final : public constant::InboundConfig {
 public:
  hy2Config(std::string name, std::string json) : name_(std::move(name)), json_(std::move(json)) {}
  bool Equal(const constant::InboundConfig& other) const override {
    // A configuration of another class casts to null and counts as different. The name is not
    // tested on its own because the Base part of the text already holds it.
    const auto* o = dynamic_cast<const hy2Config*>(&other);
    return o && o->json_ == json_;
  }
  std::string Name() const override { return name_; }

 private:
  // json_ is the server's text with a JSON text behind it; it is compared as a whole and not
  // parsed again.
  std::string name_, json_;
};

class Hysteria2Kind final : public ServerKind<hysteria2_listener::ListenerPtr> {
 public:
  Hysteria2Kind(Hysteria2Option option, Base base) : ServerKind(std::move(base), "Hysteria2"), option_(std::move(option)) {}
  std::shared_ptr<const constant::InboundConfig> Config() const override {
    // The server record has no place for the name, the special rules and the special proxy, so
    // Base is encoded separately; otherwise a change to one of them would go unnoticed. An option
    // that server() does not copy cannot show up in this text either.
    return std::make_shared<hy2Config>(option_.Base.NameStr, server().String() + structure::Encode(option_.Base, "equal").dump());
  }

 private:
  Result<hysteria2_listener::ListenerPtr> open(constant::TunnelPtr tunnel) const override {
    return hysteria2_listener::New(std::move(tunnel), base_.Additions(), server());
  }
  hysteria2_listener::Hysteria2Server server() const {
    hysteria2_listener::Hysteria2Server s;
    // The entry has no key for this: being listed is what turns the server on.
    s.Enable = true;
    // One comma-separated text with every address of the entry.
    s.Listen = base_.RawAddress();
    // Filled by name, so a later pair with the same name would replace the earlier password.
    for (const auto& [name, pw] : option_.Users.items) s.Users[name] = pw;
    s.Obfs = option_.Obfs;
    s.ObfsPassword = option_.ObfsPassword;
    s.ObfsMinPacketSize = option_.ObfsMinPacketSize;
    s.ObfsMaxPacketSize = option_.ObfsMaxPacketSize;
    s.Certificate = option_.Certificate;
    s.PrivateKey = option_.PrivateKey;
    s.ClientAuthType = option_.ClientAuthType;
    s.ClientAuthCert = option_.ClientAuthCert;
    s.EchKey = option_.EchKey;
    s.MaxIdleTime = option_.MaxIdleTime;
    s.ALPN = option_.ALPN;
    s.Up = option_.Up;
    s.Down = option_.Down;
    s.IgnoreClientBandwidth = option_.IgnoreClientBandwidth;
    s.Masquerade = option_.Masquerade;
    s.CWND = option_.CWND;
    s.BBRProfile = option_.BBRProfile;
    s.UdpMTU = option_.UdpMTU;
    // Mux travels as text, which also makes a change in it visible to Config.
    s.MuxOption = structure::Encode(option_.Mux, "equal").dump();
    s.RealmEnable = option_.Realm.Enable;
    s.InitialStreamReceiveWindow = option_.InitialStreamReceiveWindow;
    s.MaxStreamReceiveWindow = option_.MaxStreamReceiveWindow;
    s.InitialConnectionReceiveWindow = option_.InitialConnectionReceiveWindow;
    s.MaxConnectionReceiveWindow = option_.MaxConnectionReceiveWindow;
    return s;
  }

  Hysteria2Option option_;
};

}  // namespace

Result<std::shared_ptr<constant::InboundListener>> BuildHysteria2(const std::string&, const structure::Value& mapping) {
  // Same settings as decoder() in inbound.cpp, which sits in an unnamed namespace there and cannot
  // be called from here. A change to one belongs in both.
  static const structure::Decoder d(
      {.TagKey = "inbound", .WeakTyping = true, .KeyRewriter = structure::DashKeyRewriter(), .ExactKeys = false});
  Hysteria2Option o;
  if (Error err = d.Decode(mapping, &o)) return Fail(err);
  // Runs after Decode and before the move below, because it reads the decoded address and writes
  // the default listen address back into o.Base.
  auto base = Base::New(o.Base);
  if (!base) return Fail(base.error());
  return std::make_shared<Hysteria2Kind>(std::move(o), std::move(*base));
}

}  // namespace drovane::named
