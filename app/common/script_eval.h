#pragma once

#include <QCoroTask>
#include <chrono>
#include <nlohmann/json.hpp>

namespace kalvento {

inline constexpr std::chrono::milliseconds kScriptTimeLimit{10'000};
// The largest configuration a script may hand back, as JSON text.
inline constexpr std::size_t kScriptResultLimit = 64u << 20;

// Runs a user override script's main(config) on a worker of its own and gives
// the map it returns (or the input when it returns no map). The engine holds
// the ECMAScript built-ins only: no console, file, network or Qt objects. A
// script still running after the limit is interrupted. Adds an empty
// "proxy-providers" map to config when it has none. Failures throw AppError
// with the engine's text; a result over kScriptResultLimit is refused.
QCoro::Task<nlohmann::ordered_json> handleEvaluate(QString script, nlohmann::ordered_json& config,
                                                   std::chrono::milliseconds limit = kScriptTimeLimit);

}  // namespace kalvento
