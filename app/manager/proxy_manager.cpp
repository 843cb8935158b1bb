/*
 * Keeps the system proxy in step with the wanted state and follows the machine's network links.
 * ProxyManager listens to the request cell and runs its updates one after the other. LinkMonitor
 * keeps a table of links read over a netlink socket and signals when the kinds of connection
 * derived from it change. ConnectivityManager takes those kinds, has the SSID read when Wi-Fi is
 * among them and passes the kinds on. Work that outlives a call holds a shared alive flag, so it
 * can tell when its manager is gone.
 */
#include "manager/proxy_manager.h"

#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFileInfo>
#include <algorithm>
#include <stdexcept>

#include "actions/app_connection.h"
#include "common/app_error.h"
#include "common/app_logger.h"
#include "common/theme.h"
#include "state/app_state.h"
#include "state/global_state.h"
#include "state/run_cells.h"
#include "state/settings_cells.h"

namespace kalvento {

namespace {

AppError proxyFailure(const char* code) { return AppError(QString::fromLatin1(code), QString::fromLatin1(code)); }

}  // namespace

// ---- the proxy manager ------------------------------------------------------------

ProxyManager::ProxyManager(cells::Container& container, Steps steps) : container_(container), steps_(std::move(steps)) {
  sub_ = container_.listen(
      state::macosProxyRequestProvider,
      [this](const std::optional<ProxyState>& prev, const ProxyState& next) { onChange(prev, next); }, true);
}

ProxyManager::~ProxyManager() { *alive_ = false; }

void ProxyManager::onChange(const std::optional<ProxyState>& prev, const ProxyState& next) {
  if (!prev) return;  // the firing at creation
  if (*prev == next) return;
  // The connect flow applied the proxy itself before the state turned to started.
  if (!prev->isStart && next.isStart && container_.read(state::macosProxyReadyProvider)) return;
  // Not running: the stop flow gives the proxy back itself.
  if (!container_.read(state::runTimeProvider)) return;
  // Not ready from here on; updateProxy sets it again once the new state has been applied.
  container_.notifier(state::macosProxyReadyProvider)->setState(false);
  schedule();
}

// Counts steps and stores no states, because each step reads the wanted state when it begins. A
// change during a running step raises the count to 1, and the loop takes it up when that step
// ends.
void ProxyManager::schedule() {
  ++*pending_;
  if (*running_) return;
  QCoro::Task<void> chain = runChain(this, alive_);
  (void)chain;
}

// Works on its own copies of the counter and the running flag, so the loop can still finish after
// the manager is destroyed. self may be used only while alive holds.
QCoro::Task<void> ProxyManager::runChain(ProxyManager* self, std::shared_ptr<bool> alive) {
  const std::shared_ptr<int> pending = self->pending_;
  const std::shared_ptr<bool> running = self->running_;
  *running = true;
  // One step after the other, each with the wanted state as it is when it starts.
  while (*pending > 0) {
    --*pending;
    if (!*alive) break;
    std::exception_ptr failure;
    try {
      QCoro::Task<void> updating = self->updateProxy(self->container_.read(state::macosProxyRequestProvider));
      co_await std::move(updating);
    } catch (...) {
      // C++ allows no co_await inside a catch block, so the exception is carried out and dealt
      // with below.
      failure = std::current_exception();
    }
    if (!failure) continue;
    commonPrint().log(QStringLiteral("update system proxy failed: ") + describeError(failure).text, LogLevel::warning);
    if (!*alive || !self->steps_.handleFailure) continue;
    try {
      QCoro::Task<void> handling = self->steps_.handleFailure(failure);
      co_await std::move(handling);
    } catch (...) {
      commonPrint().log(QStringLiteral("proxy failure handling failed: ") + describeError(std::current_exception()).text,
                        LogLevel::warning);
    }
  }
  *running = false;
}

// The order keeps the system from being pointed at a port where nobody listens: on start the
// listener comes up before the proxy is applied, on stop the proxy is taken away before the
// listener ends. Each wait is followed by a test of alive before members are used again.
QCoro::Task<void> ProxyManager::updateProxy(ProxyState s) {
  const std::shared_ptr<bool> alive = alive_;
  const auto exiting = [this] { return steps_.exitRequested && steps_.exitRequested(); };
  if (exiting()) co_return;
  if (s.isStart) {
    const bool listening = co_await steps_.startListener();
    // What is thrown here reaches runChain, which logs it and hands it to handleFailure.
    if (!listening) throw proxyFailure("LISTENER_FAILED");
    if (!*alive) co_return;
    if (container_.read(state::realTunEnableProvider)) {
      const bool ready = co_await steps_.tunReady();
      if (!ready) throw proxyFailure("TUN_NOT_READY");
      if (!*alive) co_return;
    }
  }
  // Running with the system proxy switched off gives false here: the proxy is cleared with an
  // empty bypass list, yet the ready cell below still becomes true because isStart is.
  const bool enable = s.isStart && s.systemProxy;
  // The list and the call's task are locals: g++ 12 destroys a temporary
  // argument inside a co_await expression twice, which here gave the shared
  // bypass list one release too many.
  QStringList bypass = enable ? s.bassDomain : QStringList();
  QCoro::Task<std::optional<bool>> applying = steps_.apply(enable, static_cast<int>(s.port), std::move(bypass));
  const std::optional<bool> applied = co_await std::move(applying);
  if (!*alive) co_return;
  // An empty optional matches neither branch and leaves the cells and the recovery mark as they
  // are.
  if (applied == true) {
    if (!s.isStart) co_await steps_.stopListener();
    if (!*alive) co_return;
    // The wanted state may have changed during the waits. The cells then stay untouched, as this
    // result no longer answers the current request.
    if (container_.read(state::macosProxyRequestProvider) == s && !exiting()) {
      container_.notifier(state::macosTunVerifiedProvider)
          ->setState(s.isStart ? container_.read(state::realTunEnableProvider) : false);
      container_.notifier(state::macosProxyReadyProvider)->setState(s.isStart);
    }
    // Set even when the request has moved on, since it records what was just applied to the
    // system.
    if (steps_.setRecoveryPending) steps_.setRecoveryPending(enable);
  } else if (applied == false) {
    commonPrint().log(QStringLiteral("update system proxy failed"), LogLevel::warning);
    if (steps_.handleFailure) {
      QCoro::Task<void> handling = steps_.handleFailure(std::make_exception_ptr(proxyFailure("PROXY_APPLY_FAILED")));
      co_await std::move(handling);
    }
  }
}

// ---- wifi_ssid ------------------------------------------------------------------------

WifiSsidManager& WifiSsidManager::instance() {
  static WifiSsidManager manager(appChannels());
  return manager;
}

QCoro::Task<std::optional<QString>> WifiSsidManager::getSsid() {
  const Json answer = co_await channels_.invoke(QStringLiteral("wifi_ssid"), QStringLiteral("getSsid"));
  // Any answer other than a string, null included, counts as no known network.
  if (!answer.is_string()) co_return std::nullopt;
  co_return QString::fromStdString(answer.get<std::string>());
}

// The number is cast straight to the enum, so the enum's order has to match the host's numbers.
// Null counts as denied; a fraction, a text or a number outside 0 to 2 throws before the cast.
QCoro::Task<WifiSsidPermissionAnswer> WifiSsidManager::permission(QString method) {
  const Json answer = co_await channels_.invoke(QStringLiteral("wifi_ssid"), method);
  if (answer.is_null()) co_return WifiSsidPermissionAnswer::denied;
  if (!answer.is_number_integer()) throw std::range_error("wifi_ssid answered a non-integer permission");
  const auto index = answer.get<long long>();
  if (index < 0 || index > 2) throw std::range_error("wifi_ssid permission out of range: " + std::to_string(index));
  co_return static_cast<WifiSsidPermissionAnswer>(index);
}

QCoro::Task<WifiSsidPermissionAnswer> WifiSsidManager::checkPermission() {
  return permission(QStringLiteral("checkPermission"));
}
QCoro::Task<WifiSsidPermissionAnswer> WifiSsidManager::requestPermission() {
  return permission(QStringLiteral("requestPermission"));
}

// ---- links ------------------------------------------------------------------------------

int LinkMonitor::openRouteSocket() {
  // Non-blocking, so a read with nothing waiting returns at once and does not stall the event
  // loop.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // Joins the group for link notices; the same socket also carries the dump that kinds() asks for.
  addr.nl_groups = RTMGRP_LINK;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A descriptor passed in is taken over and closed by the destructor; a negative one makes the
// monitor open its own.
LinkMonitor::LinkMonitor(int fd, QString sysClassNet, QObject* parent)
    : QObject(parent), fd_(fd >= 0 ? fd : openRouteSocket()), sys_(std::move(sysClassNet)) {
  if (fd_ < 0) {
    commonPrint().log(QStringLiteral("connectivity: no route socket"), LogLevel::warning);
    return;
  }
  // Read before the notifier exists, so later notices are compared with a full first picture.
  current_ = kinds();
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { onReadable(); });
}

LinkMonitor::~LinkMonitor() {
  // The notifier must go before its descriptor is closed, or Qt would still be watching a closed
  // one.
  notifier_.reset();
  if (fd_ >= 0) ::close(fd_);
}

namespace {

using LinkInfo = LinkMonitor::Link;
using LinkTable = std::map<int, LinkInfo>;

// The string is validated before it is read, because the getter relies on a terminating zero
// inside the attribute. Other attributes are passed over.
int linkInfoAttr(const nlattr* attr, void* data) {
  if (mnl_attr_get_type(attr) == IFLA_INFO_KIND && mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0)
    static_cast<LinkInfo*>(data)->kind = QString::fromUtf8(mnl_attr_get_str(attr));
  return MNL_CB_OK;
}

int linkAttr(const nlattr* attr, void* data) {
  auto* info = static_cast<LinkInfo*>(data);
  switch (mnl_attr_get_type(attr)) {
    case IFLA_IFNAME:
      if (mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0) info->name = QString::fromUtf8(mnl_attr_get_str(attr));
      break;
    case IFLA_LINKINFO:
      // The link's kind sits one level down, so the nested attributes are parsed into the same
      // entry.
      if (mnl_attr_validate(attr, MNL_TYPE_NESTED) >= 0) mnl_attr_parse_nested(attr, linkInfoAttr, info);
      break;
  }
  return MNL_CB_OK;
}

// A new or changed link goes into the table, a removed one out of it.
void linkMessage(const nlmsghdr* nlh, LinkTable* links) {
  if (nlh->nlmsg_type != RTM_NEWLINK && nlh->nlmsg_type != RTM_DELLINK) return;
  // A message too short for the fixed header is dropped before its payload is read.
  if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) return;
  const auto* ifm = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  if (nlh->nlmsg_type == RTM_DELLINK) {
    links->erase(ifm->ifi_index);
    return;
  }
  // Bounded: a machine has at most a few thousand links.
  if (links->size() >= 65536 && !links->count(ifm->ifi_index)) return;
  // Built anew and not merged, so nothing of the link's earlier entry remains.
  LinkInfo info;
  info.flags = ifm->ifi_flags;
  info.type = ifm->ifi_type;
  mnl_attr_parse(nlh, sizeof(*ifm), linkAttr, &info);
  (*links)[ifm->ifi_index] = std::move(info);
}

}  // namespace

