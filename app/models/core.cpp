/*
 * Turns the core protocol's records into JSON and back. A recordFields overload lists the members
 * of a record once, and the shared rec:: code works from that list. A request starts in
 * Action::create, which gives it an id, and leaves through Action::toText, which writes the
 * frame's bytes directly. What comes back is read as an ActionResult, whose toResult splits
 * success from error, or whose data is read further as an event or an answer record. Result codes,
 * subscription figures and the proxies reply have readers of their own here, because their form or
 * size calls for one.
 */
#include "models/core.h"

#include <QRandomGenerator>
#include <algorithm>
#include <charconv>
#include <cstring>

#include "models/record_impl.h"

namespace kalvento {

using rec::f;
using rec::kRequired;

// The empty type_identity tag picks the overload, so the field list of a type can be had without
// an object of it. The entries are member pointers, which work on any instance.
auto recordFields(std::type_identity<Action>) {
  return std::tuple{f(&Action::method, "method"), f(&Action::data, "data"), f(&Action::id, "id")};
}
KALVENTO_RECORD_IMPL(Action)
Json Action::toJson() const { return rec::writeRecord(*this); }

// The id is put together in a stack buffer and becomes a QString once, at the end.
Action Action::create(ActionMethod method, JsonValue data) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Made in one piece: requests are made at the rate the app sends them.
  const std::string_view m = enumName(method);
  char buf[96];
  // Cuts the name to 56 characters, so the rest fits: 56 + 1 for '#' + at most 20 for a 64-bit
  // number + 8 letters = 85 of the 96 bytes.
  const std::size_t n = std::min(m.size(), sizeof buf - 40);
  std::memcpy(buf, m.data(), n);
  char* at = buf + n;
  *at++ = '#';
  // The limit stops 8 bytes short of the end, which keeps room for the letters written below
  // without a check.
  at = std::to_chars(at, buf + sizeof buf - 8, static_cast<qint64>(micros.count())).ptr;
  // Eight letters from one draw: 26^8 is far below 2^64, so they are as even as eight draws.
  quint64 r = QRandomGenerator::global()->generate64();
  // Takes the base-26 digits of r from the lowest up. A draw of 27 would give "bbaaaaaa": 27 % 26
  // = 1, then 1 % 26 = 1, then zeros.
  for (int i = 0; i < 8; ++i, r /= 26) *at++ = static_cast<char>('a' + r % 26);
  return {method, std::move(data), QString::fromLatin1(buf, at - buf)};
}

namespace {
// A JSON string, as the writer would give it.
template <class Text>
void appendJsonString(QByteArray& out, const Text& text) {
  // The cast through unsigned char keeps bytes from 0x80 up from turning into huge values where
  // char is signed. A QChar gives its UTF-16 unit.
  const auto code = [](auto c) -> char32_t {
    if constexpr (std::is_same_v<decltype(c), QChar>) return c.unicode();
    else return static_cast<unsigned char>(c);
  };
  // Plain means printable ASCII without the quote and the backslash, so one character is one
  // output byte and nothing needs escaping. An empty text counts as plain and gives "".
  const bool plain = std::all_of(text.begin(), text.end(), [&](auto c) {
    const char32_t u = code(c);
    return u >= 0x20 && u < 0x7f && u != '"' && u != '\\';
  });
  if (plain) {
    // Written in place: an append a letter was most of a short request's
    // frame.
    const qsizetype at = out.size();
    // Two more bytes for the quotes. The pointer is taken after the resize, since growing may move
    // the buffer.
    out.resize(at + qsizetype(text.size()) + 2);
    char* p = out.data() + at;
    *p++ = '"';
    for (const auto c : text) *p++ = static_cast<char>(code(c));
    *p = '"';
  } else if constexpr (std::is_same_v<Text, QString>) {
    // Anything else goes through the JSON writer as UTF-8, which adds the quotes and escapes
    // itself.
    out += QByteArray::fromStdString(Json(text.toStdString()).dump());
  } else {
    out += QByteArray::fromStdString(Json(std::string(text)).dump());
  }
}
}  // namespace

// Must stay in step with recordFields for Action: the three keys are spelled out here again, in
// the same order.
QByteArray Action::toText() const {
  // Requests leave at the rate the app makes them: no tree is built for the
  // frame around the data.
  QByteArray out;
  const std::string_view m = enumJsonText(method);
  // A flag (each traffic tick sends one) needs no writer.
  const Json* j = data.isNull() ? nullptr : &data.get();
  // Stays empty for null and for a flag, which are written as literals below; other data is dumped
  // once, before the reserve, so its size can be counted.
  const std::string d = !j || j->is_boolean() ? std::string() : j->dump();
  // The fixed text takes 25 bytes, the quotes of two strings 4 and "false" 5, so 34 of the 40
  // spare bytes. Escapes in the id may need more, and then the array simply grows.
  out.reserve(qsizetype(m.size() + d.size()) + id.size() + 40);
  out += "{\"method\":";
  appendJsonString(out, m);
  out += ",\"data\":";
  if (!j) out += "null";
  else if (j->is_boolean()) out += j->get<bool>() ? "true" : "false";
  else out += QByteArrayView(d.data(), qsizetype(d.size()));
  out += ",\"id\":";
  appendJsonString(out, id);
  out += '}';
  return out;
}

