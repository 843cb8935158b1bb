#pragma once

// The real core as a child process, driven over the app's protocol the way
// the app drives it: a home folder with a config.yaml, initVantor,
// setupConfig and startListener. For the benches that look at the core from
// outside (its memory, its DNS listener, how long an apply takes).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "testing/corectl/app_side.h"

namespace kalvento::bench {

class CoreProc {
 public:
  // Starts the core in dir (its home is dir/home, its log dir/core.log);
  // null with the reason on stderr when it does not come up.
  static std::unique_ptr<CoreProc> Start(const std::filesystem::path& dir, const std::string& core) {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(dir / "home");
    auto side = kalvento::core::AppSide::ListenUnix();
    if (!side) {
      std::fprintf(stderr, "%s\n", side.error().text().c_str());
      return nullptr;
    }
    std::unique_ptr<CoreProc> p(new CoreProc(dir, std::move(*side)));
    const int log_fd = ::open((dir / "core.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool up = p->app_->StartCore(core, {}, log_fd) && p->app_->Accept(20s);
    if (log_fd >= 0) ::close(log_fd);
    kalvento::core::Json init = kalvento::core::Json::object();
    init["home-dir"] = (dir / "home").string();
    if (!up || p->Call("initVantor", init.dump()) != kalvento::core::Json(true)) {
      std::fprintf(stderr, "the core did not start\n");
      return nullptr;
    }
    return p;
  }

  ~CoreProc() {
    using namespace std::chrono_literals;
    (void)Call("shutdown", nullptr);
    app_->CloseConnection();
    (void)app_->WaitCore(20s);
  }

  pid_t pid() const noexcept { return app_->CorePid(); }

  // The reply's data, or the error's text when there was none.
  kalvento::core::Json Call(const std::string& method, kalvento::core::Json data) {
    using namespace std::chrono_literals;
    auto r = app_->Call(method, std::move(data), 120s);
    return r ? r->data : kalvento::core::Json(r.error().text());
  }

  // Writes the document as the home's config.yaml and applies it; the
  // error text of setupConfig ("" on success).
  std::string Apply(const std::string& yaml) {
    WriteConfig(yaml);
    const auto r = Call("setupConfig", "{}");
    return r.is_string() ? r.get<std::string>() : r.dump();
  }
  void WriteConfig(const std::string& yaml) { std::ofstream(dir_ / "home" / "config.yaml") << yaml; }

  // VmRSS in KiB (-1 when the process is gone).
  long RssKiB() const {
    std::ifstream in(fmt::format("/proc/{}/status", pid()));
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
  }

 private:
  CoreProc(std::filesystem::path dir, std::unique_ptr<kalvento::core::AppSide> app)
      : dir_(std::move(dir)), app_(std::move(app)) {}

  std::filesystem::path dir_;
  std::unique_ptr<kalvento::core::AppSide> app_;
};

}  // namespace kalvento::bench
