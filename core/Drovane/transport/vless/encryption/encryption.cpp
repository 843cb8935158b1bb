/*
 * Turns the client and server text settings of VLESS encryption into ready instances, and keeps
 * the server's table of session tickets. NewClient and NewServer split the text on dots, check
 * scheme, mode and lifetime, sort the remaining fields into keys and padding, and hand both to
 * Init, which validates them and stores the hop chain. CreatPadding later draws concrete lengths
 * and gaps from the stored triples. On the server, issue, find and cleanTables share one set of
 * tables behind a single mutex, and those tables exist only when Init was given a positive
 * lifetime.
 */
#include "transport/vless/encryption/encryption.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <random>

#include "common/utils/base64.h"
#include "platform/crypto/blake3.h"
#include "platform/crypto/mlkem.h"
#include "common/utils/thread_random.h"

namespace drovane::transport::vless::encryption {

// The extern declarations in the header give these constants external linkage; a namespace-scope
// const would otherwise be private to this source file.
const Error kUninitialized = Error::New("uninitialized");
const Error kReplayDetected = Error::New("replay detected");
const Error kExpiredTicket = Error::New("expired ticket");
const Error kZeroRTTNotAllowed = Error::New("0-RTT is not allowed");
const Error kTooShortLength = Error::New("too short length");
const Error kNewHandshakeNeeded = Error::New("new handshake needed");

namespace {

// Yields at least one element: an empty input gives one empty view, and "a..b" gives "a", "" and
// "b". The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

Result<std::int64_t> atoi(std::string_view s) {
  std::int64_t v = 0;
  const char* b = s.data();
  // from_chars does not accept a leading plus sign, so it is stepped over here.
  if (!s.empty() && s[0] == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
  // The whole text must be consumed: "12x" stops early, a lone "+" has no digits, and a value
  // beyond 64 bits sets ec. Each of these is an error.
  if (s.empty() || b == s.data() + s.size() || ec != std::errc() || p != s.data() + s.size())
    return Fail(Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", s));
  return v;
}

Key32 hash32(std::span<const std::uint8_t> p) {
  Key32 h{};
  platform::crypto::Blake3(p, h);
  return h;
}

// The hop keys and padding elements of a text, from its fourth field on.
struct Fields {
  std::vector<Bytes> keys;
  std::string padding;
};

// Length alone tells the two kinds apart: a 32-byte key takes 43 characters of unpadded base64url,
// while "100-111-1111" has 12. Padding elements are rejoined with dots so that ParsePadding can
// split them again, and keys keep their order, which becomes the hop order. Returns false when a
// long field does not decode or its size is not in key_lens.
bool parseFields(std::span<const std::string_view> fields, std::initializer_list<std::size_t> key_lens, Fields& out) {
  for (auto f : fields) {
    if (f.size() < 20) {
      if (!out.padding.empty()) out.padding += '.';
      out.padding += f;
      continue;
    }
    auto b = utils::Base64DecodeBytes(f, utils::Base64Reading{.form = utils::kBase64RawUrl});
    if (!b || std::find(key_lens.begin(), key_lens.end(), b->size()) == key_lens.end()) return false;
    out.keys.push_back(std::move(*b));
  }
  return true;
}

// Callers must test for -1 before casting to the unsigned mode.
int modeOf(std::string_view m) {
  if (m == "native") return kNative;
  if (m == "xorpub") return kXorPub;
  if (m == "random") return kRandom;
  return -1;
}

}  // namespace

std::int64_t randBetween(std::int64_t a, std::int64_t b) {
  // Equal bounds must leave here, because a span of 0 would make span - 1 wrap to the largest
  // 64-bit value.
  if (a == b) return a;
  const std::int64_t lo = std::min(a, b);
  const auto span = static_cast<std::uint64_t>(std::max(a, b) - lo);
  // The distribution includes both of its ends, hence span - 1: bounds 0 and 100 give 0 to 99.
  return lo + static_cast<std::int64_t>(std::uniform_int_distribution<std::uint64_t>(0, span - 1)(utils::ThreadRng()));
}

Error ParsePadding(std::string_view text, std::vector<Triple>& lens, std::vector<Triple>& gaps) {
  if (text.empty()) return {};
  std::vector<Triple> all;
  for (auto element : split(text, '.')) {
    // A minus sign is itself a separator, so a negative number leaves an empty part and is
    // refused; parsed values are therefore never negative.
    auto parts = split(element, '-');
    if (parts.size() < 3 || parts[0].empty() || parts[1].empty() || parts[2].empty())
      return Error::New(fmt::format("invalid padding lenth/gap parameter: {}", element));
    Triple t;
    for (int i = 0; i < 3; ++i) {
      auto v = atoi(parts[static_cast<std::size_t>(i)]);
      if (!v) return v.error();
      (i == 0 ? t.Probability : i == 1 ? t.Min : t.Max) = *v;
    }
    all.push_back(t);
  }
  // The first length must always be present. Draws stop at 99, so a Probability of 100 is never
  // skipped, and both bounds of at least 35 keep the result at 35 or more.
  if (all[0].Probability < 100 || all[0].Min < 35 || all[0].Max < 35)
    return Error::New("first padding length must not be smaller than 35");
  std::int64_t total = 0;
  // Counts only lengths, at even positions, and takes the larger bound of each as the worst case.
  // For "100-111-1111.75-0-111.50-0-3333" that is 1111 + 3333 = 4444.
  for (std::size_t i = 0; i < all.size(); i += 2) total += std::max(all[i].Min, all[i].Max);
  if (total > 65553) return Error::New("total padding length must not be larger than 65553");
  // The outputs are touched only after every check has passed, so an error leaves them as they
  // were.
  for (std::size_t i = 0; i < all.size(); ++i) (i % 2 == 0 ? lens : gaps).push_back(all[i]);
  return {};
}

Padding CreatPadding(const std::vector<Triple>& lens, const std::vector<Triple>& gaps) {
  static const std::vector<Triple> kLens = {{100, 111, 1111}, {50, 0, 3333}};
  static const std::vector<Triple> kGaps = {{75, 0, 111}};
  const auto& l = lens.empty() ? kLens : lens;
  // The choice follows lens, not gaps: a configured single length without a gap gets no gaps,
  // rather than the default one.
  const auto& g = lens.empty() ? kGaps : gaps;
  auto draw = [](const Triple& t) -> std::int64_t {
    const std::int64_t x = randBetween(0, 100);
    // A Probability of 75 passes for draws 0 to 75. A skipped element still yields 0, so lengths
    // and gaps keep their positions.
    return t.Probability < x ? 0 : randBetween(t.Min, t.Max);
  };
  Padding p;
  for (const auto& t : l) {
    const auto n = static_cast<std::size_t>(draw(t));
    p.Lens.push_back(n);
    p.Total += n;
  }
  for (const auto& t : g) p.Gaps.emplace_back(draw(t));
  return p;
}

// Client configuration.

void ClientInstance::fill(std::span<std::uint8_t> p) const {
  if (p.empty()) return;
  // A failed random source ends the process, since going on would mean key material from an
  // unfilled buffer.
  if (random_) random_(p);
  else if (RAND_bytes(p.data(), static_cast<int>(p.size())) != 1) std::abort();
}

Error ClientInstance::Init(const std::vector<Bytes>& keys, std::uint32_t xor_mode, std::uint32_t seconds,
                           std::string_view padding) {
  if (!keys_.empty()) return Error::New("already initialized");
  if (keys.empty()) return Error::New("empty nfsPKeysBytes");
  // Everything is built in locals and moved into the members at the end, so a failed Init leaves
  // the instance uninitialised and can be repeated.
  std::vector<HopKey> hops;
  std::size_t relays = 0;
  for (const auto& k : keys) {
    HopKey h;
    if (k.size() == 32) {
      relays += 64;
    } else {
      if (k.size() != platform::crypto::kMlKem768PublicKeyLen)
        return Error::New("mlkem: invalid encapsulation key length");
      const std::array<std::uint8_t, 32> m{};
      // Trial encapsulation whose result is dropped; it only makes a malformed key fail at
      // configuration time instead of during a handshake.
      if (!platform::crypto::MlKem768Encapsulate(k, m)) return Error::New("mlkem: invalid encapsulation key");
      h.MLKEM = true;
      relays += 1120;
    }
    h.Public = k;
    h.Hash = hash32(k);
    hops.push_back(std::move(h));
  }
  std::vector<Triple> lens, gaps;
  if (Error e = ParsePadding(padding, lens, gaps)) return e;
  keys_ = std::move(hops);
  // One X25519 and one ML-KEM hop give 64 + 1120 - 32 = 1152. The empty-list check above keeps
  // this unsigned subtraction from wrapping.
  relays_length_ = relays - 32;
  xor_mode_ = xor_mode;
  seconds_ = seconds;
  padding_lens_ = std::move(lens);
  padding_gaps_ = std::move(gaps);
  return {};
}

bool ClientInstance::HasLiveTicket() const {
  std::shared_lock lock(mu_);
  // The monotonic clock keeps wall-clock changes from lengthening or shortening a ticket's life.
  // The answer can be outdated as soon as the lock is released.
  return std::chrono::steady_clock::now() < expire_;
}

void ClientInstance::ExpireTicket(std::span<const std::uint8_t> united_key) {
  std::unique_lock lock(mu_);
  // Compares only the leading 64 bytes of united_key. If another connection has stored a newer
  // ticket meanwhile, the keys differ and that ticket stays live. Setting the expiry to now is
  // enough, as HasLiveTicket needs a time strictly before it.
  if (united_key.size() >= pfs_key_.size() && std::equal(pfs_key_.begin(), pfs_key_.end(), united_key.begin()))
    expire_ = std::chrono::steady_clock::now();
}

// Server configuration.

ServerInstance::~ServerInstance() { (void)Close(); }

Error ServerInstance::Init(const std::vector<Bytes>& keys, std::uint32_t xor_mode, std::int64_t seconds_from,
                           std::int64_t seconds_to, std::string_view padding) {
  if (!secrets_.empty()) return Error::New("already initialized");
  if (keys.empty()) return Error::New("empty nfsSKeysBytes");
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return Error::New("libsodium: init failed");
  std::vector<HopKey> hops;
  std::vector<HopSecret> secrets;
  std::size_t relays = 0;
  // The server's keys are private: a 32-byte X25519 scalar or a 64-byte ML-KEM seed. The public
  // half is derived from each, in the same hop order as the client's list.
  for (const auto& k : keys) {
    HopKey h;
    HopSecret s;
    if (k.size() == 32) {
      std::copy(k.begin(), k.end(), s.X25519.begin());
      h.Public.resize(32);
      crypto_scalarmult_base(h.Public.data(), s.X25519.data());
      relays += 64;
    } else {
      if (k.size() != 64) return Error::New("mlkem: invalid seed length");
      auto pair = platform::crypto::MlKem768KeyGen(std::span<const std::uint8_t, 64>(k.data(), 64));
      s.MLKEM = h.MLKEM = true;
      s.DecapsulationKey.assign(pair.secret_key.begin(), pair.secret_key.end());
      h.Public.assign(pair.public_key.begin(), pair.public_key.end());
      // Must follow the copies above. It wipes the temporary secret key with a call the optimiser
      // will not remove; the hop secret keeps its own copy.
      OPENSSL_cleanse(pair.secret_key.data(), pair.secret_key.size());
      relays += 1120;
    }
    // Hashes the derived public key, as the client does with its configured one, so both ends get
    // the same value for a hop.
    h.Hash = hash32(h.Public);
    hops.push_back(std::move(h));
    secrets.push_back(std::move(s));
  }
  std::vector<Triple> lens, gaps;
  if (Error e = ParsePadding(padding, lens, gaps)) return e;
  keys_ = std::move(hops);
  secrets_ = std::move(secrets);
  relays_length_ = relays - 32;
  xor_mode_ = xor_mode;
  seconds_from_ = seconds_from;
  seconds_to_ = seconds_to;
  padding_lens_ = std::move(lens);
  padding_gaps_ = std::move(gaps);
  // With both lifetimes 0, tables_ stays null and TicketsEnabled reports false. issue and find use
  // tables_ unchecked, so they may be called only when it is set.
  if (seconds_from_ > 0 || seconds_to_ > 0) {
    tables_ = std::make_shared<Tables>();
    startCleanup();
  }
  return {};
}

std::size_t ServerInstance::SessionCount() const {
  if (!tables_) return 0;
  std::shared_lock lock(tables_->Mu);
  return tables_->Sessions.size();
}

namespace {
// std::array has no standard hash, so the raw bytes are put in a string to serve as a map key.
std::string keyOf(std::span<const std::uint8_t> p) { return std::string(p.begin(), p.end()); }
}  // namespace

// Updates all three containers under one exclusive lock: Tickets holds the issue order, Sessions
// the lookup, and Lasts the newest ticket due for removal in a given minute.
void ServerInstance::issue(const Ticket& t, const std::array<std::uint8_t, 64>& pfs, std::int64_t now_unix) {
  auto s = std::make_shared<ServerSession>();
  s->PfsKey = pfs;
  std::unique_lock lock(tables_->Mu);
  auto& tb = *tables_;
  // The oldest session makes room: the table has a fixed ceiling.
  while (!tb.Tickets.empty() && tb.Tickets.size() >= MaxSessions) {
    tb.Sessions.erase(keyOf(tb.Tickets.front()));
    tb.Tickets.pop_front();
  }
  // With a longest lifetime of 600 s, tickets issued at 600 and 659 both give minute 20 + 2 = 22,
  // and the later one overwrites the slot. Minute 22 begins at 1320, at least 61 s after either
  // has run out.
  tb.Lasts[(now_unix + std::max(seconds_from_, seconds_to_)) / 60 + 2] = t;
  tb.Tickets.push_back(t);
  tb.Sessions[keyOf(t)] = std::move(s);
}

std::shared_ptr<ServerSession> ServerInstance::find(const Ticket& t) const {
  std::shared_lock lock(tables_->Mu);
  auto it = tables_->Sessions.find(keyOf(t));
  // The shared pointer keeps the session usable by the caller even if it is removed from the table
  // right afterwards.
  return it == tables_->Sessions.end() ? nullptr : it->second;
}

void ServerInstance::CleanupMinute(std::int64_t m) {
  if (tables_) (void)cleanTables(*tables_, m);
}

bool ServerInstance::cleanTables(Tables& tb, std::int64_t m) {
  std::unique_lock lock(tb.Mu);
  if (tb.Closed) return false;
  std::optional<Ticket> last;
  // Copied out because the slot is erased next.
  if (auto it = tb.Lasts.find(m); it != tb.Lasts.end()) last = it->second;
  tb.Lasts.erase(m);
  tb.Lasts.erase(m - 1);
  // A ticket dropped for room took every older one with it.
  if (!last || !tb.Sessions.contains(keyOf(*last))) return true;
  // Removes from the oldest up to and including last: with A, B, C queued and last = B, only C
  // stays. Without the check above, a last that had already gone would never match, and the loop
  // would drop newer tickets too.
  while (!tb.Tickets.empty()) {
    // A copy, since pop_front destroys the element that the comparison below still needs.
    const Ticket t = tb.Tickets.front();
    tb.Sessions.erase(keyOf(t));
    tb.Tickets.pop_front();
    if (t == *last) break;
  }
  return true;
}

// Texts.

Result<ClientInstancePtr> NewClient(std::string_view text) {
  // A null instance is a success meaning no encryption, distinct from the error for a malformed
  // text.
  if (text.empty() || text == "none") return ClientInstancePtr{};
  const auto fields = split(text, '.');
  auto invalid = [&] { return Fail(Errorf("invaild vless encryption value: {}", text)); };
  if (fields.size() < 4 || fields[0] != kScheme) return invalid();
  const int mode = modeOf(fields[1]);
  if (mode < 0) return invalid();
  std::uint32_t seconds = 0;
  // Works as a switch here: 1 for "0rtt", 0 for "1rtt", with no duration read from the text.
  if (fields[2] == "0rtt") seconds = 1;
  else if (fields[2] != "1rtt") return invalid();
  Fields f;
  if (!parseFields(std::span(fields).subspan(3), {32, platform::crypto::kMlKem768PublicKeyLen}, f)) return invalid();
  auto c = std::make_shared<ClientInstance>();
  if (Error e = c->Init(f.keys, static_cast<std::uint32_t>(mode), seconds, f.padding))
    return Fail(Errorf("failed to use encryption: {}", e));
  return c;
}

Result<ServerInstancePtr> NewServer(std::string_view text) {
  if (text.empty() || text == "none") return ServerInstancePtr{};
  const auto fields = split(text, '.');
  auto invalid = [&] { return Fail(Errorf("invaild vless decryption value: {}", text)); };
  if (fields.size() < 4 || fields[0] != kScheme) return invalid();
  const int mode = modeOf(fields[1]);
  if (mode < 0) return invalid();
  // "600s" gives from 600 and to 0, "300-600s" gives 300 and 600, and "0s" leaves both at 0, which
  // turns tickets off. The trailing s is optional and only one is removed.
  std::string_view life = fields[2];
  if (life.ends_with('s')) life.remove_suffix(1);
  const auto dash = life.find('-');
  auto from = atoi(life.substr(0, dash));
  if (!from || *from < 0) return invalid();
  std::int64_t to = 0;
  if (dash != std::string_view::npos) {
    auto t = atoi(life.substr(dash + 1));
    if (!t || *t < 0) return invalid();
    to = *t;
  }
  Fields f;
  if (!parseFields(std::span(fields).subspan(3), {32, 64}, f)) return invalid();
  auto s = std::make_shared<ServerInstance>();
  // A text with padding but no key gets this far and is refused by Init for its empty key list.
  if (Error e = s->Init(f.keys, static_cast<std::uint32_t>(mode), *from, to, f.padding))
    return Fail(Errorf("failed to use decryption: {}", e));
  return s;
}

}  // namespace drovane::transport::vless::encryption
