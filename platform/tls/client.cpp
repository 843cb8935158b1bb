/*
 * Runs the client side of a TLS 1.3 connection over records the caller supplies, appending what is
 * to be sent to out_. Start sends the first hello; after that handle_message checks each handshake
 * message against state_ and calls the handler that moves the state on. The handlers share
 * transcript_, ks_ and the read_ and write_ ciphers, so the order in which a message is checked,
 * hashed and followed by new keys matters. With ECH offered, a second transcript runs beside the
 * first until the server shows which hello it took. After fail, HandleRecord refuses every record.
 */
#include "platform/tls/client.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "platform/tls/cert_compression.h"
#include "platform/tls/engine_records.h"
#include "platform/tls/signature.h"
#include "platform/tls/wire.h"

namespace platform::tls {

namespace {

// SHA-256 of "HelloRetryRequest", the random of a HelloRetryRequest.
constexpr std::uint8_t kHrrRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                         0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                         0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

EVP_PKEY* as_pkey(const std::shared_ptr<void>& p) { return static_cast<EVP_PKEY*>(p.get()); }

// Offered values, read back from the caller's hello.
std::vector<std::uint16_t> u16_list(const Extension* e, int width) {
  std::vector<std::uint16_t> out;
  if (!e) return out;
  Reader r(e->data);
  ByteView list;
  if (!r.Vec(width, list)) return out;
  Reader l(list);
  std::uint16_t v;
  while (l.U16(v)) out.push_back(v);
  return out;
}

std::vector<std::string> alpn_list(const Extension* e) {
  std::vector<std::string> out;
  if (!e) return out;
  Reader r(e->data);
  ByteView list;
  if (!r.Vec(2, list)) return out;
  Reader l(list);
  ByteView one;
  while (l.Vec(1, one)) out.emplace_back(reinterpret_cast<const char*>(one.data()), one.size());
  return out;
}

// The protocols of an application_settings entry: a 2-byte list length,
// then 1-byte-length names.
std::vector<std::string> alps_protocols(const Extension* e) { return alpn_list(e); }

}  // namespace

// Builds a hello to be completed later: each key share names only its group, and send_hello makes
// the key when the hello goes out.
ClientHello DefaultClientHello(std::string_view server_name, const std::vector<std::string>& alpn,
                               const std::vector<std::uint16_t>& key_share_groups) {
  ClientHello h;
  h.cipher_suites = {0x1301, 0x1302, 0x1303};
  // A session ID keeps middleboxes that expect TLS 1.2 out of the way.
  h.session_id.resize(32);
  RAND_bytes(h.session_id.data(), 32);
  bool name = !server_name.empty();
  if (name) {
    // An IP address literal never goes out as SNI.
    unsigned char buf[16];
    std::string s(server_name);
    // Brackets are taken off for the test alone, so "[::1]" is tried as "::1", parses as IPv6 and
    // gets no server_name. A real host name is passed on as the caller wrote it.
    if (s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
    name = inet_pton(AF_INET, s.c_str(), buf) != 1 && inet_pton(AF_INET6, s.c_str(), buf) != 1;
  }
  if (name) h.extensions.push_back(exts::ServerName(server_name));
  h.extensions.push_back(exts::SupportedGroups({0x11ec, 0x1d, 0x17, 0x18}));
  h.extensions.push_back(exts::SignatureAlgorithms(
      {0x0403, 0x0503, 0x0603, 0x0807, 0x0804, 0x0805, 0x0806, 0x0809, 0x080a, 0x080b}));
  if (!alpn.empty()) h.extensions.push_back(exts::Alpn(alpn));
  h.extensions.push_back(exts::SupportedVersions({0x0304}));
  h.extensions.push_back(exts::PskModes({1}));
  h.extensions.push_back(exts::KeyShare());
  for (auto g : key_share_groups) h.key_shares.push_back({g, {}, {}});
  return h;
}

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)) {}
Client::~Client() = default;

// Queues an alert for an error found on this side, but not for one the peer reported, which needs
// no answer. The state test comes before state_ changes, so a second failure adds no second alert.
std::unexpected<TlsError> Client::fail(TlsError e) {
  if (!e.remote && state_ != State::kFailed) queue_alert(e.alert);
  state_ = State::kFailed;
  return std::unexpected(std::move(e));
}

void Client::queue_alert(Alert a) { AppendAlert(out_, write_.get(), a); }

void Client::send_plain(ContentType type, ByteView payload) {
  // The first ClientHello says TLS 1.0 in its record header, as is usual.
  AppendPlainRecords(out_, type, payload, (type == ContentType::kHandshake && !hrr_) ? 0x01 : 0x03);
}

// Needs write_ to be set. The record is sealed under whatever keys write_ holds at that moment, so
// callers swap the cipher between messages and not before.
void Client::send_protected(ContentType type, ByteView payload) { AppendSealedRecords(out_, *write_, type, payload); }

// Sends the middlebox compatibility record: type 20, version 3.3, length 1, value 1. It is skipped
// when the hello has no session ID. It is called before a second hello and again before the
// client's last messages, and ccs_sent_ keeps it to one record. It bypasses write_ because this
// record is never encrypted.
void Client::send_ccs_once() {
  if (ccs_sent_ || cfg_.hello.session_id.empty()) return;
  ccs_sent_ = true;
  const std::uint8_t one = 1;
  out_.insert(out_.end(), {20, 3, 3, 0, 1});
  out_.push_back(one);
}

Status Client::Start() {
  if (state_ != State::kStart) return Fail(Alert::kInternalError, "handshake already started");
  if (cfg_.hello.random) {
    random_.assign(cfg_.hello.random->begin(), cfg_.hello.random->end());
  } else {
    random_.resize(32);
    RAND_bytes(random_.data(), 32);
  }
  if (cfg_.ech) {
    ech_ = EchStatus::kOffered;
    // The ECH path in send_hello returns before the ticket is handled. Without the ticket,
    // on_server_hello also refuses a server that claims to resume.
    cfg_.resume.reset();
    // The inner and outer hellos carry different randoms: random_ goes into the inner one, and
    // ech_reject replaces it with this one if the server took the outer.
    outer_random_.resize(32);
    RAND_bytes(outer_random_.data(), 32);
  }
  return send_hello();
}

