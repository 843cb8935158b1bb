/*
 * Exercises the wrappers that add WaitReadFrom to a packet connection, along with the domain name
 * rule, the conversion from socket addresses and the buffers laid out for read-waiters. A test
 * queues steps on a fake connection, reads through the wrapper, then checks both the result and
 * what the fake recorded. The fakes take steps from the front of a queue without checking that it
 * holds one, so a step must be queued for each read before it runs. Buffer ownership is checked by
 * comparing pool counts before and after a read.
 */
#include "common/net/packet/packet.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/async/io_pool.h"
#include "common/net/packet/internal.h"
#include "common/net/packet/testutil.h"
#include "common/net/socket.h"
#include "common/netip/net_addr.h"
#include "common/pool/pool.h"

namespace drovane::net::packet {
namespace {

using testing::Bytes;
using testing::RunOn;
using testing::Text;

// Makes a new object on each call, so a test that compares the pointers proves that the very same
// address was passed through, not an equal copy.
AddrPtr Udp(const char* s) { return std::make_shared<netip::UDPAddr>(netip::AddrPort::Parse(s).value()); }

// Counts the buffers now out of the pool class that serves kPacketSize. Tests compare it with an
// earlier reading instead of with zero, since other holders may have buffers out too.
std::int64_t PacketBuffersOut() {
  return pool::Statistics().classes[pool::ClassOf(static_cast<std::ptrdiff_t>(buf::kPacketSize))].outstanding();
}

// A packet connection that replays scripted reads and records the rest.
class ScriptConn : public virtual PacketConn {
 public:
  // One scripted read. Data and err are independent, so a step can deliver bytes, an error, both
  // or neither.
  struct Step {
    std::string data;
    AddrPtr addr;
    Error err;
  };

  explicit ScriptConn(Executor ex) : ex_(std::move(ex)) {}

  Executor executor() const override { return ex_; }
  // Uses up the front step and copies at most p.size() bytes; what does not fit is dropped with
  // the step, as with a datagram read into a short buffer.
  Task<PacketResult> ReadFrom(std::span<std::uint8_t> p) override {
    auto s = steps.front();
    steps.pop_front();
    const auto n = std::min(p.size(), s.data.size());
    std::memcpy(p.data(), s.data.data(), n);
    co_return PacketResult{n, s.addr, s.err};
  }
  // Stores a copy of the bytes, because p only borrows the caller's memory, but keeps addr as the
  // same object so that its identity can be checked.
  Task<IoResult> WriteTo(std::span<const std::uint8_t> p, AddrPtr addr) override {
    writes.push_back(Text(p));
    write_to = addr;
    co_return IoResult{p.size(), {}};
  }
  Status Close() override {
    closes++;
    return {};
  }
  AddrPtr LocalAddr() const override { return local; }
  Status SetReadDeadline(Deadline t) override {
    read_deadline = t;
    return {};
  }
  Status SetWriteDeadline(Deadline t) override {
    write_deadline = t;
    return {};
  }
  bool NeedAdditionalReadDeadline() const override { return false; }

  std::deque<Step> steps;
  std::vector<std::string> writes;
  AddrPtr write_to;
  AddrPtr local = Udp("127.0.0.1:7");
  int closes = 0;
  // Kept apart so that a test can see one SetDeadline on the wrapper reach both directions.
  Deadline read_deadline{}, write_deadline{};

 private:
  Executor ex_;
};

// A connection that already offers WaitReadFrom.
class OwnWaitConn final : public ScriptConn, public EnhancePacketConn {
 public:
  using ScriptConn::ScriptConn;
  // An empty result is enough here, because the test only checks which object comes back and never
  // reads from it.
  Task<WaitReadResult> WaitReadFrom() override { co_return WaitReadResult{}; }
};

// A buffer packet connection with scripted ReadPacket results and an
// optional read-waiter.
class FakeWaiter final : public PacketReadWaiter {
 public:
  bool InitializeReadWaiter(const ReadWaitOptions& o) override {
    inits++;
    last = o;
    return false;
  }
  Task<PacketBufferResult> WaitReadPacket() override {
    auto s = steps.front();
    steps.pop_front();
    PacketBufferResult r;
    // A step without a buffer leaves r.buffer unset, while one with empty data yields a 256-byte
    // buffer holding nothing. The wrapper has to report both as no data, and only the second has
    // storage to give back.
    if (s.with_buffer) {
      r.buffer = buf::Buffer::New(256);
      (void)r.buffer.WriteString(s.data);
    }
    r.destination = s.destination;
    r.err = s.err;
    co_return r;
  }

