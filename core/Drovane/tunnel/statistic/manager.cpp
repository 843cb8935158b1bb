/*
 * Keeps a table of weak references to live trackers beside atomic byte counters. A push adds to a
 * temp and a total counter; Tick moves temp into the blip counter that the rate readers return, so
 * a rate changes only at a tick or a reset. The coroutine launched by Start calls Tick on a
 * schedule. Snapshot joins the trackers' infos with the totals and the stored memory figure, and
 * to_json turns the result into a document. The join hook lives in a process-wide slot that Join
 * reads before it stores a tracker.
 */
#include "tunnel/statistic/manager.h"

#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "component/memory/memory.h"

namespace drovane::statistic {

namespace asio = boost::asio;

JoinHookSlot JoinHook;

void JoinHookSlot::Set(Func f) {
  std::shared_ptr<const Func> next;
  // An empty function is stored as null, so Join needs a single test. A thread that took the old
  // function from Get may still be running it after Set returns.
  if (f) next = std::make_shared<const Func>(std::move(f));
  // The old function is released here, outside any reader.
  next = fn_.exchange(std::move(next));
}

std::shared_ptr<const JoinHookSlot::Func> JoinHookSlot::Get() const { return fn_.load(); }

void to_json(nlohmann::ordered_json& j, const Snapshot& s) {
  j = nlohmann::ordered_json::object();
  j["downloadTotal"] = s.DownloadTotal;
  j["uploadTotal"] = s.UploadTotal;
  if (s.Connections.empty()) {
    j["connections"] = nullptr;
  } else {
    auto& list = j["connections"] = nlohmann::ordered_json::array();
    for (const auto& info : s.Connections) {
      nlohmann::ordered_json one;
      to_json(one, *info);
      list.push_back(std::move(one));
    }
  }
  j["memory"] = s.Memory;
}

Manager::Manager() : pid_(static_cast<std::int32_t>(::getpid())) {}

Manager::~Manager() = default;

void Manager::Join(const TrackerPtr& c) {
  // hook shares ownership of the function for the length of the call, so a Set from another thread
  // cannot destroy it midway.
  if (auto hook = JoinHook.Get()) (*hook)(c);
  connections_.Store(c->ID(), c);
}

void Manager::Leave(const Tracker& c) { connections_.Delete(c.ID()); }

void Manager::Leave(const std::string& id) { connections_.Delete(id); }

TrackerPtr Manager::Get(const std::string& id) const {
  auto [t, ok] = connections_.Load(id);
  if (!ok) return nullptr;
  // An entry whose tracker has already been destroyed gives null too, just like an unknown id.
  return t.lock();
}

void Manager::Range(const std::function<bool(const TrackerPtr&)>& f) const {
  connections_.Range([&](const std::string&, const std::weak_ptr<Tracker>& w) {
    auto t = w.lock();
    // Dead entries are skipped by answering true; false would end the walk early.
    return t ? f(t) : true;
  });
}

// 100 bytes through "node" raise four counters, through "DIRECT" only two. Relaxed order loses no
// bytes, but a reader may see one counter raised before the others.
void Manager::PushUploaded(std::string_view lastChain, std::int64_t size) {
  uploadTemp_.fetch_add(size, std::memory_order_relaxed);
  uploadTotal_.fetch_add(size, std::memory_order_relaxed);
  if (lastChain != kDirect) {
    proxyUploadTemp_.fetch_add(size, std::memory_order_relaxed);
    proxyUploadTotal_.fetch_add(size, std::memory_order_relaxed);
  }
}

void Manager::PushDownloaded(std::string_view lastChain, std::int64_t size) {
  downloadTemp_.fetch_add(size, std::memory_order_relaxed);
  downloadTotal_.fetch_add(size, std::memory_order_relaxed);
  if (lastChain != kDirect) {
    proxyDownloadTemp_.fetch_add(size, std::memory_order_relaxed);
    proxyDownloadTotal_.fetch_add(size, std::memory_order_relaxed);
  }
}

std::pair<std::int64_t, std::int64_t> Manager::Now() const { return NowTraffic(false); }

std::pair<std::int64_t, std::int64_t> Manager::Total() const { return TotalTraffic(false); }

std::pair<std::int64_t, std::int64_t> Manager::NowTraffic(bool onlyProxy) const {
  if (onlyProxy) return {proxyUploadBlip_.load(), proxyDownloadBlip_.load()};
  return {uploadBlip_.load(), downloadBlip_.load()};
}

std::pair<std::int64_t, std::int64_t> Manager::TotalTraffic(bool onlyProxy) const {
  if (onlyProxy) return {proxyUploadTotal_.load(), proxyDownloadTotal_.load()};
  return {uploadTotal_.load(), downloadTotal_.load()};
}

std::uint64_t Manager::Memory() {
  if (auto stat = memory::GetMemoryInfo(pid_)) memory_.store(stat->RSS);
  return memory_.load();
}

statistic::Snapshot Manager::Snapshot() const {
  statistic::Snapshot s;
  Range([&](const TrackerPtr& t) {
    // The info is shared, not copied, so its byte counts go on moving after the snapshot is taken.
    s.Connections.push_back(t->Info());
    return true;
  });
  auto [up, down] = Total();
  s.UploadTotal = up;
  s.DownloadTotal = down;
  s.Memory = memory_.load();
  return s;
}

void Manager::ResetStatistic() {
  // The temp counters must be cleared as well, or the next tick would show bytes from before the
  // reset as a rate.
  uploadTemp_.store(0);
  uploadBlip_.store(0);
  uploadTotal_.store(0);
  downloadTemp_.store(0);
  downloadBlip_.store(0);
  downloadTotal_.store(0);
  proxyUploadTemp_.store(0);
  proxyUploadBlip_.store(0);
  proxyUploadTotal_.store(0);
  proxyDownloadTemp_.store(0);
  proxyDownloadBlip_.store(0);
  proxyDownloadTotal_.store(0);
}

void Manager::Tick() {
  // exchange reads and zeroes in one step; with a separate load and store, bytes pushed between
  // the two would be lost.
  uploadBlip_.store(uploadTemp_.exchange(0));
  downloadBlip_.store(downloadTemp_.exchange(0));
  proxyUploadBlip_.store(proxyUploadTemp_.exchange(0));
  proxyDownloadBlip_.store(proxyDownloadTemp_.exchange(0));
}

namespace {

// Ticks on a fixed schedule, like a ticker: a late wake-up does not shift the
// following ones. Holds the manager only while ticking.
Task<void> handle(std::weak_ptr<Manager> weak, asio::steady_timer::duration interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = asio::steady_timer::clock_type::now();
  for (;;) {
    // Counted from the previous deadline, not from now: waking at 1.3 s for the 1 s deadline still
    // leaves the next one at 2 s.
    next += interval;
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(kAwaitTuple);
    if (ec) co_return;
    // m goes out of scope before the next wait, so the ticker never keeps the manager alive while
    // it sleeps.
    auto m = weak.lock();
    if (!m) co_return;
    m->Tick();
  }
}

}  // namespace

void Manager::Start(const Executor& ex, std::chrono::steady_clock::duration interval) {
  // Only the first caller gets false from the exchange; a second ticker would split each
  // interval's bytes between two ticks.
  if (started_.exchange(true)) return;
  // weak_from_this needs a manager owned by a shared_ptr, as NewManager makes it. Otherwise the
  // weak pointer is empty and the task ends at its first wake-up.
  spawn(ex, handle(weak_from_this(), interval), "statistic ticker");
}

ManagerPtr NewManager() { return std::make_shared<Manager>(); }

const ManagerPtr& DefaultManager() {
  // Never destroyed: trackers and the ticker may still use it while the
  // process exits.
  static const ManagerPtr* m = [] {
    auto* p = new ManagerPtr(NewManager());
    (*p)->Start(io_pool().next());
    return p;
  }();
  return *m;
}

}  // namespace drovane::statistic
