// The server engine against our client engine, in memory: each group the
// server answers, each key type it signs with, ALPN, key updates both ways
// and close_notify; a tampered client Finished and hellos it cannot answer
// fail with their alerts.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/tls/server.h"

namespace platform::tls {
namespace {

std::shared_ptr<void> Key(const char* type, const char* param = nullptr) {
  EVP_PKEY* k = nullptr;
  // EVP_PKEY_Q_keygen is variadic and reads the RSA size as a size_t, so a plain int would not do.
  // EC takes a curve name instead, and Ed25519 nothing.
  if (std::string_view(type) == "RSA") k = EVP_PKEY_Q_keygen(nullptr, nullptr, type, std::size_t{2048});
  else if (param) k = EVP_PKEY_Q_keygen(nullptr, nullptr, type, param);
  else k = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  return std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

// Builds the smallest certificate the engine can send: issuer equals subject, valid for one hour
// from now. The X.509 version field counts from zero, so 2 means v3.
Bytes SelfSigned(const std::shared_ptr<void>& key) {
  auto* k = static_cast<EVP_PKEY*>(key.get());
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, k);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  // Ed25519 hashes internally, and OpenSSL wants a null digest for it.
  X509_sign(x, k, EVP_PKEY_get_base_id(k) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256());
  unsigned char* p = nullptr;
  // With p null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
  const int n = i2d_X509(x, &p);
  Bytes der(p, p + n);
  OPENSSL_free(p);
  X509_free(x);
  return der;
}

// Whole records out of a byte stream.
std::vector<Bytes> Records(Bytes& wire) {
  std::vector<Bytes> out;
  std::size_t at = 0;
  while (wire.size() - at >= 5) {
    // The body length is big-endian in bytes 3 and 4: {20, 3, 3, 0, 1, 1} gives 5 + 1 = 6. A
    // partial record at the end stays in wire.
    const std::size_t len = 5 + ((std::size_t{wire[at + 3]} << 8) | wire[at + 4]);
    if (wire.size() - at < len) break;
    out.emplace_back(wire.begin() + static_cast<long>(at), wire.begin() + static_cast<long>(at + len));
    at += len;
  }
  wire.erase(wire.begin(), wire.begin() + static_cast<long>(at));
  return out;
}

// Joins a client and a server through their output buffers. The verify callback holds this, so a
// Pair must stay where it was built.
struct Pair {
  Client client;
  Server server;
  std::vector<Bytes> server_chain_seen;

  // Config runs before server_chain_seen is constructed; it only stores this, and the callback
  // touches the member later, during the handshake.
  Pair(ClientHello hello, ServerConfig sc) : client(Config(std::move(hello))), server(std::move(sc)) {}

  ClientConfig Config(ClientHello hello) {
    ClientConfig c;
    c.hello = std::move(hello);
    c.verify = [this](const std::vector<Bytes>& chain) -> Status {
      server_chain_seen = chain;
      return {};
    };
    // 0x0807 is Ed25519, which some of the server keys below sign with.
    c.extra_schemes = {0x0807};
    return c;
  }

  // The hello to the server, then records back and forth until quiet.
  Status Handshake() {
    if (auto s = client.Start(); !s) return s;
    Bytes wire = std::move(client.Output());
    // A moved-from buffer has no promised content, so it is cleared before the engine appends
    // again.
    client.Output().clear();
    auto recs = Records(wire);
    if (recs.size() != 1) return Fail(Alert::kInternalError, "one hello record expected");
    // Drops the record header, as the parser and the transcript take the bare message. info points
    // into recs, which lives until Start returns.
    const ByteView msg = ByteView(recs[0]).subspan(5);
    auto info = ParseClientHello(msg);
    if (!info) return std::unexpected(info.error());
    if (auto s = server.Start(msg, *info); !s) return s;
    return Pump();
  }

  // Each round carries the server's records to the client and then the client's back, and ends
  // early once nothing is left to send. The limit of eight stops two sides that keep answering
  // each other.
  Status Pump() {
    for (int round = 0; round < 8; ++round) {
      Bytes to_client = std::move(server.Output());
      server.Output().clear();
      for (auto& r : Records(to_client)) {
        auto step = client.HandleRecord(r);
        if (!step) return std::unexpected(step.error());
        if (step->event == Client::Event::kData) client_got.insert(client_got.end(), step->data.begin(), step->data.end());
      }
      Bytes to_server = std::move(client.Output());
      client.Output().clear();
      if (to_server.empty() && server.Output().empty()) return {};
      for (auto& r : Records(to_server)) {
        // Type 23 before the server is connected is the client's encrypted Finished. Its last byte
        // belongs to the AEAD tag, so the record already fails to open and the Finished is never
        // compared.
        if (tamper && r[0] == 23 && !server.Connected()) r.back() ^= 1;
        auto step = server.HandleRecord(r);
        if (!step) return std::unexpected(step.error());
        if (step->event == Server::Event::kData) server_got.insert(server_got.end(), step->data.begin(), step->data.end());
        if (step->event == Server::Event::kClosed) server_closed = true;
      }
    }
    return {};
  }

  // Appends one sealed record behind whatever is queued. "ping" takes 5 + 4 + 1 + 16 = 26 bytes:
  // header, text, inner type and tag.
  template <class E>
  static void Send(E& e, std::string_view text) {
    Bytes& out = e.Output();
    const std::size_t at = out.size();
    out.resize(at + RecordCipher::Overhead() + text.size());
    std::memcpy(out.data() + at + 5, text.data(), text.size());
    // Starts at the new record, so records queued before it are not touched.
    e.SealApplicationData(std::span<std::uint8_t>(out).subspan(at), text.size());
  }

