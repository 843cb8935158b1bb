#pragma once

// Test certificates made with the openssl command line (an independent
// tool): a root, an intermediate under it, a server leaf under that for
// "peer.test" and 127.0.0.1, a second unrelated root with its own leaf, and a
// client certificate. For tests of this package and of the TLS client.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/made_once.h"
#include "testing/peer.h"

namespace drovane::ca::testing {

struct Pki {
  std::string dir;
  // Paths.
  std::string root, root_key, inter, inter_key, leaf, leaf_key, chain, other_root, other_leaf, other_leaf_key,
      client, client_key;

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Write(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }

  // The DER of a PEM certificate file, through the openssl tool.
  std::vector<std::uint8_t> Der(const std::string& pem_path) const {
    auto out = dir + "/der.tmp";
    auto r = kalvento::testing::Run({"openssl", "x509", "-in", pem_path, "-outform", "DER", "-out", out});
    EXPECT_TRUE(r.ok()) << r.output;
    auto s = Read(out);
    return {s.begin(), s.end()};
  }

  // SHA-256 fingerprint as the openssl tool prints it ("AB:CD:...").
  std::string ToolFingerprint(const std::string& pem_path) const {
    auto r = kalvento::testing::Run({"openssl", "x509", "-in", pem_path, "-noout", "-fingerprint", "-sha256"});
    EXPECT_TRUE(r.ok()) << r.output;
    auto eq = r.output.find('=');
    auto s = r.output.substr(eq + 1);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  ~Pki() {
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

inline bool Step(const std::vector<std::string>& argv) {
  auto r = kalvento::testing::Run(argv);
  EXPECT_TRUE(r.ok()) << r.output;
  return r.ok();
}

// The set's files, made into d.
inline bool WritePki(const std::string& d) {
  auto key = [&](const std::string& name) {
    return Step({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", d + "/" + name});
  };
  auto self_signed = [&](const std::string& name, const std::string& cn) {
    return key(name + ".key") &&
           Step({"openssl", "req", "-x509", "-new", "-key", d + "/" + name + ".key", "-out", d + "/" + name + ".pem",
                 "-days", "30", "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
  };
  auto issue = [&](const std::string& name, const std::string& cn, const std::string& ca, const std::string& ext,
                   const std::string& serial) {
    Pki::Write(d + "/" + name + ".ext", ext);
    return key(name + ".key") &&
           Step({"openssl", "req", "-new", "-key", d + "/" + name + ".key", "-out", d + "/" + name + ".csr", "-subj",
                 "/CN=" + cn}) &&
           Step({"openssl", "x509", "-req", "-in", d + "/" + name + ".csr", "-CA", d + "/" + ca + ".pem", "-CAkey",
                 d + "/" + ca + ".key", "-set_serial", serial, "-days", "30", "-extfile", d + "/" + name + ".ext",
                 "-out", d + "/" + name + ".pem"});
  };
  const std::string server_ext =
      "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"
      "subjectAltName=DNS:peer.test,IP:127.0.0.1\n";
  bool ok = self_signed("root", "Test Root") &&
            issue("inter", "Test Intermediate", "root", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n", "2") &&
            issue("leaf", "peer.test", "inter", server_ext, "3") && self_signed("other_root", "Other Root") &&
            issue("other_leaf", "peer.test", "other_root", server_ext, "4") &&
            issue("client", "test client", "root",
                  "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n",
                  "5");
  // The leaf followed by its intermediate, as a server sends them.
  if (ok) Pki::Write(d + "/chain.pem", Pki::Read(d + "/leaf.pem") + Pki::Read(d + "/inter.pem"));
  return ok;
}

// A fresh folder of the set for the caller alone (tests write beside it).
// Making it runs the openssl tool sixteen times, so the program makes it
// once and each test case, a process of its own, takes a copy.
inline std::unique_ptr<Pki> MakePki() {
  auto pki = std::make_unique<Pki>();
  char tmpl[] = "/tmp/pki-test-XXXXXX";
  if (!mkdtemp(tmpl)) return nullptr;
  pki->dir = tmpl;
  const auto& d = pki->dir;
  if (!kalvento::testing::CopyMadeOnce("pki", d, WritePki)) return nullptr;
  auto p = [&](const std::string& n) { return d + "/" + n; };
  pki->root = p("root.pem");
  pki->root_key = p("root.key");
  pki->inter = p("inter.pem");
  pki->inter_key = p("inter.key");
  pki->leaf = p("leaf.pem");
  pki->leaf_key = p("leaf.key");
  pki->other_root = p("other_root.pem");
  pki->other_leaf = p("other_leaf.pem");
  pki->other_leaf_key = p("other_leaf.key");
  pki->client = p("client.pem");
  pki->client_key = p("client.key");
  pki->chain = p("chain.pem");
  return pki;
}

// A fixture whose suite shares one made set (making it runs the openssl tool).
class PkiSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = MakePki().release(); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static inline Pki* pki_ = nullptr;
};

}  // namespace drovane::ca::testing
