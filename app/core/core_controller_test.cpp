// The request layer over a scripted server and a clock of the test's: the
// answers given when no reply comes, reply matching, and send failures.

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/bridge_test_util.h"
#include "core/core_service.h"
#include "core/socket_core_controller.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

using std::chrono::milliseconds;
using testing::Eventually;
using testing::ScriptedNative;
using testing::Spawn;

// Joins the real service and controller to a scripted transport and a clock that moves only when a
// test advances it. The tests play the core's part by feeding frames to native and reading what it
// was sent.
class ControllerTest : public ::testing::Test {
 protected:
  // Clock and native are declared before the service that points to them, so they are destroyed
  // after it; the controller, which refers to the service, goes first.
  ManualScheduler clock;
  ScriptedNative native;
  QTemporaryDir home;
  std::unique_ptr<CoreService> service;
  std::unique_ptr<SocketCoreController> controller;

  void SetUp() override {
    service = std::make_unique<CoreService>(CoreServiceOptions{
        .program = QStringLiteral("/nonexistent/KalventoCore"),
        .socketPath = home.filePath(QStringLiteral("s.sock")),
        .native = &native,
        .scheduler = &clock,
    });
    controller = std::make_unique<SocketCoreController>(
        *service, SocketCoreController::Options{home.filePath(QStringLiteral("home")), home.filePath(QStringLiteral("profiles")),
                                                home.filePath(QStringLiteral("assets"))});
  }

  // A server that is ready and has the core connected, which never answers.
  void connect() {
    // Ends once the ready frame arrives, which ScriptedNative queues by itself. The connected
    // frame is played by hand because autoConnect is off.
    testing::Await(service->transport().init());
    native.play(native.runs.size() - 1, ipc::kindFrame(ipc::FrameKind::connected));
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(service->isCompleted());
  }
  // The index counts from 0 over all sends of the test, not per method.
  Json sentAction(int i) const { return Json::parse(native.sent.at(i).toStdString()); }
  // Answers the i-th request sent.
  void reply(int i, const Json& data, int code = 0) {
    // The id and method are copied from the request, as the core would do, so that the service can
    // find the waiting caller. A code other than 0 marks a failure.
    const Json a = sentAction(i);
    Json r = {{"id", a["id"]}, {"method", a["method"]}, {"data", data}, {"code", code}};
    native.play(native.runs.size() - 1, ipc::kindFrame(ipc::FrameKind::data, QByteArray::fromStdString(r.dump())));
  }
};

// Every operation and what it gives without an answer.
struct Defaults {
  std::shared_ptr<testing::Outcome<bool>> init, isInit, requestGc, closeConnections, resetConnections, closeConnection,
      startListener, stopListener, tunReady;
  std::shared_ptr<testing::Outcome<QString>> validateConfig, setupConfig, updateConfig, changeProxy, updateGeoData,
      deleteFile;
  std::shared_ptr<testing::Outcome<Json>> getConfig, getTunStatus;
  std::shared_ptr<testing::Outcome<ProxiesData>> getProxies;
  std::shared_ptr<testing::Outcome<Traffic>> getTraffic, getTotalTraffic;
  std::shared_ptr<testing::Outcome<Delay>> getDelay;
  std::shared_ptr<testing::Outcome<QList<TrackerInfo>>> getConnections;
  std::shared_ptr<testing::Outcome<QList<ExternalProvider>>> getExternalProviders;
  std::shared_ptr<testing::Outcome<std::optional<ExternalProvider>>> getExternalProvider;
  std::shared_ptr<testing::Outcome<qint64>> getMemory;

