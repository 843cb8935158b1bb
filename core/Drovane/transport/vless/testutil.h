#pragma once

// A scripted stream for the VLESS tests: reads hand out the given chunks in
// order (then the end of the stream), every write is recorded as one unit.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/buf/buf.h"
#include "common/net/conn.h"
#include "common/netip/net_addr.h"

namespace drovane::vless::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class ScriptConn : public net::Conn {
 public:
  ScriptConn(Executor ex, std::deque<Bytes> reads) : ex_(std::move(ex)), reads_(std::move(reads)) {}

  Executor executor() const override { return ex_; }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    if (reads_.empty()) co_return net::IoResult{0, kEOF};
    auto& front = reads_.front();
    const std::size_t n = std::min(p.size(), front.size());
    std::copy_n(front.begin(), n, p.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) reads_.pop_front();
    co_return net::IoResult{n, {}};
  }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override {
    writes.emplace_back(p.begin(), p.end());
    co_return net::IoResult{p.size(), {}};
  }
  Status Close() override {
    closed = true;
    return {};
  }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

  // Everything written, joined.
  Bytes Written() const {
    Bytes out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }

  std::vector<Bytes> writes;
  bool closed = false;

 private:
  Executor ex_;
  std::deque<Bytes> reads_;
};

}  // namespace drovane::vless::testing
