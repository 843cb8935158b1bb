#include "action.h"
#include "action_data.h"
#include "component/geodata/init.h"
#include "component/geodata/updater.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>

#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "channel.h"
#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "constant/path/path.h"
#include "adapter/outboundgroup/builders.h"
#include "hub.h"
#include "listener/listener.h"
#include "log/log.h"
#include "testing/corectl/app_side.h"
#include "testing/log_capture.h"
#include "testing/peer.h"
#include "testing/task.h"
#include "tunnel/statistic/manager.h"

namespace kalvento::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One channel and core for the whole binary, as in the process: the
// channel's writer lives on the control thread until the process ends.
struct Shared {
  Channel* channel;
  Core* core;
  std::unique_ptr<AppSide> app;

  static Shared& Get() {
    static Shared* s = [] {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
      auto ex = drovane::control_executor();
      auto* ch = new Channel(ex);
      auto* core = new Core(ex, *ch);
      ch->Attach(std::make_shared<Socket>(ex, boost::asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]));
      InstallHooks(*ch);
      return new Shared{ch, core, AppSide::Over(fds[1])};
    }();
    return *s;
  }
};

class CoreTest : public ::testing::Test {
 protected:
  CoreTest() : s_(Shared::Get()) {}

  // Runs the request as the serving loop does and reads its reply.
  ActionResult Call(const std::string& method, Json data, std::vector<ActionResult>* others = nullptr) {
    Action a{std::to_string(++next_id_) + "-" + method, method, std::move(data)};
    const std::string id = a.id;
    drovane::spawn(drovane::control_executor(), s_.core->HandleAction(std::move(a)), "test request");
    for (;;) {
      auto r = s_.app->Read(30s);
      if (!r) {
        ADD_FAILURE() << method << ": " << r.error().text();
        return {};
      }
      if (r->id == id) return *r;
      if (others) others->push_back(std::move(*r));
    }
  }
  // Nothing but events arrives within the time.
  bool NoReplyWithin(std::chrono::milliseconds t) {
    for (;;) {
      auto r = s_.app->Read(t);
      if (!r) return r.error().is(drovane::kTimeout);
      if (!r->id.empty()) return false;
    }
  }
  void Init(const std::string& home) {
    Json init = Json::object();
    init["home-dir"] = home;
    init["version"] = 3;
    ASSERT_EQ(Call("initVantor", init.dump()).data, Json(true));
  }

  Shared& s_;
  static inline std::uint64_t next_id_ = 0;
};

class TempHome {
 public:
  TempHome() {
    std::string t = (fs::temp_directory_path() / "corehome-XXXXXX").string();
    path_ = ::mkdtemp(t.data());
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  void Write(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(path_ / fs::path(rel)).parent_path());
    std::ofstream(fs::path(path_) / rel) << content;
  }

 private:
  std::string path_;
};

TEST_F(CoreTest, FailureNetAndUnknownMethods) {
  // Data of the wrong kind is a fault inside the handler: code -1.
  auto r = Call("initVantor", Json::object());
  EXPECT_EQ(r.code, -1);
  ASSERT_TRUE(r.data.is_string());
  EXPECT_EQ(r.data.get<std::string>().rfind("internal panic: ", 0), 0u) << r.data;
  EXPECT_EQ(Call("getTraffic", "yes").code, -1);
  EXPECT_EQ(Call("deleteFile", nullptr).code, -1);

  // Unknown methods, letter case included, get no reply at all.
  drovane::spawn(drovane::control_executor(), s_.core->HandleAction(Action{"u1", "getproxies", nullptr}), "t");
  drovane::spawn(drovane::control_executor(), s_.core->HandleAction(Action{"u2", "noSuchThing", nullptr}), "t");
  EXPECT_TRUE(NoReplyWithin(300ms));

  // crash: its own reply, then the net's.
  std::vector<ActionResult> others;
  auto first = Call("crash", nullptr);
  EXPECT_EQ(first.data, Json(true));
  auto second = s_.app->Read(10s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first.id);
  EXPECT_EQ(second->code, -1);
  EXPECT_EQ(second->data, Json("internal panic: handle invoke crash"));
}

TEST_F(CoreTest, InitialisationAndCallsBeforeSetup) {
  TempHome home;
  EXPECT_EQ(Call("shutdown", nullptr).data, Json(true));
  EXPECT_EQ(Call("getIsInit", nullptr).data, Json(false));
  EXPECT_EQ(Call("setupConfig", "{}").data, Json("not initialized"));
  EXPECT_EQ(Call("initVantor", "not json").data, Json(false));
  EXPECT_EQ(Call("initVantor", R"({"home-dir": 5})").data, Json(false));
  EXPECT_EQ(Call("getIsInit", nullptr).data, Json(false));
  Init(home.path());
  EXPECT_EQ(Call("getIsInit", nullptr).data, Json(true));
  EXPECT_EQ(drovane::constant::Path().HomeDir(), home.path());

  if (!s_.core->Current()) {
    // No configuration yet: refused, not dereferenced.
    auto r = Call("updateConfig", R"({"mode":"global"})");
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.data, Json("no configuration"));
  }
}

TEST_F(CoreTest, SetupThenUpdateConfig) {
  TempHome home;
  Init(home.path());
  // A missing document: the defaults run and the reply says why.
  auto missing = Call("setupConfig", R"({"test-url":"https://example.test/204"})");
  EXPECT_NE(missing.data.get<std::string>().find("no such file"), std::string::npos) << missing.data;
  ASSERT_TRUE(s_.core->Current());

  home.Write("config.yaml", "mode: direct\nlog-level: warning\nproxies: []\n");
  EXPECT_EQ(Call("setupConfig", "{}").data, Json(""));
  EXPECT_EQ(drovane::tunnel::Mode(), drovane::tunnel::TunnelMode::Direct);
  EXPECT_EQ(drovane::log::Level(), drovane::log::LogLevel::Warning);

  struct Case {
    const char* params;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"mode":"GLOBAL","log-level":"info"})", ""},
      {R"({"mode":"sideways"})", "invalid mode"},
      {R"({"log-level":"loud"})", "invalid log-level"},
      {R"({"find-process-mode":"never"})", "invalid find process mode"},
      {R"({"tun":{"stack":"quantum"}})", "invalid tun stack"},
      {R"({"mixed-port":"7890"})", "mixed-port is a JSON string, not an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    auto r = Call("updateConfig", c.params);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.data, Json(c.reply));
  }
  // Refused patches changed nothing; the good one took effect.
  EXPECT_EQ(drovane::tunnel::Mode(), drovane::tunnel::TunnelMode::Global);
  EXPECT_EQ(drovane::log::Level(), drovane::log::LogLevel::Info);
  EXPECT_EQ(s_.core->Current()->General.Mode, drovane::tunnel::TunnelMode::Global);
  EXPECT_EQ(Call("updateConfig", "{bad").data, Json("invalid JSON at byte 2"));
  drovane::tunnel::SetMode(drovane::tunnel::TunnelMode::Rule);
}

