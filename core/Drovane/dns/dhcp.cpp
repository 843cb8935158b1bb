/*
 * Learns DNS servers by DHCP and forwards each query to them. A query enters through
 * ExchangeContext, and resolve has invalidate decide whether a discovery is due before the query
 * takes the stored client list or waits for one. A discovery runs as its own coroutine: it
 * broadcasts a DISCOVER, reads replies until an offer matches, turns the addresses into clients
 * and wakes the waiters by closing a channel. The list, the last error and both timers are shared
 * under lock_, which is not held across a co_await.
 */
#include "dns/dhcp.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <random>

#include <boost/asio/ip/udp.hpp>

#include "common/async/spawn.h"
#include "common/netip/hostport.h"
#include "component/dialer/dialer.h"
#include "component/iface/iface.h"
#include "context/guard.h"
#include "dns/nameserver.h"
#include "dns/resolver.h"
#include "common/utils/thread_random.h"

namespace drovane::dns {

const Error kErrDHCPNotResponding = Error::Sentinel("DHCP not responding");
const Error kErrDNSOptionNotFound = Error::Sentinel("DNS option not found");

namespace dhcpv4 {

namespace {

constexpr std::uint8_t kMagic[4] = {99, 130, 83, 99};
constexpr std::size_t kFixed = 236;  // the BOOTP header before the cookie

void put32(std::string& out, std::uint32_t v) {
  // Highest byte first, as the network expects: 0xA1B2C3D4 goes out as A1 B2 C3 D4.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
}

}  // namespace

std::string Discover(std::uint32_t xid, const std::vector<std::uint8_t>& mac) {
  std::string out;
  out.reserve(300);
  out.push_back(1);  // BOOTREQUEST
  out.push_back(1);  // Ethernet
  // Capped at 16, the size of the chaddr field, so the stated length can't exceed the bytes copied
  // below.
  out.push_back(static_cast<char>(std::min<std::size_t>(mac.size(), 16)));
  out.push_back(0);  // hops
  put32(out, xid);
  // The explicit length matters here and below: without it append would stop at the first zero
  // byte and shift every later field.
  out.append("\0\0", 2);        // secs
  out.append("\x80\0", 2);      // flags: broadcast
  out.append(16, '\0');         // ciaddr, yiaddr, siaddr, giaddr
  std::string chaddr(16, '\0');
  for (std::size_t i = 0; i < mac.size() && i < 16; ++i) chaddr[i] = static_cast<char>(mac[i]);
  out += chaddr;
  out.append(64 + 128, '\0');  // sname, file
  out.append(reinterpret_cast<const char*>(kMagic), 4);
  out.append("\x35\x01\x01", 3);              // 53: DHCPDISCOVER
  out.append("\x37\x04\x01\x03\x0f\x06", 6);  // 55: mask, router, domain name, DNS servers
  // The fixed header ends at 236 bytes, the cookie at 240 and this end option at 250, so 50 zeros
  // of padding follow.
  out.push_back(static_cast<char>(0xff));
  // Some relays and servers drop BOOTP messages under 300 bytes.
  if (out.size() < 300) out.append(300 - out.size(), '\0');
  return out;
}

Result<Reply> Parse(std::span<const std::uint8_t> wire) {
  static const Error bad = Error::New("dhcp: malformed message");
  // This length check also covers the fixed-offset reads of the cookie and the xid below.
  if (wire.size() < kFixed + 4 || wire[0] != 2) return Fail(bad);
  if (!std::equal(std::begin(kMagic), std::end(kMagic), wire.begin() + kFixed)) return Fail(bad);
  Reply r;
  r.xid = (std::uint32_t(wire[4]) << 24) | (std::uint32_t(wire[5]) << 16) | (std::uint32_t(wire[6]) << 8) | wire[7];
  std::size_t i = kFixed + 4;
  while (i < wire.size()) {
    const std::uint8_t code = wire[i++];
    // Padding is a lone byte with no length after it, so it must be handled before a length is
    // read.
    if (code == 0) continue;
    if (code == 255) return r;
    if (i >= wire.size()) return Fail(bad);
    const std::size_t len = wire[i++];
    if (i + len > wire.size()) return Fail(bad);
    const auto data = wire.subspan(i, len);
    if (code == 53 && len == 1) r.messageType = data[0];
    if (code == 6) {
      r.hasDNS = true;
      // Four bytes make one address, and a remainder is dropped: a length of 10 gives two
      // addresses. A repeated option 6 adds to the list.
      for (std::size_t k = 0; k + 4 <= len; k += 4) r.dns.push_back(netip::Addr::From4({data[k], data[k + 1], data[k + 2], data[k + 3]}));
    }
    i += len;
  }
  return r;  // no end option: what was read counts
}

}  // namespace dhcpv4

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// The DHCP client socket on 0.0.0.0:68. The dialer's binding rule leaves
// an unspecified listen address on every interface, so the interface (and
// the routing mark) are set here.
Result<std::unique_ptr<udp::socket>> listenDHCPClient(const Executor& ex, const std::string& ifaceName) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  // The errno value arrives as an argument, so close can't overwrite it before the message is
  // built.
  auto fail = [fd](int e) {
    ::close(fd);
    return Fail(Errorf("listen udp4 0.0.0.0:68: {}", Error::FromErrno(e)));
  };
  const int one = 1;
  // The socket options are set before bind: the reuse flags decide whether port 68 can be shared
  // with another socket that set them too.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return fail(errno);
  // Without this the kernel refuses a send to 255.255.255.255.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) return fail(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifaceName.data(), static_cast<socklen_t>(ifaceName.size())) != 0)
    return fail(errno);
  if (const int mark = dialer::GlobalRoutingMark(); mark != 0)
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return fail(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(68);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail(errno);
  boost::system::error_code ec;
  auto s = std::make_unique<udp::socket>(ex);
  // Until assign succeeds the descriptor belongs to this function, which must close it on failure;
  // afterwards the socket object owns it.
  s->assign(udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(Error::FromCode(ec));
  }
  return s;
}

// Reads until the first offer for xid: its DNS servers, or kErrDNSOptionNotFound.
Task<Result<std::vector<netip::Addr>>> receiveOffer(udp::socket& sock, std::uint32_t xid) {
  // RFC 2131 section 2: every client accepts 576 bytes; longer is cut.
  std::vector<std::uint8_t> buf(576);
  while (true) {
    udp::endpoint from;
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, kAwaitTuple);
    if (ec && ec != asio::error::message_size) co_return Fail(Error::FromCode(ec));
    auto reply = dhcpv4::Parse(std::span<const std::uint8_t>(buf.data(), n));
    // Port 68 also receives other traffic, so malformed messages, other types and answers to other
    // transactions are skipped. The loop has no time limit of its own; the caller's ctx has to end
    // it.
    if (!reply || reply->messageType != 2 || reply->xid != xid) continue;
    // The first matching offer decides, even if a later one would name servers. An option 6
    // shorter than four bytes counts as missing.
    if (!reply->hasDNS || reply->dns.empty()) co_return Fail(kErrDNSOptionNotFound);
    co_return std::move(reply->dns);
  }
}

}  // namespace

