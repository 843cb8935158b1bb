// DNS, storage, cache and maintenance routes, and the UI files.

#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "common/async/io_pool.h"
#include "common/async/offload.h"
#include "common/utils/base64.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resolver/enhancer.h"
#include "component/resolver/resolver.h"
#include "context/context.h"
#include "dns/msg.h"
#include "dns/relay.h"
#include "hub/route/internal.h"
#include "log/log.h"
#include "tunnel/statistic/manager.h"

namespace drovane::route {

namespace {

// The deadline queryDNS and dohHandler each put on the whole exchange, through the context they
// pass down.
constexpr auto kDnsTimeout = std::chrono::seconds(5);

// Mnemonic -> record type, from the codec's own names.
const std::map<std::string, std::uint16_t>& TypeNames() {
  // Built on the first call, under the language's guard for local statics, and deliberately not
  // freed, so a reference handed out stays usable even while the process is shutting down.
  static const auto* names = [] {
    auto* m = new std::map<std::string, std::uint16_t>;
    // The counter is wider than the 16-bit type it walks: a uint16_t would wrap from 65535 to 0
    // and the loop would not end. If two numbers shared a name, emplace would keep the lower one.
    for (std::uint32_t t = 1; t < 65536; ++t)
      if (dns::KnownType(static_cast<std::uint16_t>(t))) m->emplace(dns::TypeString(static_cast<std::uint16_t>(t)), t);
    return m;
  }();
  return *names;
}

OJson RecordJSON(const dns::RR& rr) {
  // The presentation form without owner, TTL, class and type.
  std::string text = rr.String();
  std::string_view data = text;
  for (int i = 0; i < 4; ++i) {
    auto tab = data.find('\t');
    if (tab == std::string_view::npos) {
      data = {};
      break;
    }
    data.remove_prefix(tab + 1);
  }
  OJson j = OJson::object();
  j["name"] = rr.Name;
  j["type"] = rr.Type;
  j["TTL"] = rr.Ttl;
  j["data"] = std::string(data);
  return j;
}

}  // namespace

Task<void> queryDNS(Request& r, Response& w) {
  auto res = resolver::DefaultResolver();
  if (!res) co_return ErrorReply(w, 500, "DNS section is disabled");
  std::string name = r.Query("name");
  std::string type = r.Query("type");
  if (type.empty()) type = "A";
  // The match is exact, so with "AAAA" as the codec's name a query for "aaaa" is answered 400. The
  // check comes before the message is built, so a bad type costs no DNS traffic.
  auto it = TypeNames().find(type);
  if (it == TypeNames().end()) co_return ErrorReply(w, 400, "invalid query type");
  dns::Msg m;
  m.SetQuestion(dns::Fqdn(name), it->second);
  m.RecursionDesired = true;
  auto ctx = Context::WithTimeout(Context::Background(), kDnsTimeout, co_await boost::asio::this_coro::executor);
  auto answer = co_await res->ExchangeContext(ctx, m);
  // Only a failed exchange is a 500. The Rcode of an answer that did arrive is not examined here;
  // it goes out in "Status" under a 200.
  if (!answer) co_return ErrorReply(w, 500, answer.error().text());
  // Keys in sorted order; questions and records keep their own field order.
  OJson questions = OJson::array();
  for (const auto& q : answer->Question) {
    OJson e = OJson::object();
    e["Name"] = q.Name;
    e["Qtype"] = q.Qtype;
    e["Qclass"] = q.Qclass;
    questions.push_back(std::move(e));
  }
  auto records = [](const std::vector<dns::RR>& rrs) {
    OJson list = OJson::array();
    for (const auto& rr : rrs) list.push_back(RecordJSON(rr));
    return list;
  };
  // OJson keeps insertion order, so the sorted order comes solely from the order of these
  // assignments; a new key has to be added at its alphabetical place. Additional, Answer and
  // Authority are left out when empty, while Question is present even as an empty array.
  OJson j = OJson::object();
  j["AD"] = answer->AuthenticatedData;
  if (!answer->Extra.empty()) j["Additional"] = records(answer->Extra);
  if (!answer->Answer.empty()) j["Answer"] = records(answer->Answer);
  if (!answer->Ns.empty()) j["Authority"] = records(answer->Ns);
  j["CD"] = answer->CheckingDisabled;
  j["Question"] = std::move(questions);
  j["RA"] = answer->RecursionAvailable;
  j["RD"] = answer->RecursionDesired;
  j["Status"] = answer->Rcode;
  j["TC"] = answer->Truncated;
  JSON(w, 200, j);
}

Task<void> dohHandler(Request& r, Response& w) {
  if (!resolver::DefaultResolver()) co_return Text(w, 500, "DNS section is disabled");
  std::string query;
  if (r.Method == "GET") {
    // The GET form carries the message in the URL-safe base64 alphabet without padding.
    auto q = utils::Base64Decode(r.Query("dns"), utils::kBase64RawUrl);
    if (!q) co_return Text(w, 500, "illegal base64 data in the dns parameter");
    query = std::move(*q);
  } else if (r.Method == "POST") {
    if (r.Get("Content-Type") != "application/dns-message") co_return Text(w, 500, "invalid content-type");
    // 65535 bytes is the most a DNS message can have where its length is a 16-bit field; a longer
    // body is cut there.
    query = r.Body.substr(0, 65535);
  } else {
    co_return Text(w, 405, "method not allowed");
  }
  auto ctx = Context::WithTimeout(Context::Background(), kDnsTimeout, co_await boost::asio::this_coro::executor);
  // A view without a copy: query lives in the coroutine frame, so the bytes stay valid while the
  // relay is awaited. Don't move or change query before that await ends.
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(query.data()), query.size());
  auto answer = co_await dns::relayDnsPacket(ctx, bytes, dns::kRelayPacketCap);
  if (!answer) co_return Text(w, 500, answer.error().text());
  w.Status = 200;
  w.Set("Content-Type", "application/dns-message");
  w.Body = std::move(*answer);
}

