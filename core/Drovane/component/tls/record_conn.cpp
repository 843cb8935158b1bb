#include "component/tls/record_conn.h"

#include <algorithm>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/spawn.h"
#include "context/guard.h"

namespace drovane::tls::detail {

namespace asio = boost::asio;

namespace {

// Plaintext sealed per flush: four full records (and a rest shorter than a
// record).
constexpr std::size_t kWriteBatch = 4 * 16384;
constexpr std::size_t kRecordPlain = 16384;

}  // namespace

bool Transient(const Error& e) { return e.is(kTimeout) || e.is(kCanceled); }

bool IsCancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

Error EngineError(const platform::tls::TlsError& e) {
  if (e.remote) return Error::New(fmt::format("tls: remote error: alert {}", static_cast<int>(e.alert)));
  return Error::New(fmt::format("tls: {}", e.text));
}

// Gives the sending turn back on every way out of a sender.
struct RecordConn::Turn {
  explicit Turn(RecordConn* c) : self(c) {}
  ~Turn() {
    if (self) self->EndTurn();
  }
  RecordConn* self;
};

RecordConn::RecordConn(net::ConnPtr raw, std::shared_ptr<const Config> cfg)
    : Conn(std::move(raw)), ex_(inner_->executor()), cfg_(std::move(cfg)) {}

RecordConn::~RecordConn() = default;

namespace {

std::size_t totalSize(std::span<const std::span<const std::uint8_t>> parts) {
  std::size_t n = 0;
  for (const auto& p : parts) n += p.size();
  return n;
}

// Calls f for each piece of [at, at + n) of the parts' concatenation, in order.
template <typename F>
void forPieces(std::span<const std::span<const std::uint8_t>> parts, std::size_t at, std::size_t n, F&& f) {
  for (const auto& p : parts) {
    if (n == 0) return;
    if (at >= p.size()) {
      at -= p.size();
      continue;
    }
    const std::size_t k = std::min(n, p.size() - at);
    f(p.subspan(at, k));
    at = 0;
    n -= k;
  }
}

// [at, at + n) of the concatenation: in place when one part holds it, else
// copied into scratch.
std::span<const std::uint8_t> piecesOf(std::span<const std::span<const std::uint8_t>> parts, std::size_t at,
                                       std::size_t n, std::vector<std::uint8_t>& scratch) {
  std::span<const std::uint8_t> one;
  int count = 0;
  forPieces(parts, at, n, [&](std::span<const std::uint8_t> p) {
    one = p;
    ++count;
  });
  if (count <= 1) return one;
  scratch.clear();
  forPieces(parts, at, n, [&](std::span<const std::uint8_t> p) { scratch.insert(scratch.end(), p.begin(), p.end()); });
  return scratch;
}

// At most n bytes from at for the next record, cut short where a part of a
// full record or more starts or ends: such a part is sealed from where it
// lies, and only the small parts around it (a layer's headers, a short
// rest) share a record and its copy. Cut at record multiples of the whole
// instead, the record holding a header and the start of the payload would
// be a copy of a whole record, and the peer would open it apart too.
std::size_t recordAt(std::span<const std::span<const std::uint8_t>> parts, std::size_t at, std::size_t n) {
  std::size_t begin = 0;
  for (const auto& p : parts) {
    const std::size_t end = begin + p.size();
    if (begin >= at + n) break;
    if (p.size() >= kRecordPlain) {
      if (begin > at) return begin - at;
      if (end > at && end < at + n) return end - at;
    }
    begin = end;
  }
  return n;
}

// The end of a batch that would end at end: moved on to the next record
// boundary of a part of a full record or more that it falls within, so
// that such a part keeps being sealed in whole records from its start
// (small parts ahead of it in the same write would otherwise shift every
// later cut into it).
std::size_t batchEnd(std::span<const std::span<const std::uint8_t>> parts, std::size_t end) {
  std::size_t begin = 0;
  for (const auto& p : parts) {
    const std::size_t part_end = begin + p.size();
    if (end < part_end) {
      if (end <= begin || p.size() < kRecordPlain) return end;
      const std::size_t into = (end - begin + kRecordPlain - 1) / kRecordPlain * kRecordPlain;
      return std::min(part_end, begin + into);
    }
    begin = part_end;
  }
  return end;
}

}  // namespace

Task<net::IoResult> RecordConn::WritePayload(std::span<const std::uint8_t> p) {
  const std::span<const std::uint8_t> one[] = {p};
  co_return co_await write_parts(one);
}

Task<net::IoResult> RecordConn::WriteParts(std::span<const std::span<const std::uint8_t>> parts) {
  auto r = co_await write_parts(parts);
  inner_->Hooks().CountWritten(this, r.n);
  co_return r;
}

Task<net::IoResult> RecordConn::write_parts(std::span<const std::span<const std::uint8_t>> parts) {
  auto cs = co_await asio::this_coro::cancellation_state;
  const std::size_t size = totalSize(parts);
  std::vector<std::uint8_t> scratch;
  std::size_t done = 0;
  while (done < size || size == 0) {
    if (closed_.load()) co_return net::IoResult{done, kClosed};
    if (write_closed_.load()) co_return net::IoResult{done, Error::New("tls: protocol is shutdown")};
    if (auto err = WriteErr()) co_return net::IoResult{done, err};
    std::size_t batch_end = batchEnd(parts, std::min(size, done + kWriteBatch));
    // A short rest joins the batch: a write a little over four records (a
    // layer's framing around a relay's 64 KiB) leaves in one flush.
    if (size - batch_end < kRecordPlain) batch_end = size;
    if (Stage(parts, done, batch_end - done)) done = batch_end;
    while (done < batch_end) {
      const std::size_t n = recordAt(parts, done, std::min(kRecordPlain, batch_end - done));
      if (auto err = Seal(piecesOf(parts, done, n, scratch))) {
        SetWriteErr(err);
        co_return net::IoResult{done, err};
      }
      done += n;
    }
    if (IsCancelled(cs)) co_return net::IoResult{done, kCanceled};
    if (auto err = co_await Flush()) co_return net::IoResult{done, closed_.load() ? kClosed : err};
    if (size == 0) break;
  }
  co_return net::IoResult{done, {}};
}

Status RecordConn::Close() {
  closed_.store(true);
  return inner_->Close();
}

Status RecordConn::CloseWrite() {
  if (closed_.load()) return Fail(kClosed);
  if (!HandshakeDone()) return Fail(Error::New("tls: CloseWrite called before handshake complete"));
  if (write_closed_.exchange(true)) return {};
  {
    // What waits behind a send goes before the close.
    std::lock_guard lk(send_mu_);
    if (auto err = SealStagedLocked(); err && !write_err_) write_err_ = std::move(err);
    QueueCloseNotify();
  }
  PostFlush();
  return {};
}

Task<bool> RecordConn::TakeTurn() {
  auto cs = co_await asio::this_coro::cancellation_state;
  for (;;) {
    net::deadline::WaitSet ws;
    {
      std::lock_guard lk(send_mu_);
      if (!busy_) {
        busy_ = true;
        co_return true;
      }
      ws.Join(turn_);
    }
    if (IsCancelled(cs)) co_return false;
    if (!co_await ws.Wait()) co_return false;
  }
}

void RecordConn::EndTurn() {
  {
    std::lock_guard lk(send_mu_);
    busy_ = false;
  }
  turn_.WakeAll();
}

Task<Error> RecordConn::Flush() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (!co_await TakeTurn()) co_return kCanceled;
  Turn turn(this);
  for (;;) {
    if (sent_ == sending_.size()) {
      sending_.clear();
      sent_ = 0;
      // The queue is found empty and the turn given up in one step under
      // the lock a posted flush looks at: bytes queued before that look are
      // sent by one of the two.
      // Plaintext that came during the last send is sealed first, in
      // full records.
      bool empty = false;
      Error sealing;
      {
        std::lock_guard lk(send_mu_);
        sealing = SealStagedLocked();
        TakeOutput(sending_);
        if (sending_.empty() && !sealing) {
          busy_ = false;
          empty = true;
        }
      }
      if (sealing) {
        SetWriteErr(sealing);
        co_return sealing;
      }
      if (empty) {
        turn.self = nullptr;
        turn_.WakeAll();
        co_return Error{};
      }
    }
    if (auto err = WriteErr()) co_return err;
    if (IsCancelled(cs)) co_return kCanceled;
    auto rest = std::span<const std::uint8_t>(sending_).subspan(sent_);
    auto r = co_await inner_->Write(rest);
    sent_ += r.n;
    if (r.err) {
      if (!Transient(r.err)) SetWriteErr(r.err);
      co_return r.err;
    }
  }
}