// Builds and queues a hello from cfg_.hello, both at Start and after a HelloRetryRequest has
// edited it. shares_ is rebuilt each time, so a server's answer is matched only against the latest
// hello's shares.
Status Client::send_hello() {
  ClientHelloFill fill;
  shares_.clear();
  for (const auto& spec : cfg_.hello.key_shares) {
    // A group we cannot compute still goes out, with the caller's literal bytes. No entry is made
    // in shares_, so a server that picks it is refused as choosing a share not offered.
    if (!SupportedGroup(spec.group)) {
      fill.key_exchange.push_back(spec.literal);
      continue;
    }
    auto k = KeyShare::Make(spec.group, spec.private_key);
    if (!k) return fail(k.error());
    fill.key_exchange.push_back(k->Public());
    shares_.push_back(std::move(*k));
  }
  std::array<std::uint8_t, 32> random{};
  std::copy(random_.begin(), random_.end(), random.begin());
  if (ech_ != EchStatus::kNone) return send_ech_hello(fill, random);
  std::size_t binder_len = 0;
  Hash psk_hash = Hash::kSha256;
  if (cfg_.resume) {
    auto& h = cfg_.hello;
    const auto& t = *cfg_.resume;
    psk_hash = SuiteHash(t.suite);
    binder_len = HashLen(psk_hash);
    if (!h.Find(ext::kPskKeyExchangeModes)) {
      // pre_shared_key must be the last extension of a hello, so the modes go in just before it,
      // or at the end if it is not there yet. The binder code below also counts back from the end
      // of the hello.
      auto at = std::find_if(h.extensions.begin(), h.extensions.end(),
                             [](const Extension& x) { return x.fill == Extension::Fill::kPreSharedKey; });
      h.extensions.insert(at, exts::PskModes({1}));
    }
    if (h.extensions.empty() || h.extensions.back().fill != Extension::Fill::kPreSharedKey)
      h.extensions.push_back({ext::kPreSharedKey, {}, Extension::Fill::kPreSharedKey});
    Writer w(fill.psk_identities);
    auto ids = w.Open(2);
    auto id = w.Open(2);
    w.Raw(t.ticket);
    w.Close(id);
    const std::uint32_t age = cfg_.ticket_age_ms + t.age_add;
    w.U16(static_cast<std::uint16_t>(age >> 16));
    w.U16(static_cast<std::uint16_t>(age));
    w.Close(ids);
    // Reserves room for one binder of the hash's length. Its value can be computed only once the
    // rest of the hello has been encoded.
    fill.binder_lengths = {binder_len};
  }
  Bytes ch = EncodeClientHello(cfg_.hello, random, fill);
  // The callback may rewrite the encoded first hello but must keep its length. It runs before the
  // binder and the transcript so that both cover the bytes really sent; a hello after a
  // HelloRetryRequest does not go through it.
  if (cfg_.seal_hello && !hrr_) {
    const std::size_t len = ch.size();
    auto s = cfg_.seal_hello(ch, shares_);
    if (!s) return fail(s.error());
    if (ch.size() != len) return fail({Alert::kInternalError, "the sealed hello changed length"});
    // The server echoes the session ID as sent (and a second hello repeats it).
    const std::size_t sid_len = cfg_.hello.session_id.size();
    // The session ID begins at 39: 4 bytes of handshake header, 2 of version, 32 of random and 1
    // of ID length. It is copied back because on_server_hello compares the server's echo with
    // cfg_.hello.
    if (ch.size() >= 39 + sid_len)
      cfg_.hello.session_id.assign(ch.begin() + 39, ch.begin() + 39 + static_cast<long>(sid_len));
  }
  if (cfg_.resume) {
    // The binder signs the hello up to the binders list, after what came before it.
    const std::size_t cut = ch.size() - (2 + 1 + binder_len);
    Bytes prefix(ch.begin(), ch.begin() + static_cast<long>(cut));
    KeySchedule early(psk_hash);
    early.Early(cfg_.resume->psk);
    Bytes binder_key = early.Derive("res binder", HashOf(psk_hash, {}));
    Bytes binder = FinishedVerifyData(psk_hash, binder_key, transcript_.HashWith(psk_hash, prefix));
    // The real binder has to be in place before the early traffic secret and transcript_ are
    // computed, since both hash the complete hello.
    std::copy(binder.begin(), binder.end(), ch.end() - static_cast<long>(binder_len));
    // Offering early data: its keys hash this hello alone (a second hello after
    // HelloRetryRequest carries no early_data).
    if (cfg_.hello.Find(ext::kEarlyData))
      secrets_.client_early = early.Derive("c e traffic", transcript_.HashWith(psk_hash, ch));
  }
  transcript_.Add(ch);
  send_plain(ContentType::kHandshake, ch);
  state_ = State::kWaitServerHello;
  return {};
}

// Sends the outer hello with the real one encrypted inside it. The order is fixed: the inner hello
// is encoded first to learn the payload's size, the outer is then encoded with a blank payload of
// that size, and the finished outer hello authenticates the sealing. Later changes to the outer
// hello, other than writing the payload into its place, would make the server's decryption fail.
Status Client::send_ech_hello(const ClientHelloFill& fill, const std::array<std::uint8_t, 32>& random) {
  const EchOffer& offer = *cfg_.ech;
  EchHellos hs = MakeEchHellos(cfg_.hello, offer);
  // The first hello sends the encapsulated key; the one after a
  // HelloRetryRequest goes on with the same context and an empty enc.
  Bytes enc;
  if (!ech_ctx_) {
    auto s = hpke::Context::SetupBaseS(offer.kdf, offer.aead, offer.public_key, EchInfo(offer.config), offer.ikm_e);
    if (!s) return std::unexpected(s.error());
    enc = std::move(s->first);
    ech_ctx_.emplace(std::move(s->second));
  }
  const Bytes encoded = EncodeInnerForEch(hs, random, fill, offer.max_name_length);
  const std::size_t payload_len = encoded.size() + kAeadTagLen;
  for (auto& e : hs.outer.extensions)
    if (e.type == ext::kEncryptedClientHello) e.data = EchOuterExtension(offer, enc, payload_len);
  std::array<std::uint8_t, 32> outer_random{};
  std::copy(outer_random_.begin(), outer_random_.end(), outer_random.begin());
  Bytes outer = EncodeClientHello(hs.outer, outer_random, fill);
  // where gives the offset and the length of the extension's data, and the payload is the end of
  // that data. With data at 300, 250 bytes long, and a payload of 216, the payload starts at 300 +
  // 250 - 216 = 334.
  auto where = FindHelloExtension(outer, ext::kEncryptedClientHello);
  if (!where || where->second < payload_len) return Fail(Alert::kInternalError, "ECH extension missing from the outer hello");
  // The AAD is the outer hello (without its handshake header) with the payload still zeros.
  auto sealed = ech_ctx_->Seal(ByteView(outer).subspan(4), encoded);
  if (!sealed) return std::unexpected(sealed.error());
  std::copy(sealed->begin(), sealed->end(), outer.begin() + static_cast<long>(where->first + where->second - payload_len));
  // It is not yet known which hello the server will take, so each gets its own transcript.
  // transcript_ assumes the inner one until ech_reject says otherwise.
  if (ech_ == EchStatus::kOffered) {
    transcript_.Add(EncodeClientHello(hs.inner, random, fill));
    outer_transcript_.Add(outer);
  } else {
    // Refused at the HelloRetryRequest: the outer hello goes on alone.
    transcript_.Add(outer);
  }
  send_plain(ContentType::kHandshake, outer);
  state_ = State::kWaitServerHello;
  return {};
}

