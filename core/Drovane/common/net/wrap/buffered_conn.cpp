/*
 * Wraps connections to change what their read side delivers while writes go straight through.
 * Three wrappers settle something before reading from inner_: a reader's look-ahead, a vector of
 * earlier bytes, or the peer's response. For the two that hold bytes, a copy routine calls
 * ReadCached until it returns nothing; ReaderReplaceable is then true and the wrapper can be
 * skipped for reading. The response wrapper shares one outcome between callers through a mutex, a
 * wait group and an atomic flag. The rest presents a packet connection as a stream to one address
 * and builds plain address values.
 */
#include "common/net/wrap/buffered_conn.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/pool/pool.h"

namespace drovane::net {

// ---- BufferedConn ----

BufferedConn::BufferedConn(std::shared_ptr<BufferedReader> r, ConnPtr conn, bool peeked)
    : Layer(std::move(conn)), r_(std::move(r)), peeked_(peeked) {}

BufferedConnPtr NewBufferedConn(const ConnPtr& c) {
  if (auto bc = std::dynamic_pointer_cast<BufferedConn>(c)) return bc;
  return std::make_shared<BufferedConn>(std::make_shared<BufferedReader>(c), c, false);
}

ConnPtr WarpConnWithBioReader(const ConnPtr& c, const std::shared_ptr<BufferedReader>& br) {
  if (!br || br->Buffered() == 0) return c;
  // A BufferedConn over a different reader is wrapped again, because its own reader does not hold
  // br's bytes.
  if (auto bc = std::dynamic_pointer_cast<BufferedConn>(c); bc && bc->Reader() == br) return c;
  return std::make_shared<BufferedConn>(br, c, true);
}

// Once the reader is gone, reads pass straight to the connection and the
// look-ahead operations behave as over a reader with no room at all.

Task<PeekResult> BufferedConn::Peek(std::size_t n) {
  // Set before the await, so a look-ahead that fails or is still waiting counts as well.
  peeked_ = true;
  if (!r_) co_return PeekResult{{}, n > 0 ? kBufferFull : Error{}};
  co_return co_await r_->Peek(n);
}

Task<IoResult> BufferedConn::Discard(std::size_t n) {
  if (r_) co_return co_await r_->Discard(n);
  std::uint8_t scratch[512];
  std::size_t done = 0;
  while (done < n) {
    // Never asks for more than is left to drop: n = 1000 asks for 512 bytes and, if those all
    // arrive, then for 488. Bytes after the discarded ones stay in the connection.
    auto res = co_await inner_->Read(std::span<std::uint8_t>(scratch, std::min(sizeof scratch, n - done)));
    done += res.n;
    if (res.err) co_return IoResult{done, res.err};
  }
  co_return IoResult{done, {}};
}

Task<IoResult> BufferedConn::Read(std::span<std::uint8_t> p) {
  if (r_) return r_->Read(p);
  return inner_->Read(p);
}

Task<Result<std::uint8_t>> BufferedConn::ReadByte() {
  if (r_) co_return co_await r_->ReadByte();
  std::uint8_t c = 0;
  auto res = co_await inner_->Read(std::span<std::uint8_t>(&c, 1));
  // The count is tested before the error, so a byte that arrives together with an error is still
  // delivered.
  if (res.n == 1) co_return c;
  co_return Fail(res.err);
}

Status BufferedConn::UnreadByte() {
  if (!r_) return Fail(kInvalidUnreadByte);
  return r_->UnreadByte();
}

Task<Status> BufferedConn::ReadBuffer(buf::Buffer& b) {
  if (r_ && r_->Buffered() > 0) {
    auto room = b.FreeBytes();
    // Refused before reading, so the held bytes stay put for a retry with more room.
    if (room.empty()) co_return Fail(kShortBuffer);
    // Bytes are held, so this read is served from them alone.
    auto res = co_await r_->Read(room);
    b.Extend(res.n);
    if (res.err) co_return Fail(res.err);
    co_return Status{};
  }
  co_return co_await inner_->ReadBuffer(b);
}

std::optional<buf::Buffer> BufferedConn::ReadCached() {
  if (r_ && r_->Buffered() > 0) return r_->TakeBuffered();
  // Only a call that finds nothing held gets here. From then on r_ is null and the read methods
  // take their inner_ paths.
  r_.reset();
  return std::nullopt;
}

bool BufferedConn::AppendData(std::span<const std::uint8_t> p) { return r_ && r_->AppendData(p); }

// ---- CachedConn ----

CachedConn::CachedConn(ConnPtr conn, std::vector<std::uint8_t> data) : Layer(std::move(conn)), data_(std::move(data)) {}

std::shared_ptr<CachedConn> NewCachedConn(ConnPtr c, std::vector<std::uint8_t> data) {
  return std::make_shared<CachedConn>(std::move(c), std::move(data));
}

std::shared_ptr<CachedConn> NewCachedConn(ConnPtr c, std::span<const std::uint8_t> data) {
  return NewCachedConn(std::move(c), std::vector<std::uint8_t>(data.begin(), data.end()));
}

void CachedConn::consume(std::size_t n) noexcept {
  off_ += n;
  if (off_ == data_.size()) {
    // Emptied for good: give the memory back.
    std::vector<std::uint8_t>().swap(data_);
    // Must go with the swap: cached() is data_.size() - off_, and an old offset over an empty
    // vector would wrap round to a huge count.
    off_ = 0;
  }
}

Task<IoResult> CachedConn::Read(std::span<std::uint8_t> p) {
  if (cached() > 0) {
    const std::size_t n = std::min(p.size(), cached());
    // An empty span may carry a null pointer, which memcpy does not allow even for zero bytes.
    if (n > 0) std::memcpy(p.data(), data_.data() + off_, n);
    consume(n);
    co_return IoResult{n, {}};
  }
  co_return co_await inner_->Read(p);
}

Task<Status> CachedConn::ReadBuffer(buf::Buffer& b) {
  if (cached() > 0) {
    const std::size_t n = std::min(b.FreeLen(), cached());
    if (n == 0) co_return Fail(kShortBuffer);
    std::memcpy(b.FreeBytes().data(), data_.data() + off_, n);
    b.Extend(n);
    consume(n);
    co_return Status{};
  }
  co_return co_await inner_->ReadBuffer(b);
}

std::optional<buf::Buffer> CachedConn::ReadCached() {
  if (cached() == 0) return std::nullopt;
  // A pooled buffer has a hard size cap; beyond it the rest stays cached and
  // the copy routine's next call takes it.
  const std::size_t n = std::min(cached(), static_cast<std::size_t>(pool::kMaxSize));
  auto b = buf::Buffer::Make(n);
  if (!b) return std::nullopt;  // cannot happen below the cap
  (void)b->Write(std::span<const std::uint8_t>(data_.data() + off_, n));
  // Comes after the copy, since consuming the last byte frees data_.
  consume(n);
  return std::move(*b);
}

// ---- earlyConn ----

earlyConn::earlyConn(ConnPtr conn, ResponseFunc res_func) : Layer(std::move(conn)), res_func_(std::move(res_func)) {}

ConnPtr NewEarlyConn(ConnPtr c, ResponseFunc f) { return std::make_shared<earlyConn>(std::move(c), std::move(f)); }

void earlyConn::finish(Error err) {
  {
    std::lock_guard lk(mu_);
    res_err_ = std::move(err);
    state_ = State::kDone;
    success_.store(!res_err_, std::memory_order_release);
  }
  // Signalled after the outcome is stored, so a woken waiter finds res_err_ final, and outside the
  // lock, which that waiter takes next.
  res_done_.Done();
}

Task<Error> earlyConn::Response() {
  bool run = false;
  {
    // The lock ends with this block, before any co_await: a suspended holder would block other
    // callers' threads and might resume on a different thread from the one that locked.
    std::lock_guard lk(mu_);
    if (state_ == State::kDone) co_return res_err_;
    if (state_ == State::kPending) {
      state_ = State::kRunning;
      run = true;
    }
  }
  if (!run) {
    // A cancelled waiter leaves state_ alone, so the run and the other waiters carry on.
    if (!co_await res_done_.Wait()) co_return kCanceled;
    std::lock_guard lk(mu_);
    co_return res_err_;
  }
  // Ends the run on every way out: a run torn down mid-way (its task
  // destroyed, or the function throwing) must not leave waiters hanging.
  struct Finish {
    earlyConn* self;
    bool done = false;
    ~Finish() {
      if (!done) self->finish(kCanceled);
    }
  } guard{this};
  ResponseFunc fn = std::move(res_func_);
  res_func_ = nullptr;
  // (No co_await inside a conditional expression: g++ 12 mis-handles its
  // temporaries.)
  Error err;
  // With no function set, err stays empty and the response counts as good.
  if (fn) err = co_await fn();
  // Set first, so the guard's destructor does not finish a second time and overwrite the outcome
  // with kCanceled.
  guard.done = true;
  finish(err);
  co_return err;
}

Task<IoResult> earlyConn::Read(std::span<std::uint8_t> p) {
  // After success the atomic flag alone lets reads through without the mutex. After a failure each
  // read asks Response again and gets the stored error.
  if (!Success()) {
    if (auto err = co_await Response()) co_return IoResult{0, std::move(err)};
  }
  co_return co_await inner_->Read(p);
}

Task<Status> earlyConn::ReadBuffer(buf::Buffer& b) {
  if (!Success()) {
    if (auto err = co_await Response()) co_return Fail(std::move(err));
  }
  co_return co_await inner_->ReadBuffer(b);
}

// ---- bindPacketConn ----

Task<IoResult> bindPacketConn::Read(std::span<std::uint8_t> p) {
  auto res = co_await pc_->ReadFrom(p);
  co_return IoResult{res.n, std::move(res.err)};
}

Task<BindWaitReadResult> bindPacketConn::WaitRead() {
  auto res = co_await pc_->WaitReadFrom();
  co_return BindWaitReadResult{std::move(res.data), std::move(res.err)};
}

Task<IoResult> bindPacketConn::Write(std::span<const std::uint8_t> p) { return pc_->WriteTo(p, raddr_); }

AddrPtr bindPacketConn::LocalAddr() const {
  if (auto a = pc_->LocalAddr()) return a;
  // Built once and shared by later calls, so callers can use the result without a null check.
  static const AddrPtr kUnspecified = std::make_shared<netip::UDPAddr>(netip::Addr::IPv4Unspecified(), 0);
  return kUnspecified;
}

ConnPtr NewBindPacketConn(PacketConnPtr pc, AddrPtr raddr) {
  return std::make_shared<bindPacketConn>(packet::NewEnhancePacketConn(std::move(pc)), std::move(raddr));
}

// ---- CustomAddr ----

CustomAddr NewCustomAddr(std::string network, std::string addr, AddrPtr raw) {
  return CustomAddr(std::move(network), std::move(addr), std::move(raw));
}

}  // namespace drovane::net
