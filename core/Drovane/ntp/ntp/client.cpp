/*
 * Runs one NTP request and reply over UDP and works out how far the local clock is from the
 * server's. Exchange resolves the server, opens a packet socket and runs ExchangeOn under the
 * caller's context; ExchangeOn sends the packet from MakeRequest and hands the first datagram from
 * the server to ParseReply. The local send and receive times are kept beside the packet, because
 * the transmit field on the wire is normally random. Nothing is retried here, so a failed exchange
 * is simply returned to the caller.
 */
#include "ntp/ntp/client.h"

#include <sys/random.h>

#include <memory>
#include <string>
#include <utility>

#include "common/net/conn.h"
#include "common/netip/net_addr.h"
#include "component/dialer/dialer.h"
#include "constant/adapters.h"
#include "context/guard.h"

namespace drovane::ntp {

namespace {

using SysClock = std::chrono::system_clock;

// Seconds from 1900 (the NTP epoch) to 1970.
constexpr std::int64_t kEpochDelta = 2'208'988'800;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Reads eight bytes in network order, most significant first. The caller must ensure that at + 8
// does not pass the end.
std::uint64_t Load64(std::span<const std::uint8_t> b, std::size_t at) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | b[at + i];
  return v;
}

void Store64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) noexcept {
  for (std::size_t i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}

// Random, so the request does not reveal our clock; the current time when
// the system has no random bytes to give (never zero: the server would see
// no transmit time at all).
std::uint64_t RequestTransmit() noexcept {
  std::uint8_t b[8];
  if (::getrandom(b, sizeof b, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof b)) {
    const auto v = Load64(b, 0);
    if (v != 0) return v;
  }
  return ToNtpTime(SysClock::now());
}

// The stratum-0 reference id is a four-letter kiss code ("RATE", "DENY").
std::string KissCode(std::span<const std::uint8_t> reply) {
  std::string code;
  for (std::size_t i = 12; i < 16; ++i) {
    const auto c = reply[i];
    if (c == 0) break;
    // Loading from byte 8 puts bytes 12 to 15 in the low 32 bits, so the mask leaves just the
    // reference id, printed as hex when it is not plain text.
    if (c < 0x20 || c > 0x7e) return fmt::format("{:08x}", Load64(reply, 8) & 0xffffffffu);
    code.push_back(static_cast<char>(c));
  }
  return code;
}

// A reply from the address we wrote to; an address without an IP (a proxy
// may report a name, or nothing) is taken as the server's.
bool FromServer(const net::AddrPtr& from, const netip::AddrPort& server) {
  if (!from) return true;
  auto ap = from->AddrPort();
  if (!ap || !ap->IsValid()) return true;
  return ap->Addr().Unmap() == server.Addr() && ap->Port() == server.Port();
}

Task<Result<Response>> ExchangeOn(net::PacketConnPtr conn, netip::AddrPort server) {
  const auto target = server.String();
  // One deadline covers the write and every read, so foreign datagrams cannot prolong the wait.
  if (auto st = conn->SetDeadline(net::Clock::now() + kExchangeTimeout); !st) co_return Fail(st.error());
  const auto transmit = RequestTransmit();
  const auto request = MakeRequest(transmit);
  net::AddrPtr to = std::make_shared<netip::UDPAddr>(server);
  const auto t1 = SysClock::now();
  auto w = co_await conn->WriteTo(request, to);
  if (w.err) co_return Fail(Errorf("write udp {}: {}", target, w.err));
  std::array<std::uint8_t, 512> buf{};
  for (;;) {
    auto r = co_await conn->ReadFrom(buf);
    // Taken before the reply is examined, so that our own processing does not count as travel
    // time.
    const auto t4 = SysClock::now();
    if (r.err) co_return Fail(Errorf("read udp {}: {}", target, r.err));
    if (!FromServer(r.addr, server)) continue;
    co_return ParseReply(std::span<const std::uint8_t>(buf.data(), r.n), transmit, t1, t4);
  }
}

}  // namespace

std::uint64_t ToNtpTime(SysClock::time_point t) noexcept {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / kNanosPerSecond;
  std::int64_t rem = ns % kNanosPerSecond;
  // Division truncates towards zero, so times before 1970 need a borrow: -0.25 s gives 0 and
  // -250000000, which becomes -1 and 750000000.
  if (rem < 0) {
    rem += kNanosPerSecond;
    --secs;
  }
  // The era wraps every 2^32 seconds; only the low 32 bits are sent.
  const auto ntp_secs = static_cast<std::uint64_t>(secs + kEpochDelta) & 0xffffffffu;
  // rem is below 2^30, so the shifted value stays below 2^62. Half a second gives exactly
  // 0x80000000.
  const auto frac = (static_cast<std::uint64_t>(rem) << 32) / kNanosPerSecond;
  return (ntp_secs << 32) | frac;
}

