#include "common/redact/redact.h"

#include <gtest/gtest.h>

namespace drovane::redact {
namespace {

TEST(RedactURL, Table) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"https://sub.example/api/v1/client?token=abc123&flag=1", "https://sub.example/api/v1/client?token=<REDACTED>&flag=<REDACTED>"},
      {"https://user:pass@host.example:8443/x", "https://<REDACTED>@host.example:8443/x"},
      {"http://u@h/", "http://<REDACTED>@h/"},
      {"https://h.example/link/AbCdEf12_-xyz?x", "https://h.example/link/<TOKEN>?<REDACTED>"},
      {"https://h.example/Subscribe/abcdefgh/client", "https://h.example/Subscribe/<TOKEN>/client"},
      {"https://h.example/kal/0121/abcdefghij", "https://h.example/kal/0121/<TOKEN>"},
      // Too short for a token; no query: unchanged.
      {"https://h.example/link/abc", "https://h.example/link/abc"},
      {"https://www.gstatic.com/generate_204", "https://www.gstatic.com/generate_204"},
      {"https://h/p?=v&k=&&solo#frag?x=1", "https://h/p?=<REDACTED>&k=&&<REDACTED>#frag?x=1"},
      {"ss://YWVzLTI1Ni1nY206cGFzcw@[::1]:8388#name", "ss://<REDACTED>@[::1]:8388#name"},
      {"https://h.example?token=t", "https://h.example?token=<REDACTED>"},
      {"https://h.example/a@b", "https://h.example/a@b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(URL(c.in), c.out) << c.in;
}

TEST(RedactURL, EveryURLInAText) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {R"([Provider] sub pull error: Get "https://s.example/x?token=SECRET": dial tcp 10.0.0.1:443: refused)",
       R"([Provider] sub pull error: Get "https://s.example/x?token=<REDACTED>": dial tcp 10.0.0.1:443: refused)"},
      {"two: http://a:b@h1/p and <https://h2/q?k=v> done", "two: http://<REDACTED>@h1/p and <https://h2/q?k=<REDACTED>> done"},
      {"at line end https://h/?t=1", "at line end https://h/?t=<REDACTED>"},
      {"(1https://h/?t=1)", "(1https://h/?t=<REDACTED>"},
      {"no scheme ://h/?t=1 here", "no scheme ://h/?t=1 here"},
      {"nothing to hide ?token=1", "nothing to hide ?token=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(URLsIn(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace drovane::redact
