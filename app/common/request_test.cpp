/*
 * Runs the request service against scripted HTTP servers and checks the results, the exceptions,
 * the log lines and what the servers saw. A test sets up routes, builds a Request from its Options
 * and waits for the coroutine with testing::Await. Log captures are opened before the calls whose
 * lines are counted. Expected failures are either turned into a code and message pair by
 * FailureOf, or caught directly where the error kind or HTTP status matters.
 */
#include "common/request.h"

#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "common/app_logger.h"
#include "testing/app_test_util.h"
#include "testing/app_log_capture.h"
#include "testing/scripted_http_server.h"

namespace kalvento {
namespace {

using testing::Answer;
using testing::ClosedPort;
using testing::Hang;
using testing::LogCapture;
using testing::ScriptedServer;

// The default member names fit most routes below; a source with other names passes its own.
IpSource Source(const QUrl& url, const char* ip = "ip", const char* country = "country_code") {
  return {url, QString::fromLatin1(ip), QString::fromLatin1(country)};
}

TEST(IpCheck, TheFirstProperAnswerWinsAndTheRestAreAborted) {
  ScriptedServer server;
  // The address is a JSON number, which parseIpInfo refuses, so this counts as "invalid json"
  // although the status is 200.
  server.routes["/number"] = Answer(200, R"({"ip": 203, "country_code": "US"})");
  server.routes["/nobody"] = Answer(204, "");
  server.routes["/broken"] = Answer(500, "oops");
  // The only proper answer. It has to arrive after the failures, because once it wins the handle
  // is cancelled and later endings are no longer logged, which would upset the counts below.
  server.routes["/late"] = Answer(200, R"({"query": "203.0.113.7", "countryCode": "DE"})", {}, 150);
  // Never answers, so it is still open when the winner is found and shows that the losers are
  // aborted.
  server.routes["/hang"] = Hang();
  Request::Options o;
  o.sources = {Source(server.url("/number")), Source(server.url("/nobody")), Source(server.url("/broken")),
               Source(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(ClosedPort()))),
               Source(server.url("/late"), "query", "countryCode"), Source(server.url("/hang"))};
  Request r(o);
  LogCapture logs;
  CancelHandle handle;
  const IpCheckResult result = testing::Await(r.checkIp(handle));
  EXPECT_TRUE(result.ok);
  ASSERT_TRUE(result.data.has_value());
  EXPECT_EQ(*result.data, (IpInfo{"203.0.113.7", "DE"}));
  EXPECT_EQ(result.message, "");
  // The test never cancels the handle: checkIp does so itself, and the copy passed in shares its
  // state with this one.
  EXPECT_TRUE(handle.cancelled());
  // The number, the server error and the refused port are failures; 204 is "empty".
  EXPECT_EQ(logs.count(LogLevel::info, "[APP] checkIp data empty"), 1);
  EXPECT_EQ(logs.count(LogLevel::warning, "[APP] checkIp error "), 3);
  EXPECT_TRUE(logs.any("invalid json"));
  // The request still waiting was aborted with the handle.
  EXPECT_TRUE(testing::Eventually([&] { return server.closedByClient == 1; }));
  EXPECT_EQ(server.userAgents.value(0), Request::kBrowserUserAgent);
}

TEST(IpCheck, EverySourceTimingOutGivesOkWithoutData) {
  std::vector<std::unique_ptr<ScriptedServer>> servers;
  Request::Options o;
  // Replaces the default of 10 s per source to keep the test short.
  o.ipTimeLimit = std::chrono::milliseconds(300);
  // Options start out with the seven public services; clearing them keeps the test from asking any
  // of those.
  o.sources.clear();
  for (int i = 0; i < 7; ++i) {
    servers.push_back(std::make_unique<ScriptedServer>());
    servers.back()->routes["/json"] = Hang();
    o.sources.append(Source(servers.back()->url("/json")));
  }
  Request r(o);
  LogCapture logs;
  QElapsedTimer clock;
  clock.start();
  const IpCheckResult result = testing::Await(r.checkIp());
  // Holds because the per-source timer is precise: a coarse one might fire 5 percent early, at 285
  // ms.
  EXPECT_GE(clock.elapsed(), 300);
  // Well under the default limit of 10 s, so the 300 ms option must have taken effect.
  EXPECT_LT(clock.elapsed(), 5000);
  EXPECT_TRUE(result.ok);
  EXPECT_FALSE(result.data.has_value());
  // The slot is filled only at the seventh failure, so all seven lines are logged before the
  // result is out.
  EXPECT_EQ(logs.count(LogLevel::warning, "[APP] checkIp error "), 7);
  EXPECT_TRUE(logs.any("no answer within 300 ms"));
}

TEST(IpCheck, CancellingTheHandleGivesCancelled) {
  ScriptedServer server;
  server.routes["/json"] = Hang();
  Request::Options o;
  // Both requests hang, so before the time limit only the cancellation can end the check.
  o.sources = {Source(server.url("/json")), Source(server.url("/json"))};
  Request r(o);
  LogCapture logs;
  CancelHandle handle;
  // Await holds up the test body while events go on being handled, so the cancellation has to come
  // from a timer.
  QTimer::singleShot(100, [&] { handle.cancel(); });
  const IpCheckResult result = testing::Await(r.checkIp(handle));
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "cancelled");
  // Aborted requests take the cancelled branch, which logs nothing.
  EXPECT_EQ(logs.count(LogLevel::warning, "[APP] checkIp error "), 0);
  // A handle cancelled before the check asks nobody. What the aborted
  // requests had sent reaches the server first.
  testing::Settle(300);
  const int asked = static_cast<int>(server.targets.size());
  EXPECT_EQ(testing::Await(r.checkIp(handle)).message, "cancelled");
  // Gives a request sent by mistake time to reach the server before the count is compared.
  testing::Settle();
  EXPECT_EQ(server.targets.size(), asked);
}