// A document that fails to parse leaves the configuration in force
// running, and the reply says why.
TEST_F(CoreTest, BrokenDocumentKeepsTheConfigurationInForce) {
  TempHome home;
  Init(home.path());
  home.Write("config.yaml",
             "mode: global\n"
             "proxies:\n  - {name: a, type: direct}\n"
             "proxy-groups:\n  - {name: pick, type: select, proxies: [a, DIRECT]}\n"
             "rules:\n  - MATCH,pick\n");
  ASSERT_EQ(Call("setupConfig", "{}").data, Json(""));
  const auto good = s_.core->Current();
  ASSERT_TRUE(good);
  struct Case {
    const char* document;
    const char* error;
  };
  const Case cases[] = {
      {"mode: rule\nproxies:\n  - {name: b, type: nonsense}\n", "proxy 0"},
      {"mode: rule\nrules:\n  - MATCH,nowhere\n", "nowhere"},
      {"mode: [rule\n", "yaml"},
      {"", "is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    home.Write("config.yaml", c.document);
    auto r = Call("setupConfig", "{}");
    ASSERT_TRUE(r.data.is_string());
    EXPECT_NE(r.data.get<std::string>().find(c.error), std::string::npos) << r.data;
    EXPECT_EQ(s_.core->Current(), good);
    EXPECT_EQ(drovane::tunnel::Mode(), drovane::tunnel::TunnelMode::Global);
    auto all = drovane::tunnel::AllProxies();
    EXPECT_TRUE(all.count("a") && all.count("pick"));
    EXPECT_EQ(drovane::tunnel::Rules().size(), 1u);
  }
  drovane::tunnel::SetMode(drovane::tunnel::TunnelMode::Rule);
}

// Switching geodata auto-update off stops the periodic task that the
// apply registered; switching it on again starts a new one.
// A document the kernel cannot serve is no success: what the DNS section
// names must be buildable, and the reply says why not.
TEST_F(CoreTest, SetupConfigRepliesWhatTheKernelCannotServe) {
  TempHome home;
  Init(home.path());
  struct Case {
    const char* what;
    const char* doc;
    const char* reply;
  };
  const Case cases[] = {
      {"quic nameserver, served", "dns: {enable: true, nameserver: ['quic://127.0.0.1:853']}\n", ""},
      {"fake-ip range without room",
       "dns: {enable: true, nameserver: ['udp://127.0.0.1:9'], enhanced-mode: fake-ip, fake-ip-range: 198.18.0.0/30}\n",
       "ipnet don't have valid ip"},
  };
  for (const auto& c : cases) {
    home.Write("config.yaml", c.doc);
    EXPECT_EQ(Call("setupConfig", "{}").data, Json(c.reply)) << c.what;
  }
  home.Write("config.yaml", "mode: rule\n");
  EXPECT_EQ(Call("setupConfig", "{}").data, Json(""));
}

TEST_F(CoreTest, GeoAutoUpdateOffStopsThePeriodicTask) {
  TempHome home;
  Init(home.path());
  home.Write("config.yaml", "mode: rule\ngeo-auto-update: true\ngeo-update-interval: 24\n");
  kalvento::testing::LogCapture logs;
  auto stopped = [&] {
    int n = 0;
    for (const auto& l : logs.Lines()) n += l == "[GEO] Geo updater stopped" ? 1 : 0;
    return n;
  };
  ASSERT_EQ(Call("setupConfig", "{}").data, Json(""));
  EXPECT_TRUE(drovane::geodata::GeoAutoUpdate());
  EXPECT_EQ(Call("updateConfig", R"({"mode":"rule"})").data, Json(""));  // registers anew
  EXPECT_TRUE(kalvento::testing::Eventually([&] { return stopped() == 1; }));
  EXPECT_EQ(Call("updateConfig", R"({"geo-auto-update":false})").data, Json(""));
  EXPECT_FALSE(drovane::geodata::GeoAutoUpdate());
  EXPECT_TRUE(kalvento::testing::Eventually([&] { return stopped() == 2; }));
  EXPECT_EQ(Call("updateConfig", R"({"geo-auto-update":true,"geo-update-interval":12})").data, Json(""));
  EXPECT_EQ(drovane::geodata::GeoUpdateInterval(), 12);
  EXPECT_EQ(Call("updateConfig", R"({"geo-auto-update":false})").data, Json(""));
  EXPECT_TRUE(kalvento::testing::Eventually([&] { return stopped() == 3; }));
}

// The provider view: listed by name with its counts, looked up, refreshed
// and side-loaded by name; names outside the view are refused.
TEST_F(CoreTest, ProviderViewListsRefreshesAndSideLoads) {
  TempHome home;
  Init(home.path());
  EXPECT_EQ(Call("getExternalProvider", "subs").data, Json(""));  // before any listing
  home.Write("subs.yaml", "proxies:\n  - {name: p1, type: direct}\n  - {name: p2, type: direct}\n");
  home.Write("sites.yaml", "payload:\n  - a.example\n");
  home.Write("config.yaml",
             "proxy-providers:\n  subs: {type: file, path: ./subs.yaml}\n"
             "rule-providers:\n  sites: {type: file, behavior: domain, path: ./sites.yaml}\n"
             "proxy-groups:\n  - {name: pick, type: select, use: [subs]}\n"
             "rules:\n  - RULE-SET,sites,pick\n  - MATCH,DIRECT\n");
  std::vector<ActionResult> events;
  ASSERT_EQ(Call("setupConfig", "{}", &events).data, Json(""));
  auto list = [&] { return Json::parse(Call("getExternalProviders", nullptr).data.get<std::string>()); };
  Json l;
  ASSERT_TRUE(kalvento::testing::Eventually([&] {
    l = list();
    return l.size() == 2 && l[0]["count"] == 1 && l[1]["count"] == 2;
  })) << l;
  EXPECT_EQ(l[0]["name"], "sites");
  EXPECT_EQ(l[0]["type"], "Rule");
  EXPECT_EQ(l[0]["vehicle-type"], "File");
  EXPECT_TRUE(l[0]["subscription-info"].is_null());
  EXPECT_EQ(l[1]["name"], "subs");
  EXPECT_EQ(l[1]["type"], "Proxy");
  EXPECT_EQ(l[1]["path"], home.path() + "/subs.yaml");
  EXPECT_NE(l[1]["update-at"], "0001-01-01T00:00:00Z");
  auto one = Json::parse(Call("getExternalProvider", "subs").data.get<std::string>());
  EXPECT_EQ(one, l[1]);

  home.Write("subs.yaml", "proxies:\n  - {name: p1, type: direct}\n");
  EXPECT_EQ(Call("updateExternalProvider", "subs").data, Json(""));
  EXPECT_EQ(list()[1]["count"], 1);
  EXPECT_EQ(Call("sideLoadExternalProvider",
                 R"({"providerName":"sites","data":"payload:\n  - b.example\n  - c.example\n"})")
                .data,
            Json(""));
  EXPECT_EQ(list()[0]["count"], 2);
  struct Case {
    const char* method;
    const char* data;
    const char* reply;
  };
  const Case refused[] = {
      {"updateExternalProvider", "nowhere", "external provider is not exist"},
      {"sideLoadExternalProvider", R"({"providerName":"nowhere","data":""})", "external provider is not exist"},
      {"sideLoadExternalProvider", "{oops", "invalid JSON at byte 2"},
      {"getExternalProvider", "nowhere", ""},
  };
  for (const auto& c : refused) EXPECT_EQ(Call(c.method, c.data).data, Json(c.reply)) << c.method << " " << c.data;
}

// Listeners open only while the running flag is set: the named ones of the
// document and the port settings, patched live by updateConfig.
TEST_F(CoreTest, ListenersFollowTheRunningFlag) {
  namespace kt = kalvento::testing;
  TempHome home;
  Init(home.path());
  const auto named = kt::FreePort(kt::Proto::TCP), mixed = kt::FreePort(kt::Proto::TCP),
             moved = kt::FreePort(kt::Proto::TCP);
  home.Write("config.yaml", fmt::format("mixed-port: {}\nlisteners:\n"
                                        "  - {{name: in1, type: socks, listen: 127.0.0.1, port: {}}}\n",
                                        mixed, named));
  auto open = [](std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
  };
  ASSERT_EQ(Call("setupConfig", "{}").data, Json(""));
  EXPECT_FALSE(open(named));
  EXPECT_FALSE(open(mixed));
  ASSERT_EQ(Call("startListener", nullptr).data, Json(true));
  EXPECT_TRUE(kt::Eventually([&] { return open(named) && open(mixed); }));
  EXPECT_EQ(drovane::listener::InboundListeners().count("in1"), 1u);
  ASSERT_EQ(Call("updateConfig", fmt::format(R"({{"mixed-port":{}}})", moved)).data, Json(""));
  EXPECT_TRUE(kt::Eventually([&] { return open(moved) && !open(mixed); }));
  EXPECT_EQ(s_.core->Current()->General.Inbound.MixedPort, moved);
  ASSERT_EQ(Call("stopListener", nullptr).data, Json(true));
  EXPECT_TRUE(kt::Eventually([&] { return !open(named) && !open(moved); }));
  EXPECT_TRUE(drovane::listener::InboundListeners().empty());
}

TEST_F(CoreTest, PathsFromTheAppStayInsideTheHome) {
  TempHome home, outside;
  Init(home.path());
  outside.Write("victim/keep.txt", "keep");
  outside.Write("config.yaml", "mode: global\n");
  home.Write("tree/a/b.txt", "x");
  home.Write("tree/c.txt", "y");
  home.Write("good.yaml", "mode: rule\n");
  home.Write("bad.yaml", "mode: [\n");
  // Links inside the home that point outside it.
  fs::create_directory_symlink(fs::path(outside.path()) / "victim", fs::path(home.path()) / "tree" / "link");
  fs::create_directory_symlink(outside.path(), fs::path(home.path()) / "out");

  const std::string out_cfg = outside.path() + "/config.yaml";
  for (const char* m : {"validateConfig", "getConfig"}) {
    SCOPED_TRACE(m);
    auto r = Call(m, out_cfg);
    EXPECT_NE(r.data.get<std::string>().find("path is not subpath of home directory"), std::string::npos) << r.data;
    EXPECT_EQ(r.code, std::string(m) == "getConfig" ? -1 : 0);
    auto via_link = Call(m, "out/config.yaml");
    EXPECT_NE(via_link.data.dump().find("not subpath"), std::string::npos) << via_link.data;
  }
  EXPECT_EQ(Call("validateConfig", "good.yaml").data, Json(""));
  EXPECT_NE(Call("validateConfig", "bad.yaml").data, Json(""));
  EXPECT_EQ(Call("validateConfig", "missing.yaml").data, Json(""));
  auto got = Call("getConfig", "good.yaml");
  ASSERT_EQ(got.code, 0);
  EXPECT_EQ(got.data["mode"], Json("rule"));
  EXPECT_EQ(Call("getConfig", "missing.yaml").code, -1);
  // A folder does not read: not an empty document.
  const auto folder = Call("getConfig", "tree");
  EXPECT_EQ(folder.code, -1);
  EXPECT_EQ(folder.data, Json("read " + home.path() + "/tree: is a directory"));
  // Megabytes read whole: the mode is the last line.
  std::string long_doc;
  while (long_doc.size() < (3u << 20)) long_doc += "# " + std::string(77, 'x') + "\n";
  long_doc += "mode: global\n";
  home.Write("long.yaml", long_doc);
  const auto long_got = Call("getConfig", "long.yaml");
  ASSERT_EQ(long_got.code, 0) << long_got.data.dump().substr(0, 200);
  EXPECT_EQ(long_got.data["mode"], Json("global"));

  // Deleting: outside paths, links out and the home itself are refused; a
  // tree is removed without following the link inside it.
  EXPECT_NE(Call("deleteFile", outside.path() + "/victim").data, Json(""));
  EXPECT_NE(Call("deleteFile", "out/victim").data, Json(""));
  EXPECT_NE(Call("deleteFile", home.path()).data, Json(""));
  EXPECT_NE(Call("deleteFile", home.path() + "/").data, Json(""));
  EXPECT_NE(Call("deleteFile", "tree/..").data, Json(""));
  EXPECT_EQ(Call("deleteFile", "tree").data, Json(""));
  EXPECT_FALSE(fs::exists(fs::path(home.path()) / "tree"));
  EXPECT_TRUE(fs::exists(fs::path(outside.path()) / "victim" / "keep.txt"));
  EXPECT_EQ(Call("deleteFile", "tree").data, Json(""));  // already gone
  // A link itself may go; its target stays.
  EXPECT_EQ(Call("deleteFile", "out").data, Json(""));
  EXPECT_FALSE(fs::is_symlink(fs::path(home.path()) / "out"));
  EXPECT_TRUE(fs::exists(out_cfg));
}

// A line's map is written in pieces: the same text as the tree of it all,
// with names and passwords that need escapes, in the first piece, across
// pieces and in the last.
TEST_F(CoreTest, GetConfigOfALineWritesItsMapAsOneTreeWould) {
  TempHome home;
  Init(home.path());
  std::string line = "mode: global\nproxies:\n";
  for (int i = 0; i < 5000; ++i)
    line += fmt::format("  - {{name: \"node-{}{}\", type: ss, server: 127.0.0.1, port: {}, cipher: aes-128-gcm, "
                        "password: \"p\\\\{}\\\"\"}}\n",
                        i, i % 997 == 0 ? "-\u00fc\u2603\\t" : "", 1000 + i, i);
  line += "proxy-groups:\n  - {name: Line, type: select, proxies: [node-1, node-2]}\nrules:\n  - MATCH,Line\n";
  home.Write("line.yaml", line);
  auto raw = config::UnmarshalRawConfig(line);
  ASSERT_TRUE(raw) << raw.error().text();
  ASSERT_EQ(raw->Proxy.size(), 5000u);
  const std::string tree = DumpText(config::RawConfigJSON(*raw));
  EXPECT_EQ(RawConfigText(*raw), tree);
  // The proxies set aside for the rest's tree are back, in their order.
  ASSERT_EQ(raw->Proxy.size(), 5000u);
  EXPECT_EQ(DumpText(config::RawConfigJSON(*raw)), tree);
  for (const bool validated : {false, true}) {
    SCOPED_TRACE(validated ? "the held parse" : "a parse of its own");
    if (validated) {
      ASSERT_EQ(Call("validateConfig", "line.yaml").data, Json(""));
    }
    const auto got = Call("getConfig", "line.yaml");
    ASSERT_EQ(got.code, 0);
    EXPECT_EQ(DumpText(got.data), tree);
    EXPECT_EQ(got.data["proxies"][997]["name"], Json("node-997-\u00fc\u2603\t"));
  }
  // A small map and one without proxies: one tree.
  for (const char* text : {"mode: rule\n", "proxies:\n  - {name: a, type: direct}\n"}) {
    auto small = config::UnmarshalRawConfig(text);
    ASSERT_TRUE(small);
    EXPECT_EQ(RawConfigText(*small), DumpText(config::RawConfigJSON(*small))) << text;
  }
}

TEST_F(CoreTest, GetConfigTakesTheParseOfTheBytesJustValidated) {
  TempHome home;
  Init(home.path());
  ValidatedDocument& held = s_.core->Validated();
  held.Clear();
  const auto holds = [&](const std::string& bytes) {
    return held.Holds(ValidatedDocument::Key(bytes), ValidatedDocument::Clock::now());
  };
  const std::string line =
      "mode: global\nproxies:\n  - {name: a, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: p}\n"
      "rules:\n  - MATCH,a\n";
  home.Write("line.yaml", line);
  const auto parsed = Call("getConfig", "line.yaml");
  ASSERT_EQ(parsed.code, 0) << parsed.data;
  EXPECT_TRUE(held.Empty()) << "getConfig alone holds nothing";

  // The staged copy of the validated bytes: the held parse, given up.
  ASSERT_EQ(Call("validateConfig", "line.yaml").data, Json(""));
  EXPECT_TRUE(holds(line));
  home.Write("profile.yaml", line);
  const auto taken = Call("getConfig", "profile.yaml");
  EXPECT_EQ(taken.code, 0);
  EXPECT_EQ(taken.data, parsed.data);
  EXPECT_TRUE(held.Empty());

  // Bytes changed after the check are read anew; the check's parse stays
  // for its own bytes. A validation of held bytes keeps them held.
  ASSERT_EQ(Call("validateConfig", "line.yaml").data, Json(""));
  home.Write("profile.yaml", "mode: direct\n");
  const auto changed = Call("getConfig", "profile.yaml");
  ASSERT_EQ(changed.code, 0);
  EXPECT_EQ(changed.data["mode"], Json("direct"));
  EXPECT_EQ(changed.data["proxies"], Json::array());
  ASSERT_EQ(Call("validateConfig", "line.yaml").data, Json(""));
  EXPECT_TRUE(holds(line));

  // A refused document is not held; the one accepted before stays.
  home.Write("bad.yaml", "mode: [\n");
  EXPECT_NE(Call("validateConfig", "bad.yaml").data, Json(""));
  EXPECT_FALSE(holds("mode: [\n"));
  EXPECT_TRUE(holds(line));

  // Nobody takes it: the hold ends and the parse is freed.
  held.Clear();
  held.SetHold(50ms);
  const std::uint64_t kept = held.Kept();
  ASSERT_EQ(Call("validateConfig", "line.yaml").data, Json(""));
  EXPECT_EQ(held.Kept(), kept + 1);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!held.Empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(held.Empty());
  held.SetHold(ValidatedDocument::kHold);
}

// The path reaches the removal already checked; a link that appears on the
// way since (swapped in for a directory) is refused, never followed.
TEST(RemoveTreeTest, ALinkOnTheWayIsRefused) {
  TempHome dir, outside;
  outside.Write("victim/keep.txt", "keep");
  fs::create_directory_symlink(fs::path(outside.path()) / "victim", fs::path(dir.path()) / "swapped");
  for (const char* rel : {"/swapped/keep.txt", "/swapped/./keep.txt"}) {
    auto s = RemoveTree(dir.path() + rel);
    ASSERT_FALSE(s) << rel;
    EXPECT_NE(s.error().text().find("swapped"), std::string::npos) << s.error().text();
    EXPECT_TRUE(fs::exists(fs::path(outside.path()) / "victim" / "keep.txt")) << rel;
  }
  // Nothing there: nothing to remove.
  EXPECT_TRUE(RemoveTree(dir.path() + "/missing/x"));
  // The link itself goes, as a link.
  EXPECT_TRUE(RemoveTree(dir.path() + "/swapped"));
  EXPECT_FALSE(fs::is_symlink(fs::path(dir.path()) / "swapped"));
  EXPECT_TRUE(fs::exists(fs::path(outside.path()) / "victim" / "keep.txt"));
}

TEST_F(CoreTest, KernelTablesAndCounters) {
  auto traffic = Call("getTraffic", false);
  EXPECT_EQ(Json::parse(traffic.data.get<std::string>()).dump(), R"({"down":0,"up":0})");
  EXPECT_EQ(Call("resetTraffic", nullptr).data, Json(true));
  auto total = Json::parse(Call("getTotalTraffic", true).data.get<std::string>());
  EXPECT_EQ(total["up"], Json(0));
  EXPECT_TRUE(Json::parse(Call("getConnections", nullptr).data.get<std::string>()).contains("connections"));
  EXPECT_EQ(Call("closeConnection", "no-such-id").data, Json(false));
  EXPECT_EQ(Call("closeConnections", nullptr).data, Json(true));
  EXPECT_GT(std::stoull(Call("getMemory", nullptr).data.get<std::string>()), 0u);
  auto tun = Json::parse(Call("getTunStatus", nullptr).data.get<std::string>());
  EXPECT_EQ(tun["active"], Json(false));
  EXPECT_EQ(tun["privileged"], Json(::geteuid() == 0));

  auto delay = Call("asyncTestDelay", R"({"proxy-name":"nowhere","test-url":"","timeout":100})");
  EXPECT_EQ(Json::parse(delay.data.get<std::string>()).dump(), R"({"url":"","name":"nowhere","value":-1})");
  EXPECT_EQ(Call("changeProxy", R"({"group-name":"nowhere","proxy-name":"x"})").data, Json("Not found group"));
  EXPECT_EQ(Call("getExternalProviders", nullptr).data, Json("[]"));
  EXPECT_EQ(Call("updateGeoData", "GEOIP").data, Json(""));
  EXPECT_EQ(Call("getCountryCode", "1.1.1.1").data, Json(""));
  EXPECT_EQ(Call("startListener", nullptr).data, Json(true));
  EXPECT_EQ(Call("stopListener", nullptr).data, Json(true));
}

TEST_F(CoreTest, GetProxiesListsGlobalFirst) {
  TempHome home;
  Init(home.path());
  home.Write("config.yaml", "mode: rule\n");
  ASSERT_EQ(Call("setupConfig", R"({"test-url":"https://example.test/204"})").data, Json(""));
  // A test without its own URL uses setupConfig's; a failed test is -1.
  auto delay = Call("asyncTestDelay", R"({"proxy-name":"DIRECT","test-url":"","timeout":500})");
  EXPECT_EQ(Json::parse(delay.data.get<std::string>()).dump(),
            R"({"url":"https://example.test/204","name":"DIRECT","value":-1})");
  auto r = Call("getProxies", nullptr);
  ASSERT_TRUE(r.data.is_object()) << r.data;
  EXPECT_TRUE(r.data["proxies"].contains("DIRECT")) << r.data;
  if (r.data["proxies"].contains("GLOBAL")) {
    EXPECT_EQ(r.data["all"][0], Json("GLOBAL"));
  }
  EXPECT_EQ(Call("changeProxy", R"({"group-name":"DIRECT","proxy-name":"x"})").data, Json("Group is not selectable"));
}

// A parse with the real proxy and group builders, looking proxies up in the
// engine's table.
config::ParseContext groupParseContext() {
  config::ParseContext ctx;
  ctx.builders = drovane::outboundgroup::WithProxyBuilders(
      {},
      [](const std::string& name) {
        auto all = drovane::tunnel::AllProxies();
        auto it = all.find(name);
        return it == all.end() ? nullptr : it->second;
      },
      nullptr, nullptr);
  return ctx;
}

// With the configuration's builders installed, as the applying side does:
// the built-in GLOBAL group comes first in the listing and can be switched.
TEST_F(CoreTest, GetProxiesWithGroupsStartsWithGlobal) {
  TempHome home;
  Init(home.path());
  home.Write("config.yaml",
             "mode: rule\n"
             "proxies:\n  - {name: a, type: direct}\n"
             "proxy-groups:\n  - {name: pick, type: select, proxies: [a, DIRECT]}\n");
  auto& seams = s_.core->seams();
  const auto saved = seams;
  seams.ParseContext = groupParseContext;
  seams.SelectProxy = drovane::outboundgroup::SelectProxyAsync;
  ASSERT_EQ(Call("setupConfig", R"({"test-url":"https://example.test/204"})").data, Json(""));
  auto r = Call("getProxies", nullptr);
  ASSERT_TRUE(r.data.is_object()) << r.data;
  EXPECT_EQ(r.data["all"], Json::parse(R"(["GLOBAL","pick"])")) << r.data["all"];
  EXPECT_EQ(r.data["proxies"]["GLOBAL"]["type"], "Selector");
  EXPECT_EQ(r.data["proxies"]["pick"]["now"], "a");
  EXPECT_EQ(Call("changeProxy", R"({"group-name":"pick","proxy-name":"DIRECT"})").data, Json(""));
  EXPECT_EQ(Call("changeProxy", R"({"group-name":"pick","proxy-name":"zz"})").data, Json("proxy not exist"));
  // A field of the wrong kind is answered with the decoding error, and the
  // lock is free again afterwards.
  struct Bad {
    const char* params;
    const char* reply;
  };
  for (const Bad& b : {Bad{R"({"group-name":7,"proxy-name":"DIRECT"})", "group-name is a JSON number, not a text"},
                       Bad{R"({"group-name":"pick","proxy-name":["a"]})", "proxy-name is a JSON array, not a text"},
                       Bad{R"({"group-name":"pick","proxy-name":true})", "proxy-name is a JSON boolean, not a text"}}) {
    auto bad = Call("changeProxy", b.params);
    EXPECT_EQ(bad.code, 0) << b.params;
    EXPECT_EQ(bad.data, Json(b.reply)) << b.params;
  }
  r = Call("getProxies", nullptr);
  EXPECT_EQ(r.data["proxies"]["pick"]["now"], "DIRECT");
  seams = saved;
}

// Asked for "groups", the report holds the same names and group list; each
// group's entry is its whole record, every other proxy's its name and type
// as the whole record has them. Any other data is the whole report.
TEST_F(CoreTest, GetProxiesForGroupsKeepsGroupsWholeAndNamesAndTypesOfTheRest) {
  TempHome home;
  Init(home.path());
  home.Write("config.yaml",
             "mode: rule\n"
             "proxies:\n  - {name: a, type: direct}\n"
             "  - {name: \"s\\u00e9\\\"q\", type: socks5, server: 127.0.0.1, port: 1080}\n"
             "  - {name: h, type: http, server: 127.0.0.1, port: 8080}\n"
             "proxy-groups:\n  - {name: pick, type: select, proxies: [a, h, auto, DIRECT]}\n"
             "  - {name: auto, type: url-test, proxies: [\"s\\u00e9\\\"q\", h], url: 'http://127.0.0.1:1/'}\n"
             "  - {name: lb, type: load-balance, proxies: [a, h], url: 'http://127.0.0.1:1/'}\n");
  auto& seams = s_.core->seams();
  const auto saved = seams;
  seams.ParseContext = groupParseContext;
  seams.ApplyConfig = nullptr;
  ASSERT_EQ(Call("setupConfig", R"({"test-url":"https://example.test/204"})").data, Json(""));
  const Json whole = Call("getProxies", nullptr).data;
  const Json brief = Call("getProxies", "groups").data;
  ASSERT_TRUE(whole.is_object() && brief.is_object()) << whole << brief;
  EXPECT_EQ(brief["all"], whole["all"]);
  EXPECT_EQ(brief["all"], Json::parse(R"(["GLOBAL","pick","auto","lb"])")) << brief["all"];
  ASSERT_EQ(brief["proxies"].size(), whole["proxies"].size());
  const std::set<std::string> groups = {"GLOBAL", "pick", "auto", "lb"};
  int others = 0;
  for (const auto& [name, entry] : whole["proxies"].items()) {
    ASSERT_TRUE(brief["proxies"].contains(name)) << name;
    const Json& b = brief["proxies"][name];
    if (groups.contains(name)) {
      EXPECT_EQ(b, entry) << name;
      EXPECT_TRUE(b.contains("all")) << name;
    } else {
      ++others;
      EXPECT_EQ(b, (Json{{"name", entry["name"]}, {"type", entry["type"]}})) << name;
      EXPECT_GT(entry.size(), 2u) << entry;
    }
  }
  EXPECT_EQ(brief["proxies"]["s\u00e9\"q"]["type"], "Socks5");
  EXPECT_GE(others, 5);  // a, the socks5 and http nodes, DIRECT, REJECT...
  for (const Json& other : {Json(true), Json("Groups"), Json::object()})
    EXPECT_EQ(Call("getProxies", other).data, whole) << other;
  seams = saved;
}

// A provider's own proxies are in the report as the engine's whole list has
// them: one of a name the table has too stands in its place (providers in
// name order, the last one's). "default" and the groups' own providers hold
// the table's proxies and change nothing.
TEST_F(CoreTest, GetProxiesHoldsWhatProvidersAddAndTheTableOtherwise) {
  TempHome home;
  Init(home.path());
  auto& seams = s_.core->seams();
  const auto saved = seams;
  seams.ParseContext = groupParseContext;
  seams.ApplyConfig = nullptr;
  const std::string base =
      "mode: rule\n"
      "proxies:\n  - {name: a, type: direct}\n  - {name: b, type: direct}\n"
      "proxy-groups:\n  - {name: pick, type: select, proxies: [a, b]}\n";
  struct Case {
    const char* what;
    std::string providers;
    std::map<std::string, std::string> types;  // what the report must say of these
  };
  const Case cases[] = {
      {"only the table", "", {{"a", "Direct"}, {"b", "Direct"}, {"pick", "Selector"}}},
      {"a provider's own",
       "proxy-providers:\n  zz:\n    type: inline\n    payload:\n"
       "      - {name: i1, type: direct}\n      - {name: a, type: http, server: 127.0.0.1, port: 8080}\n",
       {{"i1", "Direct"}, {"a", "Http"}, {"b", "Direct"}}},
  };
  for (const Case& c : cases) {
    home.Write("config.yaml", base + c.providers);
    ASSERT_EQ(Call("setupConfig", R"({"test-url":"https://example.test/204"})").data, Json("")) << c.what;
    const auto all = drovane::tunnel::AllProxies();
    for (const Json& data : {Json(nullptr), Json("groups")}) {
      const Json report = Call("getProxies", data).data;
      ASSERT_TRUE(report.is_object()) << report;
      std::set<std::string> names;
      for (const auto& [name, entry] : report["proxies"].items()) {
        names.insert(name);
        ASSERT_TRUE(all.contains(name)) << c.what << ": " << name;
        EXPECT_EQ(entry["type"], std::string(drovane::constant::String(all.at(name)->Type()))) << c.what << ": " << name;
      }
      std::set<std::string> expected;
      for (const auto& [name, proxy] : all) expected.insert(name);
      EXPECT_EQ(names, expected) << c.what;
      for (const auto& [name, type] : c.types) EXPECT_EQ(report["proxies"][name]["type"], type) << c.what << ": " << name;
      EXPECT_EQ(report["all"], Json::parse(R"(["GLOBAL","pick"])")) << c.what;
    }
  }
  seams = saved;
}

// changeProxy on a fallback group tests a member that is dead before it
// answers; the walk after it drops the fix when the member stayed dead.
TEST_F(CoreTest, ChangeProxyOnFallbackTestsADeadMember) {
  TempHome home;
  Init(home.path());
  const std::string url =
      "http://127.0.0.1:" + std::to_string(kalvento::testing::FreePort(kalvento::testing::Proto::TCP)) + "/";
  home.Write("config.yaml",
             "mode: rule\n"
             "proxies:\n  - {name: gone, type: direct}\n  - {name: up, type: direct}\n"
             "proxy-groups:\n  - {name: fb, type: fallback, proxies: [gone, up], url: '" + url + "'}\n");
  auto& seams = s_.core->seams();
  const auto saved = seams;
  seams.ParseContext = groupParseContext;
  // No provider loads (their first health check would test the members
  // too): the test counts the URL tests itself.
  seams.ApplyConfig = nullptr;
  seams.SelectProxy = drovane::outboundgroup::SelectProxyAsync;
  ASSERT_EQ(Call("setupConfig", R"({"test-url":"https://example.test/204"})").data, Json(""));
  auto gone = drovane::tunnel::AllProxies().at("gone");
  // Nothing listens at the test URL: one test marks the member dead.
  (void)kalvento::testing::RunOn(drovane::control_executor(), [&]() -> drovane::Task<void> {
    (void)co_await gone->URLTest(drovane::Context::Background(), url, {});
  });
  ASSERT_FALSE(gone->AliveForTestUrl(url));
  ASSERT_EQ(gone->DelayHistoryForTestUrl(url).size(), 1u);
  EXPECT_EQ(Call("getProxies", nullptr).data["proxies"]["fb"]["now"], "up");

  EXPECT_EQ(Call("changeProxy", R"({"group-name":"fb","proxy-name":"gone"})").data, Json(""));
  EXPECT_EQ(gone->DelayHistoryForTestUrl(url).size(), 2u);  // tested before the reply
  auto fb = Call("getProxies", nullptr).data["proxies"]["fb"];
  EXPECT_EQ(fb["now"], "up") << fb;
  EXPECT_EQ(fb["fixed"], "") << fb;
  EXPECT_EQ(Call("changeProxy", R"({"group-name":"fb","proxy-name":"zz"})").data, Json("proxy not exist"));
  seams = saved;
}

TEST_F(CoreTest, LogForwardingFollowsTheLevelAndRestartsCleanly) {
  namespace log = drovane::log;
  EXPECT_EQ(Call("stopLog", nullptr).data, Json(true));  // without a start
  EXPECT_EQ(Call("startLog", nullptr).data, Json(true));
  EXPECT_EQ(Call("startLog", nullptr).data, Json(true));
  log::SetLevel(log::LogLevel::Warning);
  log::Infoln("forward-check info");
  log::Warnln("forward-check warning");
  log::Errorln("forward-check error");
  log::Flush();
  std::map<std::string, int> seen;
  std::string levels;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (seen["forward-check error"] == 0 && std::chrono::steady_clock::now() < deadline) {
    auto ev = s_.app->Read(1s);
    if (!ev || ev->method != "message" || ev->data["type"] != "log") continue;
    const auto payload = ev->data["data"]["Payload"].get<std::string>();
    if (payload.rfind("forward-check", 0) != 0) continue;
    ++seen[payload];
    levels += ev->data["data"]["LogLevel"].get<std::string>() + " ";
  }
  log::SetLevel(log::LogLevel::Info);
  EXPECT_EQ(Call("stopLog", nullptr).data, Json(true));
  EXPECT_EQ(seen["forward-check info"], 0);
  EXPECT_EQ(seen["forward-check warning"], 1);
  EXPECT_EQ(seen["forward-check error"], 1);
  EXPECT_EQ(levels, "warning error ");
}

// A tracker as the routing engine registers one.
class StubTracker final : public drovane::statistic::Tracker {
 public:
  StubTracker() {
    info_->Metadata = std::make_shared<drovane::constant::Metadata>();
    info_->Rule = "MATCH";
  }
  void AppendToChains(const drovane::constant::ProxyAdapter&) override {}
  drovane::constant::Chain Chains() const override { return {}; }
  drovane::Status Close() override { return {}; }
  std::string ID() const override { return id_; }
  std::shared_ptr<drovane::statistic::TrackerInfo> Info() const override { return info_; }
  drovane::constant::Chain ProviderChains() const override { return {}; }
  std::string RemoteDestination() const override { return ""; }

 private:
  std::string id_ = "stub";
  std::shared_ptr<drovane::statistic::TrackerInfo> info_ = std::make_shared<drovane::statistic::TrackerInfo>();
};

TEST_F(CoreTest, HooksBecomeEvents) {
  auto manager = drovane::statistic::NewManager();
  manager->Join(std::make_shared<StubTracker>());
  OnDelay("https://t/204", "p1", 0);
  OnDelay("https://t/204", "p1", 87);
  OnLoaded("prov");
  OnGeoUpdate("MMDB", true, false, "");
  OnGeoUpdate("MMDB", false, false, "download failed");
  std::vector<Json> events;
  while (events.size() < 6) {
    auto r = s_.app->Read(10s);
    ASSERT_TRUE(r) << r.error().text();
    if (r->id.empty() && r->data["type"] != "log") events.push_back(Json::parse(Encode(*r)));
  }
  for (const auto& e : events) {
    EXPECT_EQ(e["method"], Json("message"));
    EXPECT_EQ(e["code"], Json(0));
  }
  EXPECT_EQ(events[0]["data"]["type"], Json("request"));
  std::vector<std::string> keys;
  for (auto& [k, v] : events[0]["data"]["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start", "chains", "providerChains",
                                            "rule", "rulePayload"}));
  EXPECT_EQ(events[0]["data"]["data"]["rule"], Json("MATCH"));
  EXPECT_EQ(events[1]["data"].dump(), R"({"type":"delay","data":{"url":"https://t/204","name":"p1","value":-1}})");
  EXPECT_EQ(events[2]["data"]["data"]["value"], Json(87));
  EXPECT_EQ(events[3]["data"].dump(), R"({"type":"loaded","data":"prov"})");
  EXPECT_EQ(events[4]["data"]["data"].dump(), R"({"type":"MMDB","updating":true})");
  EXPECT_EQ(events[5]["data"]["data"].dump(), R"({"type":"MMDB","updating":false,"error":"download failed"})");
}

// The geodata updater's status reaches the app as geoUpdate events.
TEST_F(CoreTest, GeodataUpdaterStatusBecomesEvents) {
  drovane::geodata::SetGeoSiteUrl("");
  auto st = drovane::geodata::UpdateGeoData("GEOSITE", nullptr);
  ASSERT_FALSE(st);
  std::vector<Json> events;
  while (events.size() < 2) {
    auto r = s_.app->Read(10s);
    ASSERT_TRUE(r) << r.error().text();
    if (r->id.empty() && r->data["type"] == "geoUpdate") events.push_back(r->data["data"]);
  }
  EXPECT_EQ(events[0].dump(), R"({"type":"GEOSITE","updating":true})");
  EXPECT_EQ(events[1].dump(),
            R"({"type":"GEOSITE","updating":false,"error":"can't download GeoSite database file: empty download URL"})");
}

// The app stops reading: new connections, log lines and events must not
// wait for it; what does not fit is dropped and counted, replies are not.
TEST_F(CoreTest, SlowAppNeitherStallsConnectionsNorLosesReplies) {
  namespace log = drovane::log;
  auto manager = drovane::statistic::NewManager();
  ASSERT_EQ(Call("startLog", nullptr).data, Json(true));
  const auto dropped_before = s_.channel->Dropped();

  // Lines are printed too: keep 100,000 of them off the test's output.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  // Neither the lines nor the registrations may wait for the app: were they
  // to, this would never finish.
  std::promise<void> produced;
  std::thread producer([&] {
    std::thread logger([] {
      for (int i = 0; i < 100000; ++i) log::Infoln("burst line {}", i);
    });
    auto tracker = std::make_shared<StubTracker>();
    for (int i = 0; i < 20000; ++i) manager->Join(tracker);  // each raises a request event
    logger.join();
    log::Flush();
    produced.set_value();
  });
  const bool finished = produced.get_future().wait_for(120s) == std::future_status::ready;
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(null);
  if (!finished) {
    ADD_FAILURE() << "log lines and registrations waited for the app";
    std::abort();  // the producer is stuck and holds references to this frame
  }
  producer.join();
  drovane::spawn(drovane::control_executor(), s_.core->HandleAction(Action{"after-burst", "getIsInit", nullptr}), "t");

  // Now read: the reply is there; replies go ahead of waiting events.
  std::size_t events = 0;
  bool replied = false;
  while (!replied) {
    auto r = s_.app->Read(30s);
    ASSERT_TRUE(r) << r.error().text();
    if (r->id == "after-burst") replied = true;
    else if (r->id.empty()) ++events;
  }
  ASSERT_EQ(Call("stopLog", nullptr).data, Json(true));
  const auto dropped = s_.channel->Dropped() - dropped_before;
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(events, 0u);
}

// A channel that lives on with its writer, as in the process: one per run,
// so that a repeated test attaches a fresh one.
Channel* LivingChannel(drovane::Executor ex, Channel::Limits limits) {
  static std::vector<std::unique_ptr<Channel>> living;
  living.push_back(std::make_unique<Channel>(std::move(ex), limits));
  return living.back().get();
}

// A reply longer than a frame leaves in parts, with the frames queued
// after it leaving between them; the app joins it whole.
TEST(ChannelBound, ALongReplyLeavesInPartsBetweenOtherFrames) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto ex = drovane::control_executor();
  Channel* const ch = LivingChannel(ex, {.events = 2});
  ch->Attach(std::make_shared<Socket>(ex, boost::asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]));
  auto app = AppSide::Over(fds[1]);
  // Cut as the writer gets to each part, and with every part's frame made
  // ahead off the control thread: the same reply.
  std::string big(kMaxFrameLength + 4096, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4099) big[i] = '"';
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "prepared" : "cut as it leaves");
    if (prepared) {
      Channel::Prepared reply = Channel::Prepare("big", "getConfig", Encode(ActionResult{"big", "getConfig", big, 0}));
      ASSERT_TRUE(reply.error.empty()) << reply.error;
      ASSERT_EQ(reply.frames.size(), reply.cuts.size());
      ASSERT_GE(reply.frames.size(), 2u);
      ch->SendPrepared(std::move(reply));
    } else {
      ch->SendReply(ActionResult{"big", "getConfig", big, 0});
    }
    ch->SendReply(ActionResult{"ok", "getIsInit", true, 0});
    std::vector<std::string> order;
    for (int i = 0; i < 2; ++i) {
      auto r = app->Read(30s);
      ASSERT_TRUE(r) << r.error().text();
      order.push_back(r->id);
      if (r->id == "big") {
        EXPECT_EQ(r->code, 0);
        EXPECT_TRUE(r->data == Json(big));
      }
    }
    // The small reply did not wait for the long one's last part.
    EXPECT_EQ(order, (std::vector<std::string>{"ok", "big"}));
  }
  // A short reply prepared is one frame; one past every part is an error.
  EXPECT_TRUE(Channel::Prepare("s", "getIsInit", Encode(ActionResult{"s", "getIsInit", true, 0})).cuts.empty());
  EXPECT_FALSE(Channel::Prepare("l", "getConfig", std::string(kMaxReplyLength + 1, 'x')).error.empty());
  // Events beyond the queue's room are dropped and counted.
  for (int i = 0; i < 10000; ++i) ch->SendEvent(Event(kMessageLoaded, "p"));
  EXPECT_GT(ch->Dropped(), 0u);
}

// The app stops reading altogether: the queue stays within its bound,
// events go first (dropped and counted), replies are never dropped while the
// connection lives, and once replies cannot leave the connection is closed.
TEST(ChannelBound, RepliesThatCannotLeaveCloseTheConnection) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto ex = drovane::control_executor();
  constexpr std::size_t kBound = 256 << 10;
  Channel* const ch = LivingChannel(ex, {.events = 1000, .event_bytes = 64 << 10, .bytes = kBound});
  ch->Attach(std::make_shared<Socket>(ex, boost::asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]));
  auto app = AppSide::Over(fds[1]);
  const std::string payload(4096, 'p');
  for (int i = 0; i < 1000; ++i) {
    ch->SendEvent(Event(kMessageLoaded, payload));
    ASSERT_LE(ch->Queued(), kBound);
  }
  const auto events_dropped = ch->Dropped();
  EXPECT_GT(events_dropped, 0u);
  int sent = 0;
  for (; sent < 10000 && !ch->GaveUp(); ++sent) {
    ch->SendReply(ActionResult{std::to_string(sent), "getConfig", payload, 0});
    ASSERT_LE(ch->Queued(), kBound);
  }
  ASSERT_TRUE(ch->GaveUp()) << "40 MB of replies queued for an app that reads nothing";
  EXPECT_GT(ch->Dropped(), events_dropped);  // the waiting events made room first
  EXPECT_EQ(ch->Queued(), 0u);
  // The app sees the replies in order with none missing, then the end (the
  // frame being written when the connection closed may be cut short).
  int next_reply = 0;
  for (;;) {
    auto r = app->Read(30s);
    if (!r) {
      EXPECT_FALSE(r.error().is(drovane::kTimeout)) << "the connection stayed open";
      break;
    }
    if (r->id.empty()) continue;
    ASSERT_EQ(r->id, std::to_string(next_reply));
    ++next_reply;
  }
  EXPECT_LT(next_reply, sent);
  // Later frames are refused.
  EXPECT_FALSE(ch->SendEvent(Event(kMessageLoaded, "late")));
}

// Frames queued together leave in batched writes: the app reads every one
// whole and in order, whether sent as a record or as a frame written in
// place, and with replies queued among them.
TEST(ChannelBound, BatchedWritesKeepEveryFrameInOrder) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto ex = drovane::control_executor();
  Channel* const ch = LivingChannel(ex, {});
  ch->Attach(std::make_shared<Socket>(ex, boost::asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]));
  auto app = AppSide::Over(fds[1]);
  constexpr int kEvents = 1000;
  for (int i = 0; i < kEvents; ++i) {
    const Json data = std::string(static_cast<std::size_t>(i % 7) * 300, 'a') + std::to_string(i);
    if (i % 2) {
      ASSERT_TRUE(ch->SendEvent(Event(kMessageLoaded, data)));
    } else {
      std::string frame;
      BeginEventFrame(frame, kMessageLoaded);
      frame += data.dump();
      EndEventFrame(frame);
      ASSERT_TRUE(ch->SendEventFrame(std::move(frame)));
    }
    if (i % 100 == 0) ch->SendReply(ActionResult{std::to_string(i), "getIsInit", true, 0});
  }
  int next_event = 0;
  std::vector<std::string> replies;
  while (next_event < kEvents) {
    auto r = app->Read(30s);
    ASSERT_TRUE(r) << r.error().text();
    if (!r->id.empty()) {
      replies.push_back(r->id);
      continue;
    }
    if (r->data["type"] != "loaded") continue;  // a log line
    const auto text = r->data["data"].get<std::string>();
    ASSERT_EQ(text, std::string(static_cast<std::size_t>(next_event % 7) * 300, 'a') + std::to_string(next_event));
    ++next_event;
  }
  while (replies.size() < kEvents / 100) {
    auto r = app->Read(30s);
    ASSERT_TRUE(r) << r.error().text();
    if (!r->id.empty()) replies.push_back(r->id);
  }
  for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i], std::to_string(i * 100));
  // A frame too large for the app's reader is dropped and counted.
  const auto before = ch->Dropped();
  std::string big;
  BeginEventFrame(big, kMessageLoaded);
  big += Json(std::string(kMaxFrameLength, 'x')).dump();
  EndEventFrame(big);
  EXPECT_FALSE(ch->SendEventFrame(std::move(big)));
  EXPECT_EQ(ch->Dropped(), before + 1);
}

TEST(AsyncSemaphoreTest, ServesWaitersInOrder) {
  auto ex = drovane::control_executor();
  AsyncSemaphore sem(ex, 1);
  std::vector<int> order;
  std::promise<void> done;
  auto body = [&]() -> drovane::Task<void> {
    auto first = co_await sem.Acquire();
    for (int i = 0; i < 3; ++i) {
      auto waiter = [&, i]() -> drovane::Task<void> {
        {
          auto p = co_await sem.Acquire();
          order.push_back(i);
        }
        // After the permit went back: the semaphore may end with the test.
        if (i == 2) done.set_value();
      };
      drovane::spawn(ex, std::move(waiter), "waiter");
    }
    EXPECT_EQ(sem.Waiting(), 3u);
    order.push_back(-1);
  };
  drovane::spawn(ex, std::move(body), "holder");
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{-1, 0, 1, 2}));
}

}  // namespace
}  // namespace kalvento::core
