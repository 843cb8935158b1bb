#include "service/api_client.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>
#include <gtest/gtest.h>

#include "service/deployment.h"
#include "service/server_clock.h"
#include "service/standin_fixture.h"
#include "testing/app_test_util.h"
#include "testing/build_path.h"
#include "testing/peer.h"
#include "testing/test_certs.h"

namespace kalvento {
namespace {

using testing::Await;
using testing::Eventually;
using testing::Standin;
using namespace std::chrono_literals;

TEST(ApiRootsTest, NormalisesRootsAndDropsWhatIsNotAnHttpsOrigin) {
  EXPECT_EQ(normalizeRootBaseUrl(" https://api.example.com/// "), "https://api.example.com");
  EXPECT_EQ(normalizeRootBaseUrl("https://api.example.com:8443/"), "https://api.example.com:8443");
  // One reason for refusal per entry: plain http, a path, credentials, a query, a fragment, no
  // host, and text that is no URL.
  for (const char* bad : {"http://api.example.com", "https://api.example.com/v1", "https://u:p@api.example.com",
                          "https://api.example.com/?a=1", "https://api.example.com/#x", "https://", "not a url"}) {
    EXPECT_FALSE(normalizeRootBaseUrl(bad).has_value()) << bad;
  }
}

TEST(ApiGateTest, ComparesParsedOriginsAndChecksThePath) {
  // Mixed case and an explicit default port, so the first two cases pass only if host case is
  // ignored and a missing port counts as 443.
  const QStringList roots = {"https://API.Example.com:443"};
  // Thirty-two lower-case hex digits, the form the gate takes as an order id; the same id in upper
  // case is refused below.
  const QString id(32, 'a');
  struct Case { const char* method; QString url; bool allowed; };
  // Besides foreign origins (another port or host), the gate refuses a method the path does not
  // offer, an upper-case id, dot segments, an encoded slash and a fragment. The dot-segment case
  // would resolve to the allowed account path, yet is still refused.
  const Case cases[] = {
      {"GET", "https://api.example.com/api/client/v1/account", true},
      {"GET", "https://api.example.com:443/api/client/v1/account", true},
      {"GET", "https://api.example.com:8443/api/client/v1/account", false},
      {"GET", "https://other.example.com/api/client/v1/account", false},
      {"GET", "https://api.example.com/api/client/v1/orders/" + id, true},
      {"GET", "https://api.example.com/api/client/v1/orders/" + id.toUpper(), false},
      {"POST", "https://api.example.com/api/client/v1/orders/" + id + "/payment-session", true},
      {"DELETE", "https://api.example.com/api/client/v1/account", false},
      {"GET", "https://api.example.com/api/client/v1/../v1/account", false},
      {"GET", "https://api.example.com/api/client/v1/acc%2Funt", false},
      {"GET", "https://api.example.com/api/client/v1/account#x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(gateAllows(c.method, QUrl(c.url), roots), c.allowed) << c.method << " " << c.url.toStdString();
}

TEST(ApiGateTest, FollowsTheListItIsGiven) {
  // The gate keeps the parsed origins of the last list: a new list, or one
  // changed in place, is read afresh.
  const QUrl a("https://a.example.com/api/client/v1/account"), b("https://b.example.com/api/client/v1/account");
  QStringList roots = {"https://a.example.com"};
  EXPECT_TRUE(gateAllows("GET", a, roots));
  EXPECT_FALSE(gateAllows("GET", b, roots));
  // Same list object and same length, with only the element changed: a cache keyed on the list's
  // address or size would go on allowing a and refusing b.
  roots[0] = "https://b.example.com";
  EXPECT_FALSE(gateAllows("GET", a, roots));
  EXPECT_TRUE(gateAllows("GET", b, roots));
  // A match with any root of the list is enough; here a matches the second one, whose :443 is the
  // default port.
  EXPECT_TRUE(gateAllows("GET", a, {"https://b.example.com", "https://a.example.com:443"}));
  // With no roots nothing is allowed, and the origins kept from the previous call must not answer
  // for the empty list.
  EXPECT_FALSE(gateAllows("GET", a, {}));
}

TEST(ApiConfigurationTest, EachAnswerOfTheResolverIsTakenAsTheRulesSay) {
  // The resolver's answers in turn; the same answer twice changes nothing,
  // another one is normalised and replaces the roots.
  QList<std::optional<QStringList>> answers = {
      QStringList{"https://r1.example.com/", "https://r2.example.com"},
      QStringList{"https://r1.example.com/", "https://r2.example.com"},
      QStringList{"https://r2.example.com//", "http://dropped.example.com", "https://r3.example.com"},
      QStringList{"https://r2.example.com//", "http://dropped.example.com", "https://r3.example.com"},
      std::nullopt,
      QStringList{},
      QStringList{"https://r1.example.com"},
  };
  KalventoApiClient::Options o;
  o.fallbackRoot = "https://fallback.example.com";
  int asked = 0;
  // Each call takes the next answer. Past the end, value() yields an empty optional instead of
  // failing, so a surplus call would show up only in the count checked at the end.
  o.resolve = [&](bool) -> QCoro::Task<std::optional<QStringList>> { co_return answers.value(asked++); };
  KalventoApiClient c(std::move(o));
  // The resolver has not been asked yet, so the fallback is the whole list.
  EXPECT_EQ(c.apiBaseUrls(), QStringList{"https://fallback.example.com"});
  // One expected list per answer. The plain http root is dropped from answers 2 and 3; answers 4
  // (no value) and 5 (an empty list) leave the roots of answer 3 standing, so a resolver with
  // nothing to say cannot leave the client without roots.
  const QList<QStringList> roots = {
      {"https://r1.example.com", "https://r2.example.com"}, {"https://r1.example.com", "https://r2.example.com"},
      {"https://r2.example.com", "https://r3.example.com"}, {"https://r2.example.com", "https://r3.example.com"},
      {"https://r2.example.com", "https://r3.example.com"}, {"https://r2.example.com", "https://r3.example.com"},
      {"https://r1.example.com"}};
  // The current root is the first of the list in force: r1, then r2 once r1 has gone from the
  // list, then r1 again after the last answer.
  const QStringList current = {"https://r1.example.com", "https://r1.example.com", "https://r2.example.com",
                               "https://r2.example.com", "https://r2.example.com", "https://r2.example.com",
                               "https://r1.example.com"};
  for (qsizetype i = 0; i < roots.size(); ++i) {
    EXPECT_EQ(Await(c.getLoginEndpoints()), roots[i]) << "answer " << i;
    EXPECT_EQ(c.apiBaseUrls(), roots[i]) << "answer " << i;
    EXPECT_EQ(c.currentRoot(), current[i]) << "answer " << i;
  }
  // Seven calls, seven questions: getLoginEndpoints asks the resolver each time, even when the
  // answer turns out to be the same.
  EXPECT_EQ(asked, 7);
}

TEST(ApiRequestIdTest, ThirtyTwoLowerHexDigitsNeverRepeated) {
  // Refused by the gate, so nothing leaves; each request still logs its id.
  KalventoApiClient::Options o;
  o.fallbackRoot = "https://api.example.com";
  QStringList ids;
  // Other events are passed over, so a request must log exactly one "request" event with an id for
  // the count of 100 to come out.
  o.onEvent = [&](const QString& name, const DiagnosticFields& f) {
    if (name != "request") return;
    for (const auto& [k, v] : f)
      if (k == "request_id") ids.append(v.toString());
  };
  KalventoApiClient c(std::move(o));
  // More than one draw of the secure generator's bytes.
  for (int i = 0; i < 100; ++i) {
    // The upper-case order id makes the gate refuse the request, so the exception is the expected
    // end and is dropped; the id has been logged by then.
    try {
      Await(c.sendJson("GET", "/orders/" + QString(32, 'A'), {}));
    } catch (const KalventoApiException&) {
    }
  }
  ASSERT_EQ(ids.size(), 100);
  static const QRegularExpression hex("^[0-9a-f]{32}$");
  for (const QString& id : ids) EXPECT_TRUE(hex.match(id).hasMatch()) << id.toStdString();
  // A set keeps one of each value, so its size equals the number of requests only if no id came
  // twice.
  EXPECT_EQ(QSet<QString>(ids.cbegin(), ids.cend()).size(), 100);
}

// The three forms are the usual one with a four-digit year, the one with a full weekday name and a
// two-digit year (94 is read as 1994), and the one without a zone, where a one-digit day is padded
// with a second space.
TEST(HttpDateTest, ReadsTheThreeFormsAndNothingElse) {
  const QDateTime expected(QDate(1994, 11, 6), QTime(8, 49, 37), Qt::UTC);
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), expected);
  EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), expected);
  // Well-shaped text is not enough: 31 February and hour 25 are refused as impossible values, and
  // PST because the zone has to be GMT.
  for (const char* bad : {"", "yesterday", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT",
                          "Sun, 06 Nov 1994 08:49:37 PST"}) {
    EXPECT_FALSE(parseHttpDate(bad).has_value()) << bad;
  }
}