TEST(Download, BytesHeadersAndTheUserAgentCurrentAtEachRequest) {
  ScriptedServer server;
  // The length is given because the body holds a NUL byte; without it the array would end after
  // the first letter. The six bytes are a, NUL, b, 0xff, CR and LF.
  const QByteArray body("a\0b\xff\r\n", 6);
  // The encoded name decodes to ../../.config/profile, a line feed and .yaml. Dropping the
  // separators and the control character leaves two dots, two dots and .configprofile.yaml, hence
  // the five leading dots expected below.
  server.routes["/sub"] = Answer(200, body,
                                {{"Content-Disposition", "attachment; filename*=UTF-8''..%2F..%2F.config%2Fprofile%0A.yaml"},
                                 {"Subscription-Userinfo", "upload=1; download=2; total=3; expire=4"}});
  // A file name of a lone separator has nothing left once that is removed, so fileName() gives no
  // value.
  server.routes["/plain"] = Answer(200, "name: \xc3\xa9t\xc3\xa9\n", {{"Content-Disposition", "attachment; filename=\"/\""}});
  QString ua = QStringLiteral("Pellora/v1.0 vantor-verge Platform/linux");
  Request::Options o;
  // Captures ua by reference, so the assignment further down changes what the next request sends.
  o.userAgent = [&] { return ua; };
  Request r(o);
  const HttpResponse first = testing::Await(r.getFileResponseForUrl(server.url("/sub?token=abc").toString()));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, body);
  // The server sent this name in mixed case; the lower-case lookup finds it because stored names
  // are lowered.
  EXPECT_EQ(first.header("subscription-userinfo").value_or(""), "upload=1; download=2; total=3; expire=4");
  // The server picks the name; nothing of it may lead out of the directory.
  EXPECT_EQ(first.fileName().value_or(""), ".....configprofile.yaml");
  ua = QStringLiteral("curl/8.5");
  const HttpResponse second = testing::Await(r.getFileResponseForUrl(server.url("/plain").toString()));
  EXPECT_EQ(second.fileName(), std::nullopt);
  EXPECT_EQ(testing::Await(r.getTextResponseForUrl(server.url("/plain").toString())), QString::fromUtf8("name: été\n"));
  // Two file downloads and one text download, one request each.
  ASSERT_EQ(server.userAgents.size(), 3);
  EXPECT_EQ(server.userAgents[0], "Pellora/v1.0 vantor-verge Platform/linux");
  EXPECT_EQ(server.userAgents[1], "curl/8.5");
  EXPECT_EQ(server.targets[0], "/sub?token=abc");
}

// The code and message a download failure reaches the caller with.
template <class F>
std::pair<QString, QString> FailureOf(F&& run) {
  // Catches AppError and what derives from it, so NetworkError and DownloadTooLargeError are
  // covered. Any other exception escapes and fails the test; a run without one gives "none".
  try {
    run();
  } catch (const AppError& e) {
    return {e.code(), e.message()};
  }
  return {"none", ""};
}

TEST(Download, FailuresMapToTheirTextsAndLogNoPath) {
  ScriptedServer server;
  Request r;
  LogCapture logs;
  // No route is set for this path, so the server answers 404. The path and the query serve as
  // markers to look for in the log.
  const QString missing = server.url("/missing/profile.yaml?token=s3cret").toString();
  EXPECT_EQ(FailureOf([&] { testing::Await(r.getFileResponseForUrl(missing)); }),
            std::make_pair(QString("NETWORK_EXCEPTION"), QString(kNetworkException)));
  // No client handles this scheme, so the error is one of the unclassified kinds and gets the
  // generic text.
  EXPECT_EQ(FailureOf([&] { testing::Await(r.getFileResponseForUrl("gopher2://example.com/x")); }),
            std::make_pair(QString("UNKNOWN_NETWORK_ERROR"), QString(kUnknownNetworkError)));
  // A refused connection passes on as the client reported it.
  try {
    // No HTTP answer means status 0, and a refused connection is not an unclassified kind, so the
    // exception is rethrown with its kind intact.
    testing::Await(r.getFileResponseForUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(ClosedPort())));
    ADD_FAILURE() << "no failure";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), QNetworkReply::ConnectionRefusedError);
  }
  // Text downloads pass every failure on, the status with it.
  try {
    testing::Await(r.getTextResponseForUrl(missing));
    ADD_FAILURE() << "no failure";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.httpStatus(), 404);
  }
  // The 404, the unknown scheme and the refused port are logged once each; the text download adds
  // no line.
  EXPECT_EQ(logs.count(LogLevel::info, "[APP] getFileResponseForUrl error "), 3);
  EXPECT_FALSE(logs.any("s3cret"));
  EXPECT_FALSE(logs.any("/missing"));
}

