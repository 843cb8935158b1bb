/*
 * Turns an incoming connection into one decoded request with its payload stream or packet
 * connection. Service::New derives the keys of each user and, for users with an alter ID, fills a
 * table from time-based HMACs to user and second. Accept reads 16 bytes and tries them as a sealed
 * auth ID under one user's key after another; when none opens, it looks the same bytes up in the
 * table. Both ways produce one plaintext header for parseHeader. Concurrent Accept calls share the
 * replay filter and the table, which each hold their own mutex, while the user list stays
 * unchanged after New.
 */
#include "transport/vmess/server.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "common/net/waiter.h"
#include "common/utils/uuid.h"
#include "transport/internal/io.h"

namespace drovane::transport::vmess {

namespace {

const Error kInvalidUser = Error::New("vmess: invalid user");
const Error kReplayed = Error::New("vmess: replayed request");
const Error kStale = Error::New("vmess: request time out of range");
const Error kBadHeader = Error::New("vmess: invalid request header");

// Seeds the alternative IDs: each is the MD5 of the one before and this
// text, redrawn with the second text while it equals its predecessor.
constexpr std::string_view kAlterSeed = "16167dc8-16b6-4e6d-b8bb-65dd68113a81";
constexpr std::string_view kAlterRetry = "533eff8a-4113-4b10-b5ce-0f5d76b98cd2";

// The first 8 bytes serve as the hash, because the keys are digests or encrypted IDs whose bytes
// are already well spread. Equality still compares all 16.
struct Key16Hash {
  std::size_t operator()(const Key16& k) const noexcept {
    std::uint64_t v = 0;
    std::memcpy(&v, k.data(), 8);
    return static_cast<std::size_t>(v);
  }
};

std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// HMAC-MD5 keyed by the ID over the time as 8 big-endian bytes, so ts = 1 is hashed as seven zero
// bytes and a 1. The table stores these values and Accept compares a legacy request's first 16
// bytes with them.
Key16 legacyAuth(const Key16& id, std::int64_t ts) {
  std::array<std::uint8_t, 8> tsb{};
  for (int i = 0; i < 8; ++i) tsb[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(ts) >> (56 - 8 * i));
  Key16 out{};
  unsigned int n = 0;
  HMAC(EVP_md5(), id.data(), 16, tsb.data(), tsb.size(), out.data(), &n);
  return out;
}

// MD5 over the big-endian time written four times. The IV depends on the exact second the client
// used, which is why a table entry carries ts as well as the user.
Key16 legacyIV(std::int64_t ts) {
  std::array<std::uint8_t, 32> ts4{};
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 8; ++i)
      ts4[8 * k + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(ts) >> (56 - 8 * i));
  return MD5(ts4);
}

struct User {
  std::string name;
  Key16 id{};
  Key16 cmd_key{};
  Key16 auth_key{};  // of the AEAD auth ID
  std::vector<Key16> ids;  // the primary and the alternative IDs (legacy users)
};

// Auth IDs seen in the last two windows: an auth ID names its second, so a
// repeat inside the window is a replay; after two windows its time is out
// of range anyway.
class ReplayFilter {
 public:
  // False for a repeat, or when full.
  bool Add(const Key16& id, std::int64_t now) {
    std::lock_guard lk(mu_);
    // rotated_ starts at 0, so with a Unix clock the first call comes through here and just sets
    // the starting point.
    if (now - rotated_ >= kAuthWindow * 2 || now < rotated_) {
      prev_.clear();
      cur_.clear();
      rotated_ = now;
    } else if (now - rotated_ >= kAuthWindow) {
      // The current set becomes the previous one, so an ID added just before the rotation is still
      // found after it. The clear() below is needed because a moved-from set has unspecified
      // contents.
      prev_ = std::move(cur_);
      cur_.clear();
      rotated_ = now;
    }
    if (prev_.contains(id) || cur_.contains(id)) return false;
    // Rotation comes ahead of this test, so even calls refused for lack of room move the sets on
    // and free space in time. Accept reports a full filter with the same error as a repeat.
    if (prev_.size() + cur_.size() >= kMaxReplayEntries) return false;
    cur_.insert(id);
    return true;
  }