  struct Step {
    bool with_buffer = true;
    std::string data;
    Socksaddr destination;
    Error err;
  };
  std::deque<Step> steps;
  int inits = 0;
  // Starts at nonzero values so that the later check for a sum of 0 can only pass once the wrapper
  // has handed over its own options.
  ReadWaitOptions last{1, 1, 1};
};

// Both bases derive virtually from PacketConn, so there is a single PacketConn here and
// ScriptConn's methods implement it for BufferPacketConn as well.
class FakeBufferConn final : public ScriptConn, public BufferPacketConn {
 public:
  FakeBufferConn(Executor ex, std::shared_ptr<FakeWaiter> w) : ScriptConn(std::move(ex)), waiter(std::move(w)) {}

  Task<Result<Socksaddr>> ReadPacket(buf::Buffer& b) override {
    // Taken before the write below, which uses up free room.
    read_cap = b.FreeLen();
    auto s = packets.front();
    packets.pop_front();
    (void)b.WriteString(s.data);
    // The bytes are already in b when the error is returned, so the caller is left with a filled
    // buffer that it must release itself.
    if (s.err) co_return Fail(s.err);
    co_return s.destination;
  }
  Task<Status> WritePacket(buf::Buffer b, Socksaddr destination) override {
    // Copies the text out, since b is owned by this call and gives up its storage when the call is
    // over.
    packet_writes.push_back(std::string(b.String()));
    packet_dest = destination;
    co_return Status{};
  }
  std::shared_ptr<PacketReadWaiter> CreateReadWaiter() override {
    waiter_asks++;
    return waiter;
  }

  std::shared_ptr<FakeWaiter> waiter;
  std::deque<FakeWaiter::Step> packets;
  std::vector<std::string> packet_writes;
  Socksaddr packet_dest;
  std::size_t read_cap = 0;
  int waiter_asks = 0;
};

class PacketTest : public ::testing::Test {
 protected:
  IoPool pool{1};
  // Declared after pool because it is initialised from it; members are built in declaration order
  // and destroyed in reverse.
  Executor ex = pool.at(0);
};

TEST_F(PacketTest, NewEnhancePacketConnChoosesTheForm) {
  EXPECT_EQ(NewEnhancePacketConn(nullptr), nullptr);

  auto own = std::make_shared<OwnWaitConn>(ex);
  // The cast selects the EnhancePacketConn base of the object, so equal pointers mean it came back
  // unwrapped.
  EXPECT_EQ(NewEnhancePacketConn(own).get(), static_cast<EnhancePacketConn*>(own.get()));

  // The socket form wraps the socket although it also reads plainly.
  auto udp = ListenUdp(ex, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)).value();
  auto e = NewEnhancePacketConn(udp);
  ASSERT_NE(e, nullptr);
  // The two types are unrelated, so both are converted to their common PacketConn base before
  // their identities are compared.
  EXPECT_NE(static_cast<PacketConn*>(e.get()), static_cast<PacketConn*>(udp.get()));
  EXPECT_EQ(e->Upstream(), udp);
  EXPECT_TRUE(e->ReaderReplaceable());
  EXPECT_TRUE(e->WriterReplaceable());
  // Already enhanced: returned as it is.
  EXPECT_EQ(NewEnhancePacketConn(e), e);
  (void)udp->Close();

  auto sing = std::make_shared<FakeBufferConn>(ex, nullptr);
  auto se = NewEnhancePacketConn(sing);
  EXPECT_EQ(se->Upstream(), sing);
  // The wrapper must keep offering ReadPacket and WritePacket when the connection below has them;
  // the plain case at the end must not claim them.
  EXPECT_NE(std::dynamic_pointer_cast<BufferPacketConn>(se), nullptr);
  // The read-waiter is requested once, while the wrapper is being built, before a single read has
  // been made.
  EXPECT_EQ(sing->waiter_asks, 1);

