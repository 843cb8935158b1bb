/*
 * Checks that errors keep their identity, text and errno as they are wrapped, and how null errors,
 * Boost codes and Result behave. Three small helpers nest Errorf calls around a local sentinel,
 * and the layering test then searches that chain from the outside.
 */
#include "common/error/error.h"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace drovane {
namespace {

const Error kMySentinel = Error::Sentinel("interface not found");

Error inner() { return Errorf("lookup {}: {}", "eth9", kMySentinel); }
Error middle() { return Errorf("bind: {}", inner()); }
Error outer() { return Errorf("dial tcp 1.2.3.4:80: {}", middle()); }

TEST(Error, NullIsSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.text(), "");
  EXPECT_FALSE(e.is(kEOF));
  EXPECT_TRUE(e.is(Error{}));
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

TEST(Error, SentinelSurvivesSeveralLayers) {
  Error e = outer();
  EXPECT_EQ(e.text(), "dial tcp 1.2.3.4:80: bind: lookup eth9: interface not found");
  EXPECT_TRUE(e.is(kMySentinel));
  EXPECT_FALSE(e.is(kEOF));
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(Error::New("interface not found").is(kMySentinel));
  // A null target is not found in a chain, however deep, since only a null error matches it.
  EXPECT_FALSE(e.is(Error{}));
}

TEST(Error, SeveralCausesAreAllFound) {
  Error e = Errorf("both failed: {}; {}", kEOF, kTimeout);
  EXPECT_TRUE(e.is(kEOF));
  EXPECT_TRUE(e.is(kTimeout));
  EXPECT_EQ(e.causes().size(), 2u);
  EXPECT_EQ(e.text(), "both failed: EOF; i/o timeout");
}

// Errorf skips a null argument when it collects causes but still formats it into the text.
TEST(Error, NullArgumentsAreNotCauses) {
  Error e = Errorf("x {}", Error{});
  EXPECT_EQ(e.text(), "x <nil>");
  EXPECT_TRUE(e.causes().empty());
}

TEST(Error, ErrnoIsKeptThroughWrapping) {
  // Errorf records no errno of its own, so both queries have to reach the wrapped cause.
  Error e = Errorf("listen: {}", Error::FromErrno(EADDRINUSE));
  EXPECT_EQ(e.sys_errno(), EADDRINUSE);
  EXPECT_TRUE(e.is_errno(EADDRINUSE));
  EXPECT_FALSE(e.is_errno(EINVAL));
}

TEST(Error, BoostCodesMapOntoSentinels) {
  EXPECT_TRUE(Error::FromCode(boost::asio::error::eof).is(kEOF));
  EXPECT_TRUE(Error::FromCode(boost::asio::error::timed_out).is(kTimeout));
  EXPECT_TRUE(Error::FromCode(boost::asio::error::operation_aborted).is(kCanceled));
  EXPECT_FALSE(Error::FromCode(boost::system::error_code{}));
  // No sentinel is mapped to this code, so it takes the system category branch and keeps its
  // errno.
  Error refused = Error::FromCode(boost::asio::error::connection_refused);
  EXPECT_EQ(refused.sys_errno(), ECONNREFUSED);
}

TEST(Error, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(kShortBuffer);
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_TRUE(f(false).error().is(kShortBuffer));
}

}  // namespace
}  // namespace drovane
