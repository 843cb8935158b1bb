/*
 * Checks splitting, port parsing and joining against tables of texts. Refused inputs are compared
 * by their full error text, so a change of wording in hostport.cpp fails here. The join table also
 * splits each result again, which ties the bracket rules of the two directions together.
 */
#include "common/netip/hostport.h"

#include <gtest/gtest.h>

namespace drovane::netip {
namespace {

TEST(SplitHostPort, Splits) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;
  };
  // The split does not judge the port: "http", "99999" and an empty text all pass. An empty host
  // passes too, with or without brackets.
  const Case cases[] = {
      {"localhost:http", "localhost", "http"},
      {"localhost:80", "localhost", "80"},
      {"1.2.3.4:443", "1.2.3.4", "443"},
      {"[::1]:80", "::1", "80"},
      {"[::ffff:1.2.3.4]:80", "::ffff:1.2.3.4", "80"},
      {"[fe80::1%lo0]:80", "fe80::1%lo0", "80"},
      {"[localhost%lo0]:80", "localhost%lo0", "80"},
      {"[example.com]:80", "example.com", "80"},
      {":0", "", "0"},
      {"[]:0", "", "0"},
      {"[::1]:", "::1", ""},
      {"localhost:", "localhost", ""},
      {":", "", ""},
      {"host:99999", "host", "99999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostPort(c.in);
    // ASSERT leaves the test on failure, so the reads through r below happen only when there is a
    // value.
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
}

TEST(SplitHostPort, RefusesMalformed) {
  // Where several faults meet, the order of checks picks the message. "::1" splits at its last
  // colon, leaving the host ":", hence too many colons. In "[[::1]]:80" the first ']' is followed
  // by another ']', hence a missing port. "foo[bar]:baz" holds both brackets, and '[' is looked
  // for first.
  const std::pair<const char*, const char*> cases[] = {
      {"", "missing port in address"},
      {"example.com", "address example.com: missing port in address"},
      {"127.0.0.1", "address 127.0.0.1: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[fe80::1%lo0]", "address [fe80::1%lo0]: missing port in address"},
      {"[localhost%lo0]", "address [localhost%lo0]: missing port in address"},
      {"localhost%lo0", "address localhost%lo0: missing port in address"},
      {"::1", "address ::1: too many colons in address"},
      {"fe80::1%lo0", "address fe80::1%lo0: too many colons in address"},
      {"fe80::1%lo0:80", "address fe80::1%lo0:80: too many colons in address"},
      {"1.2.3.4:5:6", "address 1.2.3.4:5:6: too many colons in address"},
      {"[foo:bar]", "address [foo:bar]: missing port in address"},
      {"[foo:bar]baz", "address [foo:bar]baz: missing port in address"},
      {"[foo]bar:baz", "address [foo]bar:baz: missing port in address"},
      {"[foo]:[bar]:baz", "address [foo]:[bar]:baz: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1:80", "address [::1:80: missing ']' in address"},
      {"[foo]:[bar]baz", "address [foo]:[bar]baz: unexpected '[' in address"},
      {"foo[bar]:baz", "address foo[bar]:baz: unexpected '[' in address"},
      {"[[::1]]:80", "address [[::1]]:80: missing port in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
      {"foo]bar:baz", "address foo]bar:baz: unexpected ']' in address"},
      {"[foo]:b]az", "address [foo]:b]az: unexpected ']' in address"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto r = SplitHostPort(in);
    ASSERT_FALSE(r.has_value()) << r->host << " " << r->port;
    EXPECT_EQ(r.error().text(), want);
  }
}

TEST(SplitHostPort, MissingPortCarriesItsSentinel) {
  // These cover the separate ways to a missing port: no colon at all, nothing after the ']', and
  // text other than a colon after it.
  for (const char* in : {"", "example.com", "[::1]", "[foo]bar:baz"}) {
    auto r = SplitHostPort(in);
    ASSERT_FALSE(r) << in;
    EXPECT_TRUE(r.error().is(kErrMissingPort)) << in;
  }
  // Other failures must not match the sentinel, or a caller testing for it would take a malformed
  // address for one that merely lacks a port.
  for (const char* in : {"::1", "[::1", "foo]bar:baz"}) {
    auto r = SplitHostPort(in);
    ASSERT_FALSE(r) << in;
    EXPECT_FALSE(r.error().is(kErrMissingPort)) << in;
  }
}

TEST(ParseHostPort, PortRangeAsEachCallerTakesIt) {
  const PortRule any{};
  const PortRule from_one{.min = 1};
  const PortRule empty_any{.empty_is_zero = true};
  struct Case {
    const char* in;
    PortRule rule;
    const char* host;
    int port;           // -1: refused
    const char* error;  // when refused
  };
  // "h:99999999999" is refused at its fifth digit, when the value reaches 99999, so its length
  // cannot overflow the sum. Leading zeros are allowed, so "00080" is 80. The last two rows fail
  // in the split and keep its message instead of "invalid port".
  const Case cases[] = {
      {"example.com:443", any, "example.com", 443, ""},
      {"[::1]:65535", any, "::1", 65535, ""},
      {"[fe80::1%eth0]:53", any, "fe80::1%eth0", 53, ""},
      {":0", any, "", 0, ""},
      {"h:00080", any, "h", 80, ""},
      {"h:0", from_one, "", -1, "address h:0: invalid port"},
      {"h:1", from_one, "h", 1, ""},
      {"h:65536", any, "", -1, "address h:65536: invalid port"},
      {"h:99999999999", any, "", -1, "address h:99999999999: invalid port"},
      {"h:", any, "", -1, "address h:: invalid port"},
      {"h:", empty_any, "h", 0, ""},
      {"h:+80", any, "", -1, "address h:+80: invalid port"},
      {"h:-1", any, "", -1, "address h:-1: invalid port"},
      {"h: 80", any, "", -1, "address h: 80: invalid port"},
      {"h:http", any, "", -1, "address h:http: invalid port"},
      {"::1:80", any, "", -1, "address ::1:80: too many colons in address"},
      {"[::1]", any, "", -1, "address [::1]: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseHostPort(c.in, c.rule);
    // A refused row has no host or port to compare, so it ends after the error text.
    if (c.port < 0) {
      ASSERT_FALSE(r) << r->host << " " << r->port;
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port, c.port);
  }
  // Called directly, ParsePort names only the port, without the "address" part that ParseHostPort
  // gives.
  EXPECT_EQ(ParsePort("65536").error().text(), "invalid port 65536");
  // The minimum wins over empty_is_zero: an empty port would be 0, which is below 1.
  EXPECT_FALSE(ParsePort("", PortRule{.min = 1, .empty_is_zero = true}));
}

TEST(JoinHostPort, BracketsHostsWithColons) {
  struct Case {
    const char* host;
    const char* port;
    const char* want;
  };
  // Any colon brings brackets, not just an IPv6 address: "a:b" becomes "[a:b]". Other host text,
  // such as "<nil>", is joined as it stands.
  const Case cases[] = {
      {"example.com", "443", "example.com:443"},
      {"1.2.3.4", "80", "1.2.3.4:80"},
      {"::1", "53", "[::1]:53"},
      {"fe80::1%eth0", "80", "[fe80::1%eth0]:80"},
      {"a:b", "c", "[a:b]:c"},
      {"", "0", ":0"},
      {"<nil>", "0", "<nil>:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JoinHostPort(c.host, c.port), c.want);
    // The split of a join gives the parts back.
    auto back = SplitHostPort(JoinHostPort(c.host, c.port));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->host, c.host);
    EXPECT_EQ(back->port, c.port);
  }
  EXPECT_EQ(JoinHostPort("::1", std::uint16_t{53}), "[::1]:53");
  // A literal 0 could also convert to a null character pointer and so to string_view, but the
  // conversion to uint16_t is a standard one and wins the overload.
  EXPECT_EQ(JoinHostPort("invalid IP", 0), "invalid IP:0");
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", std::uint16_t{65535}), "[fe80::1%eth0]:65535");
  EXPECT_EQ(JoinHostPort("host", 65535), "host:65535");
}

}  // namespace
}  // namespace drovane::netip
