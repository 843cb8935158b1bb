#pragma once

// Connections for tests of the layers that wrap one.

#include <cstddef>
#include <memory>
#include <span>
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

}  // namespace drovane::net::testing
