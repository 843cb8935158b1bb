#include "listener/handler/vmess_mux.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/buf/buf.h"
#include "common/net/deadline/pipe_deadline.h"
#include "common/net/deadline/signal.h"
#include "common/net/relay/in_place.h"
#include "common/net/relay/websocket.h"
#include "common/net/waiter.h"
#include "listener/handler/handler.h"
#include "log/log.h"
#include "transport/socks5/socks5.h"

namespace drovane::listener_handler {

namespace {

using net::deadline::WaiterList;
using net::deadline::WaitSet;

constexpr std::uint8_t kStatusNew = 1;
constexpr std::uint8_t kStatusKeep = 2;
constexpr std::uint8_t kStatusEnd = 3;
constexpr std::uint8_t kStatusKeepAlive = 4;
constexpr std::uint8_t kOptionData = 1;
constexpr std::uint8_t kOptionError = 2;
constexpr std::uint8_t kNetworkTCP = 1;
constexpr std::uint8_t kNetworkUDP = 2;
// A frame's metadata is short: ID, status, option, network, port, a name.
constexpr std::size_t kMaxMeta = 512;
// The most one frame of ours carries.
constexpr std::size_t kMaxFrameData = 16 * 1024;

// What the sub-connections of one client stream share: its writer. Frames
// are queued whole and one drain task on the stream's executor writes what
// is queued; a sub-connection on another thread goes on once its frames are
// queued, so its own work runs beside the stream's writing. The drain is
// started only when idle and a writer waits only when the queue is full: no
// hand-over per frame. The queue is pooled chunks, back in the pool once
// written.
struct MuxWriter : std::enable_shared_from_this<MuxWriter> {
  // Bytes queued at most before writers wait (one write larger than that
  // waits for an empty queue).
  static constexpr std::size_t kQueued = 256 * 1024;
  // A chunk's bytes: with a WebSocket frame's header they still fit the
  // pool's largest buffer.
  static constexpr std::size_t kChunk = 64 * 1024 - 64;
  // Room kept in front of a chunk's bytes: a layer below that frames each
  // write (the plugin's WebSocket) puts its header there instead of
  // copying the chunk behind one.
  static constexpr std::size_t kFront = net::kWebSocketMaxHeader;
  static_assert(kFront + kChunk <= static_cast<std::size_t>(pool::kMaxClassSize));

  explicit MuxWriter(net::ConnPtr c) : conn(std::move(c)) {}

  // Frames for id with status and option, queued together: with the data
  // option, data in frames of at most each bytes (each 0: one frame), else
  // one frame without data. An error of an earlier write ends every later
  // one.
  Task<Error> Frames(std::uint16_t id, std::uint8_t status, std::uint8_t option, std::span<const std::uint8_t> data,
                     std::size_t each = 0) {
    const bool with_data = option & kOptionData;
    if (!with_data) data = {};
    if (each == 0) each = std::max<std::size_t>(data.size(), 1);
    const std::size_t frames = with_data ? (data.size() + each - 1) / each + (data.empty() ? 1 : 0) : 1;
    const std::size_t size = data.size() + frames * (with_data ? 8 : 6);
    for (;;) {
      WaitSet ws;
      bool queued = false, start = false;
      Error failed;
      {
        std::lock_guard lk(mu_);
        if (err_) {
          failed = err_;
        } else if (bytes_ == 0 || bytes_ + size <= kQueued) {
          append(id, status, option, data, each, with_data);
          queued = true;
          start = !draining_;
          draining_ = true;
        } else {
          ws.Join(room_);
        }
      }
      if (failed) co_return failed;
      if (start) spawnDrain();
      if (queued) co_return Error();
      if (!co_await ws.Wait()) co_return kCanceled;
    }
  }

