/*
 * Checks how connection addresses reach a NetAddr, and which closing steps CloseTransport runs and
 * in what order. For incoming requests SetAddrFromRequest takes the remote side from text and the
 * local side from the context. For outgoing ones NewAddrContext ties a holder to a context, and
 * RecordConnAddrs later fills it through that context or one derived from it. Most checks compare
 * the address as text, or by pointer where the same object must come back.
 */
#include "common/httputils/httputils.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace drovane::httputils {
namespace {

// The parse result is dereferenced unchecked, so ap must be valid ip:port text.
AddrPtr Tcp(std::string_view ap) { return std::make_shared<const netip::TCPAddr>(*netip::AddrPort::Parse(ap)); }

// Null becomes "unset", so one string comparison covers both a missing address and a wrong one.
std::string Text(const AddrPtr& a) { return a ? a->Network() + " " + a->String() : "unset"; }

TEST(SetAddrFromRequest, RemoteAddressTexts) {
  struct Case {
    std::string_view remote;
    std::string want;
  };
  const Case cases[] = {
      {"192.0.2.7:51234", "tcp 192.0.2.7:51234"},
      {"[2001:db8::1]:443", "tcp [2001:db8::1]:443"},
      {"[::ffff:192.0.2.7]:80", "tcp 192.0.2.7:80"},  // mapped addresses are stored as IPv4
      {"192.0.2.7:http", "tcp 192.0.2.7:0"},          // a port that is no number reads as 0
      {"", "unset"},
      {"192.0.2.7", "unset"},                         // no port
      {"localhost:80", "unset"},                      // a name is no connection's address
      {"[::1", "unset"},
  };
  for (const auto& c : cases) {
    // A new holder for each case: an address left by an earlier row would survive a text that does
    // not parse and break the "unset" rows.
    NetAddr a;
    SetAddrFromRequest(a, c.remote, Context::Background());
    EXPECT_EQ(Text(a.RemoteAddr()), c.want) << c.remote;
    // The background context carries no local address, so this side stays null whatever the remote
    // text was.
    EXPECT_EQ(a.LocalAddr(), nullptr);
  }
}

// Starts from a set address, since an empty holder could not tell "left alone" from "reset to
// null". The null context must be accepted as well.
TEST(SetAddrFromRequest, AnUnparsableRemoteKeepsWhatWasThere) {
  NetAddr a;
  a.SetRemoteAddr(Tcp("192.0.2.1:1"));
  SetAddrFromRequest(a, "not an address", nullptr);
  EXPECT_EQ(Text(a.RemoteAddr()), "tcp 192.0.2.1:1");
}

TEST(SetAddrFromRequest, LocalAddressFromTheServersContext) {
  // A UDP address, while the remote side below is recorded as TCP: the local one passes through
  // the context as a pointer to the base type, whatever its kind.
  const auto local = std::make_shared<const netip::UDPAddr>(*netip::AddrPort::Parse("127.0.0.1:8443"));
  // The server attaches the address to the connection's context; requests
  // on that connection get children of it.
  const auto conn_ctx = WithLocalAddr(Context::Background(), local);
  const auto req_ctx = Context::WithCancel(conn_ctx);
  NetAddr a;
  SetAddrFromRequest(a, "127.0.0.1:40000", req_ctx);
  // Compares pointers: the context must give back the same object, not an equal copy.
  EXPECT_EQ(a.LocalAddr(), local);
  EXPECT_EQ(Text(a.RemoteAddr()), "tcp 127.0.0.1:40000");

  NetAddr b;
  SetAddrFromRequest(b, "127.0.0.1:40000", Context::Background());
  EXPECT_EQ(b.LocalAddr(), nullptr);
  NetAddr c;
  // A null address attached on purpose must read the same as none attached.
  SetAddrFromRequest(c, "", WithLocalAddr(Context::Background(), nullptr));
  EXPECT_EQ(c.LocalAddr(), nullptr);
}

TEST(NewAddrContext, RecordsEveryConnectionTheRequestObtains) {
  auto addr = std::make_shared<NetAddr>();
  const auto ctx = NewAddrContext(addr, Context::Background());
  // The client may hand a derived context to the dial.
  const auto dial_ctx = Context::WithTimeout(ctx, std::chrono::seconds(30));
  RecordConnAddrs(dial_ctx, Tcp("10.0.0.2:50000"), Tcp("198.51.100.1:443"));
  EXPECT_EQ(Text(addr->LocalAddr()), "tcp 10.0.0.2:50000");
  EXPECT_EQ(Text(addr->RemoteAddr()), "tcp 198.51.100.1:443");
  // A retry on another connection overwrites both.
  RecordConnAddrs(ctx, Tcp("10.0.0.2:50001"), Tcp("198.51.100.2:443"));
  EXPECT_EQ(Text(addr->LocalAddr()), "tcp 10.0.0.2:50001");
  EXPECT_EQ(Text(addr->RemoteAddr()), "tcp 198.51.100.2:443");

  // Requests without such a context record nothing and do not fail.
  RecordConnAddrs(Context::Background(), Tcp("10.0.0.3:1"), Tcp("10.0.0.4:2"));
  RecordConnAddrs(nullptr, Tcp("10.0.0.3:1"), Tcp("10.0.0.4:2"));
  // A context made for a null holder has nowhere to record, and the call must tolerate that.
  RecordConnAddrs(NewAddrContext(nullptr, Context::Background()), Tcp("10.0.0.3:1"), Tcp("10.0.0.4:2"));
  // Still the second connection's port, 50001: none of the three calls above reached this holder.
  EXPECT_EQ(Text(addr->LocalAddr()), "tcp 10.0.0.2:50001");
}

// One thread writes both addresses while the other reads them, so a race detector can notice if
// the holder loses its locking.
TEST(NetAddr, WrittenByTheHookReadByTheOwner) {
  auto addr = std::make_shared<NetAddr>();
  const auto ctx = NewAddrContext(addr, Context::Background());
  std::thread hook([&] {
    for (int i = 0; i < 1000; ++i) RecordConnAddrs(ctx, Tcp("127.0.0.1:1000"), Tcp("127.0.0.1:2000"));
  });
  int seen = 0;
  for (int i = 0; i < 1000; ++i) {
    if (addr->RemoteAddr() && addr->LocalAddr()) ++seen;
  }
  // Only after the join is the last write certain to have happened.
  hook.join();
  EXPECT_EQ(Text(addr->RemoteAddr()), "tcp 127.0.0.1:2000");
  // How often both were set depends on scheduling, so this bound holds for any interleaving.
  EXPECT_LE(seen, 1000);
}

// Transports offering some of the three closing steps, recording the order.
struct Full {
  std::vector<std::string>* log;
  void CloseIdleConnections() { log->push_back("idle"); }
  void CloseHTTP2Connections() { log->push_back("h2"); }
  // Returns a Status where CloseOnly returns void: CloseTransport casts the result away, so both
  // forms must compile.
  Status Close() {
    log->push_back("close");
    return {};
  }
};
struct IdleOnly {
  std::vector<std::string>* log;
  void CloseIdleConnections() { log->push_back("idle"); }
};
struct CloseOnly {
  std::vector<std::string>* log;
  void Close() { log->push_back("close"); }
};
// Offers no closing step, so CloseTransport must still compile for it and do nothing.
struct Nothing {
  int untouched = 7;
};

TEST(CloseTransport, RunsTheStepsOffered) {
  std::vector<std::string> log;
  Full full{&log};
  CloseTransport(full);
  EXPECT_EQ(log, (std::vector<std::string>{"idle", "h2", "close"}));

  log.clear();
  IdleOnly idle{&log};
  CloseTransport(idle);
  EXPECT_EQ(log, (std::vector<std::string>{"idle"}));

  log.clear();
  CloseOnly close{&log};
  CloseTransport(close);
  EXPECT_EQ(log, (std::vector<std::string>{"close"}));

  Nothing none;
  CloseTransport(none);
  EXPECT_EQ(none.untouched, 7);
}

}  // namespace
}  // namespace drovane::httputils
