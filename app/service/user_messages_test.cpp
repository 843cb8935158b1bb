/*
 * Runs a table of codes through kalventoUserMessage() with English texts, then makes one call
 * without localizations. The same service message goes in with every row, so a row that returns it
 * shows that its code was not translated.
 */
#include "service/user_messages.h"

#include <gtest/gtest.h>

#include "testing/app_test_util.h"

namespace kalvento {
namespace {

TEST(UserMessageTest, ExplainsTheClientsOwnCodesAndPassesTheServicesOn) {
  // load() must yield a value here: with an empty optional the raw message would come back and the
  // first thirteen rows would fail.
  const std::optional<AppLocalizations> en =
      AppLocalizations::load({QStringLiteral("en"), std::nullopt, QStringLiteral("US")});
  // Holds every code the function explains, thirteen in all, and one it does not. A code added
  // there needs a row here. The last row expects the input message itself.
  const std::pair<const char*, const char*> cases[] = {
      {"LOGIN_ENDPOINTS_UNAVAILABLE", "Could not connect to the service. Try again later or switch networks."},
      {"HOST_LOOKUP_FAILED", "Could not connect to the service. Try again later or switch networks."},
      {"NETWORK_UNAVAILABLE", "Could not connect to the service. Try again later or switch networks."},
      {"SECURE_STORAGE_FAILED", "Unable to access secure login storage. Please try again."},
      {"REQUEST_TIMEOUT", "The service is taking longer to respond. Please try again later."},
      {"TLS_CERTIFICATE_INVALID",
       "The secure connection could not be verified. Check your system clock or contact support."},
      {"HTTP_ERROR", "The service is temporarily unavailable. Please try again later."},
      {"INVALID_RESPONSE", "The service returned an unexpected response. Please try again later."},
      {"SUBSCRIPTION_UNAVAILABLE", "Line updates are temporarily unavailable. Please try again later."},
      {"CONFIG_INVALID", "The line update could not be validated. Please sync again."},
      {"CONFIG_VALIDATION_FAILED", "The line update could not be validated. Please sync again."},
      {"CONFIG_REVISION_MISMATCH", "The line update could not be validated. Please sync again."},
      {"UNKNOWN_ERROR", "The operation did not complete. Please try again later."},
      {"AUTH_INVALID_CREDENTIALS", "service says no"},
  };
  // The code is printed on a mismatch, since several rows share one sentence.
  for (const auto& [code, text] : cases)
    EXPECT_EQ(kalventoUserMessage(code, "service says no", en), QString::fromUtf8(text)) << code;
  // Without localizations the message stands as it came.
  EXPECT_EQ(kalventoUserMessage("HOST_LOOKUP_FAILED", QString::fromUtf8("网络连接不可用，请稍后重试"), std::nullopt),
            QString::fromUtf8("网络连接不可用，请稍后重试"));
}

}  // namespace
}  // namespace kalvento
