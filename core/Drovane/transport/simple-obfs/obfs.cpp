/*
 * Dresses the start of a connection as an HTTP upgrade to WebSocket or as a TLS handshake, and
 * carries the payload inside unchanged. After the first exchange HTTP passes raw bytes, while TLS
 * goes on in application data records. Client and server are matched pairs: the TLS readers skip
 * fixed byte counts that makeClientHelloMsg and makeServerHello produce, so the two sides must
 * change together. First read and first write are tracked by separate flags. HTTP readers gather
 * the head in head_ and hand out what lies behind it through rest_; TLS readers keep their place
 * in a recordReader, so a read can resume inside a record.
 */
#include "transport/simple-obfs/obfs.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "common/utils/base64.h"
#include "ntp/time.h"
#include "transport/internal/io.h"

namespace drovane::transport::obfs {

namespace {

void obfsRand(std::span<std::uint8_t> p) { (void)RAND_bytes(p.data(), static_cast<int>(p.size())); }

// Uniform in [0, n).
int obfsIntn(int n) {
  std::uint32_t v = 0;
  obfsRand({reinterpret_cast<std::uint8_t*>(&v), sizeof v});
  return static_cast<int>(v % static_cast<std::uint32_t>(n));
}

// The nginx version the fake answer names, drawn once per process.
struct serverVersion {
  int minor = obfsIntn(11);
  int patch = obfsIntn(12);
};
const serverVersion& obfsVersion() {
  // Built on first use and then shared, so each answer of the process names the same version, with
  // minor from 0 to 10 and patch from 0 to 11.
  static const serverVersion v;
  return v;
}

// Big-endian, as TLS lengths are: 300 becomes 01 2C. Only the low 16 bits of n are kept, so
// callers have to stay below 65536.
void put16(std::vector<std::uint8_t>& v, std::size_t n) {
  v.push_back(static_cast<std::uint8_t>(n >> 8));
  v.push_back(static_cast<std::uint8_t>(n));
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t n) {
  put16(v, n >> 16);
  put16(v, n & 0xffff);
}
void putBytes(std::vector<std::uint8_t>& v, std::initializer_list<std::uint8_t> b) { v.insert(v.end(), b); }
void putRandom(std::vector<std::uint8_t>& v, std::size_t n) {
  const auto at = v.size();
  v.resize(at + n);
  obfsRand({v.data() + at, n});
}

std::span<const std::uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Where the blank line ending an HTTP head ends, or npos.
std::size_t headEnd(const std::vector<std::uint8_t>& v) {
  static constexpr std::string_view kBlank = "\r\n\r\n";
  auto it = std::search(v.begin(), v.end(), kBlank.begin(), kBlank.end());
  // The four bytes of the blank line are counted in, so the result is the index of the first body
  // byte: a match at 1 gives 5.
  return it == v.end() ? std::string_view::npos : static_cast<std::size_t>(it - v.begin()) + kBlank.size();
}

// Reads once more into the growing head, at most up to limit bytes in all.
Task<net::IoResult> growHead(net::Conn& c, std::vector<std::uint8_t>& head, std::size_t limit) {
  std::array<std::uint8_t, 4096> tmp;
  // Callers return before head reaches limit, so the subtraction cannot wrap and room is at least
  // 1.
  const std::size_t room = std::min(tmp.size(), limit - head.size());
  auto r = co_await c.Read(std::span(tmp).first(room));
  head.insert(head.end(), tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(r.n));
  co_return r;
}

// Pieces of at most kMaxTLSPiece bytes, each written by one(piece).
template <typename F>
Task<net::IoResult> writePieces(std::span<const std::uint8_t> p, F one) {
  // An empty p never calls one, so an empty first write sends no hello and leaves the first-write
  // flag set. On an error the result counts the finished pieces plus what one reported; the
  // callbacks here report 0 for a failed piece.
  std::size_t done = 0;
  while (done < p.size()) {
    const auto piece = p.subspan(done, std::min(kMaxTLSPiece, p.size() - done));
    auto r = co_await one(piece);
    if (r.err) co_return net::IoResult{done + r.n, std::move(r.err)};
    done += piece.size();
  }
  co_return net::IoResult{p.size(), {}};
}

// Sends header and payload in a single write, so 300 bytes go out behind 17 03 03 01 2C. The
// length field has 16 bits, and the callers pass pieces already bounded by kMaxTLSPiece. The
// header is left out of the returned count.
Task<net::IoResult> writeAppData(net::Conn& c, std::span<const std::uint8_t> p) {
  auto b = buf::Buffer::New(p.size() + 5);
  const std::uint8_t hdr[5] = {0x17, 0x03, 0x03, static_cast<std::uint8_t>(p.size() >> 8),
                               static_cast<std::uint8_t>(p.size())};
  (void)b.Write(hdr);
  (void)b.Write(p);
  auto r = co_await c.Write(b.Bytes());
  if (r.err) co_return net::IoResult{0, std::move(r.err)};
  co_return net::IoResult{p.size(), {}};
}

}  // namespace

// With 10 bytes held and room for 4, the calls return 4, 4 and 2; the last one resets both fields,
// so the next assignment to data starts at offset 0 again.
std::size_t pendingBytes::take(std::span<std::uint8_t> p) noexcept {
  const std::size_t n = std::min(p.size(), data.size() - off);
  std::memcpy(p.data(), data.data() + off, n);
  off += n;
  if (off >= data.size()) {
    data = {};
    off = 0;
  }
  return n;
}

namespace {
// Hands over what was read from the inner connection beyond the head. Whoever goes on to read that
// connection directly would otherwise miss these bytes.
std::optional<buf::Buffer> cachedOf(pendingBytes& rest) {
  if (rest.empty()) return std::nullopt;
  auto b = buf::Buffer::New(rest.data.size() - rest.off);
  (void)b.Write(std::span(rest.data).subspan(rest.off));
  rest = {};
  return b;
}
}  // namespace

// HTTP client.

HTTPObfs::HTTPObfs(net::ConnPtr conn, std::string host, std::string port)
    : obfsConn(std::move(conn)), host_(std::move(host)), port_(std::move(port)) {}

Task<net::IoResult> HTTPObfs::WritePayload(std::span<const std::uint8_t> p) {
  // The first payload travels as the body of the fake GET, with a Content-Length by which the
  // server finds its end. An empty first write sends the head without that header.
  if (!firstRequest_) co_return co_await inner_->Write(p);
  std::uint8_t key[16];
  obfsRand(key);
  // 80 is HTTP's default port and is left out of Host; another one is appended, as in host:8080.
  const std::string host = port_ == "80" ? host_ : fmt::format("{}:{}", host_, port_);
  std::string req = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nUser-Agent: curl/7.{}.{}\r\n", host, obfsIntn(54),
                                obfsIntn(2));
  if (!p.empty()) req += fmt::format("Content-Length: {}\r\n", p.size());
  req += fmt::format("Connection: Upgrade\r\nSec-Websocket-Key: {}\r\nUpgrade: websocket\r\n\r\n",
                     utils::Base64Encode(key, utils::kBase64Url));
  std::vector<std::uint8_t> out(req.begin(), req.end());
  out.insert(out.end(), p.begin(), p.end());
  // Cleared before the write, so a failed or interrupted one is not followed by a second request
  // head.
  firstRequest_ = false;
  auto r = co_await inner_->Write(out);
  co_return net::IoResult{p.size(), std::move(r.err)};
}

