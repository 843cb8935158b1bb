// The request frame against a root whose packets vanish: a namespace of the
// test's own routes the root's address into a link that leads nowhere (a
// veth pair whose far end owns no address; a fixed neighbour entry, so no
// failed address lookup reports the host unreachable), so the connection is
// never answered (no refusal, no reset) and only the connect limit ends it.
// This kernel has no dummy links; the far end of the pair drops the frames
// as one would.

#include <QCoreApplication>
#include <QFile>
#include <gtest/gtest.h>
#include <optional>
#include <QThread>

#include "service/api_client.h"
#include "testing/app_test_util.h"
#include "testing/peer.h"

namespace kalvento {
namespace {

namespace kt = ::kalvento::testing;
using namespace std::chrono_literals;

// A connection of the calling thread's namespace waits for the answer to its
// SYN from 192.0.2.1:443 (the kernel's table: remote address in hex, state 02).
bool synSentTo192_0_2_1() {
  QFile f(QStringLiteral("/proc/thread-self/net/tcp"));
  if (!f.open(QIODevice::ReadOnly)) return false;
  for (const QByteArray& line : f.readAll().split('\n')) {
    const QList<QByteArray> cols = line.simplified().split(' ');
    if (cols.size() > 3 && cols[2] == "010200C0:01BB" && cols[3] == "02") return true;
  }
  return false;
}

TEST(ApiClientNetns, ARootWhoseRouteGoesNowhereTimesOut) {
  REQUIRE_NETNS();
  std::string why;
  auto ns = kt::NetNs::Create("kv-api-" + std::to_string(::getpid()), &why);
  ASSERT_TRUE(ns) << why;
  ASSERT_TRUE(ns->Ip({"link", "add", "kd0", "type", "veth", "peer", "name", "kd1"}).ok());
  ASSERT_TRUE(ns->Ip({"link", "set", "kd0", "up"}).ok());
  ASSERT_TRUE(ns->Ip({"link", "set", "kd1", "up"}).ok());
  ASSERT_TRUE(ns->Ip({"route", "add", "192.0.2.1/32", "dev", "kd0"}).ok());
  ASSERT_TRUE(ns->Ip({"neigh", "add", "192.0.2.1", "lladdr", "02:00:5e:00:02:01", "dev", "kd0", "nud", "permanent"}).ok());

  // The client, its network thread and their sockets live in the namespace:
  // a thread that entered it makes them (threads it starts inherit it). A
  // QThread, for its event loop.
  std::optional<QString> code;
  std::vector<QString> events;
  bool connecting = false;
  std::chrono::milliseconds waited{0};
  std::unique_ptr<QThread> worker(QThread::create([&] {
    if (!ns->Enter()) return;
    ManualScheduler clock;
    KalventoApiClient::Options o;
    o.fallbackRoot = QStringLiteral("https://192.0.2.1");
    o.scheduler = &clock;
    o.onEvent = [&](const QString& name, const DiagnosticFields&) { events.push_back(name); };
    KalventoApiClient client(o);
    bool done = false;
    auto run = [](KalventoApiClient& api, std::optional<QString>& code, bool& done) -> QCoro::Task<void> {
      try {
        co_await api.getRegistrationConfigPayload();
        code = QStringLiteral("none");
      } catch (const KalventoApiException& e) {
        code = e.code();
      }
      done = true;
    }(client, code, done);
    // The connection's first packet left into the link and waits.
    connecting = kt::Eventually(synSentTo192_0_2_1, 20000);
    // The connect limit, 10 s on the client's clock, moved half a second at
    // a time with the events of each step handled.
    while (!done && waited < 30s) {
      clock.advance(500ms);
      waited += 500ms;
      kt::Eventually([&] { return done; }, 50);
    }
  }));
  worker->start();
  worker->wait();
  EXPECT_TRUE(connecting);
  EXPECT_GE(waited, 10s);
  EXPECT_LE(waited, 20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, "REQUEST_TIMEOUT");
  EXPECT_EQ(std::count(events.begin(), events.end(), QStringLiteral("error")), 1);
}

}  // namespace
}  // namespace kalvento
