#include "transport/v2ray-plugin/v2ray_plugin.h"

#include <gtest/gtest.h>

#include <string>

#include "common/async/io_pool.h"
#include "testing/loopback.h"
#include "testing/task.h"

namespace drovane::v2rayplugin {
namespace {

using kalvento::testing::Bytes;
using kalvento::testing::MakeTcpPair;
using kalvento::testing::ReadN;
using kalvento::testing::RunOn;
using kalvento::testing::WriteAll;

std::string B(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

class MuxTest : public ::testing::Test {
 protected:
  Executor ex = io_pool().next();
  kalvento::testing::TcpPair pair = MakeTcpPair(ex);
  net::ConnPtr raw = pair.server;
  std::shared_ptr<Mux> mux = std::make_shared<Mux>(pair.client);
};

TEST_F(MuxTest, FirstWriteOpensTheSession) {
  auto wire = RunOn(ex, [&]() -> Task<std::string> {
    auto w = co_await mux->Write(Bytes("abc"));
    EXPECT_EQ(w.n, 3u);
    auto w2 = co_await mux->Write(Bytes("d"));
    EXPECT_EQ(w2.n, 1u);
    co_return co_await ReadN(raw, 25 + 9);
  });
  EXPECT_EQ(wire, B({0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01, 0x00, 0x04,
                     0x00, 0x00, 0x02, 0x01, 0x00, 0x03, 0x61, 0x62, 0x63}) +
                      B({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x01, 'd'}));
}

// Keep-alive and data-less frames are skipped; a frame larger than the
// reader's buffer comes over several reads; an end frame ends the stream.
TEST_F(MuxTest, ReadsDataFramesOnly) {
  const std::string big(100, 'x');
  // A keep-alive, data, a new-session frame with its destination, a
  // keep-alive with data, 100 bytes of data, the end.
  const std::string input = B({0x00, 0x04, 0x00, 0x00, 0x04, 0x00}) +
                            B({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 0x02, 0x68, 0x69}) +
                            B({0x00, 0x0C, 0x00, 0x01, 0x01, 0x00, 0x01, 0x00, 0x50, 0x01, 1, 2, 3, 4}) +
                            B({0x00, 0x04, 0x00, 0x00, 0x04, 0x01, 0x00, 0x02, 'n', 'o'}) +
                            B({0x00, 0x04, 0x00, 0x00, 0x02, 0x01, 0x00, 100}) + big +
                            B({0x00, 0x04, 0x00, 0x00, 0x03, 0x00});
  auto got = RunOn(ex, [&]() -> Task<std::vector<std::string>> {
    co_await WriteAll(raw, input);
    std::vector<std::string> out;
    std::array<std::uint8_t, 60> b;
    for (int i = 0; i < 5; ++i) {
      auto r = co_await mux->Read(b);
      out.push_back(std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n)) + (r.err ? "|" + r.err.text() : ""));
      if (r.err) break;
    }
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"hi", std::string(60, 'x'), std::string(40, 'x'), "|EOF"}));
}

TEST_F(MuxTest, RefusesLongMetadata) {
  const std::string input = B({0x02, 0x01, 0x00, 0x00, 0x02, 0x01});
  auto err = RunOn(ex, [&]() -> Task<Error> {
    co_await WriteAll(raw, input);
    std::array<std::uint8_t, 16> b;
    auto r = co_await mux->Read(b);
    co_return r.err;
  });
  EXPECT_TRUE(err.is(kInvalidMetaLen)) << err.text();
}

TEST_F(MuxTest, CloseSendsTheEndFrame) {
  auto wire = RunOn(ex, [&]() -> Task<std::string> {
    (void)co_await mux->Write(Bytes("a"));
    (void)mux->Close();
    std::string all;
    std::array<std::uint8_t, 256> b;
    for (;;) {
      auto r = co_await raw->Read(b);
      all.append(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (r.err) break;
    }
    co_return all;
  });
  EXPECT_TRUE(wire.ends_with(B({0x00, 0x04, 0x00, 0x00, 0x03, 0x00}))) << wire.size();
}

}  // namespace
}  // namespace drovane::v2rayplugin