QStringList LinkMonitor::kinds() {
  // The dump goes over the events' socket, whose namespace is the one that
  // matters; the events that arrive meanwhile are covered by the dump.
  LinkTable links;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  auto* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  // A new number for each dump lets the loop below tell its answer from notices and from leftovers
  // of an earlier dump.
  const unsigned seq = ++seq_;
  nlh->nlmsg_seq = seq;
  auto* gen = static_cast<rtgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtgenmsg)));
  gen->rtgen_family = AF_PACKET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // If the request cannot be sent, the last known kinds are returned and the table stays as it
  // was.
  if (::sendto(fd_, nlh, nlh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return current_;
  // Bounded: a dump of a few hundred links ends well within this many reads.
  for (int reads = 0; reads < 4096; ++reads) {
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The kernel answers a dump at once; wait for the next part.
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd_, &set);
        // Waits at most one second for the next part; a timeout ends the reading.
        timeval tv{1, 0};
        if (::select(fd_ + 1, &set, nullptr, nullptr, &tv) <= 0) break;
        continue;
      }
      break;
    }
    bool done = false;
    // One read can hold several messages; the iteration lowers left by each one's length until no
    // whole message remains.
    int left = static_cast<int>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); mnl_nlmsg_ok(h, left); h = mnl_nlmsg_next(h, &left)) {
      // A notice that came meanwhile is older than the dump's answer or
      // comes again after it: the dump covers it.
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
        done = true;
        break;
      }
      linkMessage(h, &links);
    }
    if (done) break;
  }
  links_ = std::move(links);
  return kindsOfLinks();
}

