#include "adapter/adapter.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace drovane::adapter {

namespace {

class Proxy final : public constant::Proxy {
 public:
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
  Result<std::string> MarshalJSON() const override { return adapter_->MarshalJSON(); }
  std::string Name() const override { return adapter_->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return adapter_->ProxyInfo(); }
  bool SupportUDP() const override { return adapter_->SupportUDP(); }
  bool SupportUOT() const override { return adapter_->SupportUOT(); }
  constant::AdapterType Type() const override { return adapter_->Type(); }
  std::shared_ptr<constant::Proxy> Unwrap(const constant::Metadata& metadata, bool touch) override {
    return adapter_->Unwrap(metadata, touch);
  }

  std::shared_ptr<constant::ProxyAdapter> Adapter() const override { return adapter_; }
  bool AliveForTestUrl(std::string_view) const override { return true; }
  std::vector<constant::DelayHistory> DelayHistory() const override { return {}; }
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override { return {}; }
  std::uint16_t LastDelayForTestUrl(std::string_view) const override { return constant::kNoDelay; }
  Task<Result<std::uint16_t>> URLTest(Context::Ptr, std::string, utils::IntRanges<std::uint16_t>) override {
    co_return Fail(kNotSupported);
  }

 private:
  std::shared_ptr<constant::ProxyAdapter> adapter_;
};

}  // namespace

std::shared_ptr<constant::Proxy> NewProxy(std::shared_ptr<constant::ProxyAdapter> adapter) {
  return std::make_shared<Proxy>(std::move(adapter));
}

}  // namespace drovane::adapter
