#include "tunnel/statistic/tracker.h"
#include "tunnel/statistic/tracker_json.h"

#include <charconv>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/buf/buf.h"
#include "constant/metadata_json.h"
#include "constant/rules.h"
#include "tunnel/statistic/manager.h"

namespace drovane::statistic {

Tracker::~Tracker() = default;

void to_json(nlohmann::ordered_json& j, const TrackerInfo& info) {
  j = nlohmann::ordered_json::object();
  j["id"] = info.UUID.String();
  if (info.Metadata) {
    nlohmann::ordered_json m;
    constant::to_json(m, *info.Metadata);
    j["metadata"] = std::move(m);
  } else {
    j["metadata"] = nullptr;
  }
  j["upload"] = info.UploadTotal.load(std::memory_order_relaxed);
  j["download"] = info.DownloadTotal.load(std::memory_order_relaxed);
  j["start"] = constant::FormatTime(info.Start);
  j["chains"] = static_cast<const std::vector<std::string>&>(info.Chain);
  j["providerChains"] = static_cast<const std::vector<std::string>&>(info.ProviderChain);
  j["rule"] = info.Rule;
  j["rulePayload"] = info.RulePayload;
}

void to_json(nlohmann::ordered_json& j, const Tracker& t) { to_json(j, *t.Info()); }

void AppendJSON(std::string& out, const TrackerInfo& info) {
  // The request event of every connection: keys with their separators as
  // literals, numbers without a string of their own.
  using namespace std::string_view_literals;
  auto list = [&](const std::vector<std::string>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      constant::AppendJSONText(out, v[i]);
    }
    out += ']';
  };
  auto number = [&](std::int64_t v) {
    char b[20];
    out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
  };
  out.append("{\"id\":"sv);
  constant::AppendJSONText(out, info.UUID.String());
  out.append(",\"metadata\":"sv);
  if (info.Metadata) {
    constant::AppendJSON(out, *info.Metadata);
  } else {
    out.append("null"sv);
  }
  out.append(",\"upload\":"sv);
  number(info.UploadTotal.load(std::memory_order_relaxed));
  out.append(",\"download\":"sv);
  number(info.DownloadTotal.load(std::memory_order_relaxed));
  out.append(",\"start\":"sv);
  constant::AppendJSONText(out, constant::FormatTime(info.Start));
  out.append(",\"chains\":"sv);
  list(info.Chain);
  out.append(",\"providerChains\":"sv);
  list(info.ProviderChain);
  out.append(",\"rule\":"sv);
  constant::AppendJSONText(out, info.Rule);
  out.append(",\"rulePayload\":"sv);
  constant::AppendJSONText(out, info.RulePayload);
  out += '}';
}

namespace {

// The tracker's construction, steps 1 to 5, into info.
void fill_info(TrackerInfo& info_ref, std::string remoteDst, constant::Chain chain, constant::Chain providers,
               const std::shared_ptr<constant::Metadata>& metadata, const std::shared_ptr<constant::Rule>& rule,
               std::int64_t uploadTotal, std::int64_t downloadTotal) {
  if (metadata) metadata->RemoteDst = std::move(remoteDst);
  auto* info = &info_ref;
  info->UUID = utils::NewUUIDV4();
  info->Metadata = metadata;
  info->UploadTotal.store(uploadTotal, std::memory_order_relaxed);
  info->DownloadTotal.store(downloadTotal, std::memory_order_relaxed);
  info->Start = std::chrono::system_clock::now();
  info->Chain = std::move(chain);
  info->ProviderChain = std::move(providers);
  if (rule) {
    info->Rule = std::string(constant::String(rule->RuleType()));
    info->RulePayload = rule->Payload();
  }
}

// The counting rule of one call.
template <typename ChainsOf>
inline void count(Manager* manager, bool push, const ChainsOf& conn, const std::string& last_hop,
                  std::atomic<std::int64_t>& total, bool upload, std::int64_t n) {
  if (push) {
    if (last_hop.empty()) {
      const auto hop = conn.Chains().Last();
      upload ? manager->PushUploaded(hop, n) : manager->PushDownloaded(hop, n);
    } else {
      upload ? manager->PushUploaded(last_hop, n) : manager->PushDownloaded(last_hop, n);
    }
  }
  total.fetch_add(n, std::memory_order_relaxed);
}

// Bytes that moved before the tracker existed go to the manager at once.
void push_initial(Manager& manager, const constant::Chain& chain, std::int64_t uploadTotal,
                  std::int64_t downloadTotal) {
  if (uploadTotal > 0) manager.PushUploaded(chain.Last(), uploadTotal);
  if (downloadTotal > 0) manager.PushDownloaded(chain.Last(), downloadTotal);
}

}  // namespace

// The record and the counting half of a tracker: the connection's
// hooks hold it as an observer and call it on its executor for every read
// and write; readers elsewhere see the totals' relaxed atomics.
class Counting final : public TrackerInfo, public net::ByteObserver {
 public:
  Counting(std::shared_ptr<Manager> manager, bool push) : manager_(std::move(manager)), push_(push) {}

