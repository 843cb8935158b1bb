// The records against the real core: rule lines written back by rawValue are
// accepted by its validateConfig, and the frames it sends under corectl
// (replies, and log, delay, request and geoUpdate events) read into the
// records. An http proxy provider and the geodata downloads come from nginx.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "testing/build_path.h"
#include "models/core.h"
#include "models/live.h"
#include "testing/peer.h"

namespace kalvento {
namespace {

namespace kt = ::kalvento::testing;
using namespace std::chrono_literals;

// Replaces an existing file. A short write counts as a failure just like a failed open, so callers
// can assert on the result.
bool Write(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The rule lines of a profile's "rules" and "sub-rules" lists, as written.
QStringList RuleLines(const QString& path) {
  QFile f(path);
  // An unreadable file gives an empty list, which the test's check on the number of lines catches.
  if (!f.open(QIODevice::ReadOnly)) return {};
  QStringList lines;
  bool inRules = false;
  // Wants at least one space before the dash, so list items at the left margin are not matched.
  static const QRegularExpression item(QStringLiteral("^\\s+- (.+)$"));
  for (const QString& line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'))) {
    // An unindented line that is not empty decides whether the lines after it count. After
    // "rules:" an item such as "  - MATCH,DIRECT" is kept, and a following "proxies:" ends the
    // section. Blank and indented lines change nothing.
    if (!line.isEmpty() && !line.front().isSpace()) inRules = line == u"rules:" || line == u"sub-rules:";
    const auto m = item.match(line);
    // A sub-rule's name line, such as "  udp-rules:", has no dash and so is skipped, while the
    // items below it are taken.
    if (inRules && m.hasMatch()) lines.append(m.captured(1));
  }
  return lines;
}

// Lines with a parenthesised payload that holds commas.
const QStringList kLogicLines = {
    QStringLiteral("AND,((DOMAIN,a.example),(NETWORK,UDP)),DIRECT"),
    QStringLiteral("OR,((DOMAIN-SUFFIX,b.example),(DST-PORT,8443)),Proxy"),
    QStringLiteral("NOT,((DOMAIN,c.example)),REJECT"),
    QStringLiteral("SUB-RULE,(AND,((NETWORK,TCP),(DST-PORT,8080))),udp-rules"),
    QStringLiteral("SUB-RULE,(OR,((DOMAIN,d.example),(NETWORK,UDP))),udp-rules"),
};

// Gives each test a fresh directory with a core home in it and an nginx that serves the test files
// on a local port. A test writes a Profile into the home and calls Drive to run the core over a
// script of requests.
class CoreFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("nginx", "curl");
    ASSERT_TRUE(dir_.isValid());
    // nginx's workers may run as another user: the tree must be readable.
    ::chmod(dir_.path().toLocal8Bit().constData(), 0755);
    const QString www = dir_.path() + QStringLiteral("/www");
    ASSERT_TRUE(QDir().mkpath(www));
    ::chmod(www.toLocal8Bit().constData(), 0755);
    // Both ports are needed before the configurations are written: the first goes into nginx.conf
    // and the profile's URLs, the second into the profile as the core's own listener.
    web_port_ = kt::FreeTcpUdpPort();
    mixed_port_ = kt::FreeTcpUdpPort();
    ASSERT_TRUE(Write(www + "/ok", "ok\n"));
    // The body behind the profile's "prov" provider, which the core downloads over http.
    ASSERT_TRUE(Write(www + "/provider.yaml",
                      "proxies:\n"
                      "  - {name: prov-a, type: http, server: 127.0.0.1, port: 1}\n"
                      "  - {name: prov-b, type: socks5, server: 127.0.0.1, port: 2}\n"));
    // Not geodata: the update reports its failure.
    ASSERT_TRUE(Write(www + "/geoip.dat", "not geodata"));
    // A strict umask could leave the files closed to nginx's workers, so the mode is set outright.
    for (const char* f : {"/ok", "/provider.yaml", "/geoip.dat"}) ::chmod((www + f).toLocal8Bit().constData(), 0644);
    const QString conf = dir_.path() + "/nginx.conf";
    // "daemon off" keeps nginx in the foreground, so the process started below is the one whose
    // pid is watched. Its pid file and error log stay inside the temporary directory.
    ASSERT_TRUE(Write(conf, QStringLiteral("worker_processes 1; daemon off; pid %1/nginx.pid; error_log %1/error.log;\n"
                                           "events { worker_connections 64; }\n"
                                           "http { access_log off; server { listen 127.0.0.1:%2; root %1/www; } }\n")
                                .arg(dir_.path())
                                .arg(web_port_)
                                .toUtf8()));
    std::string why;
    nginx_ = kt::Peer::Start({"nginx", "-c", conf.toStdString(), "-p", dir_.path().toStdString()}, &why);
    ASSERT_TRUE(nginx_) << why;
    // Waits until nginx listens; a core started earlier could find its downloads refused.
    ASSERT_TRUE(kt::WaitPort(nginx_->pid(), kt::Proto::TCP, web_port_)) << nginx_->Output();
    home_ = dir_.path() + "/home";
    ASSERT_TRUE(QDir().mkpath(home_));
  }

