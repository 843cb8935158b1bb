/*
 * Exercises the shared root pool behind certificate checks: where its members come from, what can
 * be added, how a reset replaces it and how chains verify against it. RootPoolTest and
 * SystemStoreTest steer process-wide state, namely two switches, a settle time and the
 * SSL_CERT_FILE and SSL_CERT_DIR variables, and set it again in TearDown so that one test does not
 * leak into the next. Switch changes go together with ResetCertificate, since a pool already built
 * stays as it is and the next GetCertPool or AddCertificate builds a new one. The closing tests
 * cover PEM reading without that shared state.
 */
#include "component/ca/ca.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "component/ca/native.h"
#include "component/ca/ossl.h"
#include "component/ca/pem.h"
#include "component/ca/testutil.h"

namespace drovane::ca {
namespace {

class RootPoolTest : public testing::PkiSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    // The first switch leaves out the system roots, the second the built-in bundle. The reset
    // drops the shared pool, so the next one is built under the switches just set.
    detail::SetSwitches(false, false);
    ResetCertificate();
  }
  void TearDown() override {
    detail::SetSwitches(false, false);
    ResetCertificate();
  }

  static bool Holds(const CertPoolPtr& pool, const std::vector<std::uint8_t>& der) {
    for (auto& c : pool->Certificates())
      if (c == der) return true;
    return false;
  }

};

TEST(EnvSwitch, OnlyTheTrueSpellingsCount) {
  // Matching is expected to be exact and case-sensitive: "True" counts while "tRUE" does not, a
  // leading space is not trimmed, and an unset variable (nullopt) reads as off.
  for (auto v : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseEnvSwitch(v)) << v;
  for (auto v : {"", "0", "f", "false", "yes", "on", "tRUE", " true", "2"}) EXPECT_FALSE(ParseEnvSwitch(v)) << v;
  EXPECT_FALSE(ParseEnvSwitch(std::nullopt));
}

TEST_F(RootPoolTest, StartsFromTheSystemRootsUnlessDisabled) {
  auto system = SystemCertPool();
  if (!system) SKIP_OR_FAIL("no system roots on this machine (Debian package ca-certificates)");
  EXPECT_GT(system->Size(), 10u);
  EXPECT_EQ(GetCertPool()->Size(), system->Size());
  // A copy: changing it leaves the next copy alone.
  ASSERT_TRUE(system->AppendCertsFromPEM(testing::Pki::Read(pki_->root)));
  // system now holds the test root as well, so a fresh copy has one member less; the Size() - 1
  // further down makes up for the same root.
  EXPECT_EQ(SystemCertPool()->Size() + 1, system->Size());

  detail::SetSwitches(true, false);
  ResetCertificate();
  EXPECT_EQ(GetCertPool()->Size(), 0u);
  // The built-in bundle is empty: disabling it changes nothing.
  detail::SetSwitches(false, true);
  ResetCertificate();
  EXPECT_EQ(GetCertPool()->Size(), system->Size() - 1);
  EXPECT_EQ(BuiltinCertPool(), nullptr);
}

TEST_F(RootPoolTest, AddCertificateFormsAndErrors) {
  detail::SetSwitches(true, false);
  ResetCertificate();
  auto two = testing::Pki::Read(pki_->root) + "some text between\n" + testing::Pki::Read(pki_->inter);
  ASSERT_TRUE(AddCertificate(two));
  EXPECT_EQ(GetCertPool()->Size(), 2u);

  auto der = pki_->Der(pki_->other_root);
  ASSERT_TRUE(AddCertificate(std::string_view(reinterpret_cast<const char*>(der.data()), der.size())));
  EXPECT_EQ(GetCertPool()->Size(), 3u);
  EXPECT_TRUE(Holds(GetCertPool(), der));
  // The same certificate again is no new member.
  ASSERT_TRUE(AddCertificate(testing::Pki::Read(pki_->root)));
  EXPECT_EQ(GetCertPool()->Size(), 3u);

  // Each input must be refused as a whole and add nothing, which the size check after the loop
  // confirms. In the last case one byte behind a complete DER certificate is enough to fail.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "certificate is empty"},
      {"garbage", "add certificate failed"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "add certificate failed"},
      {std::string(reinterpret_cast<const char*>(der.data()), der.size()) + "x", "add certificate failed"},
  };
  for (const auto& c : cases) {
    auto r = AddCertificate(c.text);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_EQ(GetCertPool()->Size(), 3u);
}