 private:
  std::mutex mu_;
  std::int64_t rotated_ = 0;
  std::unordered_set<Key16, Key16Hash> cur_, prev_;
};

// The legacy keys of every ID of every legacy user for each second of the
// window around now, moved on as the clock goes.
class LegacyTable {
 public:
  struct Entry {
    std::size_t user = 0;
    std::int64_t ts = 0;
  };

  // Keeps the pointer and stores indexes into the vector, so the list must outlive the table and
  // must not be reordered or shortened.
  void Init(const std::vector<User>* users, std::int64_t now) {
    users_ = users;
    renew(now);
  }

  std::optional<Entry> Find(const Key16& auth, std::int64_t now) {
    std::lock_guard lk(mu_);
    // There is no timer: a lookup renews the table once the last renewal is 10 seconds old, or
    // when the clock has stepped back. The work is done under the lock, so other lookups wait for
    // it.
    if (now - base_ >= kLegacyRenewSeconds || now < base_) renewLocked(now);
    auto it = map_.find(auth);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }

  std::size_t Size() const {
    std::lock_guard lk(mu_);
    return map_.size();
  }

 private:
  void renew(std::int64_t now) {
    std::lock_guard lk(mu_);
    renewLocked(now);
  }
  // Drops the seconds that left the window and adds those that entered it.
  void renewLocked(std::int64_t now) {
    const std::int64_t lo = now - kAuthWindow, hi = now + kAuthWindow;
    // Without an overlap between the old and the new window nothing can be reused, and the whole
    // table is built again.
    const bool fresh = map_.empty() || lo > hi_ || hi < lo_;
    if (fresh) map_.clear();
    for (auto it = map_.begin(); it != map_.end();) {
      if (it->second.ts < lo || it->second.ts > hi) it = map_.erase(it);
      else ++it;
    }
    for (std::size_t u = 0; u < users_->size(); ++u) {
      for (const auto& id : (*users_)[u].ids) {
        for (std::int64_t ts = lo; ts <= hi; ++ts) {
          if (!fresh && ts >= lo_ && ts <= hi_) continue;
          // emplace leaves an existing key alone, so when two users share an ID the one with the
          // lower index keeps the entry.
          map_.emplace(legacyAuth(id, ts), Entry{u, ts});
        }
      }
    }
    lo_ = lo;
    hi_ = hi;
    base_ = now;
  }

