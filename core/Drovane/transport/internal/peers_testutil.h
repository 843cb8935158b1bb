#pragma once

// Test support for the codecs' peer tests: a temporary folder, an nginx
// origin with a known page, and a plain HTTP GET over any stream.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "common/net/conn.h"
#include "testing/peer.h"
#include "testing/task.h"

namespace drovane::transport::testing {

using kalvento::testing::FreePort;
using kalvento::testing::Peer;
using kalvento::testing::Proto;
using kalvento::testing::WaitPort;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/drovane-codecs-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::chmod(path.c_str(), 0755);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
  void write(const std::string& name, const std::string& text) const { std::ofstream(file(name)) << text; }
};

// Starts argv and waits until it holds port; null (with a failure) when it does not.
inline std::unique_ptr<Peer> StartPeer(const std::vector<std::string>& argv, Proto proto, std::uint16_t port) {
  std::string why;
  auto p = Peer::Start(argv, &why);
  EXPECT_TRUE(p) << why;
  if (p && !WaitPort(p->pid(), proto, port)) {
    ADD_FAILURE() << p->Command() << " did not bind " << port << ": " << p->Output();
    return nullptr;
  }
  return p;
}

// A port that was free for both TCP and UDP a moment ago (peers such as
// dnsmasq bind both), below the ephemeral range where it can be: there
// another test's connections and unbound UDP sends cannot take it meanwhile.
inline std::uint16_t FreePortBoth() {
  if (const auto port = kalvento::testing::FreeTcpUdpPort()) return port;
  return FreePort(Proto::TCP);
}

// Starts the peer that argv_for(port) describes on a free port, again on
// another port when one was taken meanwhile; sets port to the one it holds.
// With both, the peer is up once it holds the port for TCP and UDP: such a
// peer (dnsmasq) binds one after the other and exits when the second is
// taken, so holding the first says nothing yet.
inline std::unique_ptr<Peer> StartPeerOnFreePort(const std::function<std::vector<std::string>(std::uint16_t)>& argv_for,
                                                 Proto proto, std::uint16_t& port, bool both = false) {
  std::string last;
  for (int attempt = 0; attempt < 4; ++attempt) {
    port = both ? FreePortBoth() : FreePort(proto);
    std::string why;
    auto p = Peer::Start(argv_for(port), &why);
    if (!p) {
      ADD_FAILURE() << why;
      return nullptr;
    }
    if (WaitPort(p->pid(), proto, port) &&
        (!both || WaitPort(p->pid(), proto == Proto::TCP ? Proto::UDP : Proto::TCP, port)))
      return p;
    last = p->Command() + " did not bind " + std::to_string(port) + ": " + p->Output();
    // Only a port taken in the meantime is worth another try.
    if (last.find("in use") == std::string::npos) break;
  }
  ADD_FAILURE() << last;
  return nullptr;
}

// dnsmasq on a free loopback port, answering every name under domain with
// address and nothing else; port is set to the one it holds.
inline std::unique_ptr<Peer> StartDnsmasq(std::uint16_t& port, const std::string& domain, const std::string& address) {
  return StartPeerOnFreePort(
      [&](std::uint16_t p) {
        return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "-p",
                                        std::to_string(p), "--listen-address=127.0.0.1", "--bind-interfaces",
                                        "--no-resolv", "--no-hosts", "--address=/" + domain + "/" + address};
      },
      Proto::UDP, port, true);
}

// An nginx configuration for a test peer that keeps everything in dir: one
// worker in the foreground, its pid and temporary files there, errors to
// standard error; http is the inside of the http block.
inline std::string NginxPeerConf(const std::string& dir, const std::string& http) {
  return fmt::format(
      "worker_processes 1; daemon off; pid {0}/nginx.pid; error_log stderr;\n"
      "events {{ worker_connections 64; }}\n"
      "http {{ client_body_temp_path {0}; proxy_temp_path {0}; fastcgi_temp_path {0}; uwsgi_temp_path {0};\n"
      "  scgi_temp_path {0};\n{1} }}\n",
      dir, http);
}

// nginx on loopback serving one page of random text at /index.html.
struct Nginx {
  TempDir dir;
  std::uint16_t port = 0;
  std::string page;
  std::unique_ptr<Peer> peer;

  bool Start(std::size_t page_size = 100000) {
    std::mt19937 rng(std::random_device{}());
    page.resize(page_size);
    for (auto& c : page) c = static_cast<char>('a' + rng() % 26);
    std::filesystem::create_directory(dir.path / "www");
    ::chmod((dir.path / "www").c_str(), 0755);
    dir.write("www/index.html", page);
    ::chmod(dir.file("www/index.html").c_str(), 0644);
    peer = StartPeerOnFreePort(
        [this](std::uint16_t p) {
          dir.write("nginx.conf", fmt::format(
              "worker_processes 1; daemon off; pid {0}/nginx.pid; error_log stderr;\n"
              "events {{ worker_connections 1024; }}\n"
              "http {{ access_log off; sendfile on; server {{ listen 127.0.0.1:{1}; root {0}/www; }} }}\n",
              dir.path.string(), p));
          return std::vector<std::string>{"nginx", "-c", dir.file("nginx.conf")};
        },
        Proto::TCP, port);
    return peer != nullptr;
  }
};

// Sends a GET of /index.html with Connection: close and reads to the end;
// the whole response (headers and body), or what came before an error.
// Towards a server that refuses the stream, the refusal may come before the
// write or as the read's error: refused leaves both unchecked.
inline Task<std::string> HttpGet(net::Conn& c, const std::string& host, bool refused = false) {
  const std::string req = "GET /index.html HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  auto w = co_await c.Write(std::span(reinterpret_cast<const std::uint8_t*>(req.data()), req.size()));
  if (refused && w.err) co_return std::string();
  EXPECT_FALSE(w.err) << w.err.text();
  std::string out;
  std::vector<std::uint8_t> b(32 * 1024);
  for (;;) {
    auto r = co_await c.Read(b);
    out.append(reinterpret_cast<char*>(b.data()), r.n);
    if (r.err) {
      if (!refused) {
        EXPECT_TRUE(r.err.is(kEOF)) << r.err.text();
      }
      break;
    }
  }
  co_return out;
}

// The body of a response, empty when there is none.
inline std::string Body(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

}  // namespace drovane::transport::testing