TEST_F(RootPoolTest, ResetDropsCustomCertificatesButEarlierHoldersKeepTheirPool) {
  // AddCertificate changes the current pool in place, so before, although taken earlier, sees the
  // new root too. The reset only makes the shared pointer let go: the old pool lives on, custom
  // certificate included, for as long as someone holds it.
  auto before = GetCertPool();
  EXPECT_EQ(GetCertPool(), before);  // the same pool until a rebuild
  auto base = before->Size();
  ASSERT_TRUE(AddCertificate(testing::Pki::Read(pki_->root)));
  auto der = pki_->Der(pki_->root);
  EXPECT_TRUE(Holds(before, der));
  EXPECT_EQ(before->Size(), base + 1);

  ResetCertificate();
  auto after = GetCertPool();
  EXPECT_NE(after, before);
  EXPECT_FALSE(Holds(after, der));
  EXPECT_EQ(after->Size(), base);
  EXPECT_TRUE(Holds(before, der));
}

TEST_F(RootPoolTest, PoolVerifiesThroughAddedRoot) {
  detail::SetSwitches(true, false);
  ResetCertificate();
  auto leaf = ossl::ParseDer(pki_->Der(pki_->leaf));
  auto inter = ossl::ParseDer(pki_->Der(pki_->inter));
  ASSERT_TRUE(leaf && inter);
  ossl::StackPtr chain(sk_X509_new_null());
  // The stack owns the reference pushed next while inter keeps its own; without the extra one both
  // would release the same reference.
  X509_up_ref(inter.get());
  sk_X509_push(chain.get(), inter.get());
  VerifyOptions opts;
  opts.DNSName = "peer.test";
  // The temporary CertPoolPtr lives to the end of the full expression, so the store pointer stays
  // valid through the call. An intermediate that is merely sent along is not trusted, hence the
  // unknown authority until the root is added.
  auto err = VerifyChain(NativeStore(*GetCertPool()), leaf.get(), chain.get(), opts);
  EXPECT_EQ(err.text(), "x509: certificate signed by unknown authority");
  ASSERT_TRUE(AddCertificate(testing::Pki::Read(pki_->root)));
  std::vector<Der> verified;
  err = VerifyChain(NativeStore(*GetCertPool()), leaf.get(), chain.get(), opts, &verified);
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(verified.size(), 3u);
  opts.DNSName = "127.0.0.1";
  EXPECT_FALSE(VerifyChain(NativeStore(*GetCertPool()), leaf.get(), chain.get(), opts));
  opts.DNSName = "other.test";
  EXPECT_EQ(VerifyChain(NativeStore(*GetCertPool()), leaf.get(), chain.get(), opts).text(),
            "x509: certificate is not valid for other.test");
  // An intermediate in the pool is an anchor by itself.
  ResetCertificate();
  // The system roots are still switched off, so the intermediate is the only member. No chain is
  // passed, and verification has to end at it without reaching a self-signed root.
  ASSERT_TRUE(AddCertificate(testing::Pki::Read(pki_->inter)));
  opts.DNSName = "peer.test";
  EXPECT_FALSE(VerifyChain(NativeStore(*GetCertPool()), leaf.get(), nullptr, opts));
  // Outside the validity period.
  opts.Time = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  EXPECT_EQ(VerifyChain(NativeStore(*GetCertPool()), leaf.get(), nullptr, opts).text(),
            "x509: certificate has expired");
}