  mutable std::mutex mu_;
  const std::vector<User>* users_ = nullptr;
  std::unordered_map<Key16, Entry, Key16Hash> map_;
  std::int64_t lo_ = 0, hi_ = -1, base_ = 0;
};

// Reads the address behind the command: port, type and address.
Result<Destination> parseAddress(std::span<const std::uint8_t> b, std::size_t* used) {
  if (b.size() < 3) return Fail(kBadHeader);
  Destination d;
  // Big-endian port: bytes 0x01 0xBB give 443.
  d.Port = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  switch (b[2]) {
    case 1:
      if (b.size() < 7) return Fail(kBadHeader);
      d.IP = netip::Addr::From4({b[3], b[4], b[5], b[6]});
      *used = 7;
      return d;
    case 3: {
      if (b.size() < 19) return Fail(kBadHeader);
      std::array<std::uint8_t, 16> a{};
      std::memcpy(a.data(), b.data() + 3, 16);
      d.IP = netip::Addr::From16(a).Unmap();
      *used = 19;
      return d;
    }
    case 2: {
      // An empty name is refused because targetAddr takes an empty Host to mean that the IP
      // counts. For "example.com" the length byte is 11 and the part takes 4 + 11 = 15 bytes.
      if (b.size() < 4 || b[3] == 0 || b.size() < 4u + b[3]) return Fail(kBadHeader);
      d.Host.assign(reinterpret_cast<const char*>(b.data() + 4), b[3]);
      *used = 4u + b[3];
      return d;
    }
    default:
      return Fail(kBadHeader);
  }
}

// The length of the address part from its first bytes (port, type and,
// for a name, its length); 0 when more bytes are needed to tell.
std::size_t addressLen(std::span<const std::uint8_t> b) {
  if (b.size() < 3) return 0;
  switch (b[2]) {
    case 1:
      return 7;
    case 3:
      return 19;
    case 2:
      return b.size() < 4 ? 0 : 4u + b[3];
    default:
      return 3;  // parseAddress refuses it
  }
}

struct Parsed {
  SessionKeys keys;
  std::uint8_t command = 0;
  Destination target;
};

// The plaintext header, checksum included.
Result<Parsed> parseHeader(std::span<const std::uint8_t> h, bool aead) {
  // version, IV, key, response, options, padding|security, reserved, command
  constexpr std::size_t kFixed = 1 + 16 + 16 + 1 + 1 + 1 + 1 + 1;
  // kFixed is 38, so the shortest header is 42 bytes: a mux request without address or padding,
  // plus the checksum. This test makes the fixed offsets below valid.
  if (h.size() < kFixed + 4 || h[0] != 1) return Fail(kBadHeader);
  Parsed p;
  std::memcpy(p.keys.IV.data(), h.data() + 1, 16);
  std::memcpy(p.keys.Key.data(), h.data() + 17, 16);
  p.keys.Response = h[33];
  p.keys.Options = h[34];
  // One byte holds two values: 0x53 means 5 bytes of padding and security type 3.
  const std::size_t padding = h[35] >> 4;
  const std::uint8_t sec = h[35] & 0x0f;
  p.command = h[37];
  p.keys.AEAD = aead;
  switch (sec) {
    case static_cast<std::uint8_t>(Security::kAES128CFB):
    case static_cast<std::uint8_t>(Security::kAES128GCM):
    case static_cast<std::uint8_t>(Security::kChacha20Poly1305):
    case static_cast<std::uint8_t>(Security::kNone):
      p.keys.Sec = static_cast<Security>(sec);
      break;
    default:
      return Fail(Errorf("vmess: unknown security type {}", sec));
  }
  // The chunk stream is the only body form.
  if (!(p.keys.Options & kOptChunkStream)) return Fail(kBadHeader);
  std::size_t at = kFixed;
  if (p.command == kCommandTCP || p.command == kCommandUDP) {
    std::size_t used = 0;
    auto d = parseAddress(h.subspan(at), &used);
    if (!d) return Fail(d.error());
    p.target = std::move(*d);
    at += used;
  } else if (p.command != kCommandMux) {
    return Fail(Errorf("vmess: unsupported command {}", p.command));
  }
  // The length must match exactly: an IPv4 target with 5 bytes of padding needs 38 + 7 + 5 + 4 =
  // 54. It also keeps the checksum reads below in bounds, since parseAddress saw the checksum
  // bytes as part of its input.
  if (h.size() != at + padding + 4) return Fail(kBadHeader);
  const std::uint32_t want = Fnv1a32(h.first(at + padding));
  // The cast on the first byte matters: a byte of 0x80 or more, promoted to int, would not fit
  // after a shift by 24.
  const std::uint32_t got = static_cast<std::uint32_t>(h[at + padding]) << 24 | h[at + padding + 1] << 16 |
                            h[at + padding + 2] << 8 | h[at + padding + 3];
  if (want != got) return Fail(kBadHeader);
  return p;
}

net::AddrPtr targetAddr(const Destination& d) {
  net::Socksaddr s;
  if (d.Host.empty()) s.addr = d.IP;
  else s.fqdn = d.Host;
  s.port = d.Port;
  return s.ToUdpAddr();
}

}  // namespace

