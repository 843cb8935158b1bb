/*
 * Runs a QUIC server whose datagrams pass through a disguise layer, and relays the TCP and UDP
 * traffic that clients ask for. Datagrams come in through a set of UDP sockets, are unwrapped and
 * queued for the QUIC server, and answers go back through the same layer. On each accepted
 * connection the first stream carries the hello; once that is accepted, each later stream opens
 * either a TCP relay or a UDP session, whose messages travel as QUIC datagrams. The work runs as
 * coroutines on one executor and shares its maps without locks, so that executor must not run two
 * handlers at once.
 */
#include "testing/hysteria_server.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <future>
#include <random>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "testing/quic_config.h"

namespace kalvento::testing {

namespace asio = boost::asio;
namespace quic = platform::quic;
using asio::ip::tcp;
using asio::ip::udp;
using Ex = asio::any_io_executor;
template <class T = void>
using Task = asio::awaitable<T, Ex>;
// Awaited operations return their error code in a tuple instead of throwing, so the loops below
// can test ec and end or go on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable_t<Ex>{});

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads n bytes, most significant first: 0x01 0x02 gives 0x0102, which is 258. The caller must
// have checked that n bytes are there; n is at most 8.
std::uint64_t be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
// The reverse of be: appends the low n bytes of v, highest first, so put(b, 258, 2) appends 0x01
// then 0x02. Higher bits of v are dropped.
void put(Bytes& b, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// XPlus: 16 salt bytes, then the payload XOR SHA-256(key || salt).
void keystream(const std::string& key, const std::uint8_t* salt, std::uint8_t out[32]) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  EVP_DigestUpdate(c, key.data(), key.size());
  EVP_DigestUpdate(c, salt, 16);
  unsigned n = 0;
  EVP_DigestFinal_ex(c, out, &n);
  EVP_MD_CTX_free(c);
}

// Both directions of the datagram disguise. The header, when on, is outermost and is not XORed, so
// Unwrap strips it before it looks for the salt, and Wrap writes it first. The two must stay
// mirror images.
struct Disguise {
  std::string key;
  bool wechat = false;
  std::uint32_t sn = 0;
  // What arrives to what QUIC reads; false drops it.
  bool Unwrap(Bytes& d) const {
    if (wechat) {
      // A datagram with nothing after the header is dropped, which also keeps the erase within
      // bounds.
      if (d.size() <= 13) return false;
      d.erase(d.begin(), d.begin() + 13);
    }
    if (key.empty()) return true;
    if (d.size() <= 16) return false;
    std::uint8_t k[32];
    keystream(key, d.data(), k);
    Bytes out(d.size() - 16);
    // The 32 hash bytes repeat over the payload: byte 32 is XORed with k[0] again. XOR undoes
    // itself, so Wrap uses the same step.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = d[16 + i] ^ k[i % 32];
    d = std::move(out);
    return true;
  }
  Bytes Wrap(const std::uint8_t* p, std::size_t n) {
    Bytes out;
    if (wechat) {
      out = {0xa1, 0x08};
      // The counter goes up by one per datagram, which is why Wrap is not const. With the 2 bytes
      // before it and the 7 after, it makes up the 13 bytes that Unwrap removes.
      put(out, sn++, 4);
      for (std::uint8_t b : {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30}) out.push_back(b);
    }
    if (key.empty()) {
      out.insert(out.end(), p, p + n);
      return out;
    }
    std::uint8_t salt[16];
    // A fresh salt for each datagram gives each its own keystream; it is sent in the clear because
    // the receiver needs it to compute the same hash.
    RAND_bytes(salt, 16);
    std::uint8_t k[32];
    keystream(key, salt, k);
    out.insert(out.end(), salt, salt + 16);
    for (std::size_t i = 0; i < n; ++i) out.push_back(p[i] ^ k[i % 32]);
    return out;
  }
};

quic::PeerAddress ToPeer(const udp::endpoint& ep) {
  quic::PeerAddress a;
  std::memcpy(&a.ss, ep.data(), ep.size());
  a.len = static_cast<socklen_t>(ep.size());
  return a;
}
// The address is copied before resize, which then sets the length that goes with its family (IPv4
// or IPv6).
udp::endpoint ToEp(const quic::PeerAddress& a) {
  udp::endpoint ep;
  std::memcpy(ep.data(), &a.ss, a.len);
  ep.resize(a.len);
  return ep;
}

// Sockets on several ports feeding one QUIC server; answers leave by the
// socket the peer was last heard on.
class MultiPortPath final : public quic::DatagramPath, public std::enable_shared_from_this<MultiPortPath> {
 public:
  // One unwrapped datagram with its sender, as it waits in the queue between a socket's loop and
  // Receive.
  struct In {
    Bytes data;
    udp::endpoint from;
  };
  MultiPortPath(Ex ex, Disguise d) : ex_(ex), d_(std::move(d)), queue_(ex, 4096) {}
  // Binds every port before any receive loop starts, so a failure returns false with no coroutine
  // running. Position i in ports is the index of the same socket in socks_, counts_ and the values
  // of last_.
  bool Bind(const std::string& ip, const std::vector<std::uint16_t>& ports, bool reuse) {
    for (auto p : ports) {
      auto s = std::make_shared<udp::socket>(ex_);
      boost::system::error_code ec;
      udp::endpoint ep(asio::ip::make_address(ip), p);
      s->open(ep.protocol(), ec);
      if (!ec && reuse) s->set_option(udp::socket::reuse_address(true), ec);
      if (!ec) s->bind(ep, ec);
      if (ec) return false;
      // Send uses the synchronous send_to on these sockets; non-blocking mode makes a full send
      // buffer an error there rather than a stall of the executor's thread.
      s->non_blocking(true, ec);
      socks_.push_back(s);
    }
    // Sized once all sockets are bound, because atomics cannot be moved as a vector would when
    // growing. It must exist before the loops start counting.
    counts_ = std::make_unique<std::atomic<std::uint64_t>[]>(socks_.size());
    for (std::size_t i = 0; i < socks_.size(); ++i) {
      counts_[i] = 0;
      asio::co_spawn(ex_, loop(i), asio::detached);
    }
    return true;
  }
  std::uint16_t port(std::size_t i) const { return socks_[i]->local_endpoint().port(); }
  std::uint64_t count(std::size_t i) const { return counts_[i].load(); }

