/*
 * Checks the strict decoding of account, billing, traffic, invitation and announcement answers,
 * and which failures an announcement repository hides behind its remembered page. Small builders
 * assemble JSON text as strings, a case bends one of them, and the parsed result goes to a
 * record's fromJson. Tables of named rows compare the exact error code and sentence, with an empty
 * string standing for success. Separate tests then look at the decoded values: trimming, defaults,
 * caps and fallbacks. The repository test replays a fixed queue of answers, so its calls depend on
 * one another and must stay in their order.
 */
#include "service/account_records.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <nlohmann/json.hpp>

#include "service/announcements.h"
#include "service/api_client.h"
#include "testing/app_test_util.h"

namespace kalvento {
namespace {

// "" when the text decodes; else the failure's code and message.
template <class F>
std::string outcome(F&& decode) {
  // Only the two decoder exceptions become text. Anything else, such as a JSON parse error from a
  // badly built string, passes through and fails the test instead of looking like a refusal.
  try {
    decode();
    return "";
  } catch (const KalventoApiException& e) {
    return (e.code() + ":" + e.message()).toStdString();
  } catch (const KalventoTypeError&) {
    return "TYPE_ERROR";
  }
}

// Malformed text throws here. The table rows call this inside their lambdas, so a slip in a
// builder shows up when its row runs.
ServiceJson j(const std::string& text) { return ServiceJson::parse(text); }

// Builders of well-formed answers that each case bends in one place.
std::string money(const std::string& amount, const std::string& currency = "CNY") {
  // Both arguments are spliced in unescaped between quotes, so they must hold no quote or
  // backslash.
  return R"({"amount":")" + amount + R"(","currency":")" + currency + R"("})";
}
// The four amounts share one type, so swapped arguments still compile; the order is discount,
// applied balance, payable, paid.
std::string breakdown(const std::string& discount, const std::string& applied, const std::string& payable,
                      const std::string& paid) {
  return R"({"discount_amount":")" + discount + R"(","balance_applied_amount":")" + applied +
         R"(","payable_amount":")" + payable + R"(","paid_amount":")" + paid + R"("})";
}
// Both arguments are finished JSON objects, normally from money() and breakdown(), and go in
// without quotes.
std::string planQuote(const std::string& amount, const std::string& b) {
  return R"({"type":"plan_purchase","amount":)" + amount + R"(,"price_breakdown":)" + b +
         R"(,"expires_at":"2026-12-18T00:00:00Z"})";
}
// Unlike planQuote, this takes the bare figure and wraps it with money() itself; only b is
// ready-made JSON.
std::string rechargeQuote(const std::string& amount, const std::string& b, const std::string& min,
                          const std::string& max) {
  return R"({"type":"balance_recharge","amount":)" + money(amount) + R"(,"price_breakdown":)" + b +
         R"(,"limits":{"minimum_amount":")" + min + R"(","maximum_amount":")" + max +
         R"("},"expires_at":"2026-12-18T00:00:00Z"})";
}
// The amounts are fixed so that they add up: 4.00 applied plus 6.00 payable is 10.00. The product
// is raw JSON, either an object or null, and extra must begin with a comma because it follows the
// product directly.
std::string order(const std::string& type, const std::string& product, const std::string& extra = "") {
  return R"({"id":"o1","type":")" + type + R"(","status":"pending_payment","amount":)" + money("10.00") +
         R"(,"price_breakdown":)" + breakdown("0.00", "4.00", "6.00", "0.00") + R"(,"product":)" + product + extra +
         "}";
}
// The order id is the same "o1" that order() writes, so the two answers belong together unless a
// case changes one.
std::string session(const std::string& url, const std::string& channel = "pay_alipay") {
  return R"({"order_id":"o1","channel":")" + channel + R"(","checkout_url":")" + url +
         R"(","expires_at":"2026-12-18T00:00:00Z"})";
}
// The daily list may stay empty beside non-zero totals: the 12.0 row below decodes with totals of
// 12 and no entries.
std::string traffic(const std::string& from, const std::string& to, const std::string& totals,
                    const std::string& daily = "[]") {
  return R"({"from":")" + from + R"(","to":")" + to + R"(","timezone":"UTC","totals":)" + totals +
         R"(,"daily":)" + daily + "}";
}
// The bend is appended after the well-formed members and starts with a comma. When it repeats a
// key, the parser keeps the last value, so ,"id":0 replaces the earlier id of 1.
std::string plan(const std::string& bend) {
  std::string p = R"({"id":1,"category_id":"c","category_name":"C","name":"P","period":"month","period_label":"月",)"
                  R"("traffic_bytes":1,"validity_days":30,"speed_limit_mbps":0,"connection_limit":3,)"
                  R"("auto_renew_interval_days":0,"available":true,"is_activity":false,"is_recommended":false,)"
                  R"("price":{"amount":"10.00","currency":"CNY"})";
  return p + bend + "}";
}

