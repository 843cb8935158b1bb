// Test helper: a second process using a cache file.
//   hold PATH            open the store, print "open" or "closed", then wait to be killed
//   probe PATH           open the store, print "open" or "closed", exit 0 or 3
//   exit-write HOME K V  store K -> V as subscription information through the
//                        process-wide instance at HOME, then exit normally

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "component/profile/cachefile/cachefile.h"
#include "constant/path/path.h"
#include "log/log.h"

using drovane::cachefile::CacheFile;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  if (mode == "hold" || mode == "probe") {
    auto c = CacheFile::Open(argv[2]);
    const bool open = c->IsOpen();
    drovane::log::Flush();
    std::printf("%s\n", open ? "open" : "closed");
    std::fflush(stdout);
    if (mode == "probe" || !open) return open ? 0 : 3;
    for (;;) ::pause();
  }
  if (mode == "exit-write" && argc == 5) {
    drovane::constant::Path().SetHomeDir(argv[2]);
    drovane::cachefile::Cache()->SetSubscriptionInfo(argv[3], argv[4]);
    std::exit(0);
  }
  return 2;
}