class ApiClientStandinTest : public testing::StandinTest {
 protected:
  // A client over the given roots (the stand-in's by default).
  std::unique_ptr<KalventoApiClient> client(QStringList roots = {}, std::chrono::milliseconds receive = 20s,
                                            std::chrono::milliseconds limit = 30s, Scheduler* clock = nullptr) {
    if (roots.isEmpty()) roots = standin_->roots();
    KalventoApiClient::Options o;
    o.fallbackRoot = roots.first();
    // Captured by value, because the parameter is gone when this function returns while the client
    // goes on calling the resolver. It gives the same list whether or not the refresh is forced.
    o.resolve = [roots](bool) -> QCoro::Task<std::optional<QStringList>> { co_return roots; };
    o.trustAnchors = standin_->trustAnchors();
    o.receiveTimeout = receive;
    o.requestLimit = limit;
    o.scheduler = clock;
    o.onEvent = [this](const QString& name, const DiagnosticFields& f) { events_.append({name, f}); };
    return std::make_unique<KalventoApiClient>(std::move(o));
  }

  // The stand-in's log entries for a path, as "root-host method".
  QStringList hits(const QString& path) {
    // Entries keep the order of the log, so a comparison with a list checks the order of attempts
    // as well as their number. The path is matched by its end, which lets callers leave out the
    // /api/client/v1 prefix.
    QStringList out;
    for (const auto& e : standin_->log()) {
      const QJsonObject o = e.toObject();
      if (o.value("path").toString().endsWith(path)) out.append(o.value("root").toString() + " " + o.value("method").toString());
    }
    return out;
  }
  // The log names a root by its host alone, so expected entries are built from the host, without
  // scheme or port.
  static QString host(const QString& root) { return QUrl(root).host(); }

