/*
 * Closes a wrapped packet connection after a one-time callback; an empty callback is skipped, and
 * callers get the inner connection's own status.
 */
#include "common/callback/callback.h"

#include <utility>

namespace drovane::callback {

Status closeCallbackPacketConn::Close() {
  close_once_.Do([this] {
    if (close_func_) close_func_();
  });
  return conn_->Close();
}

constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr pc, std::function<void()> close_func) {
  return std::make_shared<closeCallbackPacketConn>(std::move(pc), std::move(close_func));
}

}  // namespace drovane::callback