  auto plain = std::make_shared<ScriptConn>(ex);
  auto pe = NewEnhancePacketConn(plain);
  EXPECT_EQ(pe->Upstream(), plain);
  EXPECT_EQ(std::dynamic_pointer_cast<BufferPacketConn>(pe), nullptr);
}

TEST_F(PacketTest, PlainFormForwardsEverythingElse) {
  auto plain = std::make_shared<ScriptConn>(ex);
  auto e = NewEnhancePacketConn(plain);
  const auto t = Clock::now() + std::chrono::seconds(5);
  EXPECT_TRUE(e->SetDeadline(t));
  EXPECT_EQ(plain->read_deadline, t);
  EXPECT_EQ(plain->write_deadline, t);
  EXPECT_EQ(e->LocalAddr(), plain->local);
  EXPECT_FALSE(e->NeedAdditionalReadDeadline());
  auto to = Udp("10.0.0.1:53");
  auto w = RunOn(ex, [&]() -> Task<IoResult> { co_return co_await e->WriteTo(Bytes("query"), to); });
  EXPECT_EQ(w.n, 5u);
  EXPECT_EQ(plain->writes, std::vector<std::string>{"query"});
  // Compares pointers: the destination must go down as the caller's own object.
  EXPECT_EQ(plain->write_to, to);
  EXPECT_TRUE(e->Close());
  EXPECT_EQ(plain->closes, 1);
}

TEST_F(PacketTest, PlainFormWaitReadFrom) {
  auto plain = std::make_shared<ScriptConn>(ex);
  auto e = NewEnhancePacketConn(plain);
  auto from = Udp("192.0.2.1:1000");
  auto boom = Error::New("boom");
  // Covers the four combinations in order: bytes alone, an error alone, bytes with an error, and
  // neither.
  plain->steps = {{"hello", from, {}}, {"", from, boom}, {"tail", from, kEOF}, {"", from, {}}};

  const auto before = PacketBuffersOut();
  {
    auto r = RunOn(ex, [&]() -> Task<WaitReadResult> { co_return co_await e->WaitReadFrom(); });
    EXPECT_EQ(r.data.String(), "hello");
    EXPECT_EQ(r.data.Cap(), buf::kPacketSize);
    EXPECT_EQ(r.addr, from);
    EXPECT_FALSE(r.err);
    // Exactly one packet buffer is out while r lives. Leaving the scope destroys r, and the count
    // must then be back at its old value.
    EXPECT_EQ(PacketBuffersOut(), before + 1);
  }
  EXPECT_EQ(PacketBuffersOut(), before);

  // No bytes and an error: no buffer handed out, already back in the pool.
  auto r = RunOn(ex, [&]() -> Task<WaitReadResult> { co_return co_await e->WaitReadFrom(); });
  // Cap is checked instead of Len, because an empty buffer that still held storage would also have
  // length 0.
  EXPECT_EQ(r.data.Cap(), 0u);
  EXPECT_EQ(r.err, boom);
  EXPECT_EQ(r.addr, from);
  EXPECT_EQ(PacketBuffersOut(), before);

  // Bytes and an error together.
  r = RunOn(ex, [&]() -> Task<WaitReadResult> { co_return co_await e->WaitReadFrom(); });
  EXPECT_EQ(r.data.String(), "tail");
  EXPECT_TRUE(r.err.is(kEOF));

  // Neither bytes nor an error is what a zero-length datagram looks like: it keeps its sender and
  // is not taken for an end of stream.
  r = RunOn(ex, [&]() -> Task<WaitReadResult> { co_return co_await e->WaitReadFrom(); });
  EXPECT_EQ(r.data.Cap(), 0u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.addr, from);
}

TEST_F(PacketTest, BufferFormWithReadWaiter) {
  auto w = std::make_shared<FakeWaiter>();
  auto sing = std::make_shared<FakeBufferConn>(ex, w);
  auto e = NewEnhancePacketConn(sing);
  auto boom = Error::New("boom");
  Socksaddr named{{}, "dns.example", 53};
  Socksaddr ip{netip::Addr::MustParse("10.1.2.3"), {}, 443};
  // A name that is no domain name is passed as an address of its IP part.
  Socksaddr odd{netip::Addr::MustParse("10.9.9.9"), "not a name!", 80};
  w->steps = {{true, "one", named, {}},
              {true, "two", ip, {}},
              {true, "bad", ip, boom},
              {false, "", ip, {}},
              {true, "", named, {}},
              {true, "three", odd, {}}};

  // Each call takes exactly one step from w->steps, so the checks below must stay in the order of
  // that list.
  auto read = [&] { return RunOn(ex, [&]() -> Task<WaitReadResult> { co_return co_await e->WaitReadFrom(); }); };

  auto r = read();
  EXPECT_EQ(r.data.String(), "one");
  ASSERT_NE(r.addr, nullptr);
  EXPECT_EQ(r.addr->String(), "dns.example:53");
  EXPECT_EQ(r.addr->AddrString(), "dns.example");
  EXPECT_EQ(w->inits, 1);
  // The wrapper asks for no headroom and sets no MTU of its own.
  EXPECT_EQ(w->last.front_headroom + w->last.rear_headroom + w->last.mtu, 0);

  r = read();
  EXPECT_EQ(r.data.String(), "two");
  EXPECT_EQ(r.addr->String(), "10.1.2.3:443");
  EXPECT_EQ(r.addr->Network(), "udp");

  // The waiter did hand out a buffer with "bad" in it, but an error makes the wrapper drop those
  // bytes. The plain form differs: it delivers bytes that come with an error.
  r = read();  // error: buffer released, address kept
  EXPECT_EQ(r.data.Cap(), 0u);
  EXPECT_EQ(r.err, boom);
  EXPECT_EQ(r.addr->String(), "10.1.2.3:443");

  r = read();  // no buffer handed out
  EXPECT_EQ(r.data.Cap(), 0u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.addr->String(), "10.1.2.3:443");

  r = read();  // an empty buffer is released
  EXPECT_EQ(r.data.Cap(), 0u);
  EXPECT_EQ(r.addr->String(), "dns.example:53");

  r = read();
  EXPECT_EQ(r.data.String(), "three");
  EXPECT_EQ(r.addr->String(), "10.9.9.9:80");
  // Six reads and six initialisations: the waiter is set up again for each read, not once for the
  // connection.
  EXPECT_EQ(w->inits, 6);
}

TEST_F(PacketTest, BufferFormWithoutReadWaiter) {
  auto sing = std::make_shared<FakeBufferConn>(ex, nullptr);
  auto e = NewEnhancePacketConn(sing);
  auto boom = Error::New("boom");
  sing->packets = {{true, "data", {netip::Addr::MustParse("::1"), {}, 53}, {}}, {true, "x", {}, boom}};

  auto r = RunOn(ex, [&]() -> Task<WaitReadResult> { co_return co_await e->WaitReadFrom(); });
  EXPECT_EQ(r.data.String(), "data");
  // The wrapper must offer a whole packet buffer as free room, or a large datagram would not fit.
  EXPECT_EQ(sing->read_cap, buf::kPacketSize);
  EXPECT_EQ(r.addr->String(), "[::1]:53");
  // Drops the first buffer before the count is taken. Otherwise its release by the next assignment
  // would lower the count by one and could hide a leak of one buffer.
  r = {};

  const auto before = PacketBuffersOut();
  r = RunOn(ex, [&]() -> Task<WaitReadResult> { co_return co_await e->WaitReadFrom(); });
  EXPECT_EQ(r.data.Cap(), 0u);
  EXPECT_EQ(r.err, boom);
  // A failed ReadPacket returns only the error, so there is no address to pass on, unlike the
  // read-waiter form, which keeps the address beside the error.
  EXPECT_EQ(r.addr, nullptr);
  EXPECT_EQ(PacketBuffersOut(), before);

  // ReadPacket and WritePacket go to the wrapped connection.
  auto be = std::dynamic_pointer_cast<BufferPacketConn>(e);
  ASSERT_NE(be, nullptr);
  auto b = buf::Buffer::New(64);
  (void)b.WriteString("out");
  // (A named destination: g++ 12 mishandles a braced temporary passed by
  // value to a coroutine inside co_await.)
  Socksaddr to{{}, "a.test", 1};
  auto st = RunOn(ex, [&]() -> Task<Status> { co_return co_await be->WritePacket(std::move(b), to); });
  EXPECT_TRUE(st);
  EXPECT_EQ(sing->packet_writes, std::vector<std::string>{"out"});
  EXPECT_EQ(sing->packet_dest.fqdn, "a.test");
}

TEST(IsDomainNameTest, Cases) {
  struct Case {
    const char* name;
    bool ok;
  };
  // One character over the label limit of 63, which max_label meets exactly.
  const std::string long_label(64, 'a');
  const std::string max_label(63, 'a');
  const std::vector<Case> cases = {
      {"example.com", true}, {"example.com.", true}, {"a", true},      {"_srv._udp.x", true}, {"x-y.z", true},
      {"1.2.3.4", false},    {"123", false},         {"", false},      {".", false},          {"a..b", false},
      {"-a.b", false},       {"a-.b", false},        {"a b", false},   {"a/b", false},        {"xn--d1a.test", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDomainName(c.name), c.ok) << c.name;
  EXPECT_TRUE(IsDomainName(max_label));
  EXPECT_FALSE(IsDomainName(long_label));
  std::string long_name;
  while (long_name.size() < 254) long_name += "abcdefg.";
  // The loop stops at 256 characters, 32 times "abcdefg.", and the cut to 254 ends in "abcdef"
  // with no final dot. The labels are all short and valid, so only the total length, one over 253,
  // can fail the name.
  EXPECT_FALSE(IsDomainName(long_name.substr(0, 254)));
}

TEST(SockaddrTest, SenderAddresses) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(5353);
  in.sin_addr.s_addr = htonl(0x7f000001);
  auto a = detail::UDPAddrFromSockaddr(&in, sizeof in);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->String(), "127.0.0.1:5353");
  EXPECT_EQ(a->Network(), "udp");

