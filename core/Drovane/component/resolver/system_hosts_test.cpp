/*
 * Checks the hosts file lookups against real temporary files. The fixture points the process-wide
 * cache at a new path for each test and back afterwards, so these tests must not run at the same
 * time within one process. The cache-age test waits in real time.
 */
#include "component/resolver/system_hosts.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "component/resolver/hosts.h"

namespace drovane::resolver {
namespace {

using Found = std::pair<std::vector<std::string>, std::string>;

class SystemHostsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X letters, so the template has to be a writable
    // array.
    char tmpl[] = "/tmp/hosts-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/hosts";
    SetSystemHostsPath(path);
  }
  void TearDown() override {
    std::remove(path.c_str());
    ::rmdir(dir.c_str());
    // The cache outlives the fixture; setting the path also drops this test's table.
    SetSystemHostsPath("/etc/hosts");
    SetUseSystemHosts(false);
  }
  void Write(const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  }
  std::string dir, path;
};

TEST_F(SystemHostsTest, ReadsNamesAddressesAndCanonicalNames) {
  Write("192.0.2.7 Host.Example alias # comment\n"
        "198.51.100.1 host.example\n"
        "not-an-ip name.example\n"
        "192.0.2.8\n"
        "# 192.0.2.9 commented.example\n"
        "fe80::1%eth0 zoned.example\n"
        "2001:db8::0001 last.example");
  EXPECT_EQ(LookupStaticHost("HOST.EXAMPLE"), (Found{{"192.0.2.7", "198.51.100.1"}, "host.example."}));
  // The alias stands on the first line only, so it has one address; its canonical name is that
  // line's first name in lower case with a trailing dot.
  EXPECT_EQ(LookupStaticHost("alias"), (Found{{"192.0.2.7"}, "host.example."}));
  EXPECT_EQ(LookupStaticHost("name.example"), Found{});
  EXPECT_EQ(LookupStaticHost("commented.example"), Found{});
  EXPECT_EQ(LookupStaticHost("zoned.example").first, std::vector<std::string>{"fe80::1%eth0"});
  // The final line has no line feed.
  EXPECT_EQ(LookupStaticHost("last.example").first, std::vector<std::string>{"2001:db8::1"});
}

TEST_F(SystemHostsTest, ALineLongerThanTheBufferEndsTheFile) {
  // The first 65536-byte read takes the 25-byte first line and 65511 of the x letters. The second
  // completes the 70000, which is over the limit, so reading stops there and the earlier entry
  // stays.
  Write("192.0.2.1 before.example\n" + std::string(70000, 'x') + "\n192.0.2.2 after.example\n");
  EXPECT_EQ(LookupStaticHost("before.example").first, std::vector<std::string>{"192.0.2.1"});
  EXPECT_EQ(LookupStaticHost("after.example"), Found{});
}

TEST_F(SystemHostsTest, ChangesAreSeenAfterTheCacheAgeAndADeletedFileEmptiesTheTable) {
  Write("192.0.2.1 a.example\n");
  EXPECT_EQ(LookupStaticHost("a.example").first, std::vector<std::string>{"192.0.2.1"});
  Write("192.0.2.2 a.example extra.example\n");
  // Within 5 seconds the cached table answers.
  EXPECT_EQ(LookupStaticHost("a.example").first, std::vector<std::string>{"192.0.2.1"});
  // Past the 5 second age the next lookup checks the file again; the new text also differs in
  // size, so an equal modification time would not hide it.
  std::this_thread::sleep_for(std::chrono::milliseconds(5200));
  EXPECT_EQ(LookupStaticHost("a.example").first, std::vector<std::string>{"192.0.2.2"});
  std::remove(path.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(5200));
  EXPECT_EQ(LookupStaticHost("a.example"), Found{});
}

TEST_F(SystemHostsTest, HostsSearchAsksTheFileOnlyWhenSwitchedOnAndForAddresses) {
  Write("192.0.2.44 file.example\n");
  Hosts empty;
  EXPECT_FALSE(empty.Search("file.example", false).second);
  SetUseSystemHosts(true);
  auto [v, found] = empty.Search("file.example", false);
  EXPECT_TRUE(found);
  EXPECT_EQ(v.IPs, std::vector<netip::Addr>{netip::Addr::MustParse("192.0.2.44")});
  EXPECT_FALSE(empty.Search("file.example", true).second);
}

}  // namespace
}  // namespace drovane::resolver