  // The path must bring its own leading slash.
  QString Web(const char* path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(web_port_).arg(path); }

  // A profile over the given rule lines.
  QByteArray Profile(const QStringList& rules) const {
    // "rules:" has to stay the last key, as the rule lines are appended to the end of the text.
    // The names udp-rules and Proxy must stay defined, because kLogicLines refers to them. The
    // four geodata URLs share one address, whose file is not geodata.
    QString y = QStringLiteral(
                    "mixed-port: %1\n"
                    "mode: rule\n"
                    "log-level: debug\n"
                    "geox-url: {geoip: '%2', geosite: '%2', mmdb: '%2', asn: '%2'}\n"
                    "proxies:\n"
                    "  - {name: via-http, type: http, server: 127.0.0.1, port: 1}\n"
                    "proxy-providers:\n"
                    "  prov: {type: http, url: '%3', path: ./providers/prov.yaml, interval: 3600}\n"
                    "proxy-groups:\n"
                    "  - {name: Proxy, type: select, proxies: [DIRECT, via-http, Auto], use: [prov]}\n"
                    "  - {name: Auto, type: url-test, proxies: [DIRECT], url: '%4', interval: 300}\n"
                    "rule-providers:\n"
                    "  ads: {type: inline, behavior: domain, payload: [ads.example]}\n"
                    "  lan: {type: inline, behavior: ipcidr, payload: [192.168.0.0/16]}\n"
                    "sub-rules:\n"
                    "  udp-rules:\n"
                    "    - DST-PORT,443,REJECT\n"
                    "    - MATCH,Auto\n"
                    "rules:\n")
                    .arg(mixed_port_)
                    .arg(Web("/geoip.dat"), Web("/provider.yaml"), Web("/ok"));
    // Added after the arg() calls, so a percent sign in a rule can't be taken for a placeholder.
    for (const QString& r : rules) y += QStringLiteral("  - ") + r + QLatin1Char('\n');
    return y.toUtf8();
  }

