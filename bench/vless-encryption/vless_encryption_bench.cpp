// VLESS encryption in one run, both ends in this process on one io thread:
//
//  1. CommonConn records of 8 KiB writes, sealed and opened, AES-256-GCM and
//     ChaCha20-Poly1305, against `openssl speed -evp` at 8,192 bytes (opening
//     against `openssl speed -decrypt`; all per CPU-second). Opening includes
//     copying the records off the stream, from a cache-resident wire as
//     openssl speed works on a hot buffer; that copy alone is shown beside it,
//     and the AEAD alone per record, and the cipher streaming one endless
//     message in this process as openssl speed does (ChaCha20-Poly1305 pays
//     a Poly1305 key and its set-up per record, AES-GCM almost nothing).
//     openssl speed (3.0) runs AES-GCM a record at a time (nonce, data,
//     final, tag each 8 KiB) but ChaCha20-Poly1305 as one endless message
//     with or without -aead; so beside it stands the library's own
//     per-record sequence through its generic layer (nonce, header as
//     additional data, data, final, tag), the fair reference for both.
//     Last, the layer and the endless message in turns of a few
//     milliseconds, a ratio the host's drift between seconds does not move
//     (the reference of ChaCha20-Poly1305's figure; AES-256-GCM's endless
//     message is not openssl speed's).
//  2. Handshakes per CPU-second: 1-RTT and 0-RTT (one X25519 hop) against
//     TLS 1.3 (X25519, ECDSA P-256) between our TLS client and
//     component/tls/server, each over a fresh loopback connection, a kind's
//     handshakes one after another in one task on the io thread.
//  3. Bulk: MiB through CommonConn against the same through TLS 1.3, in turns.
//  4. Memory per idle encrypted connection (both ends, a read pending on each).
//  5. ML-KEM-768 decapsulation of valid against tampered ciphertexts.
//
//   vless_encryption_bench [MiB for the bulk run, default 1024] [handshakes, default 300] [idle connections, default 500]
//   (VLESS_ENC_BENCH_RECORDS_ONLY=1 runs part 1 alone, VLESS_ENC_BENCH_HANDSHAKES_ONLY=1
//   part 2 alone, VLESS_ENC_BENCH_LOOP=layer-seal|aead-seal|layer-open|aead-open one
//   loop of the record rounds alone, ChaCha20-Poly1305 unless VLESS_ENC_BENCH_AES=1, for profiling;
//   VLESS_ENC_BENCH_TURNS_ONLY=1 with RECORDS_ONLY runs only the turns of part 1;
//   VLESS_ENC_BENCH_GENERIC=1 seals and opens through the library's generic cipher layer)

#include <openssl/evp.h>
#include <sodium.h>
#include <time.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bench/stats.h"
#include "common/async/io_pool.h"
#include "common/net/socket.h"
#include "common/net/testutil.h"
#include "common/utils/base64.h"
#include "component/tls/client.h"
#include "component/tls/server.h"
#include "platform/crypto/mlkem.h"
#include "testing/task.h"
#include "transport/internal/io.h"
#include "transport/vless/encryption/common.h"
#include "transport/vless/encryption/handshake.h"

using namespace drovane;
namespace enc = drovane::transport::vless::encryption;
namespace kt = kalvento::testing;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// openssl speed's rate at 8,192 bytes, in MB/s (10^6 bytes): sealing, or
// with decrypt opening, so that each side of ours meets its own reference.
double opensslSpeed(const std::string& cipher, bool decrypt) {
  const auto out = run(std::string("openssl speed ") + (decrypt ? "-decrypt " : "") + "-evp " + cipher +
                       " -bytes 8192 -seconds 2 2>/dev/null");
  const auto line = out.rfind('\n', out.size() - 2);
  const auto last = out.substr(line + 1);
  const auto k = last.rfind('k');
  const auto sp = last.rfind(' ', k);
  if (k == std::string::npos || sp == std::string::npos) return 0;
  return std::atof(last.substr(sp + 1, k - sp - 1).c_str()) / 1000.0;
}

// Discards what is written.
class Sink final : public net::testing::ScriptConn {
 public:
  using ScriptConn::ScriptConn;
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override { co_return net::IoResult{p.size(), {}}; }
};