// Goes over to the outer hello for the rest of the handshake. Callers must do this before they add
// the server's message to transcript_, unless outer_transcript_ has it already. The handshake
// still runs on to the server's Finished, where on_finished ends it.
void Client::ech_reject() {
  ech_ = EchStatus::kRejected;
  transcript_ = std::move(outer_transcript_);
  random_ = outer_random_;
}

// Takes one whole record, header included, and decrypts it in place once read_ exists. Before that
// only plain handshake and alert records are accepted; afterwards only protected ones are, apart
// from the compatibility change_cipher_spec, which is dropped.
Result<Client::Step> Client::HandleRecord(std::span<std::uint8_t> rec) {
  if (state_ == State::kFailed || state_ == State::kClosed) return Fail(Alert::kInternalError, "connection is over");
  if (rec.size() < kRecordHeaderLen) return fail({Alert::kDecodeError, "record too short"});
  const auto type = static_cast<ContentType>(rec[0]);
  std::span<std::uint8_t> content;
  ContentType inner = type;
  if (type == ContentType::kChangeCipherSpec) {
    // Only the compatibility CCS, only during the handshake.
    if (state_ == State::kConnected || rec.size() != kRecordHeaderLen + 1 || rec[5] != 1)
      return fail({Alert::kUnexpectedMessage, "unexpected change_cipher_spec"});
    return Step{};
  }
  if (read_ && type == ContentType::kApplicationData) {
    auto opened = read_->Open(rec);
    if (!opened) return fail(opened.error());
    inner = opened->type;
    // From here on the type is the one found inside the encryption; the outer type says only that
    // the record was protected.
    content = opened->content;
  } else if (!read_ && (type == ContentType::kHandshake || type == ContentType::kAlert)) {
    content = rec.subspan(kRecordHeaderLen);
    if (content.size() > kMaxPlaintext) return fail({Alert::kRecordOverflow, "record overflow"});
  } else {
    return fail({Alert::kUnexpectedMessage, "unexpected record type"});
  }

  return detail::DispatchRecord(*this, inner, content, "server");
}

// Cuts the handshake stream into messages and hands over each complete one. What remains, even
// fewer than the 4 header bytes, waits in hs_buf_ and is joined to the front of the next record's
// content.
Status Client::handle_handshake(ByteView in) {
  // Messages may share a record or span several.
  ByteView data = in;
  Bytes joined;
  if (!hs_buf_.empty()) {
    // data becomes a view into joined, so joined must stay untouched until the leftover bytes have
    // been copied back to hs_buf_.
    joined = std::move(hs_buf_);
    hs_buf_.clear();
    joined.insert(joined.end(), in.begin(), in.end());
    data = joined;
  }
  while (!data.empty()) {
    if (data.size() < 4) break;
    const std::size_t len = (std::size_t{data[1]} << 16) | (std::size_t{data[2]} << 8) | data[3];
    if (len > 65536 + 4) return Fail(Alert::kDecodeError, "handshake message too long");
    if (data.size() < 4 + len) break;
    const std::uint8_t type = data[0];
    ByteView whole = data.first(4 + len);
    data = data.subspan(4 + len);
    const bool keys_before = read_ != nullptr;
    const auto gen_before = read_gen_;
    auto s = handle_message(type, whole.subspan(4), whole);
    if (!s) return s;
    // A message that changes the reading keys must end its record.
    if ((read_ != nullptr) != keys_before || read_gen_ != gen_before) {
      if (!data.empty()) return Fail(Alert::kUnexpectedMessage, "data after a key change in the same record");
    }
  }
  hs_buf_.assign(data.begin(), data.end());
  return {};
}

// Accepts only the message types the current state allows. Messages are added to transcript_ as
// they were received, header included. Most are added before their handler runs, but ServerHello
// and Finished are added by their handlers, which first need the transcript without them. Messages
// that arrive once connected are not added.
Status Client::handle_message(std::uint8_t type, ByteView body, ByteView whole) {
  switch (state_) {
    case State::kWaitServerHello:
      if (type != kServerHelloType) return Fail(Alert::kUnexpectedMessage, "expected ServerHello");
      return on_server_hello(body, whole);
    case State::kWaitEncryptedExtensions:
      if (type != kEncryptedExtensionsType) return Fail(Alert::kUnexpectedMessage, "expected EncryptedExtensions");
      transcript_.Add(whole);
      return on_encrypted_extensions(body);
    case State::kWaitCertificateOrRequest:
      if (type == kCertificateRequestType) {
        transcript_.Add(whole);
        return on_certificate_request(body);
      }
      // The request is optional: a server that wants no client certificate goes straight to its
      // own.
      [[fallthrough]];
    case State::kWaitCertificate:
      if (type == kCompressedCertificateType) {
        // The compressed form is what gets hashed. on_certificate, which then reads the inflated
        // message, adds nothing itself.
        transcript_.Add(whole);
        return on_compressed_certificate(body);
      }
      if (type != kCertificateType) return Fail(Alert::kUnexpectedMessage, "expected Certificate");
      transcript_.Add(whole);
      return on_certificate(body);
    case State::kWaitCertificateVerify: {
      if (type != kCertificateVerifyType) return Fail(Alert::kUnexpectedMessage, "expected CertificateVerify");
      auto s = on_certificate_verify(body);
      // The signature covers the transcript up to the Certificate, so this message is added only
      // after it has been checked.
      transcript_.Add(whole);
      return s;
    }
    case State::kWaitFinished: {
      if (type != kFinishedType) return Fail(Alert::kUnexpectedMessage, "expected Finished");
      return on_finished(body, whole);
    }
    case State::kConnected:
      if (type == kNewSessionTicketType) return on_new_session_ticket(body);
      if (type == kKeyUpdateType) return on_key_update(body);
      return Fail(Alert::kUnexpectedMessage, "unexpected post-handshake message");
    default: return Fail(Alert::kUnexpectedMessage, "unexpected handshake message");
  }
}

