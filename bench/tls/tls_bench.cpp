// Handshakes per second and bulk download throughput of our TLS 1.3 client
// and of OpenSSL's, one connection at a time over blocking loopback sockets
// to the same openssl s_server (X25519, AES-128-GCM, an EC P-256 leaf).
// Rounds alternate the two clients (which goes first alternates too); medians
// and the ratio ours/OpenSSL's are printed, for wall-clock rates and for the
// client's own CPU time (the server runs in its own process, so the CPU
// figures show the client's cost alone, less disturbed by a busy machine).
//
//   tls_bench [rounds, default 5] [handshakes per round, default 200] [MiB per transfer, default 256]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "peer.h"
#include "platform/tls/client.h"

namespace {

namespace fs = std::filesystem;
namespace pt = platform::tls;
using Clock = std::chrono::steady_clock;

// CPU time of all this process's threads, in seconds; differences between two calls are what
// count.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A wall-clock rate and the client CPU time per unit.
struct Rate {
  // Handshakes or MiB a second, depending on which function filled it.
  double per_second;
  // Seconds per handshake, or per GiB downloaded.
  double cpu_per_unit;
};

// Gives a connected blocking socket that the caller must close; any failure ends the program, so
// callers need no check. Both clients connect through it and so share the same socket options.
int dial(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  // Without this, Nagle's algorithm could hold back a small handshake record while earlier data is
  // unacknowledged.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// send may take only part of the bytes, so it repeats until all are gone. With n = 0 it succeeds
// at once, which lets flush run on an empty output. MSG_NOSIGNAL turns a closed peer into a false
// result instead of SIGPIPE.
bool send_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Our client over a socket: records are opened in place in the read buffer.
class Ours {
 public:
  explicit Ours(std::uint16_t port) : fd_(dial(port)) {
    pt::ClientConfig cfg;
    // In TLS's numbering 0x1d is X25519 and 0x1301 is TLS_AES_128_GCM_SHA256, the same pair that
    // openssl_ctx and the server are held to; change all three together.
    cfg.hello = pt::DefaultClientHello("peer.test", {}, {0x1d});
    cfg.hello.cipher_suites = {0x1301};
    client_ = std::make_unique<pt::Client>(std::move(cfg));
    buf_.resize(1 << 18);
  }
  ~Ours() { close(fd_); }

  // Sends the first flight, then handles records one at a time until the client reports it is
  // connected. step sends whatever a record calls for; the last flush covers output still left.
  bool handshake() {
    if (!client_->Start() || !flush()) return false;
    while (!client_->Connected())
      if (!step(nullptr)) return false;
    return flush();
  }
  bool write(std::string_view s) {
    // Sealing is done in place: the buffer has room for the text plus the record overhead, the
    // text goes just after the header, and the record is then cut to the length the seal returns.
    // The text must fit in one TLS record, 16,384 bytes at most.
    std::vector<std::uint8_t> rec(pt::RecordCipher::Overhead() + s.size());
    std::memcpy(rec.data() + pt::kRecordHeaderLen, s.data(), s.size());
    rec.resize(client_->SealApplicationData(rec, s.size()));
    return send_all(fd_, rec.data(), rec.size());
  }
  // Application bytes until close_notify or the end of the stream.
  std::size_t drain() {
    std::size_t total = 0;
    // A refused record or a broken connection ends the loop just like a normal close, so the
    // caller has to compare the total with what it expected.
    while (step(&total)) {
      if (closed_) break;
    }
    return total;
  }

 private:
  bool flush() {
    auto& out = client_->Output();
    bool ok = send_all(fd_, out.data(), out.size());
    // Output is a reference to the client's own buffer; left uncleared, the same bytes would go
    // out again on the next flush.
    out.clear();
    return ok;
  }
  // Handles one record, reading more when none is whole.
  bool step(std::size_t* data) {
    for (;;) {
      const std::size_t have = end_ - start_;
      if (have >= pt::kRecordHeaderLen) {
        // The record length is big-endian in header bytes 3 and 4: 0x01 0x17 is 279, and with the
        // 5 header bytes the record spans 284.
        const std::size_t len = pt::kRecordHeaderLen + ((std::size_t{buf_[start_ + 3]} << 8) | buf_[start_ + 4]);
        if (have >= len) {
          auto r = client_->HandleRecord(std::span<std::uint8_t>(buf_.data() + start_, len));
          start_ += len;
          if (!r) return false;
          if (r->event == pt::Client::Event::kData && data) *data += r->data.size();
          if (r->event == pt::Client::Event::kClosed) closed_ = true;
          if (!client_->Output().empty() && !flush()) return false;
          return true;
        }
      }
      // With under 32 KiB free at the end, the unfinished record moves to the front. If start_ is
      // 0 there is room anyway, as a 16-bit length cannot fill 256 KiB. So recv is never given a
      // zero size, whose result of 0 would look like the end of the stream.
      if (start_ > 0 && buf_.size() - end_ < (1 << 15)) {
        std::memmove(buf_.data(), buf_.data() + start_, have);
        start_ = 0;
        end_ = have;
      }
      ssize_t n = recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (n <= 0) return false;
      end_ += static_cast<std::size_t>(n);
    }
  }

  int fd_;
  std::unique_ptr<pt::Client> client_;
  std::vector<std::uint8_t> buf_;
  // Bytes from start_ up to end_ are received but not yet handled; start_ never passes end_.
  std::size_t start_ = 0, end_ = 0;
  bool closed_ = false;
};

SSL_CTX* openssl_ctx() {
  // Built at the first connection and then shared by all later ones, so setting up the context is
  // not paid for in each handshake.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(c, "TLS_AES_128_GCM_SHA256");
    SSL_CTX_set1_groups_list(c, "X25519");
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    return c;
  }();
  return ctx;
}

// Has the same constructor, handshake, write and drain as Ours, which is what lets the two
// measuring templates take either class.
class Theirs {
 public:
  explicit Theirs(std::uint16_t port) : fd_(dial(port)), ssl_(SSL_new(openssl_ctx())) {
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "peer.test");
  }
  ~Theirs() {
    SSL_free(ssl_);
    // SSL_set_fd leaves the socket with the caller, so SSL_free does not close it.
    close(fd_);
  }
  bool handshake() { return SSL_connect(ssl_) == 1; }
  bool write(std::string_view s) { return SSL_write(ssl_, s.data(), static_cast<int>(s.size())) > 0; }
  std::size_t drain() {
    std::size_t total = 0;
    // Kept between calls, so a transfer does not pay for allocating it; the same 256 KiB as the
    // buffer in Ours.
    static std::vector<char> buf(1 << 18);
    for (;;) {
      int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    return total;
  }

 private:
  int fd_;
  SSL* ssl_;
};

template <class C>
Rate handshakes_per_second(std::uint16_t port, int n) {
  auto t0 = Clock::now();
  const double c0 = cpu_seconds();
  for (int i = 0; i < n; ++i) {
    // A fresh connection each time, closed at the end of the pass, so connecting, set-up and
    // teardown count in both clients' figures.
    C c(port);
    if (!c.handshake()) {
      std::fprintf(stderr, "handshake failed\n");
      std::exit(1);
    }
  }
  return {n / std::chrono::duration<double>(Clock::now() - t0).count(), (cpu_seconds() - c0) / n};
}

// MiB/s and client CPU seconds per GiB.
template <class C>
Rate mib_per_second(std::uint16_t port, std::size_t expect) {
  C c(port);
  if (!c.handshake() || !c.write("GET /big HTTP/1.0\r\n\r\n")) std::exit(1);
  // The clock starts after the handshake and the request, leaving only the download in the figure.
  auto t0 = Clock::now();
  const double c0 = cpu_seconds();
  std::size_t got = c.drain();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - c0;
  // The count includes the HTTP response header, so a whole transfer is somewhat above expect;
  // only a lower count is an error.
  if (got < expect) {
    std::fprintf(stderr, "short transfer: %zu of %zu\n", got, expect);
    std::exit(1);
  }
  // 256 MiB in 0.5 s gives 512 MiB/s; 0.1 s of CPU for that quarter GiB gives 0.4 s per GiB.
  return {got / secs / (1 << 20), cpu / (static_cast<double>(got) / (1 << 30))};
}

// Sorts its own copy. An even count gives the upper of the two middle figures, 3 for {1, 2, 3, 4}.
// v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int handshakes = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::size_t mib = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 256;

