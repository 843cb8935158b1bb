#pragma once

// Our own server of a bench, from a listeners entry as YAML text, listening
// on the engine's tunnel; null (the reason on stderr) when it cannot.

#include <cstdio>
#include <memory>
#include <string>

#include "common/structure/value.h"
#include "constant/adapters.h"
#include "listener/inbound/inbound.h"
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

}  // namespace kalvento::bench