// Hands out one buffer, then the end.
class Source final : public net::Conn {
 public:
  Source(Executor ex, const enc::Bytes& b) : ex_(std::move(ex)), b_(b) {}
  Executor executor() const override { return ex_; }
  Task<net::IoResult> Read(std::span<std::uint8_t> p) override {
    const std::size_t n = std::min(p.size(), b_.size() - at_);
    if (n == 0) co_return net::IoResult{0, kEOF};
    std::memcpy(p.data(), b_.data() + at_, n);
    at_ += n;
    co_return net::IoResult{n, {}};
  }
  Task<net::IoResult> Write(std::span<const std::uint8_t> p) override { co_return net::IoResult{p.size(), {}}; }
  Status Close() override { return {}; }
  net::AddrPtr LocalAddr() const override { return nullptr; }
  net::AddrPtr RemoteAddr() const override { return nullptr; }
  Status SetReadDeadline(net::Deadline) override { return {}; }
  Status SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  Executor ex_;
  const enc::Bytes& b_;
  std::size_t at_ = 0;
};

// Every AEAD of the record rounds has the same key, so that any of them opens the wire.
std::unique_ptr<enc::AEAD> benchAead(bool aes) {
  std::array<std::uint8_t, 96> k{};
  k.fill(7);
  return enc::NewAEAD(std::span<const std::uint8_t>(k).first(16), k, aes);
}

void keyed(enc::CommonConn& c, bool aes) {
  c.UnitedKey.fill(7);
  c.Aead = benchAead(aes);
  c.PeerAead = benchAead(aes);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

constexpr std::size_t kSealRecords = 100000;
constexpr int kOpenPasses = 3200;

// The loops of the record rounds, each alone for profiling (see main).
void sealLayer(const Executor& ex, bool aes, const std::vector<std::uint8_t>& chunk, std::size_t n) {
  auto sink = std::make_shared<Sink>(ex, std::deque<net::testing::ScriptConn::Bytes>{});
  auto w = enc::NewCommonConn(sink, aes);
  keyed(*w, aes);
  kt::RunOn(ex, [&]() -> Task<void> {
    for (std::size_t i = 0; i < n; ++i) (void)co_await w->Write(chunk);
  });
}

// The AEAD alone on the same records, with no layer around it: what
// OpenSSL asks for a nonce, the data and a tag per record.
void sealAead(bool aes, const std::vector<std::uint8_t>& chunk, std::size_t n) {
  auto a = benchAead(aes);
  std::vector<std::uint8_t> out(6 * (enc::kHeaderLen + 8192 + enc::kTagLen));
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* rec = out.data() + (i % 6) * (enc::kHeaderLen + 8192 + enc::kTagLen);
    enc::EncodeHeader(rec, 8192 + enc::kTagLen);
    a->Seal(rec + enc::kHeaderLen, nullptr, chunk, std::span<const std::uint8_t>(rec, enc::kHeaderLen));
  }
}

std::size_t openLayer(const Executor& ex, bool aes, const enc::Bytes& wire, int passes) {
  std::size_t got = 0;
  kt::RunOn(ex, [&]() -> Task<void> {
    // Reads of the relay's own size (kRelayBufferSize).
    std::vector<std::uint8_t> b(32768);
    for (int pass = 0; pass < passes; ++pass) {
      auto src = std::make_shared<Source>(ex, wire);
      auto r = enc::NewCommonConn(src, aes);
      keyed(*r, aes);
      for (;;) {
        auto res = co_await r->Read(b);
        got += res.n;
        if (res.err) break;
      }
    }
  });
  return got;
}

std::size_t openAead(bool aes, const enc::Bytes& wire, int passes) {
  std::vector<std::uint8_t> plain(8192);
  std::size_t opened = 0;
  for (int pass = 0; pass < passes; ++pass) {
    auto r = benchAead(aes);
    for (std::size_t at = 0; at + enc::kHeaderLen <= wire.size();) {
      const std::size_t len = std::size_t{wire[at + 3]} << 8 | wire[at + 4];
      if (!r->Open(plain.data(), nullptr, std::span<const std::uint8_t>(wire).subspan(at + enc::kHeaderLen, len),
                   std::span<const std::uint8_t>(wire).subspan(at, enc::kHeaderLen)))
        break;
      opened += len - enc::kTagLen;
      at += enc::kHeaderLen + len;
    }
  }
  return opened;
}

