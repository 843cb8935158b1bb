#pragma once

// Debian's caddy as an HTTPS server on loopback (HTTP/1.1, HTTP/2 and
// HTTP/3 on one port number, TCP and UDP), with the given certificate and
// site directives. Its state stays in the work directory; no admin
// endpoint, no certificate of its own, nothing installed in trust stores.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "testing/peer.h"

namespace kalvento::testing {

struct CaddyPeer {
  std::uint16_t port = 0;
  std::unique_ptr<Peer> peer;

  // site: the directives inside the site block; cert and key: PEM files.
  static CaddyPeer Start(const std::filesystem::path& dir, const std::string& cert, const std::string& key,
                         const std::string& site, std::string* why = nullptr) {
    CaddyPeer out;
    std::filesystem::create_directories(dir / "caddy");
    for (int attempt = 0; attempt < 5 && !out.peer; ++attempt) {
      const auto port = FreeTcpUdpPort();
      const auto file = dir / "Caddyfile";
      {
        std::ofstream f(file);
        f << "{\n\tadmin off\n\tskip_install_trust\n\tauto_https disable_redirects\n"
          << "\tstorage file_system " << (dir / "caddy").string() << "\n"
          << "\tservers {\n\t\tprotocols h1 h2 h3\n\t}\n}\n"
          << "https://127.0.0.1:" << port << ", https://localhost:" << port << " {\n\ttls " << cert << " " << key << "\n"
          << site << "\n}\n";
      }
      auto p = Peer::Start({"env", "HOME=" + (dir / "caddy").string(),
                            "XDG_DATA_HOME=" + (dir / "caddy").string(),
                            "XDG_CONFIG_HOME=" + (dir / "caddy").string(), "caddy", "run", "--adapter",
                            "caddyfile", "--config", file.string()},
                           why);
      if (!p) return out;
      if (WaitPort(p->pid(), Proto::UDP, port) && WaitPort(p->pid(), Proto::TCP, port)) {
        out.port = port;
        out.peer = std::move(p);
      } else if (why) {
        *why = p->Output();
      }
    }
    return out;
  }
};

}  // namespace kalvento::testing
