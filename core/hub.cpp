#include "hub.h"

#include <atomic>
#include <string>

#include "adapter/adapter.h"
#include "component/geodata/updater.h"
#include "hub/executor/executor.h"
#include "tunnel/statistic/manager.h"
#include "tunnel/statistic/tracker_json.h"

namespace kalvento::core {

namespace {
std::atomic<Channel*> g_events{nullptr};

void Publish(std::string_view type, Json data) {
  if (Channel* ch = g_events.load(std::memory_order_acquire)) ch->SendEvent(Event(type, std::move(data)));
}
}  // namespace

void InstallHooks(Channel& ch) {
  g_events.store(&ch, std::memory_order_release);
  // On the path of every new connection: the event's text is written
  // straight into its frame, without a JSON document in between.
  drovane::statistic::JoinHook.Set([](const drovane::statistic::TrackerPtr& t) {
    Channel* ch = g_events.load(std::memory_order_acquire);
    if (!ch || !ch->Listening()) return;
    std::string frame;
    // A request event runs to about 900 bytes: one allocation for all of it,
    // kept under 1 KiB, where glibc's malloc would first merge every small
    // block freed since (with the per-thread cache off, on each connection).
    frame.reserve(960);
    BeginEventFrame(frame, kMessageRequest);
    drovane::statistic::AppendJSON(frame, *t->Info());
    EndEventFrame(frame);
    ch->SendEventFrame(std::move(frame));
  });
  drovane::adapter::SetURLTestHook(
      [](const std::string& url, const std::string& name, std::uint16_t delay) { OnDelay(url, name, delay); });
  drovane::executor::SetLoadedHook([](std::string_view name) { OnLoaded(name); });
  drovane::geodata::SetGeoUpdateStatusHook(
      [](std::string_view kind, bool updating, bool skipped, const drovane::Error& err) {
        OnGeoUpdate(kind, updating, skipped, err ? std::string_view(err.text()) : std::string_view());
      });
}

void OnDelay(std::string_view url, std::string_view name, std::uint16_t delay) {
  Publish(kMessageDelay, DelayJSON(url, name, delay == 0 ? -1 : delay));
}

void OnLoaded(std::string_view provider) { Publish(kMessageLoaded, Json(std::string(provider))); }

void OnGeoUpdate(std::string_view kind, bool updating, bool skipped, std::string_view error) {
  Publish(kMessageGeoUpdate, GeoUpdateStatusJSON(kind, updating, skipped, error));
}

}  // namespace kalvento::core
