#pragma once

// The sniffer dispatcher as the routing engine uses it: the engine calls
// TCPSniff for every TCP connection before the rule match and UDPSniff when
// a UDP session's sender is made, while sniffing is on and the installed
// dispatcher is enabled. A default-made dispatcher is the disabled one: it
// finds nothing and leaves every sender as it is.

#include <memory>

#include "common/async/task.h"
#include "common/net/wrap/buffered_conn.h"
#include "constant/adapters.h"
#include "constant/metadata.h"

namespace drovane::sniffer {

class Dispatcher {
 public:
  Dispatcher() = default;
  virtual ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Whether sniffing was asked for.
  virtual bool Enable() const { return false; }
  // Reads ahead on conn (the bytes stay in its buffer) and records a found
  // host name in metadata; true when a name was found and applied.
  virtual Task<bool> TCPSniff(net::BufferedConnPtr conn, std::shared_ptr<constant::Metadata> metadata);
  // The sender a new UDP session must use: sender itself, or a wrapper
  // around it that sniffs the session's packets.
  virtual constant::PacketSenderPtr UDPSniff(constant::PacketAdapterPtr packet, constant::PacketSenderPtr sender);
};

using DispatcherPtr = std::shared_ptr<Dispatcher>;

}  // namespace drovane::sniffer
