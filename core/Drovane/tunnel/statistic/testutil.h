#pragma once

// Stand-ins for outbound connections and rules, and a private io thread, for
// this package's tests.

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/net/conn.h"
#include "common/net/packet/packet.h"
#include "constant/adapters.h"
#include "constant/rules.h"
#include "testing/task.h"

namespace drovane::statistic::testing {

using namespace std::chrono_literals;
using kalvento::testing::Await;
using kalvento::testing::Go;
using kalvento::testing::RunOn;

// One io thread of its own, stopped with the fixture.
class IoThread {
 public:
  IoThread() : work_(boost::asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~IoThread() {
    work_.reset();
    ctx_.stop();
    thread_.join();
  }
  Executor ex() { return ctx_.get_executor(); }

 private:
  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// An outbound stream connection over any connection, like a layer that
// changes no byte: it puts a chain and a dialled host into the hooks it
// shares with the connection beneath, lets copies see through it and counts
// its closes.
class FakeConn final : public net::Conn {
 public:
  FakeConn(net::ConnPtr inner, constant::Chain chain, constant::Chain providers = {}, std::string dest = "")
      : inner_(std::move(inner)) {
    if (providers.empty()) providers.resize(chain.size());
    auto& hooks = inner_->Hooks();
    hooks.SetChains(std::move(chain), std::move(providers));
    hooks.SetDialedHost(std::move(dest));
  }

  Executor executor() const override { return inner_->executor(); }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override { return inner_->Read(p); }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override { return inner_->Write(p); }
  Task<Status> ReadBuffer(buf::Buffer& b) override { return inner_->ReadBuffer(b); }
  Task<Status> WriteBuffer(buf::Buffer b) override { return inner_->WriteBuffer(std::move(b)); }
  Status Close() override {
    closes_.fetch_add(1);
    return inner_->Close();
  }
  Status CloseWrite() override { return inner_->CloseWrite(); }
  net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  std::shared_ptr<net::Conn> Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

  // Sets the chain afresh, standing for a layer that learns its node late.
  void SetChain(constant::Chain c) {
    constant::Chain providers(c.size());
    Hooks().SetChains(std::move(c), std::move(providers));
  }
  int closes() const { return closes_.load(); }

 private:
  net::ConnPtr inner_;
  std::atomic<int> closes_{0};
};

// An outbound packet connection over an enhanced packet connection, as
// FakeConn is for streams: its chain and dialled host go into the hooks it
// shares with the connection beneath.
class FakePacketConn final : public constant::PacketConn {
 public:
  FakePacketConn(net::packet::EnhancePacketConnPtr inner, constant::Chain chain, std::string dest = "")
      : inner_(std::move(inner)) {
    auto& hooks = inner_->Hooks();
    constant::Chain providers(chain.size());
    hooks.SetChains(std::move(chain), std::move(providers));
    hooks.SetDialedHost(std::move(dest));
  }

  Executor executor() const override { return inner_->executor(); }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override { return inner_->ReadFrom(p); }
  Task<net::packet::WaitReadResult> WaitReadFrom() override { return inner_->WaitReadFrom(); }
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) override {
    return inner_->WriteTo(p, std::move(addr));
  }
  Status Close() override {
    closes_.fetch_add(1);
    return inner_->Close();
  }
  net::AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  std::shared_ptr<net::PacketConn> Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  Task<Status> ResolveUDP(Context::Ptr, std::shared_ptr<constant::Metadata>) override { co_return Status{}; }

  int closes() const { return closes_.load(); }

 private:
  net::packet::EnhancePacketConnPtr inner_;
  std::atomic<int> closes_{0};
};

class FakeRule final : public constant::Rule {
 public:
  FakeRule(constant::RuleType type, std::string payload) : type_(type), payload_(std::move(payload)) {}
  std::string Adapter() const override { return "DIRECT"; }
  constant::RuleMatch Match(constant::Metadata&, const constant::RuleMatchHelper&) const override { return {}; }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return type_; }

 private:
  constant::RuleType type_;
  std::string payload_;
};

}  // namespace drovane::statistic::testing