namespace {
// Accepts just the two codes of the protocol. A 1, say, is refused with a format error instead of
// being taken for a success or an error.
void ReadCode(const Json& j, ResultType& out) {
  const qint64 n = rec::integer(j);
  if (n == 0) {
    out = ResultType::success;
  } else if (n == -1) {
    out = ResultType::error;
  } else {
    throwFormatError(QStringLiteral("%1 is no result code (accepted: 0, -1)").arg(n));
  }
}
Json WriteCode(const ResultType& v) { return v == ResultType::success ? 0 : -1; }
}  // namespace

auto recordFields(std::type_identity<ActionResult>) {
  using A = ActionResult;
  // The id stays optional because isEvent tells an id of "" from no id at all. The code has its
  // own reader and writer, since it travels as a number.
  return std::tuple{f(&A::method, "method", nullptr, kRequired), f(&A::data, "data"), f(&A::id, "id"),
                    f(&A::code, "code", nullptr, 0, ReadCode, WriteCode)};
}
KALVENTO_RECORD_IMPL(ActionResult)
KALVENTO_JSON_IMPL(ActionResult)

Result<JsonValue> ActionResult::toResult() const {
  if (code == ResultType::success) return Result<JsonValue>::success(data);
  const Json& d = data.get();
  // A string is taken as it is, since dump() would put quotes around the message; other data is
  // shown as its JSON text.
  return Result<JsonValue>::error(d.is_string() ? rec::q(d.get_ref<const std::string&>()) : rec::q(d.dump()));
}

auto recordFields(std::type_identity<CoreEvent>) {
  return std::tuple{f(&CoreEvent::type, "type", nullptr, kRequired), f(&CoreEvent::data, "data")};
}
KALVENTO_RECORD_IMPL(CoreEvent)
KALVENTO_JSON_IMPL(CoreEvent)

auto recordFields(std::type_identity<GeoUpdateEvent>) {
  using G = GeoUpdateEvent;
  // updating is marked required because its default, false, would read as an update that has
  // ended.
  return std::tuple{f(&G::type, "type", nullptr, kRequired), f(&G::updating, "updating", nullptr, kRequired),
                    f(&G::skipped, "skipped"), f(&G::error, "error")};
}
KALVENTO_RECORD_IMPL(GeoUpdateEvent)
KALVENTO_JSON_IMPL(GeoUpdateEvent)

auto recordFields(std::type_identity<InitParams>) {
  return std::tuple{f(&InitParams::homeDir, "homeDir", "home-dir"), f(&InitParams::version, "version")};
}
KALVENTO_RECORD_IMPL(InitParams)
Json InitParams::toJson() const { return rec::writeRecord(*this); }

auto recordFields(std::type_identity<SetupParams>) {
  return std::tuple{f(&SetupParams::selectedMap, "selectedMap", "selected-map"),
                    f(&SetupParams::testUrl, "testUrl", "test-url")};
}
KALVENTO_RECORD_IMPL(SetupParams)
Json SetupParams::toJson() const { return rec::writeRecord(*this); }

auto recordFields(std::type_identity<UpdateParams>) {
  using U = UpdateParams;
  return std::tuple{f(&U::tun, "tun"),
                    f(&U::mixedPort, "mixedPort", "mixed-port"),
                    f(&U::allowLan, "allowLan", "allow-lan"),
                    f(&U::findProcessMode, "findProcessMode", "find-process-mode"),
                    f(&U::mode, "mode"),
                    f(&U::logLevel, "logLevel", "log-level"),
                    f(&U::ipv6, "ipv6"),
                    f(&U::tcpConcurrent, "tcpConcurrent", "tcp-concurrent"),
                    f(&U::externalController, "externalController", "external-controller"),
                    f(&U::unifiedDelay, "unifiedDelay", "unified-delay"),
                    f(&U::geoAutoUpdate, "geoAutoUpdate", "geo-auto-update"),
                    f(&U::geoUpdateInterval, "geoUpdateInterval", "geo-update-interval")};
}
KALVENTO_RECORD_IMPL(UpdateParams)
Json UpdateParams::toJson() const { return rec::writeRecord(*this); }