// Handles both ServerHello and HelloRetryRequest, which share a message type. The fields common to
// both are checked first, then a retry is passed on. For a real ServerHello the ECH outcome is
// settled before the message enters a transcript, and the handshake keys are derived last.
Status Client::on_server_hello(ByteView body, ByteView whole) {
  Reader r(body);
  std::uint16_t version, suite;
  std::uint8_t compression;
  ByteView random, session_id, exts;
  if (!r.U16(version) || !r.Raw(32, random) || !r.Vec(1, session_id) || !r.U16(suite) || !r.U8(compression) ||
      !r.Vec(2, exts) || !r.Empty())
    return Fail(Alert::kDecodeError, "malformed ServerHello");
  if (version != 0x0303) return Fail(Alert::kProtocolVersion, "server does not speak TLS 1.3");

  // The version is in supported_versions; TLS 1.2 and below are refused.
  bool v13 = false;
  {
    Reader e(exts);
    std::uint16_t t;
    ByteView d;
    while (e.U16(t) && e.Vec(2, d))
      if (t == ext::kSupportedVersions) {
        Reader v(d);
        std::uint16_t sv;
        v13 = v.U16(sv) && sv == 0x0304 && v.Empty();
      }
    if (!e.Empty()) return Fail(Alert::kDecodeError, "malformed ServerHello extensions");
  }
  if (!v13) {
    // A TLS 1.2 server's random ends in the downgrade marker only if it also speaks 1.3.
    return Fail(Alert::kProtocolVersion, "server does not speak TLS 1.3");
  }
  // Checked after the version: a TLS 1.2 server makes up its own session ID
  // and may choose a TLS 1.2 suite a browser-shaped hello offers.
  if (compression != 0) return Fail(Alert::kIllegalParameter, "server chose compression");
  if (std::find(cfg_.hello.cipher_suites.begin(), cfg_.hello.cipher_suites.end(), suite) ==
          cfg_.hello.cipher_suites.end() ||
      !KnownSuite(suite))
    return Fail(Alert::kIllegalParameter, "server chose a cipher suite not offered");
  // The retry already fixed the hash that its message hash and the second hello's binder were made
  // with, so the suite must stay the same.
  if (hrr_ && static_cast<CipherSuite>(suite) != suite_)
    return Fail(Alert::kIllegalParameter, "server changed the cipher suite after HelloRetryRequest");
  if (!std::equal(session_id.begin(), session_id.end(), cfg_.hello.session_id.begin(), cfg_.hello.session_id.end()))
    return Fail(Alert::kIllegalParameter, "server echoed another session ID");
  const bool is_hrr = std::equal(random.begin(), random.end(), kHrrRandom);
  if (is_hrr) return on_hello_retry(body, whole, static_cast<CipherSuite>(suite), exts);

  if (ech_ == EchStatus::kOffered) {
    // The server took the inner hello when its random ends in the
    // confirmation over the inner transcript (those 8 bytes zeroed).
    const Hash h = SuiteHash(static_cast<CipherSuite>(suite));
    Bytes zeroed(whole.begin(), whole.end());
    // The confirmation is the last 8 bytes of the random. In the whole message that is 4 of
    // header, 2 of version and 24 of random, so bytes 30 to 37.
    std::fill(zeroed.begin() + 30, zeroed.begin() + 38, 0);
    transcript_.Rehash(h);
    const Bytes want = EchConfirmation(h, random_, transcript_.HashWith(h, zeroed), false);
    if (CRYPTO_memcmp(want.data(), random.data() + 24, 8) == 0) {
      ech_ = EchStatus::kAccepted;
      outer_transcript_ = Transcript();
    } else if (ech_hrr_accepted_) {
      return Fail(Alert::kIllegalParameter, "ECH confirmed in HelloRetryRequest but not in ServerHello");
    } else {
      ech_reject();
    }
  }

  suite_ = static_cast<CipherSuite>(suite);
  // This must follow the ECH decision, because ech_reject may just have replaced transcript_ with
  // the outer one, which needs the suite's hash as well.
  transcript_.Rehash(SuiteHash(suite_));
  transcript_.Add(whole);
  transcript_.Settle();

  Reader e(exts);
  std::uint16_t t;
  ByteView d;
  std::optional<Bytes> shared;
  while (e.U16(t) && e.Vec(2, d)) {
    if (t == ext::kKeyShare) {
      Reader k(d);
      std::uint16_t g;
      ByteView ke;
      if (!k.U16(g) || !k.Vec(2, ke) || !k.Empty()) return Fail(Alert::kDecodeError, "malformed key_share");
      // Only shares with a private key are in shares_, so a group that went out as literal bytes
      // cannot be chosen.
      auto it = std::find_if(shares_.begin(), shares_.end(), [&](const KeyShare& s) { return s.group() == g; });
      if (it == shares_.end()) return Fail(Alert::kIllegalParameter, "server chose a key share not offered");
      auto sec = it->Shared(ke);
      if (!sec) return std::unexpected(sec.error());
      shared = std::move(*sec);
      group_ = g;
    } else if (t == ext::kPreSharedKey) {
      Reader k(d);
      std::uint16_t selected;
      if (!k.U16(selected) || !k.Empty()) return Fail(Alert::kDecodeError, "malformed pre_shared_key");
      // The hello offers a single ticket, so 0 is the only index that can be right.
      if (!cfg_.resume || selected != 0) return Fail(Alert::kIllegalParameter, "server chose a pre-shared key not offered");
      // The pre-shared key and its binder belong to one hash. The suite may differ from the
      // ticket's, but the hash may not.
      if (SuiteHash(cfg_.resume->suite) != SuiteHash(suite_))
        return Fail(Alert::kIllegalParameter, "server resumed with a suite of another hash");
      resumed_ = true;
    } else if (t != ext::kSupportedVersions) {
      return Fail(Alert::kUnsupportedExtension, "unexpected extension in ServerHello");
    }
  }
  // A key share is required even when resuming, so a server that answers with the pre-shared key
  // alone is refused.
  if (!shared) return Fail(Alert::kMissingExtension, "ServerHello without a key share");

  // The schedule runs in stages: the pre-shared key or nothing, then the shared secret, then the
  // traffic secrets, which also depend on the transcript up to and including ServerHello.
  ks_.emplace(SuiteHash(suite_));
  if (resumed_) {
    ks_->Early(cfg_.resume->psk);
  } else {
    ks_->Early({});
  }
  ks_->Handshake(*shared);
  OPENSSL_cleanse(shared->data(), shared->size());
  const Bytes th = transcript_.Current();
  client_hs_secret_ = ks_->Derive("c hs traffic", th);
  server_hs_secret_ = ks_->Derive("s hs traffic", th);
  secrets_.client_handshake = client_hs_secret_;
  secrets_.server_handshake = server_hs_secret_;
  // Only reading is keyed now. write_ gets its handshake keys when the client answers the server's
  // Finished.
  read_ = std::make_unique<RecordCipher>(suite_, server_hs_secret_);
  shares_.clear();
  state_ = State::kWaitEncryptedExtensions;
  return {};
}

