/*
 * Forwards an outbound adapter's operations and gathers health data beside them. A URL test turns
 * the URL into a destination, dials it through the adapter, adds TLS for https, sends one or two
 * HEAD requests and measures the time; a completion step then calls the hook and stores the
 * outcome for the proxy as a whole and for that URL. The query methods and the JSON writer read
 * that stored state. The writer lays the health members over the adapter's own, scanned from their
 * text where possible. The unified-delay flag and the hook are shared by the whole process.
 */
#include "adapter/adapter.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "common/netip/hostport.h"
#include "common/queue/queue.h"
#include "common/xsync/map.h"
#include "component/tls/client.h"
#include "component/tls/config.h"
#include "log/log.h"

namespace drovane::adapter {

namespace {

std::atomic<bool> unifiedDelay{false};

// Guards urlTestHook: assigning a std::function while another thread copies it is a data race.
std::mutex hookMu;
URLTestHookFn urlTestHook;

// Returns a copy so that the hook runs with the lock released. A hook that calls SetURLTestHook
// would otherwise deadlock on this mutex, and a hook replaced during its call stays alive until it
// returns.
URLTestHookFn currentHook() {
  std::lock_guard lk(hookMu);
  return urlTestHook;
}

using namespace std::chrono_literals;

// Bounds the whole test: dial, handshake and both HEAD requests together, not each of them.
constexpr auto kURLTestTimeout = 30s;
constexpr auto kTLSHandshakeTimeout = 10s;
// The most header bytes a response may carry.
constexpr std::size_t kMaxResponseHeader = 64 * 1024;

using History = queue::Queue<constant::DelayHistory>;

// The health of one test URL. It is held by shared_ptr, so a reader that has loaded it can go on
// using it without holding on to the map.
struct internalProxyState {
  std::atomic<bool> alive{true};
  History history{kDefaultHistoriesNum};
};

// One Pop per call is enough because each call adds one sample: with ten held, the eleventh makes
// Len() 11 and the Pop brings it back to ten.
void record(History& history, constant::DelayHistory sample) {
  history.Put(sample);
  // Append and trim are separate steps: a reader may see one extra sample.
  if (history.Len() > kDefaultHistoriesNum) (void)history.Pop();
}

// The destination of a test URL.
Result<std::shared_ptr<constant::Metadata>> urlToMetadata(const std::string& rawURL, bool* https) {
  // A URL that does not parse returns before *https is written, so the caller has to initialise
  // it.
  auto u = boost::urls::parse_uri_reference(rawURL);
  if (!u) return Fail(Errorf("parse \"{}\": {}", rawURL, u.error().message()));
  const std::string scheme(u->scheme());
  *https = scheme == "https";
  std::string port(u->port());
  if (port.empty()) {
    if (scheme == "http") port = "80";
    else if (scheme == "https") port = "443";
    else return Fail(Errorf("{} scheme not Support", rawURL));
  }
  auto m = std::make_shared<constant::Metadata>();
  std::string host(u->host_address());
  if (u->host_type() == boost::urls::host_type::ipv6 || u->host_type() == boost::urls::host_type::ipvfuture) {
    // The address is handed on without brackets, since the joined form puts them on itself:
    // 2001:db8::1 and 443 give "[2001:db8::1]:443".
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  }
  if (Error err = m->SetRemoteAddress(netip::JoinHostPort(host, port))) return Fail(err);
  return m;
}

// One HEAD round trip on an open connection: the status code.
Task<Result<int>> headRoundTrip(net::ConnPtr conn, const std::string& request) {
  // The request is taken by reference across suspensions, so the caller's string must live until
  // this coroutine has finished.
  auto w = co_await conn->Write(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()));
  if (w.err) co_return Fail(w.err);
  std::string got;
  std::vector<std::uint8_t> room(4096);
  for (;;) {
    // A HEAD response ends with its header; 1xx responses come before it.
    const auto end = got.find("\r\n\r\n");
    // The buffer is searched before each read, so a header split over several reads is found once
    // its last part has arrived, and one that followed a 1xx response in the same read is found
    // without reading again.
    if (end != std::string::npos) {
      const std::string head = got.substr(0, end);
      const auto sp = head.find(' ');
      // The three characters after the first space must exist before they are read as digits: in
      // "HTTP/1.1 204" the space is at 8, so at least 12 characters are needed.
      if (head.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos || head.size() < sp + 4) {
        co_return Fail(Errorf("net/http: malformed HTTP response {:?}", head.substr(0, head.find('\r'))));
      }
      int code = 0;
      for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (head[i] < '0' || head[i] > '9') co_return Fail(Errorf("net/http: malformed HTTP status code"));
        code = code * 10 + (head[i] - '0');
      }
      // Dropping the header just read lets the loop go on to the final response after an interim
      // one such as 100. 101 is returned as it is, because no further HTTP/1 response follows it.
      got.erase(0, end + 4);
      if (code >= 100 && code < 200 && code != 101) continue;
      co_return code;
    }
    // Tested when no header end is in the buffer and before the next read, so the buffer holds at
    // most 64 KiB plus one read of 4096 bytes.
    if (got.size() > kMaxResponseHeader) co_return Fail(Error::New("net/http: server response headers exceeded"));
    auto r = co_await conn->Read(room);
    got.append(reinterpret_cast<const char*>(room.data()), r.n);
    // Bytes that arrive together with an error are examined first; the error ends the loop once a
    // read brings nothing.
    if (r.err && r.n == 0) {
      if (r.err.is(kEOF)) co_return Fail(Error::New("EOF"));
      co_return Fail(r.err);
    }
  }
}

