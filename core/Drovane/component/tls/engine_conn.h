#pragma once

// What the client and server connections of our own engine share (inside
// this package only): records cut from the wrapped connection one at a
// time, decrypted by the engine, application data sealed in place.

#include <cstring>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "common/buf/buf.h"
#include "component/tls/record_conn.h"
#include "platform/tls/record.h"

namespace drovane::tls::detail {

inline const char* SuiteName(platform::tls::CipherSuite s) {
  switch (s) {
    case platform::tls::CipherSuite::kAes128GcmSha256: return "TLS_AES_128_GCM_SHA256";
    case platform::tls::CipherSuite::kAes256GcmSha384: return "TLS_AES_256_GCM_SHA384";
    case platform::tls::CipherSuite::kChacha20Poly1305Sha256: return "TLS_CHACHA20_POLY1305_SHA256";
  }
  return "";
}

// Engine: platform::tls::Client or Server.
template <class Engine>
class EngineConn : public RecordConn {
 public:
  using RecordConn::RecordConn;

  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override {
    if (p.empty()) co_return net::IoResult{};
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    for (;;) {
      if (closed_.load()) co_return net::IoResult{0, kClosed};
      if (!pending_.empty()) {
        std::size_t n = std::min(p.size(), pending_.size());
        std::memcpy(p.data(), pending_.data(), n);
        pending_ = pending_.subspan(n);
        co_return net::IoResult{n, {}};
      }
      if (read_err_) co_return net::IoResult{0, read_err_};
      if (IsCancelled(cs)) co_return net::IoResult{0, kCanceled};
      auto step = co_await NextRecord();
      if (!step) {
        if (!Transient(step.error())) read_err_ = step.error();
        co_return net::IoResult{0, step.error()};
      }
      // A key update or an alert may want sending; the reader never waits
      // for it. Only what this record queued counts: a writer on another
      // thread sends its own records.
      if (step->answer) PostFlush();
      if (step->step.event == Engine::Event::kData) pending_ = step->step.data;
      if (step->step.event == Engine::Event::kClosed) read_err_ = kEOF;
    }
  }

  std::optional<std::size_t> TakePendingPlaintext(std::span<std::uint8_t> p) override {
    const std::size_t n = std::min(p.size(), pending_.size());
    if (n > 0) std::memcpy(p.data(), pending_.data(), n);
    pending_ = pending_.subspan(n);
    return n;
  }
  // Records are cut from the input one at a time: what follows the last
  // one is still raw.
  std::optional<std::size_t> TakeUnprocessed(std::span<std::uint8_t> p) override {
    const std::size_t n = std::min(p.size(), in_.size() - in_off_);
    if (n > 0) std::memcpy(p.data(), in_.data() + in_off_, n);
    in_off_ += n;
    if (in_off_ == in_.size()) in_.clear(), in_off_ = 0;
    return n;
  }

  // One record sealed in the buffer's own room (header in front, type and
  // tag behind) and written as it is; a buffer without that room, or with
  // more than one record's worth, goes through Write.
  Task<Status> WritePayloadBuffer(buf::Buffer b) override {
    const std::size_t n = b.Len();
    if (n == 0) co_return Status{};
    if (n > platform::tls::kMaxPlaintext || b.FrontHeadroom() < platform::tls::kRecordHeaderLen ||
        b.FreeLen() < platform::tls::RecordCipher::Overhead() - platform::tls::kRecordHeaderLen) {
      auto r = co_await WritePayload(b.Bytes());
      if (r.err) co_return Fail(r.err);
      co_return Status{};
    }
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    // What was queued before goes out first: the record is sealed only with
    // the sending turn held and nothing else waiting, so nothing sealed
    // later can overtake it.
    for (;;) {
      if (closed_.load()) co_return Fail(kClosed);
      if (write_closed_.load()) co_return Fail(Error::New("tls: protocol is shutdown"));
      if (auto err = WriteErr()) co_return Fail(err);
      if (IsCancelled(cs)) co_return Fail(kCanceled);
      if (!co_await TakeTurn()) co_return Fail(kCanceled);
      bool sealed = false;
      if (NothingInFlight()) {
        std::lock_guard lk(engine_mu_);
        if (engine_->Output().empty()) {
          b.ExtendHeader(platform::tls::kRecordHeaderLen);
          b.Extend(platform::tls::RecordCipher::Overhead() - platform::tls::kRecordHeaderLen);
          engine_->SealApplicationData(b.Bytes(), n);
          sealed = true;
        }
      }
      if (sealed) break;
      EndTurn();
      if (auto err = co_await Flush()) co_return Fail(err);
    }
    if (auto err = co_await SendSealed(b.Bytes())) co_return Fail(closed_.load() ? kClosed : err);
    co_return Status{};
  }