// Edits cfg_.hello as the server asks, folds the first hello into its hash and sends a second
// hello. hrr_ is set at once, so another retry is refused and the second hello skips seal_hello.
Status Client::on_hello_retry(ByteView, ByteView whole, CipherSuite suite, ByteView exts) {
  if (hrr_) return Fail(Alert::kUnexpectedMessage, "a second HelloRetryRequest");
  hrr_ = true;
  suite_ = suite;
  std::optional<std::uint16_t> group;
  std::optional<Bytes> cookie;
  std::optional<std::size_t> ech_confirm_at;
  Reader e(exts);
  std::uint16_t t;
  ByteView d;
  while (e.U16(t) && e.Vec(2, d)) {
    if (t == ext::kKeyShare) {
      Reader k(d);
      std::uint16_t g;
      if (!k.U16(g) || !k.Empty()) return Fail(Alert::kDecodeError, "malformed key_share in HelloRetryRequest");
      group = g;
    } else if (t == ext::kCookie) {
      Reader c(d);
      ByteView v;
      if (!c.Vec(2, v) || !c.Empty() || v.empty()) return Fail(Alert::kDecodeError, "malformed cookie");
      cookie = Bytes(v.begin(), v.end());
    } else if (t == ext::kEncryptedClientHello && ech_ == EchStatus::kOffered) {
      if (d.size() != 8) return Fail(Alert::kDecodeError, "malformed ECH confirmation in HelloRetryRequest");
      // The value is a view into whole, so the difference of the pointers is its offset in the
      // message. It is needed to blank those 8 bytes in a copy when the confirmation is checked.
      ech_confirm_at = static_cast<std::size_t>(d.data() - whole.data());
    } else if (t != ext::kSupportedVersions) {
      return Fail(Alert::kUnsupportedExtension, "unexpected extension in HelloRetryRequest");
    }
  }
  // Without a group or a cookie the second hello would have nothing new to offer, so going on
  // would gain nothing.
  if (!group && !cookie) return Fail(Alert::kIllegalParameter, "HelloRetryRequest that changes nothing");
  auto& h = cfg_.hello;
  if (group) {
    const auto offered = u16_list(h.Find(ext::kSupportedGroups), 2);
    // The group must be listed in supported_groups and also be one we can compute, since a
    // browser-shaped hello may list others.
    if (std::find(offered.begin(), offered.end(), *group) == offered.end() || !SupportedGroup(*group))
      return Fail(Alert::kIllegalParameter, "HelloRetryRequest asks for a group not offered");
    for (const auto& s : shares_)
      if (s.group() == *group) return Fail(Alert::kIllegalParameter, "HelloRetryRequest asks for a share already sent");
    // The single new share replaces the earlier ones; send_hello generates its key.
    h.key_shares = {{*group, {}, {}}};
  }
  // The second hello: the new share, the cookie, no early data.
  secrets_.client_early.clear();
  std::erase_if(h.extensions, [](const Extension& x) { return x.type == ext::kEarlyData || x.type == ext::kCookie; });
  if (cookie) {
    Extension c{ext::kCookie, {}, Extension::Fill::kNone};
    Writer w(c.data);
    auto m = w.Open(2);
    w.Raw(*cookie);
    w.Close(m);
    // The cookie goes in ahead of pre_shared_key, which must stay last; without that extension it
    // goes at the end.
    auto at = std::find_if(h.extensions.begin(), h.extensions.end(),
                           [](const Extension& x) { return x.fill == Extension::Fill::kPreSharedKey; });
    h.extensions.insert(at, std::move(c));
  }
  // A ticket of another hash cannot be offered in the second hello.
  if (cfg_.resume && SuiteHash(cfg_.resume->suite) != SuiteHash(suite_)) {
    cfg_.resume.reset();
    std::erase_if(h.extensions, [](const Extension& x) { return x.fill == Extension::Fill::kPreSharedKey; });
  }
  const Hash hh = SuiteHash(suite_);
  transcript_.Rehash(hh);
  // TLS 1.3 replaces the first hello with a message holding its hash after a retry. The hash has
  // to be set first, and the retry itself is added only afterwards, since the ECH check below
  // needs the transcript without it.
  transcript_.ReplaceWithMessageHash();
  if (ech_ == EchStatus::kOffered) {
    // The outer transcript goes through the same steps, so that ech_reject can move it into place
    // as it stands.
    outer_transcript_.Rehash(hh);
    outer_transcript_.ReplaceWithMessageHash();
    outer_transcript_.Add(whole);
    bool confirmed = false;
    if (ech_confirm_at) {
      Bytes zeroed(whole.begin(), whole.end());
      std::fill(zeroed.begin() + static_cast<long>(*ech_confirm_at), zeroed.begin() + static_cast<long>(*ech_confirm_at + 8), 0);
      const Bytes want = EchConfirmation(hh, random_, transcript_.HashWith(hh, zeroed), true);
      confirmed = CRYPTO_memcmp(want.data(), whole.data() + *ech_confirm_at, 8) == 0;
    }
    if (confirmed) {
      ech_hrr_accepted_ = true;
      transcript_.Add(whole);
    } else {
      ech_reject();  // its transcript has the HelloRetryRequest already
    }
  } else {
    transcript_.Add(whole);
  }
  // Sent ahead of the second hello. The later call in send_client_flight then does nothing.
  send_ccs_once();
  return send_hello();
}

