/*
 * Cuts long-header packets into padded frames on the way out and puts them together again on the
 * way in. GeckoConn looks at the top bit of the first byte: WriteTo sends marked packets through
 * GeckoFragment, and ReadFrom feeds marked datagrams to its GeckoReassembler until one completes a
 * packet. The reassembler keeps partial packets in a list by age, with an index by key and a count
 * by source, and these three must change together.
 */
#include "transport/hysteria2/gecko.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "transport/hysteria2/limits.h"

namespace drovane::transport::hysteria2 {

namespace {

// Uniform in [lo, hi].
std::size_t randIn(std::size_t lo, std::size_t hi) {
  // An empty or reversed range gives lo, so callers need not check their bounds.
  if (hi <= lo) return lo;
  std::uint64_t r = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r);
  return lo + static_cast<std::size_t>(r % (hi - lo + 1));
}

}  // namespace

// Zeros are replaced before the check, so min 1300 with max 0 is refused, because 1300 exceeds the
// default of 1200.
Result<GeckoSizes> NewGeckoSizes(int min, int max) {
  const int lo = min == 0 ? 512 : min;
  const int hi = max == 0 ? 1200 : max;
  if (lo < 1 || lo > hi || hi > 2048) return Fail(Error::New("gecko: invalid packet size range"));
  return GeckoSizes{static_cast<std::size_t>(lo), static_cast<std::size_t>(hi)};
}

// The frame count is random between the fewest that fit and 8. A packet of 1200 bytes with max
// 1200 and overhead 8 has room for 1187 bytes per frame, so it needs at least 2.
std::vector<std::vector<std::uint8_t>> GeckoFragment(std::span<const std::uint8_t> packet, std::uint8_t msg_id,
                                                     const GeckoSizes& sizes, std::size_t overhead) {
  const std::size_t len = packet.size();
  const std::size_t fixed = overhead + kGeckoHeaderLen;
  // Chunk room within the largest size; a size too small for the header
  // still carries a byte per frame (the frames then exceed it).
  const std::size_t room = sizes.max > fixed ? sizes.max - fixed : 1;
  std::size_t least = std::max(kGeckoMinChunks, (len + room - 1) / room);
  least = std::min(least, kGeckoMaxChunks);
  // There are never more frames than bytes, so each chunk of a nonempty packet holds at least one
  // byte, which the receiver insists on.
  const std::size_t n = std::min(randIn(least, kGeckoMaxChunks), std::max<std::size_t>(len, 1));
  // If 8 frames are too few for the room, the cap grows: 16000 bytes in 8 frames need 2000 each.
  const std::size_t cap = std::max(room, (len + n - 1) / n);

  std::vector<std::size_t> chunk(n, len / n);
  // The remainder goes to the first chunks: 10 bytes in 3 frames start as 4, 3, 3.
  for (std::size_t i = 0; i < len % n; ++i) ++chunk[i];
  // Random cuts: move bytes between neighbours within [1, cap].
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto a = static_cast<std::ptrdiff_t>(chunk[i]), b = static_cast<std::ptrdiff_t>(chunk[i + 1]);
    const auto c = static_cast<std::ptrdiff_t>(cap);
    // A positive m moves bytes to the right neighbour, a negative one to the left. With both
    // chunks at 600 and a cap of 1187, m lies between -587 and 587.
    const std::ptrdiff_t lo = std::max(a - c, 1 - b), hi = std::min(a - 1, c - b);
    if (hi < lo) continue;
    const auto m = lo + static_cast<std::ptrdiff_t>(randIn(0, static_cast<std::size_t>(hi - lo)));
    chunk[i] = static_cast<std::size_t>(a - m);
    chunk[i + 1] = static_cast<std::size_t>(b + m);
  }

  std::vector<std::vector<std::uint8_t>> frames;
  frames.reserve(n);
  std::size_t at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t bare = kGeckoHeaderLen + chunk[i];
    // With min 512, max 1200, overhead 8 and a chunk of 100, bare is 105 and the frame is drawn
    // from 504 to 1192, so the padding is 399 to 1087 bytes.
    const std::size_t lo = std::max(sizes.min > overhead ? sizes.min - overhead : 0, bare);
    const std::size_t hi = std::max(sizes.max > overhead ? sizes.max - overhead : 0, lo);
    const std::size_t pad = randIn(lo, hi) - bare;
    std::vector<std::uint8_t> f(bare + pad);
    f[0] = kGeckoFlags;
    f[1] = msg_id;
    // Index 1 of 3 frames gives 0x13. Both numbers fit in four bits because n is at most 8.
    f[2] = static_cast<std::uint8_t>((i << 4) | n);
    f[3] = static_cast<std::uint8_t>(pad >> 8);
    f[4] = static_cast<std::uint8_t>(pad);
    if (pad) RAND_bytes(f.data() + kGeckoHeaderLen, static_cast<int>(pad));
    std::memcpy(f.data() + kGeckoHeaderLen + pad, packet.data() + at, chunk[i]);
    at += chunk[i];
    frames.push_back(std::move(f));
  }
  return frames;
}