Task<net::IoResult> HTTPObfs::ReadPayload(std::span<std::uint8_t> p) {
  if (!rest_.empty()) co_return net::IoResult{rest_.take(p), {}};
  if (!firstResponse_) co_return co_await inner_->Read(p);
  for (;;) {
    // Only the blank line is sought; the status line and headers are not examined. The head may
    // take several reads, or calls, to arrive, and head_ keeps it between them.
    const auto end = headEnd(head_);
    if (end != std::string_view::npos) {
      firstResponse_ = false;
      rest_.data.assign(head_.begin() + static_cast<std::ptrdiff_t>(end), head_.end());
      head_ = {};
      // If the answer stopped right at the blank line, this returns 0 bytes without an error,
      // which the caller must not take for the end of the stream.
      co_return net::IoResult{rest_.take(p), {}};
    }
    // No blank line within the bound: this is no answer of ours.
    if (head_.size() >= kMaxHTTPHeader) co_return net::IoResult{0, kEOF};
    auto r = co_await growHead(*inner_, head_, kMaxHTTPHeader);
    // An error that came with the bytes completing the head does not end the read; the next pass
    // delivers what follows the head.
    if (r.err && headEnd(head_) == std::string_view::npos) co_return net::IoResult{0, std::move(r.err)};
  }
}