TEST(AccountRecords, DecodeTable) {
  // The sentences are compared in full, so rewording one in a decoder means changing it here. A
  // fault in a nested record is expected under that record's own sentence, which is why some rows
  // spell theirs out.
  const std::string kQuote = "INVALID_RESPONSE:套餐报价响应格式不正确";
  const std::string kRecharge = "INVALID_RESPONSE:充值报价响应格式不正确";
  const std::string kOrder = "INVALID_RESPONSE:订单响应格式不正确";
  const std::string kSession = "INVALID_RESPONSE:支付会话响应格式不正确";
  const std::string kTraffic = "INVALID_RESPONSE:流量明细响应格式不正确";
  struct Case {
    const char* what;
    // Decoding is deferred to the loop, where outcome() can catch what it throws. The lambdas
    // refer to the local strings by reference, so those must outlive the table.
    std::function<void()> decode;
    std::string expected;
  };
  // Splits an amount of 10.00, while the next one leaves a full 30.00 payable. Changing the
  // payable to 5.00 gives 9.00 against 10.00 and is refused.
  const std::string okBreakdown = breakdown("0.00", "4.00", "6.00", "0.00");
  const std::string zeroBreakdown = breakdown("0.00", "0.00", "30.00", "0.00");
  const Case cases[] = {
      {"quote sums", [&] { KalventoPlanQuote::fromJson(j(planQuote(money("10.00"), okBreakdown))); }, ""},
      {"quote payable off by one",
       [&] { KalventoPlanQuote::fromJson(j(planQuote(money("10.00"), breakdown("0.00", "4.00", "5.00", "0.00")))); },
       kQuote},
      {"quote amount without decimals",
       [&] { KalventoPlanQuote::fromJson(j(planQuote(money("10"), okBreakdown))); }, kQuote},
      {"quote already paid",
       [&] { KalventoPlanQuote::fromJson(j(planQuote(money("10.00"), breakdown("0.00", "4.00", "6.00", "1.00")))); },
       kQuote},
      {"quote in another currency", [&] { KalventoPlanQuote::fromJson(j(planQuote(money("10.00", "USD"), okBreakdown))); },
       kQuote},
      {"money of 16 integer digits",
       [&] {
         // Amount and payable agree here, so the sum gives no reason to refuse; the 16 digits do.
         // The expected sentence is the price breakdown's, not the quote's.
         KalventoPlanQuote::fromJson(j(planQuote(money("1000000000000000.00"),
                                                 breakdown("0.00", "0.00", "1000000000000000.00", "0.00"))));
       },
       "INVALID_RESPONSE:订单金额明细响应格式不正确"},
      {"money of 15 integer digits",
       [&] {
         // The largest sum allowed: 999999999999999.00 plus 0.99. In cents this is about 10^17,
         // well within int64 but past 2^53, where a double could no longer hold every cent.
         KalventoPlanQuote::fromJson(
             j(planQuote(money("999999999999999.99"), breakdown("0.00", "999999999999999.00", "0.99", "0.00"))));
       },
       ""},
      {"recharge within its limits",
       [&] { KalventoRechargeQuote::fromJson(j(rechargeQuote("30.00", zeroBreakdown, "10.00", "500.00"))); }, ""},
      {"recharge below its minimum",
       [&] { KalventoRechargeQuote::fromJson(j(rechargeQuote("30.00", zeroBreakdown, "50.00", "500.00"))); }, kRecharge},
      {"recharge with a discount",
       [&] {
         // The payable stays at the full 30.00, so with the discount the parts come to 31.00.
         KalventoRechargeQuote::fromJson(
             j(rechargeQuote("30.00", breakdown("1.00", "0.00", "30.00", "0.00"), "10.00", "500.00")));
       },
       kRecharge},
      {"recharge maximum below minimum",
       [&] { KalventoRechargeQuote::fromJson(j(rechargeQuote("30.00", zeroBreakdown, "40.00", "20.00"))); }, kRecharge},
      {"plan order with its product",
       [&] { KalventoWritableOrder::fromJson(j(order("plan_purchase", R"({"id":1,"name":"P"})"))); }, ""},
      {"plan order without product", [&] { KalventoWritableOrder::fromJson(j(order("plan_purchase", "null"))); }, kOrder},
      {"recharge order with a product",
       [&] { KalventoWritableOrder::fromJson(j(order("balance_recharge", R"({"id":1,"name":"P"})"))); }, kOrder},
      {"order with a bad completion time",
       [&] {
         // The writable order stores just id and status, yet a completion time that is no date
         // still fails it, under a sentence of its own.
         KalventoWritableOrder::fromJson(j(order("plan_purchase", R"({"id":1,"name":"P"})", R"(,"completed_at":"soon")")));
       },
       "INVALID_RESPONSE:订单完成时间响应格式不正确"},
      {"order of an unknown status",
       [&] {
         // order() has no parameter for the status, so the parsed object is changed instead.
         ServiceJson o = j(order("plan_purchase", R"({"id":1,"name":"P"})"));
         o["status"] = "refunded";
         KalventoWritableOrder::fromJson(o);
       },
       kOrder},
      {"https checkout", [&] { KalventoPaymentSession::fromJson(j(session("https://pay.example/c/1"))); }, ""},
      {"checkout with user information",
       [&] { KalventoPaymentSession::fromJson(j(session("https://user:pw@pay.example/c/1"))); }, kSession},
      {"plain http checkout", [&] { KalventoPaymentSession::fromJson(j(session("http://pay.example/c/1"))); }, kSession},
      {"checkout on an unknown channel",
       [&] { KalventoPaymentSession::fromJson(j(session("https://pay.example/c/1", "pay_card"))); }, kSession},
      {"start for another order",
       [&] {
         // The session is well formed by itself; it is refused for naming "o2" while the order is
         // "o1".
         ServiceJson s = j(session("https://pay.example/c/1"));
         s["order_id"] = "o2";
         KalventoPaymentStart::fromJson(j(order("balance_recharge", "null")), s);
       },
       "INVALID_RESPONSE:支付会话与订单不匹配"},
      {"traffic from after to",
       [&] { KalventoTrafficReport::fromJson(j(traffic("2026-02-02", "2026-02-01", R"({"upload_bytes":1,"download_bytes":2,"total_bytes":3})"))); },
       kTraffic},
      {"traffic totals that do not add up",
       [&] { KalventoTrafficReport::fromJson(j(traffic("2026-02-01", "2026-02-02", R"({"upload_bytes":1,"download_bytes":2,"total_bytes":4})"))); },
       kTraffic},
      {"traffic totals that overflow",
       [&] {
         // Upload is the int64 maximum, so each count is valid alone but adding 1 leaves the
         // range.
         KalventoTrafficReport::fromJson(j(traffic(
             "2026-02-01", "2026-02-02",
             R"({"upload_bytes":9223372036854775807,"download_bytes":1,"total_bytes":0})")));
       },
       kTraffic},
      {"daily entry on 29 February of a common year",
       [&] {
         // The day would lie between from and to, and its zero counts add up, so the calendar is
         // the sole reason to refuse it: 2026 is no leap year.
         KalventoTrafficReport::fromJson(j(traffic(
             "2026-02-01", "2026-03-01", R"({"upload_bytes":0,"download_bytes":0,"total_bytes":0})",
             R"([{"date":"2026-02-29","upload_bytes":0,"download_bytes":0,"total_bytes":0}])")));
       },
       "INVALID_RESPONSE:每日流量响应格式不正确"},
      {"byte count as 12.0", [&] {
         KalventoTrafficReport::fromJson(j(traffic("2026-02-01", "2026-02-02",
                                                   R"({"upload_bytes":12.0,"download_bytes":0,"total_bytes":12})")));
       }, ""},
      {"byte count as 12.5", [&] {
         // The total is 12 on purpose: cutting 12.5 down to 12 would make the sum match and hide
         // the fault.
         KalventoTrafficReport::fromJson(j(traffic("2026-02-01", "2026-02-02",
                                                   R"({"upload_bytes":12.5,"download_bytes":0,"total_bytes":12})")));
       }, kTraffic},
      {"byte count as a real past 2^53", [&] {
         // 1e17 is integral, fits int64 and equals the total, so this row rests on the 2^53 limit
         // for reals alone.
         KalventoTrafficReport::fromJson(j(traffic("2026-02-01", "2026-02-02",
                                                   R"({"upload_bytes":1e17,"download_bytes":0,"total_bytes":1e17})")));
       }, kTraffic},
      {"byte count past int64", [&] {
         // This is 2^64 - 1, which the parser holds as an unsigned integer; a plain conversion to
         // int64 would turn it into -1.
         KalventoTrafficReport::fromJson(j(traffic("2026-02-01", "2026-02-02",
                                                   R"({"upload_bytes":18446744073709551615,"download_bytes":0,"total_bytes":0})")));
       }, kTraffic},
      {"service detail that is a number",
       [&] { KalventoCatalogPlan::fromJson(j(plan(R"(,"service_details":["a",1])"))); },
       "INVALID_RESPONSE:套餐详情响应格式不正确"},
      {"plan id 0", [&] { KalventoCatalogPlan::fromJson(j(plan(R"(,"id":0)"))); }, "INVALID_RESPONSE:套餐响应格式不正确"},
      {"sale end that is no date",
       [&] { KalventoCatalogPlan::fromJson(j(plan(R"(,"sale_ends_at":"tomorrow")"))); },
       "INVALID_RESPONSE:活动时间响应格式不正确"},
      {"account without balance", [&] { KalventoAccount::fromJson(j(R"({"id":7,"email":"a@b","status":"active"})")); },
       "INVALID_RESPONSE:账户响应格式不正确"},
      {"account with a numeric display name",
       [&] { KalventoAccount::fromJson(j(R"({"id":7,"email":"a@b","status":"active","balance":{},"display_name":5})")); },
       "TYPE_ERROR"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.decode), c.expected) << c.what;
}