// 256 KiB of records (within one core's L2 here), opened again and again by
// fresh readers: like openssl speed's buffer it stays in cache, so the
// figure is the record layer's and not the memory's.
enc::Bytes recordWire(const Executor& ex, bool aes, const std::vector<std::uint8_t>& chunk) {
  auto rec = std::make_shared<net::testing::ScriptConn>(ex, std::deque<net::testing::ScriptConn::Bytes>{});
  auto g = enc::NewCommonConn(rec, aes);
  keyed(*g, aes);
  kt::RunOn(ex, [&]() -> Task<void> {
    for (int i = 0; i < 32; ++i) (void)co_await g->Write(chunk);
  });
  return rec->Written();
}

// The layer and the library's one endless message in turns of 512 records
// (some 4 MB, a few milliseconds) each: on a shared host the rate moves
// from one second to the next, and slices this short see the same machine,
// where the rounds above set seconds of openssl speed beside ours.
struct Turns {
  double seal, stream, open, stream_open;  // MB per CPU-second
};
Turns inTurns(const Executor& ex, bool aes, const std::vector<std::uint8_t>& chunk, const enc::Bytes& wire) {
  constexpr int kTurns = 200;
  constexpr std::size_t kRecords = 512;  // 16 passes over the 32-record wire
  const std::array<std::uint8_t, 32> key{};
  const EVP_CIPHER* cipher = aes ? EVP_aes_256_gcm() : EVP_chacha20_poly1305();
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
  (void)EVP_EncryptInit_ex(e, cipher, nullptr, key.data(), key.data());
  (void)EVP_DecryptInit_ex(d, cipher, nullptr, key.data(), key.data());
  std::vector<std::uint8_t> out(8192);
  double t[4] = {};
  std::size_t opened = 0;
  int len = 0;
  for (int turn = 0; turn < kTurns; ++turn) {
    auto t0 = cpuSeconds();
    sealLayer(ex, aes, chunk, kRecords);
    t[0] += cpuSeconds() - t0;
    t0 = cpuSeconds();
    for (std::size_t i = 0; i < kRecords; ++i)
      (void)EVP_EncryptUpdate(e, out.data(), &len, chunk.data(), static_cast<int>(chunk.size()));
    t[1] += cpuSeconds() - t0;
    t0 = cpuSeconds();
    opened += openLayer(ex, aes, wire, kRecords / 32);
    t[2] += cpuSeconds() - t0;
    t0 = cpuSeconds();
    for (std::size_t i = 0; i < kRecords; ++i)
      (void)EVP_DecryptUpdate(d, out.data(), &len, chunk.data(), static_cast<int>(chunk.size()));
    t[3] += cpuSeconds() - t0;
  }
  EVP_CIPHER_CTX_free(e);
  EVP_CIPHER_CTX_free(d);
  const double mb = kTurns * kRecords * 8192.0 / 1e6;
  return {mb / t[0], mb / t[1], static_cast<double>(opened) / 1e6 / t[2], mb / t[3]};
}

