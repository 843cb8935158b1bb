#include "component/keepalive/keepalive.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/net/socket.h"
#include "component/keepalive/testutil.h"

namespace drovane::keepalive {
namespace {

using namespace std::chrono_literals;
using testing::KeepAliveState;
using testing::LoopbackPair;
using testing::StateOf;

// The settings are process-wide: every test starts from the initial ones.
class KeepAlive : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    SetKeepAliveIdle(0s);
    SetKeepAliveInterval(0s);
    SetDisableKeepAlive(false);
  }
};

TEST_F(KeepAlive, SettingsAreStoredAndMakeTheConfig) {
  EXPECT_EQ(KeepAliveIdle(), 0s);
  EXPECT_EQ(KeepAliveInterval(), 0s);
  EXPECT_FALSE(DisableKeepAlive());
  EXPECT_EQ(keepAliveConfig(), (KeepAliveConfig{true, 0s, 0s, 0}));

  SetKeepAliveIdle(30s);
  SetKeepAliveInterval(std::chrono::seconds(7));
  EXPECT_EQ(KeepAliveIdle(), 30s);
  EXPECT_EQ(KeepAliveInterval(), 7s);
  // Reported back in whole seconds.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(KeepAliveIdle()).count(), 30);
  EXPECT_EQ(keepAliveConfig(), (KeepAliveConfig{true, 30s, 7s, 0}));

  SetDisableKeepAlive(true);
  EXPECT_TRUE(DisableKeepAlive());
  // The config does not carry the switch; the dial and listen steps do.
  EXPECT_EQ(keepAliveConfig(), (KeepAliveConfig{true, 30s, 7s, 0}));
}

TEST_F(KeepAlive, DialerAndListenSettingsFollowTheSwitch) {
  SetKeepAliveIdle(20s);
  SetKeepAliveInterval(4s);
  using Setter = void (*)(KeepAliveSettings&);
  for (Setter set : {Setter(SetNetDialer), Setter(SetNetListenConfig)}) {
    SetDisableKeepAlive(false);
    KeepAliveSettings s{30s, {false, 1s, 2s, 3}};
    set(s);
    EXPECT_EQ(s.KeepAlive, 30s);  // left as it was
    EXPECT_EQ(s.Config, (KeepAliveConfig{true, 20s, 4s, 0}));

    SetDisableKeepAlive(true);
    set(s);
    EXPECT_EQ(s.KeepAlive, -1ns);
    EXPECT_FALSE(s.Config.Enable);
  }
}

// Values told to a handler, waited for one at a time.
class Told {
 public:
  void push(bool v) {
    std::lock_guard lk(mu_);
    got_.push_back(v);
    cv_.notify_all();
  }
  std::optional<bool> next() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 20s, [&] { return !got_.empty(); })) return std::nullopt;
    bool v = got_.front();
    got_.pop_front();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<bool> got_;
};

TEST_F(KeepAlive, SwitchChangesAreToldToHandlers) {
  auto told = std::make_shared<Told>();
  auto closer = DisableKeepAliveCallback().Register([told](const bool& v) { told->push(v); });
  SetDisableKeepAlive(true);
  EXPECT_EQ(told->next(), true);
  SetDisableKeepAlive(false);
  EXPECT_EQ(told->next(), false);
  // Every store is told, also one that does not change the value.
  SetDisableKeepAlive(false);
  EXPECT_EQ(told->next(), false);
  closer.Close();
}

// A plain TCP connection over one end of a loopback pair.
std::shared_ptr<net::TcpConn> connOver(boost::asio::io_context& ioc, int fd) {
  boost::asio::ip::tcp::socket s(ioc);
  boost::system::error_code ec;
  s.assign(boost::asio::ip::tcp::v4(), ::dup(fd), ec);
  EXPECT_FALSE(ec) << ec.message();
  return std::make_shared<net::TcpConn>(std::move(s));
}

TEST_F(KeepAlive, TCPKeepAliveSetsAnAcceptedConnection) {
  boost::asio::io_context ioc;
  LoopbackPair pr;
  auto conn = connOver(ioc, pr.server);
  const int fd = conn->NativeHandle();

  SetDisableKeepAlive(true);
  ASSERT_TRUE(TCPConn(fd).SetKeepAlive(true));
  TCPKeepAlive(*conn);
  EXPECT_EQ(StateOf(fd).on, 0);

  SetDisableKeepAlive(false);
  TCPKeepAlive(*conn);
  EXPECT_EQ(StateOf(fd), (KeepAliveState{1, 15, 15, 9}));

  SetKeepAliveIdle(37s);
  SetKeepAliveInterval(5s);
  TCPKeepAlive(*conn);
  EXPECT_EQ(StateOf(fd), (KeepAliveState{1, 37, 5, 9}));
}

TEST_F(KeepAlive, DialCarriesTheSwitch) {
  // The dialer's own copy of its settings, refreshed on every dial.
  KeepAliveSettings dialer;
  SetDisableKeepAlive(true);
  {
    LoopbackPair pr;
    SetNetDialer(dialer);
    EXPECT_TRUE(ApplyKeepAlive(pr.client, dialer));
    EXPECT_EQ(StateOf(pr.client).on, 0);
    if (testing::HaveSs()) {
      auto line = testing::SsLine(pr.client);
      EXPECT_EQ(testing::SsKeepAliveSeconds(line), std::nullopt) << line;
    }
  }
  SetDisableKeepAlive(false);
  {
    LoopbackPair pr;
    SetNetDialer(dialer);
    EXPECT_TRUE(ApplyKeepAlive(pr.client, dialer));
    // Probes after 15 s of idleness, every 15 s, 9 times.
    EXPECT_EQ(StateOf(pr.client), (KeepAliveState{1, 15, 15, 9}));
    if (testing::HaveSs()) {
      auto line = testing::SsLine(pr.client);
      auto left = testing::SsKeepAliveSeconds(line);
      ASSERT_TRUE(left) << line;
      EXPECT_LE(*left, 15) << line;
    }
  }
}

}  // namespace
}  // namespace drovane::keepalive
