#include "adapter/outbound/header_first.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/async/io_pool.h"
#include "common/net/relay/early.h"
#include "common/net/testutil.h"
#include "testing/task.h"

namespace drovane::outbound {
namespace {

using kalvento::testing::RunOn;
using Bytes = std::vector<std::uint8_t>;

const Bytes kHeader{'H', 'D', 'R'};

// The header rides with the first write, whatever comes first, and only
// once; reads before it send it alone when asked to.
TEST(HeaderFirstConn, HeaderLeavesOnceInFrontOfTheFirstWriteOrRead) {
  struct Case {
    const char* name;
    bool on_read;
    bool read_first;
    Bytes first;
    std::vector<Bytes> writes;  // what the inner connection was given, one by one
  };
  const std::vector<Case> cases = {
      {"payload", true, false, {'a', 'b'}, {{'H', 'D', 'R', 'a', 'b'}, {'c'}}},
      {"empty first write", true, false, {}, {{'H', 'D', 'R'}, {'c'}}},
      {"read first", true, true, {'a', 'b'}, {{'H', 'D', 'R'}, {'a', 'b'}, {'c'}}},
      {"read first, inner waits", false, true, {'a', 'b'}, {{'H', 'D', 'R', 'a', 'b'}, {'c'}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto ex = io_pool().next();
    auto inner = std::make_shared<net::testing::ScriptConn>(ex, std::deque<Bytes>{{'r'}});
    auto c = NewHeaderFirstConn(inner, kHeader, tc.on_read);
    RunOn(ex, [&]() -> Task<void> {
      EXPECT_TRUE(net::NeedHandshake(c));
      if (tc.read_first) {
        std::uint8_t b[4];
        auto r = co_await c->Read(b);
        EXPECT_EQ(r.n, 1u);
      }
      auto w = co_await c->Write(tc.first);
      // Only the caller's bytes count as written.
      EXPECT_EQ(w.n, tc.first.size());
      EXPECT_FALSE(w.err);
      EXPECT_FALSE(net::NeedHandshake(c));
      const Bytes more{'c'};
      w = co_await c->Write(more);
      EXPECT_EQ(w.n, 1u);
    });
    EXPECT_EQ(inner->writes, tc.writes);
  }
}

}  // namespace
}  // namespace drovane::outbound
