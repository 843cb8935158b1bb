#pragma once

// Connections for tests of the layers that wrap one.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "common/async/task.h"
#include "common/net/conn.h"

namespace drovane::net::testing {

// Passes everything through to the wrapped connection: a test's connection
// derives from it and overrides what it changes.
class PassConn : public Conn {
 public:
  explicit PassConn(ConnPtr inner) : inner_(std::move(inner)) {}

  Executor executor() const override { return inner_->executor(); }
  Task<IoResult> Read(std::span<std::uint8_t> p) override { return inner_->Read(p); }
  Task<IoResult> Write(std::span<const std::uint8_t> p) override { return inner_->Write(p); }
  Status Close() override { return inner_->Close(); }
  AddrPtr LocalAddr() const override { return inner_->LocalAddr(); }
  AddrPtr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Status SetReadDeadline(Deadline t) override { return inner_->SetReadDeadline(t); }
  Status SetWriteDeadline(Deadline t) override { return inner_->SetWriteDeadline(t); }

 protected:
  ConnPtr inner_;
};

// Passes reads and writes through to the wrapped connection and records the
// size of each: what a read returned, what a write was given.
class SizesConn final : public PassConn {
 public:
  using PassConn::PassConn;

  Task<IoResult> Read(std::span<std::uint8_t> p) override {
    asked.push_back(p.size());
    auto r = co_await inner_->Read(p);
    reads.push_back(r.n);
    co_return r;
  }
  Task<IoResult> Write(std::span<const std::uint8_t> p) override {
    writes.push_back(p.size());
    return inner_->Write(p);
  }

  std::vector<std::size_t> reads, writes;
  std::vector<std::size_t> asked;  // the room each read offered
};

// A connection in memory: reads hand out the given chunks in order, each cut
// to the read's room and to at most `piece` bytes, then the end; writes are
// kept one by one. It records the room each read offered.
class ScriptConn : public Conn {
 public:
  using Bytes = std::vector<std::uint8_t>;

  ScriptConn(Executor ex, std::deque<Bytes> reads, std::size_t piece = std::numeric_limits<std::size_t>::max())
      : ex_(std::move(ex)), reads_(std::move(reads)), piece_(piece) {}

  Executor executor() const override { return ex_; }
  Task<IoResult> Read(std::span<std::uint8_t> p) override {
    rooms.push_back(p.size());
    if (reads_.empty()) co_return IoResult{0, kEOF};
    auto& front = reads_.front();
    const std::size_t n = std::min({p.size(), front.size(), piece_});
    std::copy_n(front.begin(), n, p.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) reads_.pop_front();
    co_return IoResult{n, {}};
  }
  Task<IoResult> Write(std::span<const std::uint8_t> p) override {
    {
      std::lock_guard lk(writes_mu_);
      writes.emplace_back(p.begin(), p.end());
    }
    co_return IoResult{p.size(), {}};
  }
  Status Close() override {
    closed = true;
    return {};
  }
  AddrPtr LocalAddr() const override { return nullptr; }
  AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }

  // Everything written, joined; safe while writes go on elsewhere.
  Bytes Written() const {
    std::lock_guard lk(writes_mu_);
    Bytes out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }

  std::vector<Bytes> writes;
  mutable std::mutex writes_mu_;
  std::vector<std::size_t> rooms;
  bool closed = false;

 private:
  Executor ex_;
  std::deque<Bytes> reads_;
  std::size_t piece_;
};

// A packet connection in memory: reads hand out the given datagrams in
// order, each from `from`, then the end (running at_end once first, while
// the reader still waits); writes are kept one by one.
class ScriptPackets final : public PacketConn {
 public:
  using Bytes = std::vector<std::uint8_t>;

  ScriptPackets(Executor ex, std::deque<Bytes> in, AddrPtr from = nullptr)
      : ex_(std::move(ex)), in_(std::move(in)), from_(std::move(from)) {}
  Executor executor() const override { return ex_; }
  Task<PacketResult> ReadFrom(std::span<std::uint8_t> p) override {
    if (in_.empty()) {
      if (auto f = std::exchange(at_end, nullptr)) co_await f();
      co_return PacketResult{0, nullptr, kEOF};
    }
    const Bytes d = std::move(in_.front());
    in_.pop_front();
    const std::size_t n = std::min(p.size(), d.size());
    std::copy_n(d.begin(), n, p.begin());
    co_return PacketResult{n, from_, {}};
  }
  Task<IoResult> WriteTo(std::span<const std::uint8_t> p, AddrPtr) override {
    std::lock_guard lk(mu);
    out.emplace_back(p.begin(), p.end());
    co_return IoResult{p.size(), {}};
  }
  Status Close() override { return {}; }
  AddrPtr LocalAddr() const override { return nullptr; }
  Status SetReadDeadline(Deadline) override { return {}; }
  Status SetWriteDeadline(Deadline) override { return {}; }

  std::mutex mu;  // out
  std::vector<Bytes> out;
  std::function<Task<void>()> at_end;

 private:
  Executor ex_;
  std::deque<Bytes> in_;
  AddrPtr from_;
};

}  // namespace drovane::net::testing
