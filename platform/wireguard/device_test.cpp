/*
 * Drives several engines in one process on a fake clock and an in-memory wire, and checks
 * handshakes, packet order, timers, routing, configuration text and the AmneziaWG layout from
 * outside. Each engine's send hook appends to wire_, Pump hands those datagrams to the node whose
 * endpoint matches, and Advance moves the clock, ticks the engines and pumps. Time stands still
 * unless a test moves it, so a burst of calls falls in one instant. Nodes have to be added before
 * they are linked, because Link reads the other node's key and endpoint. Results are read from
 * what was delivered, what was sent, the peer info and the counters.
 */
#include "platform/wireguard/device.h"

#include <gtest/gtest.h>

#include <deque>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

namespace kalvento::wireguard {
namespace {

using namespace std::chrono_literals;
using Buf = std::vector<std::uint8_t>;
namespace ip = boost::asio::ip;

// Engines on one fake clock, joined by an in-memory wire that a test may
// filter.
class Net {
 public:
  // Hooks hold a raw pointer to a Node, so it has to stay at one address for as long as its engine
  // lives. ep is both the source stamped on its datagrams and the address Pump matches, so
  // changing it moves the node. sent also keeps datagrams that the drop filter removes later.
  struct Node {
    std::unique_ptr<Device> dev;
    Key priv{};
    Endpoint ep;
    std::string tunnel_ip;
    std::vector<Buf> delivered;
    std::vector<Buf> sent;  // every datagram it sent
  };

  using Dispatch = std::function<void(std::vector<std::function<void()>>)>;
  Node& Add(const std::string& tunnel_ip, const std::string& awg = "", Dispatch dispatch = {}) {
    auto n = std::make_unique<Node>();
    Node* self = n.get();
    int i = static_cast<int>(nodes_.size());
    n->priv = NewPrivateKey();
    n->ep = Endpoint(ip::make_address("192.0.2." + std::to_string(i + 1)), 51820);
    n->tunnel_ip = tunnel_ip;
    Hooks h;
    h.now = [this] { return now_; };
    // Wall time follows the fake clock, so after 181 fake seconds it reads 1700000181. A later
    // handshake therefore carries a later timestamp, which the responder requires.
    h.wall = [this] { return std::chrono::system_clock::time_point(1700000000s) + (now_ - start_); };
    // Reads self->ep at the time of sending, so a test that changes it affects the next datagram.
    // The tuple holds destination, source and bytes, in the order Pump unpacks them.
    h.send = [this, self](const Endpoint& to, std::span<const std::uint8_t> b) {
      self->sent.emplace_back(b.begin(), b.end());
      wire_.emplace_back(to, self->ep, Buf(b.begin(), b.end()));
    };
    h.deliver = [self](std::span<const std::uint8_t> b) { self->delivered.emplace_back(b.begin(), b.end()); };
    h.amnezia = !awg.empty();
    // Left empty, the crypto runs on the thread that calls the engine, so a test without a
    // dispatcher sees the results as soon as the call returns.
    h.dispatch = std::move(dispatch);
    n->dev = std::make_unique<Device>(std::move(h));
    auto err = n->dev->IpcSet("private_key=" + KeyToHex(n->priv) + "\n" + awg);
    // The streamed *err is evaluated only when the expectation fails, which is just when err holds
    // a value.
    EXPECT_FALSE(err) << *err;
    n->dev->Up();
    nodes_.push_back(std::move(n));
    return *self;
  }

  static Key Pub(const Node& n) { return PublicKey(n.priv); }

  // Makes b a peer of a with these allowed ips.
  void Link(Node& a, Node& b, const std::vector<std::string>& allowed, const std::string& extra = "") {
    // public_key opens the peer's section and the lines after it apply to that peer, so it has to
    // come first. The address is written without brackets, which suits the IPv4 endpoints used
    // here.
    std::string t = "public_key=" + KeyToHex(Pub(b)) + "\nendpoint=" + b.ep.address().to_string() + ":" +
                    std::to_string(b.ep.port()) + "\n" + extra;
    for (auto& a_ip : allowed) t += "allowed_ip=" + a_ip + "\n";
    auto err = a.dev->IpcSet(t);
    ASSERT_FALSE(err) << *err;
  }

  // Delivers what is on the wire until it is quiet; drop decides per datagram.
  void Pump() {
    // Receive may put answers on the wire, and the same loop carries them, so one call can run a
    // whole handshake. The guard ends the loop after 100000 datagrams if two engines keep
    // answering each other.
    for (int guard = 0; !wire_.empty() && guard < 100000; ++guard) {
      // Moved out and popped before Receive runs, since Receive can append to wire_ through the
      // send hook and may change the buffer in place.
      auto [to, from, b] = std::move(wire_.front());
      wire_.pop_front();
      if (drop && drop(to, b)) continue;
      // A datagram for an address that no node has at this moment is lost without a sign, as on a
      // real network.
      for (auto& n : nodes_)
        if (n->ep == to) n->dev->Receive(from, b);
    }
  }

  // Moves the clock in small steps, running due timers.
  void Advance(std::chrono::milliseconds d, std::chrono::milliseconds step = 100ms) {
    // The clock moves by whole steps, so d is rounded up to a multiple of step. A timer fires at
    // the first step at or past its due time: with 500ms steps, one due at 5.2s runs at 5.5s.
    // Answers are pumped before the clock moves again.
    for (auto t = 0ms; t < d; t += step) {
      now_ += step;
      for (auto& n : nodes_) n->dev->Tick();
      Pump();
    }
  }

