#pragma once

// Helpers for tests of providers: running coroutines from the test thread,
// capturing log lines, temporary folders.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/utils/hash.h"
#include "log/log.h"
#include "testing/log_capture.h"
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
auto RunOn(F body, std::chrono::seconds limit = 60s) {
  auto f = kalvento::testing::Go(io_pool().next(), std::move(body));
  return kalvento::testing::Await(f, limit);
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

inline std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string Text(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

}  // namespace drovane::resource::testing
