/*
 * Runs the TLS 1.3 handshake of a QUIC connection on a GnuTLS library that is opened at run time.
 * Start sets up a session, Provide feeds it the peer's handshake bytes, and Advance steps
 * gnutls_handshake. While those calls run, GnuTLS calls back into TlsHooks, which passes secrets,
 * outgoing bytes, transport parameters and tickets on to the owner's callbacks. A hook that
 * refuses leaves its error in hook_error, which the step that ran it returns. Sessions share the
 * function table, the parsed priorities, the credentials of equal certificates and, on a server, a
 * ServerTickets. Resume must come before Start, and Start before Provide.
 */
#include "platform/quic/tls_session.h"

#include <dlfcn.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/evp.h>

#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace platform::quic {

namespace {

// GnuTLS is opened on the first QUIC handshake, not linked: loading it (with
// p11-kit and the rest of its chain) and its constructor's global set-up
// cost every core about 2 MiB of resident memory, and most configurations
// never speak QUIC.
#define KALVENTO_GNUTLS_FUNCTIONS(X)                                                                             \
  X(gnutls_alert_set_read_function) X(gnutls_alpn_get_selected_protocol) X(gnutls_alpn_set_protocols)            \
  X(gnutls_anti_replay_deinit) X(gnutls_anti_replay_enable) X(gnutls_anti_replay_init)                           \
  X(gnutls_anti_replay_set_add_function) X(gnutls_anti_replay_set_ptr) X(gnutls_buffer_append_data)              \
  X(gnutls_certificate_allocate_credentials) X(gnutls_certificate_free_credentials)                              \
  X(gnutls_certificate_get_peers) X(gnutls_certificate_server_set_request)                                       \
  X(gnutls_certificate_set_verify_function) X(gnutls_certificate_set_x509_key_mem2) X(gnutls_cipher_get)         \
  X(gnutls_credentials_set) X(gnutls_db_set_cache_expiration) X(gnutls_deinit) X(gnutls_early_cipher_get)        \
  X(gnutls_error_is_fatal) X(gnutls_error_to_alert) X(gnutls_handshake) X(gnutls_handshake_set_hook_function)    \
  X(gnutls_handshake_set_read_function) X(gnutls_handshake_set_secret_function) X(gnutls_handshake_write)        \
  X(gnutls_init) X(gnutls_memset) X(gnutls_prf_rfc5705) X(gnutls_priority_init) X(gnutls_priority_set)                            \
  X(gnutls_record_set_max_early_data_size) X(gnutls_server_name_set) X(gnutls_session_ext_register)              \
  X(gnutls_session_get_data2) X(gnutls_session_get_flags) X(gnutls_session_get_ptr) X(gnutls_session_is_resumed) \
  X(gnutls_session_set_data) X(gnutls_session_set_ptr) X(gnutls_session_ticket_enable_server)                    \
  X(gnutls_session_ticket_key_generate) X(gnutls_strerror)

// One pointer for each function in the list, typed by decltype from the header's own declaration,
// so the compiler checks a call through it like a direct one. A new GnuTLS call in this code needs
// its name in the list first.
struct GnuTls {
#define KALVENTO_GNUTLS_POINTER(f) decltype(&::f) f = nullptr;
  KALVENTO_GNUTLS_FUNCTIONS(KALVENTO_GNUTLS_POINTER)
#undef KALVENTO_GNUTLS_POINTER
  // A variable in GnuTLS (the deallocator it was set up with), read at each call.
  gnutls_free_function* free_fn = nullptr;
  // Test this before using the pointers: when it is set, some or all of them are null.
  std::string error;  // why it could not be opened; empty once it is