  Ex executor() const override { return ex_; }
  // Waits for one queued datagram and fills only batch[0], even when the batch has room for more.
  // A datagram larger than the slot is cut to its capacity. A result of 0 means the path is
  // closed.
  Task<std::size_t> Receive(std::span<quic::InDatagram> batch) override {
    if (closed_) co_return 0;
    auto [ec, in] = co_await queue_.async_receive(kTuple);
    if (ec || closed_) co_return 0;
    const std::size_t n = std::min(in.data.size(), batch[0].cap);
    std::memcpy(batch[0].data, in.data.data(), n);
    batch[0].len = n;
    batch[0].from = ToPeer(in.from);
    co_return 1;
  }
  Task<void> Send(std::span<const quic::OutDatagram> batch) override {
    for (const auto& d : batch) {
      if (closed_) co_return;
      const udp::endpoint to = ToEp(d.to);
      auto it = last_.find(to);
      // A peer not heard from yet is answered from the first socket. After a client hops from port
      // index 0 to 2, its answers leave by socket 2 as soon as a datagram has arrived there.
      auto& s = socks_[it == last_.end() ? 0 : it->second];
      Bytes wire = d_.Wrap(d.data, d.len);
      boost::system::error_code ec;
      // The error is dropped: to QUIC a datagram that could not be sent is the same as a lost one.
      s->send_to(asio::buffer(wire), to, 0, ec);
    }
    co_return;
  }
  void Close() override {
    if (closed_) return;
    // Set before the sockets close, so that loops woken by the close see it and end. Closing the
    // queue then wakes a pending Receive.
    closed_ = true;
    for (auto& s : socks_) {
      boost::system::error_code ec;
      s->close(ec);
    }
    queue_.close();
  }
  bool IsClosed() const override { return closed_; }
  quic::PeerAddress LocalAddress() const override { return ToPeer(socks_[0]->local_endpoint()); }