// Reads the server's answers to our extensions. Those that belong in other messages and those not
// offered are refused, and the application_settings check waits until the loop is done because
// ALPN may come after it.
Status Client::on_encrypted_extensions(ByteView body) {
  Reader r(body);
  ByteView exts;
  if (!r.Vec(2, exts) || !r.Empty()) return Fail(Alert::kDecodeError, "malformed EncryptedExtensions");
  Reader e(exts);
  std::uint16_t t;
  ByteView d;
  while (e.U16(t) && e.Vec(2, d)) {
    if (t == ext::kEncryptedClientHello && ech_ != EchStatus::kNone) {
      // Retry configurations, meant for a client the server refused.
      if (ech_ == EchStatus::kRejected) ech_retry_.assign(d.begin(), d.end());
    } else if (t == ext::kAlpn) {
      Reader a(d);
      ByteView list, one;
      if (!a.Vec(2, list) || !a.Empty()) return Fail(Alert::kDecodeError, "malformed ALPN");
      Reader l(list);
      if (!l.Vec(1, one) || !l.Empty() || one.empty()) return Fail(Alert::kDecodeError, "ALPN must name one protocol");
      alpn_.assign(reinterpret_cast<const char*>(one.data()), one.size());
      const auto offered = alpn_list(cfg_.hello.Find(ext::kAlpn));
      if (std::find(offered.begin(), offered.end(), alpn_) == offered.end())
        return Fail(Alert::kIllegalParameter, "server chose an application protocol not offered");
    } else if ((t == ext::kApplicationSettings || t == ext::kApplicationSettingsOld) && cfg_.hello.Find(t)) {
      // The server's settings are its own business; ours follow in our
      // EncryptedExtensions.
      if (alps_) return Fail(Alert::kIllegalParameter, "application_settings answered twice");
      // Keeps the code point the server answered with. Nonzero means agreed, and
      // send_client_flight replies under the same number.
      alps_ = t;
    } else if (t == ext::kEarlyData) {
      if (!d.empty()) return Fail(Alert::kDecodeError, "malformed early_data");
      // Early data needs a resumed session, an early secret from the hello just answered and the
      // ticket's exact suite. The same hash is enough to resume but not for this.
      if (!resumed_ || secrets_.client_early.empty() || suite_ != cfg_.resume->suite)
        return Fail(Alert::kIllegalParameter, "server accepted early data it cannot have");
      early_accepted_ = true;
    } else if (t == ext::kKeyShare || t == ext::kSupportedVersions || t == ext::kPreSharedKey ||
               t == ext::kSignatureAlgorithms || t == ext::kCookie || t == ext::kPskKeyExchangeModes) {
      return Fail(Alert::kIllegalParameter, "extension not allowed in EncryptedExtensions");
    } else if (!cfg_.hello.Find(t)) {
      return Fail(Alert::kUnsupportedExtension, "server sent an extension not offered");
    }
  }
  if (!e.Empty()) return Fail(Alert::kDecodeError, "malformed EncryptedExtensions");
  if (alps_) {
    // Settings belong to the protocol agreed on, which must be one we listed.
    const auto listed = alps_protocols(cfg_.hello.Find(alps_));
    if (alpn_.empty() || std::find(listed.begin(), listed.end(), alpn_) == listed.end())
      return Fail(Alert::kIllegalParameter, "server sent application settings for a protocol not offered for them");
  }
  // A resumed handshake is authenticated by the key; no certificates follow.
  state_ = resumed_ ? State::kWaitFinished : State::kWaitCertificateOrRequest;
  return {};
}

Status Client::on_certificate_request(ByteView body) {
  Reader r(body);
  ByteView context, exts;
  if (!r.Vec(1, context) || !r.Vec(2, exts) || !r.Empty()) return Fail(Alert::kDecodeError, "malformed CertificateRequest");
  cert_requested_ = true;
  cert_request_context_.assign(context.begin(), context.end());
  Reader e(exts);
  std::uint16_t t;
  ByteView d;
  while (e.U16(t) && e.Vec(2, d)) {
    if (t == ext::kSignatureAlgorithms) {
      // Wrapped in a temporary Extension so that u16_list can read it as it reads our own lists.
      Extension tmp{t, Bytes(d.begin(), d.end()), Extension::Fill::kNone};
      cert_request_schemes_ = u16_list(&tmp, 2);
    }
  }
  if (cert_request_schemes_.empty()) return Fail(Alert::kMissingExtension, "CertificateRequest without signature_algorithms");
  // Moving to this state also refuses a second CertificateRequest, since only the state before it
  // accepts one.
  state_ = State::kWaitCertificate;
  return {};
}

// Stores the chain as DER, leaf first, and takes the leaf's public key for the signature check.
// Nothing is decided about trust here; on_certificate_verify passes the chain to cfg_.verify. The
// extensions of each entry are read past and not kept.
Status Client::on_certificate(ByteView body) {
  Reader r(body);
  ByteView context, list;
  if (!r.Vec(1, context) || !r.Vec(3, list) || !r.Empty()) return Fail(Alert::kDecodeError, "malformed Certificate");
  if (!context.empty()) return Fail(Alert::kIllegalParameter, "server Certificate with a request context");
  Reader l(list);
  peer_chain_.clear();
  while (!l.Empty()) {
    ByteView der, exts;
    if (!l.Vec(3, der) || !l.Vec(2, exts) || der.empty()) return Fail(Alert::kDecodeError, "malformed certificate entry");
    peer_chain_.emplace_back(der.begin(), der.end());
  }
  if (peer_chain_.empty()) return Fail(Alert::kDecodeError, "server sent no certificate");
  const unsigned char* p = peer_chain_[0].data();
  X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(peer_chain_[0].size()));
  if (!leaf) return Fail(Alert::kBadCertificate, "server certificate does not parse");
  EVP_PKEY* key = X509_get_pubkey(leaf);
  // X509_get_pubkey returns a reference of its own, so the key outlives the parsed certificate.
  // The shared pointer below releases it.
  X509_free(leaf);
  if (!key) return Fail(Alert::kUnsupportedCertificate, "server certificate key is not usable");
  peer_key_ = std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
  state_ = State::kWaitCertificateVerify;
  return {};
}

