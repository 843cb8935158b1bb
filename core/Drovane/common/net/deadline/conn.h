#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/net/layer.h"

namespace drovane::net::deadline {

namespace detail {
struct StreamItem;
template <typename Item>
class Core;
}  // namespace detail

// A stream connection with emulated read deadlines. While no read deadline
// is set, reads go straight to the wrapped connection. While one is set, each
// read is handed to a background read on the wrapped connection's executor,
// and the caller waits for its result or the deadline, whichever is first. A
// result that comes after the deadline is kept for the next read, so nothing
// is lost. A read deadline set while a direct read runs goes to the wrapped
// connection and turns the emulation off for good.
class Conn final : public net::Layer {
 public:
  // Use NewConn.
  explicit Conn(net::ConnPtr conn);
  ~Conn() override;

  Task<IoResult> Read(std::span<std::uint8_t> p) override;
  Task<Status> ReadBuffer(buf::Buffer& b) override;
  Status SetReadDeadline(Deadline t) override;

  bool ReaderReplaceable() const override;
  bool WriterReplaceable() const override { return true; }

  // Passed straight to the wrapped connection. SetDeadline sets its own read
  // deadline and leaves the emulated one as it is.
  Task<Status> WriteBuffer(buf::Buffer b) override;
  Status SetDeadline(Deadline t) override { return inner_->SetDeadline(t); }
  std::optional<buf::Buffer> ReadCached() override;

 private:
  std::shared_ptr<detail::Core<detail::StreamItem>> core_;
};

std::shared_ptr<Conn> NewConn(net::ConnPtr conn);

// True for a Conn of this package.
bool IsConn(const net::Conn* c) noexcept;
inline bool IsConn(const net::ConnPtr& c) noexcept { return IsConn(c.get()); }

}  // namespace drovane::net::deadline
