/*
 * Checks the TLS, HTTP and QUIC sniffers against built, prepared and randomly damaged input, and
 * the rules for writing a found name into a metadata record. TLS input is built in layers:
 * sniExtension makes an extension, clientHello puts extensions into a handshake message and record
 * adds the record header, each working out its own length fields. QUIC tests send datagrams
 * through the wrapper in a QuicSession, which passes them on to a RecordingSender. Sniff then runs
 * DoSniff on a fresh record and returns the host left there with the time taken, so packets have
 * to be sent before it is called.
 */
#include "component/sniffer/sniffer.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "component/sniffer/dispatcher.h"
#include "component/sniffer/quic.h"
#include "component/sniffer/testdata/quic_vectors.h"
#include "testing/fuzz.h"
#include "testing/task.h"

namespace drovane::sniffer {
namespace {

using namespace std::chrono_literals;
using kalvento::testing::RunOn;

// The span only points into s, so the string has to outlive it.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// High byte first, as the parser's own be16 reads it: 300 becomes 0x01 0x2c. Only the low 16 bits
// of v are kept.
std::string be16(std::size_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// A ClientHello handshake message with the given session ID, suites and
// extensions (each already encoded).
std::string clientHello(const std::string& extensions, std::size_t sessionLen = 32, std::size_t suites = 4) {
  // Two version bytes and 32 of random; with the 4 header bytes added at the end, the session ID's
  // length lands at offset 38, where ReadClientHello reads it.
  std::string body = "\x03\x03" + std::string(32, 'r');
  body += static_cast<char>(sessionLen);
  // The length byte above is written as given, but at most 32 bytes follow it, so 33 makes a hello
  // whose length field is out of range.
  body += std::string(std::min<std::size_t>(sessionLen, 32), 's');
  body += be16(suites) + std::string(suites, '\x13');
  // One compression method, the null one. The explicit size is needed because a plain C string
  // would stop at the zero byte.
  body += std::string("\x01\x00", 2);
  body += be16(extensions.size()) + extensions;
  // Type 1 is a ClientHello, and the zero is the high byte of its three-byte length, so the body
  // must stay below 65536 bytes.
  return std::string("\x01\x00", 2) + be16(body.size()) + body;
}

// Three lengths nest here. For "x.test" the entry is 9 bytes, the list with its length 11, and the
// whole extension 15. A type other than 0 makes an entry that the parser passes over.
std::string sniExtension(const std::string& name, char type = 0) {
  std::string entry = std::string(1, type) + be16(name.size()) + name;
  std::string list = be16(entry.size()) + entry;
  return std::string("\x00\x00", 2) + be16(list.size()) + list;
}

std::string record(const std::string& hello) { return std::string("\x16\x03\x01", 3) + be16(hello.size()) + hello; }

// An ALPN extension: type 16, 5 bytes of data, a 3-byte list, and the one name "h2". It puts
// something in front of server_name that has to be skipped.
const std::string kAlpn = std::string("\x00\x10\x00\x05\x00\x03\x02h2", 9);

TEST(SniffTLS, Cases) {
  struct Case {
    std::string name, input, host;
    Error err;
    std::size_t need = 0;
  };
  // 110 bytes in all: 5 of record header, 4 of handshake header and a 101-byte body. The two rows
  // with a cut record therefore expect a need of 110, though one gives 5 bytes and the other 100.
  const std::string ok = record(clientHello(kAlpn + sniExtension("x.test")));
  // In the last row the extension claims 9 bytes of data but only one follows, so the check
  // against the remaining bytes has to refuse it.
  const std::vector<Case> cases = {
      {"name after another extension", ok, "x.test", {}},
      {"a host-name entry after another type", record(clientHello(sniExtension("y.test", 1) + sniExtension("x.test"))),
       "x.test", {}},
      {"four bytes", ok.substr(0, 4), "", kNotEnough},
      {"not a handshake record", "\x17" + ok.substr(1), "", kNotTLSHeader},
      {"major version 2", ok.substr(0, 1) + "\x02" + ok.substr(2), "", kNotTLSHeader},
      {"record header only", ok.substr(0, 5), "", kNotEnough, ok.size()},
      {"cut record", ok.substr(0, 100), "", kNotEnough, ok.size()},
      {"no server_name", record(clientHello(kAlpn)), "", kNotTLSHeader},
      {"name ending in a dot", record(clientHello(sniExtension("x.test."))), "", kNotClientHello},
      {"session ID of 33", record(clientHello(sniExtension("x.test"), 33)), "", kNotEnough},
      {"odd suites length", record(clientHello(sniExtension("x.test"), 32, 3)), "", kNotClientHello},
      {"extension longer than the list", record(clientHello(std::string("\x00\x00\x00\x09\x00", 5))), "",
       kNotClientHello},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SniffTLS(bytes(c.input));
    if (!c.err) {
      ASSERT_TRUE(got) << got.err.text();
      EXPECT_EQ(got.host, c.host);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.err.is(c.err)) << got.err.text();
    // Checked for every failing row, so errors that more bytes would not settle must leave need at
    // 0.
    EXPECT_EQ(got.need, c.need);
    if (c.need) {
      EXPECT_EQ(got.err.text(), c.err.text() + ", need at least length: " + std::to_string(c.need));
    }
  }
}

TEST(SniffHTTP, Cases) {
  struct Case {
    std::string input, host;
    Error err;
  };
  // "XYZW" fails as too short, not as a wrong method: get, post, head and put do not match, and
  // "delete" is longer than the input. The next row is longer than every method, so it gets the
  // definite answer.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", "example.com", {}},
      {"post /x HTTP/1.1\nUser-Agent: t\nhost:  a.test \n\n", "a.test", {}},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "", kHostIsIP},
      {"GET / HTTP/1.1\r\nHost: 10.0.0.1\r\n\r\n", "", kHostIsIP},
      {"GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "", kHostIsIP},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", "", kNotEnough},
      {"XYZW", "", kNotEnough},
      {"FOOBARBAZQUX / HTTP/1.1\r\n", "", kNotHTTPMethod},
      // The header block ends at the empty line: a Host line in the body is not one.
      {"POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\nHost: body.test\r\n", "", kNotEnough},
      {"GET / HTTP/1.1\nX: y\n\nHost: body.test\n", "", kNotEnough},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = SniffHTTP(bytes(c.input));
    if (!c.err) {
      ASSERT_TRUE(got) << got.err.text();
      EXPECT_EQ(got.host, c.host);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.err.is(c.err)) << got.err.text();
    }
  }
}

