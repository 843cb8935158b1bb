/*
 * Decides which HTTP requests are served and dispatches those to their handlers, along with the
 * shared helpers for reading requests and writing replies. Serving has two phases: admission looks
 * only at the request line and headers and yields either a finished reply or a target with a body
 * limit, and the run phase then calls the handler with the body in place. Admission applies CORS
 * first, then the DNS and UI mounts, then the route table, with the secret check guarding debug
 * pages and matched routes. A router is built once from a copy of the configuration and then used
 * as const; only its failure throttle changes between requests. Hooks and the UI directory are
 * process-wide values behind one mutex.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "common/async/offload.h"
#include "constant/version.h"
#include "hub/route/internal.h"
#include "log/log.h"

namespace drovane::route {

// ---- requests and replies ----

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for negative values, which a signed char
           // yields for bytes above 0x7F.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// "content-type" -> "Content-Type".
std::string Canonical(std::string_view s) {
  std::string o(s);
  // True at the start and after each '-', so the next character is upper-cased and the others
  // lower-cased. "AUTHORIZATION" becomes "Authorization", which lets Cors look names up in a set
  // of canonical spellings.
  bool up = true;
  for (auto& c : o) {
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return o;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns 0 to 15, or -1 for a character that is no hex digit; PercentDecode relies on the
// negative value to spot a bad escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename J>
Result<std::string> Encode(const J& j, typename J::error_handler_t bad_utf8 = J::error_handler_t::strict) {
  std::string text;
  try {
    // Compact output with non-ASCII text left as it is. With the strict handler dump throws on
    // invalid UTF-8, and the catch turns that into an error result; with replace the bad bytes are
    // substituted instead.
    text = j.dump(-1, ' ', false, bad_utf8);
  } catch (const std::exception& e) {
    return std::unexpected(Error::New(e.what()));
  }
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

template <typename J>
void JsonReply(Response& w, int status, const J& j) {
  // Encoded before the response is touched, so a value that cannot be encoded gives a plain 500
  // rather than the caller's status with a broken body.
  auto text = Encode(j);
  if (!text) {
    Text(w, 500, text.error().text());
    return;
  }
  w.Status = status;
  w.Set("Content-Type", "application/json");
  w.Body = std::move(*text);
  w.Body += '\n';
}

}  // namespace

// The first match wins, and the view points into h, so it must not outlive the headers. A missing
// header and an empty one both give an empty view; HasHeader tells them apart.
std::string_view HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (IEquals(k, name)) return v;
  return {};
}
bool HasHeader(const Headers& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return IEquals(kv.first, name); });
}

// Replaces every header of that name, whatever its case, and puts the new one at the end. The
// erase has to come first because name is moved from afterwards.
void Response::Set(std::string name, std::string value) {
  std::erase_if(Header, [&](const auto& kv) { return IEquals(kv.first, name); });
  Header.emplace_back(std::move(name), std::move(value));
}
// Keeps earlier headers of the same name, which the repeated Vary and Allow lines depend on.
void Response::Add(std::string name, std::string value) { Header.emplace_back(std::move(name), std::move(value)); }

// Decodes what it can and never fails outright: a '%' without two hex digits after it stays as a
// literal '%', and *ok, if given, turns false. "%41%4" becomes "A%4" with *ok false.
std::string PercentDecode(std::string_view s, bool plus_is_space, bool* ok) {
  std::string out;
  out.reserve(s.size());
  if (ok) *ok = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      int hi = i + 2 < s.size() + 0 ? HexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        if (ok) *ok = false;
        out += s[i];
        continue;
      }
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment passes the '%'.
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The path is left percent-encoded, so an encoded slash does not split a segment during route
// matching. GetEscapeParam decodes parameters later.
std::string Request::Path() const {
  auto q = Target.find('?');
  return q == std::string::npos ? Target : Target.substr(0, q);
}

// Returns the decoded value of the first match: for "a=1&a=2", "a" gives "1". A key without '=', a
// key with an empty value and an absent key all give an empty string.
std::string Request::Query(std::string_view name) const {
  auto q = Target.find('?');
  if (q == std::string::npos) return {};
  std::string_view rest = std::string_view(Target).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = part.find('=');
    // Keys are decoded before the comparison, so "%61=1" is found as "a". Without an '=' eq is
    // npos and the whole part is the key.
    std::string key = PercentDecode(part.substr(0, eq), true);
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(part.substr(eq + 1), true);
  }
  return {};
}

std::string Request::Param(std::string_view name) const {
  for (const auto& [k, v] : Params)
    if (k == name) return v;
  return {};
}

Result<std::string> EncodeJSON(const OJson& j) { return Encode(j); }
Result<std::string> EncodeJSON(const SJson& j) { return Encode(j); }

std::string EncodeRecord(const OJson& j) {
  auto text = Encode(j, OJson::error_handler_t::replace);
  // Replacement leaves nothing that fails; an empty record would end a
  // chunked body, so it never is one.
  return text ? std::move(*text) : std::string("null");
}

OJson ParseBody(std::string_view body) {
  OJson out;
  // Built with exceptions off, so malformed input makes sax_parse return false and the caller gets
  // a discarded value to test for. An empty body ends the same way. The parser class comes from
  // the library's detail namespace, so check this spot when the library is upgraded.
  nlohmann::detail::json_sax_dom_parser<OJson> sax(out, false);
  // Not strict: the first value counts, the bytes after it do not.
  if (!OJson::sax_parse(body.begin(), body.end(), &sax, nlohmann::json::input_format_t::json, false))
    return OJson(OJson::value_t::discarded);
  return out;
}
void JSON(Response& w, int status, const OJson& j) { JsonReply(w, status, j); }
void JSON(Response& w, int status, const SJson& j) { JsonReply(w, status, j); }

void Text(Response& w, int status, std::string_view text) {
  w.Status = status;
  w.Set("Content-Type", "text/plain; charset=utf-8");
  w.Body = std::string(text);
}

void ErrorReply(Response& w, int status, std::string_view message) {
  OJson j = OJson::object();
  j["message"] = std::string(message);
  JSON(w, status, j);
}

void NoContent(Response& w) {
  w.Status = 204;
  w.Body.clear();
}

// For parameters taken from the path: '+' stays a plus, unlike in a query. "a%2Fb" gives "a/b",
// while a value with any malformed escape, such as "50%", is returned wholly undecoded.
std::string GetEscapeParam(const Request& r, std::string_view name) {
  std::string raw = r.Param(name);
  bool ok = true;
  std::string dec = PercentDecode(raw, false, &ok);
  return ok ? dec : raw;
}

bool safeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Gathers the differences of all bytes instead of stopping at the first, so the loop's length
  // does not tell how much of a guess matched.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool IsWebSocket(const Request& r) { return r.Get("Upgrade") == "websocket"; }

// A coroutine copies the view but not the text behind it, so both w and the characters of what
// must live until the task has finished.
Task<void> NotAvailable(Response& w, std::string_view what) {
  ErrorReply(w, 501, fmt::format("{} is not available", what));
  co_return;
}

// ---- hooks and the UI directory ----

namespace {
// Guards both g_hooks and g_ui.
std::mutex g_mu;
// Starts as an empty Hooks object rather than null, so a caller of CurrentHooks can dereference
// the result before SetHooks has run.
std::shared_ptr<const Hooks> g_hooks = std::make_shared<Hooks>();
std::string g_ui;
}  // namespace

void SetHooks(Hooks hooks) {
  std::lock_guard lk(g_mu);
  g_hooks = std::make_shared<const Hooks>(std::move(hooks));
}
// Hands out a snapshot: a holder keeps the old hooks alive and unchanged even if SetHooks installs
// new ones meanwhile.
std::shared_ptr<const Hooks> CurrentHooks() {
  std::lock_guard lk(g_mu);
  return g_hooks;
}
// Affects only routers built afterwards, since NewRouter copies the directory into each.
void SetUIPath(std::string dir) {
  std::lock_guard lk(g_mu);
  g_ui = std::move(dir);
}

Task<void> hello(Request&, Response& w) {
  OJson j = OJson::object();
  j["hello"] = "nabiro";
  JSON(w, 200, j);
  co_return;
}

Task<void> version(Request&, Response& w) {
  OJson j = OJson::object();
  j["quorn"] = true;
  j["version"] = std::string(constant::Version);
  JSON(w, 200, j);
  co_return;
}

// ---- the router ----

namespace {

// What a route's body may be.
enum class BodyKind { Default, Config, Storage };

// Failed secret checks per peer address, as token buckets: each failure
// takes a token, tokens come back at a steady rate, and a peer without one
// is refused before its credentials are looked at.
class AuthThrottle {
 public:
  // The burst is raised to at least 1, because a bucket capped below one token could never pay for
  // a check and every peer would be refused.
  AuthThrottle(double per_second, double burst) : rate_(per_second), burst_(std::max(1.0, burst)) {}

  // Takes a token for one check; false: none left, refuse unchecked.
  bool Take(const std::string& addr) {
    // A rate of zero or less switches throttling off; Refund has the same test so that the two
    // stay paired.
    if (rate_ <= 0) return true;
    std::lock_guard lk(mu_);
    Bucket& b = Find(addr);
    if (b.tokens < 1) return false;
    // The token is taken before the outcome is known, so parallel checks cannot overrun the burst.
    // With a burst of 10, ten quick failures empty the bucket and the next request is refused
    // until a token has come back.
    b.tokens -= 1;
    return true;
  }
  // The check passed: its token goes back.
  void Refund(const std::string& addr) {
    if (rate_ <= 0) return;
    std::lock_guard lk(mu_);
    Bucket& b = Find(addr);
    // Capped, since the bucket may have refilled, or been dropped and created anew, since Take.
    b.tokens = std::min(burst_, b.tokens + 1);
  }

 private:
  struct Bucket {
    double tokens;
    std::chrono::steady_clock::time_point at;
  };
  static constexpr std::size_t kMaxPeers = 4096;

  // Brings the bucket up to date and returns a reference into guarded state, so call it with mu_
  // held and drop the reference before unlocking. A new peer starts with a full burst.
  Bucket& Find(const std::string& addr) {
    const auto now = std::chrono::steady_clock::now();
    auto it = peers_.find(addr);
    if (it == peers_.end()) {
      // A full bucket equals the one a returning peer would be given, so dropping it loses
      // nothing. The sweep walks the whole map, but only when a new address arrives at the cap.
      if (peers_.size() >= kMaxPeers) {
        // Full buckets say nothing; beyond that every new peer shares one.
        for (auto i = peers_.begin(); i != peers_.end();) i = Refill(i->second, now) >= burst_ ? peers_.erase(i) : std::next(i);
        if (peers_.size() >= kMaxPeers) return Shared(now);
      }
      it = peers_.emplace(addr, Bucket{burst_, now}).first;
    }
    Refill(it->second, now);
    return it->second;
  }
  Bucket& Shared(std::chrono::steady_clock::time_point now) {
    Refill(shared_, now);
    return shared_;
  }
  // Adds tokens for the time since the last visit, so no timer is needed. At a rate of 0.5 with 2
  // tokens left, 4 seconds later there are 4, never more than burst_.
  double Refill(Bucket& b, std::chrono::steady_clock::time_point now) const {
    const double secs = std::chrono::duration<double>(now - b.at).count();
    b.tokens = std::min(burst_, b.tokens + secs * rate_);
    b.at = now;
    return b.tokens;
  }

  const double rate_, burst_;
  std::mutex mu_;
  std::map<std::string, Bucket> peers_;
  // Starts empty, unlike a peer's own bucket, so overflow peers together get only what the steady
  // rate supplies.
  Bucket shared_{0, std::chrono::steady_clock::now()};
};

// Numbering starts at 1 so that 0 stands for no target, which Run answers with a 500.
enum Target { kRoute = 1, kDoh, kUI, kDebugGC, kDebugPages };

}  // namespace

struct RouteEntry {
  std::string method;
  std::vector<std::string> segs;  // "{name}" is a parameter
  Handler handler;
  BodyKind body = BodyKind::Default;
};

class Router {
 public:
  explicit Router(const Config& cfg, std::string ui);
  Admission Admit(const Request& req) const;
  Task<Response> Run(const Admission& a, Request req) const;
  const Limits& limits() const { return cfg_.Limits; }

 private:
  void Add(std::string method, std::string_view path, Handler h, BodyKind body = BodyKind::Default);
  bool Cors(const Request& r, Response& w) const;  // true: a preflight, answered
  bool OriginAllowed(std::string_view origin) const;
  // Empty when the request may use the guarded routes, else the refusal.
  std::optional<Response> Gate(const Request& r) const;

  Config cfg_;
  std::string ui_;
  std::vector<std::string> origins_;  // lower case
  bool all_origins_ = false;
  bool loopback_origins_only_ = false;
  // Filled only in the constructor. An Admission holds a pointer to one of these entries, so the
  // vector must not change afterwards.
  std::vector<RouteEntry> routes_;
  // Prefixes that Admit also accepts with one trailing slash.
  std::set<std::string> mounts_;
  // Held by pointer so that the const Gate can still take and refund tokens. Each newly
  // constructed router starts with fresh buckets.
  std::shared_ptr<AuthThrottle> throttle_;
};

namespace {

// Empty segments are kept: "/" gives one empty segment, which is how the root route matches, and
// "/a/" gives "a" and "". A path without a leading '/' gives none and so matches no route.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A host (with an optional port) naming this machine's loopback.
bool LoopbackHost(std::string_view host) {
  // An IPv6 literal has colons of its own, so the port can only be looked for after the bracket:
  // "[::1]:9090" passes, "[::1]x" does not.
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    return IEquals(host.substr(0, close + 1), "[::1]");
  }
  auto colon = host.find(':');
  // With no colon the whole host is the name. The comparison is exact, so "localhost.example" does
  // not count as loopback.
  std::string_view name = host.substr(0, colon);
  return IEquals(name, "localhost") || name == "127.0.0.1";
}

bool LoopbackOrigin(std::string_view origin) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (origin.size() > scheme.size() && IEquals(origin.substr(0, scheme.size()), scheme))
      return LoopbackHost(origin.substr(scheme.size()));
  }
  return false;
}

}  // namespace

Router::Router(const Config& cfg, std::string ui)
    : cfg_(cfg),
      ui_(std::move(ui)),
      throttle_(std::make_shared<AuthThrottle>(cfg.Limits.AuthFailuresPerSecond, cfg.Limits.AuthFailureBurst)) {
  for (const auto& o : cfg_.Cors.AllowOrigins) {
    if (o == "*") {
      all_origins_ = true;
      continue;
    }
    origins_.push_back(Lower(o));
  }
  // With a secret, an empty list or a "*" admits every origin. Without one, "*" is dropped, and if
  // no other origin remains only loopback origins are accepted.
  if (cfg_.Secret.empty()) {
    // Without a secret a wildcard would let any page drive the API.
    all_origins_ = false;
    loopback_origins_only_ = origins_.empty();
  } else if (origins_.empty()) {
    all_origins_ = true;
  }

  Add("GET", "/", hello);
  Add("GET", "/logs", getLogs);
  Add("GET", "/traffic", traffic);
  Add("GET", "/memory", memory);
  Add("GET", "/version", version);

  Add("GET", "/configs", getConfigs);
  Add("PUT", "/configs", updateConfigs, BodyKind::Config);
  Add("PATCH", "/configs", patchConfigs);
  Add("POST", "/configs/geo", updateGeoDatabases);

  Add("GET", "/proxies", getProxies);
  Add("GET", "/proxies/{name}", getProxy);
  Add("GET", "/proxies/{name}/delay", getProxyDelay);
  Add("PUT", "/proxies/{name}", updateProxy);
  Add("DELETE", "/proxies/{name}", unfixedProxy);

  Add("GET", "/group", getGroups);
  Add("GET", "/group/{name}", getGroup);
  Add("GET", "/group/{name}/delay", getGroupDelay);

  Add("GET", "/rules", getRules);
  Add("PATCH", "/rules/disable", disableRules);

  Add("GET", "/connections", getConnections);
  Add("DELETE", "/connections", closeAllConnections);
  Add("DELETE", "/connections/{id}", closeConnection);

  Add("GET", "/providers/proxies", getProviders);
  Add("GET", "/providers/proxies/{providerName}", getProvider);
  Add("PUT", "/providers/proxies/{providerName}", updateProvider);
  Add("GET", "/providers/proxies/{providerName}/healthcheck", healthCheckProvider);
  Add("GET", "/providers/proxies/{providerName}/{name}", getProviderProxy);
  Add("GET", "/providers/proxies/{providerName}/{name}/healthcheck", getProviderProxyDelay);
  Add("GET", "/providers/rules", getRuleProviders);
  Add("PUT", "/providers/rules/{name}", updateRuleProvider);

  Add("POST", "/cache/fakeip/flush", flushFakeIPPool);
  Add("POST", "/cache/dns/flush", flushDnsCache);
  Add("GET", "/dns/query", queryDNS);
  Add("GET", "/storage/{key}", getStorage);
  Add("PUT", "/storage/{key}", setStorage, BodyKind::Storage);
  Add("DELETE", "/storage/{key}", deleteStorage);
  Add("POST", "/restart", restart);
  Add("POST", "/upgrade", upgradeCore);
  Add("POST", "/upgrade/ui", updateUI);
  Add("POST", "/upgrade/geo", updateGeoDatabases);

  for (std::string_view m : {"/configs", "/proxies", "/group", "/rules", "/connections", "/providers/proxies",
                             "/providers/rules", "/cache", "/dns", "/storage", "/restart", "/upgrade"})
    mounts_.insert(std::string(m));
}

void Router::Add(std::string method, std::string_view path, Handler h, BodyKind body) {
  routes_.push_back(RouteEntry{std::move(method), Split(path), std::move(h), body});
}

bool Router::OriginAllowed(std::string_view origin) const {
  if (all_origins_) return true;
  if (loopback_origins_only_) return LoopbackOrigin(origin);
  std::string o = Lower(origin);
  for (const auto& a : origins_) {
    auto star = a.find('*');
    if (star == std::string::npos) {
      if (a == o) return true;
      continue;
    }
    // Only the first '*' is a wildcard. The length test keeps prefix and suffix from overlapping:
    // "ab*ba" must not match "aba", which starts with "ab" and ends with "ba" but has 3 characters
    // where 4 are needed.
    std::string_view pre = std::string_view(a).substr(0, star), post = std::string_view(a).substr(star + 1);
    if (o.size() >= pre.size() + post.size() && o.starts_with(pre) && o.ends_with(post)) return true;
  }
  return false;
}

bool Router::Cors(const Request& r, Response& w) const {
  static const std::set<std::string> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  static const std::set<std::string> kHeaders = {"Content-Type", "Authorization", "Origin"};
  std::string_view origin = r.Get("Origin");
  std::string_view req_method = r.Get("Access-Control-Request-Method");
  // The wildcard is sent only if every origin is allowed; otherwise the caller's own origin is
  // echoed, which is why replies carry Vary: Origin.
  const std::string allow_origin = all_origins_ ? std::string("*") : std::string(origin);
  if (r.Method == "OPTIONS" && HasHeader(r.Header, "Origin") && !req_method.empty()) {
    w.Status = 200;
    w.Add("Vary", "Origin");
    w.Add("Vary", "Access-Control-Request-Method");
    w.Add("Vary", "Access-Control-Request-Headers");
    // A refused preflight is still answered with 200 but lacks the Allow headers, and that absence
    // makes the browser block the real request. The returns below work the same way.
    if (origin.empty() || !OriginAllowed(origin)) return true;
    std::string method(req_method);
    for (auto& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!kMethods.contains(method)) return true;
    std::vector<std::string> asked;
    std::string_view list = r.Get("Access-Control-Request-Headers");
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view one = Trim(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
      if (one.empty()) continue;
      std::string c = Canonical(one);
      // One header outside the set refuses the whole preflight.
      if (!kHeaders.contains(c)) return true;
      asked.push_back(std::move(c));
    }
    w.Add("Access-Control-Allow-Origin", allow_origin);
    w.Add("Access-Control-Allow-Methods", method);
    if (!asked.empty()) {
      std::string joined;
      for (const auto& h : asked) joined += (joined.empty() ? "" : ", ") + h;
      w.Add("Access-Control-Allow-Headers", joined);
    }
    if (r.Get("Access-Control-Request-Private-Network") == "true" && cfg_.Cors.AllowPrivateNetwork)
      w.Add("Access-Control-Allow-Private-Network", "true");
    w.Add("Access-Control-Max-Age", "300");
    return true;
  }
  w.Add("Vary", "Origin");
  if (!origin.empty() && OriginAllowed(origin) && kMethods.contains(r.Method))
    w.Add("Access-Control-Allow-Origin", allow_origin);
  return false;
}

std::optional<Response> Router::Gate(const Request& r) const {
  Response w;
  if (!cfg_.Secret.empty()) {
    // Comes before any look at the credentials, so a peer out of tokens gets 429 even with the
    // right secret.
    if (!throttle_->Take(r.RemoteAddr)) {
      ErrorReply(w, 429, "Too many failed authentications");
      w.Set("Retry-After", "1");
      return w;
    }
    bool ok = false;
    std::string token = r.Query("token");
    // Browsers cannot set an Authorization header on a WebSocket handshake, hence the query token.
    // When one is given it alone decides, and the header is not consulted.
    if (r.Get("Upgrade") == "websocket" && !token.empty()) {
      ok = safeEqual(token, cfg_.Secret);
    } else {
      std::string_view auth = r.Get("Authorization");
      auto blank = auth.find(' ');
      // The credential is everything after the first blank, so a secret may itself contain blanks.
      ok = blank != std::string_view::npos && auth.substr(0, blank) == "Bearer" &&
           safeEqual(auth.substr(blank + 1), cfg_.Secret);
    }
    if (ok) {
      throttle_->Refund(r.RemoteAddr);
      return std::nullopt;
    }
    ErrorReply(w, 401, kErrUnauthorized);
    return w;
  }
  // No secret: only this machine, by an address that names it, and no page
  // of a foreign origin.
  std::string_view origin = r.Get("Origin");
  // A Unix socket peer names no host that a page could rebind.
  const bool host_ok = r.UnixPeer || LoopbackHost(r.Get("Host"));
  // All three conditions must hold. A missing Origin passes, as clients other than browsers
  // usually send none.
  if (!r.LoopbackPeer || !host_ok || (!origin.empty() && !OriginAllowed(origin))) {
    ErrorReply(w, 403, "Forbidden: without a secret only local clients addressing localhost are served");
    return w;
  }
  return std::nullopt;
}

// Everything here is decided from the request line and the header: a
// request refused here has none of its body read.
Admission Router::Admit(const Request& req) const {
  Admission a;
  Response w;
  a.BodyLimit = cfg_.Limits.Body;
  a.TooLarge = "request body too large";
  auto reply = [&](Response r) {
    a.Reply = std::move(r);
    return std::move(a);
  };
  // Puts the CORS headers gathered so far in front of the refusal's own, so a page of an allowed
  // origin can read the 401, 403 or 429.
  auto refuse = [&](Response refused) {
    refused.Header.insert(refused.Header.begin(), w.Header.begin(), w.Header.end());
    return reply(std::move(refused));
  };
  // Leaves Reply unset, which is how callers know that Run is still needed. The CORS headers
  // travel in the admission so that both Run and TooLarge can send them.
  auto admit = [&](int target) {
    a.Target = target;
    a.Cors = std::move(w.Header);
    return std::move(a);
  };
  // Must precede Gate: browsers send preflights without credentials, so a secret check here would
  // fail them all.
  if (Cors(req, w)) return reply(std::move(w));
  std::string path = req.Path();

  // The unguarded mounts: DNS over HTTPS and the UI files.
  if (!cfg_.DohServer.empty() && cfg_.DohServer[0] == '/') {
    const std::string& doh = cfg_.DohServer;
    // Matches whole segments: "/q" takes "/q" and "/q/x" but not "/qx". The index is in range
    // because a path that starts with doh without equalling it is longer. A setting ending in '/'
    // takes everything beneath it.
    if (path == doh || (path.starts_with(doh) && (doh.back() == '/' || path[doh.size()] == '/'))) {
      a.BodyLimit = cfg_.Limits.DohBody;
      return admit(kDoh);
    }
  }
  if (!ui_.empty() && (path == "/ui" || path.starts_with("/ui/"))) {
    if (req.Method != "GET" && req.Method != "HEAD") {
      w.Status = 405;
      w.Add("Allow", "GET");
      return reply(std::move(w));
    }
    // Redirected so that relative links in the page resolve below "/ui/".
    if (path == "/ui") {
      w.Status = 307;
      w.Set("Location", "/ui/");
      return reply(std::move(w));
    }
    return admit(kUI);
  }
  if (cfg_.IsDebug && (path == "/debug" || path.starts_with("/debug/"))) {
    // Checked before the method or subpath, whereas the 404 and 405 replies for ordinary routes
    // are given without using a throttle token.
    if (auto refused = Gate(req)) return refuse(std::move(*refused));
    if (path == "/debug/gc" || path == "/debug/gc/") {
      if (req.Method != "PUT") {
        w.Status = 405;
        w.Add("Allow", "PUT");
        return reply(std::move(w));
      }
      return admit(kDebugGC);
    }
    return admit(kDebugPages);
  }

  // "/configs/" is treated as "/configs", but "/configs/geo/" keeps its empty last segment and
  // finds no route.
  if (path.size() > 1 && path.back() == '/' && mounts_.contains(path.substr(0, path.size() - 1))) path.pop_back();
  const auto segs = Split(path);

  // The best match: a fixed segment wins over a parameter, from the left.
  const RouteEntry* best = nullptr;
  std::vector<bool> best_rank;
  std::vector<const RouteEntry*> same_path;
  std::vector<bool> path_rank;
  for (const auto& e : routes_) {
    if (e.segs.size() != segs.size()) continue;
    // One flag per segment, true for fixed text. vector<bool> compares from the left with true
    // greater, so for "/providers/proxies/x/healthcheck" the fixed ending (1,1,0,1) beats "{name}"
    // (1,1,0,0).
    std::vector<bool> rank;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      bool param = e.segs[i].starts_with('{');
      if (!param && e.segs[i] != segs[i]) ok = false;
      if (param && segs[i].empty()) ok = false;
      rank.push_back(!param);
    }
    if (!ok) continue;
    // Tracks the most specific pattern whatever its method, apart from best, which also needs the
    // method to match. It serves the 405 reply: POST on "/configs" lists GET, PUT and PATCH.
    if (same_path.empty() || rank > path_rank) {
      same_path = {&e};
      path_rank = rank;
    } else if (rank == path_rank) {
      same_path.push_back(&e);
    }
    if (e.method == req.Method && (!best || rank > best_rank)) {
      best = &e;
      best_rank = rank;
    }
  }
  if (!best) {
    if (same_path.empty()) {
      Text(w, 404, "404 page not found\n");
    } else {
      w.Status = 405;
      for (const auto* e : same_path) w.Add("Allow", e->method);
    }
    return reply(std::move(w));
  }
  if (auto refused = Gate(req)) return refuse(std::move(*refused));
  for (std::size_t i = 0; i < segs.size(); ++i)
    if (best->segs[i].starts_with('{'))
      a.Params.emplace_back(best->segs[i].substr(1, best->segs[i].size() - 2), segs[i]);
  if (best->body == BodyKind::Config) a.BodyLimit = cfg_.Limits.ConfigBody;
  if (best->body == BodyKind::Storage) {
    // The route reads one byte beyond its limit and refuses the body itself.
    a.BodyLimit = kStorageLimit + 1;
    a.TooLarge = kStorageTooLarge;
  }
  // Points into routes_, so the admission must be run by this same router and not outlive it.
  a.Entry = best;
  return admit(kRoute);
}

// The coroutine holds this and a by reference, so both must stay alive until the task completes;
// req and w live in its own frame, which the awaited handlers may refer to.
Task<Response> Router::Run(const Admission& a, Request req) const {
  Response w;
  w.Header = a.Cors;
  req.Params = a.Params;
  switch (a.Target) {
    case kDoh: co_await dohHandler(req, w); break;
    case kUI: co_await serveUI(ui_, req, w); break;
    case kDebugGC: co_await debugGC(req, w); break;
    case kDebugPages: co_await debugPages(req, w); break;
    case kRoute: co_await static_cast<const RouteEntry*>(a.Entry)->handler(req, w); break;
    default: Text(w, 500, "request was not admitted");
  }
  co_return w;
}

std::shared_ptr<const Router> NewRouter(const Config& cfg) {
  std::string ui;
  {
    // Held only for the copy, so the router is built outside the lock.
    std::lock_guard lk(g_mu);
    ui = g_ui;
  }
  return std::make_shared<const Router>(cfg, std::move(ui));
}

Admission Admit(const Router& router, const Request& head) { return router.Admit(head); }

Task<Response> Handle(const Router& router, const Admission& admission, Request req) {
  return router.Run(admission, std::move(req));
}

// For callers that find the body longer than BodyLimit. It keeps the CORS headers, so a browser
// page can read the 413.
Response TooLarge(const Admission& admission) {
  Response w;
  w.Header = admission.Cors;
  ErrorReply(w, 413, admission.TooLarge);
  return w;
}

const Limits& RouterLimits(const Router& router) { return router.limits(); }

// A request whose body is at hand: admitted and served as the servers do.
Task<Response> Handle(const Router& router, Request req) {
  Admission a = router.Admit(req);
  // Has to be tested first: an admission with a reply has no target to run.
  if (a.Reply) co_return std::move(*a.Reply);
  // A body of exactly BodyLimit bytes passes. For storage that means kStorageLimit + 1 bytes still
  // reach the handler, and one more is refused here.
  if (req.Body.size() > a.BodyLimit) co_return TooLarge(a);
  co_return co_await router.Run(a, std::move(req));
}

}  // namespace drovane::route
