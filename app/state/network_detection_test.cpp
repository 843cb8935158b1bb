/*
 * Drives the IP check against real local servers while its timers run on a hand-moved clock.
 * Python's http.server hands out reply files, a scripted server holds a request open, and
 * sources() puts three failing sources ahead of those a test names. The container gets clock_ and
 * debouncer_ as overrides, so advance() fires the debounce and the timeout, whereas network
 * answers arrive in real time and have to be polled for. Log lines count how many checks began and
 * ended.
 */
#include "state/network_detection.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

#include "common/app_logger.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"
#include "testing/app_test_util.h"
#include "testing/cells_test_util.h"
#include "testing/app_log_capture.h"
#include "testing/peer.h"
#include "testing/scripted_http_server.h"

namespace kalvento::state::network_test {
namespace {

using cells::Container;
using kalvento::testing::Eventually;
using kalvento::testing::ScriptedServer;

// python3's http.server over a folder of reply files; a missing file is a 404.
class FileServer {
 public:
  // Port 0 lets the system choose a free port, which is then read from the server's start line; -u
  // keeps Python from buffering that line. Output is gathered across reads because the line may
  // come in pieces. If the process ends or 20 seconds pass first, port_ stays 0 and ready() is
  // false.
  explicit FileServer(const QString& dir) {
    p_.start(QString::fromLatin1(::kalvento::testing::kPython),
             {"-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir});
    const QRegularExpression portLine(QStringLiteral("port (\\d+)"));
    QByteArray out;
    QDeadlineTimer deadline(20000);
    while (port_ == 0 && !deadline.hasExpired() && p_.state() != QProcess::NotRunning) {
      p_.waitForReadyRead(200);
      out += p_.readAllStandardOutput();
      const auto m = portLine.match(QString::fromUtf8(out));
      if (m.hasMatch()) port_ = static_cast<quint16>(m.captured(1).toUInt());
    }
  }
  ~FileServer() {
    p_.kill();
    p_.waitForFinished(5000);
  }
  bool ready() const { return port_ != 0; }
  QUrl url(const QString& path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1/%2").arg(port_).arg(path)); }

 private:
  QProcess p_;
  quint16 port_ = 0;
};

using kalvento::testing::LogCapture;

IpSource Source(const QUrl& url, const char* ip, const char* country) {
  return {url, QString::fromLatin1(ip), QString::fromLatin1(country)};
}

class NetworkDetectionTest : public ::testing::Test {
 protected:
  // Members are destroyed from the last to the first: the container goes before the clock and
  // debouncer whose raw addresses it holds, and its disposal can still cancel timers on them.
  QTemporaryDir dir_;
  std::unique_ptr<FileServer> files_;
  ScriptedServer slow_;
  ManualScheduler clock_;
  Debouncer debouncer_{clock_};
  LogCapture logs_;
  std::unique_ptr<Container> c_;

  void SetUp() override {
    put("ipwho.json", R"({"ip": "198.51.100.1", "country_code": "NL"})");
    put("myip.json", R"({"ip": "198.51.100.2", "cc": "FR"})");
    put("ipapi.json", R"({"query": "198.51.100.3", "countryCode": "JP"})");
    put("ipinfo.json", R"({"ip": "198.51.100.4", "country": "BR"})");
    put("garbage.json", "<html>not an answer");
    files_ = std::make_unique<FileServer>(dir_.path());
    ASSERT_TRUE(files_->ready()) << "python3 -m http.server did not start";
    slow_.routes["/slow"] = ::kalvento::testing::Hang();
    start(true);
  }
  void put(const QString& name, const QByteArray& body) {
    QFile f(dir_.filePath(name));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(body);
  }
  // A second call swaps in a fresh container but keeps clock_, debouncer_ and logs_, so log counts
  // run on across it.
  void start(bool init) {
    AppState s = AppState::atStart(Brightness::light, kLinuxOsMajorVersion);
    s.isInit = init;
    c_ = kalvento::testing::StartContainer(s, Config{},
                                           {schedulerProvider.overrideWithValue(&clock_),
                                            debouncerProvider.overrideWithValue(&debouncer_)});
  }
  // The failing sources first, then the given answers.
  void sources(QList<IpSource> answers, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    Request::Options o;
    o.ipTimeLimit = limit;
    // Three ways to fail: a 404, a body that is not JSON and a port that refuses the connection.
    o.sources = {Source(files_->url("missing.json"), "ip", "country"),
                 Source(files_->url("garbage.json"), "ip", "country"),
                 Source(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(::kalvento::testing::ClosedPort())), "ip",
                        "country")};
    o.sources += answers;
    c_->notifier(ipRequestProvider)->setState(std::make_shared<Request>(o));
  }
  IpSource slow() const { return Source(slow_.url("/slow"), "ip", "country"); }
  NetworkDetectionState state() { return c_->read(networkDetectionProvider); }
  std::shared_ptr<NetworkDetection> detection() { return c_->notifier(networkDetectionProvider); }
  // Without an address the state stays loading until clock_ moves, so while the clock stands still
  // this turns true through a found address and runs out of time otherwise.
  bool settled() {
    return Eventually([&] { return !state().isLoading; }, 15000);
  }
  void running(bool on) {
    c_->notifier(runTimeProvider)->setState(on ? std::optional<qint64>(1000) : std::nullopt);
    c_->notifier(coreStatusProvider)->setState(on ? CoreStatus::connected : CoreStatus::disconnected);
    ASSERT_EQ(c_->read(isStartProvider), on);
  }
};

TEST_F(NetworkDetectionTest, EachReplyShapeGivesTheAddressPastTheFailingSources) {
  struct Row {
    const char* file;
    const char* ip;
    const char* country;
    IpInfo want;
  };
  const Row rows[] = {{"ipwho.json", "ip", "country_code", {"198.51.100.1", "NL"}},
                      {"myip.json", "ip", "cc", {"198.51.100.2", "FR"}},
                      {"ipapi.json", "query", "countryCode", {"198.51.100.3", "JP"}},
                      {"ipinfo.json", "ip", "country", {"198.51.100.4", "BR"}}};
  for (const Row& r : rows) {
    start(true);
    // slow() hangs, so the address has to come from the file source behind it.
    sources({slow(), Source(files_->url(r.file), r.ip, r.country)});
    detection()->startCheck();
    clock_.advance(milliseconds(300));
    ASSERT_TRUE(settled()) << r.file;
    EXPECT_EQ(state().ipInfo, r.want) << r.file;
  }
  // logs_ spans the rows, so one check for each of the four gives 4. The second count matches a
  // printed address, since an empty result would read "data: null".
  EXPECT_EQ(logs_.count("[APP] checkIp start"), 4);
  EXPECT_EQ(logs_.count("[APP] checkIp res: Result(data: IpInfo("), 4);
}

TEST_F(NetworkDetectionTest, CallsWithin300MsMakeOneCheckAfterTheLast) {
  sources({Source(files_->url("ipinfo.json"), "ip", "country")});
  detection()->startCheck();
  clock_.advance(milliseconds(100));
  detection()->startCheck();
  // The second call at 100 ms restarts the wait, moving the check from 300 to 400 ms: at 399
  // nothing has run, at 400 it has.
  clock_.advance(milliseconds(299));
  EXPECT_EQ(logs_.count("[APP] checkIp start"), 0);
  clock_.advance(milliseconds(1));
  EXPECT_EQ(logs_.count("[APP] checkIp start"), 1);
  ASSERT_TRUE(settled());
  clock_.advance(milliseconds(1000));
  EXPECT_EQ(logs_.count("[APP] checkIp start"), 1);
}

TEST_F(NetworkDetectionTest, NothingRunsBeforeTheCoreIsInitialised) {
  start(false);
  Request::Options o;
  o.sources = {slow()};
  c_->notifier(ipRequestProvider)->setState(std::make_shared<Request>(o));
  // _checkIp returns at the init test, before it opens a session, so neither a log line nor a
  // request appears and the state is still the one build() gave.
  detection()->startCheck();
  clock_.advance(milliseconds(300));
  ::kalvento::testing::Settle(100);
  EXPECT_EQ(logs_.count("[APP] checkIp start"), 0);
  EXPECT_TRUE(slow_.targets.isEmpty());
  EXPECT_EQ(state(), (NetworkDetectionState{true, std::nullopt}));
}

TEST_F(NetworkDetectionTest, AResultOvertakenByANewerCheckIsDropped) {
  sources({slow()});
  detection()->startCheck();
  clock_.advance(milliseconds(300));
  ASSERT_TRUE(Eventually([&] { return slow_.targets.size() == 1; }));
  const int first = detection()->checkNumber();
  // Replaces the Request while the first check still awaits the old one. The new check resets the
  // session once, hence first + 1 below.
  sources({Source(files_->url("myip.json"), "ip", "cc")});
  detection()->startCheck();
  clock_.advance(milliseconds(300));
  EXPECT_EQ(detection()->checkNumber(), first + 1);
  ASSERT_TRUE(settled());
  EXPECT_EQ(state().ipInfo, (IpInfo{"198.51.100.2", "FR"}));
  // The first check came back cancelled and wrote nothing, not even a timeout timer.
  ASSERT_TRUE(Eventually([&] { return logs_.count("[APP] checkIp res: ") == 2; }));
  EXPECT_EQ(clock_.pending(), 0);
  EXPECT_TRUE(Eventually([&] { return slow_.closedByClient == 1; }));
}

TEST_F(NetworkDetectionTest, EveryLookupFailingShowsTheTimeoutTwoSecondsLater) {
  sources({});
  detection()->startCheck();
  clock_.advance(milliseconds(300));
  // The timer is started in the same run that logs the result, so once the line is seen the full
  // 2000 ms lie ahead: 1999 still shows loading, 1 more ends it.
  ASSERT_TRUE(Eventually([&] { return logs_.count("[APP] checkIp res: ") == 1; }));
  EXPECT_TRUE(state().isLoading);
  clock_.advance(milliseconds(1999));
  EXPECT_TRUE(state().isLoading);
  clock_.advance(milliseconds(1));
  EXPECT_EQ(state(), (NetworkDetectionState{false, std::nullopt}));
}

TEST_F(NetworkDetectionTest, ANewCheckWithinTheTwoSecondsPreventsTheTimeout) {
  sources({});
  detection()->startCheck();
  clock_.advance(milliseconds(300));
  ASSERT_TRUE(Eventually([&] { return logs_.count("[APP] checkIp res: ") == 1; }));
  // Counted from the first result, whose timeout is due at 2000 ms: the new call comes at 1000,
  // its check starts at 1300 and cancels that timer, and the last advance reaches 2800.
  clock_.advance(milliseconds(1000));
  sources({slow()});
  detection()->startCheck();
  clock_.advance(milliseconds(300));
  EXPECT_EQ(logs_.count("[APP] checkIp start"), 2);
  clock_.advance(milliseconds(1500));  // past the first check's two seconds
  EXPECT_EQ(state(), (NetworkDetectionState{true, std::nullopt}));
  // Disposal cancels the lookup still waiting.
  ASSERT_TRUE(Eventually([&] { return slow_.targets.size() == 1; }));
  c_.reset();
  EXPECT_TRUE(Eventually([&] { return slow_.closedByClient == 1; }));
}

TEST_F(NetworkDetectionTest, StoppedWithAKnownAddressASecondCheckEndsAtOnce) {
  sources({Source(files_->url("ipwho.json"), "ip", "country_code")});
  detection()->startCheck();  // the first check runs though the connection is stopped
  clock_.advance(milliseconds(300));
  ASSERT_TRUE(settled());
  const NetworkDetectionState known = state();
  ASSERT_TRUE(known.ipInfo);
  // Stopped before and now, with an address in the state: _checkIp returns ahead of its start
  // line, so the count stays at 1.
  detection()->startCheck();
  clock_.advance(milliseconds(300));
  EXPECT_EQ(logs_.count("[APP] checkIp start"), 1);
  EXPECT_EQ(state(), known);
  // Running, it always looks again.
  running(true);
  for (int i = 0; i < 2; ++i) {
    detection()->startCheck();
    // The check starts inside advance() and sets loading before its first wait, so settled() can't
    // be satisfied by the previous result.
    clock_.advance(milliseconds(300));
    ASSERT_TRUE(settled());
  }
  EXPECT_EQ(logs_.count("[APP] checkIp start"), 3);
  EXPECT_EQ(state(), known);
}

}  // namespace
}  // namespace kalvento::state::network_test