  // For memory that GnuTLS allocated. It has to go back through GnuTLS's own deallocator, which
  // need not be the free() of this program.
  void free_data(void* p) const { (*free_fn)(p); }
};

// Fills the table by name with dlsym. It reports failure through the error field rather than by
// throwing, so the caller gets a table either way.
GnuTls Open() {
  GnuTls g;
  // The library stays open for the process's life.
  void* h = ::dlopen(KALVENTO_GNUTLS_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // dlerror may return null, and building a string from that would be undefined.
    const char* e = ::dlerror();
    g.error = std::string("cannot load " KALVENTO_GNUTLS_SONAME ": ") + (e ? e : "unknown error");
    return g;
  }
  bool all = true;
  // Looks up one name. Only the first missing one is put in the error, while the later lookups
  // still run and fill what they can.
  auto sym = [&](const char* name) {
    void* p = ::dlsym(h, name);
    if (!p && all) {
      all = false;
      g.error = std::string(KALVENTO_GNUTLS_SONAME " lacks ") + name;
    }
    return p;
  };
#define KALVENTO_GNUTLS_LOAD(f) g.f = reinterpret_cast<decltype(&::f)>(sym(#f));
  KALVENTO_GNUTLS_FUNCTIONS(KALVENTO_GNUTLS_LOAD)
#undef KALVENTO_GNUTLS_LOAD
  g.free_fn = static_cast<gnutls_free_function*>(sym("gnutls_free"));
  return g;
}

// The first caller pays for the loading; callers on other threads wait for the static to be ready.
// A failed load is kept too, so it is not tried again while the process lives.
const GnuTls& Gnu() {
  static const GnuTls g = Open();
  return g;
}

}  // namespace

// Shared by the connections of a server. mu guards the key and the two containers of the
// anti-replay store; the lifetime and anti_replay are set in Make, before anyone else holds the
// object.
struct ServerTickets::Impl {
  std::mutex mu;
  Bytes key;  // the master key, 64 bytes
  unsigned lifetime_s = 0;
  gnutls_anti_replay_t anti_replay = nullptr;
  // ClientHellos that carried early data, until their window ends.
  std::unordered_map<std::string, std::time_t> seen;
  // Holds the entries in the order they were added, so that Add can drop old ones from the front
  // without searching the whole map.
  std::deque<std::pair<std::time_t, std::string>> by_expiry;

  // GnuTLS's anti-replay store: a ClientHello seen before within its
  // window is refused early data; so is every one while the store is full.
  static int Add(void* ptr, std::time_t exp, const gnutls_datum_t* key, const gnutls_datum_t*) {
    // The pointer that Make registered with gnutls_anti_replay_set_ptr.
    auto* m = static_cast<Impl*>(ptr);
    std::lock_guard lk(m->mu);
    const std::time_t now = std::time(nullptr);
    while (!m->by_expiry.empty() && m->by_expiry.front().first < now) {
      auto it = m->seen.find(m->by_expiry.front().second);
      // A key can have an older record still queued, so the map entry goes only if the times
      // match. Say k expires at 100 but waits behind a record for 105. Seen again at 103, k is
      // stored anew with 113. At 106 both old records are popped, but 113 is not 100, so k stays
      // remembered.
      if (it != m->seen.end() && it->second == m->by_expiry.front().first) m->seen.erase(it);
      m->by_expiry.pop_front();
    }
    std::string k(reinterpret_cast<const char*>(key->data), key->size);
    // The time is compared here as well because an expired entry can still be in the map, waiting
    // behind a later one in the queue.
    if (auto it = m->seen.find(k); it != m->seen.end() && it->second >= now) return GNUTLS_E_DB_ENTRY_EXISTS;
    // A full store refuses instead of evicting: forgetting an entry early would let its
    // ClientHello carry early data a second time.
    if (m->seen.size() >= kMaxRemembered) return GNUTLS_E_DB_ERROR;
    m->seen[k] = exp;
    // The map has made its own copy of k by now, so the string can be moved; the two lines cannot
    // be swapped.
    m->by_expiry.emplace_back(exp, std::move(k));
    return 0;
  }

  ~Impl() {
    if (anti_replay) Gnu().gnutls_anti_replay_deinit(anti_replay);
  }
};

ServerTickets::ServerTickets() : impl_(std::make_unique<Impl>()) {}
ServerTickets::~ServerTickets() = default;