  Bytes client_got, server_got;
  bool server_closed = false;
  bool tamper = false;
};

TEST(ServerEngine, ConnectsOurClientForEachGroupAndKeyType) {
  struct Row {
    const char* name;
    std::uint16_t group;
    const char* key_type;
    const char* key_param;
  };
  const Row rows[] = {
      {"x25519 ed25519", 0x1d, "ED25519", nullptr},
      {"hybrid ecdsa", 0x11ec, "EC", "P-256"},
      {"p-256 ed25519", 0x17, "ED25519", nullptr},
      {"p-384 rsa", 0x18, "RSA", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto key = r.key_param ? Key(r.key_type, r.key_param) : Key(r.key_type);
    ServerConfig sc;
    sc.chain = {SelfSigned(key)};
    sc.key = key;
    sc.alpn = {"h2", "http/1.1"};
    // The client lists its protocols in the opposite order to the server, so h2 can only come from
    // the server's preference.
    auto hello = DefaultClientHello("peer.test", {"http/1.1", "h2"}, {r.group});
    // A session ID that is not empty makes the server add its change_cipher_spec, so the client
    // has to cope with that too.
    hello.session_id.assign(32, 7);
    Pair p(std::move(hello), std::move(sc));
    auto st = p.Handshake();
    ASSERT_TRUE(st) << st.error().text;
    ASSERT_TRUE(p.client.Connected());
    ASSERT_TRUE(p.server.Connected());
    EXPECT_EQ(p.server.group(), r.group);
    EXPECT_EQ(p.client.group(), r.group);
    EXPECT_EQ(p.client.alpn(), "h2") << "our order of preference";
    EXPECT_EQ(p.server.alpn(), "h2");
    ASSERT_EQ(p.server_chain_seen.size(), 1u);

    Pair::Send(p.client, "ping");
    // "ping" is sealed under the old client key and "after update" under the new one, so the
    // server must change read_ between two records of one batch.
    p.client.UpdateKeys(true);
    Pair::Send(p.client, "after update");
    // Sealed before the server has seen the update, hence still under its old key; the "!" further
    // down uses the new one.
    Pair::Send(p.server, "pong");
    ASSERT_TRUE(p.Pump());
    EXPECT_EQ(std::string(p.server_got.begin(), p.server_got.end()), "pingafter update");
    EXPECT_EQ(std::string(p.client_got.begin(), p.client_got.end()), "pong");
    // The server answered the update request with its own; data still flows.
    Pair::Send(p.server, "!");
    ASSERT_TRUE(p.Pump());
    EXPECT_EQ(std::string(p.client_got.begin(), p.client_got.end()), "pong!");
    p.client.Close();
    ASSERT_TRUE(p.Pump());
    EXPECT_TRUE(p.server_closed);
  }
}

TEST(ServerEngine, RefusesWhatItCannotAnswer) {
  auto key = Key("ED25519");
  auto config = [&] {
    ServerConfig sc;
    sc.chain = {SelfSigned(key)};
    sc.key = key;
    return sc;
  };
  {
    // A client Finished that does not verify.
    Pair p(DefaultClientHello("peer.test", {}), config());
    // Handshake returns the error the server reports on the altered record.
    p.tamper = true;
    auto st = p.Handshake();
    ASSERT_FALSE(st);
    EXPECT_FALSE(p.server.Connected());
  }
  {
    // No ALPN in common: none answered, the handshake goes on.
    ServerConfig sc = config();
    sc.alpn = {"h2"};
    Pair p(DefaultClientHello("peer.test", {"http/1.1"}), std::move(sc));
    // The empty ALPN on the client's side shows that the server left the extension out.
    ASSERT_TRUE(p.Handshake());
    EXPECT_EQ(p.client.alpn(), "");
  }
  {
    // A share of a group we do not take: no HelloRetryRequest, a failure.
    auto hello = DefaultClientHello("peer.test", {});
    auto msg = Bytes{};
    Client c([&] {
      ClientConfig cc;
      cc.hello = hello;
      return cc;
    }());
    ASSERT_TRUE(c.Start());
    auto recs = Records(c.Output());
    ASSERT_EQ(recs.size(), 1u);
    const ByteView m = ByteView(recs[0]).subspan(5);
    auto info = ParseClientHello(m);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->server_name, "peer.test");
    // Start takes the offers from info, and m only feeds the transcript, so changing info is
    // enough to present a group missing from kGroupOrder. The empty key is never looked at.
    info->key_shares = {{0x0019, m.first(0)}};
    Server s(config());
    auto st = s.Start(m, *info);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().alert, Alert::kHandshakeFailure);
    // The alert goes out in the clear.
    ASSERT_EQ(s.Output().size(), 7u);
    // 21 is the alert record type; the seven bytes are a 5-byte header, the level and the
    // description.
    EXPECT_EQ(s.Output()[0], 21);
    // Without TLS 1.3 offered.
    info->versions = {0x0303};
    Server old(config());
    // info still has the unusable key share, but the version is checked first and decides the
    // alert.
    EXPECT_EQ(old.Start(m, *info).error().alert, Alert::kProtocolVersion);
  }
  // Messages that are no ClientHello.
  const Bytes junk[] = {{}, {1, 0, 0, 1, 3}, {2, 0, 0, 0}};
  // The first has no type byte, the second has a matching length but half a version field, and the
  // third has the wrong message type.
  for (const auto& j : junk) EXPECT_FALSE(ParseClientHello(j));
}

}  // namespace
}  // namespace platform::tls