std::optional<buf::Buffer> HTTPObfs::ReadCached() { return cachedOf(rest_); }

// HTTP server.

Task<net::IoResult> HTTPObfsServer::ReadPayload(std::span<std::uint8_t> p) {
  if (!rest_.empty()) co_return net::IoResult{rest_.take(p), {}};
  if (!firstRequest_) co_return co_await inner_->Read(p);
  // A refusal is final: later reads end here without looking at the input again.
  if (refused_) co_return net::IoResult{0, kEOF};
  for (;;) {
    // Two stages share head_: until head_done_ it gathers the request head, afterwards the body.
    // Both fields outlive the call, so a read that was cut short carries on.
    if (!head_done_) {
      const auto end = headEnd(head_);
      if (end != std::string_view::npos) {
        const std::string_view text(reinterpret_cast<const char*>(head_.data()), end);
        // Request line: exactly GET; the Connection header's value exactly "Upgrade".
        bool ok = text.starts_with("GET ");
        bool upgrade = false, have_connection = false;
        std::size_t length = 0;
        std::size_t at = text.find("\r\n");
        const auto line_end = text.find("\r\n");
        if (text.substr(0, line_end).find(" HTTP/1.") == std::string_view::npos) ok = false;
        // at stands on the CRLF before the line to be read, so that line begins at at + 2. The
        // blank line at the end of the head comes out as an empty line and stops the loop.
        while (ok && at != std::string_view::npos && at + 2 < text.size()) {
          const auto next = text.find("\r\n", at + 2);
          const auto line = text.substr(at + 2, next - at - 2);
          at = next;
          if (line.empty()) break;
          const auto colon = line.find(':');
          if (colon == std::string_view::npos) {
            ok = false;
            break;
          }
          std::string name(line.substr(0, colon));
          std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
          auto value = line.substr(colon + 1);
          while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
          while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
          // Only the first Connection header decides; later ones change nothing.
          if (name == "connection" && !have_connection) {
            have_connection = true;
            upgrade = value == "Upgrade";
          } else if (name == "content-length") {
            std::size_t n = 0;
            if (value.empty()) ok = false;
            for (char c : value) {
              // Testing n before each multiplication keeps it at or below kMaxHTTPBody * 10 + 9
              // however many digits come. The check after the loop catches a value that passed the
              // bound on its last digit.
              if (c < '0' || c > '9' || n > kMaxHTTPBody) {
                ok = false;
                break;
              }
              n = n * 10 + static_cast<std::size_t>(c - '0');
            }
            if (n > kMaxHTTPBody) ok = false;
            length = n;
          }
        }
        // The caller sees a refused request as an end of stream, and this method sends nothing
        // back to the peer.
        if (!ok || !upgrade) {
          refused_ = true;
          head_ = {};
          co_return net::IoResult{0, kEOF};
        }
        // Bytes behind the blank line already belong to the body, so only the head is cut off.
        head_.erase(head_.begin(), head_.begin() + static_cast<std::ptrdiff_t>(end));
        head_done_ = true;
        body_len_ = length;
        continue;
      }
      if (head_.size() >= kMaxHTTPHeader) {
        refused_ = true;
        head_ = {};
        co_return net::IoResult{0, kEOF};
      }
      auto r = co_await growHead(*inner_, head_, kMaxHTTPHeader);
      if (r.err && headEnd(head_) == std::string_view::npos) co_return net::IoResult{0, std::move(r.err)};
      continue;
    }
    // head_ now holds the body read so far and maybe bytes behind it.
    if (head_.size() >= body_len_) {
      firstRequest_ = false;
      rest_.data = std::move(head_);
      head_ = {};
      co_return net::IoResult{rest_.take(p), {}};
    }
    // The body's length is the limit, so this asks for no byte beyond it: with 300 of 1000 held,
    // at most 700.
    auto r = co_await growHead(*inner_, head_, body_len_);
    // Content-Length promised these bytes, so an end of stream among them is unexpected; inside
    // the head it is passed on as it is.
    if (r.err && head_.size() < body_len_)
      co_return net::IoResult{0, r.err.is(kEOF) ? kUnexpectedEOF : std::move(r.err)};
  }
}

