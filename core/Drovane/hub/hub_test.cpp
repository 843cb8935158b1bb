#include "hub/hub.h"

#include <gtest/gtest.h>

#include "hub/executor/executor.h"
#include "tunnel/tunnel.h"

namespace drovane::hub {
namespace {

// The controller's applier sees each applied configuration first, and a
// live change of the address alone; without one, applying still works.
TEST(Hub, ControllerApplierSeesEachApply) {
  auto ctx = executor::NewParseContext();
  auto a = config::Parse("mode: global\nexternal-controller: 127.0.0.1:9090\n", ctx);
  auto b = config::Parse("mode: direct\nexternal-controller: ''\n", ctx);
  ASSERT_TRUE(a && b);
  std::vector<std::string> seen;
  tunnel::TunnelMode modeSeen = tunnel::TunnelMode::Rule;
  SetControllerApplier([&](const config::Config& cfg) {
    seen.push_back(cfg.Controller.ExternalController);
    modeSeen = tunnel::Mode();  // before the executor's steps
  });
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  ApplyConfig(*a);
  EXPECT_EQ(modeSeen, tunnel::TunnelMode::Rule);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Global);
  ApplyController(**b);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Global);  // the address alone
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1:9090", ""}));
  SetControllerApplier(nullptr);
  ApplyConfig(*b);
  EXPECT_EQ(tunnel::Mode(), tunnel::TunnelMode::Direct);
  EXPECT_EQ(seen.size(), 2u);
  tunnel::SetMode(tunnel::TunnelMode::Rule);
  tunnel::UpdateProxies({}, {});
  tunnel::UpdateRules({}, {}, {});
}

}  // namespace
}  // namespace drovane::hub