// Handshakes verify against one shared pool from several io threads at once;
// the pool's certificates must not be written by the first of them (tsan
// reports it when they are).
TEST_F(RootPoolTest, ConcurrentVerificationsShareOnePool) {
  // A pool of the test's own, not yet verified against, so that the first use of its certificates
  // happens inside the threads.
  auto pool = CertPool::New();
  ASSERT_TRUE(pool->AppendCertsFromPEM(testing::Pki::Read(pki_->root)));
  const auto leaf_der = pki_->Der(pki_->leaf);
  const auto inter_der = pki_->Der(pki_->inter);
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      auto leaf = ossl::ParseDer(leaf_der);
      auto inter = ossl::ParseDer(inter_der);
      ossl::StackPtr chain(sk_X509_new_null());
      X509_up_ref(inter.get());
      sk_X509_push(chain.get(), inter.get());
      VerifyOptions opts;
      opts.DNSName = "peer.test";
      // The counter is a start gate: the threads spin until all 8 have arrived, which makes their
      // first verifications overlap. Each has parsed its own leaf and intermediate, so the pool is
      // what they share.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      auto err = VerifyChain(NativeStore(*pool), leaf.get(), chain.get(), opts);
      if (!err) ok.fetch_add(1);
      else ADD_FAILURE() << err.text();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads);
}

// The system's store in a folder of the test's own (SSL_CERT_FILE and
// SSL_CERT_DIR), laid out as Debian lays it out: a bundle, a folder with
// each root under its name and a hash link, and the bundle again.
class SystemStoreTest : public testing::PkiSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    dir_ = pki_->dir + "/store";
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ + "/certs");
    testing::Pki::Write(bundle(), testing::Pki::Read(pki_->root) + testing::Pki::Read(pki_->inter));
    testing::Pki::Write(certs() + "/root.pem", testing::Pki::Read(pki_->root));
    // The target is relative, so it resolves inside the certs folder. With the next link the root
    // can be reached four ways and the intermediate two, yet the store must count 2 distinct
    // certificates.
    std::filesystem::create_symlink("root.pem", certs() + "/1a2b3c4d.0");
    std::filesystem::create_symlink(bundle(), certs() + "/ca-certificates.crt");
    ::setenv("SSL_CERT_FILE", bundle().c_str(), 1);
    ::setenv("SSL_CERT_DIR", certs().c_str(), 1);
    // Without a settle time the files just written count as settled, so the read counts in the
    // tests depend only on real changes.
    detail::SetSettleTime(std::chrono::nanoseconds(0));
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    detail::SetSettleTime(std::chrono::seconds(1));
    detail::SetSwitches(false, false);
    ResetCertificate();
  }
  std::string bundle() const { return dir_ + "/bundle.pem"; }
  std::string certs() const { return dir_ + "/certs"; }

  std::string dir_;
};