TEST(AccountRecords, KeepsWhatItShould) {
  // Account: defaults, truncated id, and a snapshot that decodes back equal.
  const KalventoAccount a = KalventoAccount::fromJson(j(R"({"id":7.9,"email":"a@b","status":"active","balance":{}})"));
  // The account id is cut to a whole number, whereas a byte count of 12.5 is refused.
  EXPECT_EQ(a.id, 7);
  EXPECT_EQ(a.displayName, "");
  // An empty balance object leaves the defaults in place; a missing balance is an error, as the
  // table shows.
  EXPECT_EQ(a.amount, "0.00");
  EXPECT_EQ(a.currency, "CNY");
  // toJson returns the ordered Json type, so this picks the snapshot overload of fromJson.
  EXPECT_EQ(KalventoAccount::fromJson(a.toJson()), a);

  // Fifteen service details, two blank: the first twelve of the others, trimmed.
  std::string details = R"(,"service_details":[)";
  // Entries 3 and 7 are blank; the others read " d0 ", " d1 " and so on.
  for (int i = 0; i < 15; ++i) details += std::string(i ? "," : "") + (i == 3 || i == 7 ? "\"  \"" : "\" d" + std::to_string(i) + " \"");
  const KalventoCatalogPlan p = KalventoCatalogPlan::fromJson(j(plan(details + R"(],"membership_name":"   ")")));
  ASSERT_EQ(p.serviceDetails.size(), 12);
  EXPECT_EQ(p.serviceDetails.first(), "d0");
  // Blanks are dropped before the cap is applied: without d3 and d7 the twelfth entry is d13.
  // Capping first would end at d11 with ten entries.
  EXPECT_EQ(p.serviceDetails.last(), "d13");
  EXPECT_FALSE(p.membershipName);

  // Invitations: usable by default; a plain-http "macos" link is a key with no link.
  const KalventoInvitations inv = KalventoInvitations::fromJson(j(
      R"({"invitation":{"code":"X","generation_required":false},)"
      R"("summary":{"successful_invites":0,"available_invite_count":1,"reward_rate_percent":12.5,)"
      R"("reward_total":{"amount":"0.00","currency":"CNY"}},"records":[],)"
      R"("client_download_url":"https://dl.example/old","client_download_urls":{"macos":"http://dl.example/m"},)"
      R"("pagination":{"page":1,"per_page":20,"total":0,"has_more":false}})"));
  EXPECT_TRUE(inv.usable);
  EXPECT_TRUE(inv.clientDownloadUrls.contains("macos"));
  // A platform key with a bad link blocks the fallback to the general link. Windows, having no
  // key, gets that link; Android, also without a key, gets none.
  EXPECT_FALSE(inv.downloadUrlForPlatform("macos"));
  EXPECT_EQ(inv.downloadUrlForPlatform("windows"), QUrl("https://dl.example/old"));
  EXPECT_FALSE(inv.downloadUrlForPlatform("android"));
  EXPECT_DOUBLE_EQ(inv.rewardRatePercent, 12.5);

  // Date-times: a zone is honoured, none means local time.
  EXPECT_EQ(parseKalventoDateTime("2027-01-01T08:00:00+08:00"), QDateTime(QDate(2027, 1, 1), QTime(0, 0), Qt::UTC));
  EXPECT_EQ(parseKalventoDateTime("2027-01-01T00:00:00.5Z"), QDateTime(QDate(2027, 1, 1), QTime(0, 0, 0, 500), Qt::UTC));
  // The expected value is itself built from local time, so the check holds in whatever zone the
  // machine uses.
  EXPECT_EQ(parseKalventoDateTime("2027-01-01T00:00:00"),
            QDateTime(QDate(2027, 1, 1), QTime(0, 0), Qt::LocalTime).toUTC());
  // Impossible dates and hour 24 are refused, not rolled over to the next day, and so is trailing
  // text.
  for (const char* bad : {"2027-02-30T00:00:00Z", "2027-01-01T24:00:00Z", "yesterday", "2027-01-01T00:00:00Zjunk"})
    EXPECT_FALSE(parseKalventoDateTime(bad)) << bad;
}

