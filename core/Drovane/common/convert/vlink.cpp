// The V-style readers: VMess (base64 JSON or URL form) and VLESS.

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/convert/converter.h"
#include "common/convert/link.h"
#include "log/log.h"

namespace drovane::convert::detail {

namespace {

using Json = nlohmann::json;

// A JSON member as an option value; numbers are reals.
Value JsonValue(const Json& j) {
  // Integers go through double like other numbers, so a port of 443 becomes the real 443.0. The
  // JSON library keeps object members in key order, so nested maps come out sorted by key, not in
  // the order of the text.
  switch (j.type()) {
    case Json::value_t::boolean: return Value::Bool(j.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return Value::Float(j.get<double>());
    case Json::value_t::string: return Value::String(j.get<std::string>());
    case Json::value_t::array: {
      structure::List l;
      for (const auto& e : j) l.push_back(JsonValue(e));
      return Value::FromList(std::move(l));
    }
    case Json::value_t::object: {
      Fields f;
      for (const auto& [k, v] : j.items()) f.Set(k, JsonValue(v));
      return f.Build();
    }
    default: return Value::Null();
  }
}

// Answers null for a non-object as well as for a missing key, so the readers below need no such
// test of their own. The pointer reaches into j and holds no longer than j does.
const Json* Member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// A member that is a non-empty text.
std::string TextMember(const Json& j, std::string_view key) {
  const Json* m = Member(j, key);
  if (m == nullptr || !m->is_string()) return {};
  return m->get<std::string>();
}

bool IsText(const Json& j, std::string_view key) {
  const Json* m = Member(j, key);
  return m != nullptr && m->is_string();
}

const Json* NumberMember(const Json& j, std::string_view key) {
  const Json* m = Member(j, key);
  return m != nullptr && m->is_number() ? m : nullptr;
}

std::int64_t Truncated(const Json& n) {
  // Cuts toward zero, so -2.7 gives -2. The limits lie just inside the 64-bit range, since casting
  // a double beyond it is undefined; values outside are pinned to an end. The negated test also
  // catches NaN, which gives the maximum.
  const double d = std::trunc(n.get<double>());
  if (!(d >= -9.2e18 && d <= 9.2e18)) return d < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(d);
}

const Json* ObjectMember(const Json& j, std::string_view key) {
  const Json* m = Member(j, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}

// Parses a decimal int the way the early-data size is read; the message of
// the number reader on failure.
Result<std::int64_t> Atoi(const std::string& s) {
  std::string_view v = s;
  const bool plus = v.starts_with('+');
  if (plus) v.remove_prefix(1);
  std::int64_t n = 0;
  // std::from_chars reads a minus but no plus, so the plus is removed by hand; "+-5" must then be
  // refused here, or it would read as -5.
  if (v.empty() || (plus && v.starts_with('-'))) return Fail(Errorf("strconv.Atoi: parsing {:?}: invalid syntax", s));
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // On overflow from_chars still moves past the digits, so stopping at the end of the text means a
  // plain number that is too large, while trailing letters make it a syntax error.
  if (ec == std::errc::result_out_of_range && p == v.data() + v.size())
    return Fail(Errorf("strconv.Atoi: parsing {:?}: value out of range", s));
  if (ec != std::errc() || p != v.data() + v.size())
    return Fail(Errorf("strconv.Atoi: parsing {:?}: invalid syntax", s));
  return n;
}

// Numbers are written as decimal text, so 16 becomes "16" and 0 is kept as "0", while text such as
// "16-32" passes as it stands. Other types and empty text are left out. The keep-alive period is
// an integer and is not read from text.
Fields ReuseSettings(const Json& xmux) {
  Fields r;
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"maxConnections", "max-connections"},     {"maxConcurrency", "max-concurrency"},
      {"cMaxReuseTimes", "c-max-reuse-times"},   {"hMaxRequestTimes", "h-max-request-times"},
      {"hMaxReusableSecs", "h-max-reusable-secs"},
  };
  for (const auto& [member, key] : kTexts) {
    const Json* m = Member(xmux, member);
    if (m == nullptr) continue;
    if (m->is_number()) r.Str(std::string(key), std::to_string(Truncated(*m)));
    else if (m->is_string() && !m->get<std::string>().empty()) r.Str(std::string(key), m->get<std::string>());
  }
  if (const Json* n = NumberMember(xmux, "hKeepAlivePeriod")) r.Set("h-keep-alive-period", Value::Int(Truncated(*n)));
  return r;
}

// Adds to opts what the JSON holds and passes over members that are missing or of another type, so
// one odd member does not spoil the rest. The reuse, REALITY and download maps are built apart and
// written once they have a key.
void ParseXHTTPExtra(const Json& extra, Fields& opts) {
  if (const Json* m = Member(extra, "noGRPCHeader"); m && m->is_boolean() && m->get<bool>())
    opts.Bool("no-grpc-header", true);
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {"xPaddingBytes", "x-padding-bytes"},         {"xPaddingKey", "x-padding-key"},
      {"xPaddingHeader", "x-padding-header"},       {"xPaddingPlacement", "x-padding-placement"},
      {"xPaddingMethod", "x-padding-method"},       {"uplinkHttpMethod", "uplink-http-method"},
      {"sessionPlacement", "session-placement"},    {"sessionKey", "session-key"},
      {"seqPlacement", "seq-placement"},            {"seqKey", "seq-key"},
      {"uplinkDataPlacement", "uplink-data-placement"}, {"uplinkDataKey", "uplink-data-key"},
  };
  if (const Json* m = Member(extra, "xPaddingObfsMode"); m && m->is_boolean())
    opts.Bool("x-padding-obfs-mode", m->get<bool>());
  for (const auto& [member, key] : kTexts) opts.StrIf(std::string(key), TextMember(extra, member));
  static constexpr std::pair<std::string_view, std::string_view> kNumbers[] = {
      {"uplinkChunkSize", "uplink-chunk-size"},
      {"scMaxEachPostBytes", "sc-max-each-post-bytes"},
      {"scMinPostsIntervalMs", "sc-min-posts-interval-ms"},
  };
  for (const auto& [member, key] : kNumbers)
    if (const Json* n = NumberMember(extra, member)) opts.Set(std::string(key), Value::Int(Truncated(*n)));
  if (const Json* xmux = ObjectMember(extra, "xmux"); xmux && !xmux->empty()) {
    Fields r = ReuseSettings(*xmux);
    if (!r.Empty()) opts.Map("reuse-settings", r);
  }
  if (const Json* ds = ObjectMember(extra, "downloadSettings")) {
    Fields d;
    d.StrIf("server", TextMember(*ds, "address"));
    if (const Json* p = NumberMember(*ds, "port")) d.Set("port", Value::Int(Truncated(*p)));
    const std::string security = ToLower(TextMember(*ds, "security"));
    // REALITY counts as TLS here, so it also sets "tls" and reads tlsSettings; realitySettings is
    // added below.
    if (security == "tls" || security == "reality") {
      d.Bool("tls", true);
      if (const Json* t = ObjectMember(*ds, "tlsSettings")) {
        d.StrIf("servername", TextMember(*t, "serverName"));
        d.StrIf("client-fingerprint", TextMember(*t, "fingerprint"));
        if (const Json* a = Member(*t, "alpn"); a && a->is_array()) {
          std::vector<std::string> alpn;
          for (const auto& e : *a)
            if (e.is_string()) alpn.push_back(e.get<std::string>());
          if (!alpn.empty()) d.StrList("alpn", alpn);
        }
        if (const Json* ai = Member(*t, "allowInsecure"); ai && ai->is_boolean() && ai->get<bool>())
          d.Bool("skip-cert-verify", true);
      }
    }
    if (security == "reality") {
      if (const Json* r = ObjectMember(*ds, "realitySettings")) {
        Fields ro;
        ro.StrIf("public-key", TextMember(*r, "publicKey"));
        ro.StrIf("short-id", TextMember(*r, "shortId"));
        if (!ro.Empty()) d.Map("reality-opts", ro);
      }
    }
    if (const Json* xs = ObjectMember(*ds, "xhttpSettings")) {
      d.StrIf("path", TextMember(*xs, "path"));
      d.StrIf("host", TextMember(*xs, "host"));
      if (const Json* h = ObjectMember(*xs, "headers"); h && !h->empty()) d.Set("headers", JsonValue(*h));
      if (const Json* ex = ObjectMember(*xs, "extra")) {
        if (const Json* xmux = ObjectMember(*ex, "xmux"); xmux && !xmux->empty()) {
          Fields r = ReuseSettings(*xmux);
          if (!r.Empty()) d.Map("reuse-settings", r);
        }
      }
    }
    if (!d.Empty()) opts.Map("download-settings", d);
  }
}

// SplitAll turns empty text into one empty piece, which would write a list holding ""; this gives
// an empty list instead.
std::vector<std::string> SplitIfSet(const std::string& s) { return s.empty() ? std::vector<std::string>{} : SplitAll(s, ','); }

// The common, transport, TLS and REALITY keys of a V-style URL.
Error HandleVShareLink(Names& names, const Url& u, const std::string& type, Fields& f) {
  // The name is taken before the checks, so a link refused further down still counts: the next
  // with the same fragment gets "-01". On an error f is left partly filled and the callers drop
  // it.
  f.Str("name", names.Unique(u.fragment));
  if (u.Hostname().empty()) return Error::New("url.Hostname() is empty");
  if (u.Port().empty()) return Error::New("url.Port() is empty");
  const Query q = u.QueryValues();
  f.Str("type", type).Str("server", u.Hostname()).Str("port", u.Port()).Str("uuid", u.username).Bool("udp", true);
  const std::string security = ToLower(QueryGet(q, "security"));
  // A value that ends in "tls" is enough, so "xtls" counts too. The server name and REALITY keys
  // below stand outside this test and depend on their own parameters.
  if (security.ends_with("tls") || security == "reality") {
    f.Bool("tls", true);
    const std::string fp = QueryGet(q, "fp");
    f.Str("client-fingerprint", fp.empty() ? "chrome" : fp);
    if (auto alpn = SplitIfSet(QueryGet(q, "alpn")); !alpn.empty()) f.StrList("alpn", alpn);
    f.StrIf("fingerprint", QueryGet(q, "pcs"));
  }
  f.StrIf("servername", QueryGet(q, "sni"));
  if (const std::string pbk = QueryGet(q, "pbk"); !pbk.empty()) {
    Fields r;
    r.Str("public-key", pbk).Str("short-id", QueryGet(q, "sid"));
    f.Map("reality-opts", r);
  }
  const std::string encoding = QueryGet(q, "packetEncoding");
  // An absent parameter reads as "" and so turns xudp on; "none" is what leaves both keys out.
  if (encoding == "packet") f.Bool("packet-addr", true);
  else if (encoding != "none") f.Bool("xudp", true);

  std::string network = ToLower(QueryGet(q, "type"));
  if (network.empty()) network = "tcp";
  // The else matters: tcp with an http header becomes "http", and a type of "http" becomes "h2".
  // As two separate tests the first result would run on into "h2".
  if (network == "tcp" && ToLower(QueryGet(q, "headerType")) == "http") network = "http";
  else if (network == "http") network = "h2";
  f.Str("network", network);
  if (network == "h2") {
    Fields h2;
    const std::string path = QueryGet(q, "path");
    h2.Str("path", path.empty() ? "/" : path);
    if (auto host = QueryGet(q, "host"); !host.empty()) h2.StrList("host", {host});
    f.Map("h2-opts", h2);
  } else if (network == "grpc") {
    Fields g;
    g.Str("grpc-service-name", QueryGet(q, "serviceName"));
    f.Map("grpc-opts", g);
  } else if (network == "http") {
    Fields h, headers;
    const std::string path = QueryGet(q, "path");
    h.StrList("path", {path.empty() ? "/" : path});
    h.StrIf("method", QueryGet(q, "method"));
    if (auto host = QueryGet(q, "host"); !host.empty()) headers.StrList("Host", {host});
    h.Map("headers", headers);
    f.Map("http-opts", h);
  } else if (network == "xhttp") {
    Fields x;
    x.StrIf("path", QueryGet(q, "path")).StrIf("host", QueryGet(q, "host")).StrIf("mode", QueryGet(q, "mode"));
    if (const std::string extra = QueryGet(q, "extra"); !extra.empty()) {
      // The false argument turns off exceptions, so broken JSON gives a discarded value that is no
      // object; the link is kept without these settings.
      const Json j = Json::parse(extra, nullptr, false);
      if (j.is_object()) ParseXHTTPExtra(j, x);
    }
    f.Str("network", "xhttp").Map("xhttp-opts", x);
  } else if (network == "ws" || network == "httpupgrade") {
    Fields ws, headers;
    headers.Str("User-Agent", RandUserAgent()).Str("Host", QueryGet(q, "host"));
    ws.Str("path", QueryGet(q, "path")).Map("headers", headers);
    if (const std::string ed = QueryGet(q, "ed"); !ed.empty()) {
      auto n = Atoi(ed);
      // A size that does not read refuses the whole link, whereas the JSON form in ReadVmess keeps
      // such a path as it is.
      if (!n) return Errorf("bad WebSocket max early data size: {}", n.error());
      if (network == "ws") {
        ws.Set("max-early-data", Value::Int(*n)).Str("early-data-header-name", "Sec-WebSocket-Protocol");
      } else {
        ws.Bool("v2ray-http-upgrade-fast-open", true);
      }
    }
    ws.StrIf("early-data-header-name", QueryGet(q, "eh"));
    f.Map("ws-opts", ws);
  }
  return {};
}

// The line without the credential between "://" and the at-sign.
std::string WithoutUserInfo(std::string_view line) {
  const auto sep = line.find("://");
  if (sep == std::string_view::npos) return std::string(line);
  const std::size_t start = sep + 3;
  const auto end = line.find_first_of("/?#", start);
  const std::string_view authority = line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(line);
  return std::string(line.substr(0, start)) + std::string(line.substr(start + at + 1));
}

void Warn(const Error& err, std::string_view line) { log::Warnln("error:{} line:{}", err.text(), WithoutUserInfo(line)); }

}  // namespace

