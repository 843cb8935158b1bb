#include "testing/h3_get.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace kalvento::testing {
namespace asio = boost::asio;
using platform::quic::Bytes;
using platform::quic::QuicError;
using platform::quic::Reader;
using platform::quic::StreamPtr;

namespace {

constexpr std::uint64_t kData = 0x00, kHeaders = 0x01, kSettings = 0x04;

void Frame(Bytes& out, std::uint64_t type, ByteView payload) {
  platform::quic::AppendVarint(out, type);
  platform::quic::AppendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

// A QPACK string literal without Huffman coding (7-bit prefix integer).
void Literal(Bytes& out, std::string_view s, std::uint8_t first_bits, int prefix_bits) {
  const std::uint64_t max = (1u << prefix_bits) - 1;
  std::uint64_t n = s.size();
  if (n < max) {
    out.push_back(static_cast<std::uint8_t>(first_bits | n));
  } else {
    out.push_back(static_cast<std::uint8_t>(first_bits | max));
    n -= max;
    while (n >= 128) {
      out.push_back(static_cast<std::uint8_t>(0x80 | (n & 0x7f)));
      n >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(n));
  }
  out.insert(out.end(), s.begin(), s.end());
}

QuicError H3Error(std::string text) { return QuicError{0x101, std::move(text), true, false}; }

// Reads every frame of a stream; headers and data go to the callbacks.
struct FrameReader {
  StreamPtr s;
  Bytes buf;
  std::size_t pos = 0;
  bool eof = false;
  Task<bool> Fill() {
    if (pos > 0 && pos == buf.size()) {
      buf.clear();
      pos = 0;
    }
    std::uint8_t tmp[65536];
    auto n = co_await s->Read(tmp);
    if (!n) co_return false;
    if (*n == 0) {
      eof = true;
      co_return false;
    }
    buf.insert(buf.end(), tmp, tmp + *n);
    co_return true;
  }
  // The next frame's type and length; false at the end.
  Task<bool> Header(std::uint64_t& type, std::uint64_t& len) {
    for (;;) {
      Reader r(ByteView(buf).subspan(pos));
      if (r.Varint(type) && r.Varint(len)) {
        pos += r.Pos();
        co_return true;
      }
      if (!co_await Fill()) co_return false;
    }
  }
  // Hands len bytes of payload to fn, in pieces as they come.
  Task<bool> Payload(std::uint64_t len, const std::function<void(ByteView)>& fn) {
    while (len > 0) {
      if (pos == buf.size() && !co_await Fill()) co_return false;
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, buf.size() - pos));
      fn(ByteView(buf).subspan(pos, n));
      pos += n;
      len -= n;
    }
    co_return true;
  }
};

Task<void> Drain(StreamPtr s) {
  std::uint8_t tmp[4096];
  for (;;) {
    auto n = co_await s->Read(tmp);
    if (!n || *n == 0) break;
  }
}

Task<void> DrainUni(ConnPtr conn) {
  for (;;) {
    auto s = co_await conn->AcceptStream(false);
    if (!s) break;
    asio::co_spawn(conn->executor(), Drain(*s), asio::detached);
  }
}

}  // namespace

void FillPattern(std::uint64_t offset, std::span<std::uint8_t> out) {
  // The product's byte repeats every 2^21 offsets and the other term is
  // constant over each MiB, so a table and one XOR per MiB give the same
  // bytes at the cost of a copy: a file served from the page cache costs
  // its server no more.
  constexpr std::size_t kPeriod = std::size_t{1} << 21, kRun = std::size_t{1} << 20;
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> t(kPeriod);
    for (std::size_t i = 0; i < kPeriod; ++i) t[i] = static_cast<std::uint8_t>((i * std::uint64_t{2654435761u}) >> 13);
    return t;
  }();
  for (std::size_t i = 0; i < out.size();) {
    const std::uint64_t o = offset + i;
    const std::size_t k = std::min<std::size_t>(out.size() - i, kRun - (o & (kRun - 1)));
    const std::uint8_t x = static_cast<std::uint8_t>(o >> 20);
    const std::uint8_t* from = table.data() + (o & (kPeriod - 1));
    std::uint8_t* to = out.data() + i;
    // Eight bytes a step: -O2 leaves a byte loop scalar.
    const std::uint64_t x8 = x * std::uint64_t{0x0101010101010101};
    std::size_t j = 0;
    for (; j + 8 <= k; j += 8) {
      std::uint64_t w;
      std::memcpy(&w, from + j, 8);
      w ^= x8;
      std::memcpy(to + j, &w, 8);
    }
    for (; j < k; ++j) to[j] = from[j] ^ x;
    i += k;
  }
}