// Title and body are escaped through dump(), but published goes in raw, so a date needs its own
// quotes and null or 17 can be passed as they are.
std::string announcement(const std::string& title, const std::string& body, const std::string& published) {
  return R"({"id":1,"title":)" + ServiceJson(title).dump() + R"(,"body":)" + ServiceJson(body).dump() + R"(,"published_at":)" +
         published + "}";
}
std::string announcementPage(const std::string& item, int perPage = 20) {
  return R"({"items":[)" + item + R"(],"pagination":{"page":1,"per_page":)" + std::to_string(perPage) +
         R"(,"total":1,"has_more":false}})";
}

TEST(AnnouncementRecords, DecodeTable) {
  const std::string kBad = "INVALID_RESPONSE:公告响应格式不正确";
  const std::string ok = announcement(" Hello ", " body ", "null");
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  // Limits are tested on both sides. Title length counts after trimming, so 82 raw characters with
  // 80 inside pass. An id of 1.0 fails here, although byte counts accept 12.0.
  const Case cases[] = {
      {"a plain page", announcementPage(ok), ""},
      {"per_page 50", announcementPage(ok, 50), ""},
      {"per_page 51", announcementPage(ok, 51), kBad},
      {"per_page 0", announcementPage(ok, 0), kBad},
      {"a title of 80 characters after trimming", announcementPage(announcement(" " + std::string(80, 'x') + " ", "b", "null")), ""},
      {"a title of 81 characters after trimming", announcementPage(announcement(std::string(81, 'x'), "b", "null")), kBad},
      {"a blank title", announcementPage(announcement("   ", "b", "null")), kBad},
      {"a body of 20,000 characters", announcementPage(announcement("t", std::string(20000, 'b'), "null")), ""},
      {"a body of 20,001 characters", announcementPage(announcement("t", std::string(20001, 'b'), "null")), kBad},
      {"published_at absent", announcementPage(R"({"id":1,"title":"t","body":"b"})"), ""},
      {"published_at a date-time", announcementPage(announcement("t", "b", "\"2026-12-01T10:00:00Z\"")), ""},
      {"published_at garbage", announcementPage(announcement("t", "b", "\"last week\"")), kBad},
      {"published_at a number", announcementPage(announcement("t", "b", "17")), kBad},
      {"id 1.0", announcementPage(R"({"id":1.0,"title":"t","body":"b"})"), kBad},
      {"items not a list", R"({"items":{},"pagination":{"page":1,"per_page":20,"total":0,"has_more":false}})", kBad},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome([&] { KalventoAnnouncementPage::fromJson(j(c.text)); }), c.expected) << c.what;

  const KalventoAnnouncementPage page = KalventoAnnouncementPage::fromJson(j(announcementPage(ok)));
  // Stops the test on a wrong size, since the lines below index the first item.
  ASSERT_EQ(page.items.size(), 1);
  EXPECT_EQ(page.items[0].title, "Hello");
  EXPECT_EQ(page.items[0].body, "body");
  EXPECT_FALSE(page.items[0].publishedAt);
  EXPECT_FALSE(page.cached);
  EXPECT_TRUE(page.asCached().cached);
}

