#include "adapter/outbound/base.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "common/net/deadline/conn.h"
#include "constant/metadata.h"

namespace drovane::outbound {

Base::Base(std::string name, std::string addr, constant::AdapterType tp, bool udp, utils::UUID id)
    : name_(std::move(name)), addr_(std::move(addr)), tp_(tp), udp_(udp), id_(id) {}

Result<std::string> Base::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["type"] = std::string(constant::String(tp_));
  j["id"] = id_.String();
  return j.dump();
}

namespace {

// The host part of "host:port" ("[v6]:port" too); the text itself when it
// has no port.
std::string host_of(const std::string& addr) {
  if (addr.empty()) return addr;
  if (addr.front() == '[') {
    const auto end = addr.find(']');
    return end == std::string::npos ? addr : addr.substr(1, end - 1);
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos || addr.find(':') != colon) return addr;
  return addr.substr(0, colon);
}

class conn final : public constant::Conn {
 public:
  conn(net::ConnPtr inner, std::string adapterAddr) : inner_(std::move(inner)), adapterAddr_(std::move(adapterAddr)) {}

  Executor executor() const override { return inner_->executor(); }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override { return inner_->Read(p); }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override { return inner_->Write(p); }
  Task<Status> ReadBuffer(buf::Buffer& b) override { return inner_->ReadBuffer(b); }
  Task<Status> WriteBuffer(buf::Buffer b) override { return inner_->WriteBuffer(std::move(b)); }
  Status Close() override { return inner_->Close(); }
  Status CloseWrite() override { return inner_->CloseWrite(); }
  net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  net::ConnPtr Upstream() const override { return inner_; }
  // The wrapper changes no byte: a copy may go straight to the stream.
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  void AppendToChains(const constant::ProxyAdapter& adapter) override {
    chain_.push_back(adapter.Name());
    pdChain_.push_back(adapter.ProxyInfo().ProviderName);
  }
  constant::Chain Chains() const override { return chain_; }
  constant::Chain ProviderChains() const override { return pdChain_; }

  std::string RemoteDestination() const override {
    if (auto remote = inner_->RemoteAddr()) {
      constant::Metadata m;
      if (!m.SetRemoteAddr(*remote)) {
        if (!m.Host.empty()) return m.Host;
        if (m.DstIP.IsValid()) return m.DstIP.String();
      }
    }
    return host_of(adapterAddr_);
  }

 private:
  net::ConnPtr inner_;
  std::string adapterAddr_;
  constant::Chain chain_;
  constant::Chain pdChain_;
};

}  // namespace

constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& adapter) {
  if (c->NativeHandle() < 0 && !net::deadline::IsConn(c)) c = net::deadline::NewConn(std::move(c));
  return NewConnOwnDeadlines(std::move(c), adapter);
}

constant::ConnPtr NewConnOwnDeadlines(net::ConnPtr c, const constant::ProxyAdapter& adapter) {
  auto out = std::make_shared<conn>(std::move(c), adapter.Addr());
  out->AppendToChains(adapter);
  return out;
}

}  // namespace drovane::outbound
