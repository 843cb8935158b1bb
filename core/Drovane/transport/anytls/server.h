#pragma once

// The server end of one AnyTLS connection: the authentication preamble,
// then a server session whose streams name their destinations.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "common/async/task.h"
#include "common/net/conn.h"
#include "transport/anytls/client.h"
#include "transport/anytls/padding.h"
#include "transport/anytls/session.h"
#include "transport/socks5/socks5.h"

namespace drovane::transport::anytls {

// The password keys a server accepts, to their users' names.
using Users = std::map<Key, std::string>;

// A stream past its destination header and HandshakeSuccess; its user.
using DestinationHandler = std::function<Task<void>(StreamPtr stream, socks5::Addr target, std::string user)>;

struct ServerOptions {
  std::shared_ptr<const Users> users;
  std::shared_ptr<PaddingSlot> padding;
  DestinationHandler handler;
  SessionOptions session{.is_client = false};
};

// Serves c (past its TLS handshake) until its session ends; c is closed on
// every way out. The preamble must be whole by preamble_deadline; a short
// preamble or an unknown key closes c with nothing written.
Task<void> ServeConn(net::ConnPtr c, ServerOptions options, net::Deadline preamble_deadline);

}  // namespace drovane::transport::anytls