  QList<DiagnosticFields> eventsNamed(const QString& name) const {
    QList<DiagnosticFields> out;
    for (const auto& [n, f] : events_) if (n == name) out.append(f);
    return out;
  }
  // Returns the first value under the key. A missing key gives an invalid QVariant, which reads as
  // 0 or an empty string, so the caller's comparison fails instead of crashing.
  static QVariant field(const DiagnosticFields& f, const QString& key) {
    for (const auto& [k, v] : f) if (k == key) return v;
    return {};
  }

  // Sends a request that is expected to fail and hands back its exception. The wait of 60 s is
  // longer than the default request limit of 30 s, so the client's own limit comes first.
  KalventoApiException failure(KalventoApiClient& c, const QString& method, const QString& path,
                               KalventoApiClient::SendOptions o = {}) {
    try {
      Await(c.sendJson(method, path, std::move(o)), 60000);
    } catch (const KalventoApiException& e) {
      return e;
    }
    // Success is recorded as a failure without stopping the test; the made-up NONE code below then
    // fails the caller's comparison too.
    ADD_FAILURE() << "succeeded: " << method.toStdString() << " " << path.toStdString();
    return KalventoApiException("NONE", "");
  }

  QList<std::pair<QString, DiagnosticFields>> events_;
};


TEST_F(ApiClientStandinTest, GetTimeoutMovesToTheNextRootWithTheSameRequestId) {
  const QStringList roots = standin_->roots();
  standin_->fault(roots[0], "GET /registration/config", "hang");
  // The short receive timeout keeps the wait on the hanging root to half a second.
  auto c = client({roots[0], roots[1]}, 500ms);
  const QJsonObject reg = Await(c->getRegistrationConfigPayload());
  EXPECT_TRUE(reg.contains("enabled"));
  EXPECT_EQ(c->currentRoot(), roots[1]);

  QStringList ids;
  for (const auto& e : standin_->log()) ids.append(e.toObject().value("request_id").toString());
  // The hanging root logs the request although it never answers, so both attempts are there to
  // compare; the service can tell from the equal ids that they are one request.
  ASSERT_EQ(ids.size(), 2);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(ids[0].size(), 32);
  EXPECT_EQ(hits("/registration/config"), QStringList({host(roots[0]) + " GET", host(roots[1]) + " GET"}));

  const auto failovers = eventsNamed("failover");
  ASSERT_EQ(failovers.size(), 1);
  // Attempt 1 of 2 is the one that failed: the event describes the attempt left behind, not the
  // one about to start.
  EXPECT_EQ(field(failovers[0], "attempt").toInt(), 1);
  EXPECT_EQ(field(failovers[0], "total").toInt(), 2);
  EXPECT_EQ(field(failovers[0], "code").toString(), "REQUEST_TIMEOUT");
  EXPECT_EQ(field(failovers[0], "error_type").toString(), "TimeoutError");

  // The root that answered comes first next time.
  standin_->clearFaults();
  // With the fault cleared, the first root would answer as well, so a last hit on the second one
  // shows that the order of the roots was changed and not that a failover took place.
  Await(c->getRegistrationConfigPayload());
  EXPECT_EQ(hits("/registration/config").last(), host(roots[1]) + " GET");
}

