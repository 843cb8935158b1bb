/*
 * Sends DNS queries and returns the replies, through clients that share one call, ExchangeContext.
 * The plain client uses a kept UDP upstream when its server is a bare IP address reached directly,
 * and otherwise dials for each query; a truncated UDP reply is asked again over TCP. The other
 * clients answer with a fixed code, pass the query to the servers listed in a system file, or look
 * up a client registered by name. The system client's server table and the name registry are
 * shared between callers and guarded by locks, which are released before a query is awaited.
 */
#include "dns/client.h"

#include <atomic>
#include <fstream>
#include <shared_mutex>

#include "common/buf/buf.h"
#include "common/netip/hostport.h"
#include "component/resolver/resolver.h"
#include "context/guard.h"
#include "dns/nameserver.h"
#include "dns/resolver.h"
#include "dns/upstream.h"
#include "log/log.h"
#include "tunnel/tunnel.h"

namespace drovane::dns {

dnsClient::~dnsClient() = default;

namespace {

std::span<const std::uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads exactly p.size() bytes.
Task<Error> readFull(const net::ConnPtr& conn, std::span<std::uint8_t> p) {
  std::size_t got = 0;
  // An empty span succeeds without touching the connection.
  while (got < p.size()) {
    auto r = co_await conn->Read(p.subspan(got));
    got += r.n;
    // Checked before the error, so a read that brings the last bytes together with an error still
    // counts as complete.
    if (got == p.size()) break;
    // The stream ended inside the expected bytes, so a plain end of file is reported as an
    // unexpected one.
    if (r.err) co_return r.err.is(kEOF) ? kUnexpectedEOF : r.err;
  }
  co_return Error{};
}

}  // namespace

Task<Result<Msg>> Exchange(net::ConnPtr conn, Msg m, bool datagram, std::size_t udpSize,
                           std::chrono::steady_clock::duration timeout) {
  auto wire = m.Pack();
  if (!wire) co_return Fail(wire.error());
  // The TCP framing has two bytes for the length, so 65535 is the largest message it can announce.
  if (wire->size() > 0xFFFF) co_return Fail(kErrTooLarge);
  // One fixed point in time covers the write and all reads, so replies skipped in the loop below
  // do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  (void)conn->SetWriteDeadline(deadline);
  (void)conn->SetReadDeadline(deadline);

  if (datagram) {
    // An OPT record carries the UDP payload size the sender accepts in its class field. A query
    // announcing 1232 gets that as its size, while one announcing 400 is ignored here.
    if (const RR* opt = m.IsEdns0(); opt && opt->Class > 511) udpSize = opt->Class;
    // 512 bytes is what a DNS reply over UDP may use without any announcement.
    if (udpSize < 512) udpSize = 512;
    auto w = co_await conn->Write(bytesOf(*wire));
    if (w.err) co_return Fail(w.err);
    // A pooled block: a fresh zeroed one of 4 KiB for every query was a
    // slow, large-bin malloc on each exchange.
    auto block = buf::Buffer::New(udpSize);
    // The span points into block, which therefore has to live until the reply is unpacked.
    const std::span<std::uint8_t> buf = block.FreeBytes();
    while (true) {
      auto r = co_await conn->Read(buf);
      // An error that comes with data is passed over, and the data is judged by its length and ID.
      if (r.err && r.n == 0) co_return Fail(r.err);
      // A DNS header is 12 bytes. A shorter datagram ends the exchange, unlike one with a foreign
      // ID, which is skipped.
      if (r.n < 12) co_return Fail(kErrShortRead);
      const std::uint16_t id = static_cast<std::uint16_t>((buf[0] << 8) | buf[1]);
      if (id != m.Id) continue;  // a late or forged reply: keep waiting
      co_return Msg::Unpack(std::span<const std::uint8_t>(buf.data(), r.n));
    }
  }

  std::string framed;
  // The length goes first, high byte first: 300 bytes are announced as 1 and 44. Prefix and
  // message are joined so that they leave in one write.
  framed.push_back(static_cast<char>(wire->size() >> 8));
  framed.push_back(static_cast<char>(wire->size()));
  framed += *wire;
  auto w = co_await conn->Write(bytesOf(framed));
  if (w.err) co_return Fail(w.err);
  std::uint8_t len[2];
  if (auto err = co_await readFull(conn, len)) co_return Fail(err);
  const std::size_t n = (std::size_t(len[0]) << 8) | len[1];
  // Refused before the buffer is allocated, as no header would fit.
  if (n < 12) co_return Fail(kErrShortRead);
  std::vector<std::uint8_t> buf(n);
  if (auto err = co_await readFull(conn, buf)) co_return Fail(err);
  auto reply = Msg::Unpack(buf);
  if (!reply) co_return reply;
  // On the stream a wrong ID fails the exchange at once, where the UDP loop would go on reading.
  if (reply->Id != m.Id) co_return Fail(kErrIdMismatch);
  co_return reply;
}

// ---- plain client ----

client::client(std::string addr, std::shared_ptr<resolver::Resolver> r, std::string network,
               std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName) {
  if (auto hp = netip::SplitHostPort(addr)) {
    host_ = hp->host;
    port_ = hp->port;
  }
  // Has to be worked out before the next line moves both arguments away; afterwards a proxied
  // client could look direct and skip its proxy.
  const bool direct = !proxyAdapter && proxyName.empty();
  dialer_ = tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName));
  // Names such as "tcp4" count as TCP, and everything else, the empty string included, as UDP.
  schema_ = network.starts_with("tcp") ? "tcp" : "udp";
  // A name would be resolved for every query, and a proxy or the rules
  // decide per query: those keep dialing.
  if (schema_ == "udp" && direct) {
    auto ip = netip::Addr::Parse(host_);
    auto port = netip::ParsePort(port_);
    if (ip && port) udp_ = std::make_shared<udpUpstream>(netip::AddrPort(*ip, *port));
  }
}

