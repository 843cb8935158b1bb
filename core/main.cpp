#include <cstdio>
#include <cstring>

#include "common/async/io_pool.h"

namespace {
void usage() {
  std::fputs(
      "usage: KalventoCore <socket-path | tcp-port | --kalvento-authenticated-fd>\n"
      "The proxy core of the Kalvento client. It is started by the app, which\n"
      "drives it over the given socket.\n",
      stderr);
}
}  // namespace

int main(int argc, char** argv) {
  drovane::PrepareProcess();
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    usage();
    return argc == 2 ? 0 : 1;
  }
  std::fputs("KalventoCore: the core entry is not built yet\n", stderr);
  return 1;
}
