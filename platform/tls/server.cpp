/*
 * Answers a TLS 1.3 ClientHello with the whole server flight in one call, then consumes the
 * client's records, with bytes to send collecting in out_. ParseClientHello gives the offers, and
 * Start picks from them and hashes each handshake message into transcript_ as it goes, since the
 * traffic secrets, the signature and both Finished values depend on the hash at exact points.
 * HandleRecord opens records with read_, and handle_handshake moves read_ to the application key
 * once the client's Finished verifies. write_ moves earlier, at the end of Start, so the two
 * directions change keys at different times.
 */
#include "platform/tls/server.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "platform/crypto/mlkem.h"
#include "platform/tls/key_share.h"
#include "platform/tls/engine_records.h"
#include "platform/tls/signature.h"
#include "platform/tls/wire.h"

namespace platform::tls {

namespace {

constexpr std::uint16_t kTls13 = 0x0304;
constexpr std::uint16_t kX25519 = static_cast<std::uint16_t>(NamedGroup::kX25519);
constexpr std::uint16_t kHybrid = static_cast<std::uint16_t>(NamedGroup::kX25519MlKem768);
constexpr std::size_t kMlKemPublicLen = 1184;

// Groups in the order we take a client's shares.
constexpr std::uint16_t kGroupOrder[] = {kX25519, kHybrid, static_cast<std::uint16_t>(NamedGroup::kSecp256r1),
                                         static_cast<std::uint16_t>(NamedGroup::kSecp384r1)};

// Gives the TLS signature scheme that CertificateVerify will name for this key: RSA keys sign with
// PSS (0x0804), and a 384-bit EC key takes 0x0503 because TLS 1.3 ties the curve to the hash. An
// empty result makes Start fail before it writes a ServerHello.
std::optional<std::uint16_t> scheme_for(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519: return 0x0807;
    case EVP_PKEY_EC: return EVP_PKEY_get_bits(key) == 384 ? 0x0503 : 0x0403;
    case EVP_PKEY_RSA: return 0x0804;
    default: return std::nullopt;
  }
}

}  // namespace

// Fields are read strictly in wire order. random, session_id and the key shares stay views, so
// message must outlive the result until Start has used it; the suites, versions and names are
// copied.
Result<ClientHelloInfo> ParseClientHello(ByteView message) {
  ClientHelloInfo h;
  Reader r(message);
  std::uint8_t type;
  std::uint32_t len;
  std::uint16_t legacy_version;
  ByteView suites, compression, exts;
  // The 24-bit length must match the bytes left exactly. For {1, 0, 0, 1, 3} it does (one byte),
  // and the parse then fails on the two-byte version.
  if (!r.U8(type) || type != kClientHelloType || !r.U24(len) || len != r.Left() || !r.U16(legacy_version) ||
      !r.Raw(32, h.random) || !r.Vec(1, h.session_id) || h.session_id.size() > 32 || !r.Vec(2, suites) ||
      !r.Vec(1, compression))
    return Fail(Alert::kDecodeError, "malformed ClientHello");
  // A hello without extensions is a TLS 1.2 one at best.
  if (!r.Empty() && (!r.Vec(2, exts) || !r.Empty())) return Fail(Alert::kDecodeError, "malformed ClientHello");
  Reader s(suites);
  std::uint16_t v;
  while (s.U16(v)) h.suites.push_back(v);
  // exts is still empty if the hello ended after the compression methods. The loop is then skipped
  // and versions stays empty, which Start refuses with protocol_version.
  Reader e(exts);
  while (!e.Empty()) {
    std::uint16_t t;
    ByteView body;
    if (!e.U16(t) || !e.Vec(2, body)) return Fail(Alert::kDecodeError, "malformed ClientHello extensions");
    Reader b(body);
    ByteView list;
    switch (t) {
      case ext::kServerName: {
        if (!b.Vec(2, list)) return Fail(Alert::kDecodeError, "malformed server_name");
        Reader l(list);
        while (!l.Empty()) {
          std::uint8_t kind;
          ByteView name;
          if (!l.U8(kind) || !l.Vec(2, name)) return Fail(Alert::kDecodeError, "malformed server_name");
          // Kind 0 is a host_name. The first one that is not empty wins and later ones are
          // ignored.
          if (kind == 0 && h.server_name.empty()) h.server_name.assign(name.begin(), name.end());
        }
        break;
      }
      case ext::kSupportedVersions: {
        if (!b.Vec(1, list)) return Fail(Alert::kDecodeError, "malformed supported_versions");
        Reader l(list);
        while (l.U16(v)) h.versions.push_back(v);
        break;
      }
      case ext::kKeyShare: {
        if (!b.Vec(2, list)) return Fail(Alert::kDecodeError, "malformed key_share");
        Reader l(list);
        while (!l.Empty()) {
          std::uint16_t g;
          ByteView key;
          if (!l.U16(g) || !l.Vec(2, key)) return Fail(Alert::kDecodeError, "malformed key_share");
          h.key_shares.emplace_back(g, key);
        }
        break;
      }
      case ext::kAlpn: {
        if (!b.Vec(2, list)) return Fail(Alert::kDecodeError, "malformed ALPN");
        Reader l(list);
        ByteView one;
        while (l.Vec(1, one)) h.alpn.emplace_back(one.begin(), one.end());
        break;
      }
      // The body was already taken out of e, so an unknown extension is skipped whole and the next
      // read starts at the following one.
      default: break;
    }
  }
  return h;
}

