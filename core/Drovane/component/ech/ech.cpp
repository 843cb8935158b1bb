/*
 * Decodes and encodes ECH configuration lists and key sets, and installs a server's keys. Parsing
 * runs through a bounds-checked reader that fails at the first field it cannot read, while
 * encoding builds each body first and then puts its length in front. LoadECHKey tries its argument
 * as PEM text and then as a path; file keys live in a shared object that a watcher refreshes and
 * the installed callback reads. A shared mutex guards those keys, as handshakes and reloads may
 * meet.
 */
#include "component/ech/ech.h"

#include <mutex>
#include <shared_mutex>

#include "common/async/io_pool.h"
#include "common/async/offload.h"
#include "common/fswatch/fswatch.h"
#include "component/ca/ossl.h"
#include "component/ca/pem.h"
#include "constant/path/path.h"

namespace drovane::ech {

const Error kMalformedECHConfigList = Error::Sentinel("tls: malformed ECHConfigList");

Error EchConfigErr(std::string_view field) {
  if (field.empty()) return Error::New("tls: malformed ECHConfig");
  return Errorf("tls: malformed ECHConfig, invalid {} field", field);
}

namespace {

// Big-endian reads over a text of bytes; each false leaves the rest unread.
class EchReader {
 public:
  explicit EchReader(std::string_view in) : in_(in) {}
  bool U8(std::uint8_t& v) {
    if (in_.size() < 1) return false;
    v = static_cast<std::uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  bool U16(std::uint16_t& v) {
    if (in_.size() < 2) return false;
    // Each char goes through uint8_t first: where char is signed, 0xfe would otherwise widen to a
    // negative number and spoil the result. Bytes fe 0d give 0xfe0d.
    v = static_cast<std::uint16_t>((static_cast<std::uint8_t>(in_[0]) << 8) | static_cast<std::uint8_t>(in_[1]));
    in_.remove_prefix(2);
    return true;
  }
  // Reads a length prefix, one byte wide for width 1 and two bytes otherwise, then that many
  // bytes. out is a view into the input, so callers copy what they keep. If the body is short the
  // prefix has already been consumed, which is why callers stop at the first false.
  bool Vec(int width, std::string_view& out) {
    std::size_t n = 0;
    if (width == 1) {
      std::uint8_t b;
      if (!U8(b)) return false;
      n = b;
    } else {
      std::uint16_t b;
      if (!U16(b)) return false;
      n = b;
    }
    if (in_.size() < n) return false;
    out = in_.substr(0, n);
    in_.remove_prefix(n);
    return true;
  }
  bool Empty() const { return in_.empty(); }

 private:
  std::string_view in_;
};

void put_u16(std::string& out, std::size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// v has to fit its prefix, at most 255 bytes for width 1 and 65535 for width 2, as only the low
// bits of the size are written.
void put_vec(std::string& out, int width, std::string_view v) {
  if (width == 1) {
    out.push_back(static_cast<char>(v.size() & 0xff));
  } else {
    put_u16(out, v.size());
  }
  out.append(v);
}

}  // namespace

Result<ParsedECHConfig> ParseECHConfig(std::string_view data) {
  EchReader r(data);
  ParsedECHConfig out;
  ECHConfig& c = out.Config;
  if (!r.U16(c.Version)) return Fail(EchConfigErr("version"));
  // Checked before the version is looked at, so a configuration of another version must also fit
  // in data. Length leaves out the four header bytes: a Length of 9 needs 13 bytes. More than that
  // is accepted, since further configurations may follow.
  if (!r.U16(c.Length) || data.size() < std::size_t{c.Length} + 4) return Fail(EchConfigErr("length"));
  if (c.Version != kVersion) {
    out.Skip = true;
    // Clears the version and length already stored, so a skipped result carries no fields.
    out.Config = {};
    return out;
  }
  c.Raw = std::string(data.substr(0, std::size_t{c.Length} + 4));
  // Limited to this configuration's contents, so that a wrong inner length fails here instead of
  // reading into the next configuration.
  EchReader b(data.substr(4, c.Length));
  if (!b.U8(c.ConfigID)) return Fail(EchConfigErr("config_id"));
  if (!b.U16(c.KemID)) return Fail(EchConfigErr("kem_id"));
  std::string_view v;
  if (!b.Vec(2, v)) return Fail(EchConfigErr("public_key"));
  c.PublicKey = std::string(v);
  if (!b.Vec(2, v)) return Fail(EchConfigErr("cipher_suites"));
  // Every pass consumes four bytes or fails, so the loop ends and a list whose size is not a
  // multiple of four is refused. An empty list is accepted.
  for (EchReader s(v); !s.Empty();) {
    ECHCipher cs;
    if (!s.U16(cs.KDFID)) return Fail(EchConfigErr("cipher_suites kdf_id"));
    if (!s.U16(cs.AEADID)) return Fail(EchConfigErr("cipher_suites aead_id"));
    c.SymmetricCipherSuite.push_back(cs);
  }
  if (!b.U8(c.MaxNameLength)) return Fail(EchConfigErr("maximum_name_length"));
  if (!b.Vec(1, v)) return Fail(EchConfigErr("public_name"));
  c.PublicName = std::string(v);
  if (!b.Vec(2, v)) return Fail(EchConfigErr("extensions"));
  for (EchReader e(v); !e.Empty();) {
    ECHExtension x;
    std::string_view d;
    if (!e.U16(x.Type)) return Fail(EchConfigErr("extensions type"));
    if (!e.Vec(2, d)) return Fail(EchConfigErr("extensions data"));
    x.Data = std::string(d);
    c.Extensions.push_back(std::move(x));
  }
  // Whatever follows the extensions is not looked at.
  return out;
}

Result<std::vector<ECHConfig>> ParseECHConfigList(std::string_view data) {
  if (data.size() < 2) return Fail(kMalformedECHConfigList);
  const auto declared = static_cast<std::uint16_t>((static_cast<std::uint8_t>(data[0]) << 8) | static_cast<std::uint8_t>(data[1]));
  if (declared != static_cast<std::uint16_t>(data.size() - 2)) return Fail(kMalformedECHConfigList);
  std::vector<ECHConfig> out;
  std::string_view s = data.substr(2);
  while (!s.empty()) {
    // Guarantees that s[2] and s[3] below exist, and reports a short remainder without naming a
    // field.
    if (s.size() < 4) return Fail(EchConfigErr());
    auto one = ParseECHConfig(s);
    if (!one) return Fail(one.error());
    // Read again from the input because a skipped configuration has had its Length cleared.
    // ParseECHConfig has already checked that len + 4 bytes are there, so the remove_prefix below
    // stays within s.
    const std::size_t len = (static_cast<std::size_t>(static_cast<std::uint8_t>(s[2])) << 8) | static_cast<std::uint8_t>(s[3]);
    if (!one->Skip) out.push_back(std::move(one->Config));
    s.remove_prefix(len + 4);
  }
  return out;
}

// The contents are built first, as their size goes in front of them. With a 32-byte key, two
// suites, a 14-byte name and one extension with two data bytes they take 1 + 2 + 34 + 10 + 1 + 15
// + 8 = 71 bytes, so the length field is 00 47 and the result 75 bytes long.
std::string MarshalECHConfig(const ECHConfig& c) {
  std::string body;
  body.push_back(static_cast<char>(c.ConfigID));
  put_u16(body, c.KemID);
  put_vec(body, 2, c.PublicKey);
  std::string suites;
  for (const auto& s : c.SymmetricCipherSuite) {
    put_u16(suites, s.KDFID);
    put_u16(suites, s.AEADID);
  }
  put_vec(body, 2, suites);
  body.push_back(static_cast<char>(c.MaxNameLength));
  put_vec(body, 1, c.PublicName);
  std::string exts;
  for (const auto& e : c.Extensions) {
    put_u16(exts, e.Type);
    put_vec(exts, 2, e.Data);
  }
  put_vec(body, 2, exts);
  std::string out;
  put_u16(out, kVersion);
  put_vec(out, 2, body);
  return out;
}

std::string MarshalECHConfigList(const std::vector<std::string>& configs) {
  std::string all;
  for (const auto& c : configs) all += c;
  std::string out;
  put_vec(out, 2, all);
  return out;
}

Result<ECHKeySet> UnmarshalECHKeys(std::string_view payload) {
  ECHKeySet keys;
  EchReader r(payload);
  // Neither part of an entry is interpreted here: a configuration that does not parse, or does not
  // belong to its private key, still loads.
  while (!r.Empty()) {
    ECHKey k;
    std::string_view v;
    if (!r.Vec(2, v)) return Fail(Error::New("error parsing private key"));
    k.PrivateKey = std::string(v);
    if (!r.Vec(2, v)) return Fail(Error::New("error parsing config"));
    k.Config = std::string(v);
    keys.push_back(std::move(k));
  }
  if (keys.empty()) return Fail(Error::New("empty ECH keys"));
  return keys;
}

std::string MarshalECHKeys(const ECHKeySet& keys) {
  std::string out;
  for (const auto& k : keys) {
    put_vec(out, 2, k.PrivateKey);
    put_vec(out, 2, k.Config);
  }
  return out;
}

std::string ECHKeysPEM(const ECHKeySet& keys) {
  const std::string payload = MarshalECHKeys(keys);
  return ca::pem::Encode("ECH KEYS", {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
}

namespace {

const Error kInvalidECHKeysPem = Error::Sentinel("invalid ECH keys pem");

// Key text: exactly one ECH KEYS block, nothing after it but its line end.
Result<ECHKeySet> load_ech_key_text(std::string_view text) {
  auto blocks = ca::pem::DecodeAll(text);
  if (blocks.size() != 1 || blocks.front().Type != "ECH KEYS") return Fail(kInvalidECHKeysPem);
  constexpr std::string_view kEnd = "-----END ECH KEYS-----";
  // DecodeAll gives the blocks but not where they end, so the end line is searched for again. For
  // a good text followed by "x", rest is "\nx"; one line end is dropped and the "x" left over
  // refuses the text.
  const auto at = text.find(kEnd);
  if (at == std::string_view::npos) return Fail(kInvalidECHKeysPem);
  std::string_view rest = text.substr(at + kEnd.size());
  if (rest.starts_with("\r\n")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with("\n")) {
    rest.remove_prefix(1);
  }
  if (!rest.empty()) return Fail(kInvalidECHKeysPem);
  const auto& b = blocks.front().Bytes;
  auto keys = UnmarshalECHKeys({reinterpret_cast<const char*>(b.data()), b.size()});
  if (!keys) return Fail(Errorf("parse ECH keys: {}", keys.error()));
  return keys;
}

Result<ECHKeySet> load_ech_key_file(const std::string& path) {
  auto data = ca::detail::ReadWholeFile(path);
  if (!data) return Fail(data.error());
  return load_ech_key_text(*data);
}

// Keys from a file, replaced whenever a reload reads and parses.
class WatchedKeys : public std::enable_shared_from_this<WatchedKeys> {
 public:
  WatchedKeys(std::string path, ECHKeySet first) : path_(std::move(path)), keys_(std::move(first)) {}
  ~WatchedKeys() {
    if (watcher_) watcher_->Close();
  }

  // Without a watcher the first keys are served for good.
  void Watch() {
    // The callback goes to the watcher, which this object owns. A strong reference in it would
    // keep the object alive through its own watcher, and the destructor would not run.
    // weak_from_this also needs a shared_ptr to own the object already, so this cannot be called
    // from the constructor.
    std::weak_ptr<WatchedKeys> weak = weak_from_this();
    auto on_change = [weak](const std::string&) -> Task<void> {
      auto self = weak.lock();
      if (!self) co_return;
      // The strong reference keeps the object alive until the offloaded reload has finished.
      auto reload = [self] { self->Reload(); };
      co_await offload(std::move(reload));
    };
    fswatch::Options options;
    options.creation = true;
    options.log_tag = "[TLS]";
    auto w = fswatch::Watcher::Start(io_pool().next(), {path_}, std::move(on_change), std::move(options));
    if (w) watcher_ = std::move(*w);
  }

  // Returns a copy, so a handshake keeps a complete set even if a reload replaces keys_ right
  // afterwards.
  ECHKeySet Get() const {
    std::shared_lock lk(mu_);
    return keys_;
  }

 private:
  void Reload() {
    std::unique_lock lk(mu_);
    auto keys = load_ech_key_file(path_);
    if (keys) keys_ = std::move(*keys);
  }

  const std::string path_;
  mutable std::shared_mutex mu_;
  ECHKeySet keys_;
  std::shared_ptr<fswatch::Watcher> watcher_;
};

}  // namespace

Error LoadECHKey(std::string_view key, ServerConfig& cfg) {
  if (key.empty()) return {};
  // The error is kept, not returned: text that fails here may still be a path. If that fails too,
  // the final message carries both reasons and cfg is left as it was.
  auto inline_keys = load_ech_key_text(key);
  if (inline_keys) {
    cfg.EncryptedClientHelloKeys = [keys = std::move(*inline_keys)] { return keys; };
    return {};
  }
  const auto& paths = constant::Path();
  const std::string path = paths.Resolve(key);
  Error path_err;
  if (!paths.IsSafePath(path)) {
    path_err = paths.ErrNotSafePath(path);
  } else {
    auto loaded = load_ech_key_file(path);
    if (loaded) {
      auto watched = std::make_shared<WatchedKeys>(path, std::move(*loaded));
      watched->Watch();
      // The callback holds the lasting reference to the watched keys. When its last copy goes, the
      // object is destroyed and its watcher closed.
      cfg.EncryptedClientHelloKeys = [watched] { return watched->Get(); };
      return {};
    }
    path_err = loaded.error();
  }
  return Errorf("parse ECH keys failed, maybe format error:{}, or path error: {}", inline_keys.error(), path_err);
}

}  // namespace drovane::ech
