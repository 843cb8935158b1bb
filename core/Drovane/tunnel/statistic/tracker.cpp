#include "tunnel/statistic/tracker.h"

#include <nlohmann/json.hpp>

#include "common/buf/buf.h"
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

namespace {

// The shared part of both trackers' construction, steps 1 to 5.
template <typename ConnT>
std::shared_ptr<TrackerInfo> make_info(const ConnT& conn, const std::shared_ptr<constant::Metadata>& metadata,
                                       const std::shared_ptr<constant::Rule>& rule, std::int64_t uploadTotal,
                                       std::int64_t downloadTotal) {
  if (metadata) metadata->RemoteDst = conn.RemoteDestination();
  auto info = std::make_shared<TrackerInfo>();
  info->UUID = utils::NewUUIDV4();
  info->Metadata = metadata;
  info->UploadTotal.store(uploadTotal, std::memory_order_relaxed);
  info->DownloadTotal.store(downloadTotal, std::memory_order_relaxed);
  info->Start = std::chrono::system_clock::now();
  info->Chain = conn.Chains();
  info->ProviderChain = conn.ProviderChains();
  if (rule) {
    info->Rule = std::string(constant::String(rule->RuleType()));
    info->RulePayload = rule->Payload();
  }
  return info;
}

// The counting rule of one call.
template <typename ConnT>
inline void count(Manager* manager, bool push, const ConnT& conn, const std::string& last_hop,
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
template <typename ConnT>
void push_initial(Manager& manager, const ConnT& conn, std::int64_t uploadTotal, std::int64_t downloadTotal) {
  if (uploadTotal > 0) manager.PushUploaded(conn.Chains().Last(), uploadTotal);
  if (downloadTotal > 0) manager.PushDownloaded(conn.Chains().Last(), downloadTotal);
}

}  // namespace

// ---- tcpTracker ------------------------------------------------------------

tcpTracker::tcpTracker(constant::ConnPtr conn, std::shared_ptr<Manager> manager, bool pushToManager)
    : conn_(std::move(conn)), manager_(std::move(manager)), pushToManager_(pushToManager) {}

tcpTracker::~tcpTracker() { manager_->Leave(*this); }

void tcpTracker::CountUpload(std::int64_t n) {
  count(manager_.get(), pushToManager_, *conn_, last_hop_, info_->UploadTotal, true, n);
}

void tcpTracker::CountDownload(std::int64_t n) {
  count(manager_.get(), pushToManager_, *conn_, last_hop_, info_->DownloadTotal, false, n);
}

Task<net::IoResult> tcpTracker::Read(std::span<std::uint8_t> p) {
  auto r = co_await conn_->Read(p);
  CountDownload(static_cast<std::int64_t>(r.n));
  co_return r;
}

Task<net::IoResult> tcpTracker::Write(std::span<const std::uint8_t> p) {
  auto r = co_await conn_->Write(p);
  CountUpload(static_cast<std::int64_t>(r.n));
  co_return r;
}

Task<Status> tcpTracker::ReadBuffer(buf::Buffer& b) {
  // Only what this call added: the buffer may arrive holding bytes.
  const std::size_t before = b.Len();
  auto s = co_await conn_->ReadBuffer(b);
  const std::size_t after = b.Len();
  CountDownload(static_cast<std::int64_t>(after > before ? after - before : 0));
  co_return s;
}

Task<Status> tcpTracker::WriteBuffer(buf::Buffer b) {
  const auto n = static_cast<std::int64_t>(b.Len());
  auto s = co_await conn_->WriteBuffer(std::move(b));
  CountUpload(n);
  co_return s;
}

Status tcpTracker::Close() {
  manager_->Leave(*this);
  return conn_->Close();
}

CountFunc tcpTracker::Counter(bool upload) const {
  // The function holds what it counts into, so it stays valid for as long
  // as the copy keeps it.
  return [info = info_, manager = manager_, conn = conn_, hop = last_hop_, push = pushToManager_,
          upload](std::int64_t n) {
    count(manager.get(), push, *conn, hop, upload ? info->UploadTotal : info->DownloadTotal, upload, n);
  };
}

std::optional<net::CountedEnd> tcpTracker::UnwrapReader() { return net::CountedEnd{conn_, {Counter(false)}}; }

std::optional<net::CountedEnd> tcpTracker::UnwrapWriter() { return net::CountedEnd{conn_, {Counter(true)}}; }

std::shared_ptr<tcpTracker> NewTCPTracker(constant::ConnPtr conn, std::shared_ptr<Manager> manager,
                                          std::shared_ptr<constant::Metadata> metadata,
                                          std::shared_ptr<constant::Rule> rule, std::int64_t uploadTotal,
                                          std::int64_t downloadTotal, bool pushToManager) {
  // Not make_shared: the table's weak reference would hold the whole object's
  // storage until the map reclaims its entry.
  std::shared_ptr<tcpTracker> t(new tcpTracker(conn, manager, pushToManager));
  t->info_ = make_info(*conn, metadata, rule, uploadTotal, downloadTotal);
  t->id_ = t->info_->UUID.String();
  t->last_hop_ = t->info_->Chain.Last();
  if (pushToManager) push_initial(*manager, *conn, uploadTotal, downloadTotal);
  manager->Join(t);
  return t;
}

// ---- udpTracker ------------------------------------------------------------

udpTracker::udpTracker(constant::PacketConnPtr conn, std::shared_ptr<Manager> manager, bool pushToManager)
    : conn_(std::move(conn)), manager_(std::move(manager)), pushToManager_(pushToManager) {}

udpTracker::~udpTracker() { manager_->Leave(*this); }

void udpTracker::CountUpload(std::int64_t n) {
  count(manager_.get(), pushToManager_, *conn_, last_hop_, info_->UploadTotal, true, n);
}

void udpTracker::CountDownload(std::int64_t n) {
  count(manager_.get(), pushToManager_, *conn_, last_hop_, info_->DownloadTotal, false, n);
}

Task<net::PacketResult> udpTracker::ReadFrom(std::span<std::uint8_t> p) {
  auto r = co_await conn_->ReadFrom(p);
  CountDownload(static_cast<std::int64_t>(r.n));
  co_return r;
}

Task<net::packet::WaitReadResult> udpTracker::WaitReadFrom() {
  auto r = co_await conn_->WaitReadFrom();
  CountDownload(static_cast<std::int64_t>(r.data.Len()));
  co_return r;
}

Task<net::IoResult> udpTracker::WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) {
  auto r = co_await conn_->WriteTo(p, std::move(addr));
  CountUpload(static_cast<std::int64_t>(r.n));
  co_return r;
}

Status udpTracker::Close() {
  manager_->Leave(*this);
  return conn_->Close();
}

Task<Status> udpTracker::ResolveUDP(Context::Ptr ctx, std::shared_ptr<constant::Metadata> metadata) {
  co_return co_await conn_->ResolveUDP(std::move(ctx), std::move(metadata));
}

std::shared_ptr<udpTracker> NewUDPTracker(constant::PacketConnPtr conn, std::shared_ptr<Manager> manager,
                                          std::shared_ptr<constant::Metadata> metadata,
                                          std::shared_ptr<constant::Rule> rule, std::int64_t uploadTotal,
                                          std::int64_t downloadTotal, bool pushToManager) {
  std::shared_ptr<udpTracker> t(new udpTracker(conn, manager, pushToManager));
  t->info_ = make_info(*conn, metadata, rule, uploadTotal, downloadTotal);
  t->id_ = t->info_->UUID.String();
  t->last_hop_ = t->info_->Chain.Last();
  if (pushToManager) push_initial(*manager, *conn, uploadTotal, downloadTotal);
  manager->Join(t);
  return t;
}

}  // namespace drovane::statistic
