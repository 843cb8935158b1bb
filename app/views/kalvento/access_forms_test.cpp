/*
 * Pins the form rules with literal inputs, no window and no service. The sign-in checks are shown
 * to be lenient where the access form is strict, and the number and address helpers are tried at
 * their limits. The last test covers the platform's name in display texts.
 */
#include "views/kalvento/access_forms.h"

#include <gtest/gtest.h>

#include "testing/app_test_util.h"
#include "views/kalvento/service_context.h"

namespace kalvento {
namespace {

// Both the sign-in check and the stricter access check answer with this same text.
const QString kWrong = QStringLiteral("请输入正确的邮箱地址");

TEST(LoginFormChecks, OnlyWhatTheServiceCannotAnswer) {
  EXPECT_EQ(loginEmailError(QStringLiteral("  ")), QStringLiteral("请输入邮箱地址"));
  EXPECT_EQ(loginEmailError(QStringLiteral("user.example.test")), kWrong);
  // One character on each side of "@" and no dot passes here.
  EXPECT_EQ(loginEmailError(QStringLiteral("a@b")), std::nullopt);
  EXPECT_EQ(loginPasswordError(QString()), QStringLiteral("请输入密码"));
  // Three spaces are a password, but below they are no second-step code, because only the code is
  // trimmed.
  EXPECT_EQ(loginPasswordError(QStringLiteral("   ")), std::nullopt);
  EXPECT_EQ(loginCodeError(QStringLiteral("   ")), QStringLiteral("请输入二步验证码"));
  EXPECT_EQ(loginCodeError(QStringLiteral("123456")), std::nullopt);
}

// One state object is changed step by step, and fields set earlier stay set, so the order of the
// steps matters.
TEST(LoginFormChecks, ErrorTextFollowsTheAuthState) {
  KalventoAuthState s;
  EXPECT_EQ(loginErrorMessage(s, std::nullopt), std::nullopt);
  s.status = KalventoAuthStatus::sessionExpired;
  EXPECT_EQ(loginErrorMessage(s, std::nullopt), QStringLiteral("登录状态已失效，请重新登录"));
  s.status = KalventoAuthStatus::suspended;
  // No message has been set yet, so the built-in text for a suspended account appears; the next
  // step sets one and it takes over.
  EXPECT_EQ(loginErrorMessage(s, std::nullopt), QStringLiteral("账户已停用，请联系在线客服"));
  s.errorMessage = QStringLiteral("Account closed by <b>support</b>");
  // The message comes back character for character, tags included.
  EXPECT_EQ(loginErrorMessage(s, std::nullopt), QStringLiteral("Account closed by <b>support</b>"));
  s.status = KalventoAuthStatus::error;
  s.errorCode = QStringLiteral("AUTH_MFA_REQUIRED");
  s.errorMessage = QStringLiteral("Enter the code from your app");
  // Second-step codes show the service's own words.
  EXPECT_EQ(loginErrorMessage(s, std::nullopt), QStringLiteral("Enter the code from your app"));
  EXPECT_TRUE(isSecondStepCode(s.errorCode));
  EXPECT_FALSE(isConnectionFailureCode(s.errorCode));
  EXPECT_TRUE(isConnectionFailureCode(QStringLiteral("REQUEST_TIMEOUT")));
  EXPECT_TRUE(isSecondStepCode(QStringLiteral("AUTH_MFA_INVALID")));
}

// Each row changes one thing around an address that passes, so a failing row points at a single
// rule.
TEST(AccessFormChecks, EmailTable) {
  const QString local64(64, QLatin1Char('a')), local65(65, QLatin1Char('a'));
  // 255 characters in all: local part 64, "@", and a domain of 190.
  const QString domain190 = QString(63, QLatin1Char('d')) + "." + QString(63, QLatin1Char('e')) + "." +
                            QString(58, QLatin1Char('f')) + ".com";
  // Guards the table's length rows: this address is one over the limit of 254. Dropping one domain
  // character with mid(1) leaves 254, which passes, while the labels stay within 63.
  ASSERT_EQ((local64 + "@" + domain190).size(), 255);
  struct Case {
    QString email;
    // No value means that the address is accepted.
    std::optional<QString> error;
  } cases[] = {
      {QString(), QStringLiteral("请输入邮箱地址")},
      {QStringLiteral("user@example.test"), std::nullopt},
      {QStringLiteral("  user@example.test "), std::nullopt},
      {local64 + "@" + domain190, kWrong},
      {local64 + "@" + domain190.mid(1), std::nullopt},
      {local65 + "@example.test", kWrong},
      {local64 + "@example.test", std::nullopt},
      {QStringLiteral("user.@example.test"), kWrong},
      {QStringLiteral(".user@example.test"), kWrong},
      {QStringLiteral("us..er@example.test"), kWrong},
      {QStringLiteral("user@-example.test"), kWrong},
      {QStringLiteral("user@example-.test"), kWrong},
      {QStringLiteral("user@ex-ample.test"), std::nullopt},
      {QStringLiteral("user@example"), kWrong},
      {QStringLiteral("us er@example.test"), kWrong},
      {QStringLiteral("user@example..test"), kWrong},
  };
  // The address is printed with a failure, since all rows share this one expectation.
  for (const auto& c : cases) EXPECT_EQ(validateAccessEmail(c.email), c.error) << c.email.toStdString();
}

TEST(AccessFormChecks, CodeIsSixCharactersTrimmed) {
  EXPECT_EQ(validateEmailCode(QStringLiteral("12345")), QStringLiteral("请输入 6 位邮箱验证码"));
  EXPECT_EQ(validateEmailCode(QStringLiteral(" 123456 ")), std::nullopt);
  // Six spaces have the right raw length but are empty once trimmed.
  EXPECT_EQ(validateEmailCode(QStringLiteral("      ")), QStringLiteral("请输入 6 位邮箱验证码"));
}

TEST(AccessFormChecks, PositiveIntAndCountdown) {
  EXPECT_EQ(positiveInt(QJsonValue(QStringLiteral("12")), 8), 12);
  EXPECT_EQ(positiveInt(QJsonValue(12), 8), 12);
  EXPECT_EQ(positiveInt(QJsonValue(0), 8), 8);
  EXPECT_EQ(positiveInt(QJsonValue(-1), 8), 8);
  EXPECT_EQ(positiveInt(QJsonValue(1.5), 8), 8);
  EXPECT_EQ(positiveInt(QJsonValue(QStringLiteral("1.5")), 8), 8);
  // A default QJsonValue is null, which is a different type from the undefined value on the next
  // line; both must give the fallback.
  EXPECT_EQ(positiveInt(QJsonValue(), 8), 8);
  EXPECT_EQ(positiveInt(QJsonValue(QJsonValue::Undefined), 8), 8);
  // A boolean is turned into the word "true", which does not parse as a number, so it does not
  // count as 1.
  EXPECT_EQ(positiveInt(QJsonValue(true), 8), 8);
  // Zero is replaced by the fallback of 60 before the clamp sees it. Only a direct clamp of 0, as
  // below, gives 1.
  EXPECT_EQ(clampCountdown(positiveInt(QJsonValue(0), 60)), 60);
  EXPECT_EQ(clampCountdown(positiveInt(QJsonValue(5000), 60)), 900);
  EXPECT_EQ(clampCountdown(0), 1);
}

TEST(AccessFormChecks, SupportAddressMustBeHttpsWithAHost) {
  EXPECT_EQ(supportAddress(QStringLiteral(" https://help.example.test/chat ")),
            QUrl(QStringLiteral("https://help.example.test/chat")));
  EXPECT_EQ(supportAddress(QString()), std::nullopt);
  EXPECT_EQ(supportAddress(QStringLiteral("http://help.example.test")), std::nullopt);
  // Three slashes leave the host empty, so the scheme alone is not enough.
  EXPECT_EQ(supportAddress(QStringLiteral("https:///path")), std::nullopt);
  EXPECT_EQ(supportAddress(QStringLiteral("javascript:alert(1)")), std::nullopt);
}

TEST(PlatformWords, NameThePlatformTheAppRunsOn) {
  const PlatformInfo linux{QStringLiteral("Linux")};
  EXPECT_EQ(linux.desktopClientLabel(), QStringLiteral("Tellurio Linux 客户端"));
  EXPECT_EQ(linux.systemProxyDescription(), QStringLiteral("推荐，适合大多数 Linux 应用"));
  // The labels above are built from a given name, but this one asks for the running platform, so
  // it holds only where that is reported as Linux.
  EXPECT_EQ(PlatformInfo::current().name, QStringLiteral("Linux"));
}

}  // namespace
}  // namespace kalvento
