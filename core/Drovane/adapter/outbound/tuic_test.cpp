// The "tuic" kind's construction: defaults, packet sizes, the stream
// budget, the TLS name and version choices, and its construction errors.

#include <gtest/gtest.h>

#include "adapter/outbound/tuic.h"
#include "adapter/parser.h"
#include "common/structure/value.h"

namespace drovane::outbound {
namespace {

// Runs the real YAML parser and option decoder before NewTuic, so the cases cover key names as
// well as defaults. The text in extra is pasted before the closing brace and therefore has to
// start with a comma. A decoding error comes back the same way as a construction error.
Result<std::shared_ptr<Tuic>> Make(const std::string& extra) {
  auto doc = structure::ParseYAML("{name: t, type: tuic, server: example.test, port: 443, uuid: "
                                  "b831381d-6324-4d53-ad4f-8cda48b30811, password: pw" +
                                  extra + "}");
  EXPECT_TRUE(doc);
  TuicOption o;
  if (Error e = adapter::ProxyDecoder().Decode(*doc, &o)) return Fail(e);
  return NewTuic(o);
}

// Checks that the client's stream budget and the QUIC stream limit are derived separately from one
// option, and that the packet size in the options may differ from the one the client uses.
TEST(TuicOutbound, StreamBudgetsAndPacketSizes) {
  struct Case {
    std::string extra;
    std::int64_t client_streams;
    std::uint64_t quic_streams;
    int frame, packet;
    std::int64_t client_packet;
  };
  // Columns follow the struct's order. With 1500 the frame is capped at 1400, which leaves 1373
  // after 27 bytes of overhead; version 5 then lowers the client's size to 1170, while the token
  // row uses version 4 and keeps 1373. A size of 1000 is under both caps and survives unchanged.
  const Case cases[] = {
      {"", 90, 110, 1279, 1252, 1170},
      {", max-open-streams: 100", 90, 110, 1279, 1252, 1170},
      {", max-open-streams: 50", 50, 55, 1279, 1252, 1170},
      {", max-open-streams: -5", 1, 1, 1279, 1252, 1170},
      {", max-udp-relay-packet-size: 1500", 90, 110, 1400, 1373, 1170},
      {", max-udp-relay-packet-size: 1000", 90, 110, 1027, 1000, 1000},
      {", token: tk, max-udp-relay-packet-size: 1500", 90, 110, 1400, 1373, 1373},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto t = Make(c.extra);
    ASSERT_TRUE(t) << t.error().text();
    EXPECT_EQ((*t)->MaxOpenStreams(), c.client_streams);
    EXPECT_EQ((*t)->QuicConfig().max_incoming_streams, c.quic_streams);
    EXPECT_EQ((*t)->QuicConfig().max_incoming_uni_streams, c.quic_streams);
    EXPECT_EQ((*t)->Option().MaxDatagramFrameSize, c.frame);
    EXPECT_EQ((*t)->Option().MaxUdpRelayPacketSize, c.packet);
    EXPECT_EQ((*t)->ClientMaxUdpRelayPacketSize(), c.client_packet);
  }
}

TEST(TuicOutbound, DefaultsNamesAndErrors) {
  // A negative heartbeat and a zero timeout both count as unset, so the defaults must appear in
  // the options and in the QUIC keep-alive.
  auto t = Make(", heartbeat-interval: -1, request-timeout: 0");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->Option().HeartbeatInterval, 10000);
  EXPECT_EQ((*t)->Option().RequestTimeout, 8000);
  EXPECT_EQ((*t)->QuicConfig().keep_alive_period, 10000 * platform::quic::kMillisecond);
  EXPECT_EQ((*t)->QuicConfig().initial_stream_window, 1'572'864u);
  EXPECT_EQ((*t)->QuicConfig().max_connection_window, 67'108'864u);
  EXPECT_EQ((*t)->TLSConfig()->ServerName, "example.test");
  EXPECT_EQ((*t)->TLSConfig()->NextProtos, std::vector<std::string>{"h3"});
  EXPECT_TRUE((*t)->SupportUDP());
  EXPECT_FALSE((*t)->SupportUOT());

  // ip replaces where to connect, not the name checked.
  auto lit = Make(", ip: 192.0.2.7, sni: name.test");
  ASSERT_TRUE(lit);
  EXPECT_EQ((*lit)->Addr(), "192.0.2.7:443");
  EXPECT_EQ((*lit)->TLSConfig()->ServerName, "name.test");

  // disable-sni sends no name but still checks the certificate against it.
  auto nosni = Make(", disable-sni: true");
  ASSERT_TRUE(nosni);
  EXPECT_EQ((*nosni)->TLSConfig()->ServerName, "");
  EXPECT_TRUE((*nosni)->TLSConfig()->VerifyConnection);
  // The peer certificate is two bytes long, far too short to be real, so the callback has to
  // return an error. That shows it verifies and is not just present.
  tls::ConnectionState bogus;
  bogus.PeerCertificates = {ca::Der{0x30, 0x00}};
  EXPECT_TRUE((*nosni)->TLSConfig()->VerifyConnection(bogus));
  // With verification skipped there is nothing for the callback to restore, so it must stay unset.
  auto skip = Make(", disable-sni: true, skip-cert-verify: true");
  ASSERT_TRUE(skip);
  EXPECT_FALSE(skip.value()->TLSConfig()->VerifyConnection);

  // Version 0 means unset and becomes 1, so construction succeeds.
  EXPECT_TRUE(Make(", udp-over-stream: true, udp-over-stream-version: 0"));
  auto v3 = Make(", udp-over-stream: true, udp-over-stream-version: 3");
  ASSERT_FALSE(v3);
  EXPECT_EQ(v3.error().text(), "tuic example.test:443 unknown udp over stream protocol version: 3");
}

}  // namespace
}  // namespace drovane::outbound
