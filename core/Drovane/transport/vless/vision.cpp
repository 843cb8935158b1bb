/*
 * Wraps a VLESS connection so that the first payload chunks travel in padded frames, then drops
 * the framing in each direction separately. Reads and writes pass their payload through one
 * filter, whose shared findings decide how the writing side ends its framing; the reading side
 * follows the command in the peer's frames. After the end command a direction continues on the
 * VLESS connection, and after the direct command on the raw connection under the secure stream.
 * NewConn must find that secure stream first, because the reading side drains its buffers before
 * going raw.
 */
#include "transport/vless/vision.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <typeinfo>
#include <utility>

#include "common/net/layer.h"
#include "component/tls/client.h"
#include "log/log.h"

namespace drovane::transport::vless::vision {

const Error kNoSecureStream =
    Error::New("failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
const Error kNeedsTLS13 = Error::New("XTLS Vision based on TLS 1.3 outer connection");

namespace {

// The client pattern is a prefix of the server one, so FilterTLS has to look for the server
// pattern first and try the client one only when that is absent.
constexpr std::uint8_t kTlsServerHandShakeStart[] = {0x16, 0x03, 0x03};
constexpr std::uint8_t kTlsClientHandShakeStart[] = {0x16, 0x03};
constexpr std::uint8_t kTls13SupportedVersions[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
constexpr std::uint8_t kTlsApplicationDataStart[] = {0x17, 0x03, 0x03};
constexpr std::uint16_t kCCM8 = 0x1305;

// Index of the first (or last) occurrence of pat in s, or -1.
long visionFind(std::span<const std::uint8_t> s, std::span<const std::uint8_t> pat) {
  auto it = std::search(s.begin(), s.end(), pat.begin(), pat.end());
  return it == s.end() ? -1 : static_cast<long>(it - s.begin());
}
long visionFindLast(std::span<const std::uint8_t> s, std::span<const std::uint8_t> pat) {
  auto it = std::find_end(s.begin(), s.end(), pat.begin(), pat.end());
  return it == s.end() ? -1 : static_cast<long>(it - s.begin());
}

bool startsWith(std::span<const std::uint8_t> s, std::span<const std::uint8_t> pat) {
  return s.size() >= pat.size() && std::equal(pat.begin(), pat.end(), s.begin());
}

// Padding carries no meaning: a fast generator is enough.
std::uint32_t visionRand(std::uint32_t n) {
  // One generator per thread, seeded on that thread's first call, so concurrent writers need no
  // lock. n must not be zero.
  thread_local std::minstd_rand gen{std::random_device{}()};
  return static_cast<std::uint32_t>(gen() % n);
}

// The UUID in log and error texts: its first four bytes, never the whole
// credential.
std::string uuidPrefix(std::span<const std::uint8_t> id) {
  // Reads four bytes unchecked, so id must hold at least that many; the reading side passes a
  // complete 21-byte header.
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-…", id[0], id[1], id[2], id[3]);
}

// Each direction moves one way only, from framed to unframed, and the two switch independently:
// reads may already be raw while writes are still framed, or the reverse.
class VisionConn final : public net::CodecLayer, public net::EarlyConn {
 public:
  VisionConn(net::ConnPtr vless_conn, std::shared_ptr<void> secured, SecureStream* stream, net::ConnPtr net_conn,
             const std::array<std::uint8_t, 16>& uuid)
      : CodecLayer(std::move(vless_conn)),
        secured_(std::move(secured)),
        stream_(stream),
        net_conn_(std::move(net_conn)),
        reader_(inner_),
        writer_(inner_),
        user_uuid_(uuid),
        write_once_uuid_(uuid) {}

  // While frames are parsed, data goes through a temporary buffer of at most 16384 bytes. Bytes
  // that arrive together with an error are still handed out beside it. Once framing has ended, the
  // read goes straight to reader_ with no extra copy.
  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override {
    if (!read_process_) co_return co_await reader_->Read(p);
    if (p.empty()) co_return net::IoResult{};
    auto b = buf::Buffer::New(std::min(p.size(), kBufferSize * 2));
    auto st = co_await ReadPayloadBuffer(b);
    const std::size_t n = b.Read(p);
    co_return net::IoResult{n, st ? Error{} : st.error()};
  }

  Task<Status> ReadPayloadBuffer(buf::Buffer& b) override;

  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override {
    if (!write_filter_application_data_) co_return co_await writer_->Write(p);
    if (p.empty()) {
      // An empty write is not a no-op while framing lasts: it sends a frame of padding alone,
      // which also carries the UUID if that has not gone out yet.
      auto st = co_await WritePayloadBuffer(buf::Buffer::New(1));
      co_return net::IoResult{0, st ? Error() : st.error()};
    }
    // A caller's write may be larger than a pooled buffer holds.
    constexpr auto kPiece = static_cast<std::size_t>(pool::kMaxClassSize);
    std::size_t done = 0;
    while (done < p.size()) {
      const auto piece = p.subspan(done, std::min(kPiece, p.size() - done));
      // An earlier piece of this same write may have ended the framing. The rest then goes to
      // writer_ in one call, and its count is added to what was already framed.
      if (!write_filter_application_data_) {
        auto r = co_await writer_->Write(p.subspan(done));
        co_return net::IoResult{done + r.n, r.err};
      }
      auto b = buf::Buffer::New(piece.size());
      (void)b.Write(piece);
      auto st = co_await WritePayloadBuffer(std::move(b));
      if (!st) co_return net::IoResult{done, st.error()};
      done += piece.size();
    }
    co_return net::IoResult{p.size(), {}};
  }

  Task<Status> WritePayloadBuffer(buf::Buffer b) override;

  // Once either direction is raw, closing acts on the raw connection and bypasses the layers above
  // it, even if the other direction is still framed.
  Status Close() override { return directRead() || write_direct_ ? net_conn_->Close() : inner_->Close(); }
  Status CloseWrite() override { return (directRead() || write_direct_ ? net_conn_ : inner_)->CloseWrite(); }

  // Switches as soon as a direct command has been parsed, which is earlier than ReaderReplaceable:
  // that one waits until the secure stream's buffers are drained, since a reader taken out before
  // then would lose those bytes.
  net::ConnPtr Upstream() const override { return write_direct_ || read_last_command_ == kCommandPaddingDirect ? net_conn_ : inner_; }
  bool ReaderReplaceable() const override { return directRead(); }
  bool WriterReplaceable() const override { return write_direct_; }
  // True until the first frame is built, because ApplyPadding clears the UUID when it writes it.
  bool NeedHandshake() override { return write_once_uuid_.has_value(); }

 private:
  bool directRead() const { return !read_process_ && read_last_command_ == kCommandPaddingDirect; }

  // Moves what the held buffer has into b; true when it held something.
  bool moveRemaining(buf::Buffer& b) {
    if (read_remaining_.IsEmpty()) return false;
    const std::size_t n = std::min(read_remaining_.Len(), b.FreeLen());
    std::memcpy(b.Extend(n).data(), read_remaining_.data(), n);
    read_remaining_.Advance(n);
    if (read_remaining_.IsEmpty()) read_remaining_.Release();
    return true;
  }

  std::shared_ptr<void> secured_;  // keeps stream_ alive
  SecureStream* stream_;
  net::ConnPtr net_conn_;
  // Both start at the VLESS connection; each is replaced by net_conn_ when its own direction turns
  // direct.
  net::ConnPtr reader_, writer_;
  // Kept for the whole connection to check the peer's first header, while write_once_uuid_ is the
  // copy consumed by the first outgoing frame.
  std::array<std::uint8_t, 16> user_uuid_;
  std::optional<std::array<std::uint8_t, 16>> write_once_uuid_;
  // Both directions feed the filter, and the reads and the writes may run
  // on two threads (a multiplexed session writes from its streams').
  void filter(std::span<const std::uint8_t> chunk) {
    std::lock_guard lk(state_mu_);
    FilterTLS(state_, chunk);
  }
  // Returns a copy, so a write decides about all its pieces from one consistent state even if a
  // read updates the filter meanwhile.
  TrafficState traffic() {
    std::lock_guard lk(state_mu_);
    return state_;
  }
  std::mutex state_mu_;
  TrafficState state_;
  // Mark which of the secure stream's two buffers have been drained, so that a drain spread over
  // several reads resumes at the right one.
  bool input_gone_ = false, raw_input_gone_ = false;

  // Content already read and filtered that did not fit the caller's buffer; it is handed out
  // before anything else is read.
  buf::Buffer read_remaining_;
  // Bytes of the current frame not yet read from reader_. Content comes first, and the padding is
  // skipped on a later pass, before read_last_command_ is acted on.
  std::size_t read_remaining_content_ = 0;
  std::size_t read_remaining_padding_ = 0;
  // True while incoming bytes are still parsed as frames.
  bool read_process_ = true;
  bool read_filter_uuid_ = true;
  // Starting at "continue" with no content or padding pending makes the first read parse a header.
  std::uint8_t read_last_command_ = kCommandPaddingContinue;
  // The frame header being read: kept here so that a cancelled read resumes.
  std::uint8_t header_[21]{};
  std::size_t header_have_ = 0;

  // True while outgoing bytes are framed. It drops when the last frame is built, whereas
  // write_direct_ rises only after that frame has been written.
  bool write_filter_application_data_ = true;
  bool write_direct_ = false;
};

// A loop over the frame state: hand out held bytes, else finish the current content, else skip its
// padding, else act on the last command. A command therefore takes effect only after its own frame
// has been fully consumed.
Task<Status> VisionConn::ReadPayloadBuffer(buf::Buffer& b) {
  if (moveRemaining(b)) co_return Status{};
  if (b.FreeLen() == 0) co_return Fail(kShortBuffer);
  for (;;) {
    // Content is pending, so leave the loop and read it below; the padding behind it waits for the
    // next call.
    if (read_remaining_content_ > 0) break;
    std::uint8_t scratch[2048];
    while (read_remaining_padding_ > 0) {
      // Bounded by the padding left, so the read cannot swallow the start of the next header or of
      // the unframed data.
      auto r = co_await reader_->Read(std::span(scratch).first(std::min(read_remaining_padding_, sizeof scratch)));
      read_remaining_padding_ -= r.n;
      if (r.err) co_return Fail(r.err);
    }
    if (!read_process_) co_return co_await reader_->ReadBuffer(b);
    switch (read_last_command_) {
      case kCommandPaddingContinue: {
        // Only the first header carries the 16-byte UUID, hence 21 bytes once and 5 afterwards.
        const std::size_t want = read_filter_uuid_ ? 21 : 5;
        while (header_have_ < want) {
          auto r = co_await reader_->Read(std::span(header_).subspan(header_have_, want - header_have_));
          header_have_ += r.n;
          // An error matters only if the header is still short; one that comes with its last byte
          // does not discard the header.
          if (header_have_ < want && r.err) co_return Fail(r.err);
        }
        header_have_ = 0;
        std::span<const std::uint8_t> h(header_, want);
        if (read_filter_uuid_) {
          read_filter_uuid_ = false;
          if (!std::equal(user_uuid_.begin(), user_uuid_.end(), h.begin())) {
            const auto prefix = uuidPrefix(h);
            log::Errorln("XTLS Vision server responded unknown UUID: {}", prefix);
            co_return Fail(Errorf("XTLS Vision server responded unknown UUID: {}", prefix));
          }
          h = h.subspan(16);
        }
        read_last_command_ = h[0];
        // Big-endian lengths: header bytes 00 0b b8 01 f4 mean command 0, 3000 bytes of content
        // and 500 of padding.
        read_remaining_content_ = static_cast<std::size_t>(h[1]) << 8 | h[2];
        read_remaining_padding_ = static_cast<std::size_t>(h[3]) << 8 | h[4];
        log::Debugln("XTLS Vision read padding: command={}, payloadLen={}, paddingLen={}", read_last_command_,
                     read_remaining_content_, read_remaining_padding_);
        continue;
      }
      // The peer stopped framing but stays on the secure stream, so reader_ is unchanged and the
      // next pass reads from it directly.
      case kCommandPaddingEnd:
        read_process_ = false;
        continue;
      // Bytes the secure stream has already taken from the raw connection must come out before new
      // ones: first its decrypted plaintext, then what it received but did not decrypt. Reading
      // net_conn_ earlier, or draining in the other order, would lose or reorder data.
      case kCommandPaddingDirect: {
        bool had = false;
        if (!input_gone_) {
          had = true;
          auto n = stream_->TakeInput(b.FreeBytes());
          if (n) {
            b.Extend(*n);
            // A full buffer may mean that more is waiting, so the gone flag stays false and the
            // next call comes back to this same buffer.
            if (b.FreeLen() == 0) co_return Status{};
          }
          if (!n || *n == 0 || b.FreeLen() > 0) input_gone_ = true;
        }
        if (!raw_input_gone_) {
          had = true;
          auto n = stream_->TakeRawInput(b.FreeBytes());
          if (n) {
            b.Extend(*n);
            if (b.FreeLen() == 0) co_return Status{};
          }
          raw_input_gone_ = true;
        }
        read_process_ = false;
        reader_ = net_conn_;
        log::Debugln("XTLS Vision direct read start");
        // Return the drained bytes now; reading on could block on the network while data is
        // already in hand.
        if (had && b.Len() > 0) co_return Status{};
        co_return co_await reader_->ReadBuffer(b);
      }
      default:
        log::Debugln("XTLS Vision read unknown command: {}", read_last_command_);
        co_return Fail(Errorf("XTLS Vision read unknown command: {}", read_last_command_));
    }
  }
  // With 3000 bytes pending and only 100 free in b, n is 3000: the read goes to the held buffer,
  // the filter sees the larger chunk, and b gets the first 100 bytes. With 4000 free, the read
  // goes straight into b.
  const std::size_t n = std::min(read_remaining_content_, std::max(b.FreeLen(), kBufferSize));
  if (b.FreeLen() >= n) {
    const std::size_t before = b.Len();
    auto r = co_await reader_->Read(b.FreeBytes().first(n));
    b.Extend(r.n);
    read_remaining_content_ -= r.n;
    // Only the new bytes are filtered, as b may have held data on entry.
    filter(b.Bytes().subspan(before));
    if (r.err) co_return Fail(r.err);
    co_return Status{};
  }
  read_remaining_ = buf::Buffer::New(n);
  auto r = co_await reader_->Read(read_remaining_.FreeBytes());
  read_remaining_.Extend(r.n);
  read_remaining_content_ -= r.n;
  filter(read_remaining_.Bytes());
  moveRemaining(b);
  if (r.err) co_return Fail(r.err);
  co_return Status{};
}

// Builds all frames of the chunk before sending the first one. The filter sees the chunk before it
// is cut, so what it learns from these bytes already applies to them.
Task<Status> VisionConn::WritePayloadBuffer(buf::Buffer b) {
  if (!write_filter_application_data_) co_return co_await writer_->WriteBuffer(std::move(b));
  if (b.IsEmpty()) {
    auto frame = ApplyPadding({}, kCommandPaddingContinue, write_once_uuid_, true);
    co_return co_await writer_->WriteBuffer(std::move(frame));
  }
  filter(b.Bytes());
  const TrafficState state = traffic();
  std::vector<buf::Buffer> pieces;
  std::vector<bool> direct_after;
  std::size_t at = 0;
  for (std::size_t len : ReshapeLengths(b.Bytes())) {
    const auto piece = b.Bytes().subspan(at, len);
    at += len;
    // An earlier piece of this chunk ended the framing, so this one is copied without a header. It
    // goes out after that last frame, on whichever connection writer_ is by then.
    if (!write_filter_application_data_) {
      auto raw = buf::Buffer::New(len);
      (void)raw.Write(piece);
      pieces.push_back(std::move(raw));
      direct_after.push_back(false);
      continue;
    }
    std::uint8_t command = kCommandPaddingContinue;
    // The user's own handshake is over once a piece starts with an application data record. Take
    // 10000 bytes whose last such record starts at 6000, with EnableXTLS set: the first 6000 go
    // out with command 0, the remaining 4000 with command 2, and the next write is raw.
    if (state.IsTLS && piece.size() > 6 && startsWith(piece, kTlsApplicationDataStart)) {
      command = state.EnableXTLS ? kCommandPaddingDirect : kCommandPaddingEnd;
      write_filter_application_data_ = false;
    } else if (!state.IsTLS12orAbove && state.PacketsToFilter <= 1) {
      command = kCommandPaddingEnd;
      write_filter_application_data_ = false;
    }
    pieces.push_back(ApplyPadding(piece, command, write_once_uuid_, state.IsTLS));
    direct_after.push_back(command == kCommandPaddingDirect);
  }
  b.Release();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // A failed write stops here; the later pieces are not sent.
    if (auto st = co_await writer_->WriteBuffer(std::move(pieces[i])); !st) co_return st;
    // The frame announcing direct mode must itself still pass through the secure stream, since the
    // peer reads it there. Only after it is written may writer_ change.
    if (direct_after[i]) {
      write_direct_ = true;
      writer_ = net_conn_;
      log::Debugln("XTLS Vision direct write start");
    }
  }
  co_return Status{};
}

// The TLS client connection seen as a secure stream: its wrapped
// connection and the two buffers it hands over.
class TLSStream final : public SecureStream {
 public:
  // The record-by-record mode is set on wrapping, before Vision does any read of its own.
  explicit TLSStream(std::shared_ptr<tls::Conn> c) : c_(std::move(c)) { c_->ReadRecordByRecord(); }
  net::ConnPtr NetConn() const override { return c_->Upstream(); }
  std::optional<std::size_t> TakeInput(std::span<std::uint8_t> p) override { return c_->TakePendingPlaintext(p); }
  std::optional<std::size_t> TakeRawInput(std::span<std::uint8_t> p) override { return c_->TakeUnprocessed(p); }
  bool HandshakeComplete() const override { return c_->State().HandshakeComplete; }
  std::uint16_t Version() const override { return c_->State().Version; }

 private:
  std::shared_ptr<tls::Conn> c_;
};

}  // namespace

std::string_view CipherSuiteName(std::uint16_t suite) {
  switch (suite) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304: return "TLS_AES_128_CCM_SHA256";
    case 0x1305: return "TLS_AES_128_CCM_8_SHA256";
    default: return {};
  }
}

// Runs on chunks of both directions, which share one budget. A verdict on the ServerHello sets the
// budget to zero, so later chunks return at once.
void FilterTLS(TrafficState& s, std::span<const std::uint8_t> chunk) {
  if (s.PacketsToFilter <= 0) return;
  s.PacketsToFilter--;
  const long len = static_cast<long>(chunk.size());
  long i = visionFind(chunk, kTlsServerHandShakeStart);
  if (i >= 0) {
    // The pattern may be found anywhere, but only a chunk that begins with it counts, so i is 0
    // inside this branch.
    if (i + 5 < len && startsWith(chunk, kTlsServerHandShakeStart)) {
      s.IsTLS = true;
      if (chunk[5] == 2) {
        // Record length plus its 5-byte header: a length field of 122 gives 127 bytes to inspect,
        // possibly over several chunks.
        s.RemainingServerHello = (chunk[i + 3] << 8 | chunk[i + 4]) + 5;
        s.IsTLS12orAbove = true;
        if (len - i >= 79 && s.RemainingServerHello >= 79) {
          // The session id's length is at offset 43 and the cipher suite follows the id. With a
          // 32-byte id the suite is in bytes 76 and 77, so at least 78 bytes are needed.
          const long sid = chunk[i + 43];
          if (len >= i + sid + 46) s.Cipher = static_cast<std::uint16_t>(chunk[i + sid + 44] << 8 | chunk[i + sid + 45]);
        }
      }
    }
  } else {
    i = visionFind(chunk, kTlsClientHandShakeStart);
    if (i >= 0 && i + 5 < len && chunk[i + 5] == 1) s.IsTLS = true;
  }
  if (s.RemainingServerHello > 0) {
    // Limits the search to the hello. If 127 bytes are expected and the chunk has 100, all 100 are
    // searched and 27 remain for the next chunk.
    const long start = std::min(std::max(i, 0L), len);
    long end = start + s.RemainingServerHello;
    if (end > len) {
      s.RemainingServerHello = static_cast<int>(end - len);
      end = len;
    } else {
      s.RemainingServerHello = 0;
    }
    if (visionFind(chunk.subspan(start, end - start), kTls13SupportedVersions) >= 0) {
      const auto name = CipherSuiteName(s.Cipher);
      // A suite that CipherSuiteName does not know, or the excluded one, leaves EnableXTLS false;
      // writes then end with command 1 and stay on the secure stream.
      if (!name.empty() && s.Cipher != kCCM8) s.EnableXTLS = true;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength={}， CipherSuite={}", chunk.size(), name);
      s.PacketsToFilter = 0;
      return;
    }
    // The whole hello has passed without the TLS 1.3 marker, so the user's connection counts as
    // TLS 1.2 and direct mode stays off.
    if (s.RemainingServerHello == 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength={}", chunk.size());
      s.PacketsToFilter = 0;
      return;
    }
    log::Debugln("XTLS Vision found inconclusive server hello, packetLength={}, remainingServerHelloBytes={}",
                 chunk.size(), s.RemainingServerHello);
  }
  if (s.PacketsToFilter == 0) log::Debugln("XTLS Vision stop filtering");
}

std::size_t PaddingLength(std::size_t len, bool long_padding) {
  if (len >= 900) return 0;
  // The early return above keeps len below 900, so the unsigned subtraction cannot wrap. For 100
  // bytes of content the padding is 800 to 1299.
  if (long_padding) return visionRand(500) + 900 - len;
  return visionRand(256);
}

buf::Buffer ApplyPadding(std::span<const std::uint8_t> content, std::uint8_t command,
                         std::optional<std::array<std::uint8_t, 16>>& uuid, bool long_padding) {
  const std::size_t len = content.size();
  const std::size_t pad = PaddingLength(len, long_padding);
  // 21 is the 16-byte UUID plus the 5-byte header; frames after the first leave the UUID's share
  // unused.
  auto b = buf::Buffer::New(21 + len + pad);
  if (uuid) {
    (void)b.Write(*uuid);
    uuid.reset();
  }
  // Both lengths are sent as 16 bits, so content must stay below 65536 bytes; pieces from
  // ReshapeLengths are far smaller.
  const std::uint8_t h[5] = {command, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len),
                             static_cast<std::uint8_t>(pad >> 8), static_cast<std::uint8_t>(pad)};
  (void)b.Write(h);
  (void)b.Write(content);
  std::memset(b.Extend(pad).data(), 0, pad);
  log::Debugln("XTLS Vision write padding: command={}, payloadLen={}, paddingLen={}", command, len, pad);
  return b;
}