  // Runs corectl over the script, keeping the core until `done` holds for the
  // frames read so far (or 120 s pass); every frame read, in order.
  std::vector<Json> Drive(const QStringList& script, const std::function<bool(const std::vector<Json>&)>& done,
                          const std::function<void(const std::vector<Json>&)>& onFrames = {}) {
    const QString path = dir_.path() + "/script";
    EXPECT_TRUE(Write(path, script.join(QLatin1Char('\n')).toUtf8()));
    QProcess corectl;
    // Keeps stderr apart from the frames on stdout, and at hand for the failure message below.
    corectl.setProcessChannelMode(QProcess::SeparateChannels);
    corectl.start(QString::fromStdString(kalvento::testing::BuildPath(KALVENTO_CORECTL)),
                  {"--home", home_, "--script", path, "--stay", "--timeout", "60"});
    std::vector<Json> frames;
    if (!corectl.waitForStarted(10000)) {
      ADD_FAILURE() << "corectl did not start";
      return frames;
    }
    QByteArray pending;
    // The steady clock keeps the limit at 120 s even if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // Three things end the loop: enough frames, the time limit, or the process having stopped.
    while (!done(frames) && std::chrono::steady_clock::now() < deadline &&
           corectl.state() == QProcess::Running) {
      // Waits at most 200 ms, so the limit and the process state are looked at again even when the
      // core is silent.
      corectl.waitForReadyRead(200);
      pending += corectl.readAllStandardOutput();
      qsizetype nl;
      bool grew = false;
      // A read may end in the middle of a frame. Only lines closed by a newline are taken out, and
      // the rest stays in pending until the next read completes it.
      while ((nl = pending.indexOf('\n')) >= 0) {
        const QByteArray line = pending.left(nl);
        pending.remove(0, nl + 1);
        if (!line.startsWith('{')) continue;  // the core's own log, on the same output
        // The last argument turns exceptions off, so a broken frame comes back as a discarded
        // value. It is recorded as a failure with its text, and reading goes on.
        Json j = Json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << line.toStdString();
        if (!j.is_discarded()) frames.push_back(std::move(j));
        grew = true;
      }
      // Called once for a batch of lines rather than for each line, with the frames read so far.
      // It runs in this loop, so no output is read until it returns.
      if (grew && onFrames) onFrames(frames);
    }
    // Asked again because the loop may also have ended through the limit or a stopped process.
    EXPECT_TRUE(done(frames)) << "stderr: " << corectl.readAllStandardError().toStdString();
    corectl.terminate();
    // Gives the core 20 s to end by itself before it is killed; the last wait collects a killed
    // process. It must be gone on return, since a test may call Drive again with the same home and
    // port.
    if (!corectl.waitForFinished(20000)) corectl.kill();
    corectl.waitForFinished(5000);
    return frames;
  }

