/*
 * Keeps the text as UTF-8, which message() decodes again.
 */
#include "common/app_error.h"

namespace kalvento {

AppError::AppError(QString code, const QString& message)
    : std::runtime_error(message.toStdString()), code_(std::move(code)) {}

}  // namespace kalvento