// Every download is bounded: past its limit it fails with a clear error,
// announced or not, and the caller gets nothing of the body.
TEST(Download, BodiesPastTheLimitFailAndSilentTransfersTimeOut) {
  ScriptedServer server;
  server.routes["/announced"] = Answer(200, QByteArray(3000, 'a'));
  server.routes["/streamed"] = testing::Streamed(QByteArray(3000, 'b'));
  // Exactly the limit: both size checks compare with "greater than", so 2048 bytes pass.
  server.routes["/fits"] = testing::Streamed(QByteArray(2048, 'c'));
  server.routes["/stalled"] = testing::Stalled("partial");
  Request::Options o;
  o.maxDownloadBytes = 2048;
  // The options are copied here, so this service keeps the default of 60 s and the 300 ms set next
  // reach only the second one.
  Request r(o);
  // The quiet time only for the stalled transfer: a loaded machine can keep
  // the others' first bytes longer than that.
  o.transferTimeout = std::chrono::milliseconds(300);
  Request quick(o);
  LogCapture logs;
  for (const char* path : {"/announced", "/streamed"}) {
    EXPECT_EQ(FailureOf([&] { testing::Await(r.getFileResponseForUrl(server.url(path).toString())); }),
              std::make_pair(QString("DOWNLOAD_TOO_LARGE"), QString("The download is larger than 2048 bytes")))
        << path;
    // The text path runs through the same bounded download but passes the exception on without
    // logging it.
    EXPECT_THROW(testing::Await(r.getTextResponseForUrl(server.url(path).toString())), DownloadTooLargeError) << path;
  }
  EXPECT_EQ(testing::Await(r.getFileResponseForUrl(server.url("/fits").toString())).body.size(), 2048);
  // A limit of the caller's own (icons) overrides the default.
  EXPECT_THROW(testing::Await(r.getFileResponseForUrl(server.url("/fits").toString(), 1024)), DownloadTooLargeError);
  // 64 MiB is a whole multiple, so the text switches from bytes to MiB.
  EXPECT_EQ(DownloadTooLargeError(Request::kMaxProfileBytes).message(), "The download is larger than 64 MiB");
  // Headers and a little, then nothing: the transfer ends after the quiet time.
  try {
    testing::Await(quick.getFileResponseForUrl(server.url("/stalled").toString()));
    ADD_FAILURE() << "no failure";
  } catch (const NetworkError& e) {
    EXPECT_EQ(e.kind(), QNetworkReply::TimeoutError);
  }
  // Four failures, the two identical ones folded into one line and a count.
  EXPECT_EQ(logs.count(LogLevel::info, "[APP] getFileResponseForUrl error "), 3);
}

// A download under way keeps its clients: the service may go first.
TEST(Download, OutlivesTheServiceThatStartedIt) {
  ScriptedServer server;
  server.routes["/slow"] = Answer(200, "late", {}, 200);
  auto service = std::make_unique<Request>();
  // The coroutine runs up to its first wait during this call, so the request is already open when
  // the service goes.
  QCoro::Task<HttpResponse> pending = service->getFileResponseForUrl(server.url("/slow").toString());
  // Destroys the Request while its download is suspended. The coroutine's own share of the state
  // keeps the network manager, and with it the reply, alive.
  service.reset();
  EXPECT_EQ(testing::Await(std::move(pending), 10000).body, "late");
}

TEST(IpSources, SevenInTheirOrderAndStrictMembers) {
  const QList<IpSource> s = defaultIpSources();
  ASSERT_EQ(s.size(), 7);
  EXPECT_EQ(s[4].url.scheme(), "http");
  EXPECT_EQ(s[4].ipMember, "query");
  EXPECT_EQ(s[6].countryMember, "country");
  for (const IpSource& x : s) EXPECT_TRUE(x.url.isValid()) << x.url.toString().toStdString();
  // This source reads cc, so the extra country member must be ignored: the result holds NL, not
  // Netherlands.
  EXPECT_EQ(parseIpInfo(s[1], R"({"ip":"1.2.3.4","cc":"NL","country":"Netherlands"})"), (IpInfo{"1.2.3.4", "NL"}));
  // In turn: country missing, country a number, an array instead of an object, and text that is
  // not JSON.
  for (const QByteArray& bad : {QByteArray(R"({"ip":"1.2.3.4"})"), QByteArray(R"({"ip":"1.2.3.4","cc":5})"),
                                QByteArray(R"(["1.2.3.4","NL"])"), QByteArray("not json")}) {
    EXPECT_EQ(FailureOf([&] { parseIpInfo(s[1], bad); }).second, "invalid json") << bad.toStdString();
  }
}

}  // namespace
}  // namespace kalvento