void WritePatternFile(const std::string& path, std::uint64_t n) {
  std::ofstream f(path, std::ios::binary);
  std::vector<std::uint8_t> buf(1 << 20);
  for (std::uint64_t off = 0; off < n; off += buf.size()) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), n - off));
    FillPattern(off, std::span<std::uint8_t>(buf.data(), k));
    f.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(k));
  }
}

Task<platform::quic::Status> H3Start(ConnPtr conn) {
  auto ctl = conn->OpenStream(false);
  if (!ctl) co_return std::unexpected(ctl.error());
  Bytes b = {0x00};  // control stream
  Frame(b, kSettings, {});
  auto w = co_await (*ctl)->Write(b);
  if (!w) co_return std::unexpected(w.error());
  asio::co_spawn(conn->executor(), DrainUni(conn), asio::detached);
  co_return platform::quic::Status{};
}

Task<Result<H3Response>> H3Get(ConnPtr conn, std::string authority, std::string path,
                               std::function<void(ByteView)> on_body) {
  auto st = co_await conn->OpenStreamSync(true);
  if (!st) co_return std::unexpected(st.error());
  StreamPtr s = *st;
  Bytes fields = {0x00, 0x00, 0xd1 /* :method GET */, 0xd7 /* :scheme https */};
  // Literals with a static name reference (01NT and a 4-bit index), then the value.
  fields.push_back(0x50);  // :authority
  Literal(fields, authority, 0x00, 7);
  fields.push_back(0x51);  // :path
  Literal(fields, path, 0x00, 7);
  Bytes req;
  Frame(req, kHeaders, fields);
  auto w = co_await s->Write(req);
  if (!w) co_return std::unexpected(w.error());
  (void)s->CloseWrite();
  FrameReader fr{s, {}};
  H3Response resp;
  std::uint64_t type = 0, len = 0;
  while (co_await fr.Header(type, len)) {
    if (type == kHeaders) {
      Bytes h;
      if (!co_await fr.Payload(len, [&](ByteView b) { h.insert(h.end(), b.begin(), b.end()); }))
        co_return std::unexpected(H3Error("response headers cut short"));
      // Prefix (two bytes with no dynamic table), then :status as an indexed
      // static field: 24 (103), 25 (200), 26 (304), 27 (404), 28 (503).
      if (h.size() < 3) co_return std::unexpected(H3Error("response headers too short"));
      static const int kStatus[] = {103, 200, 304, 404, 503};
      const std::uint8_t f = h[2];
      if ((f & 0xc0) == 0xc0 && (f & 0x3f) >= 24 && (f & 0x3f) <= 28) resp.status = kStatus[(f & 0x3f) - 24];
      else resp.status = -1;
    } else if (type == kData) {
      if (!co_await fr.Payload(len, [&](ByteView b) {
            resp.body_bytes += b.size();
            on_body(b);
          }))
        co_return std::unexpected(H3Error("response body cut short"));
    } else {
      if (!co_await fr.Payload(len, [](ByteView) {})) break;
    }
  }
  if (!fr.eof) co_return std::unexpected(H3Error("response stream failed"));
  co_return resp;
}

namespace {
Task<void> Respond(StreamPtr s, std::uint64_t body_len,
                   std::function<void(std::uint64_t, std::span<std::uint8_t>)> make_body) {
  // The request: read to its end; its fields are not looked at.
  std::uint8_t tmp[4096];
  for (;;) {
    auto n = co_await s->Read(tmp);
    if (!n) co_return;
    if (*n == 0) break;
  }
  Bytes head;
  const std::uint8_t status[] = {0x00, 0x00, 0xd9};  // :status 200
  Frame(head, kHeaders, status);
  platform::quic::AppendVarint(head, kData);
  platform::quic::AppendVarint(head, body_len);
  if (!co_await s->Write(head)) co_return;
  std::vector<std::uint8_t> chunk(256 * 1024);
  for (std::uint64_t off = 0; off < body_len;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), body_len - off));
    make_body(off, std::span<std::uint8_t>(chunk.data(), n));
    if (!co_await s->Write(std::span<const std::uint8_t>(chunk.data(), n))) co_return;
    off += n;
  }
  (void)s->CloseWrite();
}
}  // namespace

Task<void> H3Serve(ConnPtr conn, std::uint64_t body_len,
                   std::function<void(std::uint64_t, std::span<std::uint8_t>)> make_body) {
  if (!co_await H3Start(conn)) co_return;
  for (;;) {
    auto s = co_await conn->AcceptStream(true);
    if (!s) break;
    asio::co_spawn(conn->executor(), Respond(*s, body_len, make_body), asio::detached);
  }
}

}  // namespace kalvento::testing
