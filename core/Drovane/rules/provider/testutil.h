#pragma once

// Routing through the process-wide engine for provider tests: a fake proxy
// "FAKE" and "DIRECT", a rule list of RULE-SET lines, and a connection
// handed to the engine whose dialled proxy is reported.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/deadline/pipe.h"
#include "component/resource/testutil.h"
#include "rules/provider/rule_set.h"
#include "rules/rules.h"
#include "tunnel/testutil.h"
#include "tunnel/tunnel.h"

namespace drovane::rules::provider::testing {

class Router {
 public:
  // rules: lines with targets ("RULE-SET,set,FAKE"); MATCH,DIRECT is added.
  Router(const std::vector<std::string>& lines, tunnel::RuleProviderMap providers) {
    fake_ = std::make_shared<tunnel::testing::FakeProxy>("FAKE");
    direct_ = std::make_shared<tunnel::testing::FakeProxy>("DIRECT", constant::AdapterType::Direct);
    tunnel::RuleList list;
    for (const auto& line : lines) {
      auto p = rules::ParseRulePayload(line, true);
      auto r = rules::ParseRule(p.type, p.payload, p.target, p.params, nullptr);
      EXPECT_TRUE(r) << line;
      if (r) list.push_back(*r);
    }
    list.push_back(*rules::ParseRule("MATCH", "", "DIRECT", {}, nullptr));
    tunnel::testing::Reset({{"DIRECT", direct_}, {"GLOBAL", direct_}, {"FAKE", fake_}}, std::move(list));
    tunnel::UpdateRules(tunnel::Rules(), {}, std::move(providers));
  }
  // The provider view stays installed: the test's fixture owns it.
  ~Router() { tunnel::testing::Reset(); }

  // The proxy the engine dialled for a connection to host:80.
  std::string Route(const std::string& host) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = host;
    m->DstPort = 80;
    m->SrcIP = netip::Addr::MustParse("192.0.2.1");
    m->SrcPort = 5000;
    const int before = fake_->Attempts() + direct_->Attempts();
    const int fakeBefore = fake_->Attempts();
    auto ex = io_pool().next();
    auto [client, engine] = net::deadline::Pipe(ex);
    auto done = tunnel::testing::Go(ex, [engine = engine, m]() -> Task<void> {
      co_await tunnel::Tunnel()->HandleTCPConn(engine, m);
    });
    EXPECT_TRUE(resource::testing::Eventually([&] { return fake_->Attempts() + direct_->Attempts() > before; }));
    (void)client->Close();
    tunnel::testing::Await(done);
    return fake_->Attempts() > fakeBefore ? "FAKE" : "DIRECT";
  }

 private:
  std::shared_ptr<tunnel::testing::FakeProxy> fake_;
  std::shared_ptr<tunnel::testing::FakeProxy> direct_;
};

}  // namespace drovane::rules::provider::testing