// Matches by suffix alone: ".skip.test" covers "x.skip.test" but not "skip.test" itself.
class Suffix final : public constant::DomainMatcher {
 public:
  explicit Suffix(std::string s) : s_(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override { return d.ends_with(s_); }

 private:
  std::string s_;
};

TEST(ReplaceRules, DomainCanReplace) {
  const std::vector<std::shared_ptr<constant::DomainMatcher>> skip = {std::make_shared<Suffix>(".skip.test")};
  // The two accepted names show that an underscore and one trailing dot are allowed. Among the
  // refused ones, "x.skip.test" is well formed and falls only to the skip list.
  EXPECT_TRUE(domainCanReplace("a.test", skip));
  EXPECT_TRUE(domainCanReplace("a_b.test.", skip));
  for (const std::string& bad : std::vector<std::string>{".", "", "1.2.3.4", "-a.test", "a..test", "a b.test",
                                                         "x.skip.test", std::string(254, 'a')}) {
    EXPECT_FALSE(domainCanReplace(bad, skip)) << bad;
  }
}

TEST(ReplaceRules, OverrideOrOnlyRecord) {
  constant::Metadata m;
  m.DstIP = netip::Addr::MustParse("1.2.3.4");
  m.Host = "old.test";
  m.DNSMode = constant::DNSMode::RedirHost;
  // Copied before the first call, so that both modes start from the same record.
  auto kept = m;
  // Without override the name goes to SniffHost only, and Host and DstIP stay. With override,
  // further down, Host is replaced and DstIP cleared. DNSMode becomes Normal either way.
  replaceDomain(kept, "new.test", false);
  EXPECT_EQ(kept.SniffHost, "new.test");
  EXPECT_EQ(kept.Host, "old.test");
  EXPECT_TRUE(kept.DstIP.IsValid());
  EXPECT_EQ(kept.DNSMode, constant::DNSMode::Normal);
  replaceDomain(m, "new.test", true);
  EXPECT_EQ(m.Host, "new.test");
  EXPECT_FALSE(m.DstIP.IsValid());
  EXPECT_EQ(m.DNSMode, constant::DNSMode::Normal);
}

// ---- QUIC ----

class RecordingSender final : public constant::PacketSender {
 public:
  std::vector<std::vector<std::uint8_t>> sent;
  // Atomic because DoSniff runs on an I/O pool thread while the test reads the count from its own.
  std::atomic<int> sniffs{0}, closes{0};
  void AddMapping(const constant::Metadata&, const constant::Metadata&) override {}
  void Close() override { closes++; }
  Task<Status> DoSniff(std::shared_ptr<constant::Metadata>) override {
    sniffs++;
    co_return Status{};
  }
  Task<void> Process(constant::PacketConnPtr, constant::WriteBackProxyPtr) override { co_return; }
  netip::Addr RestoreReadFrom(const netip::Addr& a) override { return a; }
  void Send(constant::PacketAdapterPtr p) override {
    auto d = p->Data();
    // d only views the packet's bytes, so they are copied to outlast it.
    sent.emplace_back(d.begin(), d.end());
    p->Drop();
  }
};

class Datagram final : public constant::UDPPacket {
 public:
  // The datagram owns its bytes and Drop does nothing, so Data stays valid for as long as the
  // object lives.
  explicit Datagram(std::vector<std::uint8_t> b) : b_(std::move(b)) {}
  std::span<const std::uint8_t> Data() const override { return b_; }
  void Drop() override {}
  net::AddrPtr LocalAddr() const override { return nullptr; }
  Task<net::IoResult> WriteBack(std::span<const std::uint8_t>, net::AddrPtr) override { co_return net::IoResult{}; }

