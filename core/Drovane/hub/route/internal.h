#pragma once

// What the controller's sources share: reply helpers, the stream sink, the
// hooks and the handlers the route table names.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <nlohmann/json.hpp>

#include "hub/route/route.h"

namespace drovane::route {

using Handler = std::function<Task<void>(Request&, Response&)>;
using OJson = nlohmann::ordered_json;
using SJson = nlohmann::json;  // keys in sorted order

// The four shared error messages.
inline constexpr std::string_view kErrUnauthorized = "Unauthorized";
inline constexpr std::string_view kErrBadRequest = "Body invalid";
inline constexpr std::string_view kErrNotFound = "Resource not found";
inline constexpr std::string_view kErrTimeout = "Timeout";

// PUT /storage/{key}: the largest value, and the refusal of a larger one.
inline constexpr std::size_t kStorageLimit = 1048576;
inline constexpr std::string_view kStorageTooLarge = "payload exceeds 1MB limit";

// What the router makes of a request from its header alone, before any of
// its body is read: either the whole reply (a preflight, 404, 405, refused
// credentials) or the route that serves it and the body it may carry.
struct Admission {
  std::optional<Response> Reply;
  std::size_t BodyLimit = 0;
  std::string_view TooLarge;  // the 413 message beyond BodyLimit
  // For Handle: what serves the request, its path parameters and the CORS
  // headers every reply carries.
  int Target = 0;
  const void* Entry = nullptr;
  std::vector<std::pair<std::string, std::string>> Params;
  Headers Cors;
};
Admission Admit(const Router& router, const Request& head);
// Serves an admitted request whose body has been read.
Task<Response> Handle(const Router& router, const Admission& admission, Request req);
// 413 with the admission's message.
Response TooLarge(const Admission& admission);
const Limits& RouterLimits(const Router& router);

// JSON text the way the controller writes it: "<", ">" and "&" as \u003c,
// \u003e, \u0026; an error when the value cannot be encoded (bad UTF-8).
Result<std::string> EncodeJSON(const OJson& j);
Result<std::string> EncodeJSON(const SJson& j);
// A stream record: the same text, but bytes that are no UTF-8 become
// U+FFFD, so every record has a text.
std::string EncodeRecord(const OJson& j);
// A JSON request body: its first value; whatever follows is thrown away.
// Discarded (is_discarded) when there is no valid first value.
OJson ParseBody(std::string_view body);
// A JSON reply: the encoded value and a line feed, Content-Type
// application/json; 500 with the failure text when it cannot be encoded.
void JSON(Response& w, int status, const OJson& j);
void JSON(Response& w, int status, const SJson& j);
void Text(Response& w, int status, std::string_view text);
void ErrorReply(Response& w, int status, std::string_view message);  // {"message": ...}
void NoContent(Response& w);
// 501 {"message": "<what> is not available"}: an unset hook.
Task<void> NotAvailable(Response& w, std::string_view what);

std::string PercentDecode(std::string_view s, bool plus_is_space, bool* ok = nullptr);
// A path parameter, percent-decoded; the raw text when decoding fails.
std::string GetEscapeParam(const Request& r, std::string_view name);
bool safeEqual(std::string_view a, std::string_view b);
// The "Upgrade" header exactly "websocket".
bool IsWebSocket(const Request& r);

// The hooks in force.
std::shared_ptr<const Hooks> CurrentHooks();
// The running executable's path as at start, or the failure.
Result<std::string> ExecutablePath();

// The bounded queue between a stream's producer and the task writing to its
// client. Push never waits: when the queue is full the record is dropped
// and counted, so a slow client costs the core nothing but the drops.
class StreamSink {
 public:
  StreamSink(const Executor& ex, std::size_t capacity);
  // False when the record was dropped (full or closed).
  bool Push(std::string record);
  void Close();
  bool Closed() const noexcept { return closed_.load(std::memory_order_acquire); }
  // The next record; none once closed.
  Task<std::optional<std::string>> Next();
  std::uint64_t Drops() const noexcept { return drops_.load(std::memory_order_relaxed); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> ch_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> drops_{0};
};
inline constexpr std::size_t kStreamQueue = 1024;
void CountStreamDrop();

// The handshake checks of a WebSocket request, in order; the error reply
// when one fails.
std::optional<Response> CheckWebSocketHandshake(const Request& r);
// "HTTP/1.1 101 Switching Protocols" with Upgrade, Connection and
// Sec-Websocket-Accept, then an empty line.
std::string WebSocketAcceptReply(const Request& r);

// ---- handlers (their routes are in router.cpp) ----
Task<void> hello(Request&, Response&);
Task<void> version(Request&, Response&);

Task<void> getLogs(Request&, Response&);
Task<void> traffic(Request&, Response&);
Task<void> memory(Request&, Response&);
Task<void> getConnections(Request&, Response&);
Task<void> closeAllConnections(Request&, Response&);
Task<void> closeConnection(Request&, Response&);

Task<void> getConfigs(Request&, Response&);
Task<void> updateConfigs(Request&, Response&);
Task<void> patchConfigs(Request&, Response&);
Task<void> getProxies(Request&, Response&);
Task<void> getProxy(Request&, Response&);
Task<void> getProxyDelay(Request&, Response&);
Task<void> updateProxy(Request&, Response&);
Task<void> unfixedProxy(Request&, Response&);
Task<void> getGroups(Request&, Response&);
Task<void> getGroup(Request&, Response&);
Task<void> getGroupDelay(Request&, Response&);
Task<void> getRules(Request&, Response&);
Task<void> disableRules(Request&, Response&);
Task<void> getProviders(Request&, Response&);
Task<void> getProvider(Request&, Response&);
Task<void> updateProvider(Request&, Response&);
Task<void> healthCheckProvider(Request&, Response&);
Task<void> getProviderProxy(Request&, Response&);
Task<void> getProviderProxyDelay(Request&, Response&);
Task<void> getRuleProviders(Request&, Response&);
Task<void> updateRuleProvider(Request&, Response&);

Task<void> queryDNS(Request&, Response&);
Task<void> dohHandler(Request&, Response&);
Task<void> flushFakeIPPool(Request&, Response&);
Task<void> flushDnsCache(Request&, Response&);
Task<void> getStorage(Request&, Response&);
Task<void> setStorage(Request&, Response&);
Task<void> deleteStorage(Request&, Response&);
Task<void> restart(Request&, Response&);
Task<void> upgradeCore(Request&, Response&);
Task<void> updateUI(Request&, Response&);
Task<void> updateGeoDatabases(Request&, Response&);
Task<void> debugGC(Request&, Response&);
Task<void> debugPages(Request&, Response&);
// Files of the UI directory; path without the leading "/ui".
Task<void> serveUI(const std::string& dir, Request&, Response&);

}  // namespace drovane::route
