#include "common/platform_helpers.h"

#include <gtest/gtest.h>

#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using testing::Await;

// Records every command line and answers from a table keyed by it.
class FakeRunner : public CommandRunner {
 public:
  QList<QStringList> calls;
  QHash<QString, QString> answers;
  QCoro::Task<CommandResult> run(QString program, QStringList arguments) override {
    QStringList line = QStringList{program} + arguments;
    calls.append(line);
    if (line.value(1) == "dns" && line.size() > 3) dns = line.mid(3);
    if (line.value(1) == "revert") dns = own;
    const QString key = line.join(' ');
    if (key == "resolvectl dns eth0") co_return CommandResult{0, "Link 2 (eth0): " + dns.join(' ') + "\n"};
    co_return CommandResult{0, answers.value(key)};
  }
  QStringList own = {"192.168.1.1"};  // what the network gives the link
  QStringList dns = own;               // what it has now
  // The commands that set servers (resolvectl dns <link> <servers...>).
  QList<QStringList> sets() const {
    QList<QStringList> out;
    for (const auto& c : calls) {
      if (c.size() > 3 && c[0] == "resolvectl" && c[1] == "dns") out.append(c);
    }
    return out;
  }
};

TEST(SystemDns, AddsTheResolverOnceAndRestoresTheOriginalList) {
  FakeRunner runner;
  runner.answers["ip -o route show default"] = "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n";
  SystemDns dns(runner);
  EXPECT_EQ(Await(dns.defaultServiceName()), QString("eth0"));
  Await(dns.updateDns(false));
  Await(dns.updateDns(false));  // the resolver is there already: nothing set
  QList<QStringList> sets;
  for (const auto& c : runner.calls) {
    if (c.size() > 3 && c[0] == "resolvectl") sets.append(c);
  }
  ASSERT_EQ(sets.size(), 1);
  EXPECT_EQ(sets[0], (QStringList{"resolvectl", "dns", "eth0", "192.168.1.1", SystemDns::kPublicResolver}));
  runner.calls.clear();
  // The remembered servers were the link's own: reverting is the whole
  // restore, and nothing is pinned that the next network would keep.
  Await(dns.updateDns(true));
  EXPECT_TRUE(runner.calls.contains(QStringList({"resolvectl", "revert", "eth0"})));
  EXPECT_TRUE(runner.sets().isEmpty());
  EXPECT_EQ(runner.dns, QStringList{"192.168.1.1"});
  // Nothing remembered any more: a second restore runs no command that sets.
  runner.calls.clear();
  Await(dns.updateDns(true));
  for (const auto& c : runner.calls) EXPECT_NE(c.value(0), "resolvectl") << c.join(' ').toStdString();
}

TEST(SystemDns, AnEmptyListIsRestoredByRevertingAndNoRouteDoesNothing) {
  FakeRunner runner;
  runner.own.clear();  // a link without servers of its own
  runner.dns.clear();
  runner.answers["ip -o route show default"] = "default dev eth0 scope link\n";
  SystemDns dns(runner);
  Await(dns.updateDns(false));
  runner.calls.clear();
  Await(dns.updateDns(true));
  EXPECT_TRUE(runner.calls.contains(QStringList({"resolvectl", "revert", "eth0"})));
  EXPECT_TRUE(runner.sets().isEmpty());
  EXPECT_TRUE(runner.dns.isEmpty());
  FakeRunner none;
  SystemDns offline(none);
  EXPECT_EQ(Await(offline.systemDns()), std::nullopt);
  Await(offline.updateDns(false));
  ASSERT_EQ(none.calls.size(), 2);  // the route lookups, nothing else
  for (const auto& c : none.calls) EXPECT_EQ(c.value(0), "ip");
}

TEST(SystemDns, ServersSetByHandAreSetAgainAfterTheRevert) {
  FakeRunner runner;
  runner.answers["ip -o route show default"] = "default via 192.168.1.1 dev eth0 proto dhcp metric 100\n";
  runner.dns = {"9.9.9.9", "149.112.112.112"};  // pinned by the user, not the network's
  SystemDns dns(runner);
  Await(dns.updateDns(false));
  runner.calls.clear();
  Await(dns.updateDns(true));
  ASSERT_EQ(runner.sets().size(), 1);
  EXPECT_EQ(runner.sets()[0], (QStringList{"resolvectl", "dns", "eth0", "9.9.9.9", "149.112.112.112"}));
  EXPECT_EQ(runner.calls.indexOf(QStringList({"resolvectl", "revert", "eth0"})), 1);  // after the route, before the set
  EXPECT_EQ(runner.dns, (QStringList{"9.9.9.9", "149.112.112.112"}));
}

TEST(ProcessRunner, RunsArgumentListsWithoutAShell) {
  const QStringList args = {"%s|", "a b", "$(id)", ";x"};
  const CommandResult r = Await(processRunner().run("printf", args));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "a b|$(id)|;x|");
  EXPECT_EQ(Await(processRunner().run("/nonexistent/program", {})).exitCode, -1);
}

TEST(Window, GeometryFromTheStoredProps) {
  const WindowGeometry empty = windowGeometry(0, 0, 10);
  EXPECT_EQ(empty.size, QSize(680, 580));
  EXPECT_EQ(empty.minimum, QSize(380, 400));
  EXPECT_FALSE(empty.hiddenTitleBar);
  EXPECT_TRUE(windowGeometry(900, 700, 11).hiddenTitleBar);
  EXPECT_EQ(windowGeometry(900, 700, 11).size, QSize(900, 700));
}

TEST(Render, PausesOnlyAfterFiveHiddenSeconds) {
  ManualScheduler clock;
  int pauses = 0, resumes = 0;
  Render render([&] { ++pauses; }, [&] { ++resumes; }, clock);
  render.pause();
  clock.advance(milliseconds(4000));
  render.resume();  // shown again in time
  clock.advance(milliseconds(10000));
  EXPECT_EQ(pauses, 0);
  EXPECT_EQ(resumes, 0);
  render.pause();
  render.pause();  // pending already
  clock.advance(milliseconds(5000));
  EXPECT_EQ(pauses, 1);
  EXPECT_TRUE(render.paused());
  render.active();  // a tray click: frames now, paused again 5 s later
  EXPECT_EQ(resumes, 1);
  clock.advance(milliseconds(5000));
  EXPECT_EQ(pauses, 2);
}

TEST(AppLinks, OnlyInstallConfigWithAUrl) {
  EXPECT_EQ(installConfigUrl("kalvento://install-config?url=https%3A%2F%2Fexample.com%2Fsub%3Ftoken%3D1"),
            QString("https://example.com/sub?token=1"));
  EXPECT_EQ(installConfigUrl("kalvento://install-config?name=x"), std::nullopt);
  EXPECT_EQ(installConfigUrl("kalvento://other?url=x"), std::nullopt);
}

}  // namespace
}  // namespace kalvento
