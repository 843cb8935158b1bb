/*
 * Serves system proxy settings from a JSON file. FileProxyStore::open parses the file into a
 * FileSession, which answers from its own copy of the document. write changes that copy, and
 * commit brings it to disk. Steps that can fail first ask the store's failing() and report failure
 * when it says so.
 */
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/macos/lock_file.h"
#include "platform/macos/whole_file.h"
#include "platform/macos/system_proxy_store.h"

namespace kalvento::macos {

namespace {

class FileSession : public SystemProxySession {
 public:
  // The session keeps a reference to the store, which must outlive it.
  FileSession(FileProxyStore& store, nlohmann::json doc) : store_(store), doc_(std::move(doc)) {}
  bool lock() override {
    if (store_.failing(FileProxyStore::Step::lock)) return false;
    return lock_.tryLock(store_.file().string() + ".lock");
  }
  void unlock() override { lock_.unlock(); }

  std::optional<std::vector<NetworkService>> services() override {
    if (store_.failing(FileProxyStore::Step::services)) return std::nullopt;
    std::vector<NetworkService> out;
    for (const auto& s : entries()) {
      NetworkService service;
      service.id = s.value("id", "");
      service.enabled = s.value("enabled", false);
      service.interface_type = s.value("type", "");
      out.push_back(std::move(service));
    }
    return out;
  }

  std::optional<ProxyConfig> configuration(const std::string& id) override {
    if (store_.failing(FileProxyStore::Step::read)) return std::nullopt;
    const nlohmann::json* s = find(id);
    if (!s) return std::nullopt;
    const auto proxies = s->find("proxies");
    // A known service without a proxies object has an empty configuration; none is kept for an
    // unknown id or a failing read.
    if (proxies == s->end() || !proxies->is_object()) return ProxyConfig::object();
    return *proxies;
  }

  bool write(const std::string& id, const ProxyConfig& config) override {
    if (store_.failing(FileProxyStore::Step::write)) return false;
    nlohmann::json* s = find(id);
    if (!s) return false;
    (*s)["proxies"] = config;
    dirty_ = true;
    return true;
  }

  bool commit() override {
    if (store_.failing(FileProxyStore::Step::commit)) return false;
    // With nothing written since the last commit this succeeds without touching the file or the
    // commit count.
    if (!dirty_) return true;
    if (!WriteWholeFile(store_.file(), doc_.dump(2), 0644)) return false;
    store_.countCommit();
    // Cleared after the file is written, so a commit that failed can be tried again.
    dirty_ = false;
    return true;
  }

  bool apply() override { return !store_.failing(FileProxyStore::Step::apply); }

 private:
  nlohmann::json& entries() {
    // Stands in for a missing or mistyped list, so that callers loop over nothing.
    static nlohmann::json none = nlohmann::json::array();
    auto it = doc_.find("services");
    return it != doc_.end() && it->is_array() ? *it : none;
  }
  // The pointer leads into doc_, so write edits the document in place. With duplicate ids the
  // first entry wins.
  nlohmann::json* find(const std::string& id) {
    for (auto& s : entries())
      if (s.is_object() && s.value("id", "") == id) return &s;
    return nullptr;
  }

  FileProxyStore& store_;
  nlohmann::json doc_;
  LockFile lock_;
  bool dirty_ = false;
};

}  // namespace

std::unique_ptr<SystemProxySession> FileProxyStore::open(const std::string&) {
  if (failing(Step::open)) return nullptr;
  std::ifstream in(file_);
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return nullptr;
  return std::make_unique<FileSession>(*this, std::move(doc));
}

}  // namespace kalvento::macos