 private:
  Task<void> loop(std::size_t i) {
    // Alive until its socket's last completion, which may come after the server has gone.
    auto self = shared_from_this();
    auto s = socks_[i];
    Bytes buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await s->async_receive_from(asio::buffer(buf), from, kTuple);
      if (ec) {
        if (!s->is_open() || closed_) co_return;
        // An error on a socket that is still open concerns a single receive, so the loop keeps
        // listening.
        continue;
      }
      Bytes d(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (!d_.Unwrap(d)) continue;
      // Counted and recorded only after Unwrap succeeds, so datagrams with a wrong shape neither
      // show in the counters nor change the way back to a peer.
      counts_[i]++;
      last_[from] = i;
      // Never waits: once 4096 datagrams are queued, new ones are dropped, as a full socket buffer
      // would do.
      queue_.try_send(boost::system::error_code{}, In{std::move(d), from});
    }
  }

  Ex ex_;
  Disguise d_;
  std::vector<std::shared_ptr<udp::socket>> socks_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  std::map<udp::endpoint, std::size_t> last_;
  asio::experimental::channel<Ex, void(boost::system::error_code, In)> queue_;
  bool closed_ = false;
};

// Reads exactly n bytes, over as many reads as it takes. An error or an end of stream before that
// gives false, and the callers give up on the stream.
Task<bool> readFull(quic::StreamPtr s, std::uint8_t* p, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    auto r = co_await s->Read(std::span(p + got, n - got));
    if (!r || *r == 0) co_return false;
    got += *r;
  }
  co_return true;
}

Task<bool> writeAll(quic::StreamPtr s, const Bytes& b) {
  auto r = co_await s->Write(b);
  co_return r.has_value();
}

// One UDP message or a fragment of one. The defaults, id 0 and fragment 0 of 1, describe a message
// sent whole.
struct Msg {
  std::uint32_t session = 0;
  std::string host;
  std::uint16_t port = 0, msg_id = 0;
  std::uint8_t frag_id = 0, frag_count = 1;
  Bytes data;
};

// Layout: session 4, host length 2, host, port 2, message id 2, fragment index 1, fragment count
// 1, data length 2, data. That is 14 fixed bytes: a 9-byte host with 5 bytes of data takes 28.
// Lengths are checked before the fields behind them are read, and trailing bytes are refused.
std::optional<Msg> parseMsg(const Bytes& b) {
  if (b.size() < 6) return std::nullopt;
  Msg m;
  m.session = static_cast<std::uint32_t>(be(b.data(), 4));
  const std::size_t h = be(b.data() + 4, 2);
  if (b.size() < 14 + h) return std::nullopt;
  m.host.assign(reinterpret_cast<const char*>(b.data() + 6), h);
  const std::uint8_t* p = b.data() + 6 + h;
  m.port = static_cast<std::uint16_t>(be(p, 2));
  m.msg_id = static_cast<std::uint16_t>(be(p + 2, 2));
  m.frag_id = p[4];
  m.frag_count = p[5];
  const std::size_t d = be(p + 6, 2);
  if (b.size() != 14 + h + d) return std::nullopt;
  m.data.assign(p + 8, p + 8 + d);
  return m;
}

Bytes packMsg(const Msg& m, const std::uint8_t* data, std::size_t n) {
  Bytes b;
  put(b, m.session, 4);
  put(b, m.host.size(), 2);
  b.insert(b.end(), m.host.begin(), m.host.end());
  put(b, m.port, 2);
  put(b, m.msg_id, 2);
  b.push_back(m.frag_id);
  b.push_back(m.frag_count);
  put(b, n, 2);
  b.insert(b.end(), data, data + n);
  return b;
}

// A client's UDP session: the socket facing its targets, and the one fragmented message being
// joined. filled counts the slots of frags that hold data.
struct UdpSession {
  std::shared_ptr<udp::socket> sock;
  std::uint16_t msg_id = 0;
  std::vector<std::optional<Bytes>> frags;
  std::size_t filled = 0;
};

}  // namespace

// Shared by the server object and its coroutines, each of which holds a reference through self, so
// the state outlives the handle while they finish. Other threads read only the atomics, the codes
// under mu, and the path's ports and counts; the rest is touched on ex.
struct HysteriaServer::State : std::enable_shared_from_this<HysteriaServer::State> {
  Ex ex;
  HysteriaServerOptions o;
  std::shared_ptr<MultiPortPath> path;
  std::shared_ptr<quic::Server> server;
  std::vector<quic::ConnPtr> conns;
  std::atomic<std::uint64_t> n_conns{0}, n_frag{0};
  mutable std::mutex mu;
  std::vector<std::uint64_t> codes;
  std::uint32_t next_session = 0;
  bool stopped = false;