bool RecordConn::Stage(std::span<const std::span<const std::uint8_t>> parts, std::size_t at, std::size_t n) {
  if (n == 0) return false;
  std::lock_guard lk(send_mu_);
  if (!busy_ && staged_.empty()) return false;
  forPieces(parts, at, n, [this](std::span<const std::uint8_t> p) { staged_.insert(staged_.end(), p.begin(), p.end()); });
  return true;
}

Error RecordConn::SealStagedLocked() {
  if (staged_.empty()) return {};
  const std::span<const std::uint8_t> all(staged_);
  Error err;
  for (std::size_t at = 0; at < all.size() && !err; at += kRecordPlain)
    err = Seal(all.subspan(at, std::min(kRecordPlain, all.size() - at)));
  staged_.clear();
  // A burst's room is not kept for an idle connection.
  if (staged_.capacity() > kWriteBatch + kRecordPlain) std::vector<std::uint8_t>().swap(staged_);
  return err;
}

void RecordConn::PostFlush() {
  auto self = shared_from_this();
  asio::post(ex_, [self] {
    {
      std::lock_guard lk(self->send_mu_);
      if (self->busy_) return;
    }
    spawn(self->ex_, [self]() -> Task<void> { (void)co_await self->Flush(); }, "tls flush");
  });
}

