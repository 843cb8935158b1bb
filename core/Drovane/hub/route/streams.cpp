/*
 * Produces the controller's live feeds of traffic, memory, logs and connections, checks WebSocket
 * handshakes, and closes tracked connections on request. A feed's handler checks its parameters
 * first, then StartStream attaches a producer coroutine to the response. The producer pushes one
 * JSON line at a time into a bounded StreamSink, and Next hands the lines to the reading side.
 * Producers ignore the result of Push, so a slow client loses records without holding them up;
 * they end once Sleep reports a cancelled wait.
 */
#include <ctime>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/net/relay/websocket.h"
#include "hub/route/internal.h"
#include "log/log.h"
#include "tunnel/statistic/manager.h"

namespace drovane::route {

namespace asio = boost::asio;

namespace {
// Total over all sinks in the process. Relaxed order is enough, as no other data is published
// through it.
std::atomic<std::uint64_t> g_drops{0};

// Waits d; false when the wait was cancelled (the stream's writer ended).
Task<bool> Sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(kAwaitTuple);
  co_return !ec;
}

std::string Line(const OJson& j) { return EncodeRecord(j) + "\n"; }
}  // namespace

void CountStreamDrop() { g_drops.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t StreamDrops() { return g_drops.load(std::memory_order_relaxed); }

// The capacity counts records, not bytes, so long log lines make the same capacity hold more
// memory.
StreamSink::StreamSink(const Executor& ex, std::size_t capacity) : ch_(ex, capacity) {}

// Never waits for room. When the channel is full the new record is lost and the queued ones stay;
// the loss is counted for this sink and in the global total. A sink already seen closed refuses
// without counting.
bool StreamSink::Push(std::string record) {
  if (Closed()) return false;
  if (ch_.try_send(boost::system::error_code{}, std::move(record))) return true;
  drops_.fetch_add(1, std::memory_order_relaxed);
  CountStreamDrop();
  return false;
}

void StreamSink::Close() {
  // The exchange lets the first caller alone close the channel; later or concurrent calls return
  // here.
  if (closed_.exchange(true, std::memory_order_acq_rel)) return;
  ch_.close();
}

Task<std::optional<std::string>> StreamSink::Next() {
  auto [ec, record] = co_await ch_.async_receive(kAwaitTuple);
  // Any channel error becomes nullopt, the reader's sign to stop.
  if (ec) co_return std::nullopt;
  co_return std::move(record);
}

// ---- WebSocket ----

std::optional<Response> CheckWebSocketHandshake(const Request& r) {
  // The checks below run in order and the first failure decides the reply; nullopt means the
  // handshake may go on.
  auto fail = [](int status, std::string_view message) {
    Response w;
    Text(w, status, message);
    w.Set("Content-Length", std::to_string(message.size()));
    return w;
  };
  if (r.Method != "GET") return fail(405, "handshake error: bad HTTP request method");
  if (r.Version < 11) return fail(505, "handshake error: bad HTTP protocol version");
  if (r.Get("Host").empty()) return fail(400, "handshake error: bad Host header");
  std::string up(r.Get("Upgrade"));
  // The cast matters: tolower on a negative char is undefined behaviour, and header bytes may be
  // above 127.
  for (auto& c : up) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (up != "websocket") return fail(400, "handshake error: bad Upgrade header");
  std::string conn(r.Get("Connection"));
  for (auto& c : conn) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The header may be a list, so a substring is enough: "keep-alive, Upgrade" passes.
  if (r.Get("Connection") != "Upgrade" && conn.find("upgrade") == std::string::npos)
    return fail(400, "handshake error: bad Connection header");
  // A 16-byte nonce in base64 takes 24 characters, padding included. Only the length is tested,
  // not the alphabet.
  if (r.Get("Sec-WebSocket-Key").size() != 24) return fail(400, "handshake error: bad Sec-WebSocket-Key header");
  if (r.Get("Sec-WebSocket-Version") != "13") {
    // A wrong version gets 426 and is told which one to use; a missing header is a plain 400.
    bool present = HasHeader(r.Header, "Sec-WebSocket-Version");
    auto w = fail(present ? 426 : 400, "handshake error: bad Sec-WebSocket-Version header");
    if (present) w.Set("Sec-WebSocket-Version", "13");
    return w;
  }
  return std::nullopt;
}

std::string WebSocketAcceptReply(const Request& r) {
  return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-Websocket-Accept: " +
         net::GetWebSocketSecAccept(r.Get("Sec-WebSocket-Key")) + "\r\nUpgrade: websocket\r\n\r\n";
}

// ---- the stream routes ----

namespace {

// Only stores the producer and fills in the response; nothing is produced here, so the handlers
// return at once.
void StartStream(Request& r, Response& w, std::function<Task<void>(std::shared_ptr<StreamSink>)> produce) {
  w.Stream = std::make_shared<Stream>();
  w.Stream->WebSocket = IsWebSocket(r);
  w.Stream->Produce = std::move(produce);
  w.Status = 200;
  if (!w.Stream->WebSocket) w.Set("Content-Type", "application/json");
}

}  // namespace

Task<void> traffic(Request& r, Response& w) {
  StartStream(r, w, [](std::shared_ptr<StreamSink> sink) -> Task<void> {
    const auto& m = statistic::DefaultManager();
    // The wait comes before the record, so the first one arrives a second after the producer
    // starts.
    while (co_await Sleep(std::chrono::seconds(1))) {
      auto [up, down] = m->Now();
      auto [upTotal, downTotal] = m->Total();
      OJson j = OJson::object();
      j["up"] = up;
      j["down"] = down;
      j["upTotal"] = upTotal;
      j["downTotal"] = downTotal;
      sink->Push(Line(j));
    }
  });
  co_return;
}

Task<void> memory(Request& r, Response& w) {
  StartStream(r, w, [](std::shared_ptr<StreamSink> sink) -> Task<void> {
    bool first = true;
    while (co_await Sleep(std::chrono::seconds(1))) {
      OJson j = OJson::object();
      // The first record always reports 0; real figures start with the second, two seconds in.
      j["inuse"] = first ? std::uint64_t{0} : statistic::DefaultManager()->Snapshot().Memory;
      j["oslimit"] = std::uint64_t{0};
      first = false;
      sink->Push(Line(j));
    }
  });
  co_return;
}

Task<void> getLogs(Request& r, Response& w) {
  std::string level_text = r.Query("level");
  if (level_text.empty()) level_text = "info";
  std::optional<log::LogLevel> level;
  // The text must equal what log::String gives for a level, with no case folding; any other value
  // leaves level empty and gets 400.
  for (auto l : {log::LogLevel::Debug, log::LogLevel::Info, log::LogLevel::Warning, log::LogLevel::Error,
                 log::LogLevel::Silent})
    if (log::String(l) == level_text) level = l;
  if (!level) {
    ErrorReply(w, 400, kErrBadRequest);
    co_return;
  }
  const bool structured = r.Query("format") == "structured";
  StartStream(r, w, [min = *level, structured](std::shared_ptr<StreamSink> sink) -> Task<void> {
    // The subscription is read without blocking, a batch at each short
    // wait; the sink bounds what a slow client holds.
    auto sub = std::make_shared<log::Subscription>(log::Subscribe());
    // Runs however the coroutine ends, destruction of its frame included. It shares the pointer,
    // not a copy, so after a renewal below it is the current subscription that gets removed.
    struct Unsubscribe {
      std::shared_ptr<log::Subscription> s;
      ~Unsubscribe() { log::UnSubscribe(*s); }
    } unsubscribe{sub};
    for (;;) {
      while (auto ev = sub->TryRead()) {
        // Relies on the enum values rising with severity.
        if (ev->LogLevel < min) continue;
        OJson j = OJson::object();
        if (structured) {
          // This is the time the event is read, not logged, so it can lag by the 50 ms wait or
          // more.
          std::time_t now = std::time(nullptr);
          std::tm tm{};
          localtime_r(&now, &tm);
          char buf[16];
          std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
          j["time"] = buf;
          // The structured form shortens the warning level to "warn"; the plain form below keeps
          // the event's own name.
          j["level"] = ev->LogLevel == log::LogLevel::Warning ? std::string("warn") : std::string(ev->Type());
          j["message"] = ev->Payload;
          j["fields"] = OJson::array();
        } else {
          j["type"] = std::string(ev->Type());
          j["payload"] = ev->Payload;
        }
        sink->Push(Line(j));
      }
      if (sub->Ended()) *sub = log::Subscribe();  // dropped by the fan-out: take it up again
      if (!co_await Sleep(std::chrono::milliseconds(50))) co_return;
    }
  });
  co_return;
}

namespace {
std::string SnapshotLine() {
  OJson j;
  statistic::to_json(j, statistic::DefaultManager()->Snapshot());
  return Line(j);
}
}  // namespace

Task<void> getConnections(Request& r, Response& w) {
  // Without WebSocket this is a single snapshot, and interval is not even looked at.
  if (!IsWebSocket(r)) {
    OJson j;
    statistic::to_json(j, statistic::DefaultManager()->Snapshot());
    JSON(w, 200, j);
    co_return;
  }
  std::string text = r.Query("interval");
  long long interval = 1000;
  if (!text.empty()) {
    std::size_t used = 0;
    try {
      interval = std::stoll(text, &used, 10);
    } catch (...) {
      used = 0;
    }
    // The whole text must be a number: "100x" stops at 3 of 4 characters and is refused, and an
    // overflow throws and leaves used at 0. stoll would accept a leading "+" or space, hence the
    // extra tests. "-5" does pass, and is raised to 1 below.
    if (used != text.size() || text[0] == '+' || text[0] == ' ') {
      ErrorReply(w, 400, kErrBadRequest);
      co_return;
    }
  }
  // A period the timer can keep: from 1 ms to a day.
  interval = std::clamp<long long>(interval, 1, 24ll * 3600 * 1000);
  StartStream(r, w, [interval](std::shared_ptr<StreamSink> sink) -> Task<void> {
    // Sent before the first wait, so a client need not sit out a long interval to see anything.
    sink->Push(SnapshotLine());
    while (co_await Sleep(std::chrono::milliseconds(interval))) sink->Push(SnapshotLine());
  });
  co_return;
}

Task<void> closeAllConnections(Request&, Response& w) {
  statistic::DefaultManager()->Range([](const statistic::TrackerPtr& t) {
    (void)t->Close();
    return true;
  });
  NoContent(w);
  co_return;
}

Task<void> closeConnection(Request& r, Response& w) {
  // An unknown id gets the same empty reply as a connection that was closed.
  if (auto t = statistic::DefaultManager()->Get(r.Param("id"))) (void)t->Close();
  NoContent(w);
  co_return;
}

}  // namespace drovane::route