// Inflates the message and goes on through on_certificate, so both forms meet the same checks. The
// length is the server's claim, which DecompressCertificate bounds and then holds the output to.
Status Client::on_compressed_certificate(ByteView body) {
  Reader r(body);
  std::uint16_t algorithm;
  std::uint32_t len;
  ByteView data;
  if (!r.U16(algorithm) || !r.U24(len) || !r.Vec(3, data) || !r.Empty())
    return Fail(Alert::kDecodeError, "malformed CompressedCertificate");
  // Only an algorithm the hello listed in compress_certificate.
  bool offered = false;
  if (const Extension* e = cfg_.hello.Find(ext::kCompressCertificate)) {
    Reader x(e->data);
    ByteView list;
    std::uint16_t a;
    if (x.Vec(1, list)) {
      Reader l(list);
      while (l.U16(a)) offered = offered || a == algorithm;
    }
  }
  if (!offered) return Fail(Alert::kUnexpectedMessage, "certificate compressed with an algorithm not offered");
  auto plain = DecompressCertificate(algorithm, data, len);
  if (!plain) return std::unexpected(plain.error());
  cert_compression_ = algorithm;
  return on_certificate(*plain);
}

Status Client::on_certificate_verify(ByteView body) {
  Reader r(body);
  std::uint16_t scheme;
  ByteView sig;
  if (!r.U16(scheme) || !r.Vec(2, sig) || !r.Empty()) return Fail(Alert::kDecodeError, "malformed CertificateVerify");
  const auto offered = u16_list(cfg_.hello.Find(ext::kSignatureAlgorithms), 2);
  const auto& extra = cfg_.extra_schemes;
  auto info = SchemeInfoOf(scheme);
  // A scheme in extra_schemes is accepted although the hello does not list it. Either way it must
  // be one we know.
  if (!info || (std::find(offered.begin(), offered.end(), scheme) == offered.end() &&
                std::find(extra.begin(), extra.end(), scheme) == extra.end()))
    return Fail(Alert::kIllegalParameter, "server signed with a scheme not offered");
  EVP_PKEY* key = as_pkey(peer_key_);
  if (!KeyFits(key, *info)) return Fail(Alert::kIllegalParameter, "signature scheme does not fit the certificate key");
  // This proves that the server holds the leaf's private key. The true selects the server's form
  // of the signed content; send_client_flight passes false for ours.
  if (!DigestVerify(key, *info, SignedContent(true, transcript_.Current()), sig))
    return Fail(Alert::kDecryptError, "server signature does not verify");
  // If set, the callback judges the chain once the signature has been verified, and its error ends
  // the handshake.
  if (cfg_.verify) {
    auto v = cfg_.verify(peer_chain_);
    if (!v) return v;
  }
  state_ = State::kWaitFinished;
  return {};
}

// Checks the server's Finished, derives the application secrets and sends the client's last
// messages. The MAC covers the transcript before this message, while the application secrets also
// cover it, so it is added between the two.
Status Client::on_finished(ByteView body, ByteView whole) {
  const Hash h = SuiteHash(suite_);
  Bytes want = FinishedVerifyData(h, server_hs_secret_, transcript_.Current());
  // The lengths are compared first because the comparison reads want.size() bytes from both sides.
  if (body.size() != want.size() || CRYPTO_memcmp(body.data(), want.data(), want.size()) != 0)
    return Fail(Alert::kDecryptError, "server Finished does not verify");
  if (ech_ == EchStatus::kRejected) {
    // The server proved itself for the public name; the connection ends
    // here with ech_required under the handshake keys.
    send_ccs_once();
    // write_ has to be set before the error is returned, since the alert is written with whatever
    // cipher it holds.
    write_ = std::make_unique<RecordCipher>(suite_, client_hs_secret_);
    return Fail(Alert::kEchRequired, "tls: server rejected ECH");
  }
  transcript_.Add(whole);
  ks_->Master();
  const Bytes th = transcript_.Current();
  client_app_secret_ = ks_->Derive("c ap traffic", th);
  server_app_secret_ = ks_->Derive("s ap traffic", th);
  exporter_master_ = ks_->Derive("exp master", th);
  secrets_.client_traffic = client_app_secret_;
  secrets_.server_traffic = server_app_secret_;
  secrets_.exporter = exporter_master_;
  read_ = std::make_unique<RecordCipher>(suite_, server_app_secret_);
  auto s = send_client_flight();
  if (!s) return s;
  // The resumption secret also covers the client's Finished, so it can be derived only after
  // send_client_flight has added that to the transcript.
  resumption_master_ = ks_->Derive("res master", transcript_.Current());
  state_ = State::kConnected;
  return {};
}

// Sends, in the order TLS fixes, the end of early data, our application settings, the certificate
// with its signature, and Finished; all but the last depend on what the server agreed to or asked
// for. Each message joins the transcript before the next is built, because the signature and the
// Finished MAC cover what went before them.
Status Client::send_client_flight() {
  send_ccs_once();
  if (early_accepted_) {
    // No early data was sent; its end is still marked, under the early keys.
    write_ = std::make_unique<RecordCipher>(suite_, secrets_.client_early);
    const Bytes eoed = HandshakeMessage(kEndOfEarlyDataType, {});
    transcript_.Add(eoed);
    send_protected(ContentType::kHandshake, eoed);
  }
  write_ = std::make_unique<RecordCipher>(suite_, client_hs_secret_);
  const Hash h = SuiteHash(suite_);
  if (alps_) {
    // The server agreed to application settings: ours go first in the
    // flight, in an EncryptedExtensions of our own (a server that gets
    // none fails the handshake).
    Bytes settings;
    // Settings are looked up by the agreed protocol. If none are configured for it, an empty value
    // is still sent.
    for (const auto& [proto, value] : cfg_.hello.application_settings)
      if (proto == alpn_) settings = value;
    Bytes body;
    Writer w(body);
    auto list = w.Open(2);
    w.U16(alps_);
    auto one = w.Open(2);
    w.Raw(settings);
    w.Close(one);
    w.Close(list);
    Bytes msg = HandshakeMessage(kEncryptedExtensionsType, body);
    transcript_.Add(msg);
    send_protected(ContentType::kHandshake, msg);
  }
  if (cert_requested_) {
    std::optional<ClientIdentity> id;
    if (cfg_.client_identity) {
      auto got = cfg_.client_identity();
      if (!got) return std::unexpected(got.error());
      id = std::move(*got);
    }
    std::optional<std::uint16_t> scheme;
    // key is borrowed from id and becomes null for an identity without a chain, which is then
    // treated like having no identity.
    EVP_PKEY* key = id && !id->chain.empty() ? as_pkey(id->key) : nullptr;
    if (key)
      for (auto s : cert_request_schemes_)
        if (auto info = SchemeInfoOf(s); info && KeyFits(key, *info)) {
          scheme = s;
          break;
        }
    // A key that fits none of the server's schemes sends no certificate.
    if (!scheme) id.reset();
    Bytes body;
    Writer w(body);
    auto ctx = w.Open(1);
    w.Raw(cert_request_context_);
    w.Close(ctx);
    auto list = w.Open(3);
    // A server that asked must get a Certificate message, so without an identity an empty list
    // goes out and no CertificateVerify follows.
    if (id)
      for (const auto& der : id->chain) {
        auto one = w.Open(3);
        w.Raw(der);
        w.Close(one);
        // Each entry ends with its own extension list, left empty here.
        w.U16(0);
      }
    w.Close(list);
    Bytes msg = HandshakeMessage(kCertificateType, body);
    transcript_.Add(msg);
    send_protected(ContentType::kHandshake, msg);
    if (id) {
      auto sig = DigestSign(key, *SchemeInfoOf(*scheme), SignedContent(false, transcript_.Current()));
      if (!sig) return Fail(Alert::kInternalError, "client certificate signature failed");
      Bytes cv;
      Writer cw(cv);
      cw.U16(*scheme);
      auto m = cw.Open(2);
      cw.Raw(*sig);
      cw.Close(m);
      Bytes cvm = HandshakeMessage(kCertificateVerifyType, cv);
      transcript_.Add(cvm);
      send_protected(ContentType::kHandshake, cvm);
    }
  }
  Bytes fin = HandshakeMessage(kFinishedType, FinishedVerifyData(h, client_hs_secret_, transcript_.Current()));
  transcript_.Add(fin);
  send_protected(ContentType::kHandshake, fin);
  // Finished itself goes out under the handshake keys, so the application keys take over only now.
  write_ = std::make_unique<RecordCipher>(suite_, client_app_secret_);
  return {};
}