// A character JSON writes as it is inside quotes.
bool PlainJSONChar(char c) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there. They are
  // refused, so non-ASCII text goes through nlohmann, which checks the UTF-8.
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x7f && c != '"' && c != '\\';
}

// A list of plain texts without spaces ("all" of a group, a line's tens of
// thousands of names): what reading and writing it again gives.
bool PlainTextList(std::string_view v) {
  // The first and last characters are checked here, so the loop can use the closing bracket's
  // index as its end and never reads past it.
  if (v.size() < 2 || v.front() != '[' || v.back() != ']') return false;
  const std::size_t end = v.size() - 1;
  std::size_t k = 1;
  if (k == end) return true;
  for (;;) {
    // After a comma k may already stand on the closing bracket, which is no quote, so a trailing
    // comma as in ["x",] is refused here.
    if (v[k] != '"') return false;
    std::size_t e = k + 1;
    while (e < end && v[e] != '"') {
      if (!PlainJSONChar(v[e])) return false;
      ++e;
    }
    if (e >= end) return false;
    k = e + 1;
    if (k == end) return true;
    if (v[k] != ',') return false;
    ++k;
  }
}

// The members of an adapter's JSON as its writer made it (compact, no
// repeated key, keys plain texts), each value as nlohmann writes it back,
// in key order: what the object read into a tree and written member by
// member gives. A value already in that form (true, false, null, a short
// integer, a plain ASCII text) is taken as it is, anything else is read and
// written again. False when the text is not of that shape; false with
// *bad set when a value does not read.
bool AdapterMembers(std::string_view t, std::vector<std::pair<std::string_view, std::string>>& out, bool* bad) {
  // The keys put in out are views into t, which must outlive them. On a false return out may
  // already hold some members, so the caller has to clear it.
  std::size_t i = 0;
  const auto at = [&](char c) { return i < t.size() && t[i] == c; };
  // The end of the text that starts at i (its opening quote).
  const auto textEnd = [&](std::size_t from) -> std::size_t {
    // A backslash takes the next character with it, so an escaped quote does not end the text.
    for (std::size_t k = from + 1; k < t.size(); ++k) {
      if (t[k] == '\\') ++k;
      else if (t[k] == '"') return k + 1;
    }
    return std::string_view::npos;
  };
  if (!at('{')) return false;
  ++i;
  if (at('}')) return i + 1 == t.size();
  for (;;) {
    if (!at('"')) return false;
    const std::size_t key_end = textEnd(i);
    if (key_end == std::string_view::npos) return false;
    // key_end is one past the closing quote. In {"ab":1} i is 1 and key_end is 5, which leaves a
    // length of 2.
    const std::string_view key = t.substr(i + 1, key_end - i - 2);
    // Keys are compared and sorted by their raw bytes, which is right only if they hold no
    // escapes; other keys are left to the tree.
    if (!std::all_of(key.begin(), key.end(), PlainJSONChar)) return false;
    i = key_end;
    if (!at(':')) return false;
    const std::size_t from = ++i;
    // The value ends at the first comma or closing brace at depth 0. Brackets are only counted,
    // not matched by kind: a mixed-up pair is caught when the value is parsed.
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      // Texts are skipped whole, so brackets, commas and spaces inside them do not count.
      if (c == '"') {
        i = textEnd(i);
        if (i == std::string_view::npos) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      else if ((c == '}' || c == ']') && depth > 0) --depth;
      else if ((c == ',' || c == '}') && depth == 0) break;
      else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') return false;
      ++i;
    }
    if (i >= t.size() || i == from) return false;
    const std::string_view v = t.substr(from, i - from);
    // At most 18 characters fit a 64-bit integer and print back unchanged. A leading zero is kept
    // out: 01 is not JSON, and -0 does not come back as written.
    const bool digits = v.size() <= 18 && (v[0] == '-' ? v.size() > 1 && v[1] != '0' : v[0] != '0' || v.size() == 1) &&
                        std::all_of(v.begin() + (v[0] == '-'), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The inner check also refuses quotes, so "x""y", which begins and ends with one, is not taken
    // for a single text.
    const bool plain_text = v.size() >= 2 && v.front() == '"' && v.back() == '"' &&
                            std::all_of(v.begin() + 1, v.end() - 1, PlainJSONChar);
    if (digits || plain_text || PlainTextList(v) || v == "true" || v == "false" || v == "null") {
      out.emplace_back(key, std::string(v));
    } else {
      // Parsing without exceptions marks a failure as discarded. Writing the value again sorts
      // nested keys and normalises escapes and reals: 2.50 becomes 2.5.
      nlohmann::json j = nlohmann::json::parse(v, nullptr, false);
      if (j.is_discarded()) {
        *bad = true;
        return false;
      }
      out.emplace_back(key, j.dump());
    }
    if (at(',')) {
      ++i;
      continue;
    }
    ++i;
    // The brace that ended the last value must be the last character of the text.
    if (i != t.size()) return false;
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // Sorting has put equal keys side by side. A repeated key gives false without *bad, so
    // nlohmann's tree decides which value stays.
    return std::adjacent_find(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first == b.first; }) ==
           out.end();
  }
}