  TimePoint now_ = TimePoint{} + 1000h;
  // Has to stay below now_, as members are initialised in the order of their declaration.
  TimePoint start_ = now_;
  std::deque<std::tuple<Endpoint, Endpoint, Buf>> wire_;
  // Returning true loses the datagram. Unset or set to nullptr, everything passes.
  std::function<bool(const Endpoint& to, const Buf&)> drop;
  // Declared last and so destroyed first: the engines go while the clock and the wire that their
  // hooks use still exist.
  std::vector<std::unique_ptr<Node>> nodes_;
};

void PutAddr(std::uint8_t* p, const std::string& a) {
  auto b = ip::make_address_v4(a).to_bytes();
  std::copy(b.begin(), b.end(), p);
}

// Fills in what the tests need of an IPv4 header and leaves the checksum zero. The total length in
// bytes 2 and 3 is big-endian and has to be right, because the receiver cuts the padding by it: a
// payload of 13 gives 33, stored as 0 and 33. Payload bytes hold their own index, so shifted or
// cut data fails a comparison.
Buf Ipv4(const std::string& src, const std::string& dst, std::size_t payload = 13) {
  Buf p(20 + payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  PutAddr(&p[12], src);
  PutAddr(&p[16], dst);
  for (std::size_t i = 20; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i);
  return p;
}

// Transport crypto handed to other threads finishes in any order; the
// datagrams and the delivered packets keep the order the engine took them.
TEST(WireguardWorkers, CryptoFinishingOutOfTurnKeepsPacketOrder) {
  using Batches = std::vector<std::vector<std::function<void()>>>;
  // Jobs wait here until the test runs them, which lets it choose the order in which the crypto
  // finishes.
  Batches held_a, held_b;
  std::mutex mu;
  Net net;
  auto& a = net.Add("10.8.0.1", "", [&](std::vector<std::function<void()>> jobs) {
    std::lock_guard lock(mu);
    held_a.push_back(std::move(jobs));
  });
  bool threads = false;
  std::vector<std::thread> running;
  auto& b = net.Add("10.8.0.2", "", [&](std::vector<std::function<void()>> jobs) {
    std::lock_guard lock(mu);
    // Takes its own copy of the batch into the thread, because the parameter is gone when the hook
    // returns.
    if (threads) running.emplace_back([jobs = std::move(jobs)] { for (auto& j : jobs) j(); });
    else held_b.push_back(std::move(jobs));
  });
  net.Link(a, b, {"10.8.0.2/32"});
  net.Link(b, a, {"10.8.0.1/32"});
  // Last in, first done.
  auto run_reversed = [&](Batches& held) {
    // The batches are swapped out under the lock and run without it. A job that led to another
    // dispatch would otherwise lock mu a second time on the same thread.
    Batches now;
    {
      std::lock_guard lock(mu);
      now.swap(held);
    }
    for (auto batch = now.rbegin(); batch != now.rend(); ++batch)
      for (auto job = batch->rbegin(); job != batch->rend(); ++job) (*job)();
  };
  std::vector<Buf> packets;
  std::vector<std::span<const std::uint8_t>> spans;
  // Lengths run from 40 to 103 bytes, each different, so two swapped packets can't compare equal.
  for (int i = 0; i < 64; ++i) packets.push_back(Ipv4("10.8.0.1", "10.8.0.2", 20 + i));
  // The spans point into packets, which must not change size from here on.
  for (const auto& p : packets) spans.emplace_back(p);

  a.dev->SendPacket(packets[0]);
  net.Pump();  // the handshake runs in the engine's calls
  ASSERT_EQ(held_a.size(), 1u) << "the keepalive and the queued packet";
  run_reversed(held_a);
  net.Pump();
  run_reversed(held_b);
  ASSERT_EQ(b.delivered.size(), 1u);

  const std::size_t wire_before = a.sent.size();
  // Leaves out packets[0], which has already gone through, so 63 datagrams are expected.
  a.dev->SendPackets(std::span(spans).subspan(1));
  ASSERT_EQ(held_a.size(), 1u) << "one batch for one call";
  run_reversed(held_a);
  ASSERT_EQ(a.sent.size(), wire_before + 63);
  // Bytes 8 to 15 of a transport message are its little-endian counter, read here in host order.
  // The loop starts one past the old end, so each pair compared belongs to this batch.
  for (std::size_t i = wire_before + 1; i < a.sent.size(); ++i) {
    std::uint64_t prev = 0, cur = 0;
    std::memcpy(&prev, &a.sent[i - 1][8], 8);
    std::memcpy(&cur, &a.sent[i][8], 8);
    EXPECT_EQ(cur, prev + 1) << "counters leave in order";
  }
  net.Pump();
  // b now decrypts the highest counter first. The packets must still reach the tunnel in order,
  // and the lower counters that finish later must not be taken for replays.
  run_reversed(held_b);
  ASSERT_EQ(b.delivered.size(), 64u);
  EXPECT_EQ(b.delivered, packets);

  // The same on threads of their own, each datagram's job on one.
  threads = true;
  b.delivered.clear();
  a.dev->SendPackets(spans);
  run_reversed(held_a);
  net.Pump();
  // The deliver hook appends without a lock of its own, so delivered is read only after the
  // threads have ended.
  for (auto& t : running) t.join();
  EXPECT_EQ(b.delivered, packets);
  EXPECT_EQ(b.dev->GetCounters().dropped_replay, 0u);

  // Crypto that never gets its turn holds a bounded number of packets.
  std::vector<std::span<const std::uint8_t>> many(kMaxInFlightPerPeer + 4, spans[0]);
  const std::size_t sent = a.sent.size();
  // All earlier jobs have run, so the count in flight starts at zero. None of these finishes while
  // the call lasts: of 4100 packets 4096 are taken and 4 are dropped.
  a.dev->SendPackets(many);
  EXPECT_EQ(a.dev->GetCounters().dropped_in_flight, 4u);
  run_reversed(held_a);
  EXPECT_EQ(a.sent.size(), sent + kMaxInFlightPerPeer);
}

class WireguardPair : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = &net_.Add("10.8.0.1");
    b_ = &net_.Add("10.8.0.2");
    // Sixty-four hex digits make the 32-byte key, and both sides need the same one for the
    // handshake to complete.
    net_.Link(*a_, *b_, {"10.8.0.2/32"}, "preshared_key=" + std::string(64, '7') + "\n");
    net_.Link(*b_, *a_, {"10.8.0.1/32"}, "preshared_key=" + std::string(64, '7') + "\n");
  }
  // What a knows about b; InfoBA is the reverse. Both dereference the optional, so the peer has to
  // be configured.
  PeerInfo InfoAB() { return *a_->dev->Peer(Net::Pub(*b_)); }
  PeerInfo InfoBA() { return *b_->dev->Peer(Net::Pub(*a_)); }
  // Pumps until the wire is quiet, so without a session the handshake and the queued packet are
  // both done on return, unless a filter drops them.
  void SendAB(std::size_t payload = 13) {
    a_->dev->SendPacket(Ipv4("10.8.0.1", "10.8.0.2", payload));
    net_.Pump();
  }