Result<ServerShare> AnswerKeyShare(std::uint16_t group, ByteView client) {
  ServerShare out;
  if (group == kHybrid) {
    // The client's share is the ML-KEM key and then 32 bytes of X25519, 1184 + 32 = 1216 in all.
    // The exact check keeps first() and subspan() below in range.
    if (client.size() != kMlKemPublicLen + 32) return Fail(Alert::kIllegalParameter, "bad X25519MLKEM768 share");
    auto enc = crypto::MlKem768Encapsulate(client.first(kMlKemPublicLen));
    if (!enc) return Fail(Alert::kIllegalParameter, "bad ML-KEM public key");
    auto x = KeyShare::Make(kX25519);
    if (!x) return std::unexpected(x.error());
    auto xs = x->Shared(client.subspan(kMlKemPublicLen));
    if (!xs) return std::unexpected(xs.error());
    // ML-KEM comes first and X25519 second, in the public bytes and in the secret alike. The
    // client joins its halves in the same order, and a swap would give the two sides different
    // keys.
    out.key_exchange.assign(enc->ciphertext.begin(), enc->ciphertext.end());
    out.key_exchange.insert(out.key_exchange.end(), x->Public().begin(), x->Public().end());
    out.shared.assign(enc->shared.begin(), enc->shared.end());
    out.shared.insert(out.shared.end(), xs->begin(), xs->end());
    // The joined secret now lives in out.shared, which Start wipes after use, so these halves are
    // no longer needed.
    OPENSSL_cleanse(xs->data(), xs->size());
    OPENSSL_cleanse(enc->shared.data(), enc->shared.size());
    return out;
  }
  // Start passes only groups from kGroupOrder; this check is for callers that come with a group of
  // their own.
  if (!SupportedGroup(group)) return Fail(Alert::kIllegalParameter, "unsupported group");
  auto mine = KeyShare::Make(group);
  if (!mine) return std::unexpected(mine.error());
  auto shared = mine->Shared(client);
  if (!shared) return std::unexpected(shared.error());
  out.key_exchange = mine->Public();
  out.shared = std::move(*shared);
  return out;
}

Server::Server(ServerConfig cfg) : cfg_(std::move(cfg)) {}
Server::~Server() {
  OPENSSL_cleanse(client_app_secret_.data(), client_app_secret_.size());
  OPENSSL_cleanse(server_app_secret_.data(), server_app_secret_.size());
}

// Queues the alert before state_ changes, because the test for an earlier failure reads the old
// state. An error marked remote gets no alert in reply. Once the state is kFailed, HandleRecord
// refuses records and Close stays silent.
std::unexpected<TlsError> Server::fail(TlsError e) {
  if (!e.remote && state_ != State::kFailed) queue_alert(e.alert);
  state_ = State::kFailed;
  return std::unexpected(std::move(e));
}

// write_ is null until Start has derived keys, so an early alert goes out in the clear and a later
// one is sealed under the current write key.
void Server::queue_alert(Alert a) { AppendAlert(out_, write_.get(), a); }

