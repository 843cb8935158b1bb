#pragma once

// ss-server with the peers it is tested against (nginx for a page over TCP,
// dnsmasq for a DNS answer over UDP), shared by the codec's and the
// outbound's peer tests.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "transport/internal/peers_testutil.h"

namespace drovane::transport::shadowsocks::testing {

using namespace transport::testing;

// What ss-server -m accepts that we have too (its camellia, bf and salsa20
// methods are not in our tables).
inline constexpr const char* kPeerMethods[] = {
    "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "rc4-md5",     "aes-128-cfb", "aes-192-cfb", "aes-256-cfb",            "aes-128-ctr",
    "aes-192-ctr", "aes-256-ctr", "chacha20",    "chacha20-ietf",
};

// A test name from a method name.
inline std::string MethodTestName(const ::testing::TestParamInfo<const char*>& info) {
  std::string n = info.param;
  for (auto& c : n)
    if (c == '-') c = '_';
  return n;
}

// A query for ss.test, type A, id 0x1234.
inline std::vector<std::uint8_t> DnsQuery() {
  std::vector<std::uint8_t> q{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (std::string_view label : {"ss", "test"}) {
    q.push_back(static_cast<std::uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

inline constexpr const char* kPeerPassword = "peer-password";

// nginx, dnsmasq answering ss.test with 10.1.2.3, and ss-server with TCP and
// UDP for one method and kPeerPassword.
struct SsPeers {
  Nginx nginx;
  std::uint16_t dns_port = 0, ss_port = 0;
  std::unique_ptr<Peer> dnsmasq, ss;

  ::testing::AssertionResult StartPeers(const char* method) {
    if (!nginx.Start(200000)) return ::testing::AssertionFailure() << "nginx did not start";
    dnsmasq = StartPeerOnFreePort(
        [](std::uint16_t p) {
          return std::vector<std::string>{"dnsmasq", "-k", "--conf-file=/dev/null", "--pid-file=", "-p",
                                          std::to_string(p), "--listen-address=127.0.0.1", "--bind-interfaces",
                                          "--no-resolv", "--no-hosts", "--address=/ss.test/10.1.2.3"};
        },
        Proto::UDP, dns_port, true);
    if (!dnsmasq) return ::testing::AssertionFailure() << "dnsmasq did not start";
    ss = StartPeerOnFreePort(
        [method](std::uint16_t p) {
          return std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p), "-k",
                                          kPeerPassword, "-m", method, "-u"};
        },
        Proto::TCP, ss_port, true);
    if (!ss) return ::testing::AssertionFailure() << "ss-server did not start";
    if (!WaitPort(ss->pid(), Proto::UDP, ss_port)) return ::testing::AssertionFailure() << ss->Output();
    return ::testing::AssertionSuccess();
  }
};

}  // namespace drovane::transport::shadowsocks::testing
