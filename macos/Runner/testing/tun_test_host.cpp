// A stand-in for the host in the launcher's tests: a program of its own whose
// digests the test records, with the app library mapped as the host has it.
//   tun_test_host [--dumpable] listen PATH   listens at PATH, says "listening", waits
//   tun_test_host [--dumpable] core PATH     listens, takes the core's connection, prints getTunStatus
//   tun_test_host tun PATH HOME              the same, then starts the core's listeners from HOME's
//                                            configuration, prints "up STATUS", waits for SIGUSR1,
//                                            stops them, prints "stopped STATUS" and leaves
//   tun_test_host run DIR ACTION ARGS...     runs one launcher action from DIR, prints the result or code
//   tun_test_host service METHOD [MS]        asks the network daemon, prints the answer or code; MS in
//                                            place of the channel's 3 s for the whole exchange
//   tun_test_host hand PATH                  connects to PATH; for each byte read there, connects to
//                                            the network daemon and hands that connection back over
//                                            PATH (nothing attached: the connect failed); leaves at
//                                            PATH's end. The test holds raw connections of this host.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "network_service_channel.h"
#include "platform/macos/support_paths.h"
#include "privileged_support.h"
#include "testing/build_path.h"
#include "testing/corectl/app_side.h"

using namespace std::chrono_literals;

extern const char* const kKalventoNetworkServiceDigest;

namespace {

int ConnectTo(const std::string& path) {
  sockaddr_un address{};
  if (path.size() + 1 > sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

int Hand(const std::string& path) {
  const int test = ConnectTo(path);
  if (test < 0) return 1;
  char wanted;
  while (::read(test, &wanted, 1) == 1) {
    const int fd = ConnectTo(kalvento::macos::support::serviceSocket());
    char byte = 'c';
    iovec v{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    if (fd >= 0) {
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    const bool sent = ::sendmsg(test, &m, MSG_NOSIGNAL) == 1;
    if (fd >= 0) ::close(fd);
    if (!sent) return 1;
  }
  return 0;
}

}  // namespace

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
    if (argc - at > 2) o.limit = std::chrono::milliseconds(std::atoi(argv[at + 2]));
    kalvento::KalventoNetworkService service(std::move(o));
    try {
      std::printf("%s\n", service.call(argv[at + 1]).dump().c_str());
    } catch (const kalvento::KalventoProxyFailure& f) {
      std::printf("failed %s\n", f.code.c_str());
    }
    return 0;
  }
  if (mode == "hand") return Hand(argv[at + 1]);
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
  if (mode != "core" && mode != "tun") return 2;
  // The test's signal to stop waits for sigtimedwait, whenever it comes.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  if (auto accepted = (*side)->Accept(30s); !accepted) {
    std::printf("no core: %s\n", accepted.error().text().c_str());
    return 1;
  }
  // One call and its reply's data, or null after saying why.
  const auto call = [&](const char* method, kalvento::core::Json data) -> std::optional<kalvento::core::Json> {
    auto r = (*side)->Call(method, std::move(data), 60s);
    if (!r) {
      std::printf("no reply to %s: %s\n", method, r.error().text().c_str());
      return std::nullopt;
    }
    return r->data;
  };
  if (mode == "core") {
    const auto status = call("getTunStatus", nullptr);
    if (!status) return 1;
    std::printf("tun %s\n", status->dump().c_str());
    return 0;
  }
  if (argc - at < 3) return 2;
  const kalvento::core::Json init = {{"home-dir", argv[at + 2]}, {"version", 1}};
  const auto inited = call("initVantor", init.dump());
  const auto setup = inited ? call("setupConfig", "{}") : std::nullopt;
  const auto started = setup ? call("startListener", nullptr) : std::nullopt;
  const auto up = started ? call("getTunStatus", nullptr) : std::nullopt;
  if (!up) return 1;
  std::printf("init %s setup %s start %s\nup %s\n", inited->dump().c_str(), setup->dump().c_str(),
              started->dump().c_str(), up->dump().c_str());
  std::fflush(stdout);
  const timespec limit{300, 0};
  if (::sigtimedwait(&stop, nullptr, &limit) != SIGUSR1) {
    std::printf("no signal to stop\n");
    return 1;
  }
  const auto stopped = call("stopListener", nullptr);
  const auto down = stopped ? call("getTunStatus", nullptr) : std::nullopt;
  if (!down) return 1;
  std::printf("stopped %s\n", down->dump().c_str());
  return 0;
}