  ConnectionState State() const override {
    std::lock_guard lk(mu_);
    return state_;
  }

  Error Seal(std::span<const std::uint8_t> p) override {
    // Sealed in place behind whatever the engine has queued, so order holds.
    std::lock_guard lk(engine_mu_);
    auto& out = engine_->Output();
    const std::size_t at = out.size();
    out.resize(at + platform::tls::RecordCipher::Overhead() + p.size());
    std::memcpy(out.data() + at + platform::tls::kRecordHeaderLen, p.data(), p.size());
    engine_->SealApplicationData(std::span<std::uint8_t>(out).subspan(at), p.size());
    return {};
  }

  void TakeOutput(std::vector<std::uint8_t>& out) override {
    std::lock_guard lk(engine_mu_);
    std::swap(out, engine_->Output());
  }
  bool HandshakeDone() const override {
    std::lock_guard lk(engine_mu_);
    return engine_->Connected();
  }
  void QueueCloseNotify() override {
    std::lock_guard lk(engine_mu_);
    engine_->Close();
  }


 protected:
  // Sends what the engine has queued and feeds it records until it is
  // connected; a failure first sends the alert that says why.
  Task<Status> Drive() {
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    for (;;) {
      if (auto err = co_await Flush()) co_return Fail(err);
      if (engine_->Connected()) co_return Status{};
      if (IsCancelled(cs)) co_return Fail(kCanceled);
      auto step = co_await NextRecord();
      if (!step) {
        (void)co_await Flush();
        co_return Fail(step.error());
      }
    }
  }

  // One record through the engine, and whether it queued anything to send.
  struct Handled {
    typename Engine::Step step;
    bool answer = false;
  };

  // The handshake's outcome into state_; under mu_.
  void MarkConnected() {
    state_.HandshakeComplete = true;
    state_.Version = 0x0304;
    state_.NegotiatedProtocol = engine_->alpn();
    state_.CipherSuite = SuiteName(engine_->suite());
  }

  // The error a record the engine refused gives.
  virtual Error RecordError(const platform::tls::TlsError& e) { return EngineError(e); }

  // The next whole record through the engine. Raw bytes stay in the object
  // until a record is complete, so a cancelled read loses nothing.
  Task<Result<Handled>> NextRecord() {
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    for (;;) {
      const std::size_t have = in_.size() - in_off_;
      if (have >= platform::tls::kRecordHeaderLen) {
        const std::uint8_t* h = in_.data() + in_off_;
        const std::size_t len = platform::tls::kRecordHeaderLen + ((std::size_t{h[3]} << 8) | h[4]);
        if (len > platform::tls::kRecordHeaderLen + platform::tls::kMaxCiphertext) co_return Fail(Error::New("tls: record overflow"));
        if (have >= len) {
          rec_.assign(in_.begin() + static_cast<long>(in_off_), in_.begin() + static_cast<long>(in_off_ + len));
          in_off_ += len;
          if (in_off_ == in_.size()) in_.clear(), in_off_ = 0;
          bool answer = false;
          auto step = [&] {
            std::lock_guard lk(engine_mu_);
            const std::size_t queued = engine_->Output().size();
            auto st = engine_->HandleRecord(rec_);
            answer = engine_->Output().size() > queued;
            return st;
          }();
          if (!step) co_return Fail(RecordError(step.error()));
          co_return Handled{*step, answer};
        }
      }
      if (IsCancelled(cs)) co_return Fail(kCanceled);
      if (in_off_ > 0) {
        in_.erase(in_.begin(), in_.begin() + static_cast<long>(in_off_));
        in_off_ = 0;
      }
      const std::size_t at = in_.size();
      in_.resize(at + 16384 + 2048);
      auto r = co_await ReadRaw(std::span<std::uint8_t>(in_).subspan(at));
      in_.resize(at + r.n);
      // The stream ending inside a record is not a clean end.
      if (r.err && r.n == 0) co_return Fail(r.err.is(kEOF) && !in_.empty() ? kUnexpectedEOF : r.err);
    }
  }

  // Its queue and keys are shared by the reader and a writer that may be on
  // another thread: used under engine_mu_ once the handshake is done (the
  // handshake's callbacks take mu_ inside it).
  std::unique_ptr<Engine> engine_;
  mutable std::mutex engine_mu_;

  mutable std::mutex mu_;  // state_, and what subclasses add
  ConnectionState state_;

  // The reader's.
  std::vector<std::uint8_t> in_;
  std::size_t in_off_ = 0;
  std::vector<std::uint8_t> rec_;  // the record being read; pending_ points into it
  std::span<std::uint8_t> pending_;
  Error read_err_;
};

}  // namespace drovane::tls::detail