// Held by shared_ptr, so a running Accept keeps it alive after the Service is gone.
struct Service::State {
  std::vector<User> users;
  std::function<std::int64_t()> now;
  bool legacy = false;
  ReplayFilter replay;
  LegacyTable table;
};

std::vector<Key16> AlterIDs(const Key16& primary, int count) {
  std::vector<Key16> out;
  Key16 prev = primary;
  for (int i = 0; i < count; ++i) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    EVP_DigestUpdate(md, prev.data(), 16);
    EVP_DigestUpdate(md, kAlterSeed.data(), kAlterSeed.size());
    Key16 next{};
    for (;;) {
      // The digest so far, the context kept for a retry.
      EVP_MD_CTX* copy = EVP_MD_CTX_new();
      // Finalising ends a context, so it is done on a copy. A retry can then append kAlterRetry to
      // the same running digest.
      EVP_MD_CTX_copy_ex(copy, md);
      unsigned int n = 0;
      EVP_DigestFinal_ex(copy, next.data(), &n);
      EVP_MD_CTX_free(copy);
      if (next != prev) break;
      EVP_DigestUpdate(md, kAlterRetry.data(), kAlterRetry.size());
    }
    EVP_MD_CTX_free(md);
    out.push_back(next);
    prev = next;
  }
  return out;
}

Result<std::shared_ptr<Service>> Service::New(std::vector<ServerUser> users, std::function<std::int64_t()> now) {
  if (users.empty()) return Fail(Error::New("vmess: no user"));
  auto st = std::make_shared<State>();
  st->now = now ? std::move(now) : systemNow;
  std::size_t legacy_entries = 0;
  for (const auto& u : users) {
    User user;
    user.name = u.Name;
    user.id = utils::UUIDMap(u.UUID).bytes;
    user.cmd_key = CmdKey(user.id);
    user.auth_key = AuthIDKey(user.cmd_key);
    if (u.AlterID > 0) {
      // Checked before AlterIDs runs, which bounds the length of the chain it computes.
      if (u.AlterID > 65535) return Fail(Errorf("vmess: alterId {} out of range", u.AlterID));
      user.ids.push_back(user.id);
      for (const auto& a : AlterIDs(user.id, u.AlterID)) user.ids.push_back(a);
      // The primary ID counts too: alterId 2 gives 3 IDs x 241 seconds = 723 keys.
      legacy_entries += user.ids.size() * (2 * kAuthWindow + 1);
      st->legacy = true;
    }
    st->users.push_back(std::move(user));
  }
  if (legacy_entries > kMaxLegacyEntries)
    return Fail(Errorf("vmess: legacy users need {} keys, more than {}", legacy_entries, kMaxLegacyEntries));
  // Runs after the loop and the bound check, because it computes every key at once from the
  // finished user list.
  if (st->legacy) st->table.Init(&st->users, st->now());
  return std::shared_ptr<Service>(new Service(std::move(st)));
}

Service::~Service() = default;

bool Service::Legacy() const { return st_->legacy; }
std::size_t Service::LegacyEntries() const { return st_->table.Size(); }

