#pragma once

// Nameserver clients: the contract every upstream implements, the plain
// UDP/TCP client, the fixed-RCODE client, the system client over
// resolv.conf and the client that borrows a Tailscale outbound's DNS.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/async/task.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "context/context.h"
#include "dns/msg.h"

namespace drovane::tunnel {
class DNSDialer;
}
namespace drovane::resolver {
class Resolver;
}
namespace drovane::constant {
class ProxyAdapter;
}

namespace drovane::dns {

// Every operation may be called from several tasks at once.
class dnsClient {
 public:
  virtual ~dnsClient();
  // The display text used in log lines.
  virtual std::string Address() = 0;
  // The answer to the query; the query is the caller's and is never changed.
  virtual Task<Result<Msg>> ExchangeContext(Context::Ptr ctx, Msg m) = 0;
  // Drops kept connections so that the next query opens fresh ones.
  virtual void ResetConnection() = 0;
};

using ClientPtr = std::shared_ptr<dnsClient>;

// The codec's single-connection exchange: the write and read deadlines are
// set timeout after it begins. Over a datagram connection replies with a
// foreign ID are dropped until the right one arrives; over a stream the
// message is framed by its 2-byte length and a foreign ID fails with
// kErrIdMismatch. udpSize is the datagram buffer unless the query's OPT
// record asks for more than 511 bytes; it is never below 512.
Task<Result<Msg>> Exchange(net::ConnPtr conn, Msg m, bool datagram, std::size_t udpSize = 4096,
                           std::chrono::steady_clock::duration timeout = std::chrono::seconds(5));

class udpUpstream;

// DNS over UDP (retried once over TCP when the reply is truncated) or over
// TCP. A UDP server given by its address and reached directly is asked on
// shared sockets (dns/upstream.h); otherwise each query dials its own
// connection through the DNS dialer.
class client final : public dnsClient {
 public:
  // addr is "host:port"; network "tcp..." gives TCP, anything else UDP.
  client(std::string addr, std::shared_ptr<resolver::Resolver> r, std::string network,
         std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName);
  ~client() override;
  std::string Address() override;
  Task<Result<Msg>> ExchangeContext(Context::Ptr ctx, Msg m) override;
  // The shared UDP sockets take no new queries.
  void ResetConnection() override;

 private:
  static Task<Result<Msg>> overTcp(std::shared_ptr<tunnel::DNSDialer> dialer, Context::Ptr ctx, std::string host,
                                   std::string port, Msg m);
  // The two ways of asking, each a coroutine of its own size.
  Task<Result<Msg>> overUdp(Context::Ptr ctx, Msg m);
  Task<Result<Msg>> dialed(Context::Ptr ctx, Msg m);
  static Task<Result<Msg>> work(std::shared_ptr<tunnel::DNSDialer> dialer, Context::Ptr ctx, net::ConnPtr conn,
                                std::string network, std::string host, std::string port, Msg m);

  std::string port_;
  std::string host_;
  std::shared_ptr<tunnel::DNSDialer> dialer_;
  std::string schema_;
  std::shared_ptr<udpUpstream> udp_;
};

ClientPtr newClient(std::string addr, std::shared_ptr<resolver::Resolver> r, std::string network,
                    std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName);

// Answers every query itself with a fixed RCODE, sending nothing.
class rcodeClient final : public dnsClient {
 public:
  rcodeClient(int rcode, std::string addr) : rcode_(rcode), addr_(std::move(addr)) {}
  std::string Address() override { return addr_; }
  // The query with QR and the RCODE set, as a copy: racing clients may
  // still be sending the same query.
  Task<Result<Msg>> ExchangeContext(Context::Ptr ctx, Msg m) override;
  void ResetConnection() override {}

 private:
  int rcode_;
  std::string addr_;
};

// "success", "format_error", "server_failure", "name_error",
// "not_implemented" or "refused"; anything else fails with
// "unsupported RCode type: <name>".
Result<ClientPtr> newRCodeClient(const std::string& name);

// The operating system's nameservers from resolv.conf, read again at most
// every 300 seconds while it lists a server.
class systemClient final : public dnsClient {
 public:
  // defaultNS stands in when no listed server is usable.
  explicit systemClient(std::vector<ClientPtr> defaultNS = {}, std::string path = "/etc/resolv.conf");
  std::string Address() override;
  Task<Result<Msg>> ExchangeContext(Context::Ptr ctx, Msg m) override;
  // Kept connections are the listed clients' own; nothing to drop here.
  void ResetConnection() override {}

  // The clients in use and the error of a failed read.
  std::pair<std::vector<ClientPtr>, Error> getDnsClients();

 private:
  struct systemDnsClient {
    std::uint32_t disableTimes = 0;
    ClientPtr client;
  };
  std::mutex mu_;
  std::map<std::string, systemDnsClient> dnsClients_;
  std::chrono::steady_clock::time_point lastFlush_{};
  bool flushed_ = false;
  std::vector<ClientPtr> defaultNS_;
  std::string path_;
};

// The nameserver addresses of a resolv.conf, in file order; "failed to read
// <path>: <why>" when it cannot be opened.
Result<std::vector<std::string>> dnsReadConfig(const std::string& path);

// Hands the query to the DNS of the Tailscale outbound registered by name.
class tailscaleDNSClient final : public dnsClient {
 public:
  explicit tailscaleDNSClient(std::string name) : name_(std::move(name)) {}
  std::string Address() override { return "tailscale://" + name_; }
  Task<Result<Msg>> ExchangeContext(Context::Ptr ctx, Msg m) override;
  void ResetConnection() override {}

 private:
  std::string name_;
};

// Registers an outbound's DNS client under its name; the returned function
// unregisters exactly this registration.
std::function<void()> RegisterTailscaleDnsClient(const std::string& name, ClientPtr c);

}  // namespace drovane::dns
