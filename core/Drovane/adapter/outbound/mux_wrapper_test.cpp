/*
 * Checks how NewMuxWrapper turns a configured option into the settings its multiplexer runs with.
 * A table pairs options with the expected ClientOptions, read back through MuxClientOptions, and
 * two refused options follow with their exact error texts. No stream is opened, so only
 * construction is tested.
 */
#include "adapter/outbound/mux_wrapper.h"

#include <gtest/gtest.h>

#include "adapter/outbound/outbound.h"
#include "transport/mux/service.h"

namespace drovane::outbound {
namespace {

namespace mux = transport::mux;

// What the multiplexer runs with for an "smux" map's settings; only
// "enabled" gives h2mux, 8 streams a session, 5 s a dial, no padding.
TEST(MuxWrapper, SettingsTheMultiplexerRunsWith) {
  // Sets Enabled for every case; Statistic and OnlyTcp keep their defaults, so no row covers them.
  auto option = [](std::string protocol, int max_connections, int min_streams, int max_streams, bool padding,
                   BrutalOption brutal) {
    MuxWrapperOption o;
    o.Enabled = true;
    o.Protocol = std::move(protocol);
    o.MaxConnections = max_connections;
    o.MinStreams = min_streams;
    o.MaxStreams = max_streams;
    o.Padding = padding;
    o.BrutalOpts = std::move(brutal);
    return o;
  };
  struct Row {
    MuxWrapperOption option;
    mux::Protocol protocol;
    int max_connections, min_streams, max_streams;
    bool padding;
    // Rates are expected in bytes per second: "10 Mbps" is 10,000,000 / 8 = 1,250,000, and a bare
    // "20" counts as Mbps, giving 2,500,000.
    mux::BrutalOptions brutal;
  } rows[] = {
      {option("", 0, 0, 0, false, {}), mux::Protocol::kH2mux, 0, 8, 0, false, {}},
      {option("smux", 4, 0, 0, false, {}), mux::Protocol::kSmux, 4, 0, 0, false, {}},
      {option("yamux", 0, 2, 0, true, {}), mux::Protocol::kYamux, 0, 2, 0, true, {}},
      {option("h2mux", 0, 0, 16, false, {true, "10 Mbps", "20"}), mux::Protocol::kH2mux, 0, 0, 16, false,
       {true, 1'250'000, 2'500'000}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.option.Protocol);
    auto w = NewMuxWrapper(r.option, NewDirect());
    ASSERT_TRUE(w) << w.error().text();
    const auto* o = MuxClientOptions(**w);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->protocol, r.protocol);
    EXPECT_EQ(o->max_connections, r.max_connections);
    // The default of 8 applies only when all three limits are 0; the rows with 4 connections or 16
    // maximum streams keep 0 here.
    EXPECT_EQ(o->min_streams, r.min_streams);
    EXPECT_EQ(o->max_streams, r.max_streams);
    EXPECT_EQ(o->padding, r.padding);
    EXPECT_EQ(o->tcp_timeout, std::chrono::seconds(5));
    EXPECT_EQ(o->brutal.enabled, r.brutal.enabled);
    EXPECT_EQ(o->brutal.send_bps, r.brutal.send_bps);
    EXPECT_EQ(o->brutal.receive_bps, r.brutal.receive_bps);
    EXPECT_TRUE((*w)->ProxyInfo().SMUX);
  }
  EXPECT_EQ(MuxClientOptions(*NewDirect()), nullptr);
  // Refused when built: another protocol, brutal with a rate that reads as 0.
  EXPECT_EQ(NewMuxWrapper(option("mplex", 0, 0, 0, false, {}), NewDirect()).error().text(), "unknown protocol: mplex");
  // The up rate parses, so the error has to name the down side, where "fast" reads as 0.
  EXPECT_EQ(NewMuxWrapper(option("", 0, 0, 0, false, {true, "10 Mbps", "fast"}), NewDirect()).error().text(),
            "brutal: invalid down: the rate must be above 0");
}

}  // namespace
}  // namespace drovane::outbound
