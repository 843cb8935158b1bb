#pragma once

// The VMess-style multiplex server: one client stream carries many
// sub-connections in frames (a 2-byte metadata length; the session ID,
// status new / keep / end / keep-alive, options "data follows" and
// "error", on a new frame the network, port and address, for UDP an
// optional 8-byte global ID; then a 2-byte data length and the data). Each
// TCP sub-connection goes to the handler as a stream of its own, each UDP
// one as a packet stream whose datagrams are one frame each.

#include <functional>

#include "adapter/inbound/inbound.h"
#include "common/async/task.h"
#include "common/net/conn.h"
#include "transport/socks5/socks5.h"

namespace drovane::listener_handler {

class ListenerHandler;

// The sub-connections one client stream may hold open at once; a new one
// beyond them is ended at once with the error option.
inline constexpr std::size_t kMaxMuxSessions = 128;
// Received bytes a sub-connection holds before its reader took them; the
// frame reader waits for room, so a slow reader holds its client back.
inline constexpr std::size_t kMuxInbox = 512 * 1024;

// Serves the frames of c until it ends, then ends every sub-connection.
Task<void> ServeVmessMux(const ListenerHandler& handler, net::ConnPtr c, net::ConnPtr raw, inbound::Additions extra);

// The same framing for a carrier whose sub-connections hold a protocol of
// their own (v2ray-plugin's Shadowsocks streams): each TCP sub-connection
// goes to streams with the destination its frame named; UDP ones are ended
// at once with the error option.
using MuxStreamHandler = std::function<Task<void>(transport::socks5::Addr target, net::ConnPtr sub)>;
Task<void> ServeMuxStreams(net::ConnPtr c, MuxStreamHandler streams);

}  // namespace drovane::listener_handler