  // Room for one keep frame's data of at most max bytes (within a frame's
  // and a chunk's limits), which the caller fills and hands to Commit: a
  // layer over a sub-connection seals its bytes there, not in a buffer of
  // its own that Frames copies. The room is the rest of the last chunk
  // when that holds kMinRoom, else a new chunk: the chunks stay full. One
  // room at a time; the chunk it lies in leaves the queue until Commit and
  // a placeholder keeps its place, so the drain writes nothing behind it.
  Task<Result<std::span<std::uint8_t>>> Reserve(std::uint16_t id, std::size_t max) {
    max = std::min({max, kChunk - kHead, std::size_t{0xFFFF}});
    for (;;) {
      WaitSet ws;
      {
        std::lock_guard lk(mu_);
        if (err_) co_return Fail(err_);
        // Asked again before a commit (a read that brought nothing): the same room.
        if (reserving_ && reserver_ == id) co_return room_span_;
        if (!reserving_ && (bytes_ == 0 || bytes_ + kHead + max <= kQueued)) {
          const bool tail = !queue_.empty() && queue_.back().Cap() > 0 &&
                            kChunk - queue_.back().Len() >= kHead + std::min(max, kMinRoom);
          if (tail) {
            open_ = std::move(queue_.back());
            queue_.back() = buf::Buffer();
          } else {
            open_ = newChunk();
            queue_.emplace_back();
          }
          slot_ = &queue_.back();
          reserving_ = true;
          reserver_ = id;
          const std::size_t n = std::min(max, kChunk - open_.Len() - kHead);
          room_span_ = std::span<std::uint8_t>(open_.data() + open_.Len() + kHead, n);
          co_return room_span_;
        }
        ws.Join(room_);
      }
      if (!co_await ws.Wait()) co_return Fail(kCanceled);
    }
  }
  // Queues the first n bytes of id's room as one keep frame (0: the room
  // goes back unused); nothing when id holds no room.
  void Commit(std::uint16_t id, std::size_t n) {
    bool start = false;
    {
      std::lock_guard lk(mu_);
      if (!reserving_ || reserver_ != id) return;
      reserving_ = false;
      n = std::min(n, room_span_.size());
      if (n > 0 && slot_) {
        const std::uint8_t head[kHead] = {0, 4, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
                                          kStatusKeep, kOptionData, static_cast<std::uint8_t>(n >> 8),
                                          static_cast<std::uint8_t>(n)};
        std::memcpy(open_.data() + open_.Len(), head, kHead);
        open_.Extend(kHead + n);
        bytes_ += kHead + n;
      }
      if (slot_) {
        *slot_ = std::move(open_);
        slot_ = nullptr;
        start = bytes_ > 0 && !draining_;
        if (start) draining_ = true;
      }
      open_ = buf::Buffer();
      room_.WakeAll();
    }
    if (start) spawnDrain();
  }
  net::ConnPtr conn;

 private:
  // A keep frame's metadata length, metadata and data length.
  static constexpr std::size_t kHead = 8;
  // The least room Reserve takes from the last chunk.
  static constexpr std::size_t kMinRoom = 4 * 1024;

  static buf::Buffer newChunk() {
    auto b = buf::Buffer::New(kFront + kChunk);
    b.Resize(kFront, 0);
    return b;
  }
  void spawnDrain() {
    spawn(conn->executor(), [self = shared_from_this()]() -> Task<void> { co_await self->drain(); }, "mux writer");
  }

  // Under mu_. Never into the placeholder of a reserved chunk.
  void put(std::span<const std::uint8_t> p) {
    bytes_ += p.size();
    while (!p.empty()) {
      if (queue_.empty() || queue_.back().Cap() == 0 || queue_.back().Len() >= kChunk) queue_.push_back(newChunk());
      auto& tail = queue_.back();
      const std::size_t n = std::min(p.size(), kChunk - tail.Len());
      (void)tail.Write(p.first(n));
      p = p.subspan(n);
    }
  }
  void append(std::uint16_t id, std::uint8_t status, std::uint8_t option, std::span<const std::uint8_t> data,
              std::size_t each, bool with_data) {
    std::size_t at = 0;
    do {
      const std::size_t n = std::min(each, data.size() - at);
      const std::uint8_t head[8] = {0, 4, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
                                    status, option, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      put(std::span<const std::uint8_t>(head, with_data ? 8 : 6));
      put(data.subspan(at, n));
      at += n;
    } while (at < data.size());
  }

  Task<void> drain() {
    std::deque<buf::Buffer> out;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        // Everything before a reserved chunk's placeholder; Commit starts
        // the next drain for what lies behind it.
        while (!queue_.empty() && &queue_.front() != slot_) {
          bytes_ -= queue_.front().Len();
          if (queue_.front().Len() > 0) out.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        if (out.empty()) {
          draining_ = false;
          co_return;
        }
        room_.WakeAll();
      }
      Error failed;
      for (auto& chunk : out) {
        if (failed) break;
        if (auto st = co_await conn->WriteBuffer(std::move(chunk)); !st) failed = st.error();
      }
      out.clear();
      if (failed) {
        std::lock_guard lk(mu_);
        err_ = failed;
        // A reserved chunk stays with its writer until Commit drops it.
        queue_.clear();
        slot_ = nullptr;
        bytes_ = 0;
        draining_ = false;
        room_.WakeAll();
        co_return;
      }
    }
  }