Task<net::IoResult> HTTPObfsServer::WritePayload(std::span<const std::uint8_t> p) {
  // The answer goes out in a write of its own before the payload, and the flag is cleared only
  // after that write succeeded.
  if (firstResponse_) {
    std::uint8_t key[16];
    obfsRand(key);
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S %Z", &tm);
    // The Accept value is random and not derived from the request's key; HTTPObfs skips the head
    // without checking it.
    const std::string head = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nServer: nginx/1.{}.{}\r\nDate: {}\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: {}\r\n\r\n",
        obfsVersion().minor, obfsVersion().patch, date, utils::Base64Encode(key, utils::kBase64Url));
    auto h = co_await inner_->Write(asBytes(head));
    if (h.err) co_return net::IoResult{0, std::move(h.err)};
    firstResponse_ = false;
  }
  co_return co_await inner_->Write(p);
}

std::optional<buf::Buffer> HTTPObfsServer::ReadCached() { return cachedOf(rest_); }

// TLS records.

Task<Result<std::size_t>> recordReader::Header(net::Conn& c) {
  // Drops skip_ bytes and then gathers a two-byte big-endian length. Progress is kept in the
  // members, so a call that was cut short can be repeated. active_ is cleared only when the length
  // is complete, which tells the caller to use Begin before the next record.
  std::array<std::uint8_t, 512> scratch;
  while (skip_ > 0) {
    auto r = co_await c.Read(std::span(scratch).first(std::min(skip_, scratch.size())));
    skip_ -= r.n;
    if (r.err && skip_ > 0) co_return Fail(r.err.is(kEOF) && r.n > 0 ? kUnexpectedEOF : r.err);
  }
  while (len_got_ < 2) {
    auto r = co_await c.Read(std::span(len_).subspan(len_got_));
    len_got_ += r.n;
    if (r.err && len_got_ < 2) co_return Fail(r.err);
  }
  active_ = false;
  co_return (std::size_t{len_[0]} << 8) | len_[1];
}

// Reading stops at the end of the record, so the next header is never handed out as payload. A
// short p leaves remain above 0, and the next call continues from there.
Task<net::IoResult> recordReader::Body(net::Conn& c, std::span<std::uint8_t> p) {
  auto r = co_await c.Read(p.first(std::min(p.size(), remain)));
  remain -= r.n;
  co_return r;
}

Task<net::IoResult> TLSObfs::ReadPayload(std::span<std::uint8_t> p) {
  if (rr_.remain > 0) co_return co_await rr_.Body(*inner_, p);
  if (!rr_.Active()) {
    // The fake ServerHello, the ChangeCipherSpec and the next record's type
    // and version, then the first payload's length.
    rr_.Begin(firstResponse_ ? 105 : 3);
    // Can be cleared before the skip is done, since the recordReader now remembers how much is
    // left of it.
    firstResponse_ = false;
  }
  auto len = co_await rr_.Header(*inner_);
  if (!len) co_return net::IoResult{0, len.error()};
  rr_.remain = *len;
  // An empty record gives 0 bytes and no error; the next call starts on the following header.
  if (*len == 0) co_return net::IoResult{};
  co_return co_await rr_.Body(*inner_, p);
}

Task<net::IoResult> TLSObfs::WritePayload(std::span<const std::uint8_t> p) {
  co_return co_await writePieces(p, [this](std::span<const std::uint8_t> piece) -> Task<net::IoResult> {
    // The first piece travels in the hello's session ticket, later ones in application data
    // records. The flag is cleared before the write, so a failed hello is not sent again.
    if (firstRequest_) {
      auto hello = makeClientHelloMsg(piece, server_);
      firstRequest_ = false;
      auto r = co_await inner_->Write(hello);
      co_return net::IoResult{r.err ? 0 : piece.size(), std::move(r.err)};
    }
    co_return co_await writeAppData(*inner_, piece);
  });
}

