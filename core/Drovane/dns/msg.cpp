/*
 * Turns DNS messages into wire bytes and back, and prints them as text. Packing goes from
 * Msg::Pack through packRR and packRdata to a Writer, which remembers the name suffixes already
 * written and points back at them. Unpacking goes from Msg::Unpack through unpackRR and
 * unpackRdata to a Reader over the whole message, since a name may point at earlier bytes outside
 * its record. Names are held as escaped text, so toWire and appendLabelText have to agree on the
 * escapes. The first read or write that fails ends the whole job and its error is returned.
 */
#include "dns/msg.h"
#include "common/utils/thread_random.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <random>

#include <fmt/format.h>

namespace drovane::dns {

const Error kErrShortRead = Error::Sentinel("dns: short read");
const Error kErrBadMessage = Error::Sentinel("dns: bad message");
const Error kErrTooLarge = Error::Sentinel("message too large");
const Error kErrIdMismatch = Error::Sentinel("id mismatch");

namespace {

struct TypeName {
  std::uint16_t type;
  const char* name;
};

constexpr TypeName kTypeNames[] = {
    {1, "A"},          {2, "NS"},          {3, "MD"},        {4, "MF"},         {5, "CNAME"},     {6, "SOA"},
    {7, "MB"},         {8, "MG"},          {9, "MR"},        {10, "NULL"},      {12, "PTR"},      {13, "HINFO"},
    {14, "MINFO"},     {15, "MX"},         {16, "TXT"},      {17, "RP"},        {18, "AFSDB"},    {19, "X25"},
    {20, "ISDN"},      {21, "RT"},         {23, "NSAPPTR"},  {24, "SIG"},       {25, "KEY"},      {26, "PX"},
    {27, "GPOS"},      {28, "AAAA"},       {29, "LOC"},      {30, "NXT"},       {31, "EID"},      {32, "NIMLOC"},
    {33, "SRV"},       {34, "ATMA"},       {35, "NAPTR"},    {36, "KX"},        {37, "CERT"},     {39, "DNAME"},
    {41, "OPT"},       {42, "APL"},        {43, "DS"},       {44, "SSHFP"},     {45, "IPSECKEY"}, {46, "RRSIG"},
    {47, "NSEC"},      {48, "DNSKEY"},     {49, "DHCID"},    {50, "NSEC3"},     {51, "NSEC3PARAM"},
    {52, "TLSA"},      {53, "SMIMEA"},     {55, "HIP"},      {56, "NINFO"},     {57, "RKEY"},     {58, "TALINK"},
    {59, "CDS"},       {60, "CDNSKEY"},    {61, "OPENPGPKEY"}, {62, "CSYNC"},   {63, "ZONEMD"},   {64, "SVCB"},
    {65, "HTTPS"},     {99, "SPF"},        {100, "UINFO"},   {101, "UID"},      {102, "GID"},     {103, "UNSPEC"},
    {104, "NID"},      {105, "L32"},       {106, "L64"},     {107, "LP"},       {108, "EUI48"},   {109, "EUI64"},
    {249, "TKEY"},     {250, "TSIG"},      {251, "IXFR"},    {252, "AXFR"},     {253, "MAILB"},   {254, "MAILA"},
    {255, "ANY"},      {256, "URI"},       {257, "CAA"},     {258, "AVC"},      {259, "AMTRELAY"},
    {32768, "TA"},     {32769, "DLV"},
};

// A linear search, so the table's order does not matter. Null for a number without a name, on
// which TypeString's fallback and KnownType rest.
const char* typeName(std::uint16_t t) {
  for (const auto& n : kTypeNames)
    if (n.type == t) return n.name;
  return nullptr;
}

// Indexed by the code itself, 0 to 10, so a new name can only go at the end.
constexpr const char* kRcodeNames[] = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                       "YXDOMAIN", "YXRRSET", "NXRRSET", "NOTAUTH", "NOTZONE"};

constexpr std::size_t kMaxNameWire = 255;
// A length byte has six bits for the length; its top two mark a compression pointer.
constexpr std::size_t kMaxLabel = 63;

Error bad(std::string_view what) { return Errorf("{}: {}", kErrBadMessage, what); }

// ---- names ----

// A presentation name in wire form: its labels, each after its length,
// and the closing zero. The root gives the zero alone.
struct WireName {
  std::array<std::uint8_t, kMaxNameWire> bytes{};
  // A label takes at least two bytes, so the 254 bytes before the zero hold at most 127 labels,
  // and an offset below 255 fits one byte.
  std::array<std::uint8_t, kMaxNameWire / 2 + 1> starts{};  // where each label's length is
  std::size_t labels = 0;
  std::size_t size = 0;  // with the zero
};

// Writes name into out; the same faults, found in the same order, as a
// name's text can have (an escape, an empty or long label, a long name).
Status toWire(std::string_view name, WireName& out) {
  // Example: a.test. becomes 1 a 4 t e s t 0, with 2 labels, starts 0 and 2, and size 8. A failure
  // leaves out half written, so it can be read only after success.
  out.labels = 0;
  out.size = 0;
  if (name.empty() || name == ".") {
    out.bytes[0] = 0;
    out.size = 1;
    return {};
  }
  // wire counts as the name's text goes; bytes are kept only while the
  // name still fits, the faults named once its label or the whole ends.
  std::size_t wire = 1, start = 0, label = 0;
  // Bytes past the array are dropped but still counted, so an overlong name is read to its end
  // without writing outside.
  auto put = [&](std::uint8_t c) {
    if (start + 1 + label < kMaxNameWire) out.bytes[start + 1 + label] = c;
    ++label;
  };
  // Ends a label by filling in its length byte, left open till now. Past 255 bytes nothing is
  // stored but the count goes on; that bounds labels at 127 and leaves the verdict to the check
  // after the loop.
  auto close = [&]() -> Status {
    if (label > kMaxLabel) return Fail(Error::New("dns: label too long"));
    wire += label + 1;
    if (wire <= kMaxNameWire) {
      out.bytes[start] = static_cast<std::uint8_t>(label);
      out.starts[out.labels++] = static_cast<std::uint8_t>(start);
    }
    start += label + 1;
    label = 0;
    return {};
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\') {
      if (i + 1 >= name.size()) return Fail(Error::New("dns: bad escape in name"));
      auto digit = [&](std::size_t at) { return name[at] >= '0' && name[at] <= '9'; };
      // A backslash with three digits is a byte value; with anything else it is that character as
      // it stands. Both go through put, so an escaped dot, as \. or \046, stays inside its label
      // instead of ending it.
      if (i + 3 < name.size() && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
        int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255) return Fail(Error::New("dns: bad escape in name"));
        put(static_cast<std::uint8_t>(v));
        i += 3;
      } else {
        put(static_cast<std::uint8_t>(name[++i]));
      }
      continue;
    }
    if (c == '.') {
      if (label == 0) return Fail(Error::New("dns: empty label in name"));
      if (auto st = close(); !st) return st;
      continue;
    }
    put(static_cast<std::uint8_t>(c));
  }
  if (label > 0) {
    if (auto st = close(); !st) return st;
  }
  // Has to come before the zero is written: with wire at most 255, start is at most 254 and inside
  // the array.
  if (wire > kMaxNameWire) return Fail(Error::New("dns: domain name too long"));
  out.bytes[start] = 0;
  out.size = start + 1;
  return {};
}

