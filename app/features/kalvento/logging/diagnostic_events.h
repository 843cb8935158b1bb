#pragma once

#include <QList>
#include <QString>
#include <QVariant>
#include <optional>
#include <utility>

#include "models/live.h"

namespace kalvento {

// Fields of a service event in the order given; only the allowed keys with
// values that pass their checks reach the line.
using DiagnosticFields = QList<std::pair<QString, QVariant>>;

// The allowed field keys, in their fixed order.
const QStringList& kalventoDiagnosticFieldKeys();

// "[KALVENTO] event=<name> key=value ...": no free text, token or account
// datum can pass.
QString formatKalventoDiagnosticEvent(const QString& event, const DiagnosticFields& fields);
// Logs the event line through the app logger at the level.
void logKalventoDiagnosticEvent(const QString& event, const DiagnosticFields& fields,
                                LogLevel level = LogLevel::info);
// "api_" + name, at warning for "error" and info otherwise.
void logKalventoApiEvent(const QString& name, const DiagnosticFields& fields);

std::optional<QString> _safeToken(const QString& text);
std::optional<QString> _safeFieldValue(const QString& key, const QVariant& value);

}  // namespace kalvento