  std::mutex mu_;  // every member below
  std::deque<buf::Buffer> queue_;
  std::size_t bytes_ = 0;  // queued in queue_ and open_
  bool draining_ = false;  // a drain task runs
  Error err_;
  WaiterList room_;  // writers waiting for the queue to empty, or for a room
  // The chunk being filled in a reserved room (its earlier frames are
  // queued bytes), and its placeholder in queue_ (null once the queue was
  // dropped after a failed write).
  bool reserving_ = false;
  std::uint16_t reserver_ = 0;
  std::span<std::uint8_t> room_span_;
  buf::Buffer open_;
  buf::Buffer* slot_ = nullptr;
};

// One sub-connection: what its client sent, waiting for its reader.
class Sub : public std::enable_shared_from_this<Sub> {
 public:
  Sub(std::shared_ptr<MuxWriter> w, std::uint16_t id, bool udp, net::AddrPtr target)
      : w_(std::move(w)), id_(id), udp_(udp), target_(std::move(target)), read_dl_(w_->conn->executor()) {}

  // From the frame reader: false once closed.
  bool Push(buf::Buffer data, net::AddrPtr from) {
    std::lock_guard lk(mu_);
    if (closed_ || remote_ended_) return false;
    held_ += data.Len();
    inbox_.push_back({std::move(data), from ? std::move(from) : target_});
    readers_.WakeAll();
    return true;
  }
  // Waits until the inbox has room again (or the sub-connection is gone).
  Task<void> Room() {
    for (;;) {
      WaitSet ws;
      {
        std::lock_guard lk(mu_);
        if (closed_ || held_ < kMuxInbox) co_return;
        ws.Join(room_);
      }
      if (!co_await ws.Wait()) co_return;
    }
  }
  void RemoteEnd() {
    std::lock_guard lk(mu_);
    remote_ended_ = true;
    readers_.WakeAll();
  }

  // A stream read: bytes across chunks. A packet read: one datagram.
  Task<net::PacketResult> Read(std::span<std::uint8_t> p) {
    auto keep = shared_from_this();
    for (;;) {
      auto dl = read_dl_.Wait();
      WaitSet ws;
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return net::PacketResult{0, nullptr, kClosed};
        if (!inbox_.empty()) {
          // A stream read takes chunk after chunk while p has room: a
          // client's frames are small (8 KiB from some), and each read is
          // one write to the target.
          auto from = inbox_.front().from;
          std::size_t n = 0;
          while (!inbox_.empty() && n < p.size()) {
            auto& front = inbox_.front();
            const std::size_t left = front.data.Len() - off_;
            const std::size_t k = std::min(left, p.size() - n);
            std::memcpy(p.data() + n, front.data.data() + off_, k);
            n += k;
            if (udp_ || k == left) {
              held_ -= front.data.Len();
              inbox_.pop_front();
              off_ = 0;
            } else {
              off_ += k;
            }
            if (udp_) break;
          }
          room_.WakeAll();
          co_return net::PacketResult{n, std::move(from), {}};
        }
        if (remote_ended_) co_return net::PacketResult{0, nullptr, kEOF};
        if (dl->Fired()) co_return net::PacketResult{0, nullptr, kTimeout};
        ws.Join(readers_);
      }
      if (!ws.Watch(dl)) continue;
      if (!co_await ws.Wait()) co_return net::PacketResult{0, nullptr, kCanceled};
    }
  }

