/*
 * Exercises the statistics manager through its public calls, with fake connections over in-process
 * pipes standing in for sockets. Nearly every case makes its own manager, so its counters start at
 * 0 and exact sums can be checked. Trackers come from NewTCPTracker, which also puts them in the
 * manager's table; the connection, not the table, then keeps them alive. Rates are mostly driven
 * by calling Tick by hand, and the ticker cases run the scheduled task at 1 ms. The join hook is
 * process-wide, so the case that sets it must clear it again.
 */
#include "tunnel/statistic/manager.h"

#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/net/deadline/pipe.h"
#include "tunnel/statistic/testutil.h"
#include "tunnel/statistic/tracker_json.h"

namespace drovane::statistic {
namespace {

using namespace testing;
using Pair = std::pair<std::int64_t, std::int64_t>;

// Keeps the document's own order, since ordered_json iterates in insertion order; the tests can
// thus check the order of the keys as well as their presence.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Every one of the twelve counters, through the public readers: rates after
// a tick hold what the temp pair held.
struct Counters {
  Pair now, total, proxy_now, proxy_total;
};
// Four separate reads, not one atomic view, so the result is consistent only while nothing pushes
// or ticks.
Counters read(const Manager& m) {
  return {m.Now(), m.Total(), m.NowTraffic(true), m.TotalTraffic(true)};
}

TEST(Manager, PushSplitsDirectFromProxied) {
  struct Case {
    std::string hop;
    bool proxied;
  };
  // Only the exact text "DIRECT" counts as direct: the lower-case form, the empty hop and "REJECT"
  // all go to the proxied counters too.
  const Case cases[] = {{"DIRECT", false}, {"node-a", true}, {"", true}, {"direct", true}, {"REJECT", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hop);
    // A fresh manager for each hop, so one case's bytes do not leak into the next.
    auto m = NewManager();
    m->PushUploaded(c.hop, 100);
    m->PushDownloaded(c.hop, 250);
    // A second upload shows that pushes add up: 100 + 1 gives 101.
    m->PushUploaded(c.hop, 1);
    EXPECT_EQ(m->Total(), Pair(101, 250));
    EXPECT_EQ(m->TotalTraffic(false), Pair(101, 250));
    EXPECT_EQ(m->TotalTraffic(true), c.proxied ? Pair(101, 250) : Pair(0, 0));
    // Rates only move at a tick.
    EXPECT_EQ(m->Now(), Pair(0, 0));
    m->Tick();
    EXPECT_EQ(m->Now(), Pair(101, 250));
    EXPECT_EQ(m->NowTraffic(true), c.proxied ? Pair(101, 250) : Pair(0, 0));
  }
}

TEST(Manager, TickGivesLastIntervalAndZeroAfterQuietSecond) {
  auto m = NewManager();
  // The upload goes through a proxy and the download does not, so each direction's proxied counter
  // is checked apart from the other.
  m->PushUploaded("node", 10);
  m->PushDownloaded("DIRECT", 20);
  m->Tick();
  m->PushUploaded("node", 5);
  EXPECT_EQ(m->Now(), Pair(10, 20));  // the bytes of the running interval are not shown
  m->Tick();
  // The first tick emptied the temp pair, so this one yields only the 5 bytes pushed since, not
  // 15.
  EXPECT_EQ(m->Now(), Pair(5, 0));
  EXPECT_EQ(m->NowTraffic(true), Pair(5, 0));
  m->Tick();
  EXPECT_EQ(m->Now(), Pair(0, 0));
  EXPECT_EQ(m->NowTraffic(true), Pair(0, 0));
  // The totals ignore ticks: 10 + 5 up and 20 down, of which only the upload was proxied.
  EXPECT_EQ(m->Total(), Pair(15, 20));
  EXPECT_EQ(m->TotalTraffic(true), Pair(15, 0));
}

TEST(Manager, ResetZeroesAllCountersButNotTrackers) {
  IoThread io;
  auto m = NewManager();
  auto [a, b] = net::deadline::Pipe(io.ex());
  // The tracker starts with 7 bytes up and 3 down. The reset must wipe what the manager counted
  // but leave these in the tracker.
  auto t = NewTCPTracker(std::make_shared<FakeConn>(a, constant::Chain{"node"}), m, nullptr, nullptr, 7, 3, true);
  m->PushUploaded("node", 100);
  m->PushDownloaded("node", 100);
  // Fills the rate counters, so the reset has something to clear in the blip pair as well as in
  // the totals.
  m->Tick();
  m->PushUploaded("node", 40);  // in the temp pair
  m->ResetStatistic();
  auto c = read(*m);
  EXPECT_EQ(c.now, Pair(0, 0));
  EXPECT_EQ(c.total, Pair(0, 0));
  EXPECT_EQ(c.proxy_now, Pair(0, 0));
  EXPECT_EQ(c.proxy_total, Pair(0, 0));
  m->Tick();  // the temp pair was cleared too
  EXPECT_EQ(m->Now(), Pair(0, 0));
  EXPECT_EQ(m->NowTraffic(true), Pair(0, 0));

  EXPECT_EQ(m->Get(t->ID()), t);
  EXPECT_EQ(t->Info()->UploadTotal.load(), 7);
  t->CountUpload(5);
  EXPECT_EQ(t->Info()->UploadTotal.load(), 12);
  // Only the 5 bytes counted after the reset: the tracker shows 7 + 5 = 12, while the manager
  // started again from 0.
  EXPECT_EQ(m->Total(), Pair(5, 0));
  (void)t->Close();
  (void)b->Close();
}

TEST(Manager, JoinGetLeaveAndRange) {
  IoThread io;
  auto m = NewManager();
  std::vector<std::shared_ptr<tcpTracker>> ts;
  std::vector<net::ConnPtr> peers, outs;  // the connections keep their trackers in the table
  for (int i = 0; i < 3; i++) {
    auto [a, b] = net::deadline::Pipe(io.ex());
    peers.push_back(b);
    outs.push_back(a);
    ts.push_back(NewTCPTracker(std::make_shared<FakeConn>(a, constant::Chain{"DIRECT"}), m, nullptr, nullptr, 0, 0,
                               true));
  }
  // The table must return the very same object, not a copy with the same ID.
  for (auto& t : ts) EXPECT_EQ(m->Get(t->ID()), t);
  EXPECT_EQ(m->Get("00000000-0000-4000-8000-000000000000"), nullptr);
  EXPECT_EQ(m->Get(""), nullptr);

  int seen = 0;
  // Gives true on the first visit and false on the second, so the third tracker must not be
  // reached.
  m->Range([&](const TrackerPtr&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);  // stopped when the function gave false

  m->Leave(*ts[0]);
  // ts still owns this tracker, so the null shows that the entry was removed, not that the tracker
  // died.
  EXPECT_EQ(m->Get(ts[0]->ID()), nullptr);
  std::vector<std::string> ids;
  m->Range([&](const TrackerPtr& t) {
    ids.push_back(t->ID());
    return true;
  });
  // Range has no fixed order, so both lists are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{ts[1]->ID(), ts[2]->ID()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  for (auto& t : ts) (void)t->Close();
}

// The table does not keep a tracker alive: the connection does. Once the
// connection is dropped unclosed, its tracker is gone from the table too.
TEST(Manager, DroppedConnectionLeavesTable) {
  IoThread io;
  auto m = NewManager();
  auto [a, b] = net::deadline::Pipe(io.ex());
  auto out = std::make_shared<FakeConn>(a, constant::Chain{"node"});
  // Weak pointers let the test watch the connection and the tracker die without keeping either
  // alive.
  std::weak_ptr<FakeConn> weak_out = out;
  auto t = NewTCPTracker(out, m, nullptr, nullptr, 0, 0, true);
  const auto id = t->ID();
  std::weak_ptr<tcpTracker> weak_t = t;
  a.reset();
  // Drops the test's own reference to the tracker; from here only the connection holds it.
  t.reset();
  ASSERT_NE(m->Get(id), nullptr);  // the connection holds it
  // The last reference to the connection. Its destruction must release the tracker as well, with
  // no Close called.
  out.reset();
  EXPECT_TRUE(weak_out.expired());
  EXPECT_TRUE(weak_t.expired());
  EXPECT_EQ(m->Get(id), nullptr);
  int seen = 0;
  // Counts visits: a dead entry must not reach the function at all.
  m->Range([&](const TrackerPtr&) { return ++seen > 0; });
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(m->Snapshot().Connections.size(), 0u);
}

TEST(Manager, CloseFromRangeClosesEveryConnection) {
  IoThread io;
  auto m = NewManager();
  std::vector<std::shared_ptr<FakeConn>> outs;
  std::vector<TrackerPtr> owners;  // the connection handlers' references
  std::vector<net::ConnPtr> peers;
  for (int i = 0; i < 20; i++) {
    auto [a, b] = net::deadline::Pipe(io.ex());
    peers.push_back(b);
    outs.push_back(std::make_shared<FakeConn>(a, constant::Chain{"node"}));
    owners.push_back(NewTCPTracker(outs.back(), m, nullptr, nullptr, 0, 0, true));
  }
  // The function closes trackers (and so deletes entries) during the walk.
  m->Range([](const TrackerPtr& t) {
    EXPECT_TRUE(t->Close());
    return true;
  });
  EXPECT_EQ(m->Snapshot().Connections.size(), 0u);
  // Exactly one close each: closing through the tracker reaches the connection, and removing the
  // entry during the walk causes no second visit.
  for (auto& o : outs) EXPECT_EQ(o->closes(), 1);
  // The far ends see the close.
  for (auto& p : peers) {
    // A read on the other end of the pipe must finish with an error rather than wait for data.
    auto r = RunOn(io.ex(), [p]() -> Task<net::IoResult> {
      std::uint8_t b[8];
      co_return co_await p->Read(b);
    });
    EXPECT_TRUE(r.err);
  }
}

TEST(Manager, JoinHookSeesTrackerBeforeItIsStored) {
  IoThread io;
  auto m = NewManager();
  struct Seen {
    std::string id;
    // The starting values are ones the hook must change: true here and -1 below, so a hook that
    // never ran fails the checks.
    bool stored = true;
    std::int64_t up = -1, down = -1;
    std::string json;
  } seen;
  // The hook holds references to locals of this test, so it must be cleared before they go out of
  // scope.
  JoinHook.Set([&](const TrackerPtr& t) {
    seen.id = t->ID();
    // Looks the tracker up from inside the join. Null is expected, because Join stores it only
    // after the hook returns.
    seen.stored = m->Get(t->ID()) != nullptr;
    seen.up = t->Info()->UploadTotal.load();
    seen.down = t->Info()->DownloadTotal.load();
    nlohmann::ordered_json j;
    to_json(j, *t);
    seen.json = j.dump();
  });
  auto [a, b] = net::deadline::Pipe(io.ex());
  auto t = NewTCPTracker(std::make_shared<FakeConn>(a, constant::Chain{"node"}), m, nullptr, nullptr, 42, 0, true);
  // Cleared before the checks; nullptr becomes an empty function, which Set stores as no hook at
  // all.
  JoinHook.Set(nullptr);

  EXPECT_EQ(seen.id, t->ID());
  EXPECT_FALSE(seen.stored);
  // The starting upload of 42 is already in place when the hook runs, so a listener sees the right
  // number from the start.
  EXPECT_EQ(seen.up, 42);
  EXPECT_EQ(seen.down, 0);
  auto j = nlohmann::ordered_json::parse(seen.json);
  EXPECT_EQ(j["id"], t->ID());
  EXPECT_EQ(j["upload"], 42);
  EXPECT_EQ(m->Get(t->ID()), t);

  // Cleared: later joins call nothing.
  seen.id.clear();
  auto [c, d] = net::deadline::Pipe(io.ex());
  auto t2 = NewTCPTracker(std::make_shared<FakeConn>(c, constant::Chain{"node"}), m, nullptr, nullptr, 0, 0, true);
  EXPECT_EQ(seen.id, "");
  (void)t->Close();
  (void)t2->Close();
}

TEST(Snapshot, EmptyHasNullConnectionsAndTotals) {
  auto m = NewManager();
  // One direct and one proxied push: the snapshot's totals must include both kinds.
  m->PushUploaded("DIRECT", 11);
  m->PushDownloaded("node", 22);
  auto s = m->Snapshot();
  EXPECT_TRUE(s.Connections.empty());
  EXPECT_EQ(s.Memory, 0u);  // never measured
  nlohmann::ordered_json j;
  to_json(j, s);
  // Compared as text, which also fixes the key order and shows that an empty table is written as
  // null, not as an empty array.
  EXPECT_EQ(j.dump(), R"({"downloadTotal":22,"uploadTotal":11,"connections":null,"memory":0})");
}

TEST(Snapshot, MemoryIsTheLastMeasurement) {
  auto m = NewManager();
  EXPECT_EQ(m->pid(), static_cast<std::int32_t>(::getpid()));
  const auto measured = m->Memory();
  EXPECT_GT(measured, 0u);
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // Resident memory is counted in whole pages, so the byte figure must divide evenly by the page
  // size.
  EXPECT_EQ(measured % page, 0u);
  EXPECT_EQ(m->Snapshot().Memory, measured);  // no new measurement
}

TEST(Snapshot, ConnectionsCarryTrackerJson) {
  IoThread io;
  auto m = NewManager();
  auto md = std::make_shared<constant::Metadata>();
  md->Host = "example.com";
  md->DstPort = 443;
  md->SrcPort = 50000;
  auto [a, b] = net::deadline::Pipe(io.ex());
  auto out = std::make_shared<FakeConn>(a, constant::Chain{"node", "group"}, constant::Chain{"", "sub"}, "10.0.0.9");
  auto rule = std::make_shared<FakeRule>(constant::RuleType::DomainSuffix, "example.com");
  const auto before = std::chrono::system_clock::now();
  // Starts at 5 bytes up; with the 12 counted below this makes 17. The second tracker's 3 bytes
  // bring the download total from 1000 to 1003.
  auto t = NewTCPTracker(out, m, md, rule, 5, 0, true);
  t->CountDownload(1000);
  t->CountUpload(12);

  auto [c, d] = net::deadline::Pipe(io.ex());
  auto t2 = NewTCPTracker(std::make_shared<FakeConn>(c, constant::Chain{"DIRECT"}), m, nullptr, nullptr, 0, 0, true);
  t2->CountDownload(3);

  auto s = m->Snapshot();
  EXPECT_EQ(s.UploadTotal, 17);
  EXPECT_EQ(s.DownloadTotal, 1003);
  ASSERT_EQ(s.Connections.size(), 2u);

  nlohmann::ordered_json j;
  to_json(j, s);
  EXPECT_EQ(keys_of(j), (std::vector<std::string>{"downloadTotal", "uploadTotal", "connections", "memory"}));
  EXPECT_EQ(j["downloadTotal"], 1003);
  EXPECT_EQ(j["uploadTotal"], 17);
  // The snapshot's totals are the process totals; the proxied share stays apart.
  EXPECT_EQ(m->TotalTraffic(true), Pair(17, 1000));

  const nlohmann::ordered_json* one = nullptr;
  for (const auto& c : j["connections"]) {
    // The array follows the table's order, which is not fixed, so the entry is found by its id.
    if (c["id"] == t->ID()) one = &c;
  }
  ASSERT_NE(one, nullptr);
  const auto& o = *one;
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"id", "metadata", "upload", "download", "start", "chains",
                                                  "providerChains", "rule", "rulePayload"}));
  // The shape of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(o["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(o["metadata"].is_object());
  EXPECT_EQ(o["metadata"]["host"], "example.com");
  EXPECT_EQ(o["metadata"]["remoteDestination"], "10.0.0.9");
  EXPECT_TRUE(o["upload"].is_number_integer());
  EXPECT_EQ(o["upload"], 17);
  EXPECT_EQ(o["download"], 1000);
  const auto start = o["start"].get<std::string>();
  // The fraction may have up to nine digits but must not end in 0: ".5" passes, ".50" does not,
  // and a whole second has no fraction at all.
  EXPECT_TRUE(std::regex_match(
      start, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))")))
      << start;
  EXPECT_EQ(start, constant::FormatTime(t->Info()->Start));
  EXPECT_GE(t->Info()->Start, before);
  EXPECT_EQ(o["chains"], nlohmann::ordered_json::parse(R"(["node","group"])"));
  EXPECT_EQ(o["providerChains"], nlohmann::ordered_json::parse(R"(["","sub"])"));
  EXPECT_EQ(o["rule"], "DomainSuffix");
  EXPECT_EQ(o["rulePayload"], "example.com");