Task<Result<std::vector<netip::Addr>>> ResolveDNSFromDHCP(Context::Ptr ctx, std::string ifaceName) {
  const auto ex = co_await asio::this_coro::executor;
  // Opened before the DISCOVER is sent, so that a quick offer already finds a listener.
  auto sock = listenDHCPClient(ex, ifaceName);
  if (!sock) co_return Fail(sock.error());
  auto ifc = iface::ResolveInterface(ifaceName);
  if (!ifc) co_return Fail(ifc.error());
  const auto xid = static_cast<std::uint32_t>(utils::ThreadRng()());
  const std::string discover = dhcpv4::Discover(xid, (*ifc)->HardwareAddr);
  auto& s = **sock;
  auto [ec, _] = co_await s.async_send_to(asio::buffer(discover),
                                          udp::endpoint(asio::ip::address_v4::broadcast(), 67), kAwaitTuple);
  if (ec) co_return Fail(Error::FromCode(ec));
  auto r = co_await guard(ctx, receiveOffer(s, xid));
  // Only an ended ctx is reported as a silent server; other errors pass through unchanged.
  if (!r && (r.error().is(kCanceled) || r.error().is(kDeadlineExceeded)) && ctx->Err())
    co_return Fail(kErrDHCPNotResponding);
  co_return r;
}

// ---- the client ----

dhcpClient::dhcpClient(std::string ifaceName, std::chrono::steady_clock::duration discoveryLimit,
                       std::chrono::steady_clock::duration ifaceCheck, std::chrono::steady_clock::duration fresh)
    : ifaceName_(std::move(ifaceName)), discoveryLimit_(discoveryLimit), ifaceCheck_(ifaceCheck), fresh_(fresh) {}

std::string dhcpClient::Address() {
  std::lock_guard lk(lock_);
  std::vector<std::string> names;
  if (clients_)
    for (const auto& c : *clients_) names.push_back(c->Address());
  return fmt::format("{}", fmt::join(names, ","));
}

void dhcpClient::ResetConnection() {
  std::vector<ClientPtr> cs;
  {
    std::lock_guard lk(lock_);
    // Copied so that the clients are reset without holding lock_.
    if (clients_) cs = *clients_;
  }
  for (auto& c : cs) c->ResetConnection();
}