  // Declared before nginx_, so it is destroyed after it: the server's Peer goes first, then the
  // tree it serves from.
  QTemporaryDir dir_{QDir::currentPath() + QStringLiteral("/core-frames-XXXXXX")};
  std::unique_ptr<kt::Peer> nginx_;
  std::uint16_t web_port_ = 0;
  std::uint16_t mixed_port_ = 0;
  QString home_;
};

// The replies to the requests (by method) and the events (by type).
struct Frames {
  std::vector<ActionResult> replies;
  std::vector<CoreEvent> events;
  // Returns the first reply to the method, or null if there is none. The pointer leads into
  // replies, so it is good only as long as this Frames stands unchanged. For a method asked twice,
  // such as getProxies, go through replies directly.
  const ActionResult* reply(ActionMethod m) const {
    for (const ActionResult& r : replies) {
      if (r.method == m) return &r;
    }
    return nullptr;
  }
  bool has(CoreEventType t) const {
    return std::any_of(events.begin(), events.end(), [&](const CoreEvent& e) { return e.type == t; });
  }
};

// Sorts the raw frames by isEvent, keeping their order within the two lists. A frame without an id
// counts as a reply, as only the id "" marks an event.
Frames Read(const std::vector<Json>& raw) {
  Frames out;
  for (const Json& j : raw) {
    const ActionResult r = ActionResult::fromJson(j);
    if (!r.isEvent()) {
      out.replies.push_back(r);
      continue;
    }
    const Json& d = r.data.get();
    // The event may lie in the data as an object or as JSON text, and both are taken. Text that
    // does not parse throws here.
    out.events.push_back(CoreEvent::fromJson(d.is_string() ? Json::parse(d.get<std::string>()) : d));
  }
  return out;
}

// The text a reply carries in data, parsed as JSON.
Json TextJson(const ActionResult* r) {
  // A missing reply or data that is not a string gives a JSON null, so callers need no null check
  // on the pointer.
  if (!r || !r->data.get().is_string()) return Json();
  // Broken text gives a discarded value instead of an exception.
  return Json::parse(r->data.get().get<std::string>(), nullptr, false);
}

TEST_F(CoreFrames, RuleLinesSurviveParseAndRawValueAndTheCoreAcceptsThem) {
  const QStringList fixture = RuleLines(QString::fromStdString(kalvento::testing::BuildPath(KALVENTO_CORE_TESTDATA "/realistic.yaml")));
  // Without this, a fixture that was moved or laid out differently would leave just the logic
  // lines to test, and the test would still pass.
  ASSERT_GT(fixture.size(), 10);
  QStringList written;
  for (const QString& line : fixture + kLogicLines) {
    // The logic lines are in the loop because their payload has commas inside parentheses, where a
    // plain split at commas would cut them wrongly.
    const Rule rule = Rule::parse(line, 1);
    const std::optional<QString> raw = rule.rawValue();
    ASSERT_TRUE(raw) << line.toStdString();
    // MATCH keeps its second part as content and target alike.
    const QString expected =
        rule.ruleAction == RuleAction::MATCH ? line + QLatin1Char(',') + *rule.ruleTarget : line;
    // "MATCH,DIRECT" is thus expected back as "MATCH,DIRECT,DIRECT", and
    // "NOT,((DOMAIN,c.example)),REJECT" unchanged.
    EXPECT_EQ(*raw, expected) << line.toStdString();
    // The written form must read back to an equal rule, which also covers the longer MATCH line.
    EXPECT_EQ(Rule::parse(*raw, 1), rule) << line.toStdString();
    written.append(*raw);
  }
  // validateConfig checks the document; setupConfig builds every rule and
  // names the first it refuses.
  const auto apply = [&](const QStringList& rules) {
    EXPECT_TRUE(Write(home_ + "/config.yaml", Profile(rules)));
    // Stops at the first frame that names setupConfig, the second of the two requests.
    const auto frames = Read(Drive({"validateConfig " + home_ + "/config.yaml", "setupConfig {}"},
                                   [](const std::vector<Json>& f) {
                                     return std::any_of(f.begin(), f.end(), [](const Json& j) {
                                       return j.value("method", "") == "setupConfig";
                                     });
                                   }));
    const ActionResult* validated = frames.reply(ActionMethod::validateConfig);
    const ActionResult* applied = frames.reply(ActionMethod::setupConfig);
    EXPECT_TRUE(validated && applied);
    // "?" stands for a missing reply. It differs from the empty string of an accepted request, so
    // the comparison fails without touching a null pointer.
    return std::make_pair(validated ? validated->data.get().get<std::string>() : "?",
                          applied ? applied->data.get().get<std::string>() : "?");
  };
  // Both requests answer with an empty string when they accept the profile.
  EXPECT_EQ(apply(written), std::make_pair(std::string(), std::string()));
  // The check is real: a line the core cannot build is named.
  const auto refused = apply({QStringLiteral("IP-CIDR,not-an-address,DIRECT")});
  // Looks just at the answer of setupConfig, the step that builds the rules.
  EXPECT_NE(refused.second.find("not-an-address"), std::string::npos) << refused.second;
}

TEST_F(CoreFrames, RepliesAndEventsReadIntoTheRecords) {
  ASSERT_TRUE(Write(home_ + "/config.yaml",
                    Profile({QStringLiteral("DOMAIN,ads.example,REJECT"), QStringLiteral("MATCH,DIRECT")})));
  PatchVantorConfig patch;
  // updateConfig sends the port along with the other settings, so it must repeat the profile's
  // port; otherwise the listener could move away from the one curl is pointed at.
  patch.mixedPort = mixed_port_;
  patch.logLevel = LogLevel::debug;
  // dump() without an indent gives one line, which the script needs, as its requests are separated
  // by newlines.
  const QString setup = QString::fromStdString(SetupParams{{}, Web("/ok")}.toJson().dump());
  const QString update = QString::fromStdString(UpdateParams::from(patch, patch.tun).toJson().dump());
  // The value already is JSON text inside a string, so it is taken out with get; another dump()
  // would quote it a second time.
  const QString delay = QString::fromStdString(testDelayData(QStringLiteral("Auto"), Web("/ok")).get().get<std::string>());
  const QString change = QString::fromStdString(ChangeProxyParams{"Proxy", "via-http"}.toJson().dump());
  // The order matters: getProxies stands before and after changeProxy so the two answers can be
  // compared, and getTotalTraffic comes last because its reply starts the connection below.
  const QStringList script = {
      "startLog null",          "setupConfig " + setup,  "startListener null",         "updateConfig " + update,
      "getProxies null",
      "changeProxy " + change,  "getProxies null",       "asyncTestDelay " + delay,    "getExternalProviders null",
      "getConnections null",    "updateGeoData GEOIP",   "getTraffic false",           "getTotalTraffic false",
  };
  // Lets the connection be made once, though the callback runs again with later frames.
  bool requested = false;
  const auto raw = Drive(
      script,
      [](const std::vector<Json>& f) {
        const Frames r = Read(f);
        const bool geoDone = std::any_of(r.events.begin(), r.events.end(), [](const CoreEvent& e) {
          return e.type == CoreEventType::geoUpdate && !GeoUpdateEvent::fromJson(e.data.get()).updating;
        });
        // 13 is the number of requests in the script, so a request added there must be counted
        // here too. The events come in their own time and are waited for separately.
        return r.replies.size() >= 13 && geoDone && r.has(CoreEventType::request) && r.has(CoreEventType::log) &&
               r.has(CoreEventType::delay);
      },
      [&](const std::vector<Json>& f) {
        // Once every request is answered (updateConfig reopens the listener): one connection through it.
        if (requested || !Read(f).reply(ActionMethod::getTotalTraffic)) return;
        // Set before curl runs, so a failed attempt is reported once and not repeated.
        requested = true;
        // Fetches /ok through the core's listener, which should bring the request event that is
        // checked further down.
        const auto r = kt::Run({"curl", "-sS", "--max-time", "20", "-x",
                                QStringLiteral("http://127.0.0.1:%1").arg(mixed_port_).toStdString(),
                                Web("/ok").toStdString()});
        // Collected just for the failure message.
        std::string logs;
        for (const CoreEvent& e : Read(f).events) {
          if (e.type == CoreEventType::log) logs += e.data.get().dump() + "\n";
        }
        EXPECT_TRUE(r.ok()) << r.output << "\nthe core's log:\n" << logs;
      });
  const Frames frames = Read(raw);

  EXPECT_EQ(frames.reply(ActionMethod::setupConfig)->data.get(), "");
  ASSERT_TRUE(frames.reply(ActionMethod::updateConfig));
  EXPECT_EQ(frames.reply(ActionMethod::updateConfig)->data.get(), "");

  // getProxies: the groups with their members resolved into Group records.
  std::vector<ProxiesData> proxies;
  // reply() would give the first answer alone, and here the one after changeProxy is needed as
  // well.
  for (const ActionResult& r : frames.replies) {
    if (r.method != ActionMethod::getProxies) continue;
    const Json& d = r.data.get();
    proxies.push_back(ProxiesData::fromJson(d.is_string() ? Json::parse(d.get<std::string>()) : d));
  }
  // An assertion and not an expectation, since both entries are indexed below.
  ASSERT_EQ(proxies.size(), 2u);
  const auto group = [](const ProxiesData& data, const QString& name) {
    const std::optional<Group> g = groupFromProxies(data, name);
    // A missing group becomes an empty one, so the comparisons fail with a message and nothing is
    // dereferenced in vain.
    return g ? *g : Group{};
  };
  const Group before = group(proxies[0], "Proxy");
  EXPECT_EQ(before.type, GroupType::Selector);
  // DIRECT is the first member the profile lists for Proxy, and changeProxy has not run yet in
  // this answer.
  EXPECT_EQ(before.now, "DIRECT");
  QStringList names;
  for (const Proxy& p : before.all) names.append(p.name);
  EXPECT_TRUE(names.contains("via-http") && names.contains("Auto")) << names.join(',').toStdString();
  // The second answer shows that changeProxy took effect.
  EXPECT_EQ(group(proxies[1], "Proxy").now, "via-http");
  EXPECT_EQ(group(proxies[0], "Auto").type, GroupType::URLTest);
  EXPECT_TRUE(proxies[0].all.contains("Proxy"));

  const Delay d = Delay::fromJson(TextJson(frames.reply(ActionMethod::asyncTestDelay)));
  EXPECT_EQ(d.name, "Auto");
  ASSERT_TRUE(d.value);
  // A positive value is a measured time; 0 would mean still testing and a negative one a failure.
  EXPECT_GT(*d.value, 0);

  QList<ExternalProvider> providers;
  {
    const Json list = TextJson(frames.reply(ActionMethod::getExternalProviders));
    ASSERT_TRUE(list.is_array()) << list.dump();
    for (const Json& p : list) providers.append(ExternalProvider::fromJson(p));
  }
  // Searched by name, so the test does not depend on the order of the list or on other providers
  // in it.
  const auto prov = std::find_if(providers.begin(), providers.end(), [](const ExternalProvider& p) { return p.name == "prov"; });
  ASSERT_NE(prov, providers.end());
  // The core's own spelling: the profile says "http", the answer "HTTP".
  EXPECT_EQ(prov->type, "Proxy");
  EXPECT_EQ(prov->vehicleType, "HTTP");
  // Writing the record and reading it again must lose nothing.
  EXPECT_EQ(ExternalProvider::fromJson(prov->toJson()), *prov);

  const QList<TrackerInfo> connections = trackerInfosFromConnections(TextJson(frames.reply(ActionMethod::getConnections)));
  // The list may be empty, since getConnections is answered before curl runs; reading it without
  // an error is the main point.
  for (const TrackerInfo& t : connections) EXPECT_FALSE(t.id.isEmpty());
  EXPECT_EQ(Traffic::fromJson(TextJson(frames.reply(ActionMethod::getTotalTraffic))).up >= 0, true);

  // Drive has waited for these kinds of event to arrive. The flags ask for more: at least one of
  // each kind with usable content.
  bool sawRequest = false, sawLog = false, sawDelay = false, sawGeo = false;
  for (const CoreEvent& e : frames.events) {
    switch (e.type) {
      case CoreEventType::request: {
        const TrackerInfo t = TrackerInfo::fromJson(e.data.get());
        // Other connections may be reported too, so just those to nginx's port are checked. The
        // record holds the port as text.
        if (t.metadata.destinationPort == QString::number(web_port_)) {
          sawRequest = true;
          EXPECT_EQ(t.metadata.network, "tcp");
          EXPECT_EQ(t.chains, QStringList{"DIRECT"});
          EXPECT_TRUE(t.start.isValid());
        }
        break;
      }
      case CoreEventType::log: {
        const Log l = Log::fromJson(e.data.get());
        // Once set, the flag stays set, so a later line with an empty payload does no harm.
        sawLog = sawLog || !l.payload.isEmpty();
        break;
      }
      case CoreEventType::delay: {
        const Delay x = Delay::fromJson(e.data.get());
        sawDelay = sawDelay || !x.name.isEmpty();
        break;
      }
      case CoreEventType::geoUpdate: {
        const GeoUpdateEvent g = GeoUpdateEvent::fromJson(e.data.get());
        // An event with updating true reports a start and has no outcome to check.
        if (!g.updating) {
          sawGeo = true;
          // Compared in upper case, so the spelling the core uses in the event does not matter.
          EXPECT_EQ(g.type.toUpper(), "GEOIP");
          // The served file holds the words "not geodata", so the update has to end with an error
          // text.
          EXPECT_TRUE(g.error && !g.error->isEmpty()) << "a file that is not geodata was taken";
        }
        break;
      }
      default: break;
    }
  }
  // Checked one by one, so a failure names the kind of event that was missing.
  EXPECT_TRUE(sawRequest);
  EXPECT_TRUE(sawLog);
  EXPECT_TRUE(sawDelay);
  EXPECT_TRUE(sawGeo);
}

}  // namespace
}  // namespace kalvento
