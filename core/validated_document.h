#pragma once

// The last document validateConfig accepted, held by the SHA-256 of its
// bytes (and the process-wide default the parse reads) for a short while.
// The app checks a profile's file and then asks for the same file's map
// (getConfig); for a line of megabytes the YAML reader is most of the
// cost, and it would read the same bytes twice.
// getConfig takes the held parse (one use); other bytes are parsed anew;
// after kHold nothing is held, so an idle core does not keep a large parse.
// Thread-safe: the handlers use it from their blocking-pool jobs. A parse
// is read by nobody while held, and its taker owns it (getConfig borrows
// its proxies while writing the map).

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/raw.h"

namespace kalvento::core {

class ValidatedDocument {
 public:
  using Clock = std::chrono::steady_clock;
  using RawPtr = std::shared_ptr<drovane::config::RawConfig>;
  static constexpr std::chrono::seconds kHold{60};

  // The key of a document's bytes: their SHA-256 (32 raw bytes), then the
  // geodata-mode default in force, which the parse writes into the record
  // where the document sets none (an apply may change it meanwhile).
  static std::string Key(std::string_view bytes);

  // How long a parse is held (kHold unless a test shortens it).
  void SetHold(Clock::duration hold);

  // Holds raw for the bytes of key for the hold, in place of what
  // was held. Returns what it replaced, for the caller to free outside the
  // lock.
  RawPtr Keep(std::string key, RawPtr raw, Clock::time_point now);
  // Whether the bytes of key were accepted and are still held.
  bool Holds(std::string_view key, Clock::time_point now) const;
  // The held parse of the bytes of key, no longer held; null when other
  // bytes or nothing is held.
  RawPtr Take(std::string_view key, Clock::time_point now);
  // Gives up what is held once its time is over. expired gets it (to be
  // freed off the caller's thread); the result is when the held parse is
  // due otherwise, nullopt when nothing is held any more.
  std::optional<Clock::time_point> Expire(Clock::time_point now, RawPtr* expired);
  // Gives up what is held.
  RawPtr Clear();
  // Nothing is held, whatever the time.
  bool Empty() const;
  // How many parses were held so far.
  std::uint64_t Kept() const;

 private:
  mutable std::mutex mu_;
  std::string key_;
  RawPtr raw_;
  Clock::time_point until_{};
  Clock::duration hold_ = kHold;
  std::uint64_t kept_ = 0;
};

}  // namespace kalvento::core
