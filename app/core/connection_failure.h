#pragma once

// Connection failures in a few kinds, each with one sentence for the user,
// read from the codes and texts of the errors that carry them.

#include <QString>
#include <exception>

namespace kalvento {

enum class ConnectionFailure {
  cancelled,
  authorizationRequired,
  coreUnavailable,
  tunUnavailable,
  proxyUnavailable,
  nodeUnavailable,
  unknown,
};

// The first rule that matches the text decides; the fallback when none does.
ConnectionFailure classifyConnectionFailure(const QString& text,
                                            ConnectionFailure fallback = ConnectionFailure::unknown);
// The same for an error: a host channel failure's code, another AppError's
// message, else its text.
ConnectionFailure classifyConnectionFailure(const std::exception_ptr& error,
                                            ConnectionFailure fallback = ConnectionFailure::unknown);

// The kind's localisation key and its sentence in the current locale.
QString messageKey(ConnectionFailure kind);
QString message(ConnectionFailure kind);

}  // namespace kalvento