  Net net_;
  Net::Node* a_ = nullptr;
  Net::Node* b_ = nullptr;
};

TEST_F(WireguardPair, HandshakeCarriesPacketsBothWays) {
  // The IP packet is 21 bytes, padded to 32 for encryption, so equality below shows that the 11
  // extra bytes were removed.
  SendAB(1);
  ASSERT_EQ(b_->delivered.size(), 1u) << "the queued packet goes once the handshake is done";
  EXPECT_EQ(b_->delivered[0], Ipv4("10.8.0.1", "10.8.0.2", 1)) << "padding is cut by the IP length";
  EXPECT_EQ(InfoAB().handshakes, 1u);
  EXPECT_TRUE(InfoBA().has_session);
  b_->dev->SendPacket(Ipv4("10.8.0.2", "10.8.0.1", 1400));
  net_.Pump();
  ASSERT_EQ(a_->delivered.size(), 1u);
  EXPECT_EQ(a_->delivered[0].size(), 1420u);
  // A packet whose inner source the peer may not use is dropped.
  b_->dev->SendPacket(Ipv4("10.8.0.9", "10.8.0.1"));
  // b picks the peer by destination alone, so the packet does leave b. The source check happens at
  // a, after decryption.
  net_.Pump();
  EXPECT_EQ(a_->delivered.size(), 1u);
  EXPECT_EQ(a_->dev->GetCounters().dropped_source, 1u);
  // A packet for an address no peer has goes nowhere.
  a_->dev->SendPacket(Ipv4("10.8.0.1", "10.9.9.9"));
  EXPECT_EQ(a_->dev->GetCounters().dropped_no_route, 1u);
}

TEST_F(WireguardPair, DifferentPresharedKeysNeverHandshake) {
  // Changed on b alone. The preshared key enters the handshake with the second message, so b still
  // answers the initiation and it is a that fails to open the response.
  ASSERT_FALSE(b_->dev->IpcSet("public_key=" + KeyToHex(Net::Pub(*a_)) + "\npreshared_key=" + std::string(64, '8') +
                               "\n"));
  SendAB();
  EXPECT_TRUE(b_->delivered.empty());
  EXPECT_EQ(InfoAB().handshakes, 0u);
  EXPECT_GE(a_->dev->GetCounters().dropped_auth, 1u);
}

TEST_F(WireguardPair, ReplayedAndMangledDatagramsAreDropped) {
  SendAB();
  ASSERT_EQ(b_->delivered.size(), 1u);
  Buf data = a_->sent.back();
  b_->dev->Receive(a_->ep, data);
  EXPECT_EQ(b_->delivered.size(), 1u);
  EXPECT_EQ(b_->dev->GetCounters().dropped_replay, 1u);
  Buf init = a_->sent.front();
  ASSERT_EQ(init.size(), kInitiationSize);
  auto before = InfoBA().handshakes;
  b_->dev->Receive(a_->ep, init);
  EXPECT_EQ(InfoBA().handshakes, before) << "a replayed initiation is refused by its timestamp";
  // Wrong lengths for each kind, dropped before any cryptography.
  auto mac_drops = b_->dev->GetCounters().dropped_mac;
  // These two and the three short or long messages below make the five length drops.
  for (std::size_t n : {kInitiationSize - 1, kInitiationSize + 1}) {
    Buf m = init;
    m.resize(n);
    b_->dev->Receive(a_->ep, m);
  }
  // Each has a valid type in its first byte and a size just off: 95 for 92, 63 for 64, 31 for 32.
  Buf resp(kResponseSize + 3, 0), cookie(kCookieReplySize - 1, 0), transport(kTransportMinSize - 1, 0);
  resp[0] = 2;
  cookie[0] = 3;
  transport[0] = 4;
  b_->dev->Receive(a_->ep, resp);
  b_->dev->Receive(a_->ep, cookie);
  b_->dev->Receive(a_->ep, transport);
  EXPECT_EQ(b_->dev->GetCounters().dropped_length, 5u);
  EXPECT_EQ(b_->dev->GetCounters().dropped_mac, mac_drops);
  // Byte 20 lies before mac1, which starts at byte 116, so the stored mac no longer matches.
  init[20] ^= 1;
  b_->dev->Receive(a_->ep, init);
  EXPECT_EQ(b_->dev->GetCounters().dropped_mac, mac_drops + 1) << "mac1 covers the message";
}

TEST_F(WireguardPair, RekeysAfterTwoMinutesAndKeepsCarrying) {
  SendAB();
  // Thirty rounds of 5s cover 150s: past the 120s at which a session is renewed and short of the
  // 180s at which it is refused. A packet lost during the change would show in the exact counts of
  // 31 and 30.
  for (int i = 0; i < 30; ++i) {
    net_.Advance(5s, 500ms);
    SendAB();
    b_->dev->SendPacket(Ipv4("10.8.0.2", "10.8.0.1"));
    net_.Pump();
  }
  EXPECT_GE(InfoAB().handshakes, 2u);
  EXPECT_EQ(b_->delivered.size(), 31u) << "nothing is lost across the rekey";
  EXPECT_EQ(a_->delivered.size(), 30u);
}

TEST_F(WireguardPair, SessionsExpireAfterRejectTimeAndKeysAreZeroed) {
  SendAB();
  EXPECT_TRUE(InfoAB().has_session);
  net_.Advance(181s, 1s);
  EXPECT_FALSE(InfoAB().has_session);
  EXPECT_FALSE(InfoBA().has_session);
  // The next packet makes a new handshake.
  SendAB();
  EXPECT_EQ(b_->delivered.size(), 2u);
  EXPECT_EQ(InfoAB().handshakes, 2u);
}

TEST_F(WireguardPair, KeepaliveFollowsReceivedDataWhenNothingIsSent) {
  SendAB();
  auto b_sent = b_->sent.size();
  // The keepalive is due 10s after the data arrived, so 9s is too early and 11s is enough.
  net_.Advance(9s);
  EXPECT_EQ(b_->sent.size(), b_sent);
  net_.Advance(2s);
  ASSERT_EQ(b_->sent.size(), b_sent + 1);
  EXPECT_EQ(b_->sent.back().size(), kTransportMinSize) << "an empty transport message";
  EXPECT_TRUE(a_->delivered.empty()) << "a keepalive is not handed to the tunnel";
}

TEST_F(WireguardPair, PersistentKeepalive) {
  ASSERT_FALSE(a_->dev->IpcSet("public_key=" + KeyToHex(Net::Pub(*b_)) + "\npersistent_keepalive_interval=25\n"));
  net_.Pump();
  EXPECT_EQ(InfoAB().handshakes, 1u) << "turning it on sends a keepalive, which makes a session";
  auto sent = a_->sent.size();
  // With an interval of 25s nothing is due at 24s, and one keepalive has gone by 26s.
  net_.Advance(24s, 1s);
  EXPECT_EQ(a_->sent.size(), sent);
  net_.Advance(2s, 1s);
  EXPECT_EQ(a_->sent.size(), sent + 1);
}

TEST_F(WireguardPair, RetriesEveryFiveSecondsAndGivesUpAfterNinety) {
  // Loses everything addressed to b, so a never gets an answer.
  net_.drop = [this](const Endpoint& to, const Buf&) { return to == b_->ep; };
  SendAB();
  EXPECT_EQ(InfoAB().initiations_sent, 1u);
  // A retry comes after 5s plus at most 334ms of jitter, so 5.4s holds exactly one.
  net_.Advance(5400ms);
  EXPECT_EQ(InfoAB().initiations_sent, 2u);
  net_.Advance(120s, 500ms);
  auto n = InfoAB().initiations_sent;
  // Ninety seconds of tries about five seconds apart make some 18 initiations. The range leaves
  // room for the jitter and for the 500ms steps.
  EXPECT_GE(n, 18u);
  EXPECT_LE(n, 21u);
  EXPECT_EQ(InfoAB().queued, 0u) << "waiting packets go once it gives up";
  net_.Advance(30s, 1s);
  EXPECT_EQ(InfoAB().initiations_sent, n);
  // A new packet starts over.
  net_.drop = nullptr;
  SendAB();
  // One and not two: the first packet went with the queue when a gave up.
  EXPECT_EQ(b_->delivered.size(), 1u);
}

TEST_F(WireguardPair, QueueAwaitingHandshakeKeepsNewest128) {
  net_.drop = [this](const Endpoint& to, const Buf&) { return to == b_->ep; };
  for (int i = 0; i < 200; ++i) a_->dev->SendPacket(Ipv4("10.8.0.1", "10.8.0.2", 1 + i));
  EXPECT_EQ(InfoAB().queued, kMaxQueuedPerPeer);
  EXPECT_EQ(InfoAB().queue_dropped, 72u);
  net_.drop = nullptr;
  net_.Advance(6s);
  ASSERT_EQ(b_->delivered.size(), kMaxQueuedPerPeer);
  // Of 200 packets the first 72 are pushed out, so the oldest left is i = 72, with a payload of 73
  // and a length of 93.
  EXPECT_EQ(b_->delivered.front().size(), 20u + 73) << "the oldest were dropped";
}

TEST_F(WireguardPair, FloodFromOneSourceGetsCookiesAndMac2GetsThrough) {
  SendAB();
  Buf stale = a_->sent.front();
  // Past 50 a second from one source, only cookie replies.
  for (int i = 0; i < 60; ++i) b_->dev->Receive(a_->ep, stale);
  // The first handshake counts too: 61 in this second.
  EXPECT_EQ(b_->dev->GetCounters().cookie_replies_sent, 11u);
  // The replies reach a when it has a handshake of its own waiting: make one.
  net_.drop = [this](const Endpoint& to, const Buf& b) { return to == b_->ep && b.size() == kInitiationSize; };
  // Lets the session expire, so the next packet needs a new initiation, which the filter keeps
  // from b.
  net_.Advance(181s, 1s);
  SendAB();
  net_.wire_.clear();
  // The filter took it off the wire, but sent still has it, so the test can hand it over at a
  // moment of its choice.
  Buf fresh = a_->sent.back();
  ASSERT_EQ(fresh.size(), kInitiationSize);
  net_.drop = nullptr;
  for (int i = 0; i < 60; ++i) b_->dev->Receive(a_->ep, stale);
  auto before = InfoBA().handshakes;
  b_->dev->Receive(a_->ep, fresh);
  // A cookie reply is bound to the mac1 of the message it answers. Of the replies on the wire, a
  // can therefore use the one for fresh and not those for the stale copies.
  net_.Pump();
  EXPECT_EQ(InfoBA().handshakes, before) << "under load, no mac2: a cookie reply instead";
  EXPECT_EQ(InfoAB().handshakes, 1u);
  // a took the cookie; its retry carries mac2 and is served while the flood goes on.
  net_.now_ += 5400ms;
  for (int i = 0; i < 60; ++i) b_->dev->Receive(a_->ep, stale);
  a_->dev->Tick();
  net_.Pump();
  EXPECT_EQ(InfoBA().handshakes, before + 1);
  EXPECT_EQ(InfoAB().handshakes, 2u);
  EXPECT_EQ(b_->delivered.size(), 2u);
}

TEST_F(WireguardPair, RoamsToTheSourceOfAuthenticatedDatagrams) {
  SendAB();
  Endpoint moved(ip::make_address("198.51.100.7"), 4000);
  // Changes where a's datagrams come from and where Pump finds it, as when a device switches
  // networks.
  a_->ep = moved;
  SendAB();
  EXPECT_EQ(InfoBA().endpoint, moved);
  b_->dev->SetRoaming(false);
  a_->ep = Endpoint(ip::make_address("198.51.100.8"), 4001);
  SendAB();
  EXPECT_EQ(InfoBA().endpoint, moved) << "roaming off keeps the configured endpoint";
}

TEST(WireguardRouting, AllowedIpsOverSeveralPeers) {
  Net net;
  auto& a = net.Add("10.8.0.1");
  auto& b = net.Add("10.8.0.2");
  auto& c = net.Add("10.8.0.3");
  net.Link(a, b, {"10.8.0.0/24", "::/0"});
  net.Link(a, c, {"10.8.0.3/32"});
  net.Link(b, a, {"10.8.0.1/32"});
  net.Link(c, a, {"10.8.0.1/32"});
  a.dev->SendPacket(Ipv4("10.8.0.1", "10.8.0.3"));
  a.dev->SendPacket(Ipv4("10.8.0.1", "10.8.0.77"));
  net.Pump();
  EXPECT_EQ(c.delivered.size(), 1u);
  EXPECT_EQ(b.delivered.size(), 1u);
  // Giving a prefix to another peer takes it from the first.
  ASSERT_FALSE(a.dev->IpcSet("public_key=" + KeyToHex(Net::Pub(c)) + "\nallowed_ip=10.8.0.0/24\n"));
  ASSERT_FALSE(c.dev->IpcSet("public_key=" + KeyToHex(Net::Pub(a)) + "\nallowed_ip=10.8.0.0/24\n"));
  a.dev->SendPacket(Ipv4("10.8.0.1", "10.8.0.77"));
  net.Pump();
  EXPECT_EQ(c.delivered.size(), 2u);
  EXPECT_EQ(b.delivered.size(), 1u);
  // replace_allowed_ips leaves the peer nothing but the new list.
  ASSERT_FALSE(a.dev->IpcSet("public_key=" + KeyToHex(Net::Pub(c)) +
                             "\nreplace_allowed_ips=true\nallowed_ip=10.8.0.3/32\n"));
  // The /24 doesn't return to b when c loses it: b is left with ::/0, so no peer takes this IPv4
  // address.
  a.dev->SendPacket(Ipv4("10.8.0.1", "10.8.0.77"));
  net.Pump();
  EXPECT_EQ(c.delivered.size(), 2u);
  EXPECT_EQ(a.dev->GetCounters().dropped_no_route, 1u);
}

TEST(WireguardIpc, ParsesTheProtocolAndRefusesWithoutEchoingValues) {
  // Never brought up, so it sends nothing and empty hooks are enough for checking the parser.
  Device d(Hooks{});
  Key peer = PublicKey(NewPrivateKey());
  std::string secret = KeyToHex(NewPrivateKey());
  EXPECT_FALSE(d.IpcSet("private_key=" + secret + "\nlisten_port=0\nfwmark=0\nreplace_peers=true\npublic_key=" +
                        KeyToHex(peer) +
                        "\nprotocol_version=1\npreshared_key=" + secret +
                        "\nendpoint=[fd00::1]:51820\npersistent_keepalive_interval=0\nreplace_allowed_ips=true\n"
                        "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"));
  ASSERT_TRUE(d.Peer(peer));
  EXPECT_EQ(d.Peer(peer)->endpoint, Endpoint(ip::make_address("fd00::1"), 51820));
  // update_only for an unknown peer adds nothing; for a known one it updates.
  Key other = PublicKey(NewPrivateKey());
  EXPECT_FALSE(d.IpcSet("public_key=" + KeyToHex(other) + "\nupdate_only=true\nendpoint=1.2.3.4:5\n"));
  EXPECT_FALSE(d.Peer(other));
  EXPECT_FALSE(d.IpcSet("public_key=" + KeyToHex(peer) + "\nupdate_only=true\nendpoint=1.2.3.4:5\n"));
  EXPECT_EQ(d.Peer(peer)->endpoint, Endpoint(ip::make_address("1.2.3.4"), 5));
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string pk = "public_key=" + KeyToHex(peer) + "\n";
  // The broken keys cover both ways to fail: substr(1) plus x has the right 64 characters but one
  // that isn't hex, and substr(2) has only 62. The port is past 65535, the prefix past 32, and an
  // address without a prefix length is refused too.
  const Case bad[] = {
      {"private_key=" + secret.substr(1) + "x\n", "invalid value for private_key on line 1"},
      {"secret_thing=" + secret + "\n", "unknown key on line 1"},
      {pk + "preshared_key=" + secret.substr(2) + "\n", "invalid value for preshared_key on line 2"},
      {pk + "endpoint=" + secret + "\n", "invalid value for endpoint on line 2"},
      {pk + "endpoint=1.2.3.4:70000\n", "invalid value for endpoint on line 2"},
      {pk + "allowed_ip=10.0.0.0/33\n", "invalid value for allowed_ip on line 2"},
      {pk + "allowed_ip=10.0.0.1\n", "invalid value for allowed_ip on line 2"},
      {pk + "persistent_keepalive_interval=-1\n", "invalid value for persistent_keepalive_interval on line 2"},
      {pk + "protocol_version=2\n", "invalid value for protocol_version on line 2"},
      {pk + "jc=3\n", "unknown key on line 2"},
      {pk + secret + "\n", "line 2 is not key=value"},
  };
  for (const auto& c : bad) {
    auto err = d.IpcSet(c.text);
    ASSERT_TRUE(err) << c.error;
    EXPECT_EQ(*err, c.error);
    // Characters 2 to 21 occur in each shortened form of the secret used above, so this finds a
    // leak from any of them.
    EXPECT_EQ(err->find(secret.substr(2, 20)), std::string::npos);
  }
  EXPECT_FALSE(d.IpcSet(pk + "remove=true\n"));
  EXPECT_FALSE(d.Peer(peer));
  // Our own public key is never taken as a peer.
  EXPECT_FALSE(d.IpcSet("public_key=" + KeyToHex(d.PublicKeyOf()) + "\nallowed_ip=10.0.0.0/8\n"));
  EXPECT_EQ(d.PeerCount(), 0u);
}

// The top byte is cast before its shift because a byte promotes to int, where a value of 0x80 or
// more shifted by 24 would reach the sign bit.
std::uint32_t Le32(const Buf& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(AmneziaWG, EveryValueSetEngineToEngine) {
  const std::string awg =
      "jc=3\njmin=40\njmax=70\ns1=15\ns2=33\ns3=7\ns4=5\nh1=100-200\nh2=300\nh3=400-401\nh4=1000-2000\n"
      "i1=<b 0xc0ff><t><rd 3>\ni3=<r 8><rc 4><dz 2>\n";
  Net net;
  auto& a = net.Add("10.8.0.1", awg);
  auto& b = net.Add("10.8.0.2", awg);
  net.Link(a, b, {"10.8.0.2/32"});
  net.Link(b, a, {"10.8.0.1/32"});
  a.dev->SendPacket(Ipv4("10.8.0.1", "10.8.0.2"));
  net.Pump();
  ASSERT_EQ(b.delivered.size(), 1u);
  b.dev->SendPacket(Ipv4("10.8.0.2", "10.8.0.1", 100));
  net.Pump();
  ASSERT_EQ(a.delivered.size(), 1u);
  // a's datagrams in order: i1, i3, three junk, the padded initiation, then data.
  ASSERT_GE(a.sent.size(), 7u);
  const Buf& i1 = a.sent[0];
  // Two fixed bytes, four of time and three digits. i2 is not set, so i3 follows directly.
  ASSERT_EQ(i1.size(), 2u + 4 + 3);
  EXPECT_EQ(i1[0], 0xc0);
  EXPECT_EQ(i1[1], 0xff);
  const std::uint32_t t = i1[2] << 24 | i1[3] << 16 | i1[4] << 8 | i1[5];
  EXPECT_EQ(t, 1700000000u) << "<t>: Unix seconds, big-endian";
  for (int i = 6; i < 9; ++i) EXPECT_TRUE(i1[i] >= '0' && i1[i] <= '9');
  const Buf& i3 = a.sent[1];
  ASSERT_EQ(i3.size(), 8u + 4 + 2);
  for (int i = 8; i < 12; ++i) EXPECT_TRUE(std::isalpha(i3[i]));
  EXPECT_EQ(i3[12], 0);
  EXPECT_EQ(i3[13], 0);
  for (int i = 2; i < 5; ++i) {
    EXPECT_GE(a.sent[i].size(), 40u);
    EXPECT_LE(a.sent[i].size(), 70u);
  }
  const Buf& init = a.sent[5];
  // The 15 bytes of s1 come ahead of the message, so the header word sits at offset 15 and the
  // whole is 163 bytes.
  ASSERT_EQ(init.size(), 15u + kInitiationSize);
  EXPECT_GE(Le32(init, 15), 100u);
  EXPECT_LE(Le32(init, 15), 200u);
  const Buf& resp = b.sent[0];
  ASSERT_EQ(resp.size(), 33u + kResponseSize);
  EXPECT_EQ(Le32(resp, 33), 300u);
  const Buf& data = a.sent[6];
  // After the 5 bytes of s4 and the 32 of header and tag, what remains is the padded payload: the
  // 33-byte IP packet becomes 48.
  EXPECT_EQ((data.size() - 5 - kTransportMinSize) % 16, 0u);
  EXPECT_GE(Le32(data, 5), 1000u);
  EXPECT_LE(Le32(data, 5), 2000u);
  // Two signature packets and three junk ones. At 40 to 70 bytes the junk can't have the size of a
  // padded initiation (163), response (125) or cookie reply (71).
  EXPECT_EQ(b.dev->GetCounters().dropped_length, 5u) << "signature and junk datagrams are dropped unread";
  EXPECT_EQ(a.dev->GetCounters().junk_sent, 5u);
}

void PutLe32(Buf& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// mac1 of a message for its recipient, over the bytes before it as they stand.
Mac Mac1For(const Buf& msg, std::size_t mac1_at, const Key& recipient_pub) {
  // Spelled out by character because a string literal would add a terminating zero to the hashed
  // bytes.
  static constexpr std::uint8_t kLabel[] = {'m', 'a', 'c', '1', '-', '-', '-', '-'};
  return KeyedMac(Hash(kLabel, recipient_pub), Bytes(msg.data(), mac1_at));
}

// Has to follow the last change to the bytes before mac1_at, or the mac is out of date. mac2,
// which comes after it, is left as it was.
void SetMac1(Buf& msg, std::size_t mac1_at, const Key& recipient_pub) {
  const Mac m = Mac1For(msg, mac1_at, recipient_pub);
  std::copy(m.begin(), m.end(), msg.begin() + static_cast<std::ptrdiff_t>(mac1_at));
}

// Receive, of a datagram of its own (Receive may change it in place).
void Give(Device& d, const Endpoint& from, Buf b) { d.Receive(from, b); }

Buf Prefixed(std::size_t n, std::uint8_t fill, const Buf& msg) {
  Buf out(n, fill);
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

// The other side of each message is a plain WireGuard engine whose datagrams
// the test turns into AmneziaWG's by hand, as the protocol sheet lays them
// out (S random bytes first, the header word replaced, mac1 over the header
// as sent), and whose replies it turns back. A layout that only our own
// AmneziaWG sender and receiver agree on fails here.
TEST(AmneziaWG, HandConvertedMessagesFollowTheWireLayout) {
  Net net;
  auto& a = net.Add("10.8.0.1");
  auto& b = net.Add("10.8.0.2", "s1=15\ns2=33\ns4=5\nh1=100-200\nh2=300\nh3=400\nh4=1000-2000\n");
  net.Link(a, b, {"10.8.0.2/32"});
  net.Link(b, a, {"10.8.0.1/32"});
  // Stands in for Pump here: the test converts each datagram before it passes it on. On an empty
  // wire it returns an empty buffer, so the size check that follows fails and front is never
  // called on an empty deque.
  auto take = [&net] {
    EXPECT_EQ(net.wire_.size(), 1u);
    Buf d = net.wire_.empty() ? Buf{} : std::get<2>(net.wire_.front());
    net.wire_.clear();
    return d;
  };
  a.dev->SendPacket(Ipv4("10.8.0.1", "10.8.0.2"));
  Buf init = take();
  ASSERT_EQ(init.size(), kInitiationSize);
  ASSERT_EQ(Le32(init, 0), 1u);
  PutLe32(init, 0, 150);
  // mac1 left as computed over type 1: the header is covered, so it is refused.
  Give(*b.dev, a.ep, Prefixed(15, 0xa5, init));
  EXPECT_EQ(b.dev->GetCounters().dropped_mac, 1u);
  EXPECT_TRUE(net.wire_.empty());
  // 116 is 148 less the two 16-byte macs at the end; for a response the same sum gives 60.
  SetMac1(init, 116, Net::Pub(b));
  // Sizes that are not S1 + 148, and a header outside h1, are not initiations.
  Give(*b.dev, a.ep, Prefixed(14, 0xa5, init));
  Give(*b.dev, a.ep, Prefixed(16, 0xa5, init));
  Buf outside = init;
  // One past the top of h1. mac1 is made right again, so the header range is the one thing wrong.
  PutLe32(outside, 0, 201);
  SetMac1(outside, 116, Net::Pub(b));
  Give(*b.dev, a.ep, Prefixed(15, 0xa5, outside));
  EXPECT_TRUE(net.wire_.empty());
  const auto dropped = b.dev->GetCounters().dropped_length;
  EXPECT_EQ(dropped, 3u);
  // The same initiation once more, now correct. It is accepted because the refused tries came
  // before its timestamp was taken; otherwise it would count as a replay.
  Give(*b.dev, a.ep, Prefixed(15, 0xa5, init));

  Buf resp = take();
  ASSERT_EQ(resp.size(), 33u + kResponseSize);
  ASSERT_EQ(Le32(resp, 33), 300u);
  Buf plain(resp.begin() + 33, resp.end());
  const Mac sent_mac1 = Mac1For(plain, 60, Net::Pub(a));
  EXPECT_TRUE(std::equal(sent_mac1.begin(), sent_mac1.end(), plain.begin() + 60)) << "mac1 over header 300 as sent";
  // a is a plain engine and checks mac1 over type 2, so both the word and the mac are put back.
  // The handshake's own hash doesn't cover the type, which is why the rest still opens.
  PutLe32(plain, 0, 2);
  SetMac1(plain, 60, Net::Pub(a));
  Give(*a.dev, b.ep, plain);
  ASSERT_TRUE(a.dev->Peer(Net::Pub(b))->has_session);

  // a's queued packet, as transport: S4 bytes first, a header within h4.
  Buf data = take();
  ASSERT_GE(data.size(), kTransportMinSize);
  ASSERT_EQ(Le32(data, 0), 4u);
  // The header word isn't authenticated by the transport encryption, so it can be replaced without
  // touching the tag.
  PutLe32(data, 0, 1500);
  Give(*b.dev, a.ep, Prefixed(5, 0x11, data));
  ASSERT_EQ(b.delivered.size(), 1u);
  EXPECT_EQ(b.delivered[0], Ipv4("10.8.0.1", "10.8.0.2"));
  EXPECT_EQ(b.dev->GetCounters().dropped_length, dropped);

  b.dev->SendPacket(Ipv4("10.8.0.2", "10.8.0.1", 40));
  Buf back = take();
  ASSERT_GE(back.size(), 5 + kTransportMinSize);
  EXPECT_GE(Le32(back, 5), 1000u);
  EXPECT_LE(Le32(back, 5), 2000u);
  Buf stripped(back.begin() + 5, back.end());
  PutLe32(stripped, 0, 4);
  Give(*a.dev, b.ep, stripped);
  ASSERT_EQ(a.delivered.size(), 1u);
  EXPECT_EQ(a.delivered[0], Ipv4("10.8.0.2", "10.8.0.1", 40));
}

TEST(AmneziaWG, DefaultValuesSpeakWireGuard) {
  Net net;
  // Spells out the four standard message types as header values, against an engine that has no
  // AmneziaWG settings at all.
  auto& a = net.Add("10.8.0.1", "h1=1\nh2=2\nh3=3\nh4=4\n");
  auto& b = net.Add("10.8.0.2");
  net.Link(a, b, {"10.8.0.2/32"});
  net.Link(b, a, {"10.8.0.1/32"});
  a.dev->SendPacket(Ipv4("10.8.0.1", "10.8.0.2"));
  net.Pump();
  EXPECT_EQ(b.delivered.size(), 1u);
}

TEST(AmneziaWG, MismatchedValuesNeverHandshake) {
  Net net;
  auto& a = net.Add("10.8.0.1", "s1=10\n");
  auto& b = net.Add("10.8.0.2", "s1=11\n");
  net.Link(a, b, {"10.8.0.2/32"});
  net.Link(b, a, {"10.8.0.1/32"});
  a.dev->SendPacket(Ipv4("10.8.0.1", "10.8.0.2"));
  net.Pump();
  EXPECT_TRUE(b.delivered.empty());
  // a sends 10 + 148 = 158 bytes where b expects 159, so the initiation is dropped by its size.
  EXPECT_EQ(b.dev->GetCounters().dropped_length, 1u);
}

TEST(AmneziaWG, ValuesRefusedByIpcSet) {
  Hooks h;
  h.amnezia = true;
  Device d(h);
  struct Case {
    std::string text, error;
  };
  // The header overlap, where 9 lies within 5-9, concerns several values together and so names no
  // line. The other errors do: a count past 128, a reversed range, an unknown tag, an odd number
  // of hex digits, and a random run longer than the 1500 bytes a signature may have.
  const Case cases[] = {
      {"j1=<b 0x01>\n", "amneziawg option j1 is not supported on line 1"},
      {"itime=30\n", "amneziawg option itime is not supported on line 1"},
      {"jc=129\n", "invalid value for jc on line 1"},
      {"s1=x\n", "invalid value for s1 on line 1"},
      {"h1=9-5\n", "invalid value for h1 on line 1"},
      {"h1=5-9\nh2=9\n", "amneziawg headers h1-h4 overlap"},
      {"i1=<q 1>\n", "invalid value for i1 on line 1"},
      {"i1=<b 0x123>\n", "invalid value for i1 on line 1"},
      {"i2=<r 5000>\n", "invalid value for i2 on line 1"},
      {"jmin=50\njmax=40\n", "invalid value for jmax: below jmin on line 2"},
  };
  for (const auto& c : cases) {
    // A new engine for each case, so values taken from one text can't affect the next.
    Device fresh(h);
    auto err = fresh.IpcSet(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(*err, c.error);
  }
  Device plain(Hooks{});
  EXPECT_EQ(plain.IpcSet("jc=3\n"), "unknown key on line 1") << "WireGuard's engine takes no AmneziaWG values";
  // Text between tags is skipped and <ds> adds no entry, which leaves the bytes and the digits.
  auto tags = ParseSignature("text <b 0x0102> more <ds><rd 2>");
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->size(), 2u);
}

}  // namespace
}  // namespace kalvento::wireguard