void Server::send_plain(ContentType type, ByteView payload) { AppendPlainRecords(out_, type, payload); }

// Needs write_, so it can be used only after Start has set the handshake keys.
void Server::send_protected(ContentType type, ByteView payload) { AppendSealedRecords(out_, *write_, type, payload); }

Status Server::Start(ByteView hello, const ClientHelloInfo& info) {
  // Uses Fail and not fail: a second call leaves state_ and out_ as they are, so a running
  // connection goes on.
  if (state_ != State::kStart) return Fail(Alert::kInternalError, "handshake already started");
  if (std::find(info.versions.begin(), info.versions.end(), kTls13) == info.versions.end())
    return fail({Alert::kProtocolVersion, "client does not offer TLS 1.3"});
  // Takes the first suite in the client's order that we know, whereas groups and ALPN below follow
  // our own order.
  auto suite = std::find_if(info.suites.begin(), info.suites.end(), [](std::uint16_t s) { return KnownSuite(s); });
  if (suite == info.suites.end()) return fail({Alert::kHandshakeFailure, "no common cipher suite"});
  suite_ = static_cast<CipherSuite>(*suite);
  const std::pair<std::uint16_t, ByteView>* share = nullptr;
  // The outer loop walks our order, so a client that lists the hybrid share before X25519 still
  // gets X25519.
  for (auto g : kGroupOrder) {
    for (const auto& s : info.key_shares)
      if (s.first == g) share = &s;
    if (share) break;
  }
  if (!share) return fail({Alert::kHandshakeFailure, "no key share of a supported group"});
  auto answer = AnswerKeyShare(share->first, share->second);
  if (!answer) return fail(answer.error());
  group_ = share->first;
  EVP_PKEY* key = static_cast<EVP_PKEY*>(cfg_.key.get());
  const auto scheme = key ? scheme_for(key) : std::nullopt;
  if (!scheme || cfg_.chain.empty()) return fail({Alert::kInternalError, "no certificate"});
  // With ours {h2, http/1.1} and the client's {http/1.1, h2} this picks h2. Without a match alpn_
  // stays empty and the handshake goes on.
  for (const auto& ours : cfg_.alpn)
    if (alpn_.empty() && std::find(info.alpn.begin(), info.alpn.end(), ours) != info.alpn.end()) alpn_ = ours;

  const Hash h = SuiteHash(suite_);
  transcript_ = Transcript(h);
  transcript_.Settle();
  // hello must be the exact handshake message without its record header, as the client hashes the
  // same bytes.
  transcript_.Add(hello);

  Bytes sh;
  {
    Writer w(sh);
    // TLS 1.3 freezes this field at the TLS 1.2 value; the real version goes into
    // supported_versions below.
    w.U16(0x0303);
    std::uint8_t random[32];
    RAND_bytes(random, sizeof random);
    w.Raw(random);
    auto sid = w.Open(1);
    // The client checks that its session ID comes back unchanged.
    w.Raw(info.session_id);
    w.Close(sid);
    w.U16(static_cast<std::uint16_t>(suite_));
    w.U8(0);
    auto exts = w.Open(2);
    w.U16(ext::kSupportedVersions);
    w.U16(2);
    w.U16(kTls13);
    w.U16(ext::kKeyShare);
    // Two nested lengths: for X25519 the inner one is 32 and the outer one 2 + 2 + 32 = 36.
    auto ks = w.Open(2);
    w.U16(group_);
    auto ke = w.Open(2);
    w.Raw(answer->key_exchange);
    w.Close(ke);
    w.Close(ks);
    w.Close(exts);
  }
  const Bytes sh_msg = HandshakeMessage(kServerHelloType, sh);
  // Must come before the two Derive calls below, since the handshake secrets cover ClientHello and
  // ServerHello.
  transcript_.Add(sh_msg);
  send_plain(ContentType::kHandshake, sh_msg);
  // The compatibility change_cipher_spec answers a hello with a session ID.
  if (!info.session_id.empty()) out_.insert(out_.end(), {20, 3, 3, 0, 1, 1});

  KeySchedule ks(h);
  // Early, Handshake and Master run in this order, each building on the secret before it. No
  // pre-shared key is used, so Early gets no input.
  ks.Early({});
  ks.Handshake(answer->shared);
  OPENSSL_cleanse(answer->shared.data(), answer->shared.size());
  // Kept in a member because the client's Finished is checked against it in a later call; the
  // server's secret is needed only inside Start.
  client_hs_secret_ = ks.Derive("c hs traffic", transcript_.Current());
  const Bytes server_hs = ks.Derive("s hs traffic", transcript_.Current());
  write_ = std::make_unique<RecordCipher>(suite_, server_hs);
  read_ = std::make_unique<RecordCipher>(suite_, client_hs_secret_);

  // Hashes each message as it is sent, so transcript_.Current() covers all messages up to the last
  // add.
  auto add = [&](std::uint8_t type, const Bytes& body) {
    const Bytes m = HandshakeMessage(type, body);
    transcript_.Add(m);
    send_protected(ContentType::kHandshake, m);
  };
  {
    Bytes ee;
    Writer w(ee);
    // The extension list is written even when empty: without ALPN the body is just two zero length
    // bytes.
    auto exts = w.Open(2);
    if (!alpn_.empty()) {
      w.U16(ext::kAlpn);
      auto body = w.Open(2);
      auto list = w.Open(2);
      auto one = w.Open(1);
      w.Raw(AsBytes(alpn_));
      w.Close(one);
      w.Close(list);
      w.Close(body);
    }
    w.Close(exts);
    add(kEncryptedExtensionsType, ee);
  }
  {
    Bytes cert;
    Writer w(cert);
    // The certificate request context is empty, as no request was made.
    w.U8(0);
    auto list = w.Open(3);
    for (const auto& der : cfg_.chain) {
      auto one = w.Open(3);
      w.Raw(der);
      w.Close(one);
      w.U16(0);
    }
    w.Close(list);
    add(kCertificateType, cert);
  }
  {
    // Signs the hash up to and including Certificate; CertificateVerify itself enters the
    // transcript only through the add below.
    auto sig = DigestSign(key, *SchemeInfoOf(*scheme), SignedContent(true, transcript_.Current()));
    // write_ is set by now, so this alert is sealed and follows the records already in out_.
    if (!sig) return fail({Alert::kInternalError, "CertificateVerify signature failed"});
    Bytes cv;
    Writer w(cv);
    w.U16(*scheme);
    auto m = w.Open(2);
    w.Raw(*sig);
    w.Close(m);
    add(kCertificateVerifyType, cv);
  }
  // The argument is computed before add runs, so the Finished value covers the messages through
  // CertificateVerify and not itself.
  add(kFinishedType, FinishedVerifyData(h, server_hs, transcript_.Current()));
  // Now includes our Finished. Both application secrets and the client's expected Finished are
  // computed from this one hash.
  server_done_hash_ = transcript_.Current();
  ks.Master();
  client_app_secret_ = ks.Derive("c ap traffic", server_done_hash_);
  server_app_secret_ = ks.Derive("s ap traffic", server_done_hash_);
  // Our Finished was the last record under the handshake key, so the caller may send data from
  // here on. read_ keeps the handshake key until the client's Finished arrives.
  write_ = std::make_unique<RecordCipher>(suite_, server_app_secret_);
  state_ = State::kWaitFinished;
  return {};
}