UpdateParams UpdateParams::from(const PatchVantorConfig& c, const Tun& tun) {
  // Filled by position, so the order must follow the members in core.h. Swapping neighbours of one
  // type, such as ipv6 and tcpConcurrent, would still compile.
  return {tun,     c.mixedPort,     c.allowLan,           c.findProcessMode, c.mode,          c.logLevel,
          c.ipv6,  c.tcpConcurrent, c.externalController, c.unifiedDelay,    c.geoAutoUpdate, c.geoUpdateInterval};
}

auto recordFields(std::type_identity<ChangeProxyParams>) {
  return std::tuple{f(&ChangeProxyParams::groupName, "groupName", "group-name"),
                    f(&ChangeProxyParams::proxyName, "proxyName", "proxy-name")};
}
KALVENTO_RECORD_IMPL(ChangeProxyParams)
Json ChangeProxyParams::toJson() const { return rec::writeRecord(*this); }

JsonValue testDelayData(const QString& proxyName, const QString& testUrl) {
  Json o = Json::object();
  o["proxy-name"] = rec::s(proxyName);
  o["timeout"] = 5000;
  o["test-url"] = rec::s(testUrl);
  // The object is dumped and wrapped again, so the data is a JSON string holding JSON text, not a
  // nested object.
  return Json(o.dump());
}

auto recordFields(std::type_identity<Delay>) {
  return std::tuple{f(&Delay::name, "name", nullptr, kRequired), f(&Delay::url, "url", nullptr, kRequired),
                    f(&Delay::value, "value")};
}
KALVENTO_RECORD_IMPL(Delay)
KALVENTO_JSON_IMPL(Delay)

std::optional<SubscriptionInfo> subscriptionInfoFormCore(const Json& j) {
  if (j.is_null()) return std::nullopt;
  if (!j.is_object()) rec::wrongKind("an object", j);
  SubscriptionInfo info;
  const auto take = [&](const char* key, qint64& out) {
    // A key that is missing or null leaves the field at its default; a present value must pass
    // rec::integer.
    if (const auto it = j.find(key); it != j.end() && !it->is_null()) out = rec::integer(*it);
  };
  take("Upload", info.upload);
  take("Download", info.download);
  take("Total", info.total);
  take("Expire", info.expire);
  return info;
}

namespace {
// Adapts the function above to the reader form the field list takes, with the result as an out
// parameter.
void ReadCoreSubscription(const Json& j, std::optional<SubscriptionInfo>& out) { out = subscriptionInfoFormCore(j); }
}  // namespace

auto recordFields(std::type_identity<ExternalProvider>) {
  using E = ExternalProvider;
  return std::tuple{f(&E::name, "name", nullptr, kRequired),
                    f(&E::type, "type", nullptr, kRequired),
                    f(&E::path, "path"),
                    f(&E::count, "count", nullptr, kRequired),
                    f(&E::subscriptionInfo, "subscriptionInfo", "subscription-info", 0, ReadCoreSubscription),
                    f(&E::vehicleType, "vehicleType", "vehicle-type", kRequired),
                    f(&E::updateAt, "updateAt", "update-at", kRequired)};
}
KALVENTO_RECORD_IMPL(ExternalProvider)
KALVENTO_JSON_IMPL(ExternalProvider)

auto recordFields(std::type_identity<ProxiesData>) {
  return std::tuple{f(&ProxiesData::proxies, "proxies", nullptr, kRequired),
                    f(&ProxiesData::all, "all", nullptr, kRequired)};
}
KALVENTO_RECORD_IMPL(ProxiesData)
KALVENTO_JSON_IMPL(ProxiesData)

ProxiesData ProxiesData::fromJson(Json&& j) {
  if (!j.is_object()) rec::wrongKind("an object", j);
  const auto proxies = j.find("proxies");
  // Leaves a missing or unfit "proxies" to the copying reader, so it is handled there as for other
  // callers.
  if (proxies == j.end() || !proxies->is_object()) return fromJson(std::as_const(j));
  ProxiesData out;
  const auto all = j.find("all");
  if (all == j.end() || all->is_null()) throwFormatError(QStringLiteral("missing key \"all\""));
  try {
    // "all" is read before a value is moved out of j, so a failure here leaves the reply whole.
    rec::read(*all, out.all);
  } catch (const AppError& e) {
    rec::rethrowAt("all", e);
  }
  auto& members = proxies->get_ref<Json::object_t&>();
  out.proxies.reserve(members.size());
  // Moves the values, which can be large trees, and leaves nulls behind in j. The caller must not
  // read the proxies from j afterwards.
  for (auto& [k, v] : members) out.proxies.emplace_back(rec::q(k), JsonValue(std::move(v)));
  return out;
}

}  // namespace kalvento