 private:
  std::vector<std::uint8_t> b_;
};

constant::PacketAdapterPtr packet(const std::vector<std::uint8_t>& b) {
  return constant::NewPacketAdapter(std::make_shared<Datagram>(b), std::make_shared<constant::Metadata>());
}

struct QuicSession {
  std::shared_ptr<RecordingSender> inner = std::make_shared<RecordingSender>();
  std::vector<std::string> replaced;
  std::mutex mu;
  // Declared last: its initializer needs inner, and it is destroyed before the members the
  // callback uses. The callback holds this, so the session must stay where it is, and it takes mu
  // because it may run on another thread than the test's.
  constant::PacketSenderPtr sender = NewQuicPacketSender(inner, [this](constant::Metadata& m, const std::string& h) {
    std::lock_guard lk(mu);
    replaced.push_back(h);
    m.Host = h;
  });

  // DoSniff's result for a fresh record and how long it took.
  std::pair<std::string, std::chrono::milliseconds> Sniff() {
    auto m = std::make_shared<constant::Metadata>();
    const auto start = std::chrono::steady_clock::now();
    // The coroutine gets its own references to the sender and the record.
    auto s = sender;
    auto st = RunOn(io_pool().next(), [s, m]() -> Task<Status> { co_return co_await s->DoSniff(m); });
    // Finding no name is not a failure: DoSniff has to succeed then too, and the tests tell the
    // cases apart by an empty host.
    EXPECT_TRUE(st);
    return {m->Host, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }
};

TEST(QuicInitial, Rfc9001ClientInitialGivesItsServerName) {
  QuicSession q;
  q.sender->Send(packet(testdata::kRfc9001ClientInitial));
  auto [host, took] = q.Sniff();
  EXPECT_EQ(host, "example.com");
  // An incomplete hello keeps DoSniff waiting for nearly three seconds, so less than two shows
  // that the name ended the wait.
  EXPECT_LT(took, 2s);
  // Passed on unchanged.
  ASSERT_EQ(q.inner->sent.size(), 1u);
  EXPECT_EQ(q.inner->sent[0], testdata::kRfc9001ClientInitial);
  EXPECT_EQ(q.inner->sniffs.load(), 1);
}

TEST(QuicInitial, SplitOverTwoPacketsWithFramesOutOfOrder) {
  QuicSession q;
  // A Handshake packet is passed over and sniffing goes on.
  q.sender->Send(packet(testdata::kHandshake));
  q.sender->Send(packet(testdata::kSplitFirst));
  {
    // Half a hello must not give a name yet. The lock is the one the callback appends under.
    std::lock_guard lk(q.mu);
    EXPECT_TRUE(q.replaced.empty());
  }
  q.sender->Send(packet(testdata::kSplitSecond));
  auto [host, took] = q.Sniff();
  EXPECT_EQ(host, "example.com");
  EXPECT_LT(took, 2s);
  EXPECT_EQ(q.inner->sent.size(), 3u);
}

TEST(QuicInitial, AnIncompleteHelloTimesOutWithoutAName) {
  QuicSession q;
  q.sender->Send(packet(testdata::kSplitFirst));
  auto [host, took] = q.Sniff();
  EXPECT_EQ(host, "");
  // The lower bound proves that DoSniff really waited for the missing part and did not give up
  // early.
  EXPECT_GE(took, 2900ms);
  EXPECT_EQ(q.inner->sniffs.load(), 1);
}

TEST(QuicInitial, UnexpectedPacketsEndSniffingAtOnce) {
  auto v2 = testdata::kRfc9001ClientInitial;
  // Bytes 1 to 4 of a long header hold the version, and these are the ones of QUIC version 2.
  v2[1] = 0x6b, v2[2] = 0x33, v2[3] = 0x43, v2[4] = 0xcf;
  auto shortHeader = testdata::kRfc9001ClientInitial;
  // The top bit marks a long header; 0x40 leaves it clear, which makes this a short-header packet.
  shortHeader[0] = 0x40;
  // Each first packet is followed by one that would give "example.com" on its own, so an empty
  // host shows that the first one ended sniffing for good.
  for (const auto& first : {v2, shortHeader, testdata::kStreamInInitial, std::vector<std::uint8_t>{}}) {
    QuicSession q;
    q.sender->Send(packet(first));
    // Later packets pass through untouched and find nothing.
    q.sender->Send(packet(testdata::kRfc9001ClientInitial));
    auto [host, took] = q.Sniff();
    EXPECT_EQ(host, "");
    EXPECT_LT(took, 2s);
    EXPECT_EQ(q.inner->sent.size(), 2u);
  }
}

TEST(QuicInitial, ErrorsOfTheReader) {
  bool ignored = false;
  EXPECT_TRUE(OpenInitial({}).error().is(kNotQUIC));
  const std::vector<std::uint8_t> shortHeader = {0x40, 1, 2, 3};
  EXPECT_TRUE(OpenInitial(shortHeader).error().is(kNotQUICInitial));
  // A Handshake packet opens without an error but sets ignored, which lets a caller pass over it
  // and go on with the next packet.
  auto opened = OpenInitial(testdata::kHandshake, &ignored);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(ignored);
  auto cut = testdata::kRfc9001ClientInitial;
  // The packet's own length field now reaches past the end of the datagram.
  cut.resize(600);
  EXPECT_TRUE(OpenInitial(cut).error().is(kNotQUIC));
  auto damaged = testdata::kRfc9001ClientInitial;
  // One flipped bit in the encrypted payload makes the authentication tag fail.
  damaged[700] ^= 1;
  EXPECT_FALSE(OpenInitial(damaged));
  // ignored is still true from the Handshake packet, so the check below also proves that
  // OpenInitial resets it.
  auto plain = OpenInitial(testdata::kRfc9001ClientInitial, &ignored);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(ignored);
  // 1200 bytes of datagram less 22 of header and 16 of tag. The first plaintext byte, 0x06, is the
  // type of a CRYPTO frame.
  EXPECT_EQ(plain->Len(), 1162u);
  EXPECT_EQ(plain->Bytes()[0], 0x06);
}

TEST(QuicInitial, CloseEndsSniffingAndClosesTheWrappedSender) {
  QuicSession q;
  // Half a hello would normally keep DoSniff waiting, so the quick return below can only come from
  // Close.
  q.sender->Send(packet(testdata::kSplitFirst));
  q.sender->Close();
  EXPECT_EQ(q.inner->closes.load(), 1);
  auto [host, took] = q.Sniff();
  EXPECT_EQ(host, "");
  EXPECT_LT(took, 2s);
}

// ---- malformed input ----

// Damaged hellos and Initial packets give an error or a name taken from the
// bytes given, never a read past them (the asan preset checks that).
TEST(SnifferFuzz, DamagedInputNeverCrashesAndNeverInventsAName) {
  const std::string tls = record(clientHello(kAlpn + sniExtension("fuzz.test")));
  const std::string http = "GET / HTTP/1.1\r\nHost: fuzz.test:80\r\nAccept: */*\r\n\r\nbody";
  const std::string quic(testdata::kRfc9001ClientInitial.begin(), testdata::kRfc9001ClientInitial.end());
  const std::string split(testdata::kSplitSecond.begin(), testdata::kSplitSecond.end());
  std::mt19937_64 rng(kalvento::testing::FuzzSeed(22));
  const std::size_t n = kalvento::testing::FuzzIterations(3000);
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto* seed : {&tls, &http}) {
      // Each round damages a fresh copy, so changes do not pile up from one round to the next.
      std::string b = *seed;
      kalvento::testing::Mutate(b, rng);
      // HTTP lower-cases the name it finds; TLS takes it byte for byte.
      std::string lower = b;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (auto got = SniffTLS(bytes(b))) {
        // The name must occur in the damaged input itself, which is what rules out an invented
        // one. An empty host passes, as find gives 0 for it.
        EXPECT_NE(b.find(got.host), std::string::npos);
      } else if (got.need) {
        // A need no larger than what was given would have a caller wait for bytes it already has.
        EXPECT_GT(got.need, b.size());
      }
      if (auto got = SniffHTTP(bytes(b))) {
        EXPECT_NE(lower.find(got.host), std::string::npos);
      }
    }
    for (const auto* seed : {&quic, &split}) {
      std::string b = *seed;
      kalvento::testing::Mutate(b, rng);
      std::vector<std::uint8_t> d(b.begin(), b.end());
      if (auto plain = OpenInitial(d)) {
        // Header and tag are not part of the plaintext, so it has to be shorter than the datagram.
        EXPECT_LT(plain->Len(), d.size());
      }
      QuicSession q;
      // Whatever the wrapper makes of a damaged packet, it must pass it on once and byte for byte.
      // DoSniff is left out, since each incomplete hello could cost its full wait.
      q.sender->Send(packet(d));
      q.sender->Close();
      ASSERT_EQ(q.inner->sent.size(), 1u);
      EXPECT_EQ(q.inner->sent[0], d);
    }
  }
}

}  // namespace
}  // namespace drovane::sniffer