// Returns null when GnuTLS cannot be loaded or the anti-replay store cannot be created.
std::shared_ptr<ServerTickets> ServerTickets::Make(ByteView key, unsigned lifetime_s) {
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<ServerTickets> t(new ServerTickets());
  Impl& m = *t->impl_;
  m.lifetime_s = lifetime_s ? lifetime_s : 1;
  if (!Gnu().error.empty()) return nullptr;
  // A key of any length but 64 is not used; a random one takes its place, and tickets then end
  // with the process.
  if (key.size() == 64) m.key.assign(key.begin(), key.end());
  else t->Reset();
  if (Gnu().gnutls_anti_replay_init(&m.anti_replay) < 0) return nullptr;
  Gnu().gnutls_anti_replay_set_add_function(m.anti_replay, &Impl::Add);
  // Impl lives on the heap behind unique_ptr, so this address stays valid for as long as the
  // anti-replay object that keeps it.
  Gnu().gnutls_anti_replay_set_ptr(m.anti_replay, &m);
  return t;
}

// The new key is generated before the lock is taken, and if that fails the old key stays. Start
// reads the key under the same lock, so a session gets the old key or the new one, never a mix.
void ServerTickets::Reset() {
  gnutls_datum_t k{};
  if (!Gnu().error.empty() || Gnu().gnutls_session_ticket_key_generate(&k) < 0) return;
  std::lock_guard lk(impl_->mu);
  impl_->key.assign(k.data, k.data + k.size);
  // Wipes the temporary copy before it is freed. A plain memset just before a free may be
  // optimised away; gnutls_memset is made not to be.
  Gnu().gnutls_memset(k.data, 0, k.size);
  Gnu().free_data(k.data);
}

namespace {

// Every session takes the same priorities: parsed once for the process (a
// parsed set costs about 8 KiB; sessions take a reference to it).
gnutls_priority_t Priorities() {
  // A failed parse leaves null here for good, which Start checks before it uses the set.
  static gnutls_priority_t p = [] {
    gnutls_priority_t made = nullptr;
    // The ciphers named here and the switch in TlsHooks::Secret belong together: one enabled here
    // without a case there would fail the handshake once negotiated.
    if (Gnu().gnutls_priority_init(&made,
                                   "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                                   "+CHACHA20-POLY1305:%DISABLE_TLS13_COMPAT_MODE",
                                   nullptr) < 0)
      return static_cast<gnutls_priority_t>(nullptr);
    return made;
  }();
  return p;
}

// Certificate credentials are read-only once set up and GnuTLS lets
// sessions share them: the sessions of one certificate and key (a server's
// connections, a client's dials) share one, about 10 KiB each otherwise.
// Known by a digest of the two; gone with the last session using them.
struct Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Credentials() {
    if (cred) Gnu().gnutls_certificate_free_credentials(cred);
  }
};

// Returns the live credentials for this certificate and key, or builds them. The verify function
// is not part of the digest, so every caller must pass the same one, as Start does. An empty pair
// has a digest too, so clients without a certificate share one object.
Result<std::shared_ptr<Credentials>> SharedCredentials(const TlsConfig& c, gnutls_certificate_verify_function* verify) {
  auto fail = [](std::string text) {
    return std::unexpected(QuicError{static_cast<std::uint64_t>(TransportError::kInternalError), std::move(text)});
  };
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned digest_len = 0;
  // The length goes into the digest first to mark where the certificate ends. Without it, "ab"
  // with "c" and "a" with "bc" would both hash as "abc"; the lengths 2 and 1 tell them apart.
  const std::uint64_t cert_len = c.cert_pem.size();
  EVP_MD_CTX* h = EVP_MD_CTX_new();
  const bool hashed = h && EVP_DigestInit_ex(h, EVP_sha256(), nullptr) == 1 &&
                      EVP_DigestUpdate(h, &cert_len, sizeof cert_len) == 1 &&
                      EVP_DigestUpdate(h, c.cert_pem.data(), c.cert_pem.size()) == 1 &&
                      EVP_DigestUpdate(h, c.key_pem.data(), c.key_pem.size()) == 1 &&
                      EVP_DigestFinal_ex(h, digest, &digest_len) == 1;
  EVP_MD_CTX_free(h);
  if (!hashed) return fail("TLS credentials");
  const std::string id(reinterpret_cast<const char*>(digest), digest_len);
  static std::mutex mu;
  // Weak pointers, so the map alone keeps no credentials alive.
  static std::map<std::string, std::weak_ptr<Credentials>> known;
  // Held while the PEM is parsed as well, so two sessions starting at once with the same pair
  // build it only once.
  std::lock_guard lk(mu);
  if (auto it = known.find(id); it != known.end())
    if (auto shared = it->second.lock()) return shared;
  auto made = std::make_shared<Credentials>();
  if (Gnu().gnutls_certificate_allocate_credentials(&made->cred) < 0) return fail("TLS credentials");
  if (!c.cert_pem.empty() || !c.key_pem.empty()) {
    // gnutls_datum_t has no const form, hence the casts; GnuTLS only reads the text.
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(c.cert_pem.data())),
                        static_cast<unsigned>(c.cert_pem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(c.key_pem.data())),
                       static_cast<unsigned>(c.key_pem.size())};
    if (Gnu().gnutls_certificate_set_x509_key_mem2(made->cred, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0) < 0)
      return fail("the certificate or its key cannot be read");
  }
  Gnu().gnutls_certificate_set_verify_function(made->cred, verify);
  // Dropping dead entries whenever one is added keeps the map from growing as certificates change.
  std::erase_if(known, [](const auto& e) { return e.second.expired(); });
  // Reached only when every step worked, so a pair that failed is not remembered and is tried
  // afresh next time. It also replaces an expired entry with the same digest.
  known[id] = made;
  return made;
}

}  // namespace