SysClock::time_point FromNtpTime(std::uint64_t ntp) noexcept {
  std::int64_t secs = static_cast<std::int64_t>(ntp >> 32);
  // Era 0 when the top bit is set (1968 to 2036), else era 1 (2036 to 2104).
  if ((secs & 0x80000000) == 0) secs += std::int64_t{1} << 32;
  const std::uint64_t frac = ntp & 0xffffffffu;
  // Adding half a unit rounds to the nearest nanosecond, which makes up for the truncation in
  // ToNtpTime: 1 ns is stored as 4, and 4 would otherwise come back as 0.
  const auto frac_ns = static_cast<std::int64_t>((frac * kNanosPerSecond + (std::uint64_t{1} << 31)) >> 32);
  const auto ns = std::chrono::nanoseconds((secs - kEpochDelta) * kNanosPerSecond + frac_ns);
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(ns));
}

std::array<std::uint8_t, kPacketSize> MakeRequest(std::uint64_t transmit) noexcept {
  std::array<std::uint8_t, kPacketSize> p{};
  p[0] = 0xE3;  // leap indicator 3 (unknown), version 4, mode 3 (client)
  Store64(p, 40, transmit);
  return p;
}

Result<Response> ParseReply(std::span<const std::uint8_t> reply, std::uint64_t transmit, SysClock::time_point t1,
                            SysClock::time_point t4) {
  // Must come first, since the fixed offsets read below reach up to byte 47.
  if (reply.size() < kPacketSize) return Fail(Errorf("ntp reply too short: {} bytes", reply.size()));
  const unsigned leap = reply[0] >> 6;
  const unsigned version = (reply[0] >> 3) & 7;
  const unsigned mode = reply[0] & 7;
  const unsigned stratum = reply[1];
  if (mode != 4) return Fail(Errorf("ntp reply has mode {}, not server", mode));
  if (version < 3 || version > 4) return Fail(Errorf("ntp reply has version {}", version));
  // Tested before the leap indicator, so a kiss packet that also says unsynchronised still reports
  // its code.
  if (stratum == 0) return Fail(Errorf("ntp server sent kiss code \"{}\"", KissCode(reply)));
  if (stratum > 15) return Fail(Errorf("ntp reply has stratum {}", stratum));
  if (leap == 3) return Fail(Error::New("ntp server clock is not synchronized"));
  // Compared as raw bits, never as a time, so a random value works. It also rejects a late reply
  // to an earlier request.
  if (Load64(reply, 24) != transmit) return Fail(Error::New("ntp reply does not answer our request"));
  const auto receive_ts = Load64(reply, 32);
  const auto transmit_ts = Load64(reply, 40);
  // A zero field would otherwise decode as the first second of era 1, in 2036.
  if (receive_ts == 0) return Fail(Error::New("ntp reply has no receive time"));
  if (transmit_ts == 0) return Fail(Error::New("ntp reply has no transmit time"));
  const auto t2 = FromNtpTime(receive_ts);
  const auto t3 = FromNtpTime(transmit_ts);
  using std::chrono::nanoseconds;
  // Travel time adds to the first leg and subtracts from the second, so equal delays cancel: legs
  // of 2.1 s and 1.9 s give 2 s. Unequal delays leave an error of half their difference.
  const auto offset = (std::chrono::duration_cast<nanoseconds>(t2 - t1) + std::chrono::duration_cast<nanoseconds>(t3 - t4)) / 2;
  return Response{t3, offset};
}

Task<Result<Response>> Exchange(Context::Ptr ctx, constant::Dialer& dialer, net::Socksaddr server) {
  if (!ctx) ctx = Context::Background();
  if (!server.IsValid() || server.port == 0) co_return Fail(Errorf("invalid ntp server address {}", server.String()));
  netip::Addr ip = server.addr.Unmap();
  if (server.IsFqdn()) {
    auto ips = co_await dialer::LookupIP(ctx, server.fqdn);
    if (!ips) co_return Fail(ips.error());
    // Only the first address found is tried.
    ip = ips->front();
  }
  const netip::AddrPort remote(ip, server.port);
  auto pc = co_await dialer.ListenPacket(ctx, "udp", "", remote);
  if (!pc) co_return Fail(pc.error());
  auto conn = std::move(*pc);
  auto exchange = ExchangeOn(conn, remote);
  // The outcome is held in r so that the socket is closed on success, failure and cancellation
  // alike before returning.
  auto r = co_await guard(ctx, std::move(exchange));
  (void)conn->Close();
  co_return r;
}

}  // namespace drovane::ntp