  // A stream write goes out as frames of at most kMaxFrameData bytes in one
  // write of the client stream (one record and send for them all, not one
  // per frame); a datagram is one frame.
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) {
    auto keep = shared_from_this();
    if (udp_ && p.size() > 65535) co_return net::IoResult{0, Error::New("mux: packet too large")};
    if (Closed()) co_return net::IoResult{0, kClosed};
    if (auto err = co_await w_->Frames(id_, kStatusKeep, kOptionData, p, udp_ ? 0 : kMaxFrameData); err)
      co_return net::IoResult{0, err};
    co_return net::IoResult{p.size(), {}};
  }

  // Room in the client stream's queue for one keep frame of this
  // sub-connection (see MuxWriter::Reserve), and its commit.
  Task<Result<std::span<std::uint8_t>>> Reserve(std::size_t max) {
    auto keep = shared_from_this();
    if (udp_ || Closed()) co_return Fail(kClosed);
    co_return co_await w_->Reserve(id_, max);
  }
  void Commit(std::size_t n) { w_->Commit(id_, n); }
  // A room not committed would hold back everything queued behind it. Only
  // from the writing side, between its writes (a room being filled on
  // another thread must stay where it is).
  void GiveBackRoom() { w_->Commit(id_, 0); }

  // Our end of the sub-connection: an end frame, once.
  void End() {
    if (end_sent_.exchange(true)) return;
    auto self = shared_from_this();
    spawn(w_->conn->executor(), [self]() -> Task<void> {
      (void)co_await self->w_->Frames(self->id_, kStatusEnd, 0, {});
    }, "mux end frame");
  }
  // The client's end frame came or our side closed: reads end.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      inbox_.clear();
      held_ = 0;
      readers_.WakeAll();
      room_.WakeAll();
    }
    End();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  void SetReadDeadline(net::Deadline t) { read_dl_.Set(t); }
  const net::ConnPtr& conn() const { return w_->conn; }
  bool udp() const { return udp_; }

 private:
  struct Chunk {
    buf::Buffer data;
    net::AddrPtr from;
  };
  std::shared_ptr<MuxWriter> w_;
  std::uint16_t id_;
  bool udp_;
  net::AddrPtr target_;
  net::deadline::PipeDeadline read_dl_;
  mutable std::mutex mu_;
  std::deque<Chunk> inbox_;
  std::size_t off_ = 0, held_ = 0;
  bool closed_ = false, remote_ended_ = false;
  std::atomic<bool> end_sent_{false};
  WaiterList readers_, room_;
};

// A layer over it (the Shadowsocks stream of the plugin's carrier) seals
// its chunks straight into the client stream's queue.
class SubConn final : public net::Conn, public net::InPlaceWriter {
 public:
  explicit SubConn(std::shared_ptr<Sub> s) : s_(std::move(s)) {}
  Task<Result<Room>> ReserveWrite(std::size_t max) override {
    auto r = co_await s_->Reserve(max);
    if (!r) co_return Fail(r.error());
    co_return Room{*r, {}};
  }
  void CommitWrite(std::size_t n) override { s_->Commit(n); }
  bool LendsToLayers() const override { return true; }
  // No write is under way once the last owner lets go.
  ~SubConn() override {
    s_->GiveBackRoom();
    s_->Close();
  }
  Executor executor() const override { return s_->conn()->executor(); }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    auto r = co_await s_->Read(p);
    co_return net::IoResult{r.n, std::move(r.err)};
  }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override { return s_->Write(p); }
  Status Close() override {
    s_->Close();
    return {};
  }
  // The writer's own end: a room it left (a copy that reserved and found
  // the end) goes back before the end frame.
  Status CloseWrite() override {
    s_->GiveBackRoom();
    s_->End();
    return {};
  }
  net::AddrPtr LocalAddr() const override { return s_->conn()->LocalAddr(); }
  net::AddrPtr RemoteAddr() const override { return s_->conn()->RemoteAddr(); }
  Status SetReadDeadline(net::Deadline t) override {
    s_->SetReadDeadline(t);
    return {};
  }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<Sub> s_;
};

class SubPacketConn final : public net::PacketConn {
 public:
  explicit SubPacketConn(std::shared_ptr<Sub> s) : s_(std::move(s)) {}
  ~SubPacketConn() override { s_->Close(); }
  Executor executor() const override { return s_->conn()->executor(); }
  Task<net::PacketResult> ReadFrom(std::span<std::uint8_t> p) override { return s_->Read(p); }
  // Answers carry no address: the client takes them as from its target.
  Task<net::IoResult> WriteTo(std::span<const std::uint8_t> p, net::AddrPtr) override { return s_->Write(p); }
  Status Close() override {
    s_->Close();
    return {};
  }
  net::AddrPtr LocalAddr() const override { return s_->conn()->LocalAddr(); }
  Status SetReadDeadline(net::Deadline t) override {
    s_->SetReadDeadline(t);
    return {};
  }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<Sub> s_;
};

