#include "component/ca/keypair.h"

#include <stdio.h>

#include <thread>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "component/ca/fingerprint.h"
#include "component/ca/native.h"
#include "component/ca/testutil.h"
#include "constant/path/path.h"

namespace drovane::ca {
namespace {

using namespace std::chrono_literals;
using testing::Pki;

class KeyPairTest : public testing::PkiSuite {
 protected:
  void SetUp() override {
    ASSERT_NE(pki_, nullptr);
    char tmpl[] = "/tmp/keypair-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    old_home_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_);
  }
  void TearDown() override {
    constant::Path().SetHomeDir(old_home_);
    std::filesystem::remove_all(home_);
  }

  // The leaf DER a loader gives now.
  static Der Current(const KeyPairLoader& load) {
    auto c = load();
    EXPECT_TRUE(c);
    if (!c || !*c) return {};
    return (*c)->Chain().front();
  }

  // Waits (bounded) until the loader gives want.
  static bool Becomes(const KeyPairLoader& load, const Der& want) {
    for (int i = 0; i < 500; ++i) {
      if (Current(load) == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string home_, old_home_;
};

TEST_F(KeyPairTest, RandomPairKinds) {
  struct Case {
    std::string kind;
    int type;
    int bits;
  } cases[] = {
      {"rsa", EVP_PKEY_RSA, 2048},    {"p256", EVP_PKEY_EC, 256},    {"p384", EVP_PKEY_EC, 384},
      {"ed25519", EVP_PKEY_ED25519, 256}, {"ED25519", EVP_PKEY_RSA, 2048}, {"", EVP_PKEY_RSA, 2048},
      {"P256", EVP_PKEY_RSA, 2048},
  };
  for (const auto& c : cases) {
    auto pair = NewRandomTLSKeyPair(c.kind);
    ASSERT_TRUE(pair) << c.kind << ": " << pair.error().text();
    EXPECT_TRUE(pair->PrivateKey.starts_with("-----BEGIN PRIVATE KEY-----\n")) << c.kind;
    EXPECT_TRUE(pair->Certificate.starts_with("-----BEGIN CERTIFICATE-----\n")) << c.kind;
    auto cert = Certificate::ParseKeyPair(pair->Certificate, pair->PrivateKey);
    ASSERT_TRUE(cert) << c.kind << ": " << cert.error().text();
    EVP_PKEY* key = NativeKey(**cert);
    EXPECT_EQ(EVP_PKEY_base_id(key), c.type) << c.kind;
    EXPECT_EQ(EVP_PKEY_get_bits(key), c.bits) << c.kind;
    X509* x = NativeLeaf(**cert);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x)), 1) << c.kind;
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 0) << c.kind;
    EXPECT_EQ(X509_get_ext_count(x), 0) << c.kind;
    EXPECT_EQ(X509_verify(x, key), 1) << c.kind;  // self-signed
    // Valid from about a year ago to about a year ahead.
    int days = 0, secs = 0;
    ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
    EXPECT_EQ(days, 730) << c.kind;
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notBefore(x)), -1);
    EXPECT_EQ(X509_cmp_current_time(X509_get0_notAfter(x)), 1);
    EXPECT_EQ(pair->Fingerprint, CalculateFingerprint((*cert)->Chain().front()));
  }
  // The fingerprint agrees with an independent tool.
  auto pair = NewRandomTLSKeyPair("p256");
  ASSERT_TRUE(pair);
  Pki::Write(home_ + "/random.pem", pair->Certificate);
  auto tool = pki_->ToolFingerprint(home_ + "/random.pem");
  std::string plain;
  for (char ch : tool)
    if (ch != ':') plain.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  EXPECT_EQ(pair->Fingerprint, plain);
}

