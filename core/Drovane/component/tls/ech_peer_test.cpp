// Our ECH outer hellos, dissected by tshark: the standard hello and browser
// recipes with ECH, each well formed, with the public name in the clear and
// the real one nowhere.

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "component/ech/ech.h"
#include "component/tls/ech.h"
#include "component/tls/fingerprint.h"
#include "component/tls/own_client.h"
#include "platform/tls/client.h"
#include "platform/tls/ech_testserver.h"
#include "testing/dissect.h"
#include "testing/peer.h"

namespace drovane::tls {
namespace {

namespace pt = platform::tls;

TEST(ECHDissection, OuterHellosAreWellFormed) {
  REQUIRE_PROGRAMS("tshark", "text2pcap");
  char tmpl[] = "/tmp/ech-dissect-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const auto key = pt::testing::MakeEchKey(0x2a, "public.example");
  Config cfg;
  cfg.ServerName = "secret.example";
  cfg.NextProtos = {"h2", "http/1.1"};
  auto offer = SelectECHConfig(ech::MarshalECHConfigList({std::string(key.config.begin(), key.config.end())}));
  ASSERT_TRUE(offer) << offer.error().text();
  struct Case {
    std::string name;
    pt::ClientHello hello;
  };
  std::vector<Case> cases = {{"standard", StandardHello(cfg)}};
  for (const char* fp : {"chrome", "firefox", "safari", "chrome_pq"}) {
    auto id = GetFingerprint(fp);
    ASSERT_TRUE(id) << fp;
    auto h = FingerprintHello(*id, cfg);
    ASSERT_TRUE(h) << fp << ": " << h.error().text();
    cases.push_back({fp, std::move(*h)});
  }
  std::vector<std::vector<std::uint8_t>> packets;
  for (auto& c : cases) {
    pt::ClientConfig cc;
    cc.hello = c.hello;
    cc.ech = *offer;
    pt::Client client(std::move(cc));
    ASSERT_TRUE(client.Start()) << c.name;
    packets.push_back(client.Output());
  }
  auto frames = kalvento::testing::DissectClientPackets(dir, "ech", packets);
  ASSERT_EQ(frames.size(), cases.size()) << (frames.empty() ? "" : frames.front());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& out = frames[i];
    const auto& name = cases[i].name;
    EXPECT_EQ(kalvento::testing::DissectionFaults(out), "") << name << out;
    EXPECT_NE(out.find("Handshake Type: Client Hello (1)"), std::string::npos) << name << out;
    EXPECT_NE(out.find("Server Name: public.example"), std::string::npos) << name << out;
    EXPECT_EQ(out.find("secret.example"), std::string::npos) << name << out;
    // Debian's tshark may not know the extension yet; it still frames it,
    // once. One that knows it also reads the outer fields.
    const auto at = out.find("(65037)");
    ASSERT_NE(at, std::string::npos) << name << out;
    EXPECT_EQ(out.find("(65037)", out.find('\n', at)), std::string::npos) << name << " ECH entry twice" << out;
    if (out.find("encrypted_client_hello (65037)") != std::string::npos) {
      EXPECT_NE(out.find("Config Id: 42"), std::string::npos) << name << out;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace drovane::tls