Result<Server::Step> Server::HandleRecord(std::span<std::uint8_t> rec) {
  if (state_ == State::kFailed || state_ == State::kClosed) return Fail(Alert::kInternalError, "connection is over");
  if (state_ == State::kStart) return Fail(Alert::kInternalError, "handshake not started");
  if (rec.size() < kRecordHeaderLen) return fail({Alert::kDecodeError, "record too short"});
  const auto type = static_cast<ContentType>(rec[0]);
  if (type == ContentType::kChangeCipherSpec) {
    // Only the compatibility CCS, once, before the client's Finished.
    if (state_ != State::kWaitFinished || ccs_seen_ || rec.size() != kRecordHeaderLen + 1 || rec[5] != 1)
      return fail({Alert::kUnexpectedMessage, "unexpected change_cipher_spec"});
    // It carries no data and changes no keys, so the step is empty. The flag makes a second one
    // fail.
    ccs_seen_ = true;
    return Step{};
  }
  ContentType inner = type;
  std::span<std::uint8_t> content;
  if (type == ContentType::kApplicationData) {
    // Decrypts in place: rec is overwritten and content points into it.
    auto opened = read_->Open(rec);
    if (!opened) return fail(opened.error());
    inner = opened->type;
    content = opened->content;
  } else if (type == ContentType::kAlert && state_ == State::kWaitFinished) {
    // A client that gave up on our flight says so in the clear.
    content = rec.subspan(kRecordHeaderLen);
  } else {
    // This also catches handshake records in the clear, and clear alerts once connected.
    return fail({Alert::kUnexpectedMessage, "unexpected record type"});
  }
  return detail::DispatchRecord(*this, inner, content, "client");
}