TEST_F(ApiClientStandinTest, PostIsRepeatedOnlyWhenItNeverLeftTheMachine) {
  const QStringList roots = standin_->roots();
  KalventoApiClient::SendOptions o;
  o.data = QJsonObject{{"email", "someone@example.test"}};

  // A refused connection ends the POST: the log stays empty for both hosts, so the healthy second
  // root was not tried either.
  standin_->fault(roots[0], "*", "refuse");
  auto c = client({roots[0], roots[1]});
  EXPECT_EQ(failure(*c, "POST", "/password-reset/email-code", o).code(), "NETWORK_UNAVAILABLE");
  EXPECT_TRUE(hits("/password-reset/email-code").isEmpty());
  standin_->clearFaults();

  // The .invalid domain is reserved and never resolves. The lookup fails before there is an
  // address to connect to, so sending the POST to the next root cannot carry it out twice.
  auto unresolvable = client({"https://no-such-root.invalid", roots[1]});
  Await(unresolvable->sendJson("POST", "/password-reset/email-code", o));
  EXPECT_EQ(hits("/password-reset/email-code"), QStringList({host(roots[1]) + " POST"}));
  // events_ also holds what the first client logged, so a count of one shows in addition that the
  // refused connection caused no failover.
  ASSERT_EQ(eventsNamed("failover").size(), 1);
  EXPECT_EQ(field(eventsNamed("failover")[0], "code").toString(), "HOST_LOOKUP_FAILED");
}

TEST_F(ApiClientStandinTest, WhichAnswersFailOver) {
  const QStringList roots = standin_->roots();
  // code: the failure's code, or for a failover the event's error kind.
  struct Case { const char* fault; const char* code; int status; bool apiError; bool failsOver; };
  // A 404 or 502 sends this GET to the next root. A 400, a 401 or an error in the service's own
  // format is final, and the last case shows that such an error counts even under HTTP status 200.
  // Status is left at 0 where the request succeeds in the end.
  const Case cases[] = {
      {"status:404", "ContentNotFoundError", 0, false, true},
      {"status:502", "UnknownServerError", 0, false, true},
      {"status:400", "HTTP_ERROR", 400, false, false},
      {"status:401", "HTTP_ERROR", 401, false, false},
      {"api_error:FORBIDDEN_HERE:403", "FORBIDDEN_HERE", 403, true, false},
      {"api_error:QUOTA_USED:200", "QUOTA_USED", 200, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    standin_->control("POST", "/__ctl/reset");
    standin_->fault(roots[0], "GET /registration/config", k.fault);
    auto c = client({roots[0], roots[1]});
    if (k.failsOver) {
      Await(c->getRegistrationConfigPayload());
      EXPECT_EQ(hits("/registration/config").size(), 2);
      ASSERT_FALSE(eventsNamed("failover").isEmpty());
      EXPECT_EQ(field(eventsNamed("failover").last(), "error_type").toString(), k.code);
      continue;
    }
    try {
      Await(c->getRegistrationConfigPayload());
      ADD_FAILURE() << "succeeded";
    } catch (const KalventoApiException& e) {
      EXPECT_EQ(e.code(), k.code);
      EXPECT_EQ(e.status, k.status);
      EXPECT_EQ(e.isApiError, k.apiError);
      if (k.apiError) {
        EXPECT_EQ(e.message(), QString("Stand-in error ") + k.code);
      }
    }
    // The second root was available, so a single hit on the first shows that the answer was taken
    // as final.
    EXPECT_EQ(hits("/registration/config"), QStringList({host(roots[0]) + " GET"}));
  }
}

TEST_F(ApiClientStandinTest, HtmlEverywhereIsAnInvalidResponseAfterOneRefresh) {
  standin_->fault("*", "GET /registration/config", "html");
  auto c = client();
  try {
    Await(c->getRegistrationConfigPayload());
    ADD_FAILURE() << "succeeded";
  } catch (const KalventoApiException& e) {
    EXPECT_EQ(e.code(), "INVALID_RESPONSE");
    EXPECT_FALSE(e.isApiError);
  }
  // Each root once; the forced refresh brought no new root, so no retry.
  EXPECT_EQ(hits("/registration/config").size(), standin_->roots().size());
  // The event is logged for a refresh that changes something; this one gave the same roots.
  EXPECT_TRUE(eventsNamed("configuration_refreshed").isEmpty());
}

TEST_F(ApiClientStandinTest, ARefreshThatAddsARootRetriesThereOnce) {
  const QStringList roots = standin_->roots();
  standin_->fault(roots[0], "GET /registration/config", "status:503");
  // Built by hand instead of through client(), because the resolver has to tell a forced refresh
  // from an ordinary one.
  KalventoApiClient::Options o;
  o.fallbackRoot = roots[0];
  // A forced refresh learns of a second root, and later answers keep it.
  auto learned = std::make_shared<bool>(false);
  // The flag sits behind a shared pointer so that copies of this lambda see the same value, and so
  // that it can be set although the captures of a non-mutable lambda are const.
  o.resolve = [roots, learned](bool forced) -> QCoro::Task<std::optional<QStringList>> {
    if (forced) *learned = true;
    co_return *learned ? QStringList{roots[0], roots[1]} : QStringList{roots[0]};
  };
  o.trustAnchors = standin_->trustAnchors();
  KalventoApiClient c(std::move(o));
  Await(c.getRegistrationConfigPayload());
  // The first root appears once: the retry after the refresh goes to the newly learned root alone
  // and does not repeat the one that gave 503.
  EXPECT_EQ(hits("/registration/config"), QStringList({host(roots[0]) + " GET", host(roots[1]) + " GET"}));
}

TEST_F(ApiClientStandinTest, RefusedLocallyWithoutReachingTheService) {
  auto c = client();
  const KalventoApiException e = failure(*c, "GET", "/orders/" + QString(32, 'A'));
  EXPECT_EQ(e.code(), "DIVID1_TEST_ONLY");
  EXPECT_EQ(e.status, 403);
  EXPECT_TRUE(e.isApiError);
  EXPECT_TRUE(standin_->log().isEmpty());
  EXPECT_TRUE(eventsNamed("failover").isEmpty());
}

TEST_F(ApiClientStandinTest, AnUntrustedCertificateIsRefused) {
  auto c = client({standin_->untrustedRoot()});
  EXPECT_EQ(failure(*c, "GET", "/registration/config").code(), "TLS_CERTIFICATE_INVALID");
  EXPECT_TRUE(standin_->log().isEmpty());
}

TEST_F(ApiClientStandinTest, HangingEverywhereEndsAtTheRequestLimit) {
  // The real limits (20 s idle per attempt, 30 s per request) on a clock the
  // test moves: the network is real, the waiting is not.
  standin_->fault("*", "GET /registration/config", "hang");
  ManualScheduler clock;
  auto c = client({}, 20s, 30s, &clock);
  std::optional<KalventoApiException> failed;
  bool done = false;
  // Started without Await, because the test has to move the clock while the request is pending.
  // The lambda captures nothing and takes parameters instead: parameters live in the coroutine's
  // frame, whereas captures would go with the temporary lambda at the end of this statement. The
  // locals passed by reference must outlive the coroutine.
  auto run = [](KalventoApiClient& api, std::optional<KalventoApiException>& failed, bool& done) -> QCoro::Task<void> {
    try {
      co_await api.sendJson("GET", "/registration/config", {});
    } catch (const KalventoApiException& e) {
      failed = e;
    }
    done = true;
  }(*c, failed, done);
  // The clock may move only once the root has the request; earlier, the advance would count
  // against connecting and not against the wait for an answer.
  ASSERT_TRUE(Eventually([&] { return hits("/registration/config").size() == 1; }, 20000));
  clock.advance(19999ms);
  EXPECT_EQ(hits("/registration/config").size(), 1);
  // The first root's idle limit: the second root is asked within the limit left.
  clock.advance(1ms);
  ASSERT_TRUE(Eventually([&] { return hits("/registration/config").size() == 2; }, 20000));
  // Now at 29,999 ms of 30,000. The second root's own idle limit would run until 40 s, so an end
  // at the next millisecond can only come from the request limit.
  clock.advance(9999ms);
  EXPECT_FALSE(done);
  clock.advance(1ms);
  ASSERT_TRUE(Eventually([&] { return done; }, 20000));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->code(), "REQUEST_TIMEOUT");
  // Nothing was tried after the limit: not the configuration's roots again.
  clock.advance(60s);
  // No timer may be left on the scheduler after the request has ended, since it could still fire
  // into a finished request.
  EXPECT_EQ(clock.pending(), 0);
  EXPECT_EQ(hits("/registration/config").size(), 2);
  EXPECT_TRUE(eventsNamed("configuration_refreshed").isEmpty());
}