struct TlsSession::Impl {
  gnutls_session_t session = nullptr;
  // Kept here because GnuTLS stores just a pointer to the credentials.
  std::shared_ptr<Credentials> cred;
  TlsConfig cfg;
  std::optional<QuicError> hook_error;  // set by a callback, reported by the step that ran it
  Bytes resume;                         // client: the session to resume
  bool early = false;                   // client: offer 0-RTT with it
  int alert = -1;                       // the alert GnuTLS sent or received
  // The body runs before the members are destroyed, so the session goes first, while the
  // credentials and the ticket store it points to still exist.
  ~Impl() {
    if (session) Gnu().gnutls_deinit(session);
  }
};

// The functions GnuTLS calls back, on the thread that is inside gnutls_handshake or
// gnutls_handshake_write. They can return only a number to GnuTLS, so a reason with its own code
// and text travels through hook_error.
struct TlsHooks {
  // The pointer is set by Start. TlsSession can be neither copied nor moved, so it stays right.
  static TlsSession* Of(gnutls_session_t s) { return static_cast<TlsSession*>(Gnu().gnutls_session_get_ptr(s)); }

  static int Secret(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* rd, const void* wr,
                    std::size_t len) {
    TlsSession* t = Of(s);
    // Early data is protected before the server has chosen a cipher for this connection, so its
    // cipher is asked for separately.
    const gnutls_cipher_algorithm_t c =
        level == GNUTLS_ENCRYPTION_LEVEL_EARLY ? Gnu().gnutls_early_cipher_get(s) : Gnu().gnutls_cipher_get(s);
    std::optional<Aead> a;
    switch (c) {
      case GNUTLS_CIPHER_AES_128_GCM: a = Aead::kAes128Gcm; break;
      case GNUTLS_CIPHER_AES_256_GCM: a = Aead::kAes256Gcm; break;
      case GNUTLS_CIPHER_CHACHA20_POLY1305: a = Aead::kChacha20Poly1305; break;
      default: break;
    }
    if (!a) {
      t->impl_->hook_error = QuicError{static_cast<std::uint64_t>(TransportError::kCryptoErrorBase) + 40,
                                       "TLS negotiated a cipher QUIC cannot use", false, false};
      return -1;
    }
    // Either secret may be null, as with early data, which flows one way only; the callback then
    // gets an empty view.
    ByteView r = rd ? ByteView(static_cast<const std::uint8_t*>(rd), len) : ByteView();
    ByteView w = wr ? ByteView(static_cast<const std::uint8_t*>(wr), len) : ByteView();
    // Level has the same numbers as GnuTLS's encryption levels, so a cast is enough here, in Read
    // and in Provide. Renumbering either side would break all three.
    t->cb_.secrets(static_cast<Level>(level), *a, r, w);
    return 0;
  }

  // What GnuTLS hands over here is outgoing: handshake messages the peer is to receive. The view
  // is into GnuTLS's memory, so the send callback must copy whatever it keeps.
  static int Read(gnutls_session_t s, gnutls_record_encryption_level_t level, gnutls_handshake_description_t htype,
                  const void* data, std::size_t len) {
    if (htype == GNUTLS_HANDSHAKE_CHANGE_CIPHER_SPEC) return 0;  // no middlebox compatibility in QUIC
    Of(s)->cb_.send(static_cast<Level>(level), ByteView(static_cast<const std::uint8_t*>(data), len));
    return 0;
  }