  Task<void> acceptLoop() {
    auto self = shared_from_this();
    for (;;) {
      auto c = co_await server->Accept();
      if (!c) co_return;
      conns.push_back(*c);
      n_conns++;
      asio::co_spawn(ex, serveConn(*c), asio::detached);
    }
  }

  // Does the hello on the first stream, then hands each further stream to serveStream. The
  // sessions map belongs to this connection, so one client cannot reach another's sessions by id.
  Task<void> serveConn(quic::ConnPtr c) {
    auto self = shared_from_this();
    asio::co_spawn(ex, watchClose(c), asio::detached);
    auto control = co_await c->AcceptStream(true);
    if (!control) co_return;
    std::uint8_t head[19];
    if (!co_await readFull(*control, head, 19)) co_return;
    // The 19-byte head is a version byte, 16 bytes that are not used here, and the 2-byte length
    // of the authentication bytes that follow.
    Bytes auth(be(head + 17, 2));
    if (!auth.empty() && !co_await readFull(*control, auth.data(), auth.size())) co_return;
    const bool ok = head[0] == 3 && std::string(auth.begin(), auth.end()) == o.auth;
    Bytes hello{static_cast<std::uint8_t>(ok ? 1 : 0)};
    put(hello, o.send_bps, 8);
    put(hello, o.recv_bps, 8);
    const std::string msg = ok ? "" : o.reject_message;
    put(hello, msg.size(), 2);
    hello.insert(hello.end(), msg.begin(), msg.end());
    // A refused client still gets the full hello with its message. No streams or datagrams are
    // served after that.
    if (!co_await writeAll(*control, hello) || !ok) co_return;
    auto sessions = std::make_shared<std::map<std::uint32_t, std::shared_ptr<UdpSession>>>();
    asio::co_spawn(ex, datagrams(c, sessions), asio::detached);
    for (;;) {
      auto s = co_await c->AcceptStream(true);
      if (!s) co_return;
      asio::co_spawn(ex, serveStream(c, *s, sessions), asio::detached);
    }
  }

  Task<void> watchClose(quic::ConnPtr c) {
    auto self = shared_from_this();
    auto e = co_await c->Done();
    // Keeps only codes that the client itself sent, so the server's own close in Stop adds none.
    if (e.remote && e.application) {
      std::lock_guard l(mu);
      codes.push_back(e.code);
    }
  }

  // The request is a kind byte, a 2-byte host length, the host and a 2-byte port. Kind 1 opens a
  // UDP session, for which host and port are read but not used; other kinds are TCP relays.
  Task<void> serveStream(quic::ConnPtr c, quic::StreamPtr s,
                         std::shared_ptr<std::map<std::uint32_t, std::shared_ptr<UdpSession>>> sessions) {
    auto self = shared_from_this();
    std::uint8_t head[3];
    if (!co_await readFull(s, head, 3)) co_return;
    std::string host(be(head + 1, 2), '\0');
    if (!host.empty() && !co_await readFull(s, reinterpret_cast<std::uint8_t*>(host.data()), host.size())) co_return;
    std::uint8_t pb[2];
    if (!co_await readFull(s, pb, 2)) co_return;
    const auto port = static_cast<std::uint16_t>(be(pb, 2));
    auto answer = [](bool ok, std::uint32_t id, const std::string& m) {
      Bytes b{static_cast<std::uint8_t>(ok ? 1 : 0)};
      put(b, id, 4);
      put(b, m.size(), 2);
      b.insert(b.end(), m.begin(), m.end());
      return b;
    };
    if (head[0] == 1) {
      auto sess = std::make_shared<UdpSession>();
      sess->sock = std::make_shared<udp::socket>(ex, udp::endpoint(udp::v4(), 0));
      // Ids start at 1 and run across all connections; TCP answers carry 0 in that field.
      const std::uint32_t id = ++next_session;
      (*sessions)[id] = sess;
      // The session is in the map before the answer leaves, so a datagram sent right after the
      // client reads its id finds it.
      const Bytes ok = answer(true, id, "");
      if (!co_await writeAll(s, ok)) co_return;
      asio::co_spawn(ex, udpBack(c, id, sess), asio::detached);
      std::uint8_t sink[1024];
      // The stream carries no more data that matters; its end is what ends the session. Erasing
      // stops the way out, and closing the socket fails the receive in udpBack, which ends the way
      // back.
      for (;;) {
        auto r = co_await s->Read(sink);
        if (!r || *r == 0) break;
      }
      sessions->erase(id);
      boost::system::error_code ec;
      sess->sock->close(ec);
      co_return;
    }
    tcp::resolver res(ex);
    auto [rec, eps] = co_await res.async_resolve(host, std::to_string(port), kTuple);
    auto sock = std::make_shared<tcp::socket>(ex);
    // Carries a failed lookup into the check below, so lookup and connect failures share one
    // answer.
    boost::system::error_code cec = rec;
    if (!rec) {
      auto [ec, ep] = co_await asio::async_connect(*sock, eps, kTuple);
      cec = ec;
    }
    if (cec) {
      const Bytes no = answer(false, 0, "connect failed: " + cec.message());
      co_await writeAll(s, no);
      s->CancelRead(0);
      (void)s->CloseWrite();
      co_return;
    }
    const Bytes ok = answer(true, 0, "");
    if (!co_await writeAll(s, ok)) co_return;
    // The two directions run apart: toTcp carries client to target, the loop below target to
    // client, and either may end first.
    asio::co_spawn(ex, toTcp(s, sock), asio::detached);
    Bytes buf(32768);
    for (;;) {
      auto [ec, n] = co_await sock->async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
      auto w = co_await s->Write(std::span<const std::uint8_t>(buf.data(), n));
      if (!w) break;
    }
    (void)s->CloseWrite();
  }