Task<Result<Msg>> dhcpClient::ExchangeContext(Context::Ptr ctx, Msg m) {
  if (!ctx) ctx = Context::Background();
  auto clients = co_await resolve(ctx);
  if (!clients) co_return Fail(clients.error());
  auto r = co_await batchExchange(std::move(ctx), std::move(*clients), std::move(m));
  if (!r) co_return Fail(r.error());
  co_return std::move(r->msg);
}

void dhcpClient::invalidate(const Executor& ex) {
  const auto now = std::chrono::steady_clock::now();
  if (now < ifaceInvalidate_) return;
  // Moved forward before the check, so a failing interface is also looked at once per interval;
  // until then its error answers the queries.
  ifaceInvalidate_ = now + ifaceCheck_;
  auto ifc = iface::ResolveInterface(ifaceName_);
  if (!ifc) {
    err_ = ifc.error();
    errFromCheck_ = true;
    return;
  }
  auto addr = (*ifc)->PickIPv4Addr();
  if (!addr) {
    err_ = addr.error();
    errFromCheck_ = true;
    return;
  }
  // The interface is back: what its absence said no longer holds.
  if (errFromCheck_) {
    err_ = Error();
    errFromCheck_ = false;
  }
  // With the default times, a query 21 seconds after the first checks the interface again but
  // keeps the list, which is fresh for an hour. A changed address forces a discovery at once.
  if (now < dnsInvalidate_ && *addr == ifaceAddr_) return;
  dnsInvalidate_ = now + fresh_;
  ifaceAddr_ = *addr;
  // One discovery runs at a time.
  if (done_) return;
  done_ = std::make_shared<XChan<int>>(ex, 0);
  // shared_from_this keeps the object alive while the discovery runs, and requires that a
  // shared_ptr owns it.
  spawn(ex, discover(shared_from_this(), done_), "dhcp discovery");
}

Task<void> dhcpClient::discover(std::shared_ptr<dhcpClient> self, std::shared_ptr<XChan<int>> done) {
  const auto ex = co_await asio::this_coro::executor;
  // Based on Background, not on a query's context, so a query that gives up doesn't stop the
  // discovery others wait for.
  auto ctx = Context::WithTimeout(Context::Background(), self->discoveryLimit_, ex);
  auto servers = co_await ResolveDNSFromDHCP(ctx, self->ifaceName_);
  std::optional<std::vector<ClientPtr>> clients;
  Error err;
  if (servers) {
    std::vector<NameServer> list;
    for (const auto& ip : *servers) {
      NameServer ns;
      ns.Addr = netip::JoinHostPort(ip.String(), "53");
      ns.ProxyName = self->ifaceName_;
      list.push_back(std::move(ns));
    }
    auto made = transform(list, nullptr);
    if (made) {
      clients = std::move(*made);
    } else {
      err = made.error();
    }
  } else {
    err = servers.error();
  }
  // Held to the end, so a waiter woken by the close can't read the state before the result is
  // stored.
  std::lock_guard lk(self->lock_);
  done->close();
  self->done_.reset();
  if (clients) {
    self->clients_ = std::move(clients);
    self->err_ = Error();
    self->errFromCheck_ = false;
  } else {
    // A network that did not answer this time (a blip, a server starting
    // late) is asked again at the next interface check rather than after
    // the freshness interval; servers learned before keep answering
    // meanwhile.
    self->dnsInvalidate_ = {};
    if (!self->clients_) {
      self->err_ = err;
      self->errFromCheck_ = false;
    }
  }
}

Task<Result<std::vector<ClientPtr>>> dhcpClient::resolve(Context::Ptr ctx) {
  const auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lk(lock_);
    invalidate(ex);
  }
  while (true) {
    std::shared_ptr<XChan<int>> done;
    {
      std::lock_guard lk(lock_);
      // Checked before the list, so an interface error hides servers already learned. With no
      // error, an old list is returned at once while a newer one is being fetched.
      if (err_) co_return Fail(err_);
      if (clients_) co_return *clients_;
      done = done_;
    }
    if (!done) co_return Fail(kErrDHCPNotResponding);  // not reached: a discovery is due or has ended
    // The channel is passed by value because done_ is reset when the discovery ends. Closing it
    // completes the receive, whose result is ignored; the loop then reads the outcome under lock_.
    auto wait = [](std::shared_ptr<XChan<int>> d) -> Task<Result<bool>> {
      (void)co_await d->async_receive(kAwaitTuple);
      co_return true;
    };
    auto w = co_await guard(ctx, wait(done));
    if (!w) co_return Fail(w.error());
  }
}

}  // namespace drovane::dns