  for (const auto& c : j["connections"]) {
    if (c["id"] != t2->ID()) continue;
    // With no rule both rule texts are empty strings, while missing metadata is written as null.
    EXPECT_EQ(c["rule"], "");
    EXPECT_EQ(c["rulePayload"], "");
    EXPECT_EQ(c["upload"], 0);
    EXPECT_EQ(c["download"], 3);
    EXPECT_EQ(c["metadata"], nullptr);
  }

  // The per-connection JSON is the same object.
  nlohmann::ordered_json single;
  to_json(single, *t);
  EXPECT_EQ(single, o);
  // And the text written without a document (the "request" event's) is its
  // dump, with and without metadata, with texts that need escaping.
  md->Process = "a \"b\" \\ \x01 caf\xc3\xa9 \xff";
  t2->Info()->ProviderChain = constant::Chain{"sub \"q\""};
  for (const auto& tr : {t, t2}) {
    nlohmann::ordered_json doc;
    to_json(doc, *tr);
    std::string text;
    AppendJSON(text, *tr->Info());
    // The process text holds a byte that is not valid UTF-8. By default dump throws on it; the
    // replace handler puts in the replacement character, and AppendJSON must produce the same.
    EXPECT_EQ(text, doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  }
  (void)t->Close();
  (void)t2->Close();
  (void)b->Close();
  (void)d->Close();
}

// The ticker runs on an io_context that only this thread runs, so ticks
// happen only inside run_one and cannot race the pushes.
TEST(Ticker, StartedTickerMakesRates) {
  boost::asio::io_context ctx;
  auto m = NewManager();
  m->Start(ctx.get_executor(), 1ms);
  // If this started a second task, its ticks could replace the rate with zeros before the check
  // below.
  m->Start(ctx.get_executor(), 1ms);  // once only
  m->PushUploaded("node", 100);
  m->PushDownloaded("DIRECT", 50);
  auto run_until = [&](Pair want) {
    // run_one runs a single handler, which need not be a tick, so several steps may pass before
    // the rate appears. The limit of 100 turns a ticker that never delivers into a failure instead
    // of an endless loop.
    for (int steps = 0; steps < 100 && m->Now() != want; steps++) ctx.run_one();
    return m->Now() == want;
  };
  // Both pushes came before any handler ran, so the first tick must carry them together.
  EXPECT_TRUE(run_until({100, 50}));
  EXPECT_EQ(m->NowTraffic(true), Pair(100, 0));
  // Gone at the next tick, nothing having been pushed since.
  EXPECT_TRUE(run_until({0, 0}));
  EXPECT_EQ(m->NowTraffic(true), Pair(0, 0));
  EXPECT_EQ(m->Total(), Pair(100, 50));
  EXPECT_EQ(m->TotalTraffic(true), Pair(100, 0));
}

TEST(Ticker, EndsWithItsManager) {
  IoThread io;
  std::weak_ptr<Manager> weak;
  {
    auto m = NewManager();
    weak = m;
    // The io thread outlives the manager, so the task wakes once more, finds its weak pointer
    // expired and ends.
    m->Start(io.ex(), 1ms);
  }
  EXPECT_TRUE(weak.expired());  // the task holds no reference between ticks
}

TEST(DefaultManager, OneInstanceForTheProcess) {
  const auto& a = DefaultManager();
  const auto& b = DefaultManager();
  ASSERT_NE(a, nullptr);
  // The same object, not just equal ones: separate callers must add to the same counters.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->pid(), static_cast<std::int32_t>(::getpid()));
}

// Many connection threads count, join and leave while request threads read
// snapshots and the ticker swaps: totals come out exact (and, under tsan,
// without a race).
TEST(Concurrency, CountingJoinLeaveSnapshotTick) {
  IoThread io;
  auto m = NewManager();
  constexpr int kThreads = 4, kTrackers = 25, kCalls = 200;
  std::atomic<bool> stop{false};
  // A plain integer is enough: only the reader thread writes it until it is joined, and only this
  // thread afterwards.
  std::int64_t rate_sum_up = 0;
  std::thread reader([&] {
    while (!stop.load()) {
      auto s = m->Snapshot();
      nlohmann::ordered_json j;
      to_json(j, s);
      m->Range([](const TrackerPtr& t) {
        (void)t->Info()->UploadTotal.load();
        return true;
      });
      m->Tick();
      // This thread is the only one that ticks, since Start is never called here. Now therefore
      // still holds what the Tick above moved, and no interval is missed or added twice.
      rate_sum_up += m->Now().first;
    }
  });
  std::vector<std::thread> workers;
  for (int w = 0; w < kThreads; w++) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kTrackers; i++) {
        auto [a, b] = net::deadline::Pipe(io.ex());
        // Even workers go direct and odd ones through "node", so exactly half of the traffic is
        // proxied.
        constant::Chain chain{(w % 2 == 0) ? "DIRECT" : "node"};
        auto out = std::make_shared<FakeConn>(a, chain);
        auto t = NewTCPTracker(out, m, nullptr, nullptr, 1, 0, true);
        // What the socket (or the splice) runs for the bytes it read.
        auto& hooks = out->Hooks();
        // The two directions of a relay count from two threads at once.
        std::thread down([&, t] {
          for (int k = 0; k < kCalls; k++) t->CountDownload(3);
        });
        for (int k = 0; k < kCalls; k++) {
          t->CountUpload(2);
          // Bytes reported through the connection's hooks count as download as well: 200 × 3 from
          // the other thread plus 200 × 1 here gives the 800 checked below.
          hooks.CountRead(1);
        }
        // The download thread must be finished before the exact totals are compared.
        down.join();
        EXPECT_EQ(t->Info()->UploadTotal.load(), 1 + 2 * kCalls);
        EXPECT_EQ(t->Info()->DownloadTotal.load(), 4 * kCalls);
        EXPECT_EQ(hooks.BytesRead(), kCalls);
        (void)t->Close();
        (void)b->Close();
      }
    });
  }
  // The workers end first, so the reader keeps taking snapshots and ticking for as long as they
  // count.
  for (auto& w : workers) w.join();
  stop.store(true);
  reader.join();
  // Picks up the bytes pushed after the reader's last tick; without it the sum of the rates could
  // fall short.
  m->Tick();
  rate_sum_up += m->Now().first;

  constexpr std::int64_t n = std::int64_t{kThreads} * kTrackers;
  // With 4 × 25 = 100 trackers this is 100 × 401 = 40100 up and 100 × 800 = 80000 down; the
  // proxied half is 20050 and 40000.
  EXPECT_EQ(m->Total(), Pair(n * (1 + 2 * kCalls), n * 4 * kCalls));
  EXPECT_EQ(m->TotalTraffic(true), Pair(n / 2 * (1 + 2 * kCalls), n / 2 * 4 * kCalls));
  EXPECT_EQ(rate_sum_up, n * (1 + 2 * kCalls));  // every byte passed through exactly one tick
  EXPECT_EQ(m->Snapshot().Connections.size(), 0u);
}

}  // namespace
}  // namespace drovane::statistic
