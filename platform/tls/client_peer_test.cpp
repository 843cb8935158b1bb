// The client engine against openssl s_server on loopback, over a plain
// blocking socket with a receive time-out (the engine does no I/O itself).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/tls/client.h"
#include "testing/dissect.h"
#include "testing/made_once.h"
#include "testing/peer.h"
#include "testing/task.h"

namespace platform::tls {
namespace {

namespace fs = std::filesystem;
using kalvento::testing::Peer;
using kalvento::testing::Proto;

// Runs the client through whole connections and checks what both ends report: negotiated values,
// secrets, page text and alerts. Pki supplies certificates, ServerTest starts a server and builds
// the ClientConfig, and Session moves the bytes between the socket and the engine. Output() is
// sent to the server, and whole records cut from the received stream go to HandleRecord, whose
// steps the tests read. A server has to be running before a Session is made, because the
// constructor connects, and handshake() has to succeed before application data is written. The
// server's key log, its status page and tshark serve as independent witnesses.
std::string read_file(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Lower-case digits, because key_log and the secret checks compare these strings with the log's
// text exactly. The buffer holds two digits and the terminating zero.
std::string hex_of(ByteView b) {
  std::string out;
  char buf[3];
  for (auto c : b) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    out += buf;
  }
  return out;
}

// A CA, a leaf for peer.test (EC P-256) and a client key pair, made once.
class Pki {
 public:
  // The first call makes or copies the files; later calls share the one object, which lives until
  // the process exits.
  static const Pki& Get() {
    static Pki p;
    return p;
  }
  // Set even when making the files failed, so a test that reads one checks ok first. The names
  // have to match those the lambda in the constructor writes.
  fs::path dir, ca, ca_key, leaf, leaf_key, client, client_key, rsa_leaf, rsa_key;
  bool ok = false;

 private:
  Pki() {
    // The process ID keeps test processes that run side by side out of each other's directory.
    dir = fs::temp_directory_path() / ("ptls-pki-" + std::to_string(getpid()));
    fs::create_directories(dir);
    ca = dir / "ca.pem", ca_key = dir / "ca.key", leaf = dir / "leaf.pem", leaf_key = dir / "leaf.key";
    client = dir / "client.pem", client_key = dir / "client.key", rsa_leaf = dir / "rsa.pem", rsa_key = dir / "rsa.key";
    // Made once per build of this program (an RSA key is slow to make) and
    // copied for each test case's process.
    ok = kalvento::testing::CopyMadeOnce("pki", dir.string(), [](const std::string& d) {
      // Commands are joined with && below, so the first one that fails stops the rest and makes
      // the whole result false.
      auto run = [](const std::vector<std::string>& argv) { return kalvento::testing::Run(argv).ok(); };
      // The temporary stream is closed at the end of this statement, so openssl finds the file
      // complete. The name here is the one verify_with matches, and has to agree with the default
      // host in Config().
      std::ofstream(d + "/ext.cnf") << "subjectAltName=DNS:peer.test,IP:127.0.0.1\n";
      // These hide the members of the same name on purpose of place: they lie in d, where the
      // files are made, and not in dir, where this process gets its copy.
      const std::string ca = d + "/ca.pem", ca_key = d + "/ca.key";
      // The root comes first because each later signing reads its certificate and key, and each
      // request is made before it is signed. Both server leaves carry the same name and root, so a
      // test can swap EC for RSA without touching the verifier. The client key is on P-384, unlike
      // the server's P-256 leaf.
      return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", ca_key, "-out", ca, "-days", "30", "-subj", "/CN=Test Root"}) &&
             run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                  d + "/leaf.key", "-out", d + "/leaf.csr", "-subj", "/CN=peer.test"}) &&
             run({"openssl", "x509", "-req", "-in", d + "/leaf.csr", "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                  "-out", d + "/leaf.pem", "-days", "30", "-extfile", d + "/ext.cnf"}) &&
             run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/rsa.key", "-out",
                  d + "/rsa.csr", "-subj", "/CN=peer.test"}) &&
             run({"openssl", "x509", "-req", "-in", d + "/rsa.csr", "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                  "-out", d + "/rsa.pem", "-days", "30", "-extfile", d + "/ext.cnf"}) &&
             run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-384", "-nodes", "-keyout",
                  d + "/client.key", "-out", d + "/client.csr", "-subj", "/CN=client"}) &&
             run({"openssl", "x509", "-req", "-in", d + "/client.csr", "-CA", ca, "-CAkey", ca_key,
                  "-CAcreateserial", "-out", d + "/client.pem", "-days", "30"});
    });
  }
  ~Pki() {
    // With an error code the removal cannot throw out of a destructor. It also takes the nginx and
    // dissect directories made below dir.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Chain verification with OpenSSL's store: the test root and the host name.
Status verify_with(const fs::path& root, const std::string& host, const std::vector<Bytes>& chain) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_load_file(store, root.c_str());
  auto parse = [](const Bytes& der) {
    // d2i_X509 moves the pointer it is given past what it read, so it gets a local copy.
    const unsigned char* p = der.data();
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  };
  // The peer's own certificate comes first in the chain, which must not be empty.
  X509* leaf = parse(chain[0]);
  STACK_OF(X509)* rest = sk_X509_new_null();
  // The other certificates are handed over as untrusted: they can help to build a path to the root
  // but cannot end one.
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(rest, parse(chain[i]));
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, rest);
  // Makes the name check part of X509_verify_cert, so a wrong host fails there with its own error
  // text. It has to come after the init call, which sets up the parameters, and before the
  // verification.
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), host.c_str(), host.size());
  int ok = X509_verify_cert(ctx);
  // Copied out now, since the error code lives in the context freed on the next line.
  std::string why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  // The context refers to the store, the leaf and the stack without owning them, so it is freed
  // before they are.
  X509_STORE_CTX_free(ctx);
  sk_X509_pop_free(rest, X509_free);
  X509_free(leaf);
  X509_STORE_free(store);
  // X509_verify_cert returns 0 for a bad chain and may return a negative value for an internal
  // error; both count as a refusal.
  if (ok != 1) return Fail(Alert::kBadCertificate, why);
  return {};
}