void records(const Executor& ex) {
  std::printf("1. CommonConn, 8 KiB writes (MB/s per CPU-second, one core; best and median of %d rounds)\n", 5);
  const std::vector<std::uint8_t> chunk(8192, 0x5a);
  for (bool aes : {true, false}) {
    const char* name = aes ? "aes-256-gcm" : "chacha20-poly1305";
    const enc::Bytes wire = recordWire(ex, aes, chunk);
    // Rounds interleave openssl speed and ours (the machine is shared).
    // Both are rates per CPU-second, as openssl speed reports by default.
    std::vector<double> ref, ref_open, seal, open, copy, aead_seal, aead_open, stream, evp_seal, evp_open;
    const int rounds = std::getenv("VLESS_ENC_BENCH_TURNS_ONLY") ? 0 : 5;
    for (int round = 0; round < rounds; ++round) {
      ref.push_back(opensslSpeed(name, false));
      ref_open.push_back(opensslSpeed(name, true));
      const std::size_t n = kSealRecords;
      auto t0 = cpuSeconds();
      sealLayer(ex, aes, chunk, n);
      seal.push_back(n * 8192.0 / (cpuSeconds() - t0) / 1e6);
      t0 = cpuSeconds();
      sealAead(aes, chunk, n);
      aead_seal.push_back(n * 8192.0 / (cpuSeconds() - t0) / 1e6);
      // The same cipher sealing one endless message, as openssl speed
      // does: no nonce, key block, finish or tag per 8 KiB.
      {
        std::vector<std::uint8_t> out(8192);
        const std::array<std::uint8_t, 32> key{};
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        (void)EVP_EncryptInit_ex(c, aes ? EVP_aes_256_gcm() : EVP_chacha20_poly1305(), nullptr, key.data(),
                                 key.data());
        int len = 0;
        t0 = cpuSeconds();
        for (std::size_t i = 0; i < n; ++i)
          (void)EVP_EncryptUpdate(c, out.data(), &len, chunk.data(), static_cast<int>(chunk.size()));
        stream.push_back(n * 8192.0 / (cpuSeconds() - t0) / 1e6);
        EVP_CIPHER_CTX_free(c);
      }
      t0 = cpuSeconds();
      std::size_t opened = openAead(aes, wire, kOpenPasses);
      aead_open.push_back(opened / (cpuSeconds() - t0) / 1e6);
      // The same records through the library's generic layer.
      const bool was_generic = std::exchange(enc::detail::aeadThroughGenericLayer, true);
      t0 = cpuSeconds();
      sealAead(aes, chunk, n);
      evp_seal.push_back(n * 8192.0 / (cpuSeconds() - t0) / 1e6);
      t0 = cpuSeconds();
      opened = openAead(aes, wire, kOpenPasses);
      evp_open.push_back(opened / (cpuSeconds() - t0) / 1e6);
      enc::detail::aeadThroughGenericLayer = was_generic;
      t0 = cpuSeconds();
      std::size_t got = openLayer(ex, aes, wire, kOpenPasses);
      open.push_back(got / (cpuSeconds() - t0) / 1e6);
      // The same wire only copied off the stream, as a socket's receive
      // does in the kernel: the share of opening that is delivery.
      got = 0;
      t0 = cpuSeconds();
      kt::RunOn(ex, [&]() -> Task<void> {
        std::vector<std::uint8_t> b(32768);
        for (int pass = 0; pass < kOpenPasses; ++pass) {
          Source src(ex, wire);
          for (;;) {
            auto res = co_await src.Read(b);
            got += res.n;
            if (res.err) break;
          }
        }
      });
      copy.push_back(got / (cpuSeconds() - t0) / 1e6);
    }
    auto best = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    // Opening without delivery: the time of the copy taken out.
    auto layer = [](double open_rate, double copy_rate) { return 1.0 / (1.0 / open_rate - 1.0 / copy_rate); };
    for (const bool use_best : {true, false}) {
      if (rounds == 0) break;
      auto pick = [&](const std::vector<double>& v) { return use_best ? best(v) : median(v); };
      std::printf("   %-18s %-7s seal %5.0f / openssl %5.0f = %.2f   open %5.0f / openssl -decrypt %5.0f = %.2f"
                  "   (copy alone %5.0f; open less copy %.2f)\n",
                  name, use_best ? "best:" : "median:", pick(seal), pick(ref), pick(seal) / pick(ref), pick(open),
                  pick(ref_open), pick(open) / pick(ref_open), pick(copy),
                  layer(pick(open), pick(copy)) / pick(ref_open));
      std::printf("   %-18s %-7s the AEAD alone per record: seal %5.0f (layer/AEAD %.2f)  open %5.0f (layer less copy/AEAD %.2f)\n",
                  "", "", pick(aead_seal), pick(seal) / pick(aead_seal), pick(aead_open),
                  layer(pick(open), pick(copy)) / pick(aead_open));
      std::printf("   %-18s %-7s one endless message in this process: seal %5.0f (AEAD per record/stream %.2f)\n", "", "",
                  pick(stream), pick(aead_seal) / pick(stream));
      std::printf("   %-18s %-7s the library's own sequence per record: seal %5.0f (layer/it %.2f, it/stream %.2f)"
                  "  open %5.0f (layer less copy/it %.2f)\n",
                  "", "", pick(evp_seal), pick(seal) / pick(evp_seal), pick(evp_seal) / pick(stream), pick(evp_open),
                  layer(pick(open), pick(copy)) / pick(evp_open));
    }
    const Turns turns = inTurns(ex, aes, chunk, wire);
    std::printf("   %-18s in turns of 512 records with one endless message in this process: seal %5.0f / %5.0f = %.2f"
                "   open %5.0f / decrypting %5.0f = %.2f\n",
                "", turns.seal, turns.stream, turns.seal / turns.stream, turns.open, turns.stream_open,
                turns.open / turns.stream_open);
  }
}

