#pragma once

// The XUDP form of a UDP flow, shared by the stream kinds that carry it
// (vmess and vless): the global ID taken from the flow's source and the
// frame codec over the kind's multiplexed request stream.

#include "common/net/conn.h"
#include "common/net/packet/packet.h"
#include "constant/metadata.h"
#include "transport/vmess/xudp.h"

namespace drovane::outbound {

// All zero unless the flow has a source IP and a non-zero source port;
// then the keyed hash of that source, the same for every flow from it.
transport::vmess::GlobalID XUDPGlobalIDOf(const constant::Metadata& flow);

// The packet connection of flow over stream (a request whose body is XUDP
// frames): its first frame goes to the flow's resolved UDP destination.
net::packet::EnhancePacketConnPtr NewXUDPFlow(net::ConnPtr stream, const constant::Metadata& flow);

}  // namespace drovane::outbound