  // Spawn runs each task up to its first suspension, so after the constructor all 25 operations
  // are under way at the same moment of the clock.
  explicit Defaults(SocketCoreController& c) {
    init = Spawn(c.init(14));
    isInit = Spawn(c.isInit());
    requestGc = Spawn(c.requestGc());
    validateConfig = Spawn(c.validateConfig(QStringLiteral("/x.yaml")));
    setupConfig = Spawn(c.setupConfig(SetupParams{}));
    updateConfig = Spawn(c.updateConfig(UpdateParams{}));
    getConfig = Spawn(c.getConfig(7));
    getProxies = Spawn(c.getProxies());
    changeProxy = Spawn(c.changeProxy(ChangeProxyParams{}));
    getTraffic = Spawn(c.getTraffic(true));
    getTotalTraffic = Spawn(c.getTotalTraffic(false));
    getDelay = Spawn(c.getDelay(QStringLiteral("https://t.example/204"), QStringLiteral("node")));
    getConnections = Spawn(c.getConnections());
    closeConnections = Spawn(c.closeConnections());
    resetConnections = Spawn(c.resetConnections());
    closeConnection = Spawn(c.closeConnection(QStringLiteral("id")));
    getExternalProviders = Spawn(c.getExternalProviders());
    getExternalProvider = Spawn(c.getExternalProvider(QStringLiteral("p")));
    updateGeoData = Spawn(c.updateGeoData(QStringLiteral("GEOIP")));
    startListener = Spawn(c.startListener());
    stopListener = Spawn(c.stopListener());
    getMemory = Spawn(c.getMemory());
    getTunStatus = Spawn(c.getTunStatus());
    deleteFile = Spawn(c.deleteFile(QStringLiteral("/x")));
    tunReady = Spawn(c.tunReady());
  }

  // An operation added above must be added here too, or a test could go on while it still waits.
  bool allDone() const {
    for (bool d : {init->done, isInit->done, requestGc->done, validateConfig->done, setupConfig->done,
                   updateConfig->done, getConfig->done, getProxies->done, changeProxy->done, getTraffic->done,
                   getTotalTraffic->done, getDelay->done, getConnections->done, closeConnections->done,
                   resetConnections->done, closeConnection->done, getExternalProviders->done,
                   getExternalProvider->done, updateGeoData->done, startListener->done, stopListener->done,
                   getMemory->done, getTunStatus->done, deleteFile->done, tunReady->done})
      if (!d) return false;
    return true;
  }

  void expectDefaults() const {
    EXPECT_EQ(init->value, false);
    EXPECT_EQ(isInit->value, false);
    EXPECT_EQ(requestGc->value, false);
    // A document must not pass for accepted when the core was silent, so this throws instead of
    // returning the empty text that means acceptance.
    EXPECT_EQ(validateConfig->errorCode(), QString::fromLatin1(kCoreNoAnswer));
    EXPECT_EQ(validateConfig->errorMessage(), "CORE_VALIDATE_NO_RESPONSE");
    // Not empty for the same reason: an empty text is what a successful update returns.
    EXPECT_EQ(setupConfig->value, "CORE_SETUP_NO_RESPONSE");
    EXPECT_EQ(updateConfig->value, "CORE_UPDATE_NO_RESPONSE");
    EXPECT_EQ(getConfig->errorCode(), QString::fromLatin1(kCoreNoAnswer));
    ASSERT_TRUE(getProxies->value);
    EXPECT_TRUE(getProxies->value->proxies.empty());
    EXPECT_TRUE(getProxies->value->all.isEmpty());
    EXPECT_EQ(changeProxy->value, "");
    EXPECT_EQ(getTraffic->value, (Traffic{0, 0}));
    EXPECT_EQ(getTotalTraffic->value, (Traffic{0, 0}));
    // The name and url are those asked for; -1 stands in for the measured value.
    EXPECT_EQ(getDelay->value, (Delay{QStringLiteral("node"), QStringLiteral("https://t.example/204"), -1}));
    // Silence is an error here, whereas getProxies and getExternalProviders give empty results.
    EXPECT_EQ(getConnections->errorCode(), "FORMAT_ERROR");
    EXPECT_EQ(closeConnections->value, false);
    EXPECT_EQ(resetConnections->value, false);
    EXPECT_EQ(closeConnection->value, false);
    ASSERT_TRUE(getExternalProviders->value);
    EXPECT_TRUE(getExternalProviders->value->isEmpty());
    // Two optionals are nested: the outer one says that the call returned, the inner one that it
    // found no provider.
    ASSERT_TRUE(getExternalProvider->value);
    EXPECT_FALSE(getExternalProvider->value->has_value());
    EXPECT_EQ(updateGeoData->value, "");
    EXPECT_EQ(startListener->value, false);
    EXPECT_EQ(stopListener->value, false);
    EXPECT_EQ(getMemory->value, 0);
    EXPECT_EQ(getTunStatus->value, Json::object());
    EXPECT_EQ(deleteFile->value, "");
    EXPECT_EQ(tunReady->value, false);
  }
};