struct Pair {
  net::ConnPtr client, server;
};
// Closed in main while the io pool still runs (a static closed at exit
// found its reactor gone).
net::ListenerPtr pairListener;
// A fresh loopback connection, both ends, from a task on ex.
Task<Pair> newPair(const Executor& ex) {
  const auto lo = boost::asio::ip::make_address("127.0.0.1");
  auto& l = pairListener;
  if (!l) l = *net::ListenTcp(ex, boost::asio::ip::tcp::endpoint(lo, 0));
  auto port = static_cast<const netip::IPNetAddr&>(*l->Addr()).Port();
  auto c = co_await net::DialTcp(ex, boost::asio::ip::tcp::endpoint(lo, port));
  auto s = co_await l->Accept();
  co_return Pair{*c, *s};
}
Pair tcpPair(const Executor& ex) {
  return kt::RunOn(ex, [ex]() -> Task<Pair> { co_return co_await newPair(ex); });
}

std::string b64(std::span<const std::uint8_t> b) { return utils::Base64Encode(b, utils::kBase64RawUrl); }

struct Keys {
  enc::ClientInstancePtr client0, client1;
  enc::ServerInstancePtr server;
};
Keys instances(const std::string& mode) {
  std::array<std::uint8_t, 32> sk{}, pk{};
  sk.fill(3);
  crypto_scalarmult_base(pk.data(), sk.data());
  // Padding of one piece and no gaps: the figures are CPU, not timers.
  Keys k;
  k.client1 = *enc::NewClient("mlkem768x25519plus." + mode + ".1rtt.100-35-35." + b64(pk));
  k.client0 = *enc::NewClient("mlkem768x25519plus." + mode + ".0rtt.100-35-35." + b64(pk));
  k.server = *enc::NewServer("mlkem768x25519plus." + mode + ".600s.100-35-35." + b64(sk));
  return k;
}

tls::ServerConfigPtr tlsServer(const std::filesystem::path& dir) {
  const auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  run(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench.test -days 2 "
                  "-keyout {} -out {} 2>/dev/null",
                  key, cert));
  tls::ServerOptions opts;
  // As PEM texts: paths must lie under the kernel's home.
  opts.Certificate = run("cat " + cert);
  opts.PrivateKey = run("cat " + key);
  auto c = tls::NewServerConfig(opts);
  if (!c) {
    std::fprintf(stderr, "tls server: %s\n", c.error().text().c_str());
    std::exit(2);
  }
  return *c;
}

tls::Config tlsClient() {
  tls::Config cfg;
  cfg.ServerName = "bench.test";
  cfg.InsecureSkipVerify = true;
  cfg.MinVersion = 0x0304;
  return cfg;
}

// One handshake of the kind over a fresh connection, both ends on this
// task's thread; false on a failure.
Task<bool> oneHandshake(Executor ex, int kind, const Keys& k, const tls::ServerConfigPtr& tls_cfg) {
  auto p = co_await newPair(ex);
  bool a = false, b = false;
  auto client = [&]() -> Task<void> {
    if (kind == 2) {
      auto c = co_await tls::Client(p.client, tlsClient());
      a = c.has_value();
      co_return;
    }
    auto c = co_await (kind == 0 ? k.client1 : k.client0)->Handshake(p.client);
    if (!c) co_return;
    const std::uint8_t one = 1;
    a = !(co_await (*c)->Write(std::span(&one, 1))).err;
  };
  auto server = [&]() -> Task<void> {
    if (kind == 2) {
      auto s = co_await tls::Server(p.server, tls_cfg);
      b = s.has_value();
      co_return;
    }
    auto s = co_await k.server->Handshake(p.server);
    if (!s) co_return;
    std::uint8_t one = 0;
    b = static_cast<bool>(co_await transport::ReadFull(**s, std::span(&one, 1)));
  };
  co_await (client() && server());
  (void)p.client->Close();
  (void)p.server->Close();
  co_return a && b;
}

