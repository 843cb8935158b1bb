#pragma once

// A DNS query for ss.test through a proxy's UDP to a resolver on loopback:
// what the peer tests of the kinds that carry UDP ask. Test support only.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "constant/adapters.h"
#include "constant/metadata.h"
#include "context/context.h"
#include "testing/task.h"
#include "transport/shadowsocks/peer_testutil.h"

namespace drovane::outbound::testing {

// The answer's bytes (empty when no packet connection opened), from source
// port 40000.
inline std::vector<std::uint8_t> DnsThrough(constant::ProxyAdapter& proxy, std::uint16_t dns_port,
                                            const Executor& ex) {
  return kalvento::testing::RunOn(ex, [&]() -> Task<std::vector<std::uint8_t>> {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->DstIP = netip::Addr::MustParse("127.0.0.1");
    m->DstPort = dns_port;
    m->SrcIP = netip::Addr::MustParse("127.0.0.1");
    m->SrcPort = 40000;
    auto pc = co_await proxy.ListenPacketContext(Context::Background(), m);
    EXPECT_TRUE(pc) << pc.error().text();
    if (!pc) co_return std::vector<std::uint8_t>{};
    const auto dns = std::make_shared<netip::UDPAddr>(netip::Addr::MustParse("127.0.0.1"), dns_port);
    const auto q = transport::shadowsocks::testing::DnsQuery();
    (void)co_await (*pc)->WriteTo(q, dns);
    (void)(*pc)->SetReadDeadline(net::Clock::now() + std::chrono::seconds(10));
    std::vector<std::uint8_t> in(4096);
    auto rr = co_await (*pc)->ReadFrom(in);
    EXPECT_FALSE(rr.err) << rr.err.text();
    (void)(*pc)->Close();
    in.resize(rr.n);
    co_return in;
  });
}

}  // namespace drovane::outbound::testing