// Stands in for the remote and plays one queued answer per fetch. The queue must hold at least as
// many answers as there are fetches, because front() on an empty deque is undefined.
class ScriptedAnnouncements : public KalventoAnnouncementRemote {
 public:
  std::deque<std::function<ServiceJson()>> answers;
  QCoro::Task<ServiceJson> fetchAnnouncements() override {
    // Taken out before the pop, which destroys the queued element. A throwing answer then raises
    // inside the coroutine and reaches whoever awaits the task.
    std::function<ServiceJson()> next = answers.front();
    answers.pop_front();
    co_return next();
  }
};

TEST(AnnouncementRepository, ServesTheLastPageOnlyForPassingFailures) {
  auto remote = std::make_shared<ScriptedAnnouncements>();
  DefaultKalventoAnnouncementRepository repo(remote);
  auto failing = [](const char* code) {
    return [code]() -> ServiceJson { throw KalventoApiException(QString::fromLatin1(code), QStringLiteral("x")); };
  };
  const std::string good = announcementPage(announcement("t", "b", "null"));
  // One answer for each of the six calls below, in that order. The fourth is valid JSON that fails
  // decoding because per_page is 51.
  remote->answers = {failing("NETWORK_UNAVAILABLE"), [&] { return j(good); }, failing("NETWORK_UNAVAILABLE"),
                     [&] { return j(announcementPage(announcement("t", "b", "null"), 51)); },
                     failing("AUTH_TOKEN_EXPIRED"), failing("ACCOUNT_DISABLED")};
  // Runs one fetch to its end and reduces it to a word: fresh, cached, or the error code that came
  // through.
  auto code = [&]() -> std::string {
    try {
      const KalventoAnnouncementPage p = testing::Await(repo.getPage());
      return p.cached ? "cached" : "fresh";
    } catch (const KalventoApiException& e) {
      return e.code().toStdString();
    }
  };
  EXPECT_EQ(code(), "NETWORK_UNAVAILABLE");  // nothing remembered yet
  EXPECT_EQ(code(), "fresh");
  EXPECT_EQ(code(), "cached");
  EXPECT_EQ(code(), "cached");  // a malformed page falls back too
  // A page is still on hand from the second call, yet account and sign-in errors must reach the
  // caller instead of being covered by it.
  EXPECT_EQ(code(), "AUTH_TOKEN_EXPIRED");
  EXPECT_EQ(code(), "ACCOUNT_DISABLED");
}

}  // namespace
}  // namespace kalvento