void handshakes(const Executor& ex, int n, const Keys& k, const tls::ServerConfigPtr& tls_cfg) {
  std::printf("2. handshakes per CPU-second (both ends in this process), %d each\n", n);
  // A ticket for the 0-RTT runs.
  kt::RunOn(ex, [&]() -> Task<void> { (void)co_await oneHandshake(ex, 1, k, tls_cfg); });
  double rate[3] = {};
  const char* names[3] = {"vless 1-RTT", "vless 0-RTT", "TLS 1.3"};
  for (int round = 0; round < 2; ++round) {
    for (int kind : {2, 0, 1}) {
      // A kind's handshakes run one after another in one task on the io
      // thread, as a server runs them: no thread hand-off per handshake.
      const double c0 = cpuSeconds();
      const int fails = kt::RunOn(ex, [&]() -> Task<int> {
        int f = 0;
        for (int i = 0; i < n; ++i) f += !co_await oneHandshake(ex, kind, k, tls_cfg);
        co_return f;
      });
      const double r = n / (cpuSeconds() - c0);
      rate[kind] = std::max(rate[kind], r);
      if (fails) std::printf("   %s: %d failed\n", names[kind], fails);
    }
  }
  for (int kind : {2, 0, 1}) std::printf("   %-12s %8.0f /s\n", names[kind], rate[kind]);
  std::printf("   1-RTT/TLS %.2f  0-RTT/1-RTT %.2f\n", rate[0] / rate[2], rate[1] / rate[0]);
}

// MiB from client to server; MB/s of wall time and CPU time per MiB.
std::pair<double, double> bulk(const Executor& ex, net::ConnPtr w, net::ConnPtr r, std::size_t mib) {
  const std::size_t total = mib << 20;
  const double c0 = cpuSeconds();
  const auto t0 = Clock::now();
  kt::RunOn(ex, [&]() -> Task<void> {
    auto writer = [&]() -> Task<void> {
      std::vector<std::uint8_t> b(65536, 0x33);
      for (std::size_t sent = 0; sent < total; sent += b.size())
        if ((co_await w->Write(b)).err) co_return;
    };
    auto reader = [&]() -> Task<void> {
      std::vector<std::uint8_t> b(65536);
      for (std::size_t got = 0; got < total;) {
        auto res = co_await r->Read(b);
        got += res.n;
        if (res.err) co_return;
      }
    };
    co_await (writer() && reader());
  });
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return {total / secs / 1e6, (cpuSeconds() - c0) / static_cast<double>(mib) * 1e3};
}

void throughput(const Executor& ex, std::size_t mib, const Keys& k, const tls::ServerConfigPtr& tls_cfg) {
  std::printf("3. bulk, %zu MiB, one direction, 3 rounds taking turns (MB/s wall, CPU ms per MiB)\n", mib);
  double rates[2][3]{};
  for (int turn = 0; turn < 6; ++turn) {
    const int round = turn / 2, kind = turn % 2;
    const char* what = kind == 0 ? "TLS 1.3" : "vless encryption";
    auto p = tcpPair(ex);
    net::ConnPtr a, b;
    kt::RunOn(ex, [&]() -> Task<void> {
      auto client = [&]() -> Task<void> {
        if (std::string_view(what) == "TLS 1.3") {
          if (auto c = co_await tls::Client(p.client, tlsClient())) a = *c;
        } else if (auto c = co_await k.client1->Handshake(p.client)) {
          a = *c;
        }
      };
      auto server = [&]() -> Task<void> {
        if (std::string_view(what) == "TLS 1.3") {
          if (auto s = co_await tls::Server(p.server, tls_cfg)) b = *s;
        } else if (auto s = co_await k.server->Handshake(p.server)) {
          b = *s;
        }
      };
      co_await (client() && server());
    });
    if (!a || !b) {
      std::printf("   %s: handshake failed\n", what);
      continue;
    }
    auto [rate, cpu] = bulk(ex, a, b, mib);
    rates[kind][round] = rate;
    std::printf("   %-18s %8.0f MB/s  %6.2f ms/MiB\n", what, rate, cpu);
    (void)a->Close();
    (void)b->Close();
  }
  for (int round = 0; round < 3; ++round)
    std::printf("   round %d: vless/TLS %.2f\n", round + 1, rates[1][round] / rates[0][round]);
}