// One TCP connection and the engine over it.
class Session {
 public:
  Session(std::uint16_t port, ClientConfig cfg) : client_(std::move(cfg)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // Ten seconds: a server that falls silent fails the test in next() instead of hanging it.
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A constructor has no result to return, so a failed connect is remembered here and reported
    // by handshake().
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Session() { close(fd_); }
  Client& client() { return client_; }

  // Sends everything the engine has queued. send() may take just a part, so the offset advances
  // until all is gone, and the queue is cleared only then. MSG_NOSIGNAL turns a write to a closed
  // connection into an error, where SIGPIPE would end the test process.
  bool flush() {
    auto& out = client_.Output();
    std::size_t off = 0;
    while (off < out.size()) {
      ssize_t n = send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    out.clear();
    return true;
  }

  // The next record's step; an error on failure or end of stream.
  Result<Client::Step> next() {
    // One recv() may bring half a record or several, so the buffer is tried first and the socket
    // is read only when no whole record is waiting.
    for (;;) {
      if (in_.size() >= kRecordHeaderLen) {
        // The length is the big-endian pair in header bytes 3 and 4: 0x01 0x2c is 300, so the
        // whole record takes 305 bytes.
        std::size_t len = kRecordHeaderLen + ((std::size_t{in_[3]} << 8) | in_[4]);
        if (in_.size() >= len) {
          // Kept in a member so the record's bytes stay in place after the return, until the next
          // call overwrites them.
          rec_.assign(in_.begin(), in_.begin() + static_cast<long>(len));
          in_.erase(in_.begin(), in_.begin() + static_cast<long>(len));
          auto s = client_.HandleRecord(rec_);
          // Also done when the step failed, so that an alert queued by the engine still reaches
          // the server; Tls12ServerIsRefusedClearly waits for the server to print it.
          flush();
          return s;
        }
      }
      // The size of one read and no limit on a record: a longer one grows in in_ over several
      // rounds.
      std::uint8_t buf[16384];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // Fail() leaves remote false, so tests can tell a dropped or silent connection from an alert
      // the server sent.
      if (n <= 0) return Fail(Alert::kInternalError, n == 0 ? "end of stream" : "receive failed or timed out");
      in_.insert(in_.end(), buf, buf + n);
    }
  }

  Status handshake() {
    if (!connected_) return Fail(Alert::kInternalError, "connect failed");
    auto s = client_.Start();
    if (!s) return s;
    // The hello has to leave before the loop, since next() begins by waiting for input.
    flush();
    // Stops as soon as the engine is connected. Bytes received beyond that point wait in in_ for
    // the next caller of next().
    while (!client_.Connected()) {
      auto step = next();
      if (!step) return std::unexpected(step.error());
    }
    return {};
  }

  void write(std::string_view text) {
    // Sealing works in place, so the buffer has room for header, text and trailer. The 18 bytes of
    // "GET / HTTP/1.0" with its two line ends go to offsets 5 to 22. The text has to fit into one
    // record.
    Bytes rec(RecordCipher::Overhead() + text.size());
    std::memcpy(rec.data() + kRecordHeaderLen, text.data(), text.size());
    // The call returns the finished record's length, and the buffer is cut to it before sending.
    rec.resize(client_.SealApplicationData(rec, text.size()));
    auto& out = client_.Output();
    // Appended behind what the engine has already queued. Protected records are numbered
    // implicitly, so they have to go out in the order they were sealed.
    out.insert(out.end(), rec.begin(), rec.end());
    flush();
  }

  // Application data until close_notify (or an error).
  Result<std::string> read_to_close() {
    // Steps with other events are passed over. An end of stream without close_notify is an error
    // here and loses the text gathered so far, which is why the gnutls-serv and nginx tests read
    // with loops of their own.
    std::string got;
    for (;;) {
      auto step = next();
      if (!step) return std::unexpected(step.error());
      if (step->event == Client::Event::kData) got.append(reinterpret_cast<const char*>(step->data.data()), step->data.size());
      if (step->event == Client::Event::kClosed) return got;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  Client client_;
  // in_ holds received bytes not yet handled and may end in a partial record; rec_ is the record
  // last given to the engine.
  Bytes in_, rec_;
};

// The NSS key log openssl s_server writes: label -> secret, for our random.
std::map<std::string, std::string> key_log(const fs::path& p, ByteView client_random) {
  // An unreadable log gives an empty map, since read_file then returns no text.
  std::map<std::string, std::string> out;
  std::istringstream in(read_file(p));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string label, random, secret;
    // Drops lines with fewer than three fields and those of other connections. If a label occurs
    // twice for our random, the later line wins.
    if (fields >> label >> random >> secret && random == hex_of(client_random)) out[label] = secret;
  }
  return out;
}

// Shared ground for the server tests. SetUp() starts no server, because the options differ from
// test to test; each body starts the one it needs.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PROGRAMS("openssl");
    ASSERT_TRUE(Pki::Get().ok);
    // The fixture's address tells the logs of one process apart, and the directory already differs
    // between processes.
    keylog_ = Pki::Get().dir / ("keylog-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
  }
  void TearDown() override {
    // The server is stopped before its log is removed, so it cannot write to it any more. peer_ is
    // null when nothing was started.
    if (peer_) peer_->Stop();
    std::error_code ec;
    // The error is ignored because the gnutls-serv and nginx tests write no key log.
    fs::remove(keylog_, ec);
  }
  void StartServer(std::vector<std::string> extra, bool rsa = false, std::string version = "-tls1_3") {
    const auto& pki = Pki::Get();
    // With -www the server answers a GET with a status page, which the tests search for signs of
    // what was negotiated.
    std::vector<std::string> options = {"-www", version, "-keylogfile", keylog_.string(),
                                        "-cert", rsa ? pki.rsa_leaf : pki.leaf, "-key", rsa ? pki.rsa_key : pki.leaf_key};
    options.insert(options.end(), extra.begin(), extra.end());
    std::string err;
    peer_ = kalvento::testing::StartOpensslServer(options, &port_, &err);
    ASSERT_TRUE(peer_) << err;
  }
  // gnutls-serv's status page with TLS 1.3 only and the given suite and group.
  void StartGnutls(const std::string& suite, const std::string& group) {
    const auto& pki = Pki::Get();
    std::string err;
    peer_ = kalvento::testing::StartOnFreePort(
        [&](std::uint16_t port) -> std::vector<std::string> {
          // Everything is removed from the priority list and one entry added back, so the server
          // has no choice left. With AES-256-GCM and GROUP-SECP384R1 the string ends in
          // "-CIPHER-ALL:+AES-256-GCM:-GROUP-ALL:+GROUP-SECP384R1".
          return {"gnutls-serv", "--http", "-p", std::to_string(port), "--x509certfile", pki.leaf.string(),
                  "--x509keyfile", pki.leaf_key.string(), "--priority",
                  "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+" + suite + ":-GROUP-ALL:+" + group};
        },
        Proto::TCP, &port_, &err);
    ASSERT_TRUE(peer_) << err;
  }
  // The host goes both into the hello and into the verifier, so passing another name changes what
  // is asked for and what is accepted. By default the hello carries a key share for X25519 alone.
  ClientConfig Config(std::vector<std::string> alpn = {}, std::vector<std::uint16_t> shares = {0x1d},
                      std::string host = "peer.test") {
    ClientConfig cfg;
    cfg.hello = DefaultClientHello(host, alpn, shares);
    // The lambda holds copies of the path and the host, because the config is moved into a Client
    // and used after this function has returned.
    fs::path root = Pki::Get().ca;
    cfg.verify = [root, host](const std::vector<Bytes>& chain) { return verify_with(root, host, chain); };
    return cfg;
  }
  // GET / and the status page up to close_notify.
  Result<std::string> Fetch(Session& s) {
    // An HTTP/1.0 request without keep-alive makes the server close after the page, and that close
    // ends read_to_close().
    s.write("GET / HTTP/1.0\r\n\r\n");
    return s.read_to_close();
  }

  // Null until a start function succeeds, which also fills port_.
  std::unique_ptr<Peer> peer_;
  std::uint16_t port_ = 0;
  fs::path keylog_;
};

// One combination: what the server is limited to, in openssl's names, and what the client should
// then report. Both halves have to describe the same suite and group.
struct SuiteGroupCase {
  // Becomes part of the test's name, for which GoogleTest wants letters, digits and no spaces.
  const char* name;
  const char* server_suite;
  const char* server_group;
  std::vector<std::uint16_t> shares;  // what the hello carries
  CipherSuite suite;
  std::uint16_t group;
  // True when shares lacks the server's group. With a share for 0x1d alone and a server on P-384,
  // the first hello cannot be used and the second ends on 0x18.
  bool retry;
};

class SuitesAndGroups : public ServerTest, public ::testing::WithParamInterface<SuiteGroupCase> {};

// The server is limited to one suite and one group, so the outcome is forced and can be compared
// exactly.
TEST_P(SuitesAndGroups, HandshakeMatchesTheServersKeysAndFetches) {
  const auto& c = GetParam();
  StartServer({"-ciphersuites", c.server_suite, "-groups", c.server_group});
  Session s(port_, Config({}, c.shares));
  auto hs = s.handshake();
  ASSERT_TRUE(hs) << hs.error().text << "\n" << peer_->Output();
  EXPECT_EQ(s.client().suite(), c.suite);
  EXPECT_EQ(s.client().group(), c.group);
  EXPECT_EQ(s.client().hello_retried(), c.retry);
  auto page = Fetch(s);
  ASSERT_TRUE(page) << page.error().text;
  // Finding the text shows that application keys work both ways: the server opened the request and
  // the client opened the answer.
  EXPECT_NE(page->find("Ciphers supported in s_server binary"), std::string::npos) << *page;

  // The secrets we derived are the server's.
  auto log = key_log(keylog_, s.client().client_random());
  // Five is the number of labels compared below, so one too many or too few fails here with the
  // whole log shown.
  ASSERT_EQ(log.size(), 5u) << read_file(keylog_) << "\nour random " << hex_of(s.client().client_random());
  const auto& sec = s.client().secrets();
  EXPECT_EQ(log["CLIENT_HANDSHAKE_TRAFFIC_SECRET"], hex_of(sec.client_handshake));
  EXPECT_EQ(log["SERVER_HANDSHAKE_TRAFFIC_SECRET"], hex_of(sec.server_handshake));
  EXPECT_EQ(log["CLIENT_TRAFFIC_SECRET_0"], hex_of(sec.client_traffic));
  EXPECT_EQ(log["SERVER_TRAFFIC_SECRET_0"], hex_of(sec.server_traffic));
  EXPECT_EQ(log["EXPORTER_SECRET"], hex_of(sec.exporter));
}

INSTANTIATE_TEST_SUITE_P(
    OpensslServer, SuitesAndGroups,
    ::testing::Values(
        SuiteGroupCase{"Aes128X25519", "TLS_AES_128_GCM_SHA256", "X25519", {0x1d}, CipherSuite::kAes128GcmSha256, 0x1d, false},
        SuiteGroupCase{"Aes256P256", "TLS_AES_256_GCM_SHA384", "P-256", {0x17}, CipherSuite::kAes256GcmSha384, 0x17, false},
        // A hybrid share the server does not know is passed over for X25519.
        SuiteGroupCase{"HybridOfferedX25519Chosen", "TLS_AES_128_GCM_SHA256", "X25519", {0x11ec, 0x1d}, CipherSuite::kAes128GcmSha256, 0x1d, false},
        SuiteGroupCase{"ChachaP384", "TLS_CHACHA20_POLY1305_SHA256", "P-384", {0x18}, CipherSuite::kChacha20Poly1305Sha256, 0x18, false},
        // The server wants a group we offered without a share: HelloRetryRequest.
        SuiteGroupCase{"RetryToP384", "TLS_AES_256_GCM_SHA384", "P-384", {0x1d}, CipherSuite::kAes256GcmSha384, 0x18, true},
        SuiteGroupCase{"RetryToP256", "TLS_AES_128_GCM_SHA256", "P-256", {0x1d}, CipherSuite::kAes128GcmSha256, 0x17, true}),
    [](const auto& i) { return std::string(i.param.name); });

// An RSA key in a TLS 1.3 handshake has to sign with PSS, so a completed handshake covers that
// check as well as ALPN. The client lists http/1.1 first and the server h2, which makes the winner
// visible.
TEST_F(ServerTest, AlpnRsaPssAndExporter) {
  StartServer({"-alpn", "h2,http/1.1"}, /*rsa=*/true);
  Session s(port_, Config({"http/1.1", "h2"}));
  auto hs = s.handshake();
  ASSERT_TRUE(hs) << hs.error().text;
  // The server's preference wins among what we offered.
  EXPECT_EQ(s.client().alpn(), "h2");
  // Needs a finished handshake. Just the length is checked here; the secret behind it is compared
  // with the server's in SuitesAndGroups.
  auto ekm = s.client().Export("EXPERIMENTAL test", AsBytes("ctx"), 32);
  ASSERT_TRUE(ekm);
  EXPECT_EQ(ekm->size(), 32u);
  EXPECT_TRUE(Fetch(s));
}

// Both parts fail in the verify callback on the client's side. Each Session closes at the end of
// its block, which frees the server for the next.
TEST_F(ServerTest, BadChainAndWrongNameFail) {
  StartServer({});
  {  // a name the certificate does not carry
    Session s(port_, Config({}, {0x1d}, "other.test"));
    auto hs = s.handshake();
    ASSERT_FALSE(hs);
    EXPECT_EQ(hs.error().alert, Alert::kBadCertificate);
    // The text is OpenSSL's own reason, carried through verify_with, and shows that the name was
    // at fault and not the chain.
    EXPECT_NE(hs.error().text.find("mismatch"), std::string::npos) << hs.error().text;
  }
  {  // a root that did not sign the leaf
    auto cfg = Config();
    fs::path leaf = Pki::Get().leaf;
    // The store now holds the leaf in place of the root. By default OpenSSL wants a path that ends
    // in a self-signed certificate, so this one cannot be completed.
    cfg.verify = [leaf](const std::vector<Bytes>& chain) { return verify_with(leaf, "peer.test", chain); };
    Session s(port_, std::move(cfg));
    auto hs = s.handshake();
    ASSERT_FALSE(hs);
    EXPECT_EQ(hs.error().alert, Alert::kBadCertificate);
  }
}

TEST_F(ServerTest, ClientCertificateOnRequest) {
  const auto& pki = Pki::Get();
  // Capital -Verify demands a certificate, where -verify would merely ask for one; the second half
  // of the test depends on that.
  StartServer({"-Verify", "1", "-CAfile", pki.ca.string()});
  auto cfg = Config();
  // Capturing by reference is fine for lifetime, since the Pki object is static and outlasts the
  // config.
  cfg.client_identity = [&pki]() -> std::optional<ClientIdentity> {
    FILE* f = std::fopen(pki.client.c_str(), "r");
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    f = std::fopen(pki.client_key.c_str(), "r");
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself. It is copied into the chain and
    // then released with OPENSSL_free.
    int len = i2d_X509(x, &der);
    ClientIdentity id;
    id.chain.emplace_back(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
    // The shared pointer takes over the key and frees it with the last copy of the identity. The
    // deleter restores the type that shared_ptr<void> forgets.
    id.key = std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
    return id;
  };
  // Held by pointer so the connection can be closed in the middle of the test.
  auto s = std::make_unique<Session>(port_, std::move(cfg));
  auto hs = s->handshake();
  ASSERT_TRUE(hs) << hs.error().text;
  auto page = Fetch(*s);
  ASSERT_TRUE(page) << page.error().text << "\n" << peer_->Output();
  EXPECT_NE(page->find("Client certificate"), std::string::npos) << *page;

  // Without a certificate the server refuses after our Finished.
  // (s_server serves one connection at a time.)
  s.reset();
  Session none(port_, Config());
  auto hs2 = none.handshake();
  // Success is expected even here: a TLS 1.3 client is done once its own Finished is out, before
  // the server has judged the empty certificate. The refusal shows up at the first read.
  ASSERT_TRUE(hs2) << hs2.error().text;
  auto refused = Fetch(none);
  ASSERT_FALSE(refused);
  // Tells the server's alert from a time-out or a plain end of stream.
  EXPECT_TRUE(refused.error().remote) << refused.error().text;
}

TEST_F(ServerTest, TicketResumesAndKeyUpdatesBothWays) {
  StartServer({"-ciphersuites", "TLS_AES_256_GCM_SHA384"});
  // Outlives the blocks below, as the ticket from one connection is used in two later ones.
  std::optional<SessionTicket> ticket;
  {
    // Without a cache to keep them, the server's tickets are dropped.
    Session s(port_, Config());
    ASSERT_TRUE(s.handshake());
    auto page = Fetch(s);
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_TRUE(s.client().tickets().empty());
  }
  {
    auto keeping = Config();
    keeping.keep_tickets = true;
    Session s(port_, std::move(keeping));
    ASSERT_TRUE(s.handshake());
    // Tickets come after the handshake, as messages among the application data, so the page has to
    // be read before looking for them.
    auto page = Fetch(s);
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_NE(page->find("New, TLSv1.3"), std::string::npos) << *page;
    ASSERT_FALSE(s.client().tickets().empty());
    ticket = s.client().tickets().front();
    EXPECT_EQ(ticket->suite, CipherSuite::kAes256GcmSha384);
  }
  auto cfg = Config();
  cfg.resume = ticket;
  // The ticket is only moments old, so a small age is plausible to the server.
  cfg.ticket_age_ms = 10;
  auto s = std::make_unique<Session>(port_, std::move(cfg));
  auto hs = s->handshake();
  ASSERT_TRUE(hs) << hs.error().text;
  EXPECT_TRUE(s->client().resumed());
  // Ours first, with a request that the server move on too.
  s->client().UpdateKeys(true);
  auto page = Fetch(*s);
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_NE(page->find("Reused, TLSv1.3"), std::string::npos) << *page;
  // UpdateKeys moved our sending keys one step, and the server's answer moved its keys one step
  // too. That answer is read during Fetch, so the counts are checked after it.
  EXPECT_EQ(s->client().write_generation(), 1u);
  EXPECT_EQ(s->client().read_generation(), 1u);
  s.reset();  // s_server serves one connection at a time

  // A ticket with a wrong key: the binder fails and the server refuses.
  auto bad = Config();
  bad.resume = ticket;
  // Flips one bit of the key in this copy and leaves the ticket itself intact, so the server still
  // recognises it and gets as far as checking the binder.
  bad.resume->psk[0] ^= 1;
  Session b(port_, std::move(bad));
  auto refused = b.handshake();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().remote) << refused.error().text;
  EXPECT_EQ(refused.error().alert, Alert::kIllegalParameter);
}

// Shared by the GREASE test, the TLS 1.2 refusal and the tshark check, so a change here affects
// all three.
ClientHello browser_shaped_hello() {
  ClientHello h;
  h.session_id = Bytes(32, 0x5a);
  // g1 is used for both the group list and the key share, since a share has to belong to a group
  // the hello lists. It stands in the version list as well.
  const std::uint16_t g0 = Grease(2), g1 = Grease(9);
  h.cipher_suites = {g0, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8};
  // The key share and padding entries carry no content of their own here; key_shares and pad_to
  // below supply it.
  h.extensions = {
      exts::Empty(g0),
      exts::ServerName("peer.test"),
      exts::Empty(ext::kExtendedMasterSecret),
      exts::Raw(ext::kRenegotiationInfo, {0}),
      exts::SupportedGroups({g1, 0x1d, 0x17, 0x18}),
      exts::Raw(ext::kEcPointFormats, {1, 0}),
      exts::Empty(ext::kSessionTicket),
      exts::Alpn({"h2", "http/1.1"}),
      exts::Raw(ext::kStatusRequest, {1, 0, 0, 0, 0}),
      exts::SignatureAlgorithms({0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}),
      exts::Empty(ext::kSignedCertificateTimestamp),
      exts::KeyShare(),
      exts::PskModes({1}),
      exts::SupportedVersions({g1, 0x0304, 0x0303}),
      exts::Raw(ext::kCompressCertificate, {2, 0, 2}),
      exts::Raw(Grease(5), {0}),
      exts::Padding(),
  };
  // The first share is given a one-byte value outright. The X25519 share is left empty, so the
  // client has to make the key itself.
  h.key_shares = {{g1, {}, {0}}, {0x1d, {}, {}}};
  h.pad_to = 517;
  return h;
}

// A hello shaped like a browser's: GREASE in suites, groups, versions, key
// shares and extensions, TLS 1.2 suites offered too, extensions the client
// does not act on, padding to 517 bytes and a 32-byte session ID.
TEST_F(ServerTest, BrowserShapedHelloWithGreaseAndPadding) {
  StartServer({"-alpn", "http/1.1"});
  ClientConfig cfg = Config();
  cfg.hello = browser_shaped_hello();
  Session s(port_, std::move(cfg));
  auto hs = s.handshake();
  ASSERT_TRUE(hs) << hs.error().text << "\n" << peer_->Output();
  EXPECT_EQ(s.client().alpn(), "http/1.1");
  // The made-up group and share came first in their lists, so this shows that they were passed
  // over.
  EXPECT_EQ(s.client().group(), 0x1d);
  auto page = Fetch(s);
  ASSERT_TRUE(page) << page.error().text;
}

// The client speaks TLS 1.3 only: a server that answers a hello offering
// 1.2 as well with a TLS 1.2 ServerHello is refused with protocol_version,
// and the server sees that alert.
TEST_F(ServerTest, Tls12ServerIsRefusedClearly) {
  StartServer({}, false, "-tls1_2");
  ClientConfig cfg = Config();
  cfg.hello = browser_shaped_hello();
  Session s(port_, std::move(cfg));
  auto hs = s.handshake();
  ASSERT_FALSE(hs);
  EXPECT_EQ(hs.error().alert, Alert::kProtocolVersion);
  // The refusal is the client's own decision and not an alert from the server.
  EXPECT_FALSE(hs.error().remote);
  EXPECT_EQ(hs.error().text, "server does not speak TLS 1.3");
  // Polled, because handshake() returns once the alert is sent, and the server may print it a
  // little later.
  EXPECT_TRUE(kalvento::testing::Eventually([&] { return peer_->Output().find("protocol version") != std::string::npos; }))
      << peer_->Output();
}

// suite and group are written as gnutls priority names, without the plus sign that StartGnutls
// adds. The last three fields are what the client should report.
struct GnutlsCase {
  const char* name;
  const char* suite;
  const char* group;
  CipherSuite want_suite;
  std::uint16_t want_group;
  bool retry;
};

class GnutlsServer : public ServerTest, public ::testing::WithParamInterface<GnutlsCase> {};

TEST_P(GnutlsServer, HandshakeKeyUpdateAndFetch) {
  REQUIRE_PROGRAMS("gnutls-serv");
  const auto& c = GetParam();
  // A fatal assertion inside a helper leaves just the helper; this wrapper makes the test body
  // stop too.
  ASSERT_NO_FATAL_FAILURE(StartGnutls(c.suite, c.group));
  Session s(port_, Config({}, {0x1d}));
  auto hs = s.handshake();
  ASSERT_TRUE(hs) << hs.error().text << "\n" << peer_->Output();
  EXPECT_EQ(s.client().suite(), c.want_suite);
  EXPECT_EQ(s.client().group(), c.want_group);
  EXPECT_EQ(s.client().hello_retried(), c.retry);
  // Called before the request is sealed, so the request already travels under the new sending
  // keys.
  s.client().UpdateKeys(true);
  s.write("GET / HTTP/1.0\r\n\r\n");
  std::string page;
  for (;;) {
    auto step = s.next();
    if (!step) break;  // gnutls-serv may end without close_notify
    if (step->event == Client::Event::kData) page.append(reinterpret_cast<const char*>(step->data.data()), step->data.size());
    if (step->event == Client::Event::kClosed) break;
  }
  EXPECT_NE(page.find("This is <a href=\"http://www.gnu.org/software/gnutls\">GnuTLS</a>"), std::string::npos) << page;
  // Shows that the server answered the request for an update, and that data sent under its new
  // keys was read.
  EXPECT_EQ(s.client().read_generation(), 1u);
}

// The test sends a share for X25519 alone, so the two cases with another group expect a retry.
INSTANTIATE_TEST_SUITE_P(
    Suites, GnutlsServer,
    ::testing::Values(GnutlsCase{"Aes128X25519", "AES-128-GCM", "GROUP-X25519", CipherSuite::kAes128GcmSha256, 0x1d, false},
                      GnutlsCase{"Aes256P384", "AES-256-GCM", "GROUP-SECP384R1", CipherSuite::kAes256GcmSha384, 0x18, true},
                      GnutlsCase{"ChachaP256", "CHACHA20-POLY1305", "GROUP-SECP256R1", CipherSuite::kChacha20Poly1305Sha256, 0x17, true}),
    [](const auto& i) { return std::string(i.param.name); });

// tshark dissects our hellos as TLS without a warning or error.
TEST(HelloDissection, TsharkFindsNothingWrong) {
  REQUIRE_PROGRAMS("tshark", "text2pcap");
  // The Pki object serves just as a directory that is cleaned up at exit; no certificate is read
  // here.
  const fs::path dir = Pki::Get().dir / "dissect";
  fs::create_directories(dir);
  struct Case {
    const char* name;
    ClientHello hello;
  };
  Case cases[] = {{"default", DefaultClientHello("peer.test", {"h2", "http/1.1"}, {0x11ec, 0x1d, 0x17})},
                  {"browser", browser_shaped_hello()}};
  for (auto& c : cases) {
    ClientConfig cfg;
    cfg.hello = c.hello;
    Client client(std::move(cfg));
    // Start() alone puts the hello into Output(), so no server or socket is needed.
    ASSERT_TRUE(client.Start());
    const std::string out = kalvento::testing::DissectClientBytes(dir, c.name, client.Output());
    // Checked before the faults, because a capture that tshark did not take for TLS could also
    // come back without any.
    EXPECT_NE(out.find("Handshake Type: Client Hello (1)"), std::string::npos) << c.name << out;
    EXPECT_EQ(kalvento::testing::DissectionFaults(out), "") << c.name << out;
  }
}

// nginx over TLS 1.3 with its own group order and a retry to P-384.
TEST_F(ServerTest, NginxAnswers) {
  REQUIRE_PROGRAMS("nginx");
  const auto& pki = Pki::Get();
  const fs::path dir = pki.dir / "nginx";
  fs::create_directories(dir);
  const std::string d = dir.string();
  std::string err;
  peer_ = kalvento::testing::StartOnFreePort(
      [&](std::uint16_t port) -> std::vector<std::string> {
        // Written inside the callback because the port is known only here. "daemon off" keeps
        // nginx in the foreground as the process that peer_ controls, and the temporary paths keep
        // it out of system directories the test may not be able to write.
        std::ofstream(dir / "nginx.conf")
            << "worker_processes 1; daemon off; pid " << d << "/nginx.pid; error_log stderr;\n"
            << "events { worker_connections 64; }\n"
            << "http { access_log off; client_body_temp_path " << d << "; proxy_temp_path " << d << ";\n"
            << "  fastcgi_temp_path " << d << "; uwsgi_temp_path " << d << "; scgi_temp_path " << d << ";\n"
            << "  server { listen 127.0.0.1:" << port << " ssl; ssl_protocols TLSv1.3; ssl_ecdh_curve secp384r1;\n"
            << "    ssl_certificate " << pki.leaf.string() << "; ssl_certificate_key " << pki.leaf_key.string()
            << ";\n"
            << "    location / { return 200 \"hello over tls\\n\"; } } }\n";
        // With -e, errors from before the configuration is read go to stderr too.
        return {"nginx", "-e", "stderr", "-c", (dir / "nginx.conf").string()};
      },
      Proto::TCP, &port_, &err);
  ASSERT_TRUE(peer_) << err;
  Session s(port_, Config({"http/1.1"}));
  auto hs = s.handshake();
  ASSERT_TRUE(hs) << hs.error().text;
  // The hello has a share for X25519 alone while nginx accepts just secp384r1, so a second hello
  // is certain.
  EXPECT_TRUE(s.client().hello_retried());
  EXPECT_EQ(s.client().group(), 0x18);
  s.write("GET / HTTP/1.0\r\nHost: peer.test\r\n\r\n");
  std::string page;
  for (;;) {
    auto step = s.next();
    // An end without close_notify is accepted here; the page text below decides the result.
    if (!step) break;
    if (step->event == Client::Event::kData) page.append(reinterpret_cast<const char*>(step->data.data()), step->data.size());
    if (step->event == Client::Event::kClosed) break;
  }
  EXPECT_NE(page.find("hello over tls"), std::string::npos) << page;
}

}  // namespace
}  // namespace platform::tls
