/*
 * Checks both context kinds. The connection tests run over an in-memory pipe and compare pointers
 * to show what is shared or kept; the DNS tests build request contexts and check that values,
 * deadlines and cancellation show through the wrapper, while id and type belong to each wrapper.
 */
#include "context/conn/conn_context.h"

#include <string>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/net/deadline/pipe.h"
#include "testing/loopback.h"

namespace drovane::context {
namespace {

using kalvento::testing::Bytes;
using kalvento::testing::ReadN;
using kalvento::testing::RunOn;

TEST(ConnContextTest, WrapsConnectionAndSharesMetadata) {
  auto ex = io_pool().next();
  auto [a, b] = net::deadline::Pipe(ex);
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.com";

  // Both wrap the same end of the pipe, so differing ids cannot stem from differing connections.
  auto c1 = NewConnContext(b, m);
  auto c2 = NewConnContext(b, m);
  EXPECT_NE(c1->ID(), c2->ID());
  EXPECT_EQ(c1->ID().Version(), 4);
  EXPECT_EQ(c1->Metadata(), m);
  ASSERT_NE(c1->Conn(), nullptr);
  EXPECT_EQ(c1->Conn()->Upstream(), b);

  // The engine peeks at the first bytes and still reads them afterwards.
  // The pipe holds nothing: the write completes as the reads take it.
  spawn(ex, [a = a]() -> Task<void> {
    auto w = co_await a->Write(Bytes("hello world"));
    EXPECT_FALSE(w.err) << w.err.text();
  }, "writer");
  // Peeking 5 bytes consumes none: the read of 11 still starts at "hello", which gives
  // "hello|hello world".
  auto got = RunOn(ex, [c = c1->Conn()]() -> Task<std::string> {
    auto p = co_await c->Peek(5);
    EXPECT_FALSE(p.err);
    std::string peeked(p.data.begin(), p.data.end());
    std::string read = co_await ReadN(c, 11);
    co_return peeked + "|" + read;
  });
  EXPECT_EQ(got, "hello|hello world");
  a->Close();
  b->Close();
}

TEST(ConnContextTest, WrappingABufferedConnectionKeepsIt) {
  auto ex = io_pool().next();
  auto [a, b] = net::deadline::Pipe(ex);
  auto buffered = net::NewBufferedConn(b);
  auto c = NewConnContext(buffered, std::make_shared<constant::Metadata>());
  // Pointer equality: an already buffered connection is reused, not wrapped a second time.
  EXPECT_EQ(c->Conn(), buffered);
  a->Close();
  b->Close();
}

TEST(DNSContextTest, IdTypeAndForwarding) {
  // Keys are compared by address, so storing and looking up must use this same object; another key
  // named "k" would find nothing.
  static const ContextKey<int> kKey{"k"};
  auto parent = Context::WithValue(Context::Background(), kKey, 7);
  auto req = Context::WithCancel(parent);
  auto d1 = NewDNSContext(req);
  auto d2 = NewDNSContext(req);
  EXPECT_NE(d1->ID(), d2->ID());
  EXPECT_EQ(d1->ID().Version(), 4);
  EXPECT_EQ(d1->Type(), "");
  d1->SetType(kDNSTypeFakeIP);
  EXPECT_EQ(d1->Type(), "fakeip");
  EXPECT_EQ(d2->Type(), "");
  ASSERT_NE(d1->Value(kKey), nullptr);
  EXPECT_EQ(*d1->Value(kKey), 7);
  EXPECT_FALSE(d1->Deadline().has_value());

  EXPECT_FALSE(d1->Done());
  EXPECT_FALSE(d1->Err());
  // Cancelling the request context itself is enough, since d1 holds that pointer and asks it on
  // each call.
  req->Cancel();
  EXPECT_TRUE(d1->Done());
  EXPECT_TRUE(d1->Err().is(kCanceled));
  EXPECT_EQ(d1->Err().text(), "context canceled");
}

TEST(DNSContextTest, DeadlineForwarded) {
  // An absolute time point, so it can be compared exactly; the root has no deadline that could
  // replace it.
  auto deadline = Context::Clock::now() + std::chrono::hours(1);
  auto d = NewDNSContext(Context::WithDeadline(Context::Background(), deadline));
  ASSERT_TRUE(d->Deadline().has_value());
  EXPECT_EQ(*d->Deadline(), deadline);
}

}  // namespace
}  // namespace drovane::context