client::~client() = default;

void client::ResetConnection() {
  // Only the kept upstream has a connection to drop. A dialing client opens a new one for each
  // query.
  if (udp_) udp_->Reset();
}

ClientPtr newClient(std::string addr, std::shared_ptr<resolver::Resolver> r, std::string network,
                    std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName) {
  return std::make_shared<client>(std::move(addr), std::move(r), std::move(network), std::move(proxyAdapter),
                                  std::move(proxyName));
}

std::string client::Address() { return schema_ + "://" + netip::JoinHostPort(host_, port_); }

// Uses only what it is given by value, so the coroutine frame owns all of it and no member of the
// client is read. If the retry fails, its error is the result and the truncated reply is dropped.
Task<Result<Msg>> client::overTcp(std::shared_ptr<tunnel::DNSDialer> dialer, Context::Ptr ctx, std::string host,
                                  std::string port, Msg m) {
  const std::string q = m.Question.empty() ? std::string() : m.Question[0].String();
  log::Debugln("[DNS] Truncated reply from {}:{} for {} over UDP, retrying over TCP", host, port, q);
  auto tcp = co_await dialer->DialContext(ctx, "tcp", netip::JoinHostPort(host, port));
  if (!tcp) co_return Fail(tcp.error());
  auto reply = co_await Exchange(*tcp, std::move(m), false);
  (void)(*tcp)->Close();
  co_return reply;
}

Task<Result<Msg>> client::work(std::shared_ptr<tunnel::DNSDialer> dialer, Context::Ptr ctx, net::ConnPtr conn,
                               std::string network, std::string host, std::string port, Msg m) {
  // The query is copied here because a truncated reply needs it again for TCP.
  auto reply = co_await Exchange(conn, m, network == "udp");
  if (reply && reply->Truncated && network == "udp") {
    co_return co_await overTcp(std::move(dialer), std::move(ctx), std::move(host), std::move(port), std::move(m));
  }
  co_return reply;
}

// Not a coroutine: one frame with room for both ways was over a kilobyte,
// a slow allocation for every query.
Task<Result<Msg>> client::ExchangeContext(Context::Ptr ctx, Msg m) {
  // guard calls into the context without a check, so a null one is replaced first. The background
  // context cannot end, and guard then just awaits the operation.
  if (!ctx) ctx = Context::Background();
  if (udp_) return overUdp(std::move(ctx), std::move(m));
  return dialed(std::move(ctx), std::move(m));
}

Task<Result<Msg>> client::overUdp(Context::Ptr ctx, Msg m) {
  // The five seconds cover only the UDP attempt. The upstream is given the context itself, so
  // guard is needed only around the TCP retry below.
  auto reply = co_await udp_->Exchange(ctx, m, std::chrono::seconds(5));
  if (!reply || !reply->Truncated) co_return reply;
  auto op = overTcp(dialer_, ctx, host_, port_, std::move(m));
  co_return co_await guard(ctx, std::move(op));
}