// Takes the client's hello as a series of skip, length and body steps, with phase_ naming the
// current one. The ticket is delivered as payload, the server name and all behind it are dropped,
// and ordinary records follow.
Task<net::IoResult> TLSObfsServer::ReadPayload(std::span<std::uint8_t> p) {
  for (;;) {
    if (rr_.remain > 0) {
      if (phase_ == Phase::kHelloTail) {
        // The rest of the hello is dropped, not delivered.
        std::array<std::uint8_t, 256> scratch;
        auto r = co_await rr_.Body(*inner_, scratch);
        if (r.err) co_return net::IoResult{0, std::move(r.err)};
        continue;
      }
      co_return co_await rr_.Body(*inner_, p);
    }
    if (!rr_.Active()) {
      switch (phase_) {
        // Made up in makeClientHelloMsg of record header 5, handshake header 4, version 2, random
        // 32, session id 33, cipher suites 58, compression 2, extensions length 2 and ticket type
        // 2.
        case Phase::kTicket: rr_.Begin(140); break;  // the hello up to the session ticket's length
        case Phase::kTicketBody:
          // The ticket is delivered: the server_name's headers up to the name's length.
          phase_ = Phase::kRestOfHello;
          // Extension type 2, extension length 2, list length 2 and name type 1.
          rr_.Begin(7);
          break;
        // This phase ends as soon as its length is read, so there is nothing to begin.
        case Phase::kRestOfHello: break;
        case Phase::kHelloTail:
        case Phase::kRecords:
          phase_ = Phase::kRecords;
          rr_.Begin(3);
          break;
      }
    }
    auto len = co_await rr_.Header(*inner_);
    if (!len) co_return net::IoResult{0, len.error()};
    rr_.remain = *len;
    switch (phase_) {
      case Phase::kTicket: phase_ = Phase::kTicketBody; break;
      case Phase::kRestOfHello:
        // The host name and the five fixed extensions behind it.
        phase_ = Phase::kHelloTail;
        // The extensions take 8, 14, 36, 4 and 4 bytes, 66 in all. Counting them with the name
        // lets the branch at the top of the loop drop both together.
        rr_.remain = *len + 66;
        continue;
      default: break;
    }
    if (*len == 0) co_return net::IoResult{};
    co_return co_await rr_.Body(*inner_, p);
  }
}

Task<net::IoResult> TLSObfsServer::WritePayload(std::span<const std::uint8_t> p) {
  co_return co_await writePieces(p, [this](std::span<const std::uint8_t> piece) -> Task<net::IoResult> {
    // The first piece follows the fake ServerHello and ChangeCipherSpec in the same write, as a
    // record of handshake type.
    if (firstResponse_) {
      auto hello = makeServerHello(piece);
      firstResponse_ = false;
      auto r = co_await inner_->Write(hello);
      co_return net::IoResult{r.err ? 0 : piece.size(), std::move(r.err)};
    }
    co_return co_await writeAppData(*inner_, piece);
  });
}

