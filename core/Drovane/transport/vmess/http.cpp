/*
 * Wraps a connection so that its first write goes out behind an HTTP request head and the peer's
 * answer head is dropped before the first payload is returned. The two directions keep separate
 * state: a read does not wait for the request to be sent, and a write does not wait for the
 * answer. Once a direction has finished its handshake, it passes straight to the inner connection,
 * and the layer reports it as replaceable.
 */
#include "transport/vmess/http.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "common/buf/buf.h"
#include "common/net/layer.h"

namespace drovane::transport::vmess {

namespace {

// Gives an index below n. For n = 0 it returns 0 and avoids the division, but that index is not
// valid, so callers test for an empty list first.
std::size_t httpPick(std::size_t n) {
  std::uint32_t v = 0;
  (void)RAND_bytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
  return n == 0 ? 0 : v % n;
}

// Turns "user-agent" or "USER-AGENT" into "User-Agent". The configured names may come in any case,
// while the comparisons in WritePayload are exact.
std::string httpCanonical(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (auto& c : out) {
    c = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

class httpConn final : public net::CodecLayer {
 public:
  httpConn(net::ConnPtr conn, HTTPConfig cfg) : CodecLayer(std::move(conn)), cfg_(std::move(cfg)) {}

  // Bytes read along with the answer head must be drained first; a reader that bypassed this layer
  // earlier would lose them.
  bool ReaderReplaceable() const override { return answered_ && rest_off_ >= rest_.size(); }
  bool WriterReplaceable() const override { return whandshake_; }

  // Hands the leftover out once and clears it, so a later read cannot deliver the same bytes
  // again.
  std::optional<buf::Buffer> ReadCached() override {
    if (rest_off_ >= rest_.size()) return std::nullopt;
    auto b = buf::Buffer::New(rest_.size() - rest_off_);
    (void)b.Write(std::span(rest_).subspan(rest_off_));
    rest_ = {};
    rest_off_ = 0;
    return b;
  }

  Task<net::IoResult> WritePayload(std::span<const std::uint8_t> p) override {
    if (whandshake_) co_return co_await inner_->Write(p);
    const std::string path = cfg_.Path.empty() ? "/" : cfg_.Path[httpPick(cfg_.Path.size())];
    std::string host = cfg_.Host, agent;
    std::string headers;
    for (const auto& [name, values] : cfg_.Headers) {
      if (values.empty()) continue;  // nothing to pick from: no header
      const auto canon = httpCanonical(name);
      const auto& value = values[httpPick(values.size())];
      // Host and User-Agent have their own lines in the request, so they replace those values
      // instead of being added a second time.
      if (canon == "Host") {
        host = value;
        continue;
      }
      if (canon == "User-Agent") {
        agent = value;
        continue;
      }
      if (canon == "Content-Length") continue;
      headers += fmt::format("{}: {}\r\n", canon, value);
    }
    // Content-Length counts only this first payload; later writes follow it raw.
    std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nContent-Length: {}\r\n{}\r\n",
                                  cfg_.Method.empty() ? "GET" : cfg_.Method, path, host,
                                  agent.empty() ? "Go-http-client/1.1" : agent, p.size(), headers);
    std::vector<std::uint8_t> out(req.begin(), req.end());
    out.insert(out.end(), p.begin(), p.end());
    auto r = co_await inner_->Write(out);
    if (r.err) co_return net::IoResult{0, std::move(r.err)};
    // Set only after the write succeeds, and the result counts p alone, not the request head.
    whandshake_ = true;
    co_return net::IoResult{p.size(), {}};
  }

  // The first read gathers the answer up to its blank line, over as many
  // segments as it takes; any status is accepted.
  Task<net::IoResult> ReadPayload(std::span<std::uint8_t> p) override {
    if (rest_off_ < rest_.size()) co_return net::IoResult{take(p), {}};
    if (answered_) co_return co_await inner_->Read(p);
    std::array<std::uint8_t, 4096> tmp;
    for (;;) {
      // The search covers all bytes gathered so far, so a blank line split between two reads is
      // still found. The view is rebuilt each round because the insert below may move the buffer.
      const std::string_view text(reinterpret_cast<const char*>(head_.data()), head_.size());
      if (const auto at = text.find("\r\n\r\n"); at != std::string_view::npos) {
        answered_ = true;
        rest_.assign(head_.begin() + static_cast<std::ptrdiff_t>(at + 4), head_.end());
        head_ = {};
        rest_off_ = 0;
        // Nothing came behind the head, so read on instead of returning zero bytes without an
        // error.
        if (rest_.empty()) co_return co_await inner_->Read(p);
        co_return net::IoResult{take(p), {}};
      }
      // Checked after the search, so a head that ends exactly at the bound still passes. The read
      // below is capped to the space left, so head_ never grows beyond it.
      if (head_.size() >= kMaxHTTPObfsHead) co_return net::IoResult{0, Error::New("http obfs: answer head too long")};
      auto r = co_await inner_->Read(std::span(tmp).first(std::min(tmp.size(), kMaxHTTPObfsHead - head_.size())));
      head_.insert(head_.end(), tmp.begin(), tmp.begin() + static_cast<std::ptrdiff_t>(r.n));
      // Bytes delivered together with an error are searched first. An end of stream before any
      // answer byte stays a plain EOF; after some, it is unexpected.
      if (r.err && r.n == 0) co_return net::IoResult{0, r.err.is(kEOF) && !head_.empty() ? kUnexpectedEOF : r.err};
    }
  }

 private:
  std::size_t take(std::span<std::uint8_t> p) {
    const std::size_t n = std::min(p.size(), rest_.size() - rest_off_);
    std::memcpy(p.data(), rest_.data() + rest_off_, n);
    rest_off_ += n;
    if (rest_off_ >= rest_.size()) {
      rest_ = {};
      rest_off_ = 0;
    }
    return n;
  }

  HTTPConfig cfg_;
  bool whandshake_ = false;
  bool answered_ = false;
  std::vector<std::uint8_t> head_;
  std::vector<std::uint8_t> rest_;
  std::size_t rest_off_ = 0;
};

}  // namespace

net::ConnPtr StreamHTTPConn(net::ConnPtr conn, HTTPConfig cfg) {
  return std::make_shared<httpConn>(std::move(conn), std::move(cfg));
}

}  // namespace drovane::transport::vmess