  struct Case {
    std::uint32_t scope;
    std::string zone;
  };
  // The zone is written as the address helpers write it: the interface's
  // name, else the decimal index; none for index 0.
  const std::vector<Case> cases = {{0, ""}, {1, "lo"}, {987654, "987654"}};
  for (const auto& c : cases) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(53);
    in6.sin6_scope_id = c.scope;
    // Builds fe80::1, a link-local address, the kind that needs a zone to tell which interface it
    // belongs to.
    in6.sin6_addr.s6_addr[0] = 0xfe;
    in6.sin6_addr.s6_addr[1] = 0x80;
    in6.sin6_addr.s6_addr[15] = 1;
    auto v6 = detail::UDPAddrFromSockaddr(&in6, sizeof in6);
    ASSERT_NE(v6, nullptr);
    EXPECT_EQ(v6->AddrPort()->Addr().Zone(), c.zone) << c.scope;
    EXPECT_EQ(v6->AddrPort()->Port(), 53);
    EXPECT_TRUE(v6->AddrPort()->Addr().Is6());
  }

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  // The length is ample here, so it is the family that makes the conversion return null; the
  // zeroed storage below has no family set and gives null too.
  EXPECT_EQ(detail::UDPAddrFromSockaddr(&un, sizeof un), nullptr);
  sockaddr_storage none{};
  EXPECT_EQ(detail::UDPAddrFromSockaddr(&none, sizeof none), nullptr);
  // Four bytes hold the family and the port but not a whole sockaddr_in, so the length check must
  // refuse them although the family is valid.
  EXPECT_EQ(detail::UDPAddrFromSockaddr(&in, 4), nullptr);
}