// Turns a ticket message into what a later connection needs. Unknown ticket extensions are
// skipped, while a missing ticket or a malformed early_data fails.
Result<SessionTicket> ParseNewSessionTicket(ByteView body, CipherSuite suite, ByteView resumption_master) {
  Reader r(body);
  ByteView l4, a4, nonce, ticket, exts;
  if (!r.Raw(4, l4) || !r.Raw(4, a4) || !r.Vec(1, nonce) || !r.Vec(2, ticket) || !r.Vec(2, exts) || !r.Empty() ||
      ticket.empty())
    return Fail(Alert::kDecodeError, "malformed NewSessionTicket");
  auto u32 = [](ByteView b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  };
  SessionTicket t;
  t.lifetime = u32(l4);
  // Seven days are 7 * 24 * 3600 = 604800 seconds, the longest lifetime TLS 1.3 allows; exactly
  // that much is still accepted.
  if (t.lifetime > 604800) return Fail(Alert::kIllegalParameter, "ticket lifetime over seven days");
  t.age_add = u32(a4);
  t.suite = suite;
  t.ticket.assign(ticket.begin(), ticket.end());
  const Hash h = SuiteHash(suite);
  // The nonce gives each ticket of a connection its own key, although they share one resumption
  // secret.
  t.psk = HkdfExpandLabel(h, resumption_master, "resumption", nonce, HashLen(h));
  Reader e(exts);
  std::uint16_t et;
  ByteView ed;
  while (e.U16(et) && e.Vec(2, ed)) {
    if (et != ext::kEarlyData) continue;
    if (ed.size() != 4) return Fail(Alert::kDecodeError, "malformed early_data in NewSessionTicket");
    t.max_early_data = u32(ed);
  }
  if (!e.Empty()) return Fail(Alert::kDecodeError, "malformed NewSessionTicket extensions");
  return t;
}

// The ticket is parsed even when it is not kept, so a malformed one still ends the connection.
Status Client::on_new_session_ticket(ByteView body) {
  auto t = ParseNewSessionTicket(body, suite_, resumption_master_);
  if (!t) return std::unexpected(t.error());
  if (cfg_.keep_tickets) tickets_.push_back(std::move(*t));
  return {};
}

// Moves reading to the peer's next secret, derived from the current one. read_gen_ tells
// handle_handshake that the keys changed, so that nothing may follow in the same record.
Status Client::on_key_update(ByteView body) {
  if (body.size() != 1 || body[0] > 1) return Fail(Alert::kDecodeError, "malformed KeyUpdate");
  const Hash h = SuiteHash(suite_);
  server_app_secret_ = NextTrafficSecret(h, server_app_secret_);
  read_ = std::make_unique<RecordCipher>(suite_, server_app_secret_);
  ++read_gen_;
  // update_requested: answer with our own update (once per request).
  if (body[0] == 1) UpdateKeys(false);
  return {};
}

// Announces the change under the old keys and only then switches, since the peer needs the old
// ones to read the message. Does nothing unless connected. Application data sealed earlier must be
// sent before this message, and data sealed later after it.
void Client::UpdateKeys(bool request_peer) {
  if (state_ != State::kConnected) return;
  const std::uint8_t req = request_peer ? 1 : 0;
  Bytes msg = HandshakeMessage(kKeyUpdateType, ByteView(&req, 1));
  send_protected(ContentType::kHandshake, msg);
  const Hash h = SuiteHash(suite_);
  client_app_secret_ = NextTrafficSecret(h, client_app_secret_);
  write_ = std::make_unique<RecordCipher>(suite_, client_app_secret_);
  ++write_gen_;
}

// Seals n bytes of content in rec with the current write_, which must exist. Records have to be
// sent in the order they were sealed, because the cipher counts them.
std::size_t Client::SealApplicationData(std::span<std::uint8_t> rec, std::size_t n) {
  return write_->Seal(ContentType::kApplicationData, rec, n);
}

// Queues close_notify and leaves state_ alone, so records from the peer can still be read. Nothing
// is queued after a failure, or before there are keys to write with.
void Client::Close() {
  if (state_ == State::kFailed || !write_) return;
  queue_alert(Alert::kCloseNotify);
}

Result<Bytes> Client::Export(std::string_view label, ByteView context, std::size_t len) const {
  // The exporter secret is set in on_finished, so an empty one means the server's Finished has not
  // been accepted yet.
  if (exporter_master_.empty()) return Fail(Alert::kInternalError, "handshake not finished");
  return ExportKeyingMaterial(SuiteHash(suite_), exporter_master_, label, context, len);
}

}  // namespace platform::tls
