#pragma once

// What every inbound listener does to an accepted connection or a received
// datagram before the engine sees it: the metadata builders and the
// additions a listener applies, the LAN access filter and the skip-auth
// check, and the listen operations that open inbound sockets with the
// process-wide inbound settings.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/net/socket.h"
#include "common/netip/hostport.h"
#include "common/netip/netip.h"
#include "constant/adapters.h"
#include "constant/metadata.h"
#include "transport/socks5/socks5.h"

namespace drovane::inbound {

// Amends one metadata record in place; a later addition overwrites what an
// earlier one set.
using Addition = std::function<void(constant::Metadata&)>;
using Additions = std::vector<Addition>;

Addition WithInName(std::string name);
Addition WithInUser(std::string user);
Addition WithSpecialRules(std::string rules);
Addition WithSpecialProxy(std::string proxy);
// Take the IP and port of addr; an address that does not parse changes nothing.
Addition WithSrcAddr(net::AddrPtr addr);
Addition WithInAddr(net::AddrPtr addr);
// The destination (DstIP/DstPort, or Host for a name).
Addition WithDstAddr(net::AddrPtr addr);
// Changes nothing; a slot refilled later.
Addition Placeholder();

void ApplyAdditions(constant::Metadata& m, std::span<const Addition> additions);

// The destination of a SOCKS address: Host without trailing dots for a name,
// DstIP unmapped for an IP; any other type leaves both empty.
constant::Metadata ParseSocksAddr(std::span<const std::uint8_t> target);

// The builders. Each fills the source and inbound addresses from the
// connection, then applies the caller's additions, which may override them.
std::shared_ptr<constant::Metadata> NewSocket(const transport::socks5::Addr& target, const net::Conn& conn,
                                              constant::Type source, std::span<const Addition> additions);
// src is the client's connection; the record describes it, while the
// connection handed to the engine is another (an in-memory pipe end).
std::shared_ptr<constant::Metadata> NewHTTP(const transport::socks5::Addr& target, const net::Conn& src,
                                            std::span<const Addition> additions);
// The destination of a CONNECT request's authority: "host:port",
// "[v6]:port", or a host without port, which gets 80; trailing dots are
// dropped. None when it does not parse: an empty host, a port that is not
// a decimal 1 to 65535, brackets or colons around what is no IPv6 address,
// a name over 255 bytes or with a byte no host name holds.
std::optional<netip::HostPort> ParseAuthority(std::string_view authority);
// authority as ParseAuthority reads it; one that does not parse leaves the
// destination unset, which the engine refuses.
std::shared_ptr<constant::Metadata> NewHTTPS(std::string_view host, const net::Conn& conn,
                                             std::span<const Addition> additions);
std::shared_ptr<constant::Metadata> NewPacket(const transport::socks5::Addr& target,
                                              const constant::UDPPacket& packet, constant::Type source,
                                              std::span<const Addition> additions);
// The same from the target's encoding where it lies (in the datagram's header).
std::shared_ptr<constant::Metadata> NewPacket(std::span<const std::uint8_t> target, const constant::UDPPacket& packet,
                                              constant::Type source, std::span<const Addition> additions);

// The process-wide prefix lists; each is replaced whole.
void SetSkipAuthPrefixes(std::vector<netip::Prefix> prefixes);
std::vector<netip::Prefix> SkipAuthPrefixes();
void SetAllowedIPs(std::vector<netip::Prefix> prefixes);
std::vector<netip::Prefix> AllowedIPs();
void SetDisAllowedIPs(std::vector<netip::Prefix> prefixes);
std::vector<netip::Prefix> DisAllowedIPs();

// True when a client at addr may use a default listener: inside the allowed
// list and outside the disallowed one (which wins). False for an address
// without an IP.
bool IsRemoteAddrAllowed(const net::AddrPtr& addr);
// True when addr lies in the skip-auth list.
bool SkipAuthRemoteAddr(const net::AddrPtr& addr);

// Inbound TCP Fast Open and multipath settings; they apply to sockets opened
// afterwards.
void SetTfo(bool enabled);
bool Tfo();
void SetMPTCP(bool enabled);
bool MPTCP();

// Opens a listening TCP socket with the inbound settings: "localhost"
// becomes 127.0.0.1 (::1 for tcp6), any other host must be an IP literal
// ("invalid network address %s"), an empty host listens everywhere.
// Accepted connections get the keep-alive settings in force when they are
// accepted. Every executor of lanes (io threads, each run by one thread)
// accepts on it and keeps what it accepted (a net::LanedListener); the
// second form has one lane.
Result<net::ListenerPtr> Listen(std::span<const Executor> lanes, std::string_view network, std::string_view address);
Result<net::ListenerPtr> Listen(const Executor& ex, std::string_view network, std::string_view address);
Result<std::shared_ptr<net::UdpConn>> ListenPacket(const Executor& ex, std::string_view network,
                                                   std::string_view address);

// The address check Listen runs first; exposed for its tests.
Result<std::string> PreResolve(std::string_view network, std::string_view address);

}  // namespace drovane::inbound
