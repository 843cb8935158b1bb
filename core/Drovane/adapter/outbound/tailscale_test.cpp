/*
 * Checks the tailscale outbound from its pure helpers up to parsing by type. The first test covers
 * the exit node rule and the start preferences, the second the state directory and the reported
 * address. The third runs each kind of use on the I/O pool, compares the error texts, and then
 * searches the captured logs and errors for the auth key. It raises the global log level for its
 * duration and sets the old one back near the end.
 */
#include "adapter/outbound/tailscale.h"

#include <gtest/gtest.h>

#include "adapter/parser.h"
#include "common/async/io_pool.h"
#include "common/structure/value.h"
#include "constant/path/path.h"
#include "dns/client.h"
#include "log/log.h"
#include "testing/log_capture.h"
#include "testing/task.h"

namespace drovane::outbound {
namespace {

namespace kt = kalvento::testing;
using structure::Value;

TailscaleOption Opt() {
  TailscaleOption o;
  o.Name = "ts";
  // The later searches look for parts of this text, so changing it means changing the "tskey" and
  // "secret-value" checks too, or they would pass without testing anything.
  o.AuthKey = "tskey-secret-value";
  return o;
}

TEST(TailscaleOutbound, ExitNodeTestAndStartPreferences) {
  EXPECT_FALSE(tailscaleExitNodeNeedsStatus(""));
  EXPECT_FALSE(tailscaleExitNodeNeedsStatus("auto:any"));
  EXPECT_TRUE(tailscaleExitNodeNeedsStatus("auto:"));
  EXPECT_TRUE(tailscaleExitNodeNeedsStatus("100.64.0.5"));
  EXPECT_TRUE(tailscaleExitNodeNeedsStatus("exit-box"));

  // The same option object is changed step by step, so each expectation depends on the fields set
  // before it.
  auto o = Opt();
  EXPECT_EQ(buildTailscaleMaskedPrefs(o), std::nullopt);
  o.ExitNode = "auto:any";
  o.ExitNodeAllowLANAccess = true;
  EXPECT_EQ(buildTailscaleMaskedPrefs(o), (TailscaleMaskedPrefs{std::nullopt, "any", true}));
  o.ExitNode = "100.64.0.5";
  // The LAN flag is still true from the step above, but the named node holds it back and no other
  // preference is set, so the result is none.
  EXPECT_EQ(buildTailscaleMaskedPrefs(o), std::nullopt) << "LAN access waits for the named exit node";
  o.AcceptRoutes = false;
  EXPECT_EQ(buildTailscaleMaskedPrefs(o), (TailscaleMaskedPrefs{false, std::nullopt, std::nullopt}));
  // A bare "auto:" gives no automatic choice and also holds back the LAN flag, which leaves only
  // the explicit false for routes.
  o.ExitNode = "auto:";
  EXPECT_EQ(buildTailscaleMaskedPrefs(o), (TailscaleMaskedPrefs{false, std::nullopt, std::nullopt}));
}

TEST(TailscaleOutbound, ConstructionChecksTheStateDirectory) {
  auto o = Opt();
  auto t = NewTailscale(o);
  ASSERT_TRUE(t) << t.error().text();
  EXPECT_EQ((*t)->Addr(), "tailscale");
  EXPECT_EQ((*t)->Option().StateDir, constant::Path().Resolve("tailscale"));
  EXPECT_TRUE((*t)->IsL3Protocol(constant::Metadata{}));
  auto json = (*t)->MarshalJSON();
  ASSERT_TRUE(json);
  // The serialised proxy must not carry the auth key that Opt() sets.
  EXPECT_EQ(json->find("tskey"), std::string::npos);
  o.ControlURL = "https://control.example";
  // Resolving this leads out of the home directory, and the expected error names the resolved path
  // rather than the text given here.
  o.StateDir = "../../outside-home";
  auto bad = NewTailscale(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), constant::Path().ErrNotSafePath(constant::Path().Resolve(o.StateDir)).text());
  // The directory goes back to its default so that construction succeeds and the control URL can
  // be seen as the address.
  o.StateDir = "";
  auto named = NewTailscale(o);
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->Addr(), "https://control.example");
}

TEST(TailscaleOutbound, EveryUseFailsClearlyAndCloseBeforeUseSaysClosed) {
  const auto level = log::Level();
  // At debug level the capture sees as many lines as possible, which makes the search for the key
  // at the end stricter.
  log::SetLevel(log::LogLevel::Debug);
  kt::LogCapture logs;
  auto t = NewTailscale(Opt());
  ASSERT_TRUE(t);
  auto meta = std::make_shared<constant::Metadata>();
  meta->DstIP = netip::Addr::MustParse("100.64.0.1");
  meta->DstPort = 80;
  auto dial = kt::RunOn(io_pool().next(), [&] { return (*t)->DialContext(Context::Background(), meta); });
  ASSERT_FALSE(dial);
  EXPECT_EQ(dial.error().text(), "tailscale outbound is not available in this build: no tailnet node");
  auto listen = kt::RunOn(io_pool().next(), [&] { return (*t)->ListenPacketContext(Context::Background(), meta); });
  ASSERT_FALSE(listen);
  EXPECT_EQ(listen.error().text(), dial.error().text());
  // ResolveUDP returns success for an empty host, so a name is needed to reach its error path.
  meta->Host = "box.tailnet";
  auto res = kt::RunOn(io_pool().next(), [&] { return (*t)->ResolveUDP(Context::Background(), meta); });
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(), "can't resolve ip: " + dial.error().text());

  // The registered DNS transport answers "tailscale://ts".
  dns::tailscaleDNSClient client("ts");
  // The question check comes before the start, so an empty message gets its own error and not the
  // unavailable one.
  auto empty = kt::RunOn(io_pool().next(), [&] { return client.ExchangeContext(Context::Background(), dns::Msg{}); });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "should have one question at least");
  dns::Msg q;
  q.Question.push_back(dns::Question{});
  auto ans = kt::RunOn(io_pool().next(), [&] { return client.ExchangeContext(Context::Background(), q); });
  ASSERT_FALSE(ans);
  EXPECT_EQ(ans.error().text(), dial.error().text());
  EXPECT_TRUE((*t)->Close());

  // A new outbound is needed here: the first one has already settled its start as unavailable, and
  // closing it would not change that error.
  auto fresh = NewTailscale(Opt());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->Close());
  auto after = kt::RunOn(io_pool().next(), [&] { return (*fresh)->DialContext(Context::Background(), meta); });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text(), "tailscale outbound closed");
  // The auth key reaches no line, at any level, and no error.
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("secret-value"), std::string::npos) << l;
  log::SetLevel(level);
  for (const auto* e : {&dial.error(), &listen.error(), &res.error(), &empty.error(), &ans.error(), &after.error()})
    EXPECT_EQ(e->text().find("secret-value"), std::string::npos);
}

TEST(TailscaleOutbound, ParsedByType) {
  auto p = adapter::ParseProxy(Value::TextMap({{"name", Value::String("ts2")},
                                               {"type", Value::String("tailscale")},
                                               {"auth-key", Value::String("tskey-x")},
                                               {"exit-node", Value::String("auto:any")},
                                               {"accept-routes", Value::Bool(true)}}));
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ((*p)->Type(), constant::AdapterType::Tailscale);
  (void)(*p)->Close();
}

}  // namespace
}  // namespace drovane::outbound
