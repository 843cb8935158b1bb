#pragma once

// The text a screen shows for a failure of the service client: the
// localized sentence for the codes the app explains itself, else the
// message as it came (the service's own, or the client's default).

#include <QString>
#include <optional>

#include "l10n/localizations.h"
#include "service/api_client.h"

class QObject;

namespace kalvento {

QString kalventoUserMessage(const QString& code, const QString& message,
                            const std::optional<AppLocalizations>& localizations);

// With the localizations found at the screen's place, when there are any.
QString userMessage(const KalventoApiException& e, const QObject* place);

}  // namespace kalvento