TEST_F(ControllerTest, WithoutACoreEveryOperationGivesItsDefaultAfterTenSeconds) {
  testing::LogCapture logs;
  Defaults d(*controller);
  // One millisecond short of the 10 s wait for a connection, to pin the limit from both sides.
  clock.advance(milliseconds(9999));
  EXPECT_FALSE(d.getMemory->done);
  clock.advance(milliseconds(1));
  ASSERT_TRUE(d.allDone());
  d.expectDefaults();
  // The requests ended while waiting for the connection, so none reached the transport.
  EXPECT_TRUE(native.sent.isEmpty());
  EXPECT_TRUE(logs.has("Invoke pre getMemory timeout"));
}

TEST_F(ControllerTest, WithACoreThatNeverAnswersEveryOperationGivesItsDefault) {
  connect();
  Defaults d(*controller);
  // One send for each operation in Defaults. The wait runs in real time while the test clock
  // stands still, so no limit can pass before all are out.
  ASSERT_TRUE(Eventually([&] { return native.sent.size() == 25; }, 1000)) << native.sent.size();
  clock.advance(milliseconds(6000));
  EXPECT_TRUE(d.getDelay->done);  // its own limit
  EXPECT_FALSE(d.getMemory->done);
  // Together with the 6 s above this makes 180 s, by which the longest limit has passed.
  clock.advance(milliseconds(174'000));
  ASSERT_TRUE(d.allDone());
  d.expectDefaults();
  // Each entry leaves 0.3 s after its limit.
  EXPECT_GT(service->pendingReplies(), 0);
  // An entry whose limit fell at 180 s is gone at 180.3 s.
  clock.advance(milliseconds(300));
  EXPECT_EQ(service->pendingReplies(), 0);
}

TEST_F(ControllerTest, RepliesMatchByIdInAnyOrderAndOnlyOnce) {
  connect();
  auto memory = Spawn(controller->getMemory());
  auto traffic = Spawn(controller->getTraffic(true));
  auto gc = Spawn(controller->requestGc());
  ASSERT_EQ(native.sent.size(), 3);
  const Json a = sentAction(0), b = sentAction(1), c = sentAction(2);
  EXPECT_EQ(a["method"], "getMemory");
  EXPECT_EQ(b["method"], "getTraffic");
  EXPECT_EQ(b["data"], true);
  EXPECT_TRUE(QString::fromStdString(a["id"].get<std::string>()).startsWith("getMemory#"));
  // Answered in the reverse of the sending order, so matching by position would hand the values to
  // the wrong callers.
  reply(2, true);
  // The data is a string holding JSON text, not an object; the memory reply is likewise a number
  // written as text.
  reply(1, R"({"up":3,"down":4})");
  reply(0, "123456");
  reply(0, "999");  // a second reply changes nothing
  ASSERT_TRUE(memory->done && traffic->done && gc->done);
  EXPECT_EQ(memory->value, 123456);
  EXPECT_EQ(traffic->value, (Traffic{3, 4}));
  EXPECT_EQ(gc->value, true);
}

// The readings are kept by their text: the same text again gives the same
// numbers, any other is read, and nothing of one kind leaks into the other.
TEST_F(ControllerTest, TrafficRepliesInTurnGiveTheirOwnNumbers) {
  connect();
  struct Case {
    bool total;
    Json data;  // the core's reply
    std::optional<Traffic> value;  // none: a format error
  };
  // Neighbouring rows matter. The third repeats a text under the other kind; the fifth returns to
  // a traffic text after totals have changed. Empty and null give zeros without spoiling the
  // reading that follows. Each broken text comes twice, so that a failure is not answered from an
  // earlier reading the second time. The last row has the same numbers in another key order, hence
  // a new text.
  const std::vector<Case> cases = {
      {false, R"({"up":1,"down":2})", Traffic{1, 2}},
      {false, R"({"up":1,"down":2})", Traffic{1, 2}},
      {true, R"({"up":1,"down":2})", Traffic{1, 2}},
      {true, R"({"up":7,"down":9})", Traffic{7, 9}},
      {false, R"({"up":1,"down":2})", Traffic{1, 2}},
      {false, R"({"up":0,"down":5})", Traffic{0, 5}},
      {false, "", Traffic{0, 0}},
      {false, R"({"up":0,"down":5})", Traffic{0, 5}},
      {false, nullptr, Traffic{0, 0}},
      {false, R"({"up":0,"down":5)", std::nullopt},
      {false, R"({"up":0,"down":5)", std::nullopt},
      {false, R"({"up":0,"down":5})", Traffic{0, 5}},
      {true, R"({"up":"x","down":5})", std::nullopt},
      {true, R"({"up":"x","down":5})", std::nullopt},
      {true, R"({"up":7,"down":9})", Traffic{7, 9}},
      {true, R"({"down":9,"up":7})", Traffic{7, 9}},
  };
  // Each round sends one request and answers it before the next, so the row number is also the
  // index of the send.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& k = cases[i];
    auto got = Spawn(k.total ? controller->getTotalTraffic(false) : controller->getTraffic(true));
    EXPECT_EQ(sentAction(int(i))["method"], k.total ? "getTotalTraffic" : "getTraffic");
    reply(int(i), k.data);
    // No event loop runs in between: the reply is decoded and the caller resumed within reply().
    ASSERT_TRUE(got->done) << i;
    if (k.value) {
      EXPECT_EQ(got->value, k.value) << i;
    } else {
      EXPECT_FALSE(got->value.has_value()) << i;
      EXPECT_EQ(got->errorCode(), "FORMAT_ERROR") << i;
    }
  }
}

TEST_F(ControllerTest, RepliesAndTheirDecoding) {
  connect();
  auto config = Spawn(controller->getConfig(7));
  auto failed = Spawn(controller->getConfig(8));
  auto update = Spawn(controller->updateConfig(UpdateParams{}));
  auto delay = Spawn(controller->getDelay(QStringLiteral("u"), QStringLiteral("n")));
  ASSERT_EQ(native.sent.size(), 4);
  // The core is given the path of the profile's file, built from the id: 7 becomes
  // profiles/7.yaml.
  EXPECT_EQ(sentAction(0)["data"], home.filePath(QStringLiteral("profiles/7.yaml")).toStdString());
  // Only the key "rule" is renamed to "rules"; the value "rule" under "mode" must stay.
  reply(0, Json{{"mode", "rule"}, {"rule", {"MATCH,DIRECT"}}});
  // The non-zero code turns the data into the message of a kCoreFailure error.
  reply(1, "open 8.yaml: no such file", -1);
  reply(2, "");
  reply(3, R"({"url":"u","name":"n","value":42})");
  // The map is copied on a worker.
  ASSERT_TRUE(Eventually([&] { return config->done; }));
  ASSERT_TRUE(config->value);
  EXPECT_EQ(*config->value, (Json{{"mode", "rule"}, {"rules", {"MATCH,DIRECT"}}}));
  EXPECT_EQ(failed->errorCode(), QString::fromLatin1(kCoreFailure));
  EXPECT_EQ(failed->errorMessage(), "open 8.yaml: no such file");
  EXPECT_EQ(update->value, "");
  EXPECT_EQ(delay->value, (Delay{QStringLiteral("n"), QStringLiteral("u"), 42}));
}

// The caller holds its reply's data alone from the moment it resumes:
// taking the document apart then moves it (a share left with the message
// being handled made a worker copy a line's report of megabytes whole).
TEST_F(ControllerTest, AReplysDocumentIsTheCallersAloneWhenItResumes) {
  connect();
  bool done = false, moved = false;
  // The lambda needs a name that outlives the coroutine, which reaches done, moved and the fixture
  // through the closure object.
  auto asking = [&]() -> QCoro::Task<void> {
    std::optional<ActionResult> r = co_await service->request(ActionMethod::getProxies);
    if (r) {
      JsonValue data = std::move(r->data);
      // Drops the rest of the reply, so that data is the only share left on the caller's side.
      r.reset();
      // The address of the characters serves as the witness: a move keeps the buffer where it is,
      // a copy has to allocate another.
      const char* at = data.get()["proxies"]["a"]["name"].get_ref<const std::string&>().data();
      const Json taken = std::move(data).take();
      moved = taken["proxies"]["a"]["name"].get_ref<const std::string&>().data() == at;
    }
    done = true;
  };
  QCoro::Task<void> t = asking();
  ASSERT_EQ(native.sent.size(), 1);
  // At 200 characters the name is too long for a string's inline storage and lies in a heap
  // buffer.
  reply(0, Json{{"proxies", {{"a", {{"name", std::string(200, 'n')}}}}}, {"all", Json::array()}});
  ASSERT_TRUE(Eventually([&] { return done; }));
  EXPECT_TRUE(moved);
}

TEST_F(ControllerTest, AFailedSendGivesTheDefaultAtOnce) {
  connect();
  // A non-empty text from sendIpcMessage means that the send failed.
  native.sendError = QStringLiteral("write: broken pipe");
  auto update = Spawn(controller->updateConfig(UpdateParams{}));
  auto memory = Spawn(controller->getMemory());
  // Done without advancing the clock, so a failed send doesn't wait for the reply's limit.
  EXPECT_TRUE(update->done);
  EXPECT_EQ(update->value, "CORE_UPDATE_NO_RESPONSE");
  EXPECT_EQ(memory->value, 0);
}

TEST_F(ControllerTest, AShutdownReleasesEveryWaitingRequest) {
  connect();
  auto setup = Spawn(controller->setupConfig(SetupParams{}));
  auto listener = Spawn(controller->stopListener());
  EXPECT_FALSE(setup->done);
  // The clock is not moved, so it is the shutdown that ends both requests, with the same results
  // as when no answer comes.
  testing::Await(service->shutdown());
  EXPECT_EQ(setup->value, "CORE_SETUP_NO_RESPONSE");
  EXPECT_EQ(listener->value, false);
  EXPECT_FALSE(service->isCompleted());
}

TEST_F(ControllerTest, ARequestBeforeTheConnectionLeavesWhenItComes) {
  // The server is ready but no core has connected, so requests have to wait.
  testing::Await(service->transport().init());
  auto gc = Spawn(controller->requestGc());
  // Well within the 10 s wait, so the request is still alive when the connection comes.
  clock.advance(milliseconds(3000));
  EXPECT_TRUE(native.sent.isEmpty());
  native.play(0, ipc::kindFrame(ipc::FrameKind::connected));
  ASSERT_EQ(native.sent.size(), 1);
  reply(0, true);
  EXPECT_EQ(gc->value, true);
}

TEST_F(ControllerTest, SendsWaitingForTheConnectionLeaveInTheOrderTheyWereMade) {
  testing::Await(service->transport().init());
  // Requests waiting for the connection and sends queued for it, interleaved.
  auto memory = Spawn(controller->getMemory());
  // Called without Spawn, as there is no outcome to keep; it still has to hold its place among the
  // requests.
  controller->startLog();
  auto direct = Spawn(service->invoke(ActionMethod::getIsInit, {}, milliseconds(20'000)));
  controller->resetTraffic();
  // Its limit of 1000 ms passes before the connection comes, so it must leave the queue and never
  // be sent.
  auto stale = Spawn(service->invoke(ActionMethod::getTunStatus, {}, milliseconds(1000)));
  auto gc = Spawn(controller->requestGc());
  clock.advance(milliseconds(1500));  // the stale send's limit passes
  EXPECT_TRUE(stale->done);
  EXPECT_FALSE(stale->value->has_value());
  EXPECT_TRUE(native.sent.isEmpty());
  native.play(0, ipc::kindFrame(ipc::FrameKind::connected));
  // Six sends were made and the stale one dropped out, which leaves five.
  ASSERT_EQ(native.sent.size(), 5);
  std::vector<std::string> methods;
  for (int i = 0; i < 5; ++i) methods.push_back(sentAction(i)["method"]);
  // The order of the calls above, without getTunStatus; requestGc goes out under the name forceGc.
  EXPECT_EQ(methods, (std::vector<std::string>{"getMemory", "startLog", "getIsInit", "resetTraffic", "forceGc"}));
  // Index 2 is getIsInit, the direct invoke.
  reply(2, true);
  ASSERT_TRUE(direct->done && direct->value->has_value());
  EXPECT_EQ((*direct->value)->data.get(), true);

  // A send still queued when the service goes is freed with it (the asan
  // build's leak check sees one that is not).
  native.play(0, ipc::kindFrame(ipc::FrameKind::disconnected));
  // Made after the disconnect, so it is queued and the count stays at five.
  controller->startLog();
  EXPECT_EQ(native.sent.size(), 5);
  testing::Await(service->shutdown());  // the unanswered requests end
  EXPECT_TRUE(memory->done && gc->done);
}

// Covers the three cases: a file already in home is kept, an absent one is copied from assets, and
// one found in neither place is only logged. No connection is needed, as only files are touched.
TEST_F(ControllerTest, InitGeoCopiesOnlyWhatIsMissingAndShipped) {
  QDir().mkpath(home.filePath(QStringLiteral("assets")));
  QDir().mkpath(home.filePath(QStringLiteral("home")));
  const auto write = [](const QString& path, const QByteArray& bytes) {
    // The file closes when the helper returns, which flushes the bytes before initGeo reads them.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
  };
  write(home.filePath(QStringLiteral("assets/GEOIP.dat")), "shipped geoip");
  write(home.filePath(QStringLiteral("assets/ASN.mmdb")), "shipped asn");
  write(home.filePath(QStringLiteral("home/GEOIP.dat")), "kept");
  testing::LogCapture logs;
  controller->initGeo();
  const auto read = [](const QString& path) {
    QFile f(path);
    // A file that can't be opened reads as empty, which differs from each text expected below.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  // The two texts differ on purpose: an overwrite would show "shipped geoip" here.
  EXPECT_EQ(read(home.filePath(QStringLiteral("home/GEOIP.dat"))), "kept");
  EXPECT_EQ(read(home.filePath(QStringLiteral("home/ASN.mmdb"))), "shipped asn");
  // A file that is not shipped must not leave an empty one behind in home.
  EXPECT_FALSE(QFile::exists(home.filePath(QStringLiteral("home/GEOSITE.dat"))));
  EXPECT_TRUE(logs.has("GEOSITE.dat is not shipped"));
  EXPECT_TRUE(logs.has("GEOIP.quorndb is not shipped"));
}

}  // namespace
}  // namespace kalvento
