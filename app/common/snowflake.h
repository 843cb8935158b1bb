#pragma once

#include <QtGlobal>
#include <functional>
#include <optional>

namespace kalvento {

// 64-bit record ids that grow with time: milliseconds since 2024-01-01 in bits
// 63..22, the worker id (always 1) in bits 21..12, a per-millisecond sequence
// in bits 11..0.
class Snowflake {
 public:
  using Clock = std::function<qint64()>;  // wall clock, ms since the Unix epoch
  static constexpr qint64 kEpoch = 1704067200000;

  Snowflake();
  explicit Snowflake(Clock clock);

  // A new identifier; throws ArgumentError when the clock reads earlier than
  // the last identifier's time.
  qint64 id();

  // The given id, or a new one from this thread's generator.
  static qint64 buildId(std::optional<qint64> id);

 private:
  Clock clock_;
  qint64 worker_id_ = 1;
  qint64 last_timestamp_ = -1;
  qint64 sequence_ = 0;
};

// This thread's generator: each worker has its own last time and sequence.
Snowflake& snowflake();

}  // namespace kalvento