  const fs::path dir = fs::temp_directory_path() / ("tls-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string d = dir.string();
  auto run = [](const std::vector<std::string>& a) {
    auto r = kalvento::testing::Run(a);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.output.c_str());
      std::exit(1);
    }
  };
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
       d + "/key.pem", "-out", d + "/cert.pem", "-days", "2", "-subj", "/CN=peer.test"});
  {
    // The enclosing block closes the stream, so the file is completely written before the server
    // starts.
    std::ofstream big(dir / "big", std::ios::binary);
    std::vector<char> chunk(1 << 20, 'x');
    for (std::size_t i = 0; i < mib; ++i) big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  const std::uint16_t port = kalvento::testing::FreePort(kalvento::testing::Proto::TCP);
  // -WWW serves files from the working folder.
  auto server = kalvento::testing::Peer::Start(
      {"sh", "-c", "cd '" + d + "' && exec openssl s_server -quiet -accept 127.0.0.1:" + std::to_string(port) +
                       " -WWW -tls1_3 -ciphersuites TLS_AES_128_GCM_SHA256 -groups X25519 -cert cert.pem -key key.pem"});
  // The shell that starts the server replaces itself through exec, so this pid is s_server's own
  // and Stop reaches it directly.
  if (!server || !kalvento::testing::WaitPort(server->pid(), kalvento::testing::Proto::TCP, port)) {
    std::fprintf(stderr, "s_server did not start\n");
    return 1;
  }

  std::vector<double> hs_ours, hs_theirs, bulk_ours, bulk_theirs;
  std::vector<double> hs_cpu_ours, hs_cpu_theirs, bulk_cpu_ours, bulk_cpu_theirs;
  for (int r = 0; r < rounds; ++r) {
    Rate ho, ht, bo, bt;
    // Rounds 1, 3 and 5 begin with our client, the even ones with OpenSSL's.
    if (r % 2 == 0) {
      ho = handshakes_per_second<Ours>(port, handshakes);
      ht = handshakes_per_second<Theirs>(port, handshakes);
      bo = mib_per_second<Ours>(port, mib << 20);
      bt = mib_per_second<Theirs>(port, mib << 20);
    } else {
      ht = handshakes_per_second<Theirs>(port, handshakes);
      ho = handshakes_per_second<Ours>(port, handshakes);
      bt = mib_per_second<Theirs>(port, mib << 20);
      bo = mib_per_second<Ours>(port, mib << 20);
    }
    hs_ours.push_back(ho.per_second), hs_theirs.push_back(ht.per_second);
    bulk_ours.push_back(bo.per_second), bulk_theirs.push_back(bt.per_second);
    hs_cpu_ours.push_back(ho.cpu_per_unit), hs_cpu_theirs.push_back(ht.cpu_per_unit);
    bulk_cpu_ours.push_back(bo.cpu_per_unit), bulk_cpu_theirs.push_back(bt.cpu_per_unit);
    std::printf("round %d: handshakes/s ours %.0f openssl %.0f; MiB/s ours %.0f openssl %.0f\n", r + 1, hs_ours.back(),
                hs_theirs.back(), bulk_ours.back(), bulk_theirs.back());
  }
  const double h1 = median(hs_ours), h2 = median(hs_theirs), b1 = median(bulk_ours), b2 = median(bulk_theirs);
  // The targets are only printed; a ratio below them does not change the exit code.
  std::printf("median handshakes/s: ours %.0f, openssl %.0f, ratio %.2f (target >= 0.80)\n", h1, h2, h1 / h2);
  std::printf("median download MiB/s: ours %.0f, openssl %.0f, ratio %.2f (target >= 0.90)\n", b1, b2, b1 / b2);
  const double hc1 = median(hs_cpu_ours), hc2 = median(hs_cpu_theirs);
  const double bc1 = median(bulk_cpu_ours), bc2 = median(bulk_cpu_theirs);
  // For a cost, lower is better, so the ratio is turned over: 100 us for ours against 80 us gives
  // 0.80, and above 1 still means ours is faster.
  std::printf("median client CPU per handshake: ours %.0f us, openssl %.0f us, speed ratio %.2f\n", hc1 * 1e6,
              hc2 * 1e6, hc2 / hc1);
  std::printf("median client CPU per GiB: ours %.2f s, openssl %.2f s, speed ratio %.2f\n", bc1, bc2, bc2 / bc1);
  // The server works from inside this folder, so it is stopped before the folder is removed.
  server->Stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
