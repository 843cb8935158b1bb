#include "common/redaction.h"

#include <gtest/gtest.h>

#include "testing/app_test_util.h"

namespace kalvento {
namespace {

struct Case {
  const char* in;
  const char* out;
};

// Real-shaped log lines and what the log pass leaves of them.
TEST(RedactLogText, Corpus) {
  const Case cases[] = {
      {"login password: hunter2 ok", "login password=<REDACTED> ok"},
      {"Token='a b c', next", "Token=<REDACTED>, next"},
      {"Authorization: Bearer abc.def.ghi", "Authorization=<REDACTED>"},
      {"sent Bearer eyJhbGciOi.x.y; done", "sent Bearer <REDACTED>; done"},
      {"Cookie: sid=1; theme=dark", "Cookie=<REDACTED>"},
      {R"(body {\"password\":\"s3cret\"} tail)", R"(body {\"password=<REDACTED>)"},
      {"GET /path?a=1&b=2#frag done", "GET /path?<REDACTED>#frag done"},
      {"fetch /subscribe/AbCdEf12 now", "fetch /subscribe/<TOKEN> now"},
      {"fetch /subscribe/AbCdEf1 now", "fetch /subscribe/AbCdEf1 now"},
      {"user jane.doe+x@mail.example.org signed in", "user <EMAIL> signed in"},
      {"peer 192.168.1.10 up", "peer <IP> up"},
      {"at 12:30:45 the peer fe80::1 answered", "at <IP> the peer <IP> answered"},
      {"Wi-Fi SSID: Home Net, strength 3", "Wi-Fi SSID: <REDACTED>, strength 3"},
      {"open /Users/demo/Library/x", "open <HOME>/Library/x"},
      {"open /home/demo/.config/k", "open <HOME>/.config/k"},
      // Each rule's quick test for the signs it needs keeps to the rule's case.
      {"open /HOME/demo/x and GET /SUBSCRIBE/abcdefgh12", "open <HOME>/x and GET /SUBSCRIBE/<TOKEN>"},
      {"SET-COOKIE: a=b", "SET-COOKIE=<REDACTED>"},
      {"sent bearer abc.def", "sent Bearer <REDACTED>"},
      // Compared as case-folded text, as the rules compare: the Kelvin sign
      // and the long s are a k and an s.
      {"COO\u212AIE: a=b", "COO\u212AIE=<REDACTED>"},
      {"open /U\u017Fers/demo/x", "open <HOME>/x"},
      // A rule's replacement leaves a text the later rules test afresh.
      {"GET http://u:p@h.test/Home/demo/x", "GET http://<REDACTED>@h.test<HOME>/x"},
      {R"(open C:\Users\demo\AppData)", R"(open <HOME>\AppData)"},
      {"key -----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY----- end", "key <REDACTED_PEM> end"},
      // Credentials in links come out before the e-mail rule can take the host.
      {"GET https://user:p%40ss!word@example.com/x", "GET https://<REDACTED>@example.com/x"},
      {"GET http://bob:pw@10.0.0.1:8080/x", "GET http://<REDACTED>@<IP>:8080/x"},
      {"ss://YWVzLTI1Ni1nY206cGFzcw@example.net:8388#HK", "ss://<REDACTED>@example.net:8388#HK"},
      {"socks5://u:p@example.net:1080", "socks5://<REDACTED>@example.net:1080"},
      {"trojan://s3cret-pass@example.net:443?sni=x#n", "trojan://<REDACTED>@example.net:443?<REDACTED>#n"},
      {"vless://0b7f1c2e-3d4a-4b5c-8d9e-0f1a2b3c4d5e@example.net:443", "vless://<REDACTED>@example.net:443"},
      {"hysteria2://auth-secret@example.net:8443/", "hysteria2://<REDACTED>@example.net:8443/"},
      {"tuic://uuid:pass@example.net:443", "tuic://<REDACTED>@example.net:443"},
      {"vmess://eyJpZCI6IjEyMyJ9 added", "vmess://<REDACTED> added"},
      // Standard Base64 user information holds "/" and "+"; a password may hold "@".
      {"ss://YWVzLTEy/OC1nY206cGFz+cw==@example.net:8388#HK", "ss://<REDACTED>@example.net:8388#HK"},
      {"add ss://YWVz/LTI1Ni1nY20@10.0.0.1:8388 ok", "add ss://<REDACTED>@<IP>:8388 ok"},
      {"trojan://pa/ss@example.net:443", "trojan://<REDACTED>@example.net:443"},
      {"trojan://p@ss@10.0.0.1:443#x", "trojan://<REDACTED>@<IP>:443#x"},
      {"socks5://user:pa/ss@w0rd@example.net:1080", "socks5://<REDACTED>@example.net:1080"},
      // One Base64 payload with no "@": the whole payload goes.
      {"ss://YWVzLTI1Ni1nY206cGFzc0BleGFtcGxlLm5ldDo4Mzg4#HK", "ss://<REDACTED>#HK"},
      {"ss://YWVz+LTI1/Ni1n== next", "ss://<REDACTED> next"},
      {"ssr://ZXhhbXBsZS5uZXQ6ODM4ODphdXRoX2FlczEyOF9tZDU6YWVzLTI1Ni1jZmI6dGxzMS4yX3RpY2tldF9hdXRoOmNHRnpjdw end",
       "ssr://<REDACTED> end"},
      // An "@" in a query is no user information; the host stays.
      {"GET https://example.com/a?mail=me@example.org", "GET https://example.com/a?<REDACTED>"},
      // The usual secret keys of proxy settings.
      {"psk: abc123 next", "psk=<REDACTED> next"},
      {"auth=xyz, up", "auth=<REDACTED>, up"},
      {"auth-str: q w", "auth-str=<REDACTED> w"},
      {"obfs-password=zz}", "obfs-password=<REDACTED>}"},
      {"pre-shared-key: k1", "pre-shared-key=<REDACTED>"},
      {"passwd=a pwd=b", "passwd=<REDACTED> pwd=<REDACTED>"},
      {"api_key=\"q\\\"x\"", "api_key=<REDACTED>"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactLogText(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

// Every spelling of every secret key is still found behind the quick test
// for the words the keys hold, in either case; lines of the request frame
// hold none of those words and keep their fields.
TEST(RedactLogText, EverySecretKeySpelling) {
  const char* keys[] = {"current_password", "currentpassword", "new-password", "obfs_password", "password",
                        "passwd", "pwd", "confirmation", "refresh_token", "refreshtoken", "access-token",
                        "id_token", "token", "api_key", "apikey", "secret", "signature", "verification_code",
                        "private_key", "private-key", "client_secret", "client-secret", "pre_shared-key", "psk",
                        "auth_str", "auth", "uuid"};
  for (const char* key : keys) {
    const QString k = QString::fromLatin1(key);
    for (const QString& spelled : {k, k.toUpper()}) {
      EXPECT_EQ(redactLogText(spelled + QStringLiteral("=v1 next")), spelled + QStringLiteral("=<REDACTED> next"));
      EXPECT_EQ(redactLogText(QStringLiteral("x ") + spelled + QStringLiteral(": v2")),
                QStringLiteral("x ") + spelled + QStringLiteral("=<REDACTED>"));
    }
  }
  const Case kept[] = {
      {"[KALVENTO] event=api_request method=GET path=/api/client/v1/registration/config "
       "request_id=9af2f8ca0504988e395fdc375702d09b",
       "[KALVENTO] event=api_request method=GET path=/api/client/v1/registration/config "
       "request_id=9af2f8ca0504988e395fdc375702d09b"},
      {"[KALVENTO] event=api_error method=GET path=/api/client/v1/account status=401 code=AUTH_TOKEN_EXPIRED",
       "[KALVENTO] event=api_error method=GET path=/api/client/v1/account status=401 code=AUTH_TOKEN_EXPIRED"},
  };
  for (const Case& c : kept) EXPECT_EQ(redactLogText(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

TEST(RedactDiagnosticText, HidesUrlsBlocksAndPaths) {
  const Case cases[] = {
      {"GET https://user:pw@example.com/a?b=1 done", "GET <URL> done"},
      {"private-key: |\n  line1\n  line2\nnext: 1", "<REDACTED_BLOCK>\nnext: 1"},
      {"session_id = abc def", "session_id=<REDACTED>"},
      {"open /Users/demo/Library/x", "open <LOCAL_PATH>"},
      {"file /tmp/k.log\" tail", "file <LOCAL_PATH>\" tail"},
      {"peer 10.1.2.3", "peer <IP>"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactDiagnosticText(QString::fromUtf8(c.in)), QString::fromUtf8(c.out)) << c.in;
}

}  // namespace
}  // namespace kalvento
