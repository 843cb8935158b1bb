#pragma once

// Breaks routing loops: an inbound connection that is one of our own direct
// connections coming back in (its source is our local end, and it arrived
// where ours went) would only be dialled back in again, so its dial is
// refused.

#include <cstdint>
#include <memory>
#include <string_view>

#include "common/error/error.h"
#include "constant/adapters.h"
#include "constant/metadata.h"

namespace drovane::loopback {

// "reject loopback connection"
extern const Error kErrReject;

// The process-wide switch "DISABLE_LOOPBACK_DETECTOR", read once at start.
bool Disabled() noexcept;
// Reads the switch from the environment again (for tests).
void ReloadSwitch();
// The boolean texts the switch understands as true: "1", "t", "T", "TRUE",
// "true", "True".
bool ParseSwitch(std::string_view text) noexcept;

// The open outbound connections of one adapter, by where they went. A
// default-made Detector is "none": it watches nothing and refuses nothing.
// Copies share the same sets. Thread-safe.
class Detector {
 public:
  Detector() = default;

  explicit operator bool() const noexcept { return state_ != nullptr; }

  // Watches the connection until it closes (a close hook); its local end is
  // asked for only when an inbound was reached where it went;
  // returns the connection itself.
  constant::ConnPtr NewConn(constant::ConnPtr conn) const;
  constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr conn) const;

  // The refusal when metadata's source is a watched local end and the inbound
  // was reached at that connection's remote end. On loopback, clients and our
  // outbounds draw ports from one range, so a source alone proves nothing.
  Error CheckConn(const constant::Metadata& metadata) const;
  // For UDP only the port counts, and only for local or loopback sources
  // whose datagrams arrived as UDP, not inside a stream.
  Error CheckPacketConn(const constant::Metadata& metadata) const;

 private:
  struct State;
  friend Detector NewDetector();
  explicit Detector(std::shared_ptr<State> s) : state_(std::move(s)) {}

  std::shared_ptr<State> state_;
};

// A detector with empty sets; none when the switch is on.
Detector NewDetector();

}  // namespace drovane::loopback