std::vector<std::size_t> ReshapeLengths(std::span<const std::uint8_t> data) {
  std::vector<std::size_t> out;
  while (data.size() >= kMaxPiece) {
    const long i = visionFindLast(data, kTlsApplicationDataStart);
    // Cutting at a record start lets the next piece begin with application data, which the writing
    // side tests for. For 10000 bytes, a last record at 6000 gives 6000 and 4000; one at 9000 is
    // out of range and gives 4096 and 5904. A cut is at least 21 bytes, so the loop always
    // advances.
    const std::size_t cut = i >= 21 && i <= static_cast<long>(kMaxPiece) ? static_cast<std::size_t>(i) : 4096;
    out.push_back(cut);
    data = data.subspan(cut);
  }
  out.push_back(data.size());
  return out;
}

Result<net::ConnPtr> NewConn(net::ConnPtr vless_conn, net::ConnPtr secured, const std::array<std::uint8_t, 16>& uuid) {
  SecureStream* found = nullptr;
  std::shared_ptr<void> holder;
  // The walk goes on after a match, so the deepest secure stream reached wins. It stops at the
  // first layer whose reader cannot be replaced.
  for (net::ConnPtr layer = secured; layer;) {
    if (auto* s = dynamic_cast<SecureStream*>(layer.get())) {
      found = s;
      holder = layer;
    } else if (auto t = std::dynamic_pointer_cast<tls::Conn>(layer)) {
      auto adapter = std::make_shared<TLSStream>(std::move(t));
      found = adapter.get();
      holder = std::move(adapter);
    }
    if (!layer->ReaderReplaceable()) break;
    layer = layer->Upstream();
  }
  if (!found) {
    const auto& t = *secured;
    log::Warnln("vision: not a valid supported TLS connection: {}", typeid(t).name());
    return Fail(kNoSecureStream);
  }
  if (found->IsTLS()) {
    // An unfinished handshake only logs a warning and skips the version check; a finished one must
    // be TLS 1.3.
    if (!found->HandshakeComplete()) {
      log::Warnln("vision: TLS connection not handshake complete: {}", "tls connection not handshake complete");
    } else if (found->Version() != 0x0304) {
      return Fail(kNeedsTLS13);
    }
  }
  auto net_conn = found->NetConn();
  // found is a plain pointer, so holder goes into the connection with it to keep the stream or its
  // adapter alive.
  return std::make_shared<VisionConn>(std::move(vless_conn), std::move(holder), found, std::move(net_conn), uuid);
}

}  // namespace drovane::transport::vless::vision