  // Runs after GnuTLS has processed a NewSessionTicket message. It returns 0 on every path, since
  // a ticket that cannot be exported costs a later resumption and not this connection.
  static int Ticket(gnutls_session_t s, unsigned, unsigned, unsigned incoming, const gnutls_datum_t*) {
    TlsSession* t = Of(s);
    if (!incoming || t->impl_->cfg.server || !t->cb_.ticket) return 0;
    gnutls_datum_t d{};
    if (Gnu().gnutls_session_get_data2(s, &d) < 0) return 0;
    Bytes data(d.data, d.data + d.size);
    Gnu().free_data(d.data);
    t->cb_.ticket(std::move(data));
    return 0;
  }

  // Only notes the number. The failing GnuTLS call returns its error code separately, and Failed
  // puts the two together.
  static int Alert(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                   gnutls_alert_description_t desc) {
    Of(s)->impl_->alert = static_cast<int>(desc);
    return 0;
  }

  // The parameters are asked for at the moment GnuTLS writes the extension, not when the session
  // is made. Returns the number of bytes added, or a negative value to stop the handshake.
  static int ParamsSend(gnutls_session_t s, gnutls_buffer_t buf) {
    Bytes p = Of(s)->cb_.local_params();
    return Gnu().gnutls_buffer_append_data(buf, p.data(), p.size()) < 0 ? -1 : static_cast<int>(p.size());
  }

  static int ParamsRecv(gnutls_session_t s, const unsigned char* data, std::size_t len) {
    TlsSession* t = Of(s);
    Status st = t->cb_.peer_params(ByteView(data, len));
    if (!st) {
      // Keeps the callback's own error code and text; the GnuTLS code returned below would lose
      // both.
      t->impl_->hook_error = st.error();
      return GNUTLS_E_RECEIVED_ILLEGAL_PARAMETER;
    }
    return 0;
  }

