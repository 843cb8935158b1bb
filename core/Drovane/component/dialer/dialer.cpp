#include "component/dialer/dialer.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async/offload.h"
#include "common/net/socket.h"
#include "common/netip/asio_conv.h"
#include "common/netip/hostport.h"
#include "constant/adapters.h"
#include "context/guard.h"

namespace drovane::dialer {

namespace asio = boost::asio;

namespace {

Result<Family> NetworkFamily(std::string_view network, std::string_view base) {
  if (network == base) return Family::Any;
  if (network.size() == base.size() + 1 && network.starts_with(base)) {
    if (network.back() == '4') return Family::V4;
    if (network.back() == '6') return Family::V6;
  }
  return Fail(Errorf("unknown network {}", network));
}

bool FamilyAllows(Family family, const netip::Addr& ip) {
  switch (family) {
    case Family::V4:
      return ip.Is4();
    case Family::V6:
      return ip.Is6();
    case Family::Any:
      break;
  }
  return true;
}

Result<std::uint16_t> ParsePort(std::string_view text) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > 0xffff) {
    return Fail(Errorf("invalid port {}", text));
  }
  return static_cast<std::uint16_t>(v);
}

Result<std::vector<netip::Addr>> SystemLookup(const Executor& ex, const std::string& host, Family family) {
  asio::ip::udp::resolver resolver(ex);
  boost::system::error_code ec;
  // No AI_ADDRCONFIG: a host with only loopback configured must still resolve
  // "localhost".
  const auto flags = asio::ip::resolver_base::flags();
  asio::ip::udp::resolver::results_type results;
  switch (family) {
    case Family::V4:
      results = resolver.resolve(asio::ip::udp::v4(), host, "", flags, ec);
      break;
    case Family::V6:
      results = resolver.resolve(asio::ip::udp::v6(), host, "", flags, ec);
      break;
    case Family::Any:
      results = resolver.resolve(host, "", flags, ec);
      break;
  }
  if (ec) return Fail(Error::FromCode(ec));
  std::vector<netip::Addr> out;
  for (const auto& entry : results) {
    auto ip = netip::FromAsio(entry.endpoint().address()).Unmap();
    if (FamilyAllows(family, ip) && std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  if (out.empty()) return Fail(Error::New("no such host"));
  return out;
}

class systemDialer final : public constant::Dialer {
 public:
  Task<Result<net::ConnPtr>> DialContext(Context::Ptr ctx, std::string network, std::string address) override;
  Task<Result<net::PacketConnPtr>> ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                netip::AddrPort remote) override;
};

Task<Result<net::ConnPtr>> systemDialer::DialContext(Context::Ptr ctx, std::string network, std::string address) {
  if (!ctx) ctx = Context::Background();
  auto fail = [&](const Error& why) { return Fail(Errorf("dial {} {}: {}", network, address, why)); };
  auto family = NetworkFamily(network, "tcp");
  if (!family) co_return fail(family.error());
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return fail(hp.error());
  auto port = ParsePort(hp->port);
  if (!port) co_return fail(port.error());
  if (hp->host.empty()) co_return fail(Error::New("missing host"));
  if (auto e = ctx->Err()) co_return fail(e);

  std::vector<netip::Addr> ips;
  if (auto ip = netip::Addr::Parse(hp->host)) {
    auto plain = ip->Unmap();
    if (!FamilyAllows(*family, plain)) co_return fail(Error::New("address family not allowed by the network"));
    ips.push_back(std::move(plain));
  } else {
    auto found = co_await LookupIP(ctx, hp->host, *family);
    if (!found) co_return fail(found.error());
    ips = std::move(*found);
  }

  const auto ex = co_await asio::this_coro::executor;
  Error last;
  for (const auto& ip : ips) {
    // DialTcp keeps a reference to the endpoint until it completes.
    const auto endpoint = netip::ToTcpEndpoint(netip::AddrPort(ip, *port));
    auto attempt = net::DialTcp(ex, endpoint);
    auto conn = co_await guard(ctx, std::move(attempt));
    if (conn) co_return net::ConnPtr(std::move(*conn));
    if (ctx->Done()) co_return fail(conn.error());
    // DialTcp's error already names the address it tried.
    last = conn.error();
  }
  co_return Fail(last);
}

Task<Result<net::PacketConnPtr>> systemDialer::ListenPacket(Context::Ptr ctx, std::string network, std::string address,
                                                            netip::AddrPort remote) {
  if (!ctx) ctx = Context::Background();
  auto fail = [&](const Error& why) { return Fail(Errorf("listen {} {}: {}", network, address, why)); };
  auto family = NetworkFamily(network, "udp");
  if (!family) co_return fail(family.error());
  if (auto e = ctx->Err()) co_return fail(e);

  netip::Addr local;
  std::uint16_t port = 0;
  if (!address.empty()) {
    auto hp = netip::SplitHostPort(address);
    if (!hp) co_return fail(hp.error());
    auto p = ParsePort(hp->port);
    if (!p) co_return fail(p.error());
    port = *p;
    if (!hp->host.empty()) {
      auto ip = netip::Addr::Parse(hp->host);
      if (!ip) co_return fail(Errorf("local address {} is not an IP address", hp->host));
      local = ip->Unmap();
      if (!FamilyAllows(*family, local)) co_return fail(Error::New("address family not allowed by the network"));
    }
  }
  if (!local.IsValid()) {
    bool v6 = *family == Family::V6;
    if (*family == Family::Any && remote.IsValid()) v6 = remote.Addr().Unmap().Is6();
    local = v6 ? netip::Addr::IPv6Unspecified() : netip::Addr::IPv4Unspecified();
  }

  const auto ex = co_await asio::this_coro::executor;
  auto pc = net::ListenUdp(ex, netip::ToUdpEndpoint(netip::AddrPort(local, port)));
  if (!pc) co_return Fail(pc.error());
  co_return net::PacketConnPtr(std::move(*pc));
}

}  // namespace

std::shared_ptr<constant::Dialer> NewDialer() { return std::make_shared<systemDialer>(); }

Task<Result<std::vector<netip::Addr>>> LookupIP(Context::Ptr ctx, std::string host, Family family) {
  if (!ctx) ctx = Context::Background();
  if (auto ip = netip::Addr::Parse(host)) {
    auto plain = ip->Unmap();
    if (!FamilyAllows(family, plain)) co_return Fail(Errorf("lookup {}: no suitable address", host));
    co_return std::vector<netip::Addr>{std::move(plain)};
  }
  if (host.empty()) co_return Fail(Errorf("lookup {}: no such host", host));
  if (auto e = ctx->Err()) co_return Fail(Errorf("lookup {}: {}", host, e));
  const auto ex = co_await asio::this_coro::executor;
  // offload's initiation copies the function inside a co_await expression,
  // where g++ 12 may destroy captured values twice: capture only a reference
  // to this frame, which outlives the job (the race below waits for it).
  auto job = [&ex, &host, family]() { return SystemLookup(ex, host, family); };
  auto lookup = offload(job);
  auto r = co_await guard(ctx, std::move(lookup));
  if (!r) co_return Fail(Errorf("lookup {}: {}", host, r.error()));
  co_return r;
}

}  // namespace drovane::dialer
