// A stand-in for the host in the launcher's tests: a program of its own whose
// digests the test records, with the app library mapped as the host has it.
//   tun_test_host [--dumpable] listen PATH   listens at PATH, says "listening", waits
//   tun_test_host [--dumpable] core PATH     listens, takes the core's connection, prints getTunStatus
//   tun_test_host run DIR ACTION ARGS...     runs one launcher action from DIR, prints the result or code
//   tun_test_host service METHOD             asks the network daemon, prints the answer or code
#include <sys/prctl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "network_service_channel.h"
#include "privileged_support.h"
#include "testing/build_path.h"
#include "testing/corectl/app_side.h"

using namespace std::chrono_literals;

extern const char* const kKalventoNetworkServiceDigest;

int main(int argc, char** argv) {
  int at = 1;
  bool dumpable = false;
  if (at < argc && std::strcmp(argv[at], "--dumpable") == 0) {
    dumpable = true;
    ++at;
  }
  if (!dumpable) ::prctl(PR_SET_DUMPABLE, 0);
  if (argc - at < 2) return 2;
  const std::string mode = argv[at];
  if (mode == "run") {
    if (argc - at < 3) return 2;
    kalvento::KalventoPrivilegedSupport::Options o;
    o.runtimeDirectory = argv[at + 1];
    // The bundle is the test's: the installed launcher is compared with it.
    o.bundle = kalvento::testing::BuildPath(KALVENTO_TEST_BUNDLE);
    kalvento::KalventoPrivilegedSupport support(std::move(o));
    try {
      const std::string out = support.run(argv[at + 2], std::vector<std::string>(argv + at + 3, argv + argc));
      std::printf("ok %s\n", out.c_str());
    } catch (const kalvento::KalventoProxyFailure& f) {
      std::printf("failed %s\n", f.code.c_str());
    }
    return 0;
  }
  if (mode == "service") {
    kalvento::KalventoNetworkService::Options o;
    o.bundle = kalvento::testing::BuildPath(KALVENTO_TEST_BUNDLE);
    o.trustedDigest = kKalventoNetworkServiceDigest;
    kalvento::KalventoNetworkService service(std::move(o));
    try {
      std::printf("%s\n", service.call(argv[at + 1]).dump().c_str());
    } catch (const kalvento::KalventoProxyFailure& f) {
      std::printf("failed %s\n", f.code.c_str());
    }
    return 0;
  }
  auto side = kalvento::core::AppSide::ListenAt(argv[at + 1]);
  if (!side) {
    std::printf("cannot listen: %s\n", side.error().text().c_str());
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  if (mode == "listen") {
    // Each launcher is let in and dropped: it learns who listens at connect.
    for (;;) {
      if (auto accepted = (*side)->Accept(3600s); accepted) (*side)->CloseConnection();
    }
  }
  if (mode != "core") return 2;
  if (auto accepted = (*side)->Accept(30s); !accepted) {
    std::printf("no core: %s\n", accepted.error().text().c_str());
    return 1;
  }
  auto status = (*side)->Call("getTunStatus", nullptr, 30s);
  if (!status) {
    std::printf("no reply: %s\n", status.error().text().c_str());
    return 1;
  }
  std::printf("tun %s\n", status->data.dump().c_str());
  std::fflush(stdout);
  return 0;
}
