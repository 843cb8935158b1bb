// The TUN slot of the global listener set.

#include <mutex>

#include "listener/listener.h"
#include "listener/tun/tun.h"
#include "log/log.h"

namespace drovane::listener {

namespace {

// The mutex guards both fields, and every function below holds it for its whole body. last is what
// GetTunConf reports while running is null.
struct TunSlot {
  std::mutex mu;
  std::shared_ptr<tun::Listener> running;
  listener_config::Tun last;
};

TunSlot& tunSlot() {
  static TunSlot s;
  return s;
}

}  // namespace

void ReCreateTun(listener_config::Tun settings, const constant::TunnelPtr& tunnel) {
  // Sorting comes before the comparison because last was stored in sorted form too.
  settings.Sort();
  auto& s = tunSlot();
  std::lock_guard lk(s.mu);
  if (s.running && settings.Equal(s.last)) {
    s.running->OnReload();
    return;
  }
  // The old adapter goes before New runs, so a failed start leaves no adapter at all instead of
  // the earlier one.
  if (s.running) {
    (void)s.running->Close();
    s.running.reset();
  }
  if (settings.Enable) {
    auto l = tun::Listener::New(settings, tunnel);
    if (!l) {
      log::Errorln("Start TUN listening error: {}", l.error());
      // GetTunConf then reports the adapter as off. With running still null, a repeat of the same
      // settings tries the start again instead of taking the OnReload path.
      settings.Enable = false;
    } else {
      s.running = *l;
      log::Infoln("[TUN] Tun adapter listening at: {}", s.running->Address());
    }
  }
  s.last = std::move(settings);
}

listener_config::Tun GetTunConf() {
  auto& s = tunSlot();
  std::lock_guard lk(s.mu);
  return s.running ? s.running->Config() : s.last;
}

std::string TunAddress() {
  auto& s = tunSlot();
  std::lock_guard lk(s.mu);
  return s.running ? s.running->Address() : std::string();
}

std::int32_t FollowTunRoutingMark(std::int32_t user) {
  auto& s = tunSlot();
  std::lock_guard lk(s.mu);
  return s.running ? s.running->FollowRoutingMark(user) : user;
}

void Cleanup() {
  auto& s = tunSlot();
  std::lock_guard lk(s.mu);
  if (s.running) {
    (void)s.running->Close();
    s.running.reset();
  }
}

}  // namespace drovane::listener