// Waits for the flush, because its result decides between the 400 and the empty reply. With no
// enhancer set there is nothing to flush and the request still succeeds.
Task<void> flushFakeIPPool(Request&, Response& w) {
  if (auto e = resolver::DefaultEnhancer()) {
    auto job = [e] { return e->FlushFakeIP(); };
    auto st = co_await offload(std::move(job));
    if (!st) co_return ErrorReply(w, 400, st.error().text());
  }
  NoContent(w);
}

Task<void> flushDnsCache(Request&, Response& w) {
  auto job = [] { resolver::ClearCache(); };
  // Posted rather than awaited: the reply does not wait for the cache to be cleared, so a client
  // may see it before the flush has run.
  boost::asio::post(blocking_pool(), std::move(job));
  NoContent(w);
  co_return;
}

Task<void> getStorage(Request& r, Response& w) {
  std::string key = GetEscapeParam(r, "key");
  auto job = [key] { return cachefile::Cache()->GetStorage(key); };
  auto value = co_await offload(std::move(job));
  w.Status = 200;
  w.Set("Content-Type", "application/json");
  // The stored text is sent as it is, without parsing, which fits because setStorage accepts
  // nothing but valid JSON. A missing or empty value becomes the JSON literal null, so the body
  // still parses.
  w.Body = value && !value->empty() ? std::move(*value) : std::string("null");
}

Task<void> setStorage(Request& r, Response& w) {
  std::string key = GetEscapeParam(r, "key");
  // A body of exactly 1048576 bytes passes, one more byte is refused. The size is tested before
  // the syntax, so an oversized body is not parsed.
  if (r.Body.size() > kStorageLimit) co_return ErrorReply(w, 413, kStorageTooLarge);
  // The whole body must be one JSON value: an empty body or trailing text, as in "{} x", is a 400,
  // unlike ParseBody, which ignores what follows the first value.
  if (!nlohmann::json::accept(r.Body)) co_return ErrorReply(w, 400, kErrBadRequest);
  auto job = [key, data = r.Body] { cachefile::Cache()->SetStorage(key, data); };
  co_await offload(std::move(job));
  NoContent(w);
}

