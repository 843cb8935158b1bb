#include "common/callback/callback.h"

#include <utility>

#include "common/buf/buf.h"

namespace drovane::callback {

void firstWriteCallBackConn::report(const Error& err) {
  // Only the one writing task gets here, so check-then-set is enough.
  if (written_.load(std::memory_order_relaxed)) return;
  written_.store(true, std::memory_order_release);
  if (callback_) callback_(err);
}

Task<net::IoResult> firstWriteCallBackConn::Write(std::span<const std::uint8_t> p) {
  auto res = co_await conn_->Write(p);
  report(res.err);
  co_return res;
}

Task<Status> firstWriteCallBackConn::WriteBuffer(buf::Buffer b) {
  auto res = co_await conn_->WriteBuffer(std::move(b));
  report(res ? Error{} : res.error());
  co_return res;
}

Status closeCallbackConn::Close() {
  close_once_.Do([this] {
    if (close_func_) close_func_();
  });
  return conn_->Close();
}

Status closeCallbackPacketConn::Close() {
  close_once_.Do([this] {
    if (close_func_) close_func_();
  });
  return conn_->Close();
}

constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr c, std::function<void(Error)> callback) {
  return std::make_shared<firstWriteCallBackConn>(std::move(c), std::move(callback));
}

constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr c, std::function<void()> close_func) {
  return std::make_shared<closeCallbackConn>(std::move(c), std::move(close_func));
}

constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr pc, std::function<void()> close_func) {
  return std::make_shared<closeCallbackPacketConn>(std::move(pc), std::move(close_func));
}

}  // namespace drovane::callback