TEST_F(ApiClientStandinTest, NothingLeavesOnceTheRequestLimitHasPassed) {
  // The first root hangs to its idle limit; the wait before the second
  // attempt (the session's, in the app) runs past the request's limit: the
  // second root is never asked.
  const QStringList roots = standin_->roots();
  standin_->fault(roots[0], "GET /registration/config", "hang");
  ManualScheduler clock;
  auto c = client({roots[0], roots[1]}, 20s, 30s, &clock);
  int attempts = 0;
  KalventoApiClient::SendOptions o;
  // Called before each attempt. On the second call 20 s have passed already, and the 10 s added
  // here bring the clock to exactly the 30 s limit while the client is waiting to send.
  o.beforeSend = [&]() -> QCoro::Task<void> {
    if (++attempts == 2) clock.advance(10s);
    co_return;
  };
  std::optional<KalventoApiException> failed;
  bool done = false;
  // The options are taken by value, so the coroutine owns its copy and may move it into sendJson.
  auto run = [](KalventoApiClient& api, KalventoApiClient::SendOptions o, std::optional<KalventoApiException>& failed,
                bool& done) -> QCoro::Task<void> {
    try {
      co_await api.sendJson("GET", "/registration/config", std::move(o));
    } catch (const KalventoApiException& e) {
      failed = e;
    }
    done = true;
  }(*c, o, failed, done);
  ASSERT_TRUE(Eventually([&] { return hits("/registration/config").size() == 1; }, 20000));
  clock.advance(20s);
  ASSERT_TRUE(Eventually([&] { return done; }, 20000));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->code(), "REQUEST_TIMEOUT");
  // Two calls of beforeSend but one hit: the limit is checked again after the wait and before
  // anything is sent.
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(hits("/registration/config"), QStringList({host(roots[0]) + " GET"}));
  EXPECT_TRUE(eventsNamed("configuration_refreshed").isEmpty());
  EXPECT_EQ(clock.pending(), 0);
}

