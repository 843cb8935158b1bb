/*
 * Gives group tests proxies and providers that need no network. Groups read aliveness, delays and
 * lists through the ordinary interfaces, while the test changes them with Set and Replace. Replace
 * raises the version along with the list, so code that compares versions sees the change.
 * Aliveness, delay and counters are atomic and the lists are locked, so they may be changed while
 * other threads read.
 */
#pragma once

// Fakes for group tests: a member whose aliveness and delay are set by
// hand, and a provider whose list is replaced by hand and which counts
// its health checks.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outboundgroup/group.h"
#include "testing/fake_proxy.h"

namespace drovane::outboundgroup::testing {

class Member final : public kalvento::testing::FakeProxyBase {
 public:
  explicit Member(std::string name, constant::AdapterType type = constant::AdapterType::Shadowsocks)
      : name_(std::move(name)), type_(type) {}
  std::string Name() const override { return name_; }
  constant::AdapterType Type() const override { return type_; }
  // The URL is ignored: a member has one state for all test URLs.
  bool AliveForTestUrl(std::string_view) const override { return alive_.load(); }
  std::uint16_t LastDelayForTestUrl(std::string_view) const override {
    // A dead member reports kNoDelay whatever delay was set, so the two readings agree.
    return alive_.load() ? delay_.load() : constant::kNoDelay;
  }
  bool SupportUDP() const override { return udp_; }

  // Leaving delay out puts it back to 100; it does not keep the earlier value.
  void Set(bool alive, std::uint16_t delay = 100) {
    alive_.store(alive);
    delay_.store(delay);
  }
  // Not atomic, unlike the two values behind Set, so it should be set before other threads use the
  // member.
  bool udp_ = true;

 private:
  std::string name_;
  constant::AdapterType type_;
  std::atomic<bool> alive_{true};
  std::atomic<std::uint16_t> delay_{100};
};

inline std::shared_ptr<Member> M(std::string name, bool alive = true, std::uint16_t delay = 100) {
  auto m = std::make_shared<Member>(std::move(name));
  m->Set(alive, delay);
  return m;
}

class FakeProvider final : public constant::provider::ProxyProvider {
 public:
  FakeProvider(std::string name, ProxyList list,
               constant::provider::VehicleType type = constant::provider::VehicleType::HTTP)
      : name_(std::move(name)), type_(type), list_(std::move(list)) {}

  void Replace(ProxyList list) {
    std::lock_guard lock(mu_);
    list_ = std::move(list);
    // Raised under the lock and after the new list is in place: whoever sees the new version and
    // then calls Proxies gets the new list.
    version_.fetch_add(1);
  }
  int Checks() const { return checks_.load(); }
  int Touches() const { return touches_.load(); }

  Task<Status> Initial() override { co_return Status{}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  Task<Status> Update() override { co_return Status{}; }
  constant::provider::VehicleType VehicleType() const override { return type_; }
  int Count() const override {
    std::lock_guard lock(mu_);
    return static_cast<int>(list_.size());
  }
  Task<void> HealthCheck() override {
    // Only counted; the members keep the aliveness the test gave them.
    checks_.fetch_add(1);
    co_return;
  }
  std::string HealthCheckURL() const override { return url_; }
  // Returns a copy, so a later Replace does not change a list already handed out.
  std::vector<std::shared_ptr<constant::Proxy>> Proxies() const override {
    std::lock_guard lock(mu_);
    return list_;
  }
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<std::uint16_t>, std::string filter,
                               std::uint32_t interval) override {
    std::lock_guard lock(mu_);
    registered_.push_back(url + "|" + filter + "|" + std::to_string(interval));
  }
  void Touch() override { touches_.fetch_add(1); }
  std::uint32_t Version() const override { return version_.load(); }

  std::vector<std::string> Registered() const {
    std::lock_guard lock(mu_);
    return registered_;
  }
  std::string url_;

 private:
  std::string name_;
  constant::provider::VehicleType type_;
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  ProxyList list_;
  std::vector<std::string> registered_;
  std::atomic<std::uint32_t> version_{0};
  std::atomic<int> checks_{0};
  std::atomic<int> touches_{0};
};

// Keeps order and duplicates, so comparing the result checks both.
inline std::vector<std::string> Names(const ProxyList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

// Sets these three fields only; the rest keep the defaults of GroupCommonOption.
inline GroupCommonOption Opt(std::string name, std::string type, std::string url = "http://test/") {
  GroupCommonOption o;
  o.Name = std::move(name);
  o.Type = std::move(type);
  o.URL = std::move(url);
  return o;
}

}  // namespace drovane::outboundgroup::testing