Task<Error> RecordConn::SendSealed(std::span<const std::uint8_t> rec) {
  Turn turn(this);
  auto r = co_await inner_->Write(rec);
  if (r.n < rec.size()) {
    auto rest = rec.subspan(r.n);
    sending_.assign(rest.begin(), rest.end());
    sent_ = 0;
  }
  if (r.err) {
    if (!Transient(r.err)) SetWriteErr(r.err);
    co_return r.err;
  }
  co_return Error{};
}

Task<net::IoResult> RecordConn::ReadRaw(std::span<std::uint8_t> into) {
  if (read_end_) co_return net::IoResult{0, read_end_};
  auto cs = co_await asio::this_coro::cancellation_state;
  if (IsCancelled(cs)) co_return net::IoResult{0, kCanceled};
  auto r = co_await inner_->Read(into);
  if (r.err && !Transient(r.err)) read_end_ = r.err;
  co_return r;
}

Task<bool> RecordConn::AwaitRaw(std::size_t least, net::Clock::duration within) {
  if (read_end_) co_return false;
  auto cs = co_await asio::this_coro::cancellation_state;
  if (IsCancelled(cs)) co_return false;
  co_return co_await inner_->AwaitQueued(least, within);
}

Task<Result<ConnPtr>> StartClient(net::ConnPtr raw, std::shared_ptr<const Config> cfg, Context::Ptr ctx,
                                  std::function<Result<std::shared_ptr<RecordConn>>()> make) {
  if (!raw) co_return Fail(Error::New("tls: no connection"));
  if (cfg->ServerName.empty() && !cfg->InsecureSkipVerify) {
    (void)raw->Close();
    co_return Fail(kNoServerName);
  }
  auto conn = make();
  if (!conn) {
    (void)raw->Close();
    co_return Fail(conn.error());
  }
  Status done;
  if (ctx) {
    done = co_await guard(ctx, (*conn)->Handshake());
  } else {
    done = co_await (*conn)->Handshake();
  }
  if (!done) {
    (void)raw->Close();
    co_return Fail(done.error());
  }
  co_return ConnPtr(std::move(*conn));
}

}  // namespace drovane::tls::detail
