/*
 * Checks the text forms that leave the routing contracts and the packet wrapper built by
 * NewPacketAdapter. Proxy chains and JSON are compared with literal expected strings. Since
 * FormatTime writes local time, its tests, and those for the health JSON, run on a fixture that
 * pins the process's TZ, and build their instants from one fixed UTC midnight. The wrapper tests
 * pass a recording fake packet through the adapter, then look at what reached the fake.
 */
#include "constant/adapters.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/netip/net_addr.h"

namespace drovane::constant {
namespace {

using namespace std::chrono;

// A chain is stored innermost first, because each group appends itself after its member. The text
// is the final entry with the first in brackets, so {"N", "G1", "G2"} gives "G2[N]" and the middle
// group is left out. Last() answers the front entry, the proxy that was dialled.
TEST(ChainTest, StringAndLast) {
  struct Case {
    Chain chain;
    std::string string;
    std::string last;
  };
  const std::vector<Case> cases = {
      {{}, "", ""},
      {{"HK-01"}, "HK-01", "HK-01"},
      {{"N", "G1"}, "G1[N]", "N"},
      {{"N", "G1", "G2"}, "G2[N]", "N"},
      {{"HK-01", "Auto", "Proxy"}, "Proxy[HK-01]", "HK-01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.chain.String(), c.string);
    EXPECT_EQ(c.chain.Last(), c.last);
  }
}

// Sets TZ for one test and puts the old value back.
class ZoneTest : public testing::Test {
 protected:
  // The value is copied into a string because the pointer from getenv may no longer hold once
  // setenv runs.
  void SetUp() override {
    if (const char* tz = ::getenv("TZ")) saved_ = tz;
  }
  // An empty saved_ means TZ was not set at all, which differs from being set to an empty string,
  // so it is unset again. The tzset call makes the C library drop the test's zone.
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Must run before the formatting it is meant to affect; tzset makes the C library read the new
  // TZ.
  static void Zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// The cast truncates to the clock's own tick, so the cases with single nanoseconds need a
// system_clock that counts them.
system_clock::time_point At(nanoseconds after_midnight) {
  // 2024-05-06T00:00:00Z
  return system_clock::time_point(sys_days{year{2024} / 5 / 6}.time_since_epoch() +
                                  duration_cast<system_clock::duration>(after_midnight));
}

// POSIX TZ offsets count westward, so their sign is the reverse of the one printed: "KVT-8" prints
// +08:00. With "KVT+5:30", 02:00 UTC becomes 20:30 on the previous day, which covers the date
// change.
TEST_F(ZoneTest, FormatTimeWritesFractionAndOffset) {
  struct Case {
    const char* tz;
    nanoseconds at;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"UTC0", 7h + 8min + 9s + 123ms, "2024-05-06T07:08:09.123Z"},
      {"KVT-8", 7h + 8min + 9s + 123456789ns, "2024-05-06T15:08:09.123456789+08:00"},
      {"KVT+5:30", 2h + 1ns, "2024-05-05T20:30:00.000000001-05:30"},
      {"KVT-8", 7h, "2024-05-06T15:00:00+08:00"},
      {"KVT-5:45", 500ms, "2024-05-06T05:45:00.5+05:45"},
      {"KVT-14", 23h + 59min + 59s + 999999999ns, "2024-05-07T13:59:59.999999999+14:00"},
      {"KVT+11", 10h + 10min + 10s + 10ms, "2024-05-05T23:10:10.01-11:00"},
  };
  for (const auto& c : cases) {
    Zone(c.tz);
    EXPECT_EQ(FormatTime(At(c.at)), c.want) << c.tz;
  }
}

TEST_F(ZoneTest, DelayHistoryAndProxyStateJSON) {
  Zone("KVT-8");
  ProxyState st;
  st.Alive = true;
  st.History = {{At(1h + 250ms), 120}, {At(2h), 0}};

  // The ordered form keeps insertion order, so the whole dump can be compared, key order included.
  nlohmann::ordered_json j = st;
  EXPECT_EQ(j.dump(),
            R"({"alive":true,"history":[{"time":"2024-05-06T09:00:00.25+08:00","delay":120},)"
            R"({"time":"2024-05-06T10:00:00+08:00","delay":0}]})");

  nlohmann::ordered_json one = DelayHistory{At(0ns), 65535};
  EXPECT_EQ(one.dump(), R"({"time":"2024-05-06T08:00:00+08:00","delay":65535})");

  // The unordered form carries the same values.
  nlohmann::json plain = st;
  // Plain json sorts its keys, so values are looked up one by one instead of comparing the dump.
  EXPECT_EQ(plain["alive"], true);
  EXPECT_EQ(plain["history"][0]["delay"], 120);
  EXPECT_EQ(plain["history"][1]["time"], "2024-05-06T10:00:00+08:00");

  nlohmann::ordered_json empty = ProxyState{};
  EXPECT_EQ(empty.dump(), R"({"alive":false,"history":[]})");
}

// A datagram from a fixed client that records what is done with it.
class FakePacket : public UDPPacket {
 public:
  FakePacket(netip::AddrPort from, std::string payload)
      : from_(std::make_shared<netip::UDPAddr>(from)), payload_(std::move(payload)) {}

  std::span<const std::uint8_t> Data() const override {
    return {reinterpret_cast<const std::uint8_t*>(payload_.data()), payload_.size()};
  }
  void Drop() override { drops++; }
  net::AddrPtr LocalAddr() const override { return from_; }
  Task<net::IoResult> WriteBack(std::span<const std::uint8_t> b, net::AddrPtr addr) override {
    replies.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
    reply_from = addr;
    co_return net::IoResult{b.size(), {}};
  }

  int drops = 0;
  std::vector<std::string> replies;
  net::AddrPtr reply_from;

 private:
  net::AddrPtr from_;
  std::string payload_;
};

// The two packets from port 5000 are separate objects with different payloads, yet share a key;
// changing only the port gives another. The IPv6 zone stays in the key.
TEST(PacketAdapterTest, KeyFollowsClientAddress) {
  auto ap = [](const char* s) { return netip::AddrPort::Parse(s).value(); };
  auto meta = std::make_shared<Metadata>();
  auto a1 = NewPacketAdapter(std::make_shared<FakePacket>(ap("10.0.0.1:5000"), "x"), meta);
  auto a2 = NewPacketAdapter(std::make_shared<FakePacket>(ap("10.0.0.1:5000"), "y"), meta);
  auto b = NewPacketAdapter(std::make_shared<FakePacket>(ap("10.0.0.1:5001"), "z"), meta);
  auto v6 = NewPacketAdapter(std::make_shared<FakePacket>(ap("[fe80::1%eth0]:53"), "z"), meta);

  EXPECT_EQ(a1->Key(), "10.0.0.1:5000");
  EXPECT_EQ(a1->Key(), a2->Key());
  EXPECT_NE(a1->Key(), b->Key());
  EXPECT_EQ(v6->Key(), "[fe80::1%eth0]:53");
  EXPECT_EQ(a1->Metadata(), meta);
}

TEST(PacketAdapterTest, ForwardsPacketOperations) {
  auto pkt = std::make_shared<FakePacket>(netip::AddrPort::Parse("127.0.0.1:9").value(), "payload");
  auto meta = std::make_shared<Metadata>();
  meta->Host = "example.test";
  PacketAdapterPtr pa = NewPacketAdapter(pkt, meta);

  EXPECT_EQ(std::string(reinterpret_cast<const char*>(pa->Data().data()), pa->Data().size()), "payload");
  EXPECT_EQ(pa->LocalAddr(), pkt->LocalAddr());
  EXPECT_EQ(pa->Metadata()->Host, "example.test");

  // The adapter is a reply path of its own.
  WriteBackPtr wb = pa;
  auto from = std::make_shared<netip::UDPAddr>(netip::AddrPort::Parse("1.1.1.1:53").value());
  boost::asio::io_context io;
  const std::string reply = "answer";
  // The lambda captures by reference, which holds because io.run() returns only after the
  // coroutine has ended, while the locals still live. Calling fut.get() before run() would wait
  // forever, as no other thread drives io.
  auto fut = boost::asio::co_spawn(
      io,
      [&]() -> Task<net::IoResult> {
        co_return co_await wb->WriteBack({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}, from);
      },
      boost::asio::use_future);
  io.run();
  auto r = fut.get();
  EXPECT_EQ(r.n, reply.size());
  EXPECT_FALSE(r.err);
  // An assertion that ends the test here, so that replies[0] below is not read from an empty
  // vector.
  ASSERT_EQ(pkt->replies.size(), 1u);
  EXPECT_EQ(pkt->replies[0], "answer");
  EXPECT_EQ(pkt->reply_from, from);

  pa->Drop();
  EXPECT_EQ(pkt->drops, 1);
}

// A null LocalAddr must not be dereferenced when the key is built; the key is then empty.
TEST(PacketAdapterTest, PacketWithoutAddressGetsEmptyKey) {
  class NoAddr : public FakePacket {
   public:
    NoAddr() : FakePacket({}, "") {}
    net::AddrPtr LocalAddr() const override { return nullptr; }
  };
  auto pa = NewPacketAdapter(std::make_shared<NoAddr>(), std::make_shared<Metadata>());
  EXPECT_EQ(pa->Key(), "");
}

}  // namespace
}  // namespace drovane::constant
