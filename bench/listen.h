#pragma once

// Our own server of a bench, from a listeners entry as YAML text, listening
// on the engine's tunnel; null (the reason on stderr) when it cannot.

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "adapter/adapter.h"
#include "adapter/outbound/outbound.h"
#include "common/structure/value.h"
#include "constant/adapters.h"
#include "listener/inbound/inbound.h"
#include "testing/peer.h"
#include "tunnel/tunnel.h"

namespace kalvento::bench {

inline std::shared_ptr<drovane::constant::InboundListener> ListenEntry(const std::string& yaml) {
  auto doc = drovane::structure::ParseYAML(yaml);
  if (!doc) {
    std::fprintf(stderr, "%s\n", doc.error().text().c_str());
    return nullptr;
  }
  auto l = drovane::named::ParseListener(*doc);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().text().c_str());
    return nullptr;
  }
  if (auto st = (*l)->Listen(drovane::tunnel::Tunnel()); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    return nullptr;
  }
  return *l;
}

// The entry (JSON) listening on a free port; a few ports are tried, as a
// free TCP port may be taken for UDP.
inline std::shared_ptr<drovane::constant::InboundListener> ListenOnFreePort(nlohmann::json entry) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    entry["port"] = kalvento::testing::FreePort(kalvento::testing::Proto::TCP);
    if (auto l = ListenEntry(entry.dump())) return l;
  }
  return nullptr;
}

// The port of "host:port".
inline std::uint16_t PortOf(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// The engine running in rule mode with no rules: everything goes DIRECT.
inline void RunDirectEngine() {
  namespace dv = drovane;
  auto direct = dv::adapter::NewProxy(dv::outbound::NewDirect());
  dv::tunnel::SetMode(dv::tunnel::TunnelMode::Rule);
  dv::tunnel::UpdateProxies({{"DIRECT", direct}, {"GLOBAL", direct}}, {});
  dv::tunnel::UpdateRules({}, {}, {});
  dv::tunnel::OnRunning();
}

// Our servers take clients from any address.
inline void AllowAnySource() {
  drovane::inbound::SetAllowedIPs({drovane::netip::Prefix::Parse("0.0.0.0/0").value()});
}

inline void StopEngine() {
  drovane::inbound::SetAllowedIPs({});
  drovane::tunnel::UpdateProxies({}, {});
  drovane::tunnel::OnSuspend();
}

// A self-signed certificate for peer.test and 127.0.0.1 made in dir, as the
// listeners entry's ", certificate: ..., private-key: ..." text (inline
// PEM); empty when openssl fails.
inline std::string SelfSignedTls(const std::string& dir) {
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  if (!kalvento::testing::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                               "-nodes", "-keyout", key, "-out", cert, "-days", "30", "-subj", "/CN=peer.test",
                               "-addext", "subjectAltName=DNS:peer.test,IP:127.0.0.1"})
           .ok())
    return {};
  auto read = [](const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  return ", certificate: " + nlohmann::json(read(cert)).dump() + ", private-key: " + nlohmann::json(read(key)).dump();
}

}  // namespace kalvento::bench