// The reverse of toWire for one label; the caller adds the dot after it. A dot inside the label
// becomes \. and a space \032, so the text gives the same bytes when packed again.
void appendLabelText(std::string& out, std::string_view label) {
  // Most labels need no escape: appended whole.
  if (std::all_of(label.begin(), label.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f && c != '.' && c != '\\'; })) {
    out.append(label);
    return;
  }
  for (unsigned char c : label) {
    if (c == '.' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c <= 0x20 || c >= 0x7f) {
      out += fmt::format("\\{:03d}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// Builds a message from its first byte on. Compression pointers hold offsets into this buffer, so
// the header must go into the same Writer before the names.
class Writer {
 public:
  explicit Writer(bool compress) : compress_(compress) { b_.reserve(512); }
  void u8(std::uint8_t v) { b_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::string_view s) { b_.append(s); }
  std::size_t size() const { return b_.size(); }
  // Overwrites two bytes already written, for a length known only afterwards; at + 1 must lie
  // below size().
  void put16(std::size_t at, std::uint16_t v) {
    b_[at] = static_cast<char>(v >> 8);
    b_[at + 1] = static_cast<char>(v);
  }
  Status name(std::string_view text, bool mayCompress) {
    WireName n;
    if (auto st = toWire(text, n); !st) return st;
    if (!compress_) {
      bytes({reinterpret_cast<const char*>(n.bytes.data()), n.size});
      return {};
    }
    // Each suffix's hash, from the last label back.
    // Each set below before it is read: no zeroing of the whole array per name.
    std::array<std::uint64_t, kMaxNameWire / 2 + 1> hashes;
    // Going backwards lets each suffix's hash grow out of the shorter one's, so the whole name is
    // hashed in one pass.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = n.labels; i-- > 0;) {
      const std::size_t at = n.starts[i];
      for (std::size_t k = at; k <= at + n.bytes[at]; ++k) h = (h ^ n.bytes[k]) * 0x100000001b3ull;
      hashes[i] = h;
    }
    // The longest suffix comes first, so the first hit saves the most.
    for (std::size_t i = 0; i < n.labels; ++i) {
      const std::uint8_t* suffix = n.bytes.data() + n.starts[i];
      if (mayCompress) {
        if (const auto at = find(hashes[i], suffix)) {
          // A pointer ends the name, so no closing zero follows.
          u16(static_cast<std::uint16_t>(0xC000 | *at));
          return {};
        }
      }
      // Must run before the label is appended, as size() is then the offset where it starts.
      // Offsets beyond a pointer's 14 bits are not kept. The search here keeps a suffix from being
      // stored twice when this name may not use pointers.
      if (size() < 0x3FFF && !find(hashes[i], suffix)) remember(hashes[i], static_cast<std::uint16_t>(size()));
      bytes({reinterpret_cast<const char*>(suffix), std::size_t{suffix[0]} + 1u});
    }
    u8(0);
    return {};
  }
  std::string take() { return std::move(b_); }

 private:
  // Where a suffix written before stands: an open table of its hash and
  // offset, checked against the bytes written there, so a hash that
  // collides never points a name elsewhere. Small messages stay in the
  // inline slots.
  struct Slot {
    std::uint64_t hash = 0;
    std::uint16_t at = 0;
    bool used = false;
  };
  std::span<Slot> slots() { return spill_.empty() ? std::span<Slot>(inline_) : std::span<Slot>(spill_); }
  // True when the name written at `at` (pointers followed; all point back)
  // has the wire bytes of suffix.
  bool sameAt(std::size_t at, const std::uint8_t* suffix) const {
    // suffix is plain wire bytes, so only the written side has pointers to follow. Case counts:
    // A.test. is not taken for a.test., and a name keeps its spelling.
    for (;;) {
      const auto c = static_cast<std::uint8_t>(b_[at]);
      if ((c & 0xC0) == 0xC0) {
        at = (static_cast<std::size_t>(c & 0x3F) << 8) | static_cast<std::uint8_t>(b_[at + 1]);
        continue;
      }
      if (c != *suffix) return false;
      if (c == 0) return true;
      if (std::memcmp(b_.data() + at + 1, suffix + 1, c) != 0) return false;
      at += c + 1u;
      suffix += c + 1u;
    }
  }
  std::optional<std::uint16_t> find(std::uint64_t hash, const std::uint8_t* suffix) {
    auto t = slots();
    // Ends at the first free slot, which exists because remember keeps the table at most half
    // full. The mask works because the sizes are powers of two: 32, 64, 128.
    for (std::size_t i = hash & (t.size() - 1);; i = (i + 1) & (t.size() - 1)) {
      if (!t[i].used) return std::nullopt;
      if (t[i].hash == hash && sameAt(t[i].at, suffix)) return t[i].at;
    }
  }
  void remember(std::uint64_t hash, std::uint16_t at) {
    // The inline 32 slots take 16 entries; the 17th moves all of them to 64 on the heap.
    if (2 * (count_ + 1) > slots().size()) {
      std::vector<Slot> bigger(slots().size() * 2);
      for (const Slot& s : slots()) {
        if (!s.used) continue;
        std::size_t i = s.hash & (bigger.size() - 1);
        while (bigger[i].used) i = (i + 1) & (bigger.size() - 1);
        bigger[i] = s;
      }
      spill_ = std::move(bigger);
    }
    // Fetched after the growth, which may have replaced the table.
    auto t = slots();
    std::size_t i = hash & (t.size() - 1);
    while (t[i].used) i = (i + 1) & (t.size() - 1);
    t[i] = {hash, at, true};
    ++count_;
  }

  bool compress_;
  std::string b_;
  std::array<Slot, 32> inline_{};
  std::vector<Slot> spill_;
  std::size_t count_ = 0;
};

// Walks a message it does not own, so the bytes must outlive it. A number or byte read that fails
// leaves off where it was.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t off = 0;
  std::size_t size() const { return b_.size(); }
  Result<std::uint8_t> u8() {
    if (off + 1 > b_.size()) return Fail(kErrShortRead);
    return b_[off++];
  }
  Result<std::uint16_t> u16() {
    if (off + 2 > b_.size()) return Fail(kErrShortRead);
    std::uint16_t v = static_cast<std::uint16_t>((b_[off] << 8) | b_[off + 1]);
    off += 2;
    return v;
  }
  Result<std::uint32_t> u32() {
    if (off + 4 > b_.size()) return Fail(kErrShortRead);
    std::uint32_t v = (std::uint32_t(b_[off]) << 24) | (std::uint32_t(b_[off + 1]) << 16) |
                      (std::uint32_t(b_[off + 2]) << 8) | b_[off + 3];
    off += 4;
    return v;
  }
  Result<std::string> bytes(std::size_t n) {
    if (off + n > b_.size()) return Fail(kErrShortRead);
    std::string s(reinterpret_cast<const char*>(b_.data() + off), n);
    off += n;
    return s;
  }
  // A name, following compression pointers backwards only.
  Result<std::string> name() {
    // pos walks the labels, wherever pointers lead. off is set to the byte after the name as it
    // stands in the record: behind the first pointer, or behind the zero when there is none.
    std::string out;
    out.reserve(32);
    std::size_t pos = off;
    bool jumped = false;
    std::size_t wire = 1;
    int hops = 0;
    while (true) {
      if (pos >= b_.size()) return Fail(kErrShortRead);
      const std::uint8_t len = b_[pos];
      if (len == 0) {
        if (!jumped) off = pos + 1;
        break;
      }
      if ((len & 0xC0) == 0xC0) {
        if (pos + 2 > b_.size()) return Fail(kErrShortRead);
        const std::size_t target = ((len & 0x3F) << 8) | b_[pos + 1];
        // Each pointer must lead back, but a name can still circle: with a label at 12 and a
        // pointer at 14 back to 12, every round passes the first test. The hop limit ends that, as
        // does the length limit below.
        if (target >= pos || ++hops > 126) return Fail(bad("bad compression pointer"));
        if (!jumped) off = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      if ((len & 0xC0) != 0) return Fail(bad("bad label type"));
      if (pos + 1 + len > b_.size()) return Fail(kErrShortRead);
      // Counted over the expanded name, so pointers cannot build one longer than 255 bytes.
      wire += len + 1u;
      if (wire > kMaxNameWire) return Fail(bad("name too long"));
      appendLabelText(out, std::string_view(reinterpret_cast<const char*>(b_.data() + pos + 1), len));
      out.push_back('.');
      pos += 1 + len;
    }
    if (out.empty()) out = ".";
    return out;
  }

 private:
  std::span<const std::uint8_t> b_;
};

// Declares var with the value, or returns the error from the enclosing function. It expands to
// several statements and leaves names in scope, so it needs a block around it in a switch case and
// cannot be the body of an unbraced if or for.
#define TRY(var, expr)            \
  auto var##_r = (expr);          \
  if (!var##_r) return Fail(var##_r.error()); \
  auto var = std::move(*var##_r)

#define TRYS(expr)                   \
  do {                               \
    auto s_ = (expr);                \
    if (!s_) return Fail(s_.error()); \
  } while (0)


// Writes the data alone; packRR puts the length before it. Types without a case go out from Raw,
// where unpackRdata keeps their bytes.
Status packRdata(Writer& w, const RR& rr) {
  switch (rr.Type) {
    case TypeA:
      if (!rr.Addr.Unmap().Is4()) return Fail(Error::New("dns: A record without an IPv4 address"));
      for (auto b : rr.Addr.Unmap().As4()) w.u8(b);
      return {};
    case TypeAAAA: {
      if (!rr.Addr.IsValid()) return Fail(Error::New("dns: AAAA record without an address"));
      // An IPv4 address goes out in its mapped form, as the record must hold 16 bytes.
      auto a = rr.Addr.Is4() ? netip::Addr::MustParse("::ffff:" + rr.Addr.String()).As16() : rr.Addr.As16();
      for (auto b : a) w.u8(b);
      return {};
    }
    case TypeCNAME:
    case TypeNS:
    case TypePTR:
      return w.name(rr.Target, true);
    case TypeMX:
      w.u16(rr.Pref);
      return w.name(rr.Target, true);
    case TypeSRV:
      w.u16(rr.Pref);
      w.u16(rr.Weight);
      w.u16(rr.Port);
      // Written in full, as the SRV standard asks; the same goes for the SVCB and HTTPS target
      // below.
      return w.name(rr.Target, false);
    case TypeTXT:
      for (const auto& t : rr.Txt) {
        if (t.size() > 255) return Fail(Error::New("dns: TXT string too long"));
        w.u8(static_cast<std::uint8_t>(t.size()));
        w.bytes(t);
      }
      return {};
    case TypeSOA:
      TRYS(w.name(rr.Target, true));
      TRYS(w.name(rr.Mbox, true));
      w.u32(rr.Serial);
      w.u32(rr.Refresh);
      w.u32(rr.Retry);
      w.u32(rr.Expire);
      w.u32(rr.Minttl);
      return {};
    case TypeSVCB:
    case TypeHTTPS:
      w.u16(rr.Pref);
      TRYS(w.name(rr.Target, false));
      // Written in the order held. The standard wants the keys ascending, so whoever fills Params
      // has to keep them so.
      for (const auto& p : rr.Params) {
        if (p.Value.size() > 0xFFFF) return Fail(Error::New("dns: SVCB value too long"));
        w.u16(p.Key);
        w.u16(static_cast<std::uint16_t>(p.Value.size()));
        w.bytes(p.Value);
      }
      return {};
    case TypeOPT:
      for (const auto& o : rr.Options) {
        if (o.Data.size() > 0xFFFF) return Fail(Error::New("dns: EDNS0 option too long"));
        w.u16(o.Code);
        w.u16(static_cast<std::uint16_t>(o.Data.size()));
        w.bytes(o.Data);
      }
      return {};
    default:
      w.bytes(rr.Raw);
      return {};
  }
}

Status packRR(Writer& w, const RR& rr, std::uint32_t ttl) {
  TRYS(w.name(rr.Name, true));
  w.u16(rr.Type);
  w.u16(rr.Class);
  w.u32(ttl);
  const std::size_t lenAt = w.size();
  // A placeholder: how long the data gets is known only once its names are written. For an A
  // record the size ends 6 past lenAt, and taking off the two length bytes leaves the 4 patched
  // in.
  w.u16(0);
  TRYS(packRdata(w, rr));
  const std::size_t n = w.size() - lenAt - 2;
  if (n > 0xFFFF) return Fail(Error::New("dns: record data too long"));
  w.put16(lenAt, static_cast<std::uint16_t>(n));
  return {};
}

// end is the offset just behind the record's data. The loops check against it so that a string or
// option cannot take bytes of the next record. A name may still run past it, and unpackRR's final
// comparison finds that.
Status unpackRdata(Reader& r, RR& rr, std::size_t end) {
  switch (rr.Type) {
    case TypeA: {
      if (end - r.off != 4) return Fail(bad("bad A record length"));
      TRY(b, r.bytes(4));
      rr.Addr = netip::Addr::From4({std::uint8_t(b[0]), std::uint8_t(b[1]), std::uint8_t(b[2]), std::uint8_t(b[3])});
      return {};
    }
    case TypeAAAA: {
      if (end - r.off != 16) return Fail(bad("bad AAAA record length"));
      TRY(b, r.bytes(16));
      std::array<std::uint8_t, 16> a{};
      for (int i = 0; i < 16; ++i) a[i] = static_cast<std::uint8_t>(b[i]);
      rr.Addr = netip::Addr::From16(a);
      return {};
    }
    case TypeCNAME:
    case TypeNS:
    case TypePTR: {
      TRY(n, r.name());
      rr.Target = std::move(n);
      return {};
    }
    case TypeMX: {
      TRY(p, r.u16());
      TRY(n, r.name());
      rr.Pref = p;
      rr.Target = std::move(n);
      return {};
    }
    case TypeSRV: {
      TRY(p, r.u16());
      TRY(wt, r.u16());
      TRY(port, r.u16());
      TRY(n, r.name());
      rr.Pref = p;
      rr.Weight = wt;
      rr.Port = port;
      rr.Target = std::move(n);
      return {};
    }
    case TypeTXT:
      while (r.off < end) {
        TRY(len, r.u8());
        if (r.off + len > end) return Fail(bad("bad TXT string"));
        TRY(s, r.bytes(len));
        rr.Txt.push_back(std::move(s));
      }
      return {};
    case TypeSOA: {
      TRY(ns, r.name());
      TRY(mbox, r.name());
      rr.Target = std::move(ns);
      rr.Mbox = std::move(mbox);
      TRY(a, r.u32());
      TRY(b, r.u32());
      TRY(c, r.u32());
      TRY(d, r.u32());
      TRY(e, r.u32());
      rr.Serial = a, rr.Refresh = b, rr.Retry = c, rr.Expire = d, rr.Minttl = e;
      return {};
    }
    case TypeSVCB:
    case TypeHTTPS: {
      TRY(p, r.u16());
      TRY(n, r.name());
      rr.Pref = p;
      rr.Target = std::move(n);
      while (r.off < end) {
        TRY(key, r.u16());
        TRY(len, r.u16());
        if (r.off + len > end) return Fail(bad("bad SVCB parameter"));
        TRY(v, r.bytes(len));
        rr.Params.push_back({key, std::move(v)});
      }
      return {};
    }
    case TypeOPT:
      while (r.off < end) {
        TRY(code, r.u16());
        TRY(len, r.u16());
        if (r.off + len > end) return Fail(bad("bad EDNS0 option"));
        TRY(v, r.bytes(len));
        rr.Options.push_back({code, std::move(v)});
      }
      return {};
    default: {
      TRY(raw, r.bytes(end - r.off));
      rr.Raw = std::move(raw);
      return {};
    }
  }
}

Result<RR> unpackRR(Reader& r) {
  RR rr;
  TRY(name, r.name());
  TRY(type, r.u16());
  TRY(cls, r.u16());
  TRY(ttl, r.u32());
  TRY(len, r.u16());
  rr.Name = std::move(name);
  rr.Type = type;
  rr.Class = cls;
  rr.Ttl = ttl;
  const std::size_t end = r.off + len;
  // Checked first, so the end handed to unpackRdata lies inside the message.
  if (end > r.size()) return Fail(kErrShortRead);
  TRYS(unpackRdata(r, rr, end));
  // Catches data left over as well as a name that ran past the end. Once it passes, the next
  // record starts at off.
  if (r.off != end) return Fail(bad("record data length mismatch"));
  return rr;
}

std::string quoteTxt(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\{:03d}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// A value that does not parse is not an error here: a bad ALPN or hint list prints empty, and a
// port of the wrong length falls to the generic form.
std::string paramText(const SVCBKeyValue& p) {
  switch (p.Key) {
    case SVCBKeyALPN: {
      auto names = SVCBAlpn(p.Value);
      std::string v;
      for (std::size_t i = 0; i < names.size(); ++i) v += (i ? "," : "") + names[i];
      return "alpn=\"" + v + "\"";
    }
    case SVCBKeyIPv4Hint:
    case SVCBKeyIPv6Hint: {
      auto ips = SVCBHints(p.Value, p.Key == SVCBKeyIPv6Hint);
      std::string v;
      for (std::size_t i = 0; i < ips.size(); ++i) v += (i ? "," : "") + ips[i].String();
      return (p.Key == SVCBKeyIPv4Hint ? "ipv4hint=" : "ipv6hint=") + v;
    }
    case SVCBKeyECH:
      return "ech=" + hex(p.Value);
    case 3:
      // Two bytes, high first: 01 BB prints port=443.
      if (p.Value.size() == 2) return fmt::format("port={}", (std::uint8_t(p.Value[0]) << 8) | std::uint8_t(p.Value[1]));
      break;
    default:
      break;
  }
  return fmt::format("key{}=\"{}\"", p.Key, hex(p.Value));
}

}  // namespace

std::string TypeString(std::uint16_t t) {
  if (auto n = typeName(t)) return n;
  return fmt::format("TYPE{}", t);
}

bool KnownType(std::uint16_t t) { return typeName(t) != nullptr; }

std::string RcodeString(int rcode) {
  if (rcode >= 0 && rcode < static_cast<int>(std::size(kRcodeNames))) return kRcodeNames[rcode];
  if (rcode == 16) return "BADSIG";
  return fmt::format("RCODE{}", rcode);
}

std::string ClassString(std::uint16_t c) {
  switch (c) {
    case 1:
      return "IN";
    case 3:
      return "CH";
    case 4:
      return "HS";
    case 254:
      return "NONE";
    case 255:
      return "ANY";
    default:
      return fmt::format("CLASS{}", c);
  }
}

std::string Fqdn(std::string_view name) {
  std::string s(name);
  // A final dot that is escaped belongs to the label.
  std::size_t slashes = 0;
  if (!s.empty() && s.back() == '.') {
    // Backslashes pair up, so an even run before the dot leaves it a separator: a\\. is returned
    // as it is, while a\. ends in an escaped dot and gets another.
    for (std::size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; --i) ++slashes;
    if (slashes % 2 == 0) return s;
  }
  s.push_back('.');
  return s;
}

std::string Question::String() const {
  return fmt::format(";{}\t{}\t {}", Name, ClassString(Qclass), TypeString(Qtype));
}

EDNS0Option EDNS0Subnet::Pack() const {
  std::string d;
  d.push_back(static_cast<char>(Family >> 8));
  d.push_back(static_cast<char>(Family));
  d.push_back(static_cast<char>(SourceNetmask));
  d.push_back(static_cast<char>(SourceScope));
  std::array<std::uint8_t, 16> bytes{};
  std::size_t width = 16;
  if (Family == 1 && Address.Unmap().Is4()) {
    auto a = Address.Unmap().As4();
    std::copy(a.begin(), a.end(), bytes.begin());
    width = 4;
  } else if (Address.IsValid()) {
    bytes = Address.As16();
  }
  std::size_t bits = std::min<std::size_t>(SourceNetmask, width * 8);
  std::size_t n = (bits + 7) / 8;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b = bytes[i];
    if (i == n - 1 && bits % 8 != 0) b &= static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
    d.push_back(static_cast<char>(b));
  }
  return {EDNS0SUBNET, std::move(d)};
}

Result<EDNS0Subnet> EDNS0Subnet::Unpack(std::string_view data) {
  if (data.size() < 4) return Fail(bad("short client subnet option"));
  EDNS0Subnet s;
  s.Family = static_cast<std::uint16_t>((std::uint8_t(data[0]) << 8) | std::uint8_t(data[1]));
  s.SourceNetmask = static_cast<std::uint8_t>(data[2]);
  s.SourceScope = static_cast<std::uint8_t>(data[3]);
  const auto addr = data.substr(4);
  if (s.Family == 1) {
    // The size check also bounds the copy below. A shortened address is accepted and filled up
    // with zeros: 192 0 2 reads as 192.0.2.0.
    if (s.SourceNetmask > 32 || addr.size() > 4) return Fail(bad("bad client subnet option"));
    std::array<std::uint8_t, 4> a{};
    std::copy(addr.begin(), addr.end(), a.begin());
    s.Address = netip::Addr::From4(a);
  } else if (s.Family == 2) {
    if (s.SourceNetmask > 128 || addr.size() > 16) return Fail(bad("bad client subnet option"));
    std::array<std::uint8_t, 16> a{};
    std::copy(addr.begin(), addr.end(), a.begin());
    s.Address = netip::Addr::From16(a);
  } else {
    return Fail(bad("bad client subnet family"));
  }
  return s;
}

// The first match wins. A key present without a value gives an empty view, not nullopt. The view
// points into Params and must not be used after they change.
std::optional<std::string_view> RR::Param(std::uint16_t key) const {
  for (const auto& p : Params)
    if (p.Key == key) return std::string_view(p.Value);
  return std::nullopt;
}

std::vector<std::string> SVCBAlpn(std::string_view v) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < v.size()) {
    std::size_t n = std::uint8_t(v[i]);
    // One bad entry voids the whole list instead of returning the names before it.
    if (n == 0 || i + 1 + n > v.size()) return {};
    out.emplace_back(v.substr(i + 1, n));
    i += 1 + n;
  }
  return out;
}

std::vector<netip::Addr> SVCBHints(std::string_view v, bool v6) {
  const std::size_t w = v6 ? 16 : 4;
  // A value that ends inside an address gives no addresses at all: 6 bytes do not make one IPv4
  // hint and a rest.
  if (v.empty() || v.size() % w != 0) return {};
  std::vector<netip::Addr> out;
  for (std::size_t i = 0; i < v.size(); i += w) {
    if (v6) {
      std::array<std::uint8_t, 16> a{};
      for (std::size_t j = 0; j < 16; ++j) a[j] = std::uint8_t(v[i + j]);
      out.push_back(netip::Addr::From16(a));
    } else {
      out.push_back(netip::Addr::From4({std::uint8_t(v[i]), std::uint8_t(v[i + 1]), std::uint8_t(v[i + 2]),
                                        std::uint8_t(v[i + 3])}));
    }
  }
  return out;
}

std::string RR::String() const {
  // An OPT record uses the fixed fields for other things: Class is the UDP size, and Ttl holds the
  // version in bits 16 to 23 and the DO flag in 0x8000.
  if (Type == TypeOPT) {
    std::string s = fmt::format("; EDNS: version {}; flags:{}; udp: {}", (Ttl >> 16) & 0xFF,
                                (Ttl & 0x8000) ? " do" : "", Class);
    for (const auto& o : Options) {
      if (o.Code == EDNS0SUBNET) {
        if (auto e = EDNS0Subnet::Unpack(o.Data))
          s += fmt::format("\n; CLIENT-SUBNET: {}/{}/{}", e->Address.String(), e->SourceNetmask, e->SourceScope);
        continue;
      }
      s += fmt::format("\n; OPTION {}: {}", o.Code, hex(o.Data));
    }
    return s;
  }
  std::string rdata;
  switch (Type) {
    case TypeA:
    case TypeAAAA:
      rdata = Addr.String();
      break;
    case TypeCNAME:
    case TypeNS:
    case TypePTR:
      rdata = Target;
      break;
    case TypeMX:
      rdata = fmt::format("{} {}", Pref, Target);
      break;
    case TypeSRV:
      rdata = fmt::format("{} {} {} {}", Pref, Weight, Port, Target);
      break;
    case TypeTXT:
      for (std::size_t i = 0; i < Txt.size(); ++i) rdata += (i ? " " : "") + quoteTxt(Txt[i]);
      break;
    case TypeSOA:
      rdata = fmt::format("{} {} {} {} {} {} {}", Target, Mbox, Serial, Refresh, Retry, Expire, Minttl);
      break;
    case TypeSVCB:
    case TypeHTTPS:
      rdata = fmt::format("{} {}", Pref, Target);
      for (const auto& p : Params) rdata += " " + paramText(p);
      break;
    default:
      rdata = fmt::format("\\# {} {}", Raw.size(), hex(Raw));
      break;
  }
  return fmt::format("{}\t{}\t{}\t{}\t{}", Name, Ttl, ClassString(Class), TypeString(Type), rdata);
}

// Replaces the questions and leaves the other sections alone. The Id is random, so one that must
// be fixed is set afterwards.
Msg& Msg::SetQuestion(std::string_view name, std::uint16_t qtype) {
  Id = static_cast<std::uint16_t>(utils::ThreadRng()());
  RecursionDesired = true;
  Question = {dns::Question{std::string(name), qtype, ClassINET}};
  return *this;
}

// Points into Extra, so it is good only until that list changes; null when the message has no OPT
// record.
RR* Msg::IsEdns0() {
  for (auto& rr : Extra)
    if (rr.Type == TypeOPT) return &rr;
  return nullptr;
}

const RR* Msg::IsEdns0() const {
  for (const auto& rr : Extra)
    if (rr.Type == TypeOPT) return &rr;
  return nullptr;
}

Result<std::string> Msg::Pack(bool compress) const {
  if (Question.size() > 0xFFFF || Answer.size() > 0xFFFF || Ns.size() > 0xFFFF || Extra.size() > 0xFFFF)
    return Fail(kErrTooLarge);
  Writer w(compress);
  w.u16(Id);
  std::uint16_t flags = 0;
  if (Response) flags |= 0x8000;
  flags |= static_cast<std::uint16_t>((Opcode & 0xF) << 11);
  if (Authoritative) flags |= 0x0400;
  if (Truncated) flags |= 0x0200;
  if (RecursionDesired) flags |= 0x0100;
  if (RecursionAvailable) flags |= 0x0080;
  if (Zero) flags |= 0x0040;
  if (AuthenticatedData) flags |= 0x0020;
  if (CheckingDisabled) flags |= 0x0010;
  // Only the low four bits fit here. 16 goes out as 0, with 1 in the top byte of the OPT record's
  // TTL; without such a record the high bits are not sent.
  flags |= static_cast<std::uint16_t>(Rcode & 0xF);
  w.u16(flags);
  w.u16(static_cast<std::uint16_t>(Question.size()));
  w.u16(static_cast<std::uint16_t>(Answer.size()));
  w.u16(static_cast<std::uint16_t>(Ns.size()));
  w.u16(static_cast<std::uint16_t>(Extra.size()));
  for (const auto& q : Question) {
    TRYS(w.name(q.Name, true));
    w.u16(q.Qtype);
    w.u16(q.Qclass);
  }
  for (const auto& rr : Answer) TRYS(packRR(w, rr, rr.Ttl));
  for (const auto& rr : Ns) TRYS(packRR(w, rr, rr.Ttl));
  // Compared by address below, so only the first OPT record is changed if there are several.
  const RR* opt = IsEdns0();
  for (const auto& rr : Extra) {
    std::uint32_t ttl = rr.Ttl;
    // The first OPT record carries the high bits of the RCODE.
    if (&rr == opt) ttl = (ttl & 0x00FFFFFF) | (static_cast<std::uint32_t>((Rcode >> 4) & 0xFF) << 24);
    TRYS(packRR(w, rr, ttl));
  }
  if (w.size() > 0xFFFF) return Fail(kErrTooLarge);
  return w.take();
}

Result<Msg> Msg::Unpack(std::string_view wire) {
  return Unpack(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()));
}