TEST_F(ApiClientStandinTest, RetryAfterIsReadAndBounded) {
  const QStringList roots = standin_->roots();
  // A single root, so there is no healthy one to fail over to, and a refresh brings none either;
  // the one-time fault decides the result.
  auto c = client({roots[0]});
  standin_->fault(roots[0], "*", "429:30", 1);
  const KalventoApiException e = failure(*c, "GET", "/registration/config");
  EXPECT_EQ(e.code(), "RATE_LIMITED");
  EXPECT_EQ(e.retryAfter, 30);
  // A wait of 4000 s is beyond what the client accepts. The whole answer then counts as invalid,
  // instead of being reported as RATE_LIMITED with a shortened wait.
  standin_->fault(roots[0], "*", "429:4000", 1);
  EXPECT_EQ(failure(*c, "GET", "/registration/config").code(), "INVALID_RESPONSE");
}

TEST_F(ApiClientStandinTest, AnswersAreBoundedInSizeAndDepth) {
  const QStringList roots = standin_->roots();
  auto c = client({roots[0]});
  struct Case { const char* fault; bool accepted; };
  // Each limit is tested on both sides: 1,048,576 bytes (1024 * 1024) and 64 levels pass, one more
  // of either is refused.
  const Case cases[] = {
      {"size:1048576", true}, {"size:1048577", false}, {"depth:64", true}, {"depth:65", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fault);
    standin_->fault(roots[0], "GET /registration/config", k.fault, 1);
    if (k.accepted) {
      const QJsonObject data = Await(c->sendJson("GET", "/registration/config", {}), 60000);
      EXPECT_TRUE(data.contains("pad") || data.contains("n"));
    } else {
      EXPECT_EQ(failure(*c, "GET", "/registration/config").code(), "INVALID_RESPONSE");
    }
  }
}

TEST_F(ApiClientStandinTest, ServerTimeComesFromTheDateHeader) {
  const QStringList roots = standin_->roots();
  auto c = client({roots[0]});
  standin_->fault(roots[0], "*", "clock_skew:30", 1);
  const std::optional<QDateTime> server = Await(c->getServerTime());
  ASSERT_TRUE(server.has_value());
  // The header carries whole seconds and some time passes between the answer and this line, so a
  // skew of 30 s is accepted anywhere from 25 to 31.
  const qint64 skew = QDateTime::currentDateTimeUtc().secsTo(*server);
  EXPECT_GE(skew, 25);
  EXPECT_LE(skew, 31);

  // Half a minute off is graded a warning; the stand-in's own clock is accurate.
  KalventoServerClock clock([&c] { return c->getServerTime(); });
  standin_->fault(roots[0], "*", "clock_skew:30", 1);
  EXPECT_EQ(Await(clock.check()), KalventoClockCheckResult{KalventoClockStatus::warning});
  EXPECT_EQ(Await(clock.check()), KalventoClockCheckResult{KalventoClockStatus::accurate});
}

TEST(DeploymentTest, TheBuiltInRootsAreUsable) {
  const KalventoDeployment d = builtInDeployment();
  // Normalising must give back the same text: the built-in roots are already in the form that the
  // client compares and stores.
  EXPECT_EQ(normalizeRootBaseUrl(d.apiFallbackRoot), d.apiFallbackRoot);
  EXPECT_EQ(normalizeRootBaseUrl(d.subscriptionFallbackRoot), d.subscriptionFallbackRoot);
  EXPECT_EQ(d.legacyRoots.size(), 7);
  for (const QString& r : d.legacyRoots) EXPECT_EQ(normalizeRootBaseUrl(r), r);
  // The fallback and the preferred root also have to be in the legacy list; changing one of them
  // without the list fails here.
  EXPECT_TRUE(d.legacyRoots.contains(d.apiFallbackRoot));
  EXPECT_TRUE(d.legacyRoots.contains(d.preferredDomainRoot));
  EXPECT_TRUE(d.trustAnchors.isEmpty());
}