Task<Result<Msg>> client::dialed(Context::Ptr ctx, Msg m) {
  const std::string network = schema_ == "udp" ? "udp" : "tcp";
  auto conn = co_await dialer_->DialContext(ctx, network, netip::JoinHostPort(host_, port_));
  if (!conn) co_return Fail(conn.error());
  // Ending the request context abandons the exchange; closing the
  // connection makes whatever still waits on it fail at once.
  auto op = work(dialer_, ctx, *conn, network, host_, port_, std::move(m));
  // Returns on a reply, a failure or the end of the context alike, so the close below runs in each
  // case. The dial above took the context directly and lies outside this race.
  auto r = co_await guard(ctx, std::move(op));
  (void)(*conn)->Close();
  co_return r;
}

// ---- fixed RCODE ----

Task<Result<Msg>> rcodeClient::ExchangeContext(Context::Ptr, Msg m) {
  // The query itself becomes the reply, which keeps its ID and question matching what was asked.
  // Nothing is sent and the context plays no part.
  m.Response = true;
  m.Rcode = rcode_;
  co_return m;
}

Result<ClientPtr> newRCodeClient(const std::string& name) {
  static const std::pair<const char*, int> kCodes[] = {
      {"success", RcodeSuccess},          {"format_error", RcodeFormatError}, {"server_failure", RcodeServerFailure},
      {"name_error", RcodeNameError},     {"not_implemented", RcodeNotImplemented}, {"refused", RcodeRefused},
  };
  // Names must match exactly, including case. The list is short enough for a linear scan.
  for (const auto& [n, code] : kCodes)
    if (name == n) return ClientPtr(std::make_shared<rcodeClient>(code, "rcode://" + name));
  return Fail(Errorf("unsupported RCode type: {}", name));
}

// ---- system client ----

Result<std::vector<std::string>> dnsReadConfig(const std::string& path) {
  std::ifstream in(path);
  // Only a file that cannot be opened is an error. One without nameserver lines gives an empty
  // list.
  if (!in) return Fail(Errorf("failed to read {}: {}", path, Error::FromErrno(errno)));
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // An overlong line ends the reading, and the servers found before it are still returned.
    if (line.size() > 65536) break;
    // Only a mark in the first column makes a comment. An indented line is split into fields like
    // any other.
    if (!line.empty() && (line[0] == ';' || line[0] == '#')) continue;
    std::vector<std::string> f;
    std::size_t i = 0;
    // Splits at runs of white space. The casts matter because isspace is undefined for negative
    // values, which a plain char above 127 can be.
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t j = i;
      while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    if (f.size() >= 2 && f[0] == "nameserver") {
      // Fields after the address are ignored, and an address that does not parse is passed over
      // without an error.
      if (auto ip = netip::Addr::Parse(f[1])) out.push_back(ip->String());
    }
  }
  return out;
}

systemClient::systemClient(std::vector<ClientPtr> defaultNS, std::string path)
    : defaultNS_(std::move(defaultNS)), path_(std::move(path)) {}

std::pair<std::vector<ClientPtr>, Error> systemClient::getDnsClients() {
  // Held during the file read too, so callers arriving together wait for one refresh instead of
  // each doing their own.
  std::lock_guard lk(mu_);
  Error err;
  const auto now = std::chrono::steady_clock::now();
  // lastFlush_ says nothing until a refresh has succeeded, so the flag decides first. After that
  // the file is read again at most every five minutes.
  if (!flushed_ || now - lastFlush_ > std::chrono::seconds(300)) {
    auto servers = dnsReadConfig(path_);
    if (!servers) {
      err = servers.error();
    } else {
      log::Debugln("[DNS] system dns update to [{}]", fmt::join(*servers, " "));
      for (const auto& s : *servers) {
        // A server already in the table keeps its client, and with it any connection that client
        // holds.
        if (resolver::IsSystemDnsBlacklisted({s}) || dnsClients_.contains(s)) continue;
        NameServer ns;
        ns.Net = "udp";
        ns.Addr = netip::JoinHostPort(s, "53");
        auto made = transform({ns}, nullptr);
        // One server that cannot be turned into a client does not stop the others.
        if (!made || made->empty()) continue;
        dnsClients_[s] = systemDnsClient{0, made->front()};
      }
      bool present = false;
      for (auto it = dnsClients_.begin(); it != dnsClients_.end();) {
        if (std::find(servers->begin(), servers->end(), it->first) != servers->end()) {
          // A server that is listed again is back in use at once, with the client it had before.
          it->second.disableTimes = 0;
          present = true;
          // A missing server is left out of the result from its first miss, but its client is kept
          // for a while. The count reaches 13 after 13 refreshes without it, and the next one
          // erases it.
          ++it;
        } else if (it->second.disableTimes > 12) {
          it = dnsClients_.erase(it);
        } else {
          ++it->second.disableTimes;
          ++it;
        }
      }
      // The five minutes start only when a listed server has a client. Otherwise the next call
      // reads the file again, so servers that appear later are picked up without delay.
      if (present) {
        lastFlush_ = now;
        flushed_ = true;
      }
    }
  }
  std::vector<ClientPtr> out;
  for (const auto& [_, c] : dnsClients_)
    if (c.disableTimes == 0) out.push_back(c.client);
  // After a failed read the table is unchanged, so clients from an earlier refresh go on serving
  // and the error is dropped.
  if (!out.empty()) err = {};
  return {std::move(out), err};
}