QStringList LinkMonitor::kindsOfLinks() const {
  QStringList out;
  const auto add = [&out](const char* k) {
    if (!out.contains(QLatin1String(k))) out.append(QString::fromLatin1(k));
  };
  for (const auto& [index, l] : links_) {
    if (l.flags & IFF_LOOPBACK) continue;
    // Up alone is not enough: an Ethernet port without a cable can be up but is not running, and
    // so is not counted.
    if (!(l.flags & IFF_UP) || !(l.flags & IFF_RUNNING)) continue;
    // Tested before the Ethernet type because a TAP device has the kind "tun" but the type of an
    // Ethernet card, and is to count as a VPN.
    if (l.kind == u"tun" || l.kind == u"wireguard" || l.type == ARPHRD_NONE || l.type == ARPHRD_PPP) {
      add("vpn");
    } else if (l.type == ARPHRD_ETHER) {
      // Wi-Fi cards also report the Ethernet type, so the wireless folder under the link's name
      // tells them apart: for wlan0 the path looked up is wlan0/wireless below sys_.
      if (!l.name.isEmpty() && QFileInfo::exists(sys_ + u'/' + l.name + QStringLiteral("/wireless")))
        add("wifi");
      else
        add("ethernet");
    } else {
      add("other");
    }
  }
  // The list is never empty: with no usable link it holds just "none".
  if (out.isEmpty()) out.append(QStringLiteral("none"));
  // Sorted so that comparing two lists does not depend on link numbers. Wi-Fi at index 2 and
  // Ethernet at 3 give the same list as the other way round.
  std::sort(out.begin(), out.end());
  return out;
}

