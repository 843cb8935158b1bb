/*
 * Checks that a fast-open TCP connection puts off its dial until the first write. The fixture
 * opens a loopback listener on a port the kernel picks, and Make dials it with fast open turned
 * on. The tests then run coroutines on the fixture's executor and look at what the connection
 * reports before and after the dial, on close, on a read with no write before it, and when the
 * port refuses.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "common/async/io_pool.h"
#include "common/net/deadline/pipe.h"
#include "common/net/relay/early.h"
#include "common/net/socket.h"
#include "common/netip/hostport.h"
#include "component/dialer/testutil.h"

namespace drovane::dialer {
namespace {

using namespace std::chrono_literals;
using testing::RunOn;
namespace asio = boost::asio;

// The span borrows s. A temporary, as in co_await c->Write(AsBytes("hello")), lives until the
// whole expression ends, suspension included; a span kept in a variable would outlive it.
std::span<const std::uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class TfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetGlobals();
    auto l = net::ListenTcp(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(l);
    listener = *l;
    target = netip::JoinHostPort("127.0.0.1", listener->Addr()->AddrPort()->Port());
  }
  void TearDown() override { (void)listener->Close(); }

  // Records a failed dial with EXPECT, as ASSERT cannot be used in a function that returns a
  // value; callers therefore check for nullptr. Success does not show that a peer was reached.
  net::ConnPtr Make(std::string address) {
    auto c = RunOn(ex, [&]() -> Task<Result<net::ConnPtr>> {
      const std::vector<Option> opts{WithTFO(true)};
      co_return co_await DialContext(Context::Background(), "tcp", address, opts);
    });
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : nullptr;
  }

  // Must stay declared before ex, which is taken from it during construction.
  IoPool pool{2};
  Executor ex = pool.at(0);
  std::shared_ptr<net::TcpListener> listener;
  std::string target;
};

TEST_F(TfoTest, DialsAtTheFirstWriteWithFastOpen) {
  auto c = Make(target);
  ASSERT_TRUE(c);
  // Nothing dialled yet.
  EXPECT_TRUE(net::NeedHandshake(c));
  EXPECT_EQ(c->Upstream(), nullptr);
  EXPECT_FALSE(c->ReaderReplaceable());
  EXPECT_EQ(c->LocalAddr()->String(), netip::TCPAddr().String());
  EXPECT_TRUE(c->SetDeadline(net::Clock::now() + 1s));
  // The write has to come before the accept, since nothing connects until then. The five bytes of
  // "hello" fill buf[0] to buf[4], the reply is read in from index 5, and 5 + 5 bytes make
  // "helloworld".
  auto got = RunOn(ex, [&]() -> Task<std::string> {
    auto w = co_await c->Write(AsBytes("hello"));
    if (w.err) co_return w.err.text();
    EXPECT_EQ(w.n, 5u);
    auto s = co_await listener->Accept();
    if (!s) co_return s.error().text();
    std::uint8_t buf[16];
    auto r = co_await (*s)->Read(buf);
    auto back = co_await (*s)->Write(AsBytes("world"));
    EXPECT_FALSE(back.err);
    auto rest = std::span<std::uint8_t>(buf).subspan(r.n);
    auto r2 = co_await c->Read(rest);
    co_return std::string(reinterpret_cast<char*>(buf), r.n + r2.n);
  });
  EXPECT_EQ(got, "helloworld");
  EXPECT_FALSE(net::NeedHandshake(c));
  EXPECT_TRUE(c->ReaderReplaceable());
  EXPECT_TRUE(c->WriterReplaceable());
  ASSERT_NE(c->Upstream(), nullptr);
  EXPECT_EQ(c->RemoteAddr()->String(), target);
  EXPECT_EQ(testing::SockInt(c->Upstream()->NativeHandle(), IPPROTO_TCP, TCP_FASTOPEN_CONNECT), 1);
  EXPECT_TRUE(c->Close());
  auto after = RunOn(ex, [&]() -> Task<Error> { co_return (co_await c->Write(AsBytes("x"))).err; });
  EXPECT_EQ(after, net::deadline::kClosedPipe);
}

TEST_F(TfoTest, CloseWakesAReaderWaitingForTheDial) {
  auto c = Make(target);
  ASSERT_TRUE(c);
  std::atomic<bool> reading{false};
  auto p = std::make_shared<std::promise<Error>>();
  auto fut = p->get_future();
  spawn(
      ex,
      [p, c, &reading]() -> Task<void> {
        // Set just before the read, so the test closes the connection only once this coroutine has
        // got that far.
        reading = true;
        std::uint8_t buf[8];
        p->set_value((co_await c->Read(buf)).err);
      },
      "reader");
  ASSERT_TRUE(testing::Eventually([&] { return reading.load(); }));
  EXPECT_TRUE(c->Close());
  // Well before the dial's 5 seconds are up.
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(fut.get(), net::deadline::kClosedPipe);
}

TEST_F(TfoTest, AReadBeforeAnyWriteEndsAfterFiveSeconds) {
  auto c = Make(target);
  ASSERT_TRUE(c);
  const auto start = std::chrono::steady_clock::now();
  auto err = RunOn(ex, [&]() -> Task<Error> {
    std::uint8_t buf[8];
    co_return (co_await c->Read(buf)).err;
  });
  EXPECT_EQ(err, kUnexpectedEOF);
  EXPECT_EQ(err.text(), "unexpected EOF");
  // Allows 100 ms of slack below the five seconds.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
  // Its time is used up: the first write cannot dial any more.
  auto w = RunOn(ex, [&]() -> Task<net::IoResult> { co_return co_await c->Write(AsBytes("late")); });
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(w.err.is(kDeadlineExceeded)) << w.err.text();
}

TEST_F(TfoTest, AFailedDialIsTheFirstWritesError) {
  // Closing the listener leaves a port that nobody accepts on. Make still succeeds with it,
  // because the refusal can only appear when the first write connects.
  const auto refused = target;
  (void)listener->Close();
  auto c = Make(refused);
  ASSERT_TRUE(c);
  auto w = RunOn(ex, [&]() -> Task<net::IoResult> { co_return co_await c->Write(AsBytes("hi")); });
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(w.err.is_errno(ECONNREFUSED)) << w.err.text();
  EXPECT_TRUE(w.err.text().starts_with("dial tcp " + refused + ": ")) << w.err.text();
}

}  // namespace
}  // namespace drovane::dialer