struct Meta {
  std::uint16_t id = 0;
  std::uint8_t status = 0, option = 0, network = 0;
  net::Socksaddr target;
};

// The metadata of one frame; an address on new frames, and on UDP keep
// frames that carry one.
Result<Meta> parseMeta(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return Fail(Error::New("mux: short frame"));
  Meta m;
  m.id = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  m.status = b[2];
  m.option = b[3];
  const bool addressed = m.status == kStatusNew || (m.status == kStatusKeep && b.size() > 4 && b[4] == kNetworkUDP);
  if (!addressed) return m;
  if (b.size() < 8) return Fail(Error::New("mux: short frame"));
  m.network = b[4];
  m.target.port = static_cast<std::uint16_t>(b[5] << 8 | b[6]);
  const auto rest = b.subspan(8);
  switch (b[7]) {
    case 1:
      if (rest.size() < 4) return Fail(Error::New("mux: short frame"));
      m.target.addr = netip::Addr::From4({rest[0], rest[1], rest[2], rest[3]});
      break;
    case 3: {
      if (rest.size() < 16) return Fail(Error::New("mux: short frame"));
      std::array<std::uint8_t, 16> a{};
      std::memcpy(a.data(), rest.data(), 16);
      m.target.addr = netip::Addr::From16(a).Unmap();
      break;
    }
    case 2:
      if (rest.empty() || rest.size() < 1u + rest[0]) return Fail(Error::New("mux: short frame"));
      m.target.fqdn.assign(reinterpret_cast<const char*>(rest.data() + 1), rest[0]);
      break;
    default:
      return Fail(Errorf("mux: unknown address type {}", b[7]));
  }
  return m;
}

// Where new sub-connections go; a null packets refuses UDP ones.
struct Sinks {
  MuxStreamHandler streams;
  std::function<Task<void>(net::PacketConnPtr)> packets;
};

// The largest pooled buffer.
constexpr std::size_t pool_block() { return static_cast<std::size_t>(pool::kMaxClassSize); }

// The client stream's bytes, read in large pieces: a client sends many
// small frames (2 KiB from some), and four reads of the stream and an
// allocation per frame cost more than the frame's own bytes. Frames are
// parsed in place; one that is not whole yet is moved to the front, and
// the largest frame (a 2-byte metadata length, kMaxMeta, a 2-byte data
// length, 65535 bytes) always fits in the large buffer.
class FrameInput {
 public:
  explicit FrameInput(net::Conn& c) : c_(c) {}

  std::size_t Buffered() const { return end_ - start_; }
  std::span<const std::uint8_t> Peek(std::size_t at, std::size_t n) const { return {buf_.get() + start_ + at, n}; }
  void Consume(std::size_t n) { start_ += n; }

  // Whether a whole frame is buffered, and its length.
  std::optional<std::size_t> WholeFrame() const {
    if (Buffered() < 2) return std::nullopt;
    const std::size_t mlen = static_cast<std::size_t>(buf_[start_] << 8 | buf_[start_ + 1]);
    if (mlen > kMaxMeta) return 2 + mlen;  // refused once read
    std::size_t len = 2 + mlen;
    if (Buffered() < len) return std::nullopt;
    if (mlen >= 4 && (buf_[start_ + 5] & kOptionData)) {
      if (Buffered() < len + 2) return std::nullopt;
      len += 2 + static_cast<std::size_t>(buf_[start_ + len] << 8 | buf_[start_ + len + 1]);
    }
    if (Buffered() < len) return std::nullopt;
    return len;
  }