  void Read(const net::ConnHooks& hooks, std::int64_t n) override {
    count(manager_.get(), push_, hooks, last_hop_, DownloadTotal, false, n);
  }
  void Written(const net::ConnHooks& hooks, std::int64_t n) override {
    count(manager_.get(), push_, hooks, last_hop_, UploadTotal, true, n);
  }
  // The same with the chain read from anything that has one.
  template <typename ChainsOf>
  void Count(const ChainsOf& chains, bool upload, std::int64_t n) {
    count(manager_.get(), push_, chains, last_hop_, upload ? UploadTotal : DownloadTotal, upload, n);
  }

  // The chain's first entry when the tracker was made. Entries are only
  // appended behind it, so it stays what a fresh read of the chain would
  // give, and the per-call read costs no copy; an empty chain is read anew.
  std::string last_hop_;

 private:
  std::shared_ptr<Manager> manager_;
  bool push_;
};

// ---- connTracker ----------------------------------------------------------

template <typename C>
connTracker<C>::~connTracker() {
  leave();
}

template <typename C>
void connTracker<C>::leave() {
  if (!left_.exchange(true, std::memory_order_acq_rel)) manager_->Leave(id_);
}

template <typename C>
void connTracker<C>::AppendToChains(const constant::ProxyAdapter& adapter) {
  if (auto c = conn_.lock()) constant::AppendToChains(*c, adapter);
}

template <typename C>
constant::Chain connTracker<C>::Chains() const {
  if (auto c = conn_.lock()) return c->Chains();
  return counting_->Chain;
}

template <typename C>
constant::Chain connTracker<C>::ProviderChains() const {
  if (auto c = conn_.lock()) return c->ProviderChains();
  return counting_->ProviderChain;
}

template <typename C>
std::string connTracker<C>::RemoteDestination() const {
  if (auto c = conn_.lock()) return constant::RemoteDestination(*c);
  return counting_->Metadata ? counting_->Metadata->RemoteDst : std::string();
}

template <typename C>
std::shared_ptr<TrackerInfo> connTracker<C>::Info() const {
  return counting_;
}

template <typename C>
void connTracker<C>::CountUpload(std::int64_t n) {
  counting_->Count(*this, true, n);
}

template <typename C>
void connTracker<C>::CountDownload(std::int64_t n) {
  counting_->Count(*this, false, n);
}

template <typename C>
Status connTracker<C>::Close() {
  leave();
  if (auto c = conn_.lock()) return c->Close();
  return {};
}

template <typename C>
std::shared_ptr<connTracker<C>> connTracker<C>::Track(std::shared_ptr<C> conn, std::shared_ptr<Manager> manager,
                                                      std::shared_ptr<constant::Metadata> metadata,
                                                      std::shared_ptr<constant::Rule> rule, std::int64_t uploadTotal,
                                                      std::int64_t downloadTotal, bool pushToManager) {
  // Not make_shared: the table's weak reference would hold the whole object's
  // storage until the map reclaims its entry.
  std::shared_ptr<connTracker> t(new connTracker());
  t->conn_ = conn;
  t->manager_ = manager;
  t->counting_ = std::make_shared<Counting>(manager, pushToManager);
  auto& hooks = conn->Hooks();
  fill_info(*t->counting_, constant::RemoteDestination(*conn), hooks.Chains(), hooks.ProviderChains(), metadata,
            rule, uploadTotal, downloadTotal);
  t->id_ = t->counting_->UUID.String();
  t->counting_->last_hop_ = t->counting_->Chain.Last();
  if (pushToManager) push_initial(*manager, t->counting_->Chain, uploadTotal, downloadTotal);
  hooks.AddObserver(t->counting_);
  // The tracker by weak reference (the hooks own it): small enough for the
  // callback to hold without an allocation of its own.
  hooks.OnClose([w = std::weak_ptr<connTracker>(t)] {
    if (auto tt = w.lock()) tt->leave();
  });
  hooks.KeepAlive(t);
  manager->Join(t);
  return t;
}

template class connTracker<constant::Conn>;
template class connTracker<constant::PacketConn>;

std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr conn, std::shared_ptr<Manager> manager,
                                          std::shared_ptr<constant::Metadata> metadata,
                                          std::shared_ptr<constant::Rule> rule, std::int64_t uploadTotal,
                                          std::int64_t downloadTotal, bool pushToManager) {
  return tcpTracker::Track(std::move(conn), std::move(manager), std::move(metadata), std::move(rule), uploadTotal,
                           downloadTotal, pushToManager);
}

std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr conn, std::shared_ptr<Manager> manager,
                                          std::shared_ptr<constant::Metadata> metadata,
                                          std::shared_ptr<constant::Rule> rule, std::int64_t uploadTotal,
                                          std::int64_t downloadTotal, bool pushToManager) {
  return udpTracker::Track(std::move(conn), std::move(manager), std::move(metadata), std::move(rule), uploadTotal,
                           downloadTotal, pushToManager);
}

}  // namespace drovane::statistic