Task<void> deleteStorage(Request& r, Response& w) {
  std::string key = GetEscapeParam(r, "key");
  auto job = [key] { cachefile::Cache()->DeleteStorage(key); };
  co_await offload(std::move(job));
  NoContent(w);
}

// The first call fixes the result for the life of the process, a failure included. On Linux the
// link's text changes once the running binary is removed or replaced, so upgradeCore asks for the
// path before it runs its hook.
Result<std::string> ExecutablePath() {
  // Read once, as the system reports it from the start of the process.
  static const Result<std::string> path = []() -> Result<std::string> {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::unexpected(Error::New("cannot find executable path"));
    // A relative target is anchored to the working directory: "./bin/core" under "/opt" becomes
    // "/opt/bin/core".
    if (p.is_relative()) {
      auto cwd = std::filesystem::current_path(ec);
      if (ec) return std::unexpected(Error::FromCode(ec));
      std::string s = p.string();
      if (s.starts_with("./")) s = s.substr(2);
      p = cwd / s;
    }
    return p.string();
  }();
  return path;
}

namespace {
void OkStatus(Response& w) {
  OJson j = OJson::object();
  j["status"] = "ok";
  JSON(w, 200, j);
}

// Runs the restart hook on a task of its own once the reply is out.
void RestartAfterReply(Response& w, const std::shared_ptr<const Hooks>& hooks, std::string exe) {
  // The callback owns copies of the hook and the path, so it depends on neither the handler's
  // frame nor the hook set still being in force. It only posts the job; the hook itself runs on
  // the blocking pool.
  w.After = [fn = hooks->Restart, exe = std::move(exe)] {
    auto job = [fn, exe] { fn(exe); };
    boost::asio::post(blocking_pool(), std::move(job));
  };
}
}  // namespace

Task<void> restart(Request&, Response& w) {
  auto hooks = CurrentHooks();
  if (!hooks->Restart) co_return co_await NotAvailable(w, "restarting the core");
  auto exe = ExecutablePath();
  if (!exe) co_return ErrorReply(w, 500, fmt::format("getting path: {}", exe.error().text()));
  // Everything that can be refused is checked above, since the client has its "ok" before the hook
  // runs and cannot be told of a later failure.
  OkStatus(w);
  RestartAfterReply(w, hooks, *exe);
}

Task<void> upgradeCore(Request& r, Response& w) {
  log::Infoln("start update");
  auto hooks = CurrentHooks();
  // Both hooks are required before anything starts, so an upgrade is not begun when the restart
  // that completes it is unavailable.
  if (!hooks->UpgradeCore || !hooks->Restart) co_return co_await NotAvailable(w, "upgrading the core");
  auto exe = ExecutablePath();
  if (!exe) co_return ErrorReply(w, 500, fmt::format("getting path: {}", exe.error().text()));
  std::string channel = r.Query("channel");
  // Only the exact text "true" forces; "1" or "TRUE" count as false. The channel is handed to the
  // hook unchecked.
  bool force = r.Query("force") == "true";
  auto job = [fn = hooks->UpgradeCore, path = *exe, channel, force] { return fn(path, channel, force); };
  Error err = co_await offload(std::move(job));
  // A failed upgrade returns before RestartAfterReply, so the running core carries on.
  if (err) {
    log::Warnln("{}", err.text());
    co_return ErrorReply(w, 500, err.text());
  }
  OkStatus(w);
  RestartAfterReply(w, hooks, *exe);
}