TEST_F(SystemStoreTest, ReadAgainOnlyWhenOneOfItsFilesChanged) {
  auto first = SystemRoots();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Size(), 2u);
  const auto reads = detail::SystemRootReads();
  // Unchanged: the same pool, however it is asked for.
  EXPECT_EQ(SystemRoots(), first);
  EXPECT_EQ(SystemCertPool()->Size(), 2u);
  ResetCertificate();
  EXPECT_EQ(GetCertPool()->Size(), 2u);
  EXPECT_EQ(detail::SystemRootReads(), reads);

  const auto other = testing::Pki::Read(pki_->other_root);
  const auto client = testing::Pki::Read(pki_->client);
  // The cases build on one another, and size counts distinct certificates over bundle and folder.
  // Appending other to root and inter gives 3, client.pem makes 4, and removing it gives 3 again.
  // Without the bundle only root.pem is left, 1; a bundle of just the intermediate gives 2; and a
  // folder that does not exist leaves the intermediate alone, 1.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::size_t size;
  } cases[] = {
      {"the bundle rewritten in place", [&] { std::ofstream(bundle(), std::ios::app) << other; }, 3},
      {"a root added to the folder", [&] { testing::Pki::Write(certs() + "/client.pem", client); }, 4},
      {"a root replaced by a same-sized file (rename over)",
       [&] {
         // Writing aside and renaming keeps the name and the size but puts a new file there, so
         // neither of those two can reveal the change.
         testing::Pki::Write(dir_ + "/new.pem", testing::Pki::Read(certs() + "/client.pem"));
         std::filesystem::rename(dir_ + "/new.pem", certs() + "/client.pem");
       },
       4},
      {"only the times of a file", [&] { ::utimensat(AT_FDCWD, (certs() + "/root.pem").c_str(), nullptr, 0); }, 4},
      {"a root taken from the folder", [&] { std::filesystem::remove(certs() + "/client.pem"); }, 3},
      {"the bundle gone (and its link in the folder dangling)", [&] { std::filesystem::remove(bundle()); }, 1},
      {"the bundle back", [&] { testing::Pki::Write(bundle(), testing::Pki::Read(pki_->inter)); }, 2},
      {"another folder named", [&] { ::setenv("SSL_CERT_DIR", (dir_ + "/none").c_str(), 1); }, 1},
  };
  auto last = first;
  for (const auto& c : cases) {
    c.change();
    const auto before = detail::SystemRootReads();
    // Each handshake's look takes the store as last read.
    EXPECT_EQ(LastSystemRoots(), last) << c.what;
    auto now = SystemRoots();
    ASSERT_NE(now, nullptr) << c.what;
    EXPECT_EQ(detail::SystemRootReads(), before + 1) << c.what;
    EXPECT_EQ(now->Size(), c.size) << c.what;
    EXPECT_NE(now, last) << c.what;
    // And not again while nothing changes.
    EXPECT_EQ(SystemRoots(), now) << c.what;
    EXPECT_EQ(LastSystemRoots(), now) << c.what;
    EXPECT_EQ(detail::SystemRootReads(), before + 1) << c.what;
    last = now;
  }
  // An apply after the change builds its pool from the new store.
  ResetCertificate();
  EXPECT_EQ(GetCertPool()->Size(), 1u);
}

TEST_F(SystemStoreTest, AFileChangedJustBeforeTheReadIsReadAgain) {
  // Times tick coarsely: a second change within the same tick could keep
  // them, so a store that changed within the settle time is not trusted.
  detail::SetSettleTime(std::chrono::hours(1));
  // The store was written moments ago, well within the hour, so this call and the next both have
  // to read it.
  ASSERT_NE(SystemRoots(), nullptr);
  const auto reads = detail::SystemRootReads();
  ASSERT_NE(SystemRoots(), nullptr);
  EXPECT_EQ(detail::SystemRootReads(), reads + 1);
  detail::SetSettleTime(std::chrono::nanoseconds(0));
  // The first of these calls reads once more, because the earlier result was taken from an
  // unsettled store; the second reuses that read, which makes reads + 2 and not + 3.
  ASSERT_NE(SystemRoots(), nullptr);
  ASSERT_NE(SystemRoots(), nullptr);
  EXPECT_EQ(detail::SystemRootReads(), reads + 2);
}

