#pragma once

// What the inbound benches share: the mixed port (no authentication, named
// "bench") in front of the engine going DIRECT, and the origin's files.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "adapter/adapter.h"
#include "adapter/inbound/inbound.h"
#include "adapter/outbound/outbound.h"
#include "bench/listen.h"
#include "listener/auth/auth.h"
#include "listener/mixed/mixed.h"
#include "peer.h"
#include "tunnel/tunnel.h"

namespace kalvento::bench {

// False (said on stderr) when one of the programs is missing.
inline bool HavePrograms(std::initializer_list<const char*> programs) {
  for (const char* p : programs)
    if (!kalvento::testing::HaveProgram(p)) {
      std::fprintf(stderr, "%s is not installed\n", p);
      return false;
    }
  return true;
}

// A fresh directory under the temporary one whose www holds small.txt
// (100 bytes) and big.bin (mib MiB) for the origin to serve.
inline std::filesystem::path OriginRoot(std::string_view name, int mib) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / fmt::format("{}-{}", name, ::getpid());
  fs::create_directories(dir / "www");
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(dir / "www" / "small.txt") << std::string(100, 'x');
  fs::resize_file((std::ofstream(dir / "www" / "big.bin"), dir / "www" / "big.bin"),
                  static_cast<std::uintmax_t>(mib) << 20);
  return dir;
}

struct MixedPort {
  drovane::listener::ListenerPtr listener;
  std::uint16_t port = 0;
};

// On 127.0.0.1, a port the system picks; none (said on stderr) on failure.
inline MixedPort StartMixedDirect() {
  namespace dv = drovane;
  RunDirectEngine();
  dv::http_listener::AuthServer cfg;
  cfg.Enable = true;
  cfg.Listen = "127.0.0.1:0";
  cfg.AuthStore = dv::listener_auth::Nil();
  auto mixed = dv::mixed_listener::NewWithConfig(cfg, dv::tunnel::Tunnel(), {dv::inbound::WithInName("bench")});
  if (!mixed) {
    std::fprintf(stderr, "mixed: %s\n", mixed.error().text().c_str());
    return {};
  }
  const auto addr = (*mixed)->Address();
  return {*mixed, static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)))};
}

inline void StopMixedDirect(MixedPort& m) {
  if (m.listener) (void)m.listener->Close();
  m.listener.reset();
  drovane::tunnel::UpdateProxies({}, {});
  drovane::tunnel::OnSuspend();
}

}  // namespace kalvento::bench
