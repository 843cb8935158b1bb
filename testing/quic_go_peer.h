#pragma once

// The quic-go peer program (testing/quic_go_peer, on Debian's
// golang-github-lucas-clemente-quic-go-dev), built offline into the build
// tree, and the lines it prints.

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include "testing/build_path.h"
#include "testing/peer.h"

namespace kalvento::testing {

// Builds the program from src once into the working directory; its path,
// or empty with why filled in.
inline std::string BuildQuicGoPeer(const std::string& src, std::string* why) {
  namespace fs = std::filesystem;
  if (!fs::exists("/usr/share/gocode/src/github.com/lucas-clemente/quic-go")) {
    *why = "golang-github-lucas-clemente-quic-go-dev is not installed";
    return {};
  }
  const fs::path bin = fs::current_path() / "quic_go_peer";
  const fs::path cache = fs::current_path() / "gocache";
  // Tests in one directory build at once: each writes its own file and
  // renames it into place, so none runs a binary another is still writing.
  const fs::path part = bin.string() + "." + std::to_string(::getpid());
  auto r = Run({"env", "GO111MODULE=off", "GOPATH=/usr/share/gocode", "GOPROXY=off", "GOFLAGS=",
                "GOCACHE=" + cache.string(), "go", "build", "-o", part.string(), BuildPath(src)});
  std::error_code ec;
  if (!r.ok()) {
    fs::remove(part, ec);
    *why = r.output;
    return {};
  }
  fs::rename(part, bin, ec);
  if (ec) {
    *why = "renaming the quic-go peer: " + ec.message();
    return {};
  }
  return bin.string();
}

// Waits (bounded) for a line starting with prefix in the peer's output;
// the rest of it, or "<none>".
inline std::string WaitPeerLine(Peer& p, const std::string& prefix, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    const std::string out = p.Output();
    for (std::size_t at = 0; (at = out.find(prefix, at)) != std::string::npos; ++at) {
      if (at != 0 && out[at - 1] != '\n') continue;
      const auto end = out.find('\n', at);
      if (end != std::string::npos) return out.substr(at + prefix.size(), end - at - prefix.size());
    }
    if (!p.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "<none>";
}

// How many lines start with prefix so far.
inline int CountPeerLines(Peer& p, const std::string& prefix) {
  const std::string out = p.Output();
  int n = 0;
  for (std::size_t at = 0; (at = out.find(prefix, at)) != std::string::npos; ++at)
    if (at == 0 || out[at - 1] == '\n') ++n;
  return n;
}

}  // namespace kalvento::testing