// A read of the store can take long (a slow disk, a large store): a reset
// and custom certificates of the next apply do not wait for it. The bundle
// is a FIFO here, so the read waits until the test writes it.
TEST_F(SystemStoreTest, AResetDoesNotWaitForAReadOfTheStore) {
  std::filesystem::remove(bundle());
  ASSERT_EQ(::mkfifo(bundle().c_str(), 0600), 0);
  ResetCertificate();
  auto reader = std::async(std::launch::async, [] { return GetCertPool(); });
  // Opening for writing returns once the reader has opened the bundle.
  const int fd = ::open(bundle().c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto apply = std::async(std::launch::async, [&] {
    ResetCertificate();
    detail::SetSwitches(true, false);
    return AddCertificate(testing::Pki::Read(pki_->other_root));
  });
  // The outcome is only noted here. The write and the close must come first, because they let the
  // reader finish; returning early would hang in the destructors of the async futures.
  const bool applied = apply.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  const auto pem = testing::Pki::Read(pki_->root);
  EXPECT_EQ(::write(fd, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
  ::close(fd);
  EXPECT_TRUE(applied) << "the reset waited for the store's read";
  EXPECT_TRUE(apply.get());
  // The pool the apply made stays; the reader is given it.
  auto pool = GetCertPool();
  // The one member is other_root: the reader's late result, made from the root written to the
  // FIFO, must not replace the newer pool.
  EXPECT_EQ(pool->Size(), 1u);
  EXPECT_EQ(reader.get(), pool);
}

TEST(CertPoolPem, SkipsWhatIsNotAPlainCertificate) {
  auto pki = testing::MakePki();
  ASSERT_TRUE(pki);
  auto root = testing::Pki::Read(pki->root);
  auto inter = testing::Pki::Read(pki->inter);
  auto with_headers = root;
  // Puts a header and the blank line that ends it right after the BEGIN line. Such a block is not
  // taken, although its body is unchanged.
  with_headers.insert(with_headers.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\n\n");
  auto broken = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  auto pool = CertPool::New();
  EXPECT_FALSE(pool->AppendCertsFromPEM(testing::Pki::Read(pki->leaf_key)));
  EXPECT_FALSE(pool->AppendCertsFromPEM(with_headers));
  // One bad block does not stop the rest: the broken body, the key and the noise are passed over,
  // and the intermediate still makes the call succeed.
  EXPECT_TRUE(pool->AppendCertsFromPEM(std::string(broken) + testing::Pki::Read(pki->leaf_key) + "noise\n" + inter));
  EXPECT_EQ(pool->Size(), 1u);
  EXPECT_EQ(pool->Certificates().front(), pki->Der(pki->inter));
  auto copy = pool->Clone();
  EXPECT_TRUE(copy->AppendCertsFromPEM(root));
  EXPECT_EQ(copy->Size(), 2u);
  EXPECT_EQ(pool->Size(), 1u);
}

TEST(Pem, EncodeDecodeRoundTrip) {
  // 48 bytes encode to 64 characters, exactly one full line, so 47, 48 and 49 probe the wrap; 0 to
  // 3 cover an empty body and each padding length.
  for (std::size_t n : {0, 1, 2, 3, 47, 48, 49, 100}) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 1);
    auto text = pem::Encode("TEST DATA", bytes);
    for (auto pos = text.find('\n'); pos != std::string::npos; pos = text.find('\n', pos + 1)) {
      auto next = text.find('\n', pos + 1);
      if (next != std::string::npos) {
        EXPECT_LE(next - pos - 1, 64u);
      }
    }
    auto blocks = pem::DecodeAll(text);
    ASSERT_EQ(blocks.size(), 1u) << n;
    EXPECT_EQ(blocks[0].Type, "TEST DATA");
    EXPECT_EQ(blocks[0].Bytes, bytes);
  }
  // Padding may not be followed by more data and the last group may not be short, but white space
  // is dropped: QUJD without its blanks is the 3 bytes of ABC.
  EXPECT_FALSE(utils::Base64DecodeBytes("AB=C", pem::kBodyReading));
  EXPECT_FALSE(utils::Base64DecodeBytes("ABC", pem::kBodyReading));
  EXPECT_EQ(utils::Base64DecodeBytes(" QU JD\n", pem::kBodyReading)->size(), 3u);
}

}  // namespace
}  // namespace drovane::ca