TEST(WaiterTest, SocksaddrForms) {
  Socksaddr named{{}, "a.test", 80};
  EXPECT_EQ(named.String(), "a.test:80");
  Socksaddr v6{netip::Addr::MustParse("2001:db8::1"), {}, 443};
  EXPECT_EQ(v6.String(), "[2001:db8::1]:443");
  EXPECT_EQ(v6.ToUdpAddr()->String(), "[2001:db8::1]:443");

  // Back from address objects: IPv4-mapped values become plain IPv4.
  auto mapped = Socksaddr::FromAddr(Udp("[::ffff:1.2.3.4]:9"));
  EXPECT_TRUE(mapped.IsIP());
  EXPECT_EQ(mapped.String(), "1.2.3.4:9");
  // The name goes through an address object and back without being resolved or lost.
  auto back = Socksaddr::FromAddr(named.ToUdpAddr());
  EXPECT_TRUE(back.IsFqdn());
  EXPECT_EQ(back.fqdn, "a.test");
  EXPECT_EQ(back.port, 80);
  EXPECT_FALSE(Socksaddr::FromAddr(nullptr).IsValid());
}

TEST(WaiterTest, NewBufferHonoursOptions) {
  struct Case {
    ReadWaitOptions o;
    std::size_t cap, start, free;
  };
  // With no MTU the capacity is the default size and the headrooms come out of it: 2048 - 16 - 8
  // leaves 2024 free. With an MTU the parts are added up: 16 + 1500 + 8 = 1524, of which 1500 are
  // free. Negative headrooms count as 0.
  const std::vector<Case> cases = {
      {{}, 2048, 0, 2048},
      {{16, 8, 0}, 2048, 16, 2048 - 16 - 8},
      {{16, 8, 1500}, 1524, 16, 1500},
      {{-5, -5, 0}, 2048, 0, 2048},
      // Headrooms larger than the default size still fit.
      {{3000, 100, 0}, 3100, 3000, 0},
  };
  for (const auto& c : cases) {
    auto b = c.o.NewBuffer(2048);
    EXPECT_EQ(b.Cap(), c.cap);
    EXPECT_EQ(b.Start(), c.start);
    EXPECT_EQ(b.Len(), 0u);
    EXPECT_EQ(b.FreeLen(), c.free);
  }
  // An MTU beyond the pool classes gets an unpooled buffer within the cap.
  auto big = ReadWaitOptions{0, 0, 70000}.NewBuffer(2048);
  EXPECT_EQ(big.Cap(), 70000u);
}

}  // namespace
}  // namespace drovane::net::packet