  Task<void> toTcp(quic::StreamPtr s, std::shared_ptr<tcp::socket> sock) {
    auto self = shared_from_this();
    Bytes buf(32768);
    for (;;) {
      auto r = co_await s->Read(buf);
      if (!r || *r == 0) break;
      auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(buf.data(), *r), kTuple);
      if (ec) break;
    }
    boost::system::error_code ec;
    // Passes on only the end of the client's data. The target can still answer, which the loop in
    // serveStream keeps relaying.
    sock->shutdown(tcp::socket::shutdown_send, ec);
  }

  // Client datagrams: joined per session, then sent on to their target.
  Task<void> datagrams(quic::ConnPtr c,
                       std::shared_ptr<std::map<std::uint32_t, std::shared_ptr<UdpSession>>> sessions) {
    auto self = shared_from_this();
    for (;;) {
      auto d = co_await c->ReceiveDatagram();
      if (!d) co_return;
      auto m = parseMsg(*d);
      if (!m) continue;
      auto it = sessions->find(m->session);
      if (it == sessions->end()) continue;
      auto& sess = *it->second;
      Bytes whole;
      if (m->frag_count <= 1) {
        whole = std::move(m->data);
      } else {
        // The index picks a slot in frags, so it must be below the count.
        if (m->frag_id >= m->frag_count) continue;
        // Only one message per session is being joined. A new id or count discards an unfinished
        // one, and its missing pieces are not waited for.
        if (m->msg_id != sess.msg_id || sess.frags.size() != m->frag_count) {
          sess.msg_id = m->msg_id;
          sess.frags.assign(m->frag_count, std::nullopt);
          sess.filled = 0;
        }
        if (sess.frags[m->frag_id]) continue;
        sess.frags[m->frag_id] = std::move(m->data);
        // Fragments may come in any order: with indices 2, 0, 1 filled goes 1, 2, 3, and the third
        // completes the message, joined by index. Repeats were skipped above, so they cannot raise
        // the count.
        if (++sess.filled < sess.frags.size()) continue;
        for (auto& f : sess.frags) whole.insert(whole.end(), f->begin(), f->end());
        // With frags empty, the size check above makes the next fragment start a new message,
        // whatever its id.
        sess.frags.clear();
        sess.msg_id = 0;
        n_frag++;
      }
      udp::resolver res(ex);
      // Restricted to IPv4 because the session's socket was opened as IPv4.
      auto [ec, eps] = co_await res.async_resolve(udp::v4(), m->host, std::to_string(m->port), kTuple);
      if (ec || eps.empty()) continue;
      boost::system::error_code sec;
      sess.sock->send_to(asio::buffer(whole), *eps.begin(), 0, sec);
    }
  }

  // Answers of a session's target back to the client, in fragments when
  // too large for one datagram.
  Task<void> udpBack(quic::ConnPtr c, std::uint32_t id, std::shared_ptr<UdpSession> sess) {
    auto self = shared_from_this();
    Bytes buf(65536);
    static std::atomic<std::uint16_t> ids{1};
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await sess->sock->async_receive_from(asio::buffer(buf), from, kTuple);
      if (ec) co_return;
      Msg m;
      m.session = id;
      m.host = from.address().to_string();
      m.port = from.port();
      Bytes one = packMsg(m, buf.data(), n);
      if (one.size() <= c->MaxDatagramSize()) {
        (void)c->SendDatagram(one);
        continue;
      }
      // Payload bytes per fragment after the 14 fixed bytes and the host. With a limit of 1200 and
      // a 9-byte host, room is 1177; 3000 bytes then give (3000 + 1176) / 1177 = 3 fragments of
      // 1177, 1177 and 646.
      const std::size_t room = c->MaxDatagramSize() - 14 - m.host.size();
      const std::size_t count = (n + room - 1) / room;
      m.msg_id = ids++;
      // Whole messages carry id 0, so fragmented ones skip it when the 16-bit counter wraps.
      if (m.msg_id == 0) m.msg_id = ids++;
      m.frag_count = static_cast<std::uint8_t>(count);
      for (std::size_t i = 0; i < count; ++i) {
        m.frag_id = static_cast<std::uint8_t>(i);
        const std::size_t off = i * room;
        (void)c->SendDatagram(packMsg(m, buf.data() + off, std::min(room, n - off)));
      }
    }
  }
};

