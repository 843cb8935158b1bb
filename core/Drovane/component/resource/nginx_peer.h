#pragma once

// nginx on a free loopback port serving a folder, with an access log that
// records each request's status and If-None-Match field.

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "component/resource/test_util.h"
#include "testing/peer.h"

namespace drovane::resource::testing {

class Nginx {
 public:
  // Null (with the reason) when nginx cannot be started here.
  static std::unique_ptr<Nginx> Start(std::string* why) {
    if (!kalvento::testing::HaveProgram("nginx")) {
      *why = "nginx is not installed";
      return nullptr;
    }
    auto n = std::unique_ptr<Nginx>(new Nginx());
    std::filesystem::create_directories(n->dir_ / "www");
    // The workers run as www-data.
    ::chmod(n->dir_.path().c_str(), 0755);
    ::chmod((n->dir_ / "www").c_str(), 0755);
    n->port_ = kalvento::testing::FreePort(kalvento::testing::Proto::TCP);
    const std::string d = n->dir_.path();
    std::ofstream conf(d + "/nginx.conf");
    conf << "worker_processes 1; daemon off; pid " << d << "/nginx.pid; error_log " << d << "/error.log;\n"
         << "events { worker_connections 64; }\n"
         << "http { log_format seen '$status $request_uri \"$http_if_none_match\"';\n"
         << "  access_log " << d << "/access.log seen; sendfile off;\n"
         << "  client_body_temp_path " << d << "/tmp; proxy_temp_path " << d << "/tmp;\n"
         << "  fastcgi_temp_path " << d << "/tmp; uwsgi_temp_path " << d << "/tmp; scgi_temp_path " << d << "/tmp;\n"
         << "  server { listen 127.0.0.1:" << n->port_ << "; root " << d << "/www; } }\n";
    conf.close();
    n->peer_ = kalvento::testing::Peer::Start({"nginx", "-e", d + "/error.log", "-c", d + "/nginx.conf"}, why);
    if (!n->peer_) return nullptr;
    if (!kalvento::testing::WaitPort(n->peer_->pid(), kalvento::testing::Proto::TCP, n->port_)) {
      *why = "nginx did not listen: " + n->peer_->Output();
      return nullptr;
    }
    return n;
  }

  ~Nginx() {
    if (peer_) peer_->Stop();
  }

  // Writes a served file (readable by the workers).
  void Serve(const std::string& name, const std::string& content) {
    const std::string path = dir_ / ("www/" + name);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), 0644);
  }

  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

  // The access log lines so far ("<status> <uri> \"<If-None-Match>\"").
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "access.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  Nginx() = default;
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<kalvento::testing::Peer> peer_;
};

}  // namespace drovane::resource::testing
