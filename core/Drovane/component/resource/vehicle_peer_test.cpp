#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/net/relay/relay.h"
#include "component/dialer/dialer.h"
#include "component/nat/nat.h"
#include "component/profile/cachefile/cachefile.h"
#include "component/resource/testutil.h"
#include "component/resource/vehicle.h"
#include "constant/path/path.h"

namespace drovane::resource {
namespace {

using namespace testing;

// An engine that records what enters it and serves each connection by
// dialling its destination directly.
class RecordingEngine final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, std::shared_ptr<constant::Metadata> metadata) override {
    {
      std::lock_guard lk(mu_);
      records_.push_back(*metadata);
    }
    auto out = co_await dialer::DialContext(Context::Background(), "tcp", metadata->RemoteAddress());
    if (out) co_await net::Relay(std::move(conn), std::move(*out));
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, std::shared_ptr<constant::Metadata>) override { packet->Drop(); }
  constant::NatTable& NatTable() override { return nat_; }
  std::vector<constant::Metadata> Records() const {
    std::lock_guard lk(mu_);
    return records_;
  }

 private:
  nat::Table nat_;
  mutable std::mutex mu_;
  std::vector<constant::Metadata> records_;
};

class HTTPVehicleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    OpenCacheFileAside();
    home_ = new TempDir();
    constant::Path().SetHomeDir(home_->path());
  }
  static void TearDownTestSuite() {
    // The cache file stays open to the end in a folder of its own, so the
    // home folder can go with the suite.
    delete home_;
    home_ = nullptr;
  }

  void SetUp() override {
    REQUIRE_PROGRAMS("nginx");
    std::string why;
    // Under /streamed/ the body is rewritten on the fly, so it goes out
    // chunked, without a Content-Length.
    nginx_ = Nginx::Start(&why, "location /streamed/ { sub_filter_types *; sub_filter 'zz' 'zz'; }");
    ASSERT_TRUE(nginx_) << why;
  }

  std::shared_ptr<HTTPVehicle> Vehicle(const std::string& name, std::int64_t sizeLimit = 0) {
    return NewHTTPVehicle(nullptr, nginx_->Url(name), *home_ / ("rules/" + name), "", {{"X-Test", {"1"}}},
                          std::chrono::seconds(20), sizeLimit);
  }

  static TempDir* home_;
  std::unique_ptr<Nginx> nginx_;
};

TempDir* HTTPVehicleTest::home_ = nullptr;

TEST_F(HTTPVehicleTest, ConditionalGetKeepsContentOn304) {
  const std::string body = "payload:\n  - '+.example.com'\n";
  nginx_->Serve("set.yaml", body);
  auto v = Vehicle("set.yaml");
  EXPECT_EQ(v->Type(), constant::provider::VehicleType::HTTP);

  auto first = RunOn([&] { return v->Read(Context::Background(), {}); });
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(Text(first->content), body);
  EXPECT_EQ(first->hash, utils::MakeHash(body));
  const auto record = cachefile::Cache()->GetETagWithHash(v->Url());
  EXPECT_FALSE(record.ETag.empty());
  EXPECT_EQ(record.Hash, first->hash);

  // The held hash is the stored one: conditional, 304, no bytes.
  auto second = RunOn([&] { return v->Read(Context::Background(), first->hash); });
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(second->content.empty());
  EXPECT_EQ(second->hash, first->hash);

  // Another held hash: a plain GET again.
  auto third = RunOn([&] { return v->Read(Context::Background(), utils::MakeHash(std::string_view("x"))); });
  ASSERT_TRUE(third);
  EXPECT_EQ(Text(third->content), body);

  const auto seen = nginx_->Requests(3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], "200 /set.yaml \"-\"");
  // nginx writes the quotes of the ETag as \x22.
  std::string etag;
  for (char c : record.ETag) etag += c == '"' ? std::string("\\x22") : std::string(1, c);
  EXPECT_EQ(seen[1], "304 /set.yaml \"" + etag + "\"");
  EXPECT_EQ(seen[2], "200 /set.yaml \"-\"");
}