void LinkMonitor::onReadable() {
  // Each notice updates its link; notices lost to a full socket buffer
  // mean the links are read again whole.
  char buf[MNL_SOCKET_BUFFER_SIZE];
  bool any = false, lost = false;
  // At most 256 reads for one wake-up; if more is waiting, the notifier fires again.
  for (int i = 0; i < 256; ++i) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == ENOBUFS) {
      // The overflow is noted and reading goes on, so the queue is emptied before the new dump.
      lost = true;
      continue;
    }
    if (n <= 0) break;
    any = true;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); mnl_nlmsg_ok(h, left); h = mnl_nlmsg_next(h, &left))
      linkMessage(h, &links_);
  }
  if (!any && !lost) return;
  const QStringList next = lost ? kinds() : kindsOfLinks();
  // Many notices leave the kinds unchanged, such as a second Ethernet link coming up, and those
  // are not signalled.
  if (next == current_) return;
  current_ = next;
  emit changed(current_);
}

// ---- connectivity -----------------------------------------------------------------------

ConnectivityManager::ConnectivityManager(cells::Container& container, Steps steps, QObject* parent)
    : QObject(parent), container_(container), steps_(std::move(steps)) {}

ConnectivityManager::~ConnectivityManager() { *alive_ = false; }

void ConnectivityManager::report(const QStringList& kinds) {
  // Raised for every report, with or without Wi-Fi, so an SSID question still open from before
  // becomes stale. If Wi-Fi is report 1 and Ethernet report 2, the late answer to 1 is dropped and
  // the SSID stays empty.
  const quint64 generation = ++generation_;
  if (kinds.contains(QStringLiteral("wifi")) && steps_.getSsid) {
    // Captures nothing: its values are parameters kept in the coroutine's frame, which outlasts
    // this lambda object.
    auto ask = [](ConnectivityManager* self, std::shared_ptr<bool> alive, quint64 generation) -> QCoro::Task<void> {
      std::optional<QString> ssid;
      try {
        QCoro::Task<std::optional<QString>> asking = self->steps_.getSsid();
        ssid = co_await std::move(asking);
      } catch (...) {
        // The SSID stays as it was.
        commonPrint().log(QStringLiteral("getSsid failed: ") + describeError(std::current_exception()).text,
                          LogLevel::warning);
        co_return;
      }
      // A later report decides the SSID from now on.
      if (!*alive || generation != self->generation_) co_return;
      self->container_.notifier(state::currentSSIDProvider)->setState(ssid);
      commonPrint().log(QStringLiteral("Wi-fi SSID: ") + ssid.value_or(QStringLiteral("null")) + u' ');
    };
    QCoro::Task<void> asking = ask(this, alive_, generation);
    (void)asking;
  } else {
    container_.notifier(state::currentSSIDProvider)->setState(std::nullopt);
  }
  try {
    // The handler does not wait for the SSID, which may still be the former one at this moment.
    // What it throws is caught so that it does not pass through the signal that led here.
    if (steps_.onConnectivityChanged) steps_.onConnectivityChanged(kinds);
  } catch (...) {
    commonPrint().log(QStringLiteral("connectivity handler failed: ") + describeError(std::current_exception()).text,
                      LogLevel::warning);
  }
}

// Reads the scale when called, so a listener gets the current value by calling it again after each
// theme change.
double themeTextScale(cells::Container& container, double platformFactor) {
  const TextScale t = container.read(state::themeSettingProvider).textScale;
  return textScaleFactorFor(t.enable, t.scale, platformFactor);
}

}  // namespace kalvento