Result<Msg> Msg::Unpack(std::span<const std::uint8_t> wire) {
  Reader r(wire);
  Msg m;
  if (wire.size() < 12) return Fail(kErrShortRead);
  TRY(id, r.u16());
  TRY(flags, r.u16());
  TRY(qd, r.u16());
  TRY(an, r.u16());
  TRY(ns, r.u16());
  TRY(ar, r.u16());
  m.Id = id;
  m.Response = flags & 0x8000;
  m.Opcode = (flags >> 11) & 0xF;
  m.Authoritative = flags & 0x0400;
  m.Truncated = flags & 0x0200;
  m.RecursionDesired = flags & 0x0100;
  m.RecursionAvailable = flags & 0x0080;
  m.Zero = flags & 0x0040;
  m.AuthenticatedData = flags & 0x0020;
  m.CheckingDisabled = flags & 0x0010;
  m.Rcode = flags & 0xF;
  // The usual few answers in one allocation; a count the header claims
  // beyond that grows as records really come.
  m.Answer.reserve(std::min<std::size_t>(an, 8));
  // The counts are only the sender's claim: a loop ends with an error at the first entry that is
  // not there. Bytes after the last record are ignored.
  for (unsigned i = 0; i < qd; ++i) {
    TRY(name, r.name());
    TRY(t, r.u16());
    TRY(c, r.u16());
    m.Question.push_back({std::move(name), t, c});
  }
  for (unsigned i = 0; i < an; ++i) {
    TRY(rr, unpackRR(r));
    m.Answer.push_back(std::move(rr));
  }
  for (unsigned i = 0; i < ns; ++i) {
    TRY(rr, unpackRR(r));
    m.Ns.push_back(std::move(rr));
  }
  for (unsigned i = 0; i < ar; ++i) {
    TRY(rr, unpackRR(r));
    m.Extra.push_back(std::move(rr));
  }
  // Has to wait for the additional section. A top byte of 1 adds 16 to the code from the flags.
  if (const RR* opt = m.IsEdns0()) m.Rcode |= static_cast<int>((opt->Ttl >> 24) & 0xFF) << 4;
  return m;
}