TEST_F(ApiClientStandinTest, AStandinDeploymentReachesTheStandinAndBadDescriptionsAreRefused) {
  const std::optional<KalventoDeployment> d = readStandinDeployment(standin_->infoPath());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->apiFallbackRoot, standin_->roots().first());
  EXPECT_FALSE(d->trustAnchors.isEmpty());
  KalventoApiClient c(deploymentClientOptions(*d));
  EXPECT_TRUE(Await(c.getRegistrationConfigPayload()).contains("enabled"));

  QTemporaryDir dir(QString::fromStdString(testing::BuildPath(".")) + "/deployment-XXXXXX");
  ASSERT_TRUE(dir.isValid());
  // Returns the path of the new file. The QFile closes as the lambda returns, so the text is on
  // disk before a reader opens it.
  const auto write = [&dir](const QString& name, const QByteArray& text) {
    QFile f(dir.filePath(name));
    f.open(QIODevice::WriteOnly);
    f.write(text);
    return dir.filePath(name);
  };
  QFile info(standin_->infoPath());
  ASSERT_TRUE(info.open(QIODevice::ReadOnly));
  QJsonObject good = QJsonDocument::fromJson(info.readAll()).object();
  // Changes one key of a valid description, so a refusal can be put down to that key alone.
  const auto variant = [&](const char* key, const QJsonValue& v) {
    QJsonObject o = good;
    o[key] = v;
    return QJsonDocument(o).toJson();
  };
  // In the large case 71,680 spaces precede a valid description. Leading white space is legal
  // JSON, so only the size can be the reason for refusing it.
  const std::pair<const char*, QByteArray> bad[] = {
      {"list", "[]"},
      {"large", QByteArray(70 * 1024, ' ') + QJsonDocument(good).toJson()},
      {"plain-http", variant("roots", QJsonArray{"http://127.0.0.2:1"})},
      {"no-roots", variant("roots", QJsonArray{})},
      {"no-ca", variant("ca", dir.filePath("missing.pem"))},
      {"ca-not-pem", variant("ca", write("garbage.pem", "not a certificate"))},
  };
  for (const auto& [name, text] : bad) EXPECT_FALSE(readStandinDeployment(write(name, text)).has_value()) << name;
  EXPECT_FALSE(readStandinDeployment(dir.filePath("absent.json")).has_value());
}