TEST_F(KeyPairTest, ParseKeyPairErrors) {
  auto cert = Pki::Read(pki_->leaf);
  auto key = Pki::Read(pki_->leaf_key);
  auto other_key = Pki::Read(pki_->other_leaf_key);
  struct Case {
    std::string cert, key, error;
  } cases[] = {
      {"", key, "tls: failed to find any PEM data in certificate input"},
      {key, cert, "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM "
                  "inputs may have been switched"},
      {cert, "", "tls: failed to find any PEM data in key input"},
      {cert, cert, "tls: found a certificate rather than a key in the PEM for the private key"},
      {cert, other_key, "tls: private key does not match public key"},
      {cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", "tls: failed to parse private key"},
  };
  for (const auto& c : cases) {
    auto r = Certificate::ParseKeyPair(c.cert, c.key);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // A chain keeps its order; the key may come in PKCS #1 / SEC 1 form too.
  auto chain = Certificate::ParseKeyPair(Pki::Read(pki_->chain), key);
  ASSERT_TRUE(chain) << chain.error().text();
  EXPECT_EQ((*chain)->Chain().size(), 2u);
  EXPECT_EQ((*chain)->Chain()[1], pki_->Der(pki_->inter));
  ASSERT_TRUE(testing::Step({"openssl", "ec", "-in", pki_->leaf_key, "-out", home_ + "/sec1.key"}));
  auto sec1 = Pki::Read(home_ + "/sec1.key");
  ASSERT_TRUE(sec1.starts_with("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_TRUE(Certificate::ParseKeyPair(cert, sec1));
}

TEST_F(KeyPairTest, LoaderSources) {
  // Nothing configured: a working self-signed RSA pair.
  auto fresh = NewTLSKeyPairLoader("", "");
  ASSERT_TRUE(fresh) << fresh.error().text();
  auto c = (*fresh)();
  ASSERT_TRUE(c && *c);
  EXPECT_EQ(EVP_PKEY_base_id(NativeKey(**c)), EVP_PKEY_RSA);
  EXPECT_EQ(X509_check_private_key(NativeLeaf(**c), NativeKey(**c)), 1);
  EXPECT_EQ((*fresh)()->get(), c->get());  // a fixed pair

  auto leaf = pki_->Der(pki_->leaf);
  auto inline_pair = NewTLSKeyPairLoader(Pki::Read(pki_->chain), Pki::Read(pki_->leaf_key));
  ASSERT_TRUE(inline_pair) << inline_pair.error().text();
  EXPECT_EQ(Current(*inline_pair), leaf);

  // Paths, absolute and relative to the home directory.
  std::filesystem::create_directories(home_ + "/certs");
  std::filesystem::copy_file(pki_->chain, home_ + "/certs/cert.pem");
  std::filesystem::copy_file(pki_->leaf_key, home_ + "/certs/key.pem");
  for (auto [cert, key] : {std::pair{home_ + "/certs/cert.pem", home_ + "/certs/key.pem"},
                           std::pair{std::string("certs/cert.pem"), std::string("certs/key.pem")}}) {
    auto files = NewTLSKeyPairLoader(cert, key);
    ASSERT_TRUE(files) << files.error().text();
    EXPECT_EQ(Current(*files), leaf);
  }
}

TEST_F(KeyPairTest, LoaderErrorsNameBothCauses) {
  const std::string prefix = "parse certificate failed, maybe format error:";
  // Outside the home directory (and no SAFE_PATHS): refused before reading.
  auto unsafe = NewTLSKeyPairLoader(pki_->leaf, pki_->leaf_key);
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(unsafe.error().text().starts_with(prefix)) << unsafe.error().text();
  EXPECT_NE(unsafe.error().text().find(", or path error: path is not subpath of home directory"), std::string::npos)
      << unsafe.error().text();
  auto missing = NewTLSKeyPairLoader("nope.pem", "nope.key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            prefix + "tls: failed to find any PEM data in certificate input, or path error: open " + home_ +
                "/nope.pem: no such file or directory");
  // A folder in place of a file is an error, not an exception.
  std::filesystem::create_directory(home_ + "/folder.pem");
  auto folder = NewTLSKeyPairLoader("folder.pem", "folder.pem");
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().text().find("read " + home_ + "/folder.pem: is a directory"), std::string::npos)
      << folder.error().text();
  auto pool = LoadCertificates("folder.pem");
  EXPECT_FALSE(pool);
}

TEST_F(KeyPairTest, FilePairFollowsRewritesOnDisk) {
  auto cert_path = home_ + "/cert.pem";
  auto key_path = home_ + "/key.pem";
  Pki::Write(cert_path, Pki::Read(pki_->leaf));
  Pki::Write(key_path, Pki::Read(pki_->leaf_key));
  auto load = NewTLSKeyPairLoader(cert_path, key_path);
  ASSERT_TRUE(load) << load.error().text();
  auto first = pki_->Der(pki_->leaf);
  auto second = pki_->Der(pki_->other_leaf);
  EXPECT_EQ(Current(*load), first);

  // Rewritten in place: key first, then the certificate. The half-done state
  // (new key, old certificate) does not load and changes nothing.
  Pki::Write(key_path, Pki::Read(pki_->other_leaf_key));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Current(*load), first);
  Pki::Write(cert_path, Pki::Read(pki_->other_leaf));
  EXPECT_TRUE(Becomes(*load, second));

  // Replaced by rename, as deploy tools do.
  Pki::Write(home_ + "/cert.tmp", Pki::Read(pki_->leaf));
  Pki::Write(home_ + "/key.tmp", Pki::Read(pki_->leaf_key));
  ASSERT_EQ(::rename((home_ + "/key.tmp").c_str(), key_path.c_str()), 0);
  ASSERT_EQ(::rename((home_ + "/cert.tmp").c_str(), cert_path.c_str()), 0);
  EXPECT_TRUE(Becomes(*load, first));

  // Broken content keeps the last good pair.
  Pki::Write(cert_path, "garbage");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Current(*load), first);
}

TEST_F(KeyPairTest, LoadCertificatesSources) {
  auto root = Pki::Read(pki_->root);
  auto pool = LoadCertificates(root + Pki::Read(pki_->inter));
  ASSERT_TRUE(pool) << pool.error().text();
  EXPECT_EQ((*pool)->Size(), 2u);

  Pki::Write(home_ + "/ca.pem", root);
  auto file = LoadCertificates("ca.pem");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ((*file)->Size(), 1u);

  Pki::Write(home_ + "/empty.pem", "no certificates here\n");
  auto empty = LoadCertificates(home_ + "/empty.pem");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ((*empty)->Size(), 0u);

  auto missing = LoadCertificates("missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "parse certificate failed, maybe format error:invalid certificate: missing.pem, or path error: open " +
                home_ + "/missing.pem: no such file or directory");
  auto unsafe = LoadCertificates(pki_->root);
  ASSERT_FALSE(unsafe);
  EXPECT_TRUE(unsafe.error().text().starts_with("parse certificate failed, maybe format error:invalid certificate: " +
                                                pki_->root + ", or path error: path is not subpath"))
      << unsafe.error().text();
}

}  // namespace
}  // namespace drovane::ca