void idle(const Executor& ex, int n, const Keys& k, const tls::ServerConfigPtr&) {
  std::printf("4. memory per idle connection, %d connections, both ends and a pending read on each\n", n);
  std::vector<net::ConnPtr> keep;
  const long before = kalvento::bench::residentKiB();
  for (int i = 0; i < n; ++i) {
    auto p = tcpPair(ex);
    kt::RunOn(ex, [&]() -> Task<void> {
      net::ConnPtr a, b;
      auto client = [&]() -> Task<void> {
        if (auto c = co_await k.client1->Handshake(p.client)) a = *c;
      };
      auto server = [&]() -> Task<void> {
        if (auto s = co_await k.server->Handshake(p.server)) b = *s;
      };
      co_await (client() && server());
      for (auto c : {a, b}) {
        if (!c) continue;
        keep.push_back(c);
        spawn(ex, [c]() -> Task<void> {
          std::vector<std::uint8_t> buf(16384);
          (void)co_await c->Read(buf);
        }, "idle read");
      }
    });
  }
  const long after = kalvento::bench::residentKiB();
  std::printf("   %.1f KiB per connection (client and server side together)\n",
              static_cast<double>(after - before) / n);
  for (auto& c : keep) (void)c->Close();
}

void decapsulation() {
  std::printf("5. ML-KEM-768 decapsulation (us each)\n");
  std::array<std::uint8_t, 64> seed{};
  seed.fill(1);
  auto kp = platform::crypto::MlKem768KeyGen(seed);
  auto e = platform::crypto::MlKem768Encapsulate(kp.public_key);
  auto bad = e->ciphertext;
  bad[100] ^= 1;
  double t[2] = {1e9, 1e9};
  for (int round = 0; round < 5; ++round) {
    for (int which = 0; which < 2; ++which) {
      const auto& ct = which == 0 ? e->ciphertext : bad;
      const auto t0 = Clock::now();
      for (int i = 0; i < 2000; ++i) (void)platform::crypto::MlKem768Decapsulate(kp.secret_key, ct);
      t[which] = std::min(t[which], std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / 2000);
    }
  }
  std::printf("   valid %.1f  tampered %.1f  ratio %.3f\n", t[0], t[1], t[1] / t[0]);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024;
  // A ticket takes 4,096 resumptions: two rounds of at most 2,000.
  const int n = argc > 2 ? std::clamp(std::atoi(argv[2]), 10, 2000) : 300;
  const int idle_n = argc > 3 ? std::max(10, std::atoi(argv[3])) : 500;
  if (sodium_init() < 0) return 2;
  IoPool pool(1);
  const auto ex = pool.at(0);
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("vless-enc-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  auto tls_cfg = tlsServer(dir);
  const Keys k = instances("native");
  enc::detail::aeadThroughGenericLayer = std::getenv("VLESS_ENC_BENCH_GENERIC") != nullptr;
  if (const char* loop = std::getenv("VLESS_ENC_BENCH_LOOP")) {
    const bool aes = std::getenv("VLESS_ENC_BENCH_AES") != nullptr;
    const std::vector<std::uint8_t> chunk(8192, 0x5a);
    const std::string what = loop;
    const enc::Bytes wire = recordWire(ex, aes, chunk);
    if (what == "layer-seal") sealLayer(ex, aes, chunk, kSealRecords);
    else if (what == "aead-seal") sealAead(aes, chunk, kSealRecords);
    else if (what == "layer-open") (void)openLayer(ex, aes, wire, kOpenPasses);
    else if (what == "aead-open") (void)openAead(aes, wire, kOpenPasses);
    else return 2;
    std::filesystem::remove_all(dir);
    return 0;
  }
  const bool handshakes_only = std::getenv("VLESS_ENC_BENCH_HANDSHAKES_ONLY") != nullptr;
  if (!handshakes_only) records(ex);
  if (std::getenv("VLESS_ENC_BENCH_RECORDS_ONLY")) return 0;
  handshakes(ex, n, k, tls_cfg);
  if (handshakes_only) {
    (void)k.server->Close();
    if (pairListener) (void)pairListener->Close();
    pairListener.reset();
    std::filesystem::remove_all(dir);
    return 0;
  }
  throughput(ex, mib, k, tls_cfg);
  idle(ex, idle_n, k, tls_cfg);
  decapsulation();
  (void)k.server->Close();
  if (pairListener) (void)pairListener->Close();
  pairListener.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
