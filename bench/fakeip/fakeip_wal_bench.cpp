// A long-running core in fake-ip mode with store-fake-ip: every new name
// is an allocation written to the cache file. Measures allocations per
// second over a /8 range (so the pool does not wrap below 16 million), the
// largest size of the store's log while they run (sampled every 10,000)
// and the sizes of the file and the log at the end, after Close.
//
//   fakeip_wal_bench [allocations, default 1000000]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "component/fakeip/pool.h"
#include "component/profile/cachefile/cachefile.h"
#include "log/log.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 1000000;
  const fs::path dir = fs::temp_directory_path() / ("fakeip-wal-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path db = dir / "cache.db";
  const fs::path wal = dir / "cache.db-wal";
  std::uintmax_t largest = 0;
  double seconds = 0;
  {
    auto file = drovane::cachefile::CacheFile::Open(db.string());
    auto pool = drovane::fakeip::Pool::NewWithCacheFile(drovane::netip::Prefix::Parse("10.0.0.0/8").value(), file);
    if (!pool) {
      std::fprintf(stderr, "pool: %s\n", pool.error().text().c_str());
      return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) {
      (*pool)->Lookup("host-" + std::to_string(i) + ".example");
      if (i % 10000 == 0) {
        std::error_code ec;
        const auto size = fs::file_size(wal, ec);
        if (!ec) largest = std::max(largest, size);
      }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (*pool)->StoreState();
    file->Close();
  }
  std::error_code ec;
  const auto db_size = fs::file_size(db, ec);
  const auto wal_size = fs::exists(wal, ec) ? fs::file_size(wal, ec) : 0;
  std::printf("allocations: %ld in %.2f s (%.0f per second)\n", n, seconds, n / seconds);
  std::printf("largest log while allocating: %.2f MiB\n", largest / 1048576.0);
  std::printf("after close: file %.2f MiB, log %.2f MiB\n", db_size / 1048576.0, wal_size / 1048576.0);
  drovane::log::Flush();
  fs::remove_all(dir, ec);
  return 0;
}