// With ETag support off the held hash never makes a request conditional,
// no ETag is stored, and a 304 is an error like any status outside 2xx; on,
// a 304 to a request that was not conditional is one too.
TEST_F(HTTPVehicleTest, ETagSupportOff) {
  std::string why;
  nginx_ = Nginx::Start(&why, "location = /gone.yaml { return 304; }");
  ASSERT_TRUE(nginx_) << why;
  struct Restore {
    ~Restore() { SetETagSupport(true); }
  } restore;
  const std::string body = "payload:\n  - '+.off.example'\n";
  nginx_->Serve("off.yaml", body);
  auto v = Vehicle("off.yaml");
  // A record stored while the support was on, for the content held.
  auto first = RunOn([&] { return v->Read(Context::Background(), {}); });
  ASSERT_TRUE(first) << first.error().text();
  const auto stored = cachefile::Cache()->GetETagWithHash(v->Url());
  ASSERT_FALSE(stored.ETag.empty());

  SetETagSupport(false);
  EXPECT_FALSE(ETagSupport());
  nginx_->Serve("off.yaml", body + "# changed\n");
  auto second = RunOn([&] { return v->Read(Context::Background(), first->hash); });
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(Text(second->content), body + "# changed\n");
  // Not stored: the record still carries the first content's hash.
  EXPECT_EQ(cachefile::Cache()->GetETagWithHash(v->Url()).Hash, first->hash);
  EXPECT_EQ(cachefile::Cache()->GetETagWithHash(v->Url()).ETag, stored.ETag);
  const auto seen = nginx_->Requests(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "200 /off.yaml \"-\"");

  for (const bool etags : {false, true}) {
    SCOPED_TRACE(etags ? "on" : "off");
    SetETagSupport(etags);
    auto gone = Vehicle("gone.yaml");
    auto r = RunOn([&] { return gone->Read(Context::Background(), first->hash); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "304 Not Modified");
  }
}

TEST_F(HTTPVehicleTest, StatusAndSizeLimit) {
  auto none = Vehicle("none.yaml");
  auto missing = RunOn([&] { return none->Read(Context::Background(), {}); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "404 Not Found");

  nginx_->Serve("big.txt", std::string(100000, 'a'));
  // A body over the limit fails instead of being cut to a shorter list.
  auto limited = Vehicle("big.txt", 1000);
  auto cut = RunOn([&] { return limited->Read(Context::Background(), {}); });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(),
            "response body of " + nginx_->Url("big.txt") + " is larger than the size limit of 1000 bytes");
  auto exact = Vehicle("big.txt", 100000);
  auto fits = RunOn([&] { return exact->Read(Context::Background(), {}); });
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->hash, utils::MakeHash(std::string(100000, 'a')));
  // The same without a declared length: the limit holds while reading.
  nginx_->Serve("streamed/big.txt", std::string(100000, 'a'));
  auto streamed = Vehicle("streamed/big.txt", 1000);
  auto streamedCut = RunOn([&] { return streamed->Read(Context::Background(), {}); });
  ASSERT_FALSE(streamedCut);
  EXPECT_EQ(streamedCut.error().text(), "response body of " + nginx_->Url("streamed/big.txt") +
                                            " is larger than the size limit of 1000 bytes");
  auto streamedExact = Vehicle("streamed/big.txt", 100000);
  auto streamedFits = RunOn([&] { return streamedExact->Read(Context::Background(), {}); });
  ASSERT_TRUE(streamedFits) << streamedFits.error().text();
  EXPECT_EQ(streamedFits->content.size(), 100000u);
  auto unlimited = Vehicle("big.txt");
  auto whole = RunOn([&] { return unlimited->Read(Context::Background(), {}); });
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->content.size(), 100000u);

  // Without a limit the default cap holds: a sparse file one byte over it.
  nginx_->Serve("huge.bin", "");
  std::filesystem::resize_file(nginx_->FilePath("huge.bin"), static_cast<std::uintmax_t>(kDefaultSizeLimit) + 1);
  auto capped = Vehicle("huge.bin");
  auto over = RunOn([&] { return capped->Read(Context::Background(), {}); });
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().text().find("larger than the size limit of 67108864 bytes"), std::string::npos);
}

// A vehicle's download enters the engine it was made for, as the kernel's
// own connection through the vehicle's proxy.
TEST_F(HTTPVehicleTest, DownloadsThroughTheEngineItWasMadeFor) {
  nginx_->Serve("through.yaml", "payload: []\n");
  auto engine = std::make_shared<RecordingEngine>();
  auto v = NewHTTPVehicle(engine, nginx_->Url("through.yaml"), *home_ / "rules/through", "relay", {},
                          std::chrono::seconds(20), 0);
  auto got = RunOn([&] { return v->Read(Context::Background(), {}); });
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::string(got->content.begin(), got->content.end()), "payload: []\n");
  auto records = engine->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Type, constant::Type::Inner);
  EXPECT_EQ(records[0].SpecialProxy, "relay");
  EXPECT_EQ(records[0].RemoteAddress(), nginx_->Url("").substr(7, nginx_->Url("").size() - 8));
}

// A subscription URL carries its token: the errors of a failed download,
// which providers log, show the URL without it.
TEST_F(HTTPVehicleTest, ErrorsShowTheURLWithoutItsSecrets) {
  nginx_->Serve("sub.yaml", std::string(5000, 'a'));
  auto limited = NewHTTPVehicle(nullptr, nginx_->Url("sub.yaml") + "?token=s3cr3t&flag=full", *home_ / "rules/sub", "",
                                {}, std::chrono::seconds(20), 1000);
  auto cut = RunOn([&] { return limited->Read(Context::Background(), {}); });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "response body of " + nginx_->Url("sub.yaml") +
                                    "?token=<REDACTED>&flag=<REDACTED> is larger than the size limit of 1000 bytes");
  const std::string port = std::to_string(kalvento::testing::FreePort(kalvento::testing::Proto::TCP));
  auto gone = NewHTTPVehicle(nullptr, "http://user:pw@127.0.0.1:" + port + "/link/AbCdEfGh12345678?token=s3cr3t",
                             *home_ / "rules/gone", "", {}, std::chrono::seconds(20), 0);
  auto refused = RunOn([&] { return gone->Read(Context::Background(), {}); });
  ASSERT_FALSE(refused);
  const std::string text = refused.error().text();
  EXPECT_TRUE(text.starts_with("Get \"http://<REDACTED>@127.0.0.1:" + port + "/link/<TOKEN>?token=<REDACTED>\": "))
      << text;
  for (const char* secret : {"s3cr3t", "pw@", "AbCdEfGh12345678"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

TEST_F(HTTPVehicleTest, WriteStoresUnderPath) {
  auto v = Vehicle("stored.yaml");
  auto st = RunOn([&] { return v->Write(Bytes("x")); });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(Text(*ReadFileBytes(v->Path())), "x");
}

}  // namespace
}  // namespace drovane::resource