std::string systemClient::Address() {
  // Asking for the address can therefore trigger a refresh. A read error is not reported here; the
  // text then names the default servers, marked "[defaultNS]", or nothing between the brackets.
  auto [clients, err] = getDnsClients();
  std::string which;
  if (clients.empty() && !defaultNS_.empty()) {
    clients = defaultNS_;
    which = "[defaultNS]";
  }
  std::vector<std::string> names;
  for (const auto& c : clients) names.push_back(c->Address());
  return fmt::format("system{}({})", which, fmt::join(names, ","));
}

Task<Result<Msg>> systemClient::ExchangeContext(Context::Ptr ctx, Msg m) {
  // The list is a copy and the lock is already released, so a slow query does not hold up other
  // callers.
  auto [clients, err] = getDnsClients();
  if (clients.empty() && !defaultNS_.empty()) {
    clients = defaultNS_;
    // The defaults take over, so a failed read of the system file no longer matters.
    err = {};
  }
  if (err) co_return Fail(err);
  auto r = co_await batchExchange(std::move(ctx), std::move(clients), std::move(m));
  if (!r) co_return Fail(r.error());
  co_return std::move(r->msg);
}

// ---- Tailscale ----

namespace {

struct tailscaleResolverEntry {
  std::uint64_t id;
  ClientPtr client;
};

struct TailscaleRegistry {
  std::shared_mutex mu;
  std::map<std::string, tailscaleResolverEntry> entries;
  // Atomic because the number is drawn before the lock is taken.
  std::atomic<std::uint64_t> next{0};
};

TailscaleRegistry& tailscale() {
  // Built on first use, which the language makes thread-safe, so registration does not depend on
  // the order in which globals are set up.
  static TailscaleRegistry r;
  return r;
}

}  // namespace

std::function<void()> RegisterTailscaleDnsClient(const std::string& name, ClientPtr c) {
  auto& reg = tailscale();
  // Numbers start at 1 and tell apart successive registrations under one name.
  const std::uint64_t id = reg.next.fetch_add(1) + 1;
  {
    std::unique_lock lk(reg.mu);
    // A later registration replaces the earlier one under the same name.
    reg.entries[name] = {id, std::move(c)};
  }
  return [name, id] {
    auto& reg = tailscale();
    std::unique_lock lk(reg.mu);
    // Removes only its own registration. If "a" was registered as 1 and then again as 2, the first
    // remover finds 2 and leaves it in place. A repeated call finds nothing to erase.
    if (auto it = reg.entries.find(name); it != reg.entries.end() && it->second.id == id) reg.entries.erase(it);
  };
}

Task<Result<Msg>> tailscaleDNSClient::ExchangeContext(Context::Ptr ctx, Msg m) {
  ClientPtr c;
  {
    auto& reg = tailscale();
    std::shared_lock lk(reg.mu);
    // The pointer is copied so that the lock ends before the await below, where the coroutine may
    // be suspended for long. The copy also keeps the client alive if it is unregistered during the
    // query.
    if (auto it = reg.entries.find(name_); it != reg.entries.end()) c = it->second.client;
  }
  if (!c) co_return Fail(Errorf("proxy {:?} does not provide Tailscale DNS", name_));
  co_return co_await c->ExchangeContext(std::move(ctx), std::move(m));
}

}  // namespace drovane::dns
