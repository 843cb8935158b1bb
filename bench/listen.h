#pragma once

// Our own server of a bench, from a listeners entry as YAML text, listening
// on the engine's tunnel; null (the reason on stderr) when it cannot.

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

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