// The lengths are nested and worked out in advance from d and h. The fixed parts take 217 bytes:
// less the 5-byte record header that is 212, less the 4-byte handshake header 208, and the
// extensions have 79. With d = 100 and h = 10 the message has 327 bytes and the fields say 322,
// 318 and 189. d + h + 212 must fit in 16 bits.
std::vector<std::uint8_t> makeClientHelloMsg(std::span<const std::uint8_t> data, const std::string& server) {
  const std::size_t d = data.size(), h = server.size();
  std::vector<std::uint8_t> v;
  v.reserve(d + h + 217);
  putBytes(v, {0x16, 0x03, 0x01});
  put16(v, d + h + 212);
  // 0x01 is the ClientHello type and 0x00 the top byte of a 24-bit length, whose lower two bytes
  // follow.
  putBytes(v, {0x01, 0x00});
  put16(v, d + h + 208);
  putBytes(v, {0x03, 0x03});
  put32(v, static_cast<std::uint32_t>(
               std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count()));
  putRandom(v, 28);
  v.push_back(32);
  putRandom(v, 32);
  // 28 suites of two bytes each. Adding or removing one changes this number, the fixed lengths
  // above and the 140 bytes that TLSObfsServer skips.
  put16(v, 56);
  for (std::uint16_t s : {0xC02C, 0xC030, 0x009F, 0xCCA9, 0xCCA8, 0xCCAA, 0xC02B, 0xC02F, 0x009E, 0xC024,
                          0xC028, 0x006B, 0xC023, 0xC027, 0x0067, 0xC00A, 0xC014, 0x0039, 0xC009, 0xC013,
                          0x0033, 0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0x00FF})
    put16(v, s);
  putBytes(v, {0x01, 0x00});
  put16(v, d + h + 79);
  // The session ticket extension carries the payload as its value. It has to stay first, because
  // the server looks for its length right behind the first 140 bytes.
  putBytes(v, {0x00, 0x23});
  put16(v, d);
  v.insert(v.end(), data.begin(), data.end());
  putBytes(v, {0x00, 0x00});
  // The name has h bytes, its list entry adds a type byte and two length bytes, and the list's own
  // length adds two more: for h = 10 the fields are 15, 13 and 10.
  put16(v, h + 5);
  put16(v, h + 3);
  v.push_back(0);
  put16(v, h);
  v.insert(v.end(), server.begin(), server.end());
  putBytes(v, {0x00, 0x0B, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02});
  putBytes(v, {0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18});
  // Fifteen algorithms of two bytes make 0x1E, and the list's length field brings the extension to
  // 0x20.
  putBytes(v, {0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E});
  for (std::uint16_t a : {0x0601, 0x0602, 0x0603, 0x0501, 0x0502, 0x0503, 0x0401, 0x0402, 0x0403, 0x0301, 0x0302,
                          0x0303, 0x0201, 0x0202, 0x0203})
    put16(v, a);
  putBytes(v, {0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00});
  return v;
}

// All that stands before the length of data is fixed at 105 bytes, the count TLSObfs skips on its
// first read: a ServerHello record of 96, a ChangeCipherSpec record of 6 and 3 bytes of the next
// header.
std::vector<std::uint8_t> makeServerHello(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> v;
  v.reserve(107 + data.size());
  // 0x5B is 91, the record without its 5-byte header, and 0x57 is 87, the same without the 4-byte
  // handshake header. Both hold only while the fields below keep their sizes.
  putBytes(v, {0x16, 0x03, 0x01, 0x00, 0x5B, 0x02, 0x00, 0x00, 0x57, 0x03, 0x03});
  put32(v, static_cast<std::uint32_t>(std::time(nullptr)));
  putRandom(v, 28);
  v.push_back(32);
  putRandom(v, 32);
  putBytes(v, {0xCC, 0xA8, 0x00, 0x00, 0x00});
  putBytes(v, {0xFF, 0x01, 0x00, 0x01, 0x00, 0x00, 0x17, 0x00, 0x00, 0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});
  // The last record has handshake type here, unlike those of writeAppData; TLSObfs skips the type
  // byte unread, so both are taken alike.
  putBytes(v, {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03});
  put16(v, data.size());
  v.insert(v.end(), data.begin(), data.end());
  return v;
}

net::ConnPtr NewHTTPObfs(net::ConnPtr conn, std::string host, std::string port) {
  return std::make_shared<HTTPObfs>(std::move(conn), std::move(host), std::move(port));
}
net::ConnPtr NewTLSObfs(net::ConnPtr conn, std::string server) {
  return std::make_shared<TLSObfs>(std::move(conn), std::move(server));
}
net::ConnPtr NewHTTPObfsServer(net::ConnPtr conn) { return std::make_shared<HTTPObfsServer>(std::move(conn)); }
net::ConnPtr NewTLSObfsServer(net::ConnPtr conn) { return std::make_shared<TLSObfsServer>(std::move(conn)); }

}  // namespace drovane::transport::obfs