// Binds first and returns nullptr if that fails, before any QUIC server exists. The accept loop
// begins only once the server is in the state.
std::shared_ptr<HysteriaServer> HysteriaServer::Start(Ex ex, HysteriaServerOptions o) {
  auto st = std::make_shared<State>();
  st->ex = ex;
  st->o = o;
  Disguise d;
  d.key = o.obfs;
  d.wechat = o.wechat;
  st->path = std::make_shared<MultiPortPath>(ex, d);
  if (!st->path->Bind(o.ip, o.ports, o.reuse_address)) return nullptr;
  auto cfg = QuicServerConfig(o.alpn);
  cfg.enable_datagrams = true;
  cfg.max_incoming_streams = o.max_streams;
  st->server = quic::Server::Listen(st->path, cfg);
  asio::co_spawn(ex, st->acceptLoop(), asio::detached);
  return std::make_shared<HysteriaServer>(st);
}

HysteriaServer::~HysteriaServer() { Stop(); }

// Does the closing on ex, where the connections are used, and waits for it. Each call needs ex to
// be running on another thread, even a repeated one such as from the destructor: called on ex's
// only thread, it would wait for itself.
void HysteriaServer::Stop() {
  auto st = s_;
  std::promise<void> done;
  auto f = done.get_future();
  // done can be captured by reference because this call does not return before set_value has run.
  asio::post(st->ex, [st, &done] {
    if (!st->stopped) {
      st->stopped = true;
      for (auto& c : st->conns) c->CloseWithError(0, "");
      st->conns.clear();
      st->server->Close();
      // The path closes last, as the server and its connections send through it.
      st->path->Close();
    }
    done.set_value();
  });
  f.wait();
}

// Asks the socket, so a requested port 0 shows as the one the system chose. Read it before Stop: a
// closed socket has no local endpoint and the call throws.
std::uint16_t HysteriaServer::port() const { return s_->path->port(0); }
std::uint16_t HysteriaServer::port_at(std::size_t i) const { return s_->path->port(i); }
std::uint64_t HysteriaServer::connections() const { return s_->n_conns.load(); }
std::uint64_t HysteriaServer::fragmented_in() const { return s_->n_frag.load(); }
std::uint64_t HysteriaServer::datagrams_from(std::size_t i) const { return s_->path->count(i); }
// Returns a copy made under the lock, since watchClose may add a code on ex meanwhile.
std::vector<std::uint64_t> HysteriaServer::close_codes() const {
  std::lock_guard l(s_->mu);
  return s_->codes;
}

}  // namespace kalvento::testing
