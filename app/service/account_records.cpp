/*
 * Turns the service's JSON into checked account records: money, plans, orders, payments, traffic
 * and invitations. Each fromJson reads members through small helpers that answer null or none for
 * an absent or wrongly typed member, then throws INVALID_RESPONSE through rec_invalid, so a caller
 * gets a whole record or an exception. An absent nested object is passed on as JSON null, which
 * lets the nested parser fail with its own message. Amounts stay as the text received and are
 * compared as integer cents; date-times become UTC. Several members are required and checked
 * without being kept in the record.
 */
#include "service/account_records.h"

#include <QDate>
#include <QTime>
#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "service/api_client.h"

namespace kalvento {

namespace {

// Being noreturn matters to the callers: after a failed check they go straight on to dereference
// the pointers and optionals that were tested.
[[noreturn]] void rec_invalid(const char* message) {
  throw KalventoApiException(QStringLiteral("INVALID_RESPONSE"), QString::fromUtf8(message));
}

QString rec_text(const ServiceJson& v) {
  // The value must already be known to be a string, as get_ref throws the JSON library's own
  // exception otherwise. The explicit size keeps text with an embedded NUL whole.
  const std::string& s = v.get_ref<const std::string&>();
  return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// The member, or none when absent (a non-object has no members).
const ServiceJson* rec_member(const ServiceJson& o, const char* key) {
  // The pointer returned looks into the object, so it must not outlive the JSON it came from.
  if (!o.is_object()) return nullptr;
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}
// The same, with null counted as absent.
const ServiceJson* rec_present(const ServiceJson& o, const char* key) {
  const ServiceJson* v = rec_member(o, key);
  return v && !v->is_null() ? v : nullptr;
}

// Beyond this a double can't hold every integer, so a whole-looking real might already be a
// rounded one.
constexpr double rec_kMaxExactReal = 9007199254740992.0;  // 2^53

// Accepts reals with a whole value, so 5.0 reads as 5 while 5.5 gives none.
std::optional<qint64> rec_integer(const ServiceJson* v) { return kalventoJsonInteger(v, true); }
std::optional<qint64> rec_integerAtLeast(const ServiceJson& o, const char* key, qint64 least) {
  // Absent, null, wrongly typed and too small all end as none; the caller can't tell them apart
  // and treats each as invalid.
  const std::optional<qint64> n = rec_integer(rec_member(o, key));
  if (!n || *n < least) return std::nullopt;
  return n;
}
// _nullableInt with a floor: none when absent or null; false when invalid.
bool rec_nullableIntAtLeast(const ServiceJson& o, const char* key, qint64 least, std::optional<qint64>& out) {
  const ServiceJson* v = rec_present(o, key);
  if (!v) {
    out.reset();
    return true;
  }
  // On a false result out may still hold the value below the floor, so callers must throw and not
  // use it.
  out = rec_integer(v);
  return out && *out >= least;
}

const std::string* rec_string(const ServiceJson& o, const char* key) {
  const ServiceJson* v = rec_member(o, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}
std::optional<bool> rec_boolean(const ServiceJson& o, const char* key) {
  const ServiceJson* v = rec_member(o, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}
// A bool that takes a default when absent or null.
std::optional<bool> rec_booleanOr(const ServiceJson& o, const char* key, bool fallback) {
  // Three outcomes: the fallback for absent or null, the value for a bool, and none for any other
  // type, which the callers reject.
  const ServiceJson* v = rec_present(o, key);
  if (!v) return fallback;
  if (!v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

QString rec_fromStd(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// A null pointer gives none, so rec_cents(rec_string(...)) covers an absent amount and a malformed
// one in a single test.
std::optional<qint64> rec_cents(const std::string* s) { return s ? kalventoMoneyCents(*s) : std::nullopt; }
std::optional<qint64> rec_cents(const QString& s) { return kalventoMoneyCents(s.toStdString()); }

std::optional<QDateTime> rec_dateTime(const ServiceJson& o, const char* key) {
  const std::string* s = rec_string(o, key);
  return s ? parseKalventoDateTime(*s) : std::nullopt;
}
// _nullableDateTime: false when present and not a date-time.
bool rec_nullableDateTime(const ServiceJson& o, const char* key, std::optional<QDateTime>& out) {
  const ServiceJson* v = rec_present(o, key);
  if (!v) {
    out.reset();
    return true;
  }
  // A present value of another type takes the same path as unreadable text: none, hence false.
  out = v->is_string() ? parseKalventoDateTime(v->get_ref<const std::string&>()) : std::nullopt;
  return out.has_value();
}

int rec_digit(char c) { return c >= '0' && c <= '9' ? c - '0' : -1; }
// n decimal digits at text[at], or -1.
int rec_digits(std::string_view t, size_t at, size_t n) {
  // The length is tested before any character is read. -1 can't be mistaken for a result, since
  // digits alone never give a negative, and the callers ask for 2 or 4 digits, which keeps v far
  // from overflow.
  if (at + n > t.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = rec_digit(t[at + i]);
    if (d < 0) return -1;
    v = v * 10 + d;
  }
  return v;
}

// Days from 1970-01-01 to a Gregorian date, negative before it. For 1970-01-01 itself: the year
// becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0. The
// date must be a real one, which the callers check with rec_realDay first.
qint64 rec_daysFromCivil(int y, unsigned m, unsigned d) {
  // Counts the year from March, so the leap day comes last and doesn't shift the other months.
  // January and February belong to the year before.
  y -= m <= 2;
  // Year 0 in January becomes -1 here; the -399 makes the division round down, giving era -1 and
  // yoe 399.
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // March is month 0. The -3 wraps in unsigned arithmetic, yet the sum still comes to m - 3.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return qint64(era) * 146097 + qint64(doe) - 719468;
}
// 2000 is a leap year and 1900 is not.
bool rec_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int rec_daysIn(int y, int m) {
  // The month indexes this table, so it has to lie in 1 to 12.
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && rec_leap(y) ? 29 : kDays[m - 1];
}
// The month is tested before rec_daysIn is called, which keeps the table index in range.
// 2023-02-29 is refused, 2024-02-29 accepted.
bool rec_realDay(int y, int m, int d) { return m >= 1 && m <= 12 && d >= 1 && d <= rec_daysIn(y, m); }

// _date: "YYYY-MM-DD" naming a real day, as midnight UTC.
std::optional<QDateTime> rec_calendarDate(const ServiceJson& o, const char* key) {
  const std::string* s = rec_string(o, key);
  // The size test must stand first, as the two index accesses rely on it. Being exact, it also
  // refuses a date with a time behind it.
  if (!s || s->size() != 10 || (*s)[4] != '-' || (*s)[7] != '-') return std::nullopt;
  const int y = rec_digits(*s, 0, 4), m = rec_digits(*s, 5, 2), d = rec_digits(*s, 8, 2);
  if (y < 0 || m < 0 || d < 0 || !rec_realDay(y, m, d)) return std::nullopt;
  // The day count is 64-bit, so the product doesn't overflow: 1970-01-02 is day 1 and gives
  // 86,400,000 ms.
  return QDateTime::fromMSecsSinceEpoch(rec_daysFromCivil(y, unsigned(m), unsigned(d)) * 86'400'000, Qt::UTC);
}

const QString& rec_cny() {
  static const QString c = QStringLiteral("CNY");
  return c;
}

template <size_t N>
bool rec_inSet(std::string_view v, const std::array<std::string_view, N>& set) {
  // An exact, case-sensitive match.
  for (std::string_view s : set)
    if (v == s) return true;
  return false;
}
constexpr std::array<std::string_view, 2> rec_kOrderTypes = {"plan_purchase", "balance_recharge"};
// KalventoWritableOrder refuses an order whose status isn't in this list, so a new status of the
// service has to be added here. KalventoOrder, used for the order lists, takes any text.
constexpr std::array<std::string_view, 7> rec_kOrderStatuses = {
    "pending_payment", "paid", "fulfilling", "completed", "cancelled", "expired", "failed"};
constexpr std::array<std::string_view, 3> rec_kPaymentMethods = {"balance", "alipay", "wechat"};

// False on overflow, when sum holds a wrapped value; the callers test the result before they look
// at sum.
bool rec_add(qint64 a, qint64 b, qint64& sum) { return !__builtin_add_overflow(a, b, &sum); }

// https with a host and no user information; none otherwise.
std::optional<QUrl> rec_httpsUrl(const QString& t, bool forbidUserInfo) {
  const QUrl u(t, QUrl::StrictMode);
  if (!u.isValid() || u.scheme() != QLatin1String("https") || u.host().isEmpty()) return std::nullopt;
  // The search for '@' covers an authority that carries the sign with empty user information
  // around it.
  if (forbidUserInfo && (!u.userInfo().isEmpty() || u.authority().contains(QLatin1Char('@')))) return std::nullopt;
  return u;
}

// The download-link rule: never fails, a bad link is no link.
std::optional<QUrl> rec_downloadLink(const ServiceJson* v) {
  if (!v || !v->is_string()) return std::nullopt;
  // Trimmed first, so blanks around the link are forgiven while one inside it, caught by the loop
  // below, drops the link.
  const QString t = rec_text(*v).trimmed();
  if (t.isEmpty() || t.size() > 2048) return std::nullopt;
  for (QChar c : t)
    if (c.unicode() <= 0x20 || c.unicode() == 0x7f || c == QLatin1Char('\\')) return std::nullopt;
  return rec_httpsUrl(t, true);
}

}  // namespace

template <class J>
std::optional<qint64> rec_jsonInteger(const J* v, bool acceptReals) {
  // One body for both JSON types, which the two public overloads below pass in. A null pointer,
  // text, a bool or JSON null all give none.
  if (!v) return std::nullopt;
  // Has to come before the is_number_integer test, which is true for unsigned values as well; a
  // number above the int64 maximum would otherwise wrap to a negative one.
  if (v->is_number_unsigned()) {
    const std::uint64_t u = v->template get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<qint64>::max())) return std::nullopt;
    return qint64(u);
  }
  if (v->is_number_integer()) return v->template get<std::int64_t>();
  if (acceptReals && v->is_number_float()) {
    const double d = v->template get<double>();
    // The range is checked before the cast, because converting a double that doesn't fit int64 is
    // undefined. 2^53 itself still passes.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > rec_kMaxExactReal) return std::nullopt;
    return qint64(d);
  }
  return std::nullopt;
}

std::optional<qint64> kalventoJsonInteger(const ServiceJson* v, bool acceptReals) { return rec_jsonInteger(v, acceptReals); }
std::optional<qint64> kalventoJsonInteger(const Json* v, bool acceptReals) { return rec_jsonInteger(v, acceptReals); }

// Reads digits, a point and exactly two digits as cents: "12.34" has its point at 2 and size 2 +
// 3, giving 12 * 100 + 34 = 1234. "12", "12.3", ".50" and "-1.00" give none.
std::optional<qint64> kalventoMoneyCents(std::string_view t) {
  const size_t dot = t.find('.');
  // At most 15 digits before the point keeps whole * 100 + frac below 10^17, well inside qint64,
  // so the loop needs no overflow test.
  if (dot == std::string_view::npos || dot == 0 || dot > 15 || t.size() != dot + 3) return std::nullopt;
  qint64 whole = 0;
  for (size_t i = 0; i < dot; ++i) {
    const int d = rec_digit(t[i]);
    if (d < 0) return std::nullopt;
    whole = whole * 10 + d;
  }
  const int frac = rec_digits(t, dot + 1, 2);
  if (frac < 0) return std::nullopt;
  return whole * 100 + frac;
}

// Gives the instant in UTC, or none when any part is malformed or out of range.
// "2024-05-01T08:30:00+08:00" becomes 00:30 UTC on that day. Text without a zone is taken as local
// time, and a bare date as local midnight.
std::optional<QDateTime> parseKalventoDateTime(std::string_view t) {
  // YYYY-MM-DD, then optionally [T ]HH:MM[:SS[.fraction]] and a zone.
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  const int y = rec_digits(t, 0, 4), mo = rec_digits(t, 5, 2), d = rec_digits(t, 8, 2);
  if (y < 0 || mo < 0 || d < 0 || !rec_realDay(y, mo, d)) return std::nullopt;
  int h = 0, mi = 0, s = 0, ms = 0;
  size_t at = 10;
  // None means that no zone was written, which is not the same as 0, the value for Z.
  std::optional<int> offsetMinutes;
  if (at < t.size()) {
    if (t[at] != 'T' && t[at] != 't' && t[at] != ' ') return std::nullopt;
    h = rec_digits(t, at + 1, 2);
    // rec_digits has checked the two hour digits; the colon behind them needs its own length test
    // before it is read.
    if (h < 0 || at + 3 >= t.size() || t[at + 3] != ':') return std::nullopt;
    mi = rec_digits(t, at + 4, 2);
    if (mi < 0) return std::nullopt;
    // Past the separator and HH:MM, from index 10 to 16. Seconds, fraction and zone are each
    // optional from here on.
    at += 6;
    if (at < t.size() && t[at] == ':') {
      s = rec_digits(t, at + 1, 2);
      if (s < 0) return std::nullopt;
      at += 3;
      if (at < t.size() && (t[at] == '.' || t[at] == ',')) {
        size_t n = 0;
        ++at;
        while (at < t.size() && rec_digit(t[at]) >= 0) {
          // Digits after the third are counted and dropped, not rounded: ".1239" gives 123 ms.
          if (n < 3) ms = ms * 10 + rec_digit(t[at]);
          ++n;
          ++at;
        }
        // The point needs at least one digit behind it and allows up to nine.
        if (n == 0 || n > 9) return std::nullopt;
        // Scales a short fraction up to milliseconds: ".5" has n = 1 and goes from 5 to 500.
        for (size_t k = n; k < 3; ++k) ms *= 10;
      }
    }
    // Negative values were refused as they were read, so the upper limits are enough. Second 60 is
    // refused.
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    if (at < t.size()) {
      if (t[at] == 'Z' || t[at] == 'z') {
        offsetMinutes = 0;
        ++at;
      } else if (t[at] == '+' || t[at] == '-') {
        // "+05:30", "+0530" and "+05" are all taken; the first two give 330 minutes, the last 300.
        const int sign = t[at] == '-' ? -1 : 1;
        const int oh = rec_digits(t, at + 1, 2);
        if (oh < 0) return std::nullopt;
        at += 3;
        int om = 0;
        if (at < t.size()) {
          // A colon promises minutes: "+05:" fails on the digits that should follow.
          if (t[at] == ':') ++at;
          om = rec_digits(t, at, 2);
          if (om < 0) return std::nullopt;
          at += 2;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        offsetMinutes = sign * (oh * 60 + om);
      }
      // Catches text left over after the zone, and also a character that begins no zone at all.
      if (at != t.size()) return std::nullopt;
    }
  }
  if (!offsetMinutes) {
    // The result depends on the time zone of the machine: the same text without a zone names
    // different instants in different places.
    const QDateTime local(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::LocalTime);
    if (!local.isValid()) return std::nullopt;
    return local.toUTC();
  }
  // Local time is UTC plus the offset, so the offset is subtracted: 08:30 at +08:00 is 510 - 480 =
  // 30 minutes, 00:30 UTC. It may go below zero and so into the day before, which the sum over
  // days handles by itself.
  const qint64 msecs = ((rec_daysFromCivil(y, unsigned(mo), unsigned(d)) * 24 + h) * 60 + mi - *offsetMinutes) * 60'000 +
                       qint64(s) * 1000 + ms;
  return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

bool isKalventoPaymentChannelId(std::string_view id) {
  // A closed list: KalventoPaymentChannel and KalventoPaymentSession both refuse an id outside it,
  // so a new channel has to be added here before either can be read.
  static constexpr std::array<std::string_view, 6> kChannels = {"channel_primary", "channel_backup", "pay_alipay",
                                                                 "pay_alipay_2",    "pay_wxpay",      "pay_wxpay_2"};
  return rec_inSet(id, kChannels);
}
bool isKalventoPendingOrderStatus(const QString& s) {
  // A paid order still counts as pending. Of the known statuses, completed, cancelled, expired and
  // failed do not, and neither does unknown text.
  return s == QLatin1String("pending_payment") || s == QLatin1String("paid") || s == QLatin1String("fulfilling");
}
bool KalventoWritableOrder::isPending() const { return isKalventoPendingOrderStatus(status); }

// ---- the account ----

KalventoAccount KalventoAccount::fromJson(const ServiceJson& json) {
  constexpr const char* kMsg = "账户响应格式不正确";
  const ServiceJson* id = rec_member(json, "id");
  const std::string* email = rec_string(json, "email");
  const std::string* status = rec_string(json, "status");
  const ServiceJson* balance = rec_member(json, "balance");
  // Once this passes, the pointers below may be dereferenced. The currency and amount are left to
  // textOr, as they have defaults.
  if (!id || !id->is_number() || !email || !status || !balance || !balance->is_object()) rec_invalid(kMsg);
  KalventoAccount a;
  // Any number, truncated; within int64 and, for a real, 2^53.
  if (id->is_number_float()) {
    const double d = id->get<double>();
    // isfinite is needed besides the range test, since a comparison with NaN is false. Unlike the
    // other integers here, a fraction is cut off and not refused: 7.9 becomes 7.
    if (!std::isfinite(d) || std::fabs(d) > rec_kMaxExactReal) rec_invalid(kMsg);
    a.id = qint64(std::trunc(d));
  } else {
    const std::optional<qint64> n = rec_integer(id);
    // Reached by an unsigned id above the int64 maximum.
    if (!n) rec_invalid(kMsg);
    a.id = *n;
  }
  a.email = rec_fromStd(*email);
  a.status = rec_fromStd(*status);
  // A default stands in for an absent or null member, while a wrong type raises KalventoTypeError
  // and not the INVALID_RESPONSE of the checks above; a caller that catches one has to think of
  // the other.
  auto textOr = [](const ServiceJson& o, const char* key, QString fallback) {
    const ServiceJson* v = rec_present(o, key);
    if (!v) return fallback;
    if (!v->is_string()) throw KalventoTypeError(QStringLiteral("%1 is not a string").arg(QLatin1String(key)));
    return rec_text(*v);
  };
  a.displayName = textOr(json, "display_name", QString());
  a.amount = textOr(*balance, "amount", QStringLiteral("0.00"));
  a.currency = textOr(*balance, "currency", rec_cny());
  return a;
}

Json KalventoAccount::toJson() const {
  Json j = Json::object();
  // The keys and nesting must stay those that fromJson reads, as a stored snapshot is read back
  // through it.
  j["id"] = id;
  j["email"] = email.toStdString();
  j["display_name"] = displayName.toStdString();
  j["status"] = status.toStdString();
  j["balance"] = Json{{"amount", amount.toStdString()}, {"currency", currency.toStdString()}};
  return j;
}

// Goes through text because the two JSON types differ, so a snapshot meets the same checks as an
// answer of the service.
KalventoAccount KalventoAccount::fromJson(const Json& snapshot) { return fromJson(ServiceJson::parse(snapshot.dump())); }

// ---- money ----

KalventoMoney KalventoMoney::fromJson(const ServiceJson& json) {
  constexpr const char* kMsg = "金额响应格式不正确";
  const std::string* amount = rec_string(json, "amount");
  const std::string* currency = rec_string(json, "currency");
  // Any three capital letters pass as a currency; the quotes and KalventoWritableOrder ask for CNY
  // on their own.
  if (!amount || !currency || currency->size() != 3) rec_invalid(kMsg);
  for (char c : *currency)
    if (c < 'A' || c > 'Z') rec_invalid(kMsg);
  // A finite decimal number, not below zero, written without spaces.
  double value = 0;
  const char* first = amount->data();
  const char* last = first + amount->size();
  // from_chars ignores the locale and skips no leading blanks, and end must reach the last
  // character, so "12.5x" fails. The form is looser than kalventoMoneyCents: "5" and "1e3" pass
  // here, so code that needs cents has to test for them again.
  const auto [end, error] = std::from_chars(first, last, value);
  if (amount->empty() || error != std::errc() || end != last || !std::isfinite(value) || value < 0) rec_invalid(kMsg);
  // The text is kept and the parsed double dropped, so no amount is changed by rounding.
  return {rec_fromStd(*amount), rec_fromStd(*currency)};
}

KalventoPriceBreakdown KalventoPriceBreakdown::fromJson(const ServiceJson& json) {
  constexpr const char* kMsg = "订单金额明细响应格式不正确";
  // The order of the keys has to match the order of the record's members, because the values are
  // handed over by position at the end.
  const char* keys[] = {"discount_amount", "balance_applied_amount", "payable_amount", "paid_amount"};
  QString values[4];
  for (int i = 0; i < 4; ++i) {
    const std::string* s = rec_string(json, keys[i]);
    // Each amount is proven readable as cents here. Callers rely on that when they dereference
    // rec_cents of these members without a test.
    if (!rec_cents(s)) rec_invalid(kMsg);
    values[i] = rec_fromStd(*s);
  }
  return {values[0], values[1], values[2], values[3]};
}

// True from one cent up. "0.00" gives false, and so does text that isn't an amount, through
// value_or.
bool KalventoPriceBreakdown::requiresExternalPayment() const { return rec_cents(payableAmount).value_or(0) >= 1; }

KalventoPlanQuote KalventoPlanQuote::fromJson(const ServiceJson& json) {
  constexpr const char* kMsg = "套餐报价响应格式不正确";
  if (!json.is_object()) rec_invalid(kMsg);
  const ServiceJson* amountJson = rec_member(json, "amount");
  // An absent amount is passed as null, so KalventoMoney reports the failure with its own message.
  const KalventoMoney amount = KalventoMoney::fromJson(amountJson ? *amountJson : ServiceJson());
  const ServiceJson* breakdownJson = rec_member(json, "price_breakdown");
  const KalventoPriceBreakdown b = KalventoPriceBreakdown::fromJson(breakdownJson ? *breakdownJson : ServiceJson());
  const std::string* type = rec_string(json, "type");
  const std::optional<qint64> total = rec_cents(amount.amount);
  qint64 sum = 0;
  // Balance share plus payable must equal the amount, in cents: 3.00 and 7.00 for 10.00 is 300 +
  // 700 = 1000. The discount is outside this sum. The order of the tests matters, as total is
  // dereferenced after it was checked. Nothing may be paid yet, and the expiry must be readable
  // though it isn't kept.
  if (!type || *type != "plan_purchase" || amount.currency != rec_cny() || !total ||
      !rec_add(*rec_cents(b.balanceAppliedAmount), *rec_cents(b.payableAmount), sum) || sum != *total ||
      *rec_cents(b.paidAmount) != 0 || !rec_dateTime(json, "expires_at"))
    rec_invalid(kMsg);
  return {amount, b};
}

KalventoRechargeQuote KalventoRechargeQuote::fromJson(const ServiceJson& json) {
  constexpr const char* kMsg = "充值报价响应格式不正确";
  if (!json.is_object()) rec_invalid(kMsg);
  const ServiceJson* amountJson = rec_member(json, "amount");
  const KalventoMoney amount = KalventoMoney::fromJson(amountJson ? *amountJson : ServiceJson());
  const std::string* type = rec_string(json, "type");
  const std::optional<qint64> total = rec_cents(amount.amount);
  // Puts the floor at one cent, as KalventoMoney lets zero through.
  if (!type || *type != "balance_recharge" || amount.currency != rec_cny() || !total || *total < 1) rec_invalid(kMsg);
  const ServiceJson* b = rec_member(json, "price_breakdown");
  const ServiceJson* limits = rec_member(json, "limits");
  if (!b || !b->is_object() || !limits || !limits->is_object()) rec_invalid(kMsg);
  const auto discount = rec_cents(rec_string(*b, "discount_amount"));
  const auto applied = rec_cents(rec_string(*b, "balance_applied_amount"));
  const auto paid = rec_cents(rec_string(*b, "paid_amount"));
  const auto payable = rec_cents(rec_string(*b, "payable_amount"));
  // A recharge has no discount and takes nothing from the balance, so the payable amount has to be
  // the whole amount.
  if (!discount || *discount != 0 || !applied || *applied != 0 || !paid || *paid != 0 || !payable ||
      *payable != *total)
    rec_invalid(kMsg);
  const auto minimum = rec_cents(rec_string(*limits, "minimum_amount"));
  const auto maximum = rec_cents(rec_string(*limits, "maximum_amount"));
  // Both limits are inclusive: with 10.00 and 500.00, an amount of 10.00 or 500.00 passes and 9.99
  // fails.
  if (!minimum || *minimum < 1 || !maximum || *maximum < *minimum || *total < *minimum || *total > *maximum ||
      !rec_dateTime(json, "expires_at"))
    rec_invalid(kMsg);
  return {amount};
}

// ---- the catalog ----

KalventoPlanCategory KalventoPlanCategory::fromJson(const ServiceJson& json) {
  constexpr const char* kMsg = "套餐分组响应格式不正确";
  const std::string* id = rec_string(json, "id");
  const std::string* name = rec_string(json, "name");
  const ServiceJson* ids = rec_member(json, "plan_ids");
  if (!id || !name || !ids || !ids->is_array()) rec_invalid(kMsg);
  // The plan ids are checked, not kept; a plan names its group through its own category_id.
  for (const ServiceJson& e : *ids) {
    const std::optional<qint64> n = rec_integer(&e);
    if (!n || *n < 1) rec_invalid(kMsg);
  }
  return {rec_fromStd(*id), rec_fromStd(*name)};
}

KalventoCatalogPlan KalventoCatalogPlan::fromJson(const ServiceJson& json) {
  constexpr const char* kPlan = "套餐响应格式不正确";
  constexpr const char* kDetails = "套餐详情响应格式不正确";
  if (!json.is_object()) rec_invalid(kPlan);
  KalventoCatalogPlan p;
  const ServiceJson* membership = rec_present(json, "membership_name");
  if (membership && !membership->is_string()) rec_invalid(kDetails);
  // Writes straight into the plan; the optional values stay none when absent or null, and a
  // negative one refuses the plan.
  if (!rec_nullableIntAtLeast(json, "traffic_reset_interval_days", 0, p.trafficResetIntervalDays) ||
      !rec_nullableIntAtLeast(json, "traffic_reset_bytes", 0, p.trafficResetBytes) ||
      !rec_nullableIntAtLeast(json, "traffic_reset_valid_days", 0, p.trafficResetValidDays))
    rec_invalid(kDetails);
  const ServiceJson* details = rec_present(json, "service_details");
  if (details) {
    if (!details->is_array()) rec_invalid(kDetails);
    for (const ServiceJson& e : *details)
      if (!e.is_string()) rec_invalid(kDetails);
  }

  const std::optional<qint64> id = rec_integerAtLeast(json, "id", 1);
  const std::string* categoryId = rec_string(json, "category_id");
  const std::string* name = rec_string(json, "name");
  const std::string* period = rec_string(json, "period");
  const std::string* periodLabel = rec_string(json, "period_label");
  // The category name must be there, though the record doesn't hold it.
  if (!id || !categoryId || !rec_string(json, "category_name") || !name || !period || !periodLabel) rec_invalid(kPlan);
  const auto traffic = rec_integerAtLeast(json, "traffic_bytes", 0);
  const auto validity = rec_integerAtLeast(json, "validity_days", 0);
  const auto speed = rec_integerAtLeast(json, "speed_limit_mbps", 0);
  const auto connections = rec_integerAtLeast(json, "connection_limit", 0);
  // The renewal interval is required and checked like its neighbours but not kept, while the
  // remaining stock may be absent.
  if (!traffic || !validity || !speed || !connections || !rec_integerAtLeast(json, "auto_renew_interval_days", 0) ||
      !rec_nullableIntAtLeast(json, "stock_remaining", 0, p.stockRemaining))
    rec_invalid(kPlan);
  const auto available = rec_boolean(json, "available");
  const auto activity = rec_boolean(json, "is_activity");
  const auto recommended = rec_boolean(json, "is_recommended");
  if (!available || !activity || !recommended) rec_invalid(kPlan);

  const ServiceJson* price = rec_member(json, "price");
  p.price = KalventoMoney::fromJson(price ? *price : ServiceJson());
  // An absent or null end of sale leaves saleEndsAt as none; text that is no date-time refuses the
  // plan.
  if (!rec_nullableDateTime(json, "sale_ends_at", p.saleEndsAt)) rec_invalid("活动时间响应格式不正确");

  p.id = *id;
  p.categoryId = rec_fromStd(*categoryId);
  p.name = rec_fromStd(*name);
  p.period = rec_fromStd(*period);
  p.periodLabel = rec_fromStd(*periodLabel);
  p.trafficBytes = *traffic;
  p.validityDays = *validity;
  p.speedLimitMbps = *speed;
  p.connectionLimit = *connections;
  p.available = *available;
  p.isActivity = *activity;
  p.isRecommended = *recommended;
  if (membership) {
    const QString m = rec_text(*membership).trimmed();
    // A name of blanks alone counts as no membership name.
    if (!m.isEmpty()) p.membershipName = m;
  }
  if (details) {
    for (const ServiceJson& e : *details) {
      const QString d = rec_text(e).trimmed();
      // Blank entries are skipped before the count, so they don't use up any of the 12 places.
      // Entries after the twelfth are dropped without an error.
      if (d.isEmpty()) continue;
      if (p.serviceDetails.size() == 12) break;
      p.serviceDetails.append(d);
    }
  }
  return p;
}

KalventoPlanCatalog KalventoPlanCatalog::fromJson(const ServiceJson& json) {
  const ServiceJson* categories = rec_member(json, "categories");
  const ServiceJson* plans = rec_member(json, "plans");
  // The generation time is required but not kept.
  if (!categories || !categories->is_array() || !plans || !plans->is_array() || !rec_dateTime(json, "generated_at"))
    rec_invalid("套餐目录响应格式不正确");
  KalventoPlanCatalog c;
  c.categories.reserve(qsizetype(categories->size()));
  for (const ServiceJson& e : *categories) c.categories.append(KalventoPlanCategory::fromJson(e));
  c.plans.reserve(qsizetype(plans->size()));
  // One invalid plan throws and so refuses the whole catalog; there is no partial result.
  for (const ServiceJson& e : *plans) c.plans.append(KalventoCatalogPlan::fromJson(e));
  return c;
}

// ---- orders ----

KalventoOrderProduct KalventoOrderProduct::fromJson(const ServiceJson& json) {
  const std::string* name = rec_string(json, "name");
  // The product id is checked and dropped; the name alone is kept.
  if (!rec_integerAtLeast(json, "id", 1) || !name) rec_invalid("订单商品响应格式不正确");
  return {rec_fromStd(*name)};
}

KalventoWritableOrder KalventoWritableOrder::fromJson(const ServiceJson& json) {
  constexpr const char* kMsg = "订单响应格式不正确";
  const std::string* id = rec_string(json, "id");
  const std::string* type = rec_string(json, "type");
  const std::string* status = rec_string(json, "status");
  // The pointers are tested for null ahead of each dereference in this chain, so its order must
  // stay.
  if (!json.is_object() || !id || id->empty() || !type || !rec_inSet(*type, rec_kOrderTypes) || !status ||
      !rec_inSet(*status, rec_kOrderStatuses))
    rec_invalid(kMsg);
  const ServiceJson* method = rec_present(json, "payment_method");
  if (method && (!method->is_string() || !rec_inSet(method->get_ref<const std::string&>(), rec_kPaymentMethods)))
    rec_invalid(kMsg);
  const ServiceJson* failure = rec_present(json, "failure_code");
  if (failure && !failure->is_string()) rec_invalid(kMsg);

  const ServiceJson* amountJson = rec_member(json, "amount");
  const KalventoMoney amount = KalventoMoney::fromJson(amountJson ? *amountJson : ServiceJson());
  const ServiceJson* breakdownJson = rec_member(json, "price_breakdown");
  const KalventoPriceBreakdown b = KalventoPriceBreakdown::fromJson(breakdownJson ? *breakdownJson : ServiceJson());
  const ServiceJson* product = rec_present(json, "product");
  // Called for its checks alone; the result isn't needed.
  if (product) KalventoOrderProduct::fromJson(*product);

  const std::optional<qint64> total = rec_cents(amount.amount);
  // Can be dereferenced, as KalventoPriceBreakdown has proven each of its amounts.
  const qint64 payable = *rec_cents(b.payableAmount);
  qint64 sum = 0;
  const bool isPlan = *type == "plan_purchase";
  // Balance share plus payable must make the amount, and no more than the payable part may be
  // paid: for 10.00 with 3.00 from the balance, payable is 7.00 and paid lies between 0.00 and
  // 7.00. A plan purchase must name a product and a recharge must not.
  if (amount.currency != rec_cny() || !total || !rec_add(*rec_cents(b.balanceAppliedAmount), payable, sum) || sum != *total ||
      payable < *rec_cents(b.paidAmount) || isPlan != (product != nullptr))
    rec_invalid(kMsg);
  // Takes both dates in turn, since they are checked and not kept.
  std::optional<QDateTime> at;
  if (!rec_nullableDateTime(json, "expires_at", at)) rec_invalid("订单到期时间响应格式不正确");
  if (!rec_nullableDateTime(json, "completed_at", at)) rec_invalid("订单完成时间响应格式不正确");
  return {rec_fromStd(*id), rec_fromStd(*status)};
}

KalventoOrder KalventoOrder::fromJson(const ServiceJson& json) {
  constexpr const char* kMsg = "订单响应格式不正确";
  const std::string* id = rec_string(json, "id");
  const std::string* type = rec_string(json, "type");
  const std::string* status = rec_string(json, "status");
  const std::optional<bool> autoRenew = rec_boolean(json, "auto_renew");
  // Looser than KalventoWritableOrder: type and status may be any text and the amounts aren't
  // added up, so an order of an unknown kind can still be listed.
  if (!id || !type || !status || !autoRenew) rec_invalid(kMsg);
  KalventoOrder o;
  const ServiceJson* amountJson = rec_member(json, "amount");
  o.amount = KalventoMoney::fromJson(amountJson ? *amountJson : ServiceJson());
  if (const ServiceJson* product = rec_present(json, "product")) o.product = KalventoOrderProduct::fromJson(*product);
  // The three dates may each be absent or null and then stay none; a malformed one refuses the
  // order.
  if (!rec_nullableDateTime(json, "renew_at", o.renewAt)) rec_invalid("订单续费时间响应格式不正确");
  if (!rec_nullableDateTime(json, "created_at", o.createdAt)) rec_invalid("订单创建时间响应格式不正确");
  if (!rec_nullableDateTime(json, "completed_at", o.completedAt)) rec_invalid("订单完成时间响应格式不正确");
  o.id = rec_fromStd(*id);
  o.type = rec_fromStd(*type);
  o.status = rec_fromStd(*status);
  o.autoRenew = *autoRenew;
  return o;
}

KalventoPagination KalventoPagination::fromJson(const ServiceJson& json) {
  const auto total = rec_integerAtLeast(json, "total", 0);
  const auto hasMore = rec_boolean(json, "has_more");
  const auto truncated = rec_booleanOr(json, "truncated", false);
  // Page and per_page are required from the service but not returned. An absent truncated counts
  // as false, while a wrong type fails.
  if (!rec_integerAtLeast(json, "page", 1) || !rec_integerAtLeast(json, "per_page", 1) || !total || !hasMore || !truncated)
    rec_invalid("分页响应格式不正确");
  return {*total, *hasMore, *truncated};
}

KalventoOrderPage KalventoOrderPage::fromJson(const ServiceJson& json) {
  const ServiceJson* items = rec_member(json, "items");
  if (!items || !items->is_array()) rec_invalid("订单列表响应格式不正确");
  KalventoOrderPage page;
  page.items.reserve(qsizetype(items->size()));
  // A single invalid order throws and refuses the page.
  for (const ServiceJson& e : *items) page.items.append(KalventoOrder::fromJson(e));
  const ServiceJson* pagination = rec_member(json, "pagination");
  page.pagination = KalventoPagination::fromJson(pagination ? *pagination : ServiceJson());
  return page;
}

// ---- payments ----

KalventoPaymentChannel KalventoPaymentChannel::fromJson(const ServiceJson& json) {
  const std::string* id = rec_string(json, "id");
  const std::string* name = rec_string(json, "name");
  const std::string* description = rec_string(json, "description");
  const std::optional<bool> available = rec_boolean(json, "available");
  if (!id || !isKalventoPaymentChannelId(*id) || !name || !description || !available) rec_invalid("支付通道响应格式不正确");
  KalventoPaymentChannel c{rec_fromStd(*id), rec_fromStd(*name).trimmed(), rec_fromStd(*description).trimmed(), *available};
  // Tested after trimming, so a name or description of blanks is refused as well.
  if (c.name.isEmpty() || c.description.isEmpty()) rec_invalid("支付通道响应格式不正确");
  return c;
}

KalventoPaymentSession KalventoPaymentSession::fromJson(const ServiceJson& json) {
  constexpr const char* kMsg = "支付会话响应格式不正确";
  const std::string* orderId = rec_string(json, "order_id");
  const std::string* channel = rec_string(json, "channel");
  const std::string* checkout = rec_string(json, "checkout_url");
  if (!orderId || orderId->empty() || !channel || !isKalventoPaymentChannelId(*channel) || !checkout) rec_invalid(kMsg);
  // The checkout link must be https, with a host and without user information; a link that fails
  // refuses the session.
  const std::optional<QUrl> url = rec_httpsUrl(rec_fromStd(*checkout), true);
  if (!url || !rec_dateTime(json, "expires_at")) rec_invalid(kMsg);
  return {rec_fromStd(*orderId), rec_fromStd(*channel), *url};
}

KalventoPaymentStart KalventoPaymentStart::fromJson(const ServiceJson& order, const ServiceJson& session) {
  // Braces evaluate from left to right, so a faulty order is reported before a faulty session.
  KalventoPaymentStart s{KalventoWritableOrder::fromJson(order), KalventoPaymentSession::fromJson(session)};
  // Without this the checkout link of one order could be opened for another.
  if (s.order.id != s.paymentSession.orderId) rec_invalid("支付会话与订单不匹配");
  return s;
}

// ---- traffic ----

namespace {
// upload + download = total, each an integer >= 0.
bool rec_byteTotals(const ServiceJson& o, qint64& up, qint64& down, qint64& total) {
  const auto u = rec_integerAtLeast(o, "upload_bytes", 0);
  const auto d = rec_integerAtLeast(o, "download_bytes", 0);
  const auto t = rec_integerAtLeast(o, "total_bytes", 0);
  qint64 sum = 0;
  // The outputs are written after all tests have passed, so a false result leaves them as they
  // were. Example: 100 up and 50 down need a total of 150.
  if (!u || !d || !t || !rec_add(*u, *d, sum) || sum != *t) return false;
  up = *u;
  down = *d;
  total = *t;
  return true;
}
}  // namespace

KalventoDailyTraffic KalventoDailyTraffic::fromJson(const ServiceJson& json) {
  KalventoDailyTraffic d;
  const std::optional<QDateTime> date = rec_calendarDate(json, "date");
  // The day's own total has to match its upload and download.
  if (!date || !rec_byteTotals(json, d.uploadBytes, d.downloadBytes, d.totalBytes)) rec_invalid("每日流量响应格式不正确");
  d.date = *date;
  return d;
}

KalventoTrafficReport KalventoTrafficReport::fromJson(const ServiceJson& json) {
  constexpr const char* kMsg = "流量明细响应格式不正确";
  const std::optional<QDateTime> from = rec_calendarDate(json, "from");
  const std::optional<QDateTime> to = rec_calendarDate(json, "to");
  const ServiceJson* totals = rec_member(json, "totals");
  const ServiceJson* daily = rec_member(json, "daily");
  KalventoTrafficReport r;
  // Needed for the call below and then dropped, as the sum is checked inside rec_byteTotals.
  qint64 total = 0;
  // A range of a single day, with from equal to to, is accepted. The timezone must be given as
  // text but isn't kept.
  if (!from || !to || *from > *to || !rec_string(json, "timezone") || !totals || !totals->is_object() ||
      !rec_byteTotals(*totals, r.uploadBytes, r.downloadBytes, total) || !daily || !daily->is_array())
    rec_invalid(kMsg);
  r.from = *from;
  r.to = *to;
  r.daily.reserve(qsizetype(daily->size()));
  for (const ServiceJson& e : *daily) r.daily.append(KalventoDailyTraffic::fromJson(e));
  return r;
}

// ---- invitations ----

KalventoInvitationRecord KalventoInvitationRecord::fromJson(const ServiceJson& json) {
  if (!rec_string(json, "id") || !rec_string(json, "status")) rec_invalid("邀请奖励响应格式不正确");
  const ServiceJson* source = rec_member(json, "source_amount");
  // The source amount is checked and dropped; the reward alone is kept.
  KalventoMoney::fromJson(source ? *source : ServiceJson());
  const ServiceJson* reward = rec_member(json, "reward_amount");
  KalventoInvitationRecord r;
  r.rewardAmount = KalventoMoney::fromJson(reward ? *reward : ServiceJson());
  if (!rec_nullableDateTime(json, "created_at", r.createdAt)) rec_invalid("邀请奖励时间响应格式不正确");
  return r;
}

KalventoInvitations KalventoInvitations::fromJson(const ServiceJson& json) {
  constexpr const char* kMsg = "邀请信息响应格式不正确";
  const ServiceJson* invitation = rec_member(json, "invitation");
  const ServiceJson* summary = rec_member(json, "summary");
  const ServiceJson* records = rec_member(json, "records");
  if (!invitation || !invitation->is_object() || !summary || !summary->is_object() || !records ||
      !records->is_array())
    rec_invalid(kMsg);
  KalventoInvitations v;
  // Absent or null leaves the code unset, while a value of another type refuses the answer.
  if (const ServiceJson* code = rec_present(*invitation, "code")) {
    if (!code->is_string()) rec_invalid(kMsg);
    v.code = rec_text(*code);
  }
  if (const ServiceJson* url = rec_present(*invitation, "url")) {
    if (!url->is_string()) rec_invalid(kMsg);
    v.url = rec_httpsUrl(rec_text(*url), false);
    // An invitation link that is present has to be usable, or the whole answer fails; a bad
    // download link further down is merely dropped.
    if (!v.url) rec_invalid(kMsg);
  }
  // The members read with rec_booleanOr may be absent and then take the given default, usable
  // being true; generation_required has none and must be present.
  const auto generation = rec_boolean(*invitation, "generation_required");
  const auto unlimited = rec_booleanOr(*summary, "unlimited_invites", false);
  const auto usable = rec_booleanOr(*invitation, "usable", true);
  const auto recurring = rec_booleanOr(*summary, "recurring_rewards", false);
  const auto successful = rec_integerAtLeast(*summary, "successful_invites", 0);
  const auto availableCount = rec_integerAtLeast(*summary, "available_invite_count", 0);
  const ServiceJson* rate = rec_member(*summary, "reward_rate_percent");
  // The rate may be a fraction such as 12.5. It must be finite and not negative, and no upper
  // limit is set.
  if (!generation || !unlimited || !usable || !recurring || !successful || !availableCount || !rate ||
      !rate->is_number() || !std::isfinite(rate->get<double>()) || rate->get<double>() < 0)
    rec_invalid(kMsg);
  const ServiceJson* rewardTotal = rec_member(*summary, "reward_total");
  v.rewardTotal = KalventoMoney::fromJson(rewardTotal ? *rewardTotal : ServiceJson());
  v.records.reserve(qsizetype(records->size()));
  for (const ServiceJson& e : *records) v.records.append(KalventoInvitationRecord::fromJson(e));
  const ServiceJson* pagination = rec_member(json, "pagination");
  // Checked for its form, with the result dropped.
  KalventoPagination::fromJson(pagination ? *pagination : ServiceJson());

  v.clientDownloadUrl = rec_downloadLink(rec_member(json, "client_download_url"));
  const ServiceJson* urls = rec_member(json, "client_download_urls");
  if (urls && urls->is_object()) {
    // A platform whose link is present but unusable is stored with none as its value, which
    // downloadUrlForPlatform tells apart from a platform without an entry. Other platform names
    // are ignored.
    for (const char* platform : {"windows", "macos", "android"})
      if (const ServiceJson* link = rec_member(*urls, platform)) v.clientDownloadUrls.insert(QLatin1String(platform), rec_downloadLink(link));
  }
  v.generationRequired = *generation;
  v.successfulInvites = *successful;
  v.availableInviteCount = *availableCount;
  v.rewardRatePercent = rate->get<double>();
  v.unlimitedInvites = *unlimited;
  v.usable = *usable;
  v.recurringRewards = *recurring;
  return v;
}

std::optional<QUrl> KalventoInvitations::downloadUrlForPlatform(const QString& platform) const {
  const auto it = clientDownloadUrls.constFind(platform);
  // An entry decides even when it holds none. For windows with a bad link the answer is none, not
  // the general link; that one serves windows when it has no entry at all. Another platform
  // without an entry gets none.
  if (it != clientDownloadUrls.constEnd()) return *it;
  if (platform == QLatin1String("windows")) return clientDownloadUrl;
  return std::nullopt;
}

}  // namespace kalvento