class Proxy final : public constant::Proxy {
 public:
  // The adapter must not be null: the forwarding methods use it unchecked.
  explicit Proxy(std::shared_ptr<constant::ProxyAdapter> adapter) : adapter_(std::move(adapter)) {}

  std::string Addr() const override { return adapter_->Addr(); }
  Status Close() override { return adapter_->Close(); }
  Task<Result<constant::ConnPtr>> DialContext(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) override {
    return adapter_->DialContext(std::move(ctx), std::move(metadata));
  }
  bool IsL3Protocol(const constant::Metadata& metadata) const override { return adapter_->IsL3Protocol(metadata); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context::Ptr ctx,
                                                            std::shared_ptr<constant::Metadata> metadata) override {
    return adapter_->ListenPacketContext(std::move(ctx), std::move(metadata));
  }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& metadata, bool touch) override {
    return adapter_->Unwrap(metadata, touch);
  }

  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return adapter_; }

  // A URL that was never tested takes the overall flag, which starts true, so a new proxy counts
  // as alive for every URL.
  bool AliveForTestUrl(std::string_view url) const override {
    if (auto st = state(url)) return st->alive.load();
    return alive_.load();
  }
  std::vector<constant::DelayHistory> DelayHistory() const override { return history_.Copy(); }
  // Unlike the alive flag this has no fallback: an untested URL has no samples, even if the proxy
  // has some overall.
  std::vector<constant::DelayHistory> DelayHistoryForTestUrl(std::string_view url) const override {
    if (auto st = state(url)) return st->history.Copy();
    return {};
  }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override {
    std::map<std::string, constant::ProxyState> out;
    extra_.Range([&](const std::string& url, const std::shared_ptr<internalProxyState>& st) {
      out[url] = constant::ProxyState{.Alive = st->alive.load(), .History = st->history.Copy()};
      return true;
    });
    return out;
  }
  // Gives kNoDelay for an untested URL, a dead one and a last sample of 0, because a 0 would read
  // as the shortest delay of all.
  std::uint16_t LastDelayForTestUrl(std::string_view url) const override {
    auto st = state(url);
    if (!st || !st->alive.load()) return constant::kNoDelay;
    const auto last = st->history.Last();
    return last.Delay == 0 ? constant::kNoDelay : last.Delay;
  }

  // The completion step runs for failures too, even for a URL that does not parse. An unexpected
  // status is no error to the caller; it shows only in the URL's own state.
  Task<Result<std::uint16_t>> URLTest(Context::Ptr ctx, std::string url,
                                      utils::IntRanges<std::uint16_t> expected) override {
    bool satisfied = false;
    auto r = co_await urlTest(std::move(ctx), url, expected, &satisfied);
    finish(url, r ? *r : 0, r.has_value(), satisfied);
    co_return r;
  }

  // The adapter's JSON with the health and dial members set over it; keys
  // sorted. Written member by member, as one object of both would be
  // written: a line of tens of thousands of proxies is reported at once,
  // and a JSON tree of every proxy took most of the report's time.
  Result<std::string> MarshalJSON() const override {
    auto inner = adapter_->MarshalJSON();
    if (!inner) return Fail(inner.error());
    // The adapter's members, read from its text where it has its writer's
    // shape (a tree of every proxy of a line was most of the report's time),
    // read into a tree otherwise.
    std::vector<std::pair<std::string_view, std::string>> adapter_members;
    bool bad = false;
    // Declared out here because in the fallback the member keys are views into this tree, just as
    // they otherwise are into inner. Both must live until the text is written.
    nlohmann::json j;
    if (!AdapterMembers(*inner, adapter_members, &bad)) {
      // A scan that gave up halfway has left members behind, which would otherwise appear twice.
      adapter_members.clear();
      // After *bad the whole text cannot parse either, so the second attempt is skipped.
      if (!bad) j = nlohmann::json::parse(*inner, nullptr, false);
      if (bad || j.is_discarded() || !j.is_object()) return Fail(Error::New("adapter JSON is not an object"));
      for (const auto& [key, value] : j.items()) adapter_members.emplace_back(key, value.dump());
    }
    const auto info = ProxyInfo();
    const auto history = DelayHistory();
    const auto extra = ExtraDelayHistories();
    const auto text = [](const auto& v) { return nlohmann::json(v).dump(); };
    // Most texts need no escape: quoted as they are.
    const auto quoted = [&](std::string_view t) {
      if (!std::all_of(t.begin(), t.end(), PlainJSONChar)) return text(t);
      std::string out;
      out.reserve(t.size() + 2);
      out += '"';
      out += t;
      out += '"';
      return out;
    };
    const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    // These entries must stay sorted by key: the binary search and the merge below rely on it, so
    // a new member belongs in its alphabetical place.
    std::vector<std::pair<std::string_view, std::string>> members = {
        {"alive", flag(alive_.load())},
        {"dialer-proxy", quoted(info.DialerProxy)},
        {"extra", extra.empty() ? std::string("{}") : text(extra)},
        {"history", history.empty() ? std::string("[]") : text(history)},
        {"interface", quoted(info.Interface)},
        {"mptcp", flag(info.MPTCP)},
        {"name", quoted(Name())},
        {"provider-name", quoted(info.ProviderName)},
        {"routing-mark", std::to_string(info.RoutingMark)},
        {"smux", flag(info.SMUX)},
        {"tfo", flag(info.TFO)},
        {"udp", flag(SupportUDP())},
        {"uot", flag(SupportUOT())},
        {"xudp", flag(info.XUDP)},
    };
    // Kept as a count, not an iterator: emplace_back below may reallocate the vector and
    // invalidate iterators.
    const std::size_t own = members.size();
    // The health members win. An adapter's "name" is found among them and dropped; its "id" is not
    // found and is appended.
    for (auto& [key, value] : adapter_members) {
      const auto set = std::lower_bound(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(own), key,
                                        [](const auto& m, std::string_view k) { return m.first < k; });
      if (set == members.begin() + static_cast<std::ptrdiff_t>(own) || set->first != key)
        members.emplace_back(key, std::move(value));
    }
    // Both halves are sorted, the second because the adapter's members came in key order, so one
    // merge is enough: "id" lands between "history" and "interface".
    std::inplace_merge(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(own), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t size = 2;
    // The 4 stands for two quotes, a colon and a comma: "udp":true with its comma takes 3 + 4 + 4
    // = 11 bytes. A key that needs escapes merely grows the string further.
    for (const auto& [key, value] : members) size += key.size() + value.size() + 4;
    std::string out;
    out.reserve(size);
    out += '{';
    for (const auto& [key, value] : members) {
      if (out.size() > 1) out += ',';
      out += quoted(key);
      out += ':';
      out += value;
    }
    out += '}';
    return out;
  }

 private:
  std::shared_ptr<internalProxyState> state(std::string_view url) const {
    auto [st, ok] = extra_.Load(std::string(url));
    return ok ? st : nullptr;
  }

  // The completion step: the hook, then the overall and the URL's data.
  void finish(const std::string& url, std::uint16_t delay, bool ok, bool satisfied) {
    if (auto hook = currentHook()) hook(url, Name(), ok ? delay : 0);
    const auto now = std::chrono::system_clock::now();
    const std::uint16_t sample = ok ? delay : 0;
    // Any answered request makes the proxy alive as a whole. The URL's state also needs an
    // expected status: a 204 tested against 300 to 399 stores its delay overall but a 0 and a dead
    // flag for the URL.
    alive_.store(ok);
    record(history_, constant::DelayHistory{.Time = now, .Delay = sample});
    auto [st, loaded] = extra_.LoadOrStoreFn(url, [] { return std::make_shared<internalProxyState>(); });
    (void)loaded;
    const bool good = ok && satisfied;
    st->alive.store(good);
    record(st->history, constant::DelayHistory{.Time = now, .Delay = good ? sample : std::uint16_t{0}});
  }

  Task<Result<std::uint16_t>> urlTest(Context::Ptr ctx, std::string url, utils::IntRanges<std::uint16_t> expected,
                                      bool* satisfied) {
    const bool unified = UnifiedDelay();
    bool https = false;
    auto m = urlToMetadata(url, &https);
    if (!m) co_return Fail(m.error());
    const auto ex = co_await boost::asio::this_coro::executor;
    auto tctx = Context::WithTimeout(ctx, kURLTestTimeout, ex);

    // Taken before the dial, so without unified delay the result covers connecting, the TLS
    // handshake and the first response.
    auto start = std::chrono::steady_clock::now();
    auto dialed = co_await adapter_->DialContext(tctx, *m);
    if (!dialed) co_return Fail(dialed.error());
    net::ConnPtr conn = *dialed;
    // The caller's deadline (and the client's 30 s) bound every step: the
    // end of the context closes the connection under any read or write.
    const auto reg = tctx->OnDone([conn] { (void)conn->Close(); });
    // Runs on every way out of the coroutine: it takes the callback off the context and closes the
    // connection.
    struct closer {
      Context::Ptr ctx;
      Context::Registration reg;
      net::ConnPtr conn;
      ~closer() {
        ctx->Unregister(reg);
        (void)conn->Close();
      }
    } guard{tctx, reg, conn};

    // Has a value here, since urlToMetadata has already parsed the same text. It only views url,
    // which lives in this coroutine's frame.
    auto u = boost::urls::parse_uri_reference(url);
    if (https) {
      auto cfg = tls::GetTLSConfig(tls::Option{});
      if (!cfg) co_return Fail(cfg.error());
      // A copy, so the name and protocols set below do not change the configuration behind the
      // pointer.
      tls::Config c = **cfg;
      c.ServerName = std::string(u->host_address());
      // Only HTTP/1.1 is offered, because headRoundTrip reads a text status line and could not
      // read HTTP/2 frames.
      c.NextProtos = {"http/1.1"};
      auto hctx = Context::WithTimeout(tctx, kTLSHandshakeTimeout, ex);
      auto tc = co_await tls::Client(conn, c, hctx);
      if (!tc) {
        // The order picks the message: the end of the whole test comes first, then the handshake's
        // own limit, and only then the TLS error, which may be just a result of either.
        if (auto e = tctx->Err()) co_return Fail(e);
        if (hctx->Err()) co_return Fail(Error::New("net/http: TLS handshake timeout"));
        co_return Fail(tc.error());
      }
      conn = *tc;
      // From here the guard closes the TLS connection; the callback still closes the plain one
      // beneath it.
      guard.conn = conn;
    }

    std::string target(u->encoded_target());
    if (target.empty()) target = "/";
    // Without a "Connection: close" header HTTP/1.1 keeps the connection open, which the second
    // request needs.
    const std::string request = fmt::format("HEAD {} HTTP/1.1\r\nHost: {}\r\n\r\n",
                                            target, std::string(u->encoded_host_and_port()));
    auto status = co_await headRoundTrip(conn, request);
    if (!status) {
      // When the context ends, the connection is closed under the read, so the context's error
      // tells the cause and the read's error only the effect.
      if (auto e = tctx->Err()) co_return Fail(e);
      co_return Fail(status.error());
    }
    // With 40 ms to connect, 60 ms for TLS and 50 ms per request, the first response comes after
    // 150 ms, while the second alone measures 50 ms. If the second fails, the first status and
    // start time stay in use.
    if (unified) {
      const auto second_start = std::chrono::steady_clock::now();
      auto second = co_await headRoundTrip(conn, request);
      if (second) {
        status = second;
        start = second_start;
      } else if (url.rfind("http://", 0) == 0) {
        log::Errorln("{} failed to get the second response from {}: {}", Name(), url, second.error());
        log::Warnln(
            "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure better reliability. "
            "Due to some proxy providers hijacking test addresses and not being compatible with repeated HEAD "
            "requests, using HTTP may result in failed tests.");
      }
    }
    *satisfied = expected.Check(static_cast<std::uint16_t>(*status));
    co_return DelayMillis(std::chrono::steady_clock::now() - start);
  }

  std::shared_ptr<constant::ProxyAdapter> adapter_;
  std::atomic<bool> alive_{true};
  History history_{kDefaultHistoriesNum};
  xsync::Map<std::string, std::shared_ptr<internalProxyState>> extra_;
};

}  // namespace

bool UnifiedDelay() noexcept { return unifiedDelay.load(); }
void SetUnifiedDelay(bool on) noexcept { unifiedDelay.store(on); }

// An empty function turns the hook off. A test that has already copied the old hook may still call
// it after this returns, so what it captures must outlive such tests.
void SetURLTestHook(URLTestHookFn hook) {
  std::lock_guard lk(hookMu);
  urlTestHook = std::move(hook);
}

std::uint16_t DelayMillis(std::chrono::steady_clock::duration d) noexcept {
  // The count is compared before it is narrowed: 65536 ms would become 0 in 16 bits and read as a
  // failure. 999 µs truncates to 0 and is raised to 1.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms <= 0) return 1;
  if (ms >= 0xffff) return 0xffff;
  return static_cast<std::uint16_t>(ms);
}

std::shared_ptr<constant::Proxy> NewProxy(std::shared_ptr<constant::ProxyAdapter> adapter) {
  return std::make_shared<Proxy>(std::move(adapter));
}

}  // namespace drovane::adapter