// The list entry goes last, since it owns the key and source strings used for the other two. A
// count that reaches zero is removed, so old senders leave nothing behind.
void GeckoReassembler::erase(Iter it) {
  if (auto s = perSource_.find(it->source); s != perSource_.end() && --s->second == 0) perSource_.erase(s);
  byKey_.erase(it->key);
  order_.erase(it);
}

// Entries stay in order of arrival, so expiry can stop at the first one still young enough. This
// relies on now not going backwards between calls.
std::optional<std::vector<std::uint8_t>> GeckoReassembler::Add(const std::string& source,
                                                               std::span<const std::uint8_t> frame,
                                                               Clock::time_point now) {
  while (!order_.empty() && now - order_.front().born >= kGeckoTTL) erase(order_.begin());
  if (frame.size() < kGeckoHeaderLen || frame[0] != kGeckoFlags) return std::nullopt;
  const std::uint8_t id = frame[1], idx = frame[2] >> 4, total = frame[2] & 0x0f;
  const std::size_t pad = (std::size_t{frame[3]} << 8) | frame[4];
  // Padding that reaches the end of the frame leaves no chunk, and rejecting it here also keeps
  // the subspan below in range.
  if (total == 0 || idx >= total || kGeckoHeaderLen + pad >= frame.size()) return std::nullopt;
  const auto chunk = frame.subspan(kGeckoHeaderLen + pad);
  if (chunk.size() > kGeckoMaxPacket) return std::nullopt;
  if (total == 1) return std::vector<std::uint8_t>(chunk.begin(), chunk.end());

  std::string key = source;
  key.push_back('\0');
  key.push_back(static_cast<char>(id));
  auto found = byKey_.find(key);
  // A message ID come round again with another count starts afresh.
  if (found != byKey_.end() && found->second->total != total) {
    erase(found->second);
    found = byKey_.end();
  }
  Iter e;
  if (found == byKey_.end()) {
    // A sender at its limit loses its own oldest packet, not one from another sender.
    if (perSource_[source] >= kGeckoMaxPerSource) {
      auto oldest = std::find_if(order_.begin(), order_.end(), [&](const Entry& x) { return x.source == source; });
      if (oldest != order_.end()) erase(oldest);
    }
    if (order_.size() >= kGeckoMaxTotal) erase(order_.begin());
    order_.push_back(Entry{key, source, now, total, 0, 0, std::vector<std::vector<std::uint8_t>>(total)});
    e = std::prev(order_.end());
    byKey_.emplace(std::move(key), e);
    ++perSource_[source];
  } else {
    e = found->second;
  }
  if (e->have & (1u << idx)) return std::nullopt;
  e->bytes += chunk.size();
  // The limit applies to the sum of the chunks, and passing it discards the whole packet.
  if (e->bytes > kGeckoMaxPacket) {
    erase(e);
    return std::nullopt;
  }
  e->have |= static_cast<std::uint16_t>(1u << idx);
  e->chunks[idx].assign(chunk.begin(), chunk.end());
  // With a total of 3 the packet is complete when have is 7, whatever order the frames came in.
  if (e->have != (1u << total) - 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(e->bytes);
  for (const auto& c : e->chunks) out.insert(out.end(), c.begin(), c.end());
  erase(e);
  return out;
}

GeckoConn::GeckoConn(net::PacketConnPtr inner, GeckoSizes sizes, std::size_t overhead)
    : inner_(std::move(inner)), sizes_(sizes), overhead_(overhead), readBuf_(65535) {
  RAND_bytes(&nextID_, 1);
}

Task<net::PacketResult> GeckoConn::ReadFrom(std::span<std::uint8_t> p) {
  for (;;) {
    auto r = co_await inner_->ReadFrom(readBuf_);
    if (r.err) co_return net::PacketResult{0, std::move(r.addr), std::move(r.err)};
    if (r.n == 0) co_return r;
    const auto got = std::span<const std::uint8_t>(readBuf_).first(r.n);
    if (!(got[0] & 0x80)) {
      r.n = std::min(r.n, p.size());
      std::memcpy(p.data(), got.data(), r.n);
      co_return r;
    }
    auto whole = reassembly_.Add(r.addr ? r.addr->String() : std::string(), got, GeckoReassembler::Clock::now());
    // An incomplete packet, or one too large for p, is not reported, so a single call may consume
    // many datagrams.
    if (!whole || whole->size() > p.size()) continue;
    std::memcpy(p.data(), whole->data(), whole->size());
    r.n = whole->size();
    ++reassembled_;
    co_return r;
  }
}

Task<net::IoResult> GeckoConn::WriteTo(std::span<const std::uint8_t> p, net::AddrPtr addr) {
  if (p.empty() || !(p[0] & 0x80)) co_return co_await inner_->WriteTo(p, std::move(addr));
  // The ID is one byte and wraps from 255 to 0.
  auto frames = GeckoFragment(p, nextID_++, sizes_, overhead_);
  for (const auto& f : frames) {
    auto w = co_await inner_->WriteTo(f, addr);
    // Frames sent before the error stay sent, and the receiver drops the partial packet when it
    // expires or is displaced.
    if (w.err) co_return net::IoResult{0, w.err};
  }
  // Reports the caller's byte count, not the larger number of bytes sent as frames.
  co_return net::IoResult{p.size(), {}};
}

}  // namespace drovane::transport::hysteria2