Task<void> updateUI(Request&, Response& w) {
  auto hooks = CurrentHooks();
  if (!hooks->UpdateUI) co_return co_await NotAvailable(w, "updating the UI");
  auto job = [fn = hooks->UpdateUI] { return fn(); };
  Error err = co_await offload(std::move(job));
  if (err) {
    log::Warnln("{}", err.text());
    co_return ErrorReply(w, 500, err.text());
  }
  OkStatus(w);
}

Task<void> updateGeoDatabases(Request&, Response& w) {
  auto hooks = CurrentHooks();
  if (!hooks->UpdateGeo) co_return co_await NotAvailable(w, "updating the geo databases");
  auto job = [fn = hooks->UpdateGeo] { return fn(); };
  Error err = co_await offload(std::move(job));
  if (err) {
    log::Errorln("[GEO] update GEO databases failed: {}", err.text());
    co_return ErrorReply(w, 500, err.text());
  }
  NoContent(w);
}

Task<void> debugGC(Request&, Response& w) {
  // Asks glibc to give free heap memory back to the system, with 0 as the padding to keep at the
  // top of the heap.
  malloc_trim(0);
  w.Status = 200;
  w.Body.clear();
  co_return;
}

Task<void> debugPages(Request&, Response& w) {
  // The memory allocator's own report and the process status.
  auto job = [] {
    std::string out;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) out += line + "\n";
    out += fmt::format("tracked memory: {}\n", statistic::DefaultManager()->Snapshot().Memory);
    return out;
  };
  std::string page = co_await offload(std::move(job));
  Text(w, 200, page);
  // The page is a snapshot of the moment, so the three headers keep browsers and proxies, old ones
  // too, from showing a stored copy.
  w.Set("Cache-Control", "no-cache, no-store, no-transform, must-revalidate, private, max-age=0");
  w.Set("Pragma", "no-cache");
  w.Set("Expires", "Thu, 01 Jan 1970 00:00:00 UTC");
}

namespace {
std::string ContentType(const std::filesystem::path& p) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".txt", "text/plain; charset=utf-8"}, {".woff2", "font/woff2"},
      {".webmanifest", "application/manifest+json"}};
  // Only the last extension counts, and its case matters: "app.js.map" and "LOGO.PNG" both fall
  // back to application/octet-stream.
  auto it = kTypes.find(p.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}
}  // namespace

Task<void> serveUI(const std::string& dir, Request& r, Response& w) {
  // Needs a path of at least three characters, as substr throws beyond the end. Decoding comes
  // before the path is resolved, so an encoded ".." is seen by the containment check below. A "+"
  // stays a plus.
  std::string rel = PercentDecode(r.Path().substr(3), false);  // drop "/ui"
  auto job = [dir, rel]() -> std::optional<std::pair<std::string, std::string>> {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path root = fs::weakly_canonical(dir, ec);
    if (ec) return std::nullopt;
    // relative_path drops the leading slash, because joining an absolute path would replace root
    // altogether: "/assets/a.js" has to become "assets/a.js". weakly_canonical then resolves ".."
    // and symbolic links, and accepts a file that does not exist.
    fs::path p = fs::weakly_canonical(root / fs::path(rel).relative_path(), ec);
    if (ec) return std::nullopt;
    // Never outside the UI directory.
    auto [a, b] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    // The comparison goes by path component, not by character: with root "/srv/ui", the path
    // "/srv/ui2/x" differs at "ui2" and is refused, though the strings share a prefix.
    if (a != root.end()) return std::nullopt;
    // A bare "/ui" leaves an empty relative path, so p is the root itself and its index.html is
    // served.
    if (fs::is_directory(p, ec)) p /= "index.html";
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return std::make_pair(ContentType(p), std::move(body));
  };
  auto file = co_await offload(std::move(job));
  // A bad root, a refused path and an unreadable file all come back as nullopt and give the same
  // 404.
  if (!file) co_return Text(w, 404, "404 page not found\n");
  w.Status = 200;
  w.Set("Content-Type", file->first);
  w.Body = std::move(file->second);
}

}  // namespace drovane::route