std::string Msg::String() const {
  std::string s = fmt::format(";; opcode: {}, status: {}, id: {}\n;; flags:", Opcode == 0 ? "QUERY" : std::to_string(Opcode),
                              RcodeString(Rcode), Id);
  if (Response) s += " qr";
  if (Authoritative) s += " aa";
  if (Truncated) s += " tc";
  if (RecursionDesired) s += " rd";
  if (RecursionAvailable) s += " ra";
  if (AuthenticatedData) s += " ad";
  if (CheckingDisabled) s += " cd";
  s += fmt::format("; QUERY: {}, ANSWER: {}, AUTHORITY: {}, ADDITIONAL: {}\n", Question.size(), Answer.size(),
                   Ns.size(), Extra.size());
  if (!Question.empty()) {
    s += "\n;; QUESTION SECTION:\n";
    for (const auto& q : Question) s += q.String() + "\n";
  }
  // Empty sections get no heading; the counts line above still shows them as 0.
  auto section = [&](const char* title, const std::vector<RR>& rrs) {
    if (rrs.empty()) return;
    s += fmt::format("\n;; {} SECTION:\n", title);
    for (const auto& rr : rrs) s += rr.String() + "\n";
  };
  section("ANSWER", Answer);
  section("AUTHORITY", Ns);
  section("ADDITIONAL", Extra);
  return s;
}

}  // namespace drovane::dns
