#pragma once

#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/error/error.h"
#include "common/net/conn.h"

namespace drovane::net {

AddrPtr TcpAddrFromEndpoint(const boost::asio::ip::tcp::endpoint& ep);
AddrPtr UdpAddrFromEndpoint(const boost::asio::ip::udp::endpoint& ep);
// The socket endpoint of an address object that carries an IP address and port.
Result<boost::asio::ip::udp::endpoint> UdpEndpointFromAddr(const AddrPtr& addr);
Result<boost::asio::ip::tcp::endpoint> TcpEndpointFromAddr(const AddrPtr& addr);

}  // namespace drovane::net