Task<Result<ServerRequest>> Service::Accept(net::ConnPtr c) const {
  auto st = st_;
  std::array<std::uint8_t, 16> auth{};
  if (auto r = co_await ReadFull(*c, auth); !r) co_return Fail(r.error());
  const std::int64_t now = st->now();
  // The sealed header: the auth ID opens under its user's key.
  const User* user = nullptr;
  std::int64_t ts = 0;
  for (const auto& u : st->users) {
    auto id = OpenAuthIDWithKey(u.auth_key, auth);
    if (!id) continue;
    user = &u;
    ts = id->UnixSeconds;
    break;
  }
  std::vector<std::uint8_t> plain;
  bool aead = true;
  if (user) {
    // The time is checked before the filter is touched, so stale IDs take up no room in it.
    if (ts < now - kAuthWindow || ts > now + kAuthWindow) co_return Fail(kStale);
    // The ID is recorded before the rest of the header is read, so it stays spent even if the
    // header then fails to open.
    if (!st->replay.Add(auth, now)) co_return Fail(kReplayed);
    std::vector<std::uint8_t> sealed(kAEADHeaderHead);
    // The auth ID is the start of the sealed head and was already read, so it is put back in front
    // and reading goes on at byte 16.
    std::memcpy(sealed.data(), auth.data(), 16);
    if (auto r = co_await ReadFull(*c, std::span(sealed).subspan(16)); !r) co_return Fail(r.error());
    auto len = OpenAEADHeaderLength(user->cmd_key, sealed);
    if (!len) co_return Fail(len.error());
    sealed.resize(kAEADHeaderHead + *len + 16);
    if (auto r = co_await ReadFull(*c, std::span(sealed).subspan(kAEADHeaderHead)); !r) co_return Fail(r.error());
    auto opened = OpenAEADHeader(user->cmd_key, sealed);
    if (!opened) co_return Fail(opened.error());
    plain = std::move(*opened);
  } else {
    if (!st->legacy) co_return Fail(kInvalidUser);
    Key16 key{};
    std::memcpy(key.data(), auth.data(), 16);
    auto e = st->table.Find(key, now);
    if (!e) co_return Fail(kInvalidUser);
    user = &st->users[e->user];
    aead = false;
    // The legacy header in CFB under the primary ID's command key, read
    // as far as its own fields say.
    CfbStream cfb(user->cmd_key, legacyIV(e->ts), false);
    // Appends n bytes to plain and decrypts just those. CFB carries state from piece to piece, so
    // each byte must pass through Apply once and in order.
    auto more = [&](std::size_t n) -> Task<Status> {
      const std::size_t at = plain.size();
      plain.resize(at + n);
      if (auto r = co_await ReadFull(*c, std::span(plain).subspan(at)); !r) co_return r;
      cfb.Apply(std::span(plain).subspan(at));
      co_return Status{};
    };
    constexpr std::size_t kFixed = 38;
    if (auto r = co_await more(kFixed); !r) co_return Fail(r.error());
    const std::uint8_t command = plain[37];
    std::size_t addr = 0;
    if (command == kCommandTCP || command == kCommandUDP) {
      if (auto r = co_await more(3); !r) co_return Fail(r.error());
      // Type 2 is a name, whose length byte is needed before addressLen can tell the size of the
      // address part.
      if (plain[kFixed + 2] == 2) {
        if (auto r = co_await more(1); !r) co_return Fail(r.error());
      }
      addr = addressLen(std::span(plain).subspan(kFixed));
      // Guards the unsigned subtraction on the next line, which would wrap to a huge read if addr
      // were smaller than what is already there.
      if (addr < plain.size() - kFixed) co_return Fail(kBadHeader);
      if (auto r = co_await more(addr - (plain.size() - kFixed)); !r) co_return Fail(r.error());
    }
    if (auto r = co_await more((plain[35] >> 4) + 4); !r) co_return Fail(r.error());
  }
  auto parsed = parseHeader(plain, aead);
  if (!parsed) co_return Fail(parsed.error());
  ServerRequest req;
  req.User = user->name;
  req.Command = parsed->command;
  req.Target = parsed->target;
  // The connection moves into exactly one of the two codecs. Mux requests take the stream branch
  // along with TCP.
  if (req.Command == kCommandUDP) req.Packets = NewServerPacketConn(std::move(c), parsed->keys, targetAddr(req.Target));
  else req.Stream = NewServerConn(std::move(c), parsed->keys);
  co_return req;
}

}  // namespace drovane::transport::vmess
