#include "ntp/ntp/service.h"

#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "common/netip/hostport.h"
#include "component/dialer/dialer.h"
#include "constant/adapters.h"
#include "log/log.h"
#include "ntp/ntp/client.h"
#include "tunnel/statistic/manager.h"
#include "ntp/ntp/duration.h"
#include "ntp/time.h"

namespace drovane::ntp {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr int kAttempts = 3;
constexpr std::chrono::nanoseconds kMaxInterval = std::chrono::hours(24 * 365 * 100);

// Which service may write the offset: the one started last and not stopped
// (0 for none). Taken together with the offset, so that a service that was
// stopped never overwrites or clears what its successor measured.
std::mutex g_offset_mu;
std::uint64_t g_measuring = 0;
std::atomic<std::uint64_t> g_generations{0};

// The current service and the re-creation steps.
std::mutex g_service_mu;
std::shared_ptr<Service> g_service;

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  const auto secs = UnixSecondsAndMicros(t).first;
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (::localtime_r(&tt, &tm) == nullptr) return std::to_string(secs);
  char buf[64];
  const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return std::string(buf, n);
}

}  // namespace

std::pair<std::int64_t, std::int64_t> UnixSecondsAndMicros(std::chrono::system_clock::time_point t) noexcept {
  const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  return {secs, rem / 1'000};
}

Status setSystemTime(std::chrono::system_clock::time_point t) {
  const auto [secs, micros] = UnixSecondsAndMicros(t);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(secs);
  tv.tv_usec = static_cast<suseconds_t>(micros);
  if (::settimeofday(&tv, nullptr) != 0) return Fail(Error::FromErrno(errno));
  return {};
}

net::Socksaddr ParseServer(std::string_view server) {
  net::Socksaddr out;
  std::string host(server);
  if (auto hp = netip::SplitHostPort(server)) {
    host = hp->host;
    unsigned port = 0;
    const auto& p = hp->port;
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port, 10);
    if (ec == std::errc() && end == p.data() + p.size() && port <= 0xffff) out.port = static_cast<std::uint16_t>(port);
  }
  if (auto ip = netip::Addr::Parse(host)) {
    out.addr = ip->Unmap();
  } else {
    out.fqdn = std::move(host);
  }
  return out;
}

Service::Service(net::Socksaddr server, std::shared_ptr<constant::Dialer> dialer, std::chrono::nanoseconds interval,
                 bool sync_system_time, SystemClockWriter write_clock)
    : server_(std::move(server)),
      dialer_(std::move(dialer)),
      interval_(interval),
      ctx_(Context::WithCancel(Context::Background())),
      syncSystemTime_(sync_system_time),
      write_clock_(std::move(write_clock)),
      generation_(++g_generations),
      finished_(Context::WithCancel(Context::Background())) {
  if (interval_ <= 0ns) throw std::invalid_argument("ntp: non-positive interval");
  if (!dialer_) throw std::invalid_argument("ntp: no dialer");
  if (!write_clock_) write_clock_ = setSystemTime;
}

Service::~Service() { ctx_->Cancel(); }

void Service::Start() {
  {
    std::lock_guard lk(g_offset_mu);
    g_measuring = generation_;
  }
  log::Infoln("NTP service start, sync system time is {}", syncSystemTime_.load());
  spawn(
      io_pool().next(), [self = shared_from_this()]() -> Task<void> { co_await self->loopUpdate(); }, "ntp update loop");
}

void Service::Stop() {
  if (stopped_.exchange(true)) return;
  log::Infoln("NTP service stop");
  ctx_->Cancel();
  releaseOffset();
}

bool Service::storeOffset(std::chrono::nanoseconds offset) {
  std::lock_guard lk(g_offset_mu);
  if (g_measuring != generation_ || ctx_->Done()) return false;
  SetOffset(offset);
  return true;
}

void Service::releaseOffset() {
  std::lock_guard lk(g_offset_mu);
  if (g_measuring != generation_) return;
  g_measuring = 0;
  SetOffset(0ns);
}

Task<Status> Service::update() {
  if (ctx_->Done()) co_return Status{};
  Result<Response> resp;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    resp = co_await Exchange(ctx_, *dialer_, server_);
    if (resp) break;
    if (ctx_->Done()) co_return Status{};
  }
  if (!resp) co_return Fail(resp.error());
  // Stopped while the reply came in: a successor may already be measuring.
  if (ctx_->Done()) co_return Status{};

  // Stored before it is logged, so that Now is corrected once the line is
  // out; a service that was replaced meanwhile stores and logs nothing.
  const auto offset = resp->ClockOffset;
  if (!storeOffset(offset)) co_return Status{};
  if (offset > 0ns) {
    log::Infoln("System clock is behind NTP time by {}", DurationString(offset));
  } else if (offset < 0ns) {
    log::Infoln("System clock is ahead of NTP time by {}", DurationString(-offset));
  }

  if (syncSystemTime_.load() && !ctx_->Done()) {
    if (auto st = write_clock_(resp->Time); !st) {
      // Without the right to set the time, later ticks would only fail again.
      // Off before the line is out: whoever reads the line sees it off.
      syncSystemTime_.store(false);
      log::Errorln("Write time to system: {}", st.error());
    } else {
      log::Infoln("Sync system time success: {}", LocalTimeText(resp->Time));
    }
  }
  co_return Status{};
}

Task<void> Service::loopUpdate() {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval_);
  auto next = std::chrono::steady_clock::now() + interval;
  while (!ctx_->Done()) {
    if (auto st = co_await update(); !st) log::Warnln("Sync time failed: {}", st.error());
    if (ctx_->Done()) break;
    if (next > std::chrono::steady_clock::now()) {
      ticker.expires_at(next);
      co_await (ticker.async_wait(kAwaitTuple) || ctx_->Wait());
      if (ctx_->Done()) break;
    }
    // Like a ticker with room for one tick: a tick missed during a long
    // update fires at once, the ones after it keep to the grid.
    const auto now = std::chrono::steady_clock::now();
    do next += interval;
    while (next <= now);
  }
  ticker.cancel();
  releaseOffset();
  finished_->Cancel();
}

void ReCreateNTPService(std::string server, int interval, std::string dialer_proxy, proxydialer::Tunnel tunnel,
                        bool sync_system_time) {
  std::lock_guard lk(g_service_mu);
  if (g_service) {
    g_service->Stop();
    g_service.reset();
  }
  if (server.empty() || interval <= 0) return;
  std::shared_ptr<constant::Dialer> d = dialer_proxy.empty()
                                            ? dialer::NewDialer()
                                            : proxydialer::NewByNameProxyDialer(std::move(dialer_proxy), std::move(tunnel),
                                                                                statistic::DefaultManager());
  // Minutes as nanoseconds overflow past about 290 years; no tick is needed
  // that far out.
  constexpr auto kMaxMinutes = std::chrono::duration_cast<std::chrono::minutes>(kMaxInterval).count();
  const std::chrono::nanoseconds period =
      interval > kMaxMinutes ? kMaxInterval : std::chrono::nanoseconds(std::chrono::minutes(interval));
  auto service = std::make_shared<Service>(ParseServer(server), std::move(d), period, sync_system_time);
  g_service = service;
  service->Start();
}

std::shared_ptr<Service> CurrentService() {
  std::lock_guard lk(g_service_mu);
  return g_service;
}

}  // namespace drovane::ntp