bool ReadVless(Names& names, std::string_view line, std::vector<Value>& out) {
  auto u = ParseUrl(line);
  if (!u) return false;
  // The host may be base64 of "host:port". A plain "h:443" holds a colon, which is outside the
  // alphabet, so it fails to decode and stays as it is. This must come before HandleVShareLink,
  // which takes server and port from the host.
  if (auto host = TryDecodeBase64Lower(u->host)) u->host = std::move(*host);
  Fields f;
  if (Error err = HandleVShareLink(names, *u, "vless", f)) {
    Warn(err, line);
    return false;
  }
  const Query q = u->QueryValues();
  f.StrIf("flow", ToLower(QueryGet(q, "flow")));
  f.StrIf("encryption", QueryGet(q, "encryption"));
  out.push_back(f.Build());
  return true;
}

bool ReadVmess(Names& names, std::string_view line, std::string_view body, std::vector<Value>& out) {
  // Tells the two forms apart: a body that decodes is taken as JSON, with no way back to the URL
  // form if that fails; otherwise the whole line is read as a URL.
  auto decoded = TryDecodeBase64Lower(body);
  if (!decoded) {
    auto u = ParseUrl(line);
    if (!u) return false;
    Fields f;
    if (Error err = HandleVShareLink(names, *u, "vmess", f)) {
      Warn(err, line);
      return false;
    }
    f.Set("alterId", Value::Int(0));
    const std::string enc = QueryGet(u->QueryValues(), "encryption");
    f.Str("cipher", enc.empty() ? "auto" : enc);
    out.push_back(f.Build());
    return true;
  }
  const Json j = Json::parse(*decoded, nullptr, false);
  if (!j.is_object() || !IsText(j, "ps")) return false;
  // Carries a member over with its own type: a port of "443" stays text, 443 becomes a real and a
  // missing one gives Null, so "server", "port" and "uuid" are written in each case.
  auto copy = [&](std::string_view key) {
    const Json* m = Member(j, key);
    return m ? JsonValue(*m) : Value::Null();
  };
  Fields f;
  f.Str("name", names.Unique(j["ps"].get<std::string>())).Str("type", "vmess");
  f.Set("server", copy("add")).Set("port", copy("port")).Set("uuid", copy("id"));
  f.Set("alterId", Member(j, "aid") ? copy("aid") : Value::Int(0));
  f.Bool("udp", true).Bool("xudp", true).Bool("tls", false).Bool("skip-cert-verify", false);
  const std::string scy = TextMember(j, "scy");
  f.Str("cipher", scy.empty() ? "auto" : scy);
  f.StrIf("servername", TextMember(j, "sni"));
  if (IsText(j, "tls")) {
    if (ToLower(TextMember(j, "tls")).ends_with("tls")) f.Bool("tls", true);
    if (IsText(j, "alpn")) f.StrList("alpn", SplitAll(TextMember(j, "alpn"), ','));
  }
  if (IsText(j, "net")) {
    std::string network = ToLower(TextMember(j, "net"));
    // Here a type of "http" wins over whatever "net" says, not just over tcp as in the URL form:
    // "ws" with type "http" gives "http". The type is compared as written, without lower-casing.
    if (IsText(j, "type") && TextMember(j, "type") == "http") network = "http";
    else if (network == "http") network = "h2";
    f.Str("network", network);
    const std::string host = TextMember(j, "host");
    const std::string path = TextMember(j, "path");
    if (network == "h2") {
      Fields h2;
      h2.Str("path", path.empty() ? "/" : path);
      if (!host.empty()) h2.StrList("host", {host});
      f.Map("h2-opts", h2);
    } else if (network == "ws" || network == "httpupgrade") {
      Fields ws, headers;
      if (!host.empty()) headers.Str("Host", host);
      std::string wsPath = path.empty() ? "/" : path;
      if (!path.empty()) {
        // The path may carry early-data settings in a query of its own: "/ray?ed=2048&b=2&a=1"
        // gives a size of 2048 and the path "/ray?a=1&b=2", as EncodeQuery sorts what is left. A
        // path that does not read as a reference is used unchanged.
        if (auto ref = ParseUrl(path, true)) {
          Query q = ref->QueryValues();
          const std::string ed = QueryGet(q, "ed");
          // An empty "ed" is made into a failed result so that it takes the same way as one that
          // is no number: no early data, path untouched.
          if (auto n = ed.empty() ? Result<std::int64_t>(Fail(Error::New(""))) : Atoi(ed); n) {
            if (network == "ws") {
              ws.Set("max-early-data", Value::Int(*n)).Str("early-data-header-name", "Sec-WebSocket-Protocol");
            } else {
              ws.Bool("v2ray-http-upgrade-fast-open", true);
            }
            // Removed before encoding so that the setting does not travel on in the path; an "eh"
            // stays in q and is read below.
            std::erase_if(q, [](const auto& kv) { return kv.first == "ed"; });
            ref->raw_query = EncodeQuery(q);
            wsPath = ref->ReferenceString();
          }
          // Stands outside the size test, so a header name works without "ed" and replaces the
          // default when both are given.
          ws.StrIf("early-data-header-name", QueryGet(q, "eh"));
        }
      }
      ws.Str("path", wsPath).Map("headers", headers);
      f.Map("ws-opts", ws);
    } else if (network == "grpc") {
      Fields g;
      // copy keeps the JSON type and gives Null for a missing path, unlike the text reads of the
      // other transports.
      g.Set("grpc-service-name", copy("path"));
      f.Map("grpc-opts", g);
    } else if (network == "http") {
      Fields h, headers;
      h.StrList("path", {path.empty() ? "/" : path});
      if (!host.empty()) headers.StrList("Host", {host});
      h.Map("headers", headers);
      f.Map("http-opts", h);
    }
  }
  out.push_back(f.Build());
  return true;
}

}  // namespace drovane::convert::detail
