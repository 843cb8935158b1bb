#pragma once

// Helpers for tests of resources and providers: running coroutines from the
// test thread, capturing log lines, temporary folders, and nginx on loopback
// serving a folder.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <future>
#include <optional>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/utils/hash.h"
#include "component/profile/cachefile/cachefile.h"
#include "constant/path/path.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/task.h"

namespace drovane::resource::testing {

using namespace std::chrono_literals;

// The crypto library sets itself up on the first digest, keeping some state
// with the thread that does it. Doing that on the main thread, which ends
// cleanly, keeps the leak checker from reporting the state of a pool thread
// that is still alive at exit.
struct CryptoInitOnMainThread {
  CryptoInitOnMainThread() { (void)utils::MakeHash(std::string_view()); }
};
inline const CryptoInitOnMainThread kCryptoInitOnMainThread;

// Runs body (a callable giving a Task) on an io thread and waits for its result.
template <typename F>
auto RunOn(F body, std::chrono::milliseconds limit = 60s, std::source_location at = std::source_location::current()) {
  auto f = kalvento::testing::Go(io_pool().next(), std::move(body), {}, at);
  return kalvento::testing::Await(f, limit, at);
}

using kalvento::testing::Eventually;

using kalvento::testing::LogCapture;

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "provider-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const noexcept { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Opens the process's cache file in a folder of its own, so that the ETags
// that downloads store never show among the files of the home directory a
// test sets afterwards.
inline void OpenCacheFileAside() {
  static TempDir dir;  // constructed first: removed at exit after the cache file closed
  static const bool opened = [] {
    const std::string home = constant::Path().HomeDir();
    constant::Path().SetHomeDir(dir.path());
    (void)cachefile::Cache();
    constant::Path().SetHomeDir(home);
    return true;
  }();
  (void)opened;
}

inline std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string Text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// nginx on a free loopback port serving a folder, with an access log that
// records each request's status and If-None-Match field.
class Nginx {
 public:
  // Null (with the reason) when nginx, which must be installed, cannot be
  // started or does not listen.
  // extra goes into the server block (add_header lines and the like).
  static std::unique_ptr<Nginx> Start(std::string* why, const std::string& extra = "") {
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
         << "  server { listen 127.0.0.1:" << n->port_ << "; root " << d << "/www; " << extra << " } }\n";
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

  std::string FilePath(const std::string& name) const { return dir_ / ("www/" + name); }

  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

  // The access log lines so far ("<status> <uri> \"<If-None-Match>\"").
  // nginx logs a request only after its answer went out, so a client can
  // read the log before the line of its last request is there: atLeast waits
  // (up to 10 s) for that many lines.
  std::vector<std::string> Requests(std::size_t atLeast = 0) const {
    std::vector<std::string> out;
    (void)Eventually([&] {
      out.clear();
      std::ifstream in(dir_ / "access.log");
      for (std::string line; std::getline(in, line);) out.push_back(line);
      return out.size() >= atLeast;
    });
    return out;
  }

 private:
  Nginx() = default;
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<kalvento::testing::Peer> peer_;
};

}  // namespace drovane::resource::testing