  // Reads until n bytes are buffered; false once the stream ended first.
  // The buffer is small until a read fills its room (a transfer is on), and
  // small again once the frames are taken and a read brought little.
  Task<bool> Need(std::size_t n) {
    while (Buffered() < n) {
      if (ended_) co_return false;
      const std::size_t want = bulk_ || n > kSmall ? kSize : kSmall;
      if (Buffered() == 0) {
        start_ = end_ = 0;
        if (cap_ != want) Allocate(want);
      } else if (cap_ < want) {
        auto old = std::move(buf_);
        const std::size_t have = Buffered();
        Allocate(want);
        std::memcpy(buf_.get(), old.get() + start_, have);
        start_ = 0;
        end_ = have;
      } else if (start_ > 0 && (cap_ - end_ < n - Buffered() || cap_ - end_ < cap_ / 4)) {
        std::memmove(buf_.get(), buf_.get() + start_, Buffered());
        end_ -= start_;
        start_ = 0;
      }
      const std::size_t room = cap_ - end_;
      auto r = co_await c_.Read(std::span<std::uint8_t>(buf_.get() + end_, room));
      end_ += r.n;
      bulk_ = r.n == room || (bulk_ && r.n >= kKeepAfter);
      if (r.err) ended_ = true;
    }
    co_return true;
  }

 private:
  static constexpr std::size_t kMaxFrame = 2 + kMaxMeta + 2 + 65535;
  // Room for a frame and the reads behind it.
  static constexpr std::size_t kSize = kMaxFrame + 16 * 1024;
  static constexpr std::size_t kSmall = 16 * 1024;
  static constexpr std::size_t kKeepAfter = 8 * 1024;

  void Allocate(std::size_t n) {
    buf_.reset(new std::uint8_t[n]);
    cap_ = n;
  }

  net::Conn& c_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0, start_ = 0, end_ = 0;
  bool bulk_ = false, ended_ = false;
};

// An io thread other than the one of ex when there is one: a stream's own
// work (its cipher, its upstream connection) runs beside the carrier's.
Executor beside(const Executor& ex) {
  auto& pool = io_pool();
  for (std::size_t i = 0; i < pool.size(); ++i)
    if (auto next = pool.next(); next != ex) return next;
  return ex;
}