// Collects bytes in hs_buf_ because a message may be split over records, handles each whole
// message and keeps the rest.
Status Server::handle_handshake(ByteView in) {
  hs_buf_.insert(hs_buf_.end(), in.begin(), in.end());
  std::size_t at = 0;
  while (hs_buf_.size() - at >= 4) {
    const std::uint8_t* m = hs_buf_.data() + at;
    // One type byte, then a 24-bit length: {20, 0, 0, 32} announces 32 bytes, so the message takes
    // 36.
    const std::size_t len = (std::size_t{m[1]} << 16) | (std::size_t{m[2]} << 8) | m[3];
    // Finished and KeyUpdate are all a client sends us here.
    if (len > 64) return Fail(Alert::kDecodeError, "handshake message too long");
    if (hs_buf_.size() - at < 4 + len) break;
    const ByteView body(m + 4, len);
    const std::size_t next = at + 4 + len;
    if (state_ == State::kWaitFinished) {
      if (m[0] != kFinishedType) return Fail(Alert::kUnexpectedMessage, "expected Finished");
      const Bytes want = FinishedVerifyData(SuiteHash(suite_), client_hs_secret_, server_done_hash_);
      // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both
      // sides, in constant time.
      if (body.size() != want.size() || CRYPTO_memcmp(body.data(), want.data(), want.size()) != 0)
        return Fail(Alert::kDecryptError, "client Finished does not verify");
      // The Finished ends its record: the keys change.
      if (next != hs_buf_.size()) return Fail(Alert::kUnexpectedMessage, "data after Finished in the same record");
      OPENSSL_cleanse(client_hs_secret_.data(), client_hs_secret_.size());
      read_ = std::make_unique<RecordCipher>(suite_, client_app_secret_);
      state_ = State::kConnected;
    } else if (m[0] == kKeyUpdateType) {
      if (auto s = on_key_update(body); !s) return s;
      if (next != hs_buf_.size()) return Fail(Alert::kUnexpectedMessage, "data after a key change in the same record");
    } else {
      return Fail(Alert::kUnexpectedMessage, "unexpected post-handshake message");
    }
    at = next;
  }
  hs_buf_.erase(hs_buf_.begin(), hs_buf_.begin() + static_cast<long>(at));
  return {};
}

// Moves the read key on first, then answers if the client asked for it.
Status Server::on_key_update(ByteView body) {
  if (body.size() != 1 || body[0] > 1) return Fail(Alert::kDecodeError, "malformed KeyUpdate");
  const Hash h = SuiteHash(suite_);
  client_app_secret_ = NextTrafficSecret(h, client_app_secret_);
  read_ = std::make_unique<RecordCipher>(suite_, client_app_secret_);
  if (body[0] == 1) {
    const std::uint8_t zero = 0;
    // Sealed under the old write key, since the client changes its read key only after this
    // message. The zero asks for no update in return, which would otherwise go back and forth
    // without end.
    send_protected(ContentType::kHandshake, HandshakeMessage(kKeyUpdateType, ByteView(&zero, 1)));
    server_app_secret_ = NextTrafficSecret(h, server_app_secret_);
    write_ = std::make_unique<RecordCipher>(suite_, server_app_secret_);
  }
  return {};
}

// Start must have set write_. The content sits at rec[5], with room for the tag and type byte
// after it.
std::size_t Server::SealApplicationData(std::span<std::uint8_t> rec, std::size_t n) {
  return write_->Seal(ContentType::kApplicationData, rec, n);
}

// Leaves state_ alone, so records from the client are still taken afterwards.
void Server::Close() {
  if (state_ == State::kFailed || state_ == State::kClosed || !write_) return;
  queue_alert(Alert::kCloseNotify);
}

}  // namespace platform::tls
