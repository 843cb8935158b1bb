#include "component/sniffer/dispatcher.h"

#include <utility>

namespace drovane::sniffer {

Dispatcher::~Dispatcher() = default;

Task<bool> Dispatcher::TCPSniff(net::BufferedConnPtr, std::shared_ptr<constant::Metadata>) { co_return false; }

constant::PacketSenderPtr Dispatcher::UDPSniff(constant::PacketAdapterPtr, constant::PacketSenderPtr sender) {
  return sender;
}

}  // namespace drovane::sniffer
