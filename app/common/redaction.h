#pragma once

#include <QString>

namespace kalvento {

// Hides secrets, credentials, query strings, subscription tokens, e-mail and
// IP addresses, Wi-Fi names and home paths. Every log text passes it. Never
// fails.
QString redactLogText(const QString& text);

// The stricter pass for texts placed in a diagnostic bundle: every URL,
// multi-line secret blocks and every local path too, then redactLogText.
QString redactDiagnosticText(const QString& text);

}  // namespace kalvento