// The deployment's anchors are parsed only at the first connection: the
// first request after the read verifies against exactly them, and against
// other anchors it fails without reaching the service.
TEST_F(ApiClientStandinTest, TheFirstRequestVerifiesAgainstTheDeploymentsAnchors) {
  QTemporaryDir dir(QString::fromStdString(testing::BuildPath(".")) + "/anchors-XXXXXX");
  ASSERT_TRUE(dir.isValid());
  QFile info(standin_->infoPath());
  ASSERT_TRUE(info.open(QIODevice::ReadOnly));
  const QJsonObject good = QJsonDocument::fromJson(info.readAll()).object();
  QFile ownCa(good.value("ca").toString());
  ASSERT_TRUE(ownCa.open(QIODevice::ReadOnly));
  const QByteArray own = ownCa.readAll();
  const QByteArray other = QByteArray::fromStdString(testing::MakeTestPki("Another CA").ca.cert_pem);
  const struct {
    const char* name;
    QByteArray ca;
    bool reaches;
  } cases[] = {
      {"the stand-in's authority", own, true},
      {"the stand-in's authority with CRLF lines", QByteArray(own).replace("\n", "\r\n"), true},
      {"another authority", other, false},
      {"a block that is no certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QString caPath = dir.filePath(QString::fromLatin1(c.name) + ".pem");
    QFile ca(caPath);
    ASSERT_TRUE(ca.open(QIODevice::WriteOnly));
    ca.write(c.ca);
    // Closed explicitly, since the description's reader opens the file while this QFile is still
    // in scope, and buffered bytes would be missing.
    ca.close();
    QJsonObject o = good;
    o["ca"] = caPath;
    QFile described(dir.filePath(QString::fromLatin1(c.name) + ".json"));
    ASSERT_TRUE(described.open(QIODevice::WriteOnly));
    described.write(QJsonDocument(o).toJson());
    described.close();

    const std::optional<KalventoDeployment> d = readStandinDeployment(described.fileName());
    ASSERT_TRUE(d.has_value());
    // The log is not reset between the cases, so each one is measured against the count before it.
    const qsizetype before = hits("/registration/config").size();
    KalventoApiClient client(deploymentClientOptions(*d));
    if (c.reaches) {
      EXPECT_TRUE(Await(client.getRegistrationConfigPayload()).contains("enabled"));
      EXPECT_EQ(hits("/registration/config").size(), before + 1);
    } else {
      EXPECT_EQ(failure(client, "GET", "/registration/config").code(), "TLS_CERTIFICATE_INVALID");
      EXPECT_EQ(hits("/registration/config").size(), before);
    }
  }
}

TEST(TrustAnchorsTest, OnlyTextHoldingACertificateBlockIsTaken) {
  const QByteArray cert = QByteArray::fromStdString(testing::MakeTestPki().ca.cert_pem);
  // Form and content are judged separately. A text without a proper non-empty block is refused
  // (-1); one with such a block is taken even if the block decodes to no certificate (0). An empty
  // block is passed over when a real one follows, and text before the first block does no harm.
  const struct {
    const char* name;
    QByteArray pem;
    qsizetype certificates;  // -1: refused
  } cases[] = {
      {"empty", "", -1},
      {"not PEM", "not a certificate", -1},
      {"a key block", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", -1},
      {"begin line run on", "-----BEGIN CERTIFICATE-----AAAA\n-----END CERTIFICATE-----\n", -1},
      {"no end line", "-----BEGIN CERTIFICATE-----\nAAAA\n", -1},
      {"an empty block", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", -1},
      {"end line run on", QByteArray(cert).replace("-----END CERTIFICATE-----\n", "-----END CERTIFICATE-----x"), -1},
      {"a certificate", cert, 1},
      {"two, the first empty", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n" + cert, 1},
      {"a certificate after text", "my authority\n" + cert + cert, 2},
      {"a block that is no certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<TrustAnchors> t = TrustAnchors::fromPem(c.pem);
    ASSERT_EQ(t.has_value(), c.certificates >= 0);
    if (!t) continue;
    // Holds for the case with 0 certificates too: isEmpty() tells whether anchors were given, not
    // whether any could be parsed.
    EXPECT_FALSE(t->isEmpty());
    // Copied before certificates() is called on either object, so both the copy and the original
    // must yield the parsed list.
    const TrustAnchors copy = *t;
    EXPECT_EQ(copy.certificates().size(), c.certificates);
    EXPECT_EQ(t->certificates(), copy.certificates());
  }
  EXPECT_TRUE(TrustAnchors().isEmpty());
  EXPECT_TRUE(TrustAnchors(QList<QSslCertificate>{}).isEmpty());
}

TEST_F(ApiClientStandinTest, NoTokenOrPasswordReachesTheLog) {
  standin_->control("POST", "/__ctl/accounts", {{"email", "a@example.test"}, {"password", "pass-word-1"}});
  auto c = client();
  KalventoApiClient::SendOptions o;
  o.data = QJsonObject{{"email", "a@example.test"}, {"password", "pass-word-1"}};
  const QJsonObject data = Await(c->sendJson("POST", "/sessions", o));
  const QString token = KalventoApiClient::requiredMap(data, "session").value("access_token").toString();
  // An empty token would be found in every line, since contains() is true for an empty string, and
  // the checks below would say nothing about the token.
  ASSERT_FALSE(token.isEmpty());
  KalventoApiClient::SendOptions b;
  b.accessToken = token;
  const QJsonObject account = Await(c->sendJson("GET", "/account", b));
  EXPECT_EQ(KalventoApiClient::requiredMap(account, "account").value("email").toString(), "a@example.test");
  // Covers both requests: the password went out in the body of the first, the token came back in
  // its answer and went out with the second. The lines are checked as formatted for the log.
  for (const auto& [name, fields] : events_) {
    const QString line = formatKalventoDiagnosticEvent(name, fields);
    EXPECT_FALSE(line.contains(token)) << line.toStdString();
    EXPECT_FALSE(line.contains("pass-word-1")) << line.toStdString();
  }
}

TEST_F(ApiClientStandinTest, RegisterAndResetWithTheMailedCode) {
  auto c = client({standin_->roots()[0]}, 5000ms);
  const QJsonObject reg = Await(c->getRegistrationConfigPayload());
  EXPECT_EQ(reg.value("email_verification_required"), QJsonValue(true));
  // The address goes in with spaces around it, and the code is then looked up under the trimmed
  // one, so the client must have trimmed it before sending.
  const QJsonObject sent = Await(c->requestRegistrationEmailCode(" new@example.test "));
  EXPECT_EQ(sent.value("retry_after").toInt(), 60);
  const QString code =
      standin_->control("GET", "/__ctl/codes?purpose=register&email=new@example.test").value("code").toString();
  ASSERT_EQ(code.size(), 6);
  // An invitation code of spaces is left out; the code goes trimmed.
  const QJsonObject done =
      Await(c->registerAccount("password-1", " new@example.test ", "   ", "password-1", " " + code + " "));
  EXPECT_EQ(done.value("registered"), QJsonValue(true));

  Await(c->requestPasswordResetEmailCode("new@example.test"));
  const QString reset =
      standin_->control("GET", "/__ctl/codes?purpose=reset&email=new@example.test").value("code").toString();
  ASSERT_EQ(reset.size(), 6);
  // The first and third arguments are the new password and its confirmation; differing values end
  // in VALIDATION_FAILED.
  try {
    Await(c->resetPassword("other-pass-2", "new@example.test", "other-pass-1", reset));
    ADD_FAILURE() << "a mismatched confirmation passed";
  } catch (const KalventoApiException& e) {
    EXPECT_EQ(e.code(), QStringLiteral("VALIDATION_FAILED"));
  }
  // The same code works here, so the refused attempt above did not use it up.
  const QJsonObject ok = Await(c->resetPassword("other-pass-1", "new@example.test", "other-pass-1", reset));
  EXPECT_EQ(ok.value("password_reset"), QJsonValue(true));
}

}  // namespace
}  // namespace kalvento