  // Decides on the peer's chain. An empty one passes only on a server that does not require a
  // certificate; one that is present passes only if cfg.verify accepts it, and without a verifier
  // it is refused.
  static int Verify(gnutls_session_t s) {
    TlsSession* t = Of(s);
    unsigned n = 0;
    const gnutls_datum_t* certs = Gnu().gnutls_certificate_get_peers(s, &n);
    std::vector<Bytes> chain;
    for (unsigned i = 0; i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    if (chain.empty()) {
      if (!t->impl_->cfg.server || t->impl_->cfg.require_client_cert) {
        t->impl_->hook_error = QuicError{static_cast<std::uint64_t>(TransportError::kCryptoErrorBase) + 116,
                                         "the peer sent no certificate", false, false};
        return GNUTLS_E_CERTIFICATE_REQUIRED;
      }
      return 0;
    }
    if (!t->impl_->cfg.verify) {
      t->impl_->hook_error = QuicError{static_cast<std::uint64_t>(TransportError::kCryptoErrorBase) + 42,
                                       "no verifier for the peer's certificate", false, false};
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    auto ok = t->impl_->cfg.verify(chain);
    if (!ok) {
      t->impl_->hook_error = QuicError{static_cast<std::uint64_t>(TransportError::kCryptoErrorBase) + 42,
                                       ok.error(), false, false};
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
  }
};

// Copies the configuration but does not touch GnuTLS yet, which leaves room for Resume before
// Start.
TlsSession::TlsSession(const TlsConfig& cfg, Callbacks cb) : impl_(std::make_unique<Impl>()), cb_(std::move(cb)) {
  impl_->cfg = cfg;
}
TlsSession::~TlsSession() = default;

namespace {
// With a base of 0x100, alert 40 gives 0x128, and a negative alert falls back to 80, giving 0x150.
QuicError TlsError(int rv, int alert) {
  // An alert becomes CRYPTO_ERROR (0x100 + alert); others are internal.
  const int a = alert >= 0 ? alert : 80;
  return QuicError{static_cast<std::uint64_t>(TransportError::kCryptoErrorBase) + static_cast<std::uint64_t>(a),
                   std::string("TLS handshake: ") + Gnu().gnutls_strerror(rv), false, false};
}
}  // namespace

// Picks the most exact reason there is: a hook's own error, then the alert GnuTLS raised, then the
// alert that matches the return code.
Status TlsSession::Failed(int rv) {
  if (impl_->hook_error) return std::unexpected(*impl_->hook_error);
  if (impl_->alert < 0) {
    // The alert GnuTLS would send for its own failure.
    int lvl = 0;
    const int a = Gnu().gnutls_error_to_alert(rv, &lvl);
    impl_->alert = a >= 0 ? a : 80;
  }
  return std::unexpected(TlsError(rv, impl_->alert));
}

// Only stores the two values for Start to read. Asking for early data with an empty session has no
// effect.
void TlsSession::Resume(Bytes session, bool early) {
  impl_->resume = std::move(session);
  impl_->early = early;
}

bool TlsSession::Resumed() const { return impl_->session && Gnu().gnutls_session_is_resumed(impl_->session) != 0; }

bool TlsSession::EarlyDataAccepted() const {
  return impl_->session && (Gnu().gnutls_session_get_flags(impl_->session) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
}

// Call it once. The flags have to be settled first because gnutls_init takes them, and the hooks
// must be in place before the first handshake step. When a step fails, the half-built session
// stays in impl_ and is freed with it.
Status TlsSession::Start() {
  const TlsConfig& c = impl_->cfg;
  // Tickets only where they are kept: a server with ticket keys, a client
  // that stores what it gets.
  const bool tickets = c.server ? c.tickets != nullptr : static_cast<bool>(cb_.ticket);
  const bool early = c.server ? tickets && c.accept_early_data : impl_->early && !impl_->resume.empty();
  // QUIC leaves out TLS's EndOfEarlyData message, so GnuTLS is told neither to send nor to expect
  // it.
  unsigned flags = (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (!tickets) flags |= GNUTLS_NO_TICKETS;
  if (early) flags |= GNUTLS_ENABLE_EARLY_DATA;
  auto fail = [](std::string text) {
    return std::unexpected(QuicError{static_cast<std::uint64_t>(TransportError::kInternalError), std::move(text)});
  };
  if (!Gnu().error.empty()) return fail(Gnu().error);
  if (Gnu().gnutls_init(&impl_->session, flags) < 0) return fail("gnutls_init failed");
  gnutls_session_t s = impl_->session;
  Gnu().gnutls_session_set_ptr(s, this);
  if (!Priorities() || Gnu().gnutls_priority_set(s, Priorities()) < 0) return fail("TLS priorities refused");
  Gnu().gnutls_handshake_set_secret_function(s, &TlsHooks::Secret);
  Gnu().gnutls_handshake_set_read_function(s, &TlsHooks::Read);
  Gnu().gnutls_alert_set_read_function(s, &TlsHooks::Alert);
  if (c.server && tickets) {
    ServerTickets::Impl& t = c.tickets->impl();
    // The datum below points into the shared key, which Reset may reassign from another thread, so
    // the lock must cover the call that reads it.
    std::lock_guard lk(t.mu);
    const gnutls_datum_t key{t.key.data(), static_cast<unsigned>(t.key.size())};
    if (Gnu().gnutls_session_ticket_enable_server(s, &key) < 0) return fail("session tickets refused");
    Gnu().gnutls_db_set_cache_expiration(s, static_cast<int>(t.lifetime_s));
    if (early) {
      Gnu().gnutls_anti_replay_enable(s, t.anti_replay);
      // QUIC tickets allow early data without a TLS limit (RFC 9001 section 4.6.1).
      Gnu().gnutls_record_set_max_early_data_size(s, 0xffffffffu);
    }
  } else if (!c.server) {
    if (tickets)
      Gnu().gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST, &TlsHooks::Ticket);
    if (!impl_->resume.empty()) {
      // A ticket GnuTLS cannot use is no failure: the handshake is a full one.
      (void)Gnu().gnutls_session_set_data(s, impl_->resume.data(), impl_->resume.size());
    }
  }
  if (Gnu().gnutls_session_ext_register(s, "QUIC Transport Parameters", 0x39, GNUTLS_EXT_TLS, &TlsHooks::ParamsRecv,
                                  &TlsHooks::ParamsSend, nullptr, nullptr, nullptr,
                                  GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE) < 0)
    return fail("cannot register the transport parameters extension");
  if (c.server && c.cert_pem.empty() && c.key_pem.empty()) return fail("a QUIC server needs a certificate");
  auto cred = SharedCredentials(c, &TlsHooks::Verify);
  if (!cred) return std::unexpected(cred.error());
  impl_->cred = std::move(*cred);
  if (Gnu().gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, impl_->cred->cred) < 0) return fail("TLS credentials");
  if (c.server) {
    // Requiring wins when both are set. With a mere request the client may decline, and Verify
    // then lets the empty chain through.
    if (c.request_client_cert || c.require_client_cert)
      Gnu().gnutls_certificate_server_set_request(s, c.require_client_cert ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
  } else if (!c.server_name.empty()) {
    Gnu().gnutls_server_name_set(s, GNUTLS_NAME_DNS, c.server_name.data(), c.server_name.size());
  }
  // The mandatory flag makes a failed match an error instead of going on without a protocol. On a
  // server its own order of preference decides, not the client's.
  if (!c.alpn.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : c.alpn)
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    Gnu().gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                              c.server ? GNUTLS_ALPN_SERVER_PRECEDENCE | GNUTLS_ALPN_MANDATORY : GNUTLS_ALPN_MANDATORY);
  }
  // The credentials hold them now: no copy of the key stays with the session.
  std::string().swap(impl_->cfg.cert_pem);
  // c refers to this same configuration, so its PEM fields are empty from here on and nothing
  // below may read them.
  std::string().swap(impl_->cfg.key_pem);
  // A server has nothing to say until Provide brings the ClientHello; a client writes its own
  // right now.
  if (c.server) return {};
  return Advance();
}

// Success means only that nothing has failed: GnuTLS also returns a non-fatal code when it needs
// more bytes from the peer. Complete() tells whether the handshake is done.
Status TlsSession::Advance() {
  if (complete_) return {};
  const int rv = Gnu().gnutls_handshake(impl_->session);
  if (rv == 0) {
    complete_ = true;
    // Catches a handshake that finished with no protocol selected although the configuration named
    // some.
    if (!impl_->cfg.alpn.empty() && Alpn().empty()) {
      return std::unexpected(QuicError{static_cast<std::uint64_t>(TransportError::kCryptoErrorBase) + 120,
                                       "no application protocol agreed", false, false});
    }
    return {};
  }
  if (rv < 0 && Gnu().gnutls_error_is_fatal(rv)) return Failed(rv);
  // A hook's refusal counts even if GnuTLS itself returned a code that is not fatal.
  if (impl_->hook_error) return std::unexpected(*impl_->hook_error);
  return {};
}

// Empty data just takes another handshake step. Once the handshake is complete, messages such as
// session tickets are handled by the write itself, and Advance returns at once.
Status TlsSession::Provide(Level level, ByteView data) {
  if (!data.empty()) {
    const int rv = Gnu().gnutls_handshake_write(impl_->session, static_cast<gnutls_record_encryption_level_t>(level),
                                          data.data(), data.size());
    if (rv < 0 && Gnu().gnutls_error_is_fatal(rv)) return Failed(rv);
    if (impl_->hook_error) return std::unexpected(*impl_->hook_error);
  }
  return Advance();
}

// Empty before Start and when no protocol was selected. The name is not NUL-terminated, so its
// size is used.
std::string TlsSession::Alpn() const {
  gnutls_datum_t p{};
  if (!impl_->session || Gnu().gnutls_alpn_get_selected_protocol(impl_->session, &p) < 0) return {};
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

// Refused until the handshake is complete. The result has exactly len bytes.
Result<Bytes> TlsSession::Export(std::string_view label, ByteView context, std::size_t len) const {
  if (!complete_) return Fail(TransportError::kInternalError, "the handshake has not completed");
  Bytes out(len);
  if (Gnu().gnutls_prf_rfc5705(impl_->session, label.size(), label.data(), context.size(),
                         reinterpret_cast<const char*>(context.data()), len, reinterpret_cast<char*>(out.data())) < 0)
    return Fail(TransportError::kInternalError, "keying material export failed");
  return out;
}

}  // namespace platform::quic
