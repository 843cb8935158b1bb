#pragma once

// A failure a channel's handler answered: its code (the host's upper-case
// failure code), message and details. Shared below the action layer so that
// the failure classification can read the code of a host's failure.

#include "common/app_error.h"
#include <nlohmann/json.hpp>

#include "models/record.h"

namespace kalvento {

class ChannelError : public AppError {
 public:
  ChannelError(QString code, const QString& message, Json details = nullptr)
      : AppError(code, message.isEmpty() ? code : message), details_(std::move(details)) {}
  const Json& details() const { return details_; }

 private:
  Json details_;
};

}  // namespace kalvento