Task<void> serveFrames(net::ConnPtr c, Sinks sinks) {
  (void)c->SetReadDeadline(net::kNoDeadline);
  auto writer = std::make_shared<MuxWriter>(c);
  std::map<std::uint16_t, std::shared_ptr<Sub>> subs;
  FrameInput in(*c);
  // The data of keep frames in a row for one TCP sub-connection, handed
  // over as one chunk before anything else happens and before a read. The
  // chunks are pooled buffers: fresh heap blocks of that size cost a page
  // fault per page.
  std::shared_ptr<Sub> batch_sub;
  buf::Buffer batch;
  auto flush = [&]() -> Task<void> {
    auto sub = std::move(batch_sub);
    batch_sub = nullptr;
    if (!sub || batch.IsEmpty()) co_return;
    const bool taken = sub->Push(std::move(batch), nullptr);
    batch = {};
    if (taken) co_await sub->Room();
  };
  auto copied = [](std::span<const std::uint8_t> data) {
    auto b = buf::Buffer::New(data.size());
    (void)b.Write(data);
    return b;
  };
  for (;;) {
    if (!in.WholeFrame()) co_await flush();
    if (const bool got = co_await in.Need(2); !got) break;
    const auto lb = in.Peek(0, 2);
    const std::size_t mlen = static_cast<std::size_t>(lb[0] << 8 | lb[1]);
    if (mlen > kMaxMeta) break;
    if (const bool got = co_await in.Need(2 + mlen); !got) break;
    auto m = parseMeta(in.Peek(2, mlen));
    if (!m) {
      log::Debugln("[Mux] {}", m.error());
      break;
    }
    std::size_t head = 2 + mlen, dlen = 0;
    if (m->option & kOptionData) {
      if (const bool got = co_await in.Need(head + 2); !got) break;
      const auto db = in.Peek(head, 2);
      dlen = static_cast<std::size_t>(db[0] << 8 | db[1]);
      head += 2;
      if (const bool got = co_await in.Need(head + dlen); !got) break;
    }
    const auto data = in.Peek(head, dlen);
    auto it = subs.find(m->id);
    // Stream data for the sub-connection being gathered joins it at once.
    if (m->status == kStatusKeep && it != subs.end() && !it->second->udp() && !m->target.IsValid() &&
        !it->second->Closed()) {
      if (batch_sub && (batch_sub != it->second || batch.FreeLen() < data.size())) co_await flush();
      if (!data.empty()) {
        // Room for the frames on hand behind this one, within one pool block.
        if (batch.Cap() == 0) batch = buf::Buffer::New(std::clamp(in.Buffered(), data.size(), pool_block()));
        batch_sub = it->second;
        (void)batch.Write(data);
      }
      in.Consume(head + dlen);
      continue;
    }
    co_await flush();
    // The flush may have waited: the frame's bytes stay where they are
    // (nothing reads meanwhile), but the sub-connections may have changed.
    it = subs.find(m->id);
    buf::Buffer owned = data.empty() ? buf::Buffer() : copied(data);
    in.Consume(head + dlen);
    // Sub-connections closed by our side are forgotten as frames go by.
    for (auto i = subs.begin(); i != subs.end();) {
      if (i->second->Closed()) i = subs.erase(i);
      else ++i;
    }
    it = subs.find(m->id);
    if (m->status == kStatusNew) {
      if (it != subs.end() || subs.size() >= kMaxMuxSessions || !m->target.IsValid() ||
          (m->network != kNetworkTCP && m->network != kNetworkUDP) || (m->network == kNetworkUDP && !sinks.packets)) {
        if (it == subs.end()) (void)co_await writer->Frames(m->id, kStatusEnd, kOptionError, {});
        continue;
      }
      const bool udp = m->network == kNetworkUDP;
      auto sub = std::make_shared<Sub>(writer, m->id, udp, m->target.ToUdpAddr());
      subs.emplace(m->id, sub);
      if (!owned.IsEmpty()) (void)sub->Push(std::move(owned), nullptr);
      // The spawned closures hold the sinks (and what they capture) until
      // their sub-connection ends.
      if (udp) {
        net::PacketConnPtr pc = std::make_shared<SubPacketConn>(sub);
        spawn(c->executor(), [packets = sinks.packets, pc]() -> Task<void> { co_await packets(pc); }, "mux udp");
      } else {
        auto target = transport::socks5::ParseAddr(m->target.String());
        net::ConnPtr sc = std::make_shared<SubConn>(sub);
        spawn(beside(c->executor()), [streams = sinks.streams, target, sc]() -> Task<void> { co_await streams(target, sc); },
              "mux stream");
      }
      continue;
    }
    if (m->status == kStatusKeep) {
      if (it == subs.end()) {
        if (!owned.IsEmpty()) (void)co_await writer->Frames(m->id, kStatusEnd, 0, {});
        continue;
      }
      auto from = m->target.IsValid() ? m->target.ToUdpAddr() : nullptr;
      if (!owned.IsEmpty() && it->second->Push(std::move(owned), std::move(from))) co_await it->second->Room();
      continue;
    }
    if (m->status == kStatusEnd) {
      if (it != subs.end()) {
        if (!owned.IsEmpty()) (void)it->second->Push(std::move(owned), nullptr);
        it->second->RemoteEnd();
        subs.erase(it);
      }
      continue;
    }
    if (m->status != kStatusKeepAlive) break;
  }
  co_await flush();
  for (auto& [id, sub] : subs) sub->Close();
  (void)c->Close();
}

}  // namespace

Task<void> ServeVmessMux(const ListenerHandler& handler, net::ConnPtr c, net::ConnPtr raw, inbound::Additions extra) {
  // The sub-connections may outlive this call and the caller's handler.
  auto h = std::make_shared<const ListenerHandler>(handler);
  Sinks sinks;
  // Coroutines whose captures the spawned closures' copies keep.
  sinks.streams = [h, raw, extra](transport::socks5::Addr target, net::ConnPtr sc) -> Task<void> {
    co_await h->HandleSocket(target, std::move(sc), raw, extra);
  };
  sinks.packets = [h, raw, extra](net::PacketConnPtr pc) -> Task<void> {
    co_await h->HandlePacketConn(std::move(pc), raw, extra);
  };
  return serveFrames(std::move(c), std::move(sinks));
}

Task<void> ServeMuxStreams(net::ConnPtr c, MuxStreamHandler streams) {
  Sinks sinks;
  sinks.streams = std::move(streams);
  return serveFrames(std::move(c), std::move(sinks));
}

}  // namespace drovane::listener_handler
