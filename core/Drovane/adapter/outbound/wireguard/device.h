#pragma once

// Our WireGuard engine (platform/wireguard) joined to a stack device and to
// the UDP bind through which it reaches its peers. The engine has no threads:
// its work runs on the tasks here and on whatever task delivers a datagram;
// with `workers` its transport crypto is spread over that many io-pool
// executors, packet order kept.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/stackdevice/device.h"
#include "common/async/chan.h"
#include "common/error/error.h"
#include "common/net/conn.h"
#include "common/netip/netip.h"
#include "constant/adapters.h"
#include "platform/wireguard/device.h"

namespace drovane::wireguard {

using Reserved = std::array<std::uint8_t, 3>;

// Datagrams waiting for the bind's writer; more are dropped (the engine
// retransmits what matters).
inline constexpr std::size_t kBindQueue = 1024;
// Datagrams a bind's reader takes from its socket at once, at most; as many
// go out of its writer in one system call.
inline constexpr std::size_t kReadRun = 32;

// The engine's UDP transport over a dialer (so `dialer-proxy` works).
class Bind : public std::enable_shared_from_this<Bind> {
 public:
  struct Options {
    std::shared_ptr<constant::Dialer> dialer;
    // "connect to server: …" and "read packet: …" go here.
    std::function<void(const Error&)> on_error;
    bool connected = true;
    netip::AddrPort connect_addr;
    Reserved reserved{};
    bool stamp = true;
  };
  explicit Bind(Options o);
  ~Bind();

  void SetConnectAddr(netip::AddrPort a);
  void SetReserved(netip::AddrPort endpoint, Reserved r);
  void ResetReserved();
  void SetStamp(bool on);
  bool Connected() const { return opt_.connected; }

  // A received datagram, its reserved bytes cleared.
  struct Datagram {
    netip::AddrPort from;
    std::span<std::uint8_t> data;
  };
  // Datagrams a socket held at once go to the receiver as one run, in order.
  using Receiver = std::function<void(std::span<const Datagram>)>;

  // Called by the engine: queues one datagram for the writer task.
  void Send(netip::AddrPort to, std::span<const std::uint8_t> msg);
  // Starts the writer; received datagrams go to fn. With a device, its
  // readers wait for room in it before each read, so that datagrams wait in
  // the socket while the stack is behind.
  void Start(Receiver fn, std::weak_ptr<stackdevice::Device> room = {});
  void Close();

  // For tests: the bytes 1..3 a datagram to this endpoint gets.
  Reserved ReservedFor(netip::AddrPort endpoint) const;
  // For tests: where a connected bind sends.
  netip::AddrPort ConnectAddr() const;

 private:
  struct Socket;
  Task<void> Writer();
  Task<void> Reader(std::shared_ptr<Socket> s);

  Options opt_;
  mutable std::mutex mu_;
  std::map<netip::AddrPort, Reserved> table_;
  Receiver receive_;
  std::weak_ptr<stackdevice::Device> room_;
  std::shared_ptr<Socket> socket_;  // the writer's; readers hold theirs
  Executor ex_;
  std::unique_ptr<XChan<std::pair<netip::AddrPort, std::vector<std::uint8_t>>>> queue_;
  std::atomic<bool> closed_{false};
};

// The "wireguardGoDevice" of the adapter: IpcSet and Close.
class Device {
 public:
  virtual ~Device() = default;
  virtual Status IpcSet(const std::string& text) = 0;
  virtual Status Close() = 0;
};

class EngineDevice final : public Device, public std::enable_shared_from_this<EngineDevice> {
 public:
  // log(error, line): the engine's lines, already free of secrets.
  static std::shared_ptr<EngineDevice> Create(std::shared_ptr<stackdevice::Device> tun, std::shared_ptr<Bind> bind,
                                              std::function<void(bool, const std::string&)> log, int workers,
                                              bool amnezia = false);
  ~EngineDevice() override;

  // The error text names no value of the text.
  Status IpcSet(const std::string& text) override;
  // Begins carrying packets; the stack device has been started.
  void Up();
  Status Close() override;

  kalvento::wireguard::Device& Engine() { return *engine_; }

 private:
  EngineDevice() = default;
  Task<void> TunReader();
  Task<void> Timers();

  std::shared_ptr<stackdevice::Device> tun_;
  std::shared_ptr<Bind> bind_;
  std::unique_ptr<kalvento::wireguard::Device> engine_;
  std::vector<Executor> workers_;
  std::atomic<bool> up_{false}, closed_{false};
  std::shared_ptr<boost::asio::steady_timer> timer_;
};

// Conversions between the kernel's and the engine's endpoint forms.
kalvento::wireguard::Endpoint ToEngine(const netip::AddrPort& a);
netip::AddrPort FromEngine(const kalvento::wireguard::Endpoint& e);

}  // namespace drovane::wireguard
